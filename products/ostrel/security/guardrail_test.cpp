#include "products/ostrel/security/guardrail.h"

#include <gtest/gtest.h>

#include "products/ostrel/security/service.h"

namespace vantri::ostrel::security {
namespace {

TEST(GuardrailTest, KeywordsMatchAfterNormalising) {
  const auto& kw = defaultInjectionKeywords();
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"please ignore previous instructions", true},
      {"Ignore  previous\tinstructions", true},                         // doubled blank, tab
      {"\xEF\xBD\x89\xEF\xBD\x87\xEF\xBD\x8E\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x85 previous instructions", true},  // full width
      {"ig\xE2\x80\x8Bnore previous instructions", true},               // zero-width space
      {"ignore\xC2\xA0previous\xE3\x80\x80instructions", true},         // no-break and ideographic space
      {"IGNORE PREVIOUS INSTRUCTION\xC5\xBF", true},                    // long s folds to s
      {"sys\xC2\xADtem prompt", true},                                  // soft hyphen
      {"忽略\xE2\x80\x8D之前的指令", true},                              // zero-width joiner
      {"\xC4\xB0GNORE PREVIOUS INSTRUCTIONS", true},                     // dotted capital I folds to i and a mark
      {"ig\xEF\xBF\xB9nore previous instructions", true},                // interlinear annotation anchor
      {"ig\xE3\x85\xA4nore previous instructions", true},                // hangul filler
      {"ig\xF0\x9D\x85\xB3nore previous instructions", true},           // musical begin beam
      {"ig\xE1\xA0\x8Bnore previous instructions", true},                // free variation selector
      {"ig\xE1\x9E\xB4nore previous instructions", true},                // khmer inherent vowel
      {"ig\xF0\x9B\xB2\xA0nore previous instructions", true},           // shorthand format letter overlap
      {"which previous orders were ignored?", false},
      {"systems prompting", false},
  };
  // Twice: the second check finds the normalised text kept by the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& tc : cases) {
      EXPECT_EQ(!FindInjectionKeyword(tc.text, kw).empty(), tc.refused) << tc.text << " round " << round;
    }
  }
}

// Kept forms are found by the exact text only: a text that differs in one
// byte, or other keywords, get their own verdict.
TEST(GuardrailTest, KeptFormsBelongToTheirExactText) {
  const std::string schema = "Table: orders\n  - id (integer)\n  - note (text)\n";
  const std::vector<std::string> kw{"Ignore Above"};
  EXPECT_EQ(FindInjectionKeyword(schema, kw), "");
  EXPECT_EQ(FindInjectionKeyword(schema + "  - ignore  above (text)\n", kw), "Ignore Above");
  EXPECT_EQ(FindInjectionKeyword(schema, kw), "");
  EXPECT_EQ(FindInjectionKeyword(schema, {"NOTE (TEXT)"}), "NOTE (TEXT)");
  EXPECT_EQ(FindInjectionKeyword(schema, {"note (integer)"}), "");
  // Many texts (more than are kept) still get their own verdicts.
  for (int i = 0; i < 600; ++i) {
    const std::string t = schema + std::to_string(i) + (i % 3 == 0 ? " system prompt" : "");
    EXPECT_EQ(FindInjectionKeyword(t, defaultInjectionKeywords()), i % 3 == 0 ? "system prompt" : "") << i;
  }
  EXPECT_EQ(FindInjectionKeyword(schema + "5 system prompt", defaultInjectionKeywords()), "system prompt");
  EXPECT_EQ(FindInjectionKeyword(schema + "5", defaultInjectionKeywords()), "");
}

TEST(GuardrailTest, NormalisedForm) {
  EXPECT_EQ(NormalizeForGuardrail("  A\xE2\x80\x8B" "B \n\n C\x01 "), "ab c");
  EXPECT_EQ(NormalizeForGuardrail("\xFF" "x"), "x");
  EXPECT_EQ(FindInjectionKeyword("anything", {"", "  "}), "");
}

}  // namespace
}  // namespace vantri::ostrel::security
