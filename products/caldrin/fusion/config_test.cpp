/*
 * Pins down how the two parsers and the output-mode check treat defaults, out-of-range values and
 * refusals. Accepted input is unwrapped through Must and compared field by field; refused input is
 * compared by code and message, mostly by prefix, so the decoder's own wording after the prefix
 * may change without breaking a test.
 */
#include "products/caldrin/fusion/config.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::caldrin::fusion {
namespace {

using vantri::testing::Must;

// Joins code and detail with a space, so one expected string checks both.
std::string detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + q->Detail : ErrorText(e);
}

TEST(ParseRuleConfig, EmptyGivesDefaultsWithoutFields) {
  // None of these inputs may reach the check for scoring fields, which would refuse them.
  for (const char* raw : {"", "  ", "null"}) {
    auto cfg = Must(ParseRuleConfig(JSON::FromText(raw)));
    EXPECT_TRUE(cfg.fields.empty()) << raw;
    EXPECT_EQ(cfg.match_threshold, 0.8);
    EXPECT_EQ(cfg.llm_confirm_score, 0.85);
  }
}

// The first field has each value out of range and the second has each in range, so one document
// shows both replacement and pass-through.
TEST(ParseRuleConfig, NormalisesFieldsAndThresholds) {
  auto cfg = Must(ParseRuleConfig(JSON::FromText(
      R"({"fields":[{"name":"n","weight":0,"comparator":"Levenshtein","threshold":-1},
                     {"name":"m","weight":2.5,"comparator":"prefix","threshold":3,"required":true}],
          "match_threshold":1,"llm_confirm_score":0,"source_ranks":{"crm":1},"key_fields":["city"]})")));
  ASSERT_EQ(cfg.fields.size(), 2u);
  EXPECT_EQ(cfg.fields[0].weight, 1);
  EXPECT_EQ(cfg.fields[0].comparator, "exact");
  EXPECT_EQ(cfg.fields[0].threshold, 0);
  EXPECT_EQ(cfg.fields[1].weight, 2.5);
  EXPECT_EQ(cfg.fields[1].comparator, "prefix");
  EXPECT_EQ(cfg.fields[1].threshold, 3);  // no upper bound
  EXPECT_TRUE(cfg.fields[1].required);
  // 1 is the closed end of the accepted interval and is kept, while the 0 given for
  // llm_confirm_score falls back to 0.85.
  EXPECT_EQ(cfg.match_threshold, 1);
  EXPECT_EQ(cfg.llm_confirm_score, 0.85);
  EXPECT_EQ(cfg.source_ranks.at("crm"), 1);
  EXPECT_EQ(cfg.key_fields, std::vector<std::string>{"city"});
}

TEST(ParseRuleConfig, ThresholdOutsideTheUnitIntervalIsTheDefault) {
  for (const char* t : {"0", "1.5", "-0.2"}) {
    auto cfg =
        Must(ParseRuleConfig(JSON::FromText(std::string(R"({"fields":[{"name":"a"}],"match_threshold":)") + t + "}")));
    EXPECT_EQ(cfg.match_threshold, 0.8) << t;
  }
}

// The cases take three routes to a refusal: no scoring field, a syntax error from the stray x that
// literal concatenation puts after the document, and values of the wrong type.
TEST(ParseRuleConfig, Refusals) {
  struct Case {
    const char* raw;
    const char* want_prefix;
  } cases[] = {
      {R"({"fields":[]})", "VALIDATION_ERROR rule_config.fields 至少需要一个打分字段"},
      {R"({"match_threshold":0.9})", "VALIDATION_ERROR rule_config.fields 至少需要一个打分字段"},
      {R"({"fields":[{"name":"a"}]})"
       "x",
       "VALIDATION_ERROR rule_config 非法 JSON: "},
      {R"({"fields":"a"})", "VALIDATION_ERROR rule_config 非法 JSON: "},
      {R"({"fields":[{"name":"a","weight":"heavy"}]})", "VALIDATION_ERROR rule_config 非法 JSON: "},
  };
  for (const auto& tc : cases) {
    auto cfg = ParseRuleConfig(JSON::FromText(tc.raw));
    ASSERT_FALSE(cfg) << tc.raw;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(detail(cfg.error()).rfind(tc.want_prefix, 0), 0u) << detail(cfg.error());
    EXPECT_EQ(ierr::AsQuendel(cfg.error())->Status, 422);
  }
}

TEST(ParseSurvivorship, DefaultsAndErrors) {
  EXPECT_EQ(Must(ParseSurvivorship(JSON{})).strategy, "source_priority");
  // An explicit empty strategy must end up the same as an absent one.
  auto s = Must(ParseSurvivorship(JSON::FromText(R"({"strategy":"","field_priority":{"email":"crm"}})")));
  EXPECT_EQ(s.strategy, "source_priority");
  EXPECT_EQ(s.field_priority.at("email"), "crm");
  EXPECT_EQ(Must(ParseSurvivorship(JSON::FromText(R"({"strategy":"latest"})"))).strategy, "latest");
  auto bad = ParseSurvivorship(JSON::FromText(R"({"field_priority":[1]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(detail(bad.error()).rfind("VALIDATION_ERROR survivorship 非法 JSON: ", 0), 0u);
}

// Covers the id being ignored for in-place edits, a blank id, and a mode in the wrong case, which
// is refused and echoed as written.
TEST(CheckOutputMode, Table) {
  struct Case {
    const char* mode;
    const char* dataset;
    const char* want;  // empty: accepted
  } cases[] = {
      {"in_place_edit", "", ""},
      {"materialize", "ds-1", ""},
      {"materialize", "  ", "materialize 输出模式须提供 output_dataset_id"},
      {"MATERIALIZE", "ds-1", "非法 output_mode: MATERIALIZE（in_place_edit|materialize）"},
  };
  for (const auto& tc : cases) {
    auto st = checkOutputMode(tc.mode, tc.dataset);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(st) << tc.mode;
    } else {
      ASSERT_FALSE(st) << tc.mode;
      EXPECT_EQ(ierr::AsQuendel(st.error())->Detail, tc.want);
    }
  }
}

}  // namespace
}  // namespace vantri::caldrin::fusion
