#include "platform/text/unicase.h"

#include <gtest/gtest.h>

namespace vantri::text {
namespace {

TEST(Unicase, Mapping) {
  EXPECT_EQ(UnicodeLower("Corvine ÄÖÜ Σ Ω"), "corvine äöü σ ω");
  EXPECT_EQ(UnicodeUpper("cn é ǆ"), "CN É Ǆ");
  EXPECT_EQ(UnicodeLower("航天 A"), "航天 a");
  EXPECT_EQ(UnicodeLower(std::string("A\xff" "B", 3)), std::string("a\xff" "b", 3));  // invalid byte kept
}

TEST(Unicase, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"VALDRIS KOROMOV", "valdris koromov", true},
           {"Ærø", "æRØ", true},
           {"ſ", "S", true},        // long s folds with s
           {"\u212A", "k", true},   // Kelvin sign
           {"Σ", "ς", true},        // final sigma
           {"straße", "STRASSE", false},  // simple folding only
           {"\u0130", "i", false},  // dotted capital I folds with nothing
           {"\u0130", "I", false},
           {"\u0131", "I", false},  // nor does the dotless small i
           {"\u0131", "i", false},
           {"\u0130", "\u0131", false},
           {"\u0130STANBUL", "\u0130stanbul", true},
           {"ab", "abc", false},
           {"", "", true},
           {"big == BIG", "BIG == big", true},
           {"a@[`{", "A@[`{", true},  // only letters fold
           {"@", "`", false},
           {"[", "{", false},
           {"true", "tru", false},
       }) {
    EXPECT_EQ(UnicodeEqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(UnicodeFoldKey(c.a) == UnicodeFoldKey(c.b), c.want) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vantri::text
