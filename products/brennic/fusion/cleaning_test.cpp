/*
 * Exercises the cleaning rules, their errors, the failure strategies and the date reader, mostly
 * through tables of cases. Single rules go straight to ApplyRule, so a case shows one rule's
 * effect; the strategies go through ApplyCleaning, where the counters and the order of rules
 * matter. The case text is streamed into the checks to tell which row of a table failed.
 */
#include "products/brennic/fusion/cleaning.h"

#include <gtest/gtest.h>

namespace vantri::brennic::fusion {
namespace {

// Pattern, Replacement and Dict keep their defaults; tests that need them set them afterwards. The
// default field "f" is the key the tables use for their rows.
CleaningRule rule(std::string type, std::string field = "f") { return {.Type = std::move(type), .Field = std::move(field)}; }

TEST(CleaningTest, RulesOnTextValues) {
  CleaningRule regex = rule("regex_replace");
  // A named group is numbered too, so the second one is $2. "010-1234" becomes "010/1234 $",
  // covering a braced name, a bare number and an escaped dollar at once.
  regex.Pattern = R"((?P<area>\d{3})-(\d{4}))";
  regex.Replacement = "${area}/$2 $$";
  CleaningRule empty_match = rule("regex_replace");
  // Matches the empty text around every character of "ab", which checks that the replace loop
  // advances and ends.
  empty_match.Pattern = "x*";
  empty_match.Replacement = "-";
  CleaningRule dict = rule("enum_map");
  // F maps to null on purpose: a key found with a null value must differ from a key not found,
  // which leaves the text alone.
  dict.Dict = Json{{"M", 1}, {"F", nullptr}};
  const struct {
    CleaningRule rule;
    Json in;
    Json want;
  } cases[] = {
      {rule("trim"), "\u3000 a b\u00a0 ", "a b"},
      {rule("phone"), "+86 138-0013-8000", "13800138000"},
      {rule("phone"), "(010) 6552-1234", "01065521234"},
      {rule("phone"), "86123", "86123"},
      {rule("phone"), "86138001380001", "86138001380001"},  // 14 digits keep the 86
      {rule("date_iso"), "2024-03-05", "2024-03-05T00:00:00Z"},
      {rule("date_iso"), "2024-03-05T14:30:00+08:00", "2024-03-05T06:30:00Z"},
      {rule("date_iso"), "1700000000", "2023-11-14T22:13:20Z"},
      {rule("date_iso"), "20240305", "2024-03-05T00:00:00Z"},  // eight digits win over Unix time
      {rule("date_iso"), "2024年03月05日", "2024-03-05T00:00:00Z"},
      {rule("date_iso"), "2024/03/05 9:05:07.25", "2024-03-05T09:05:07Z"},
      {rule("date_iso"), "2024-3-5", "2024-3-5"},
      {rule("date_iso"), "2024-02-30", "2024-02-30"},
      {dict, "M", 1},
      {dict, "F", nullptr},
      {dict, " M", " M"},
      {rule("nullify_empty"), "  N/A ", nullptr},
      {rule("nullify_empty"), "n/a", "n/a"},
      {rule("nullify_empty"), "NULL", "NULL"},
      {rule("nullify_empty"), " x ", "x"},
      {regex, "call 010-1234 now", "call 010/1234 $ now"},
      {empty_match, "ab", "-a-b-"},
      {rule("fullwidth_to_halfwidth"), "ＡＢＣ１２３　！", "ABC123 !"},
      {rule("fullwidth_to_halfwidth"), "a\xff", "a\xef\xbf\xbd"},
      {rule("trim"), 12, 12},  // only text changes
  };
  for (const auto& tc : cases) {
    Json row{{"f", tc.in}};
    // ASSERT ends the test at once, as the value comparison below means nothing after a failed
    // rule.
    ASSERT_TRUE(ApplyRule(tc.rule, row)) << tc.rule.Type << " " << tc.in.dump();
    EXPECT_EQ(row["f"], tc.want) << tc.rule.Type << " " << tc.in.dump();
    EXPECT_TRUE(row.contains("f"));
  }
}

TEST(CleaningTest, RuleErrors) {
  CleaningRule blank = rule("regex_replace");
  // Blank but not empty, so it shows that the pattern is trimmed for the check.
  blank.Pattern = "  ";
  CleaningRule bad = rule("regex_replace");
  // Reaches the compiler and fails there. Paired with a number in the table, the same pattern
  // succeeds, because it is not compiled for a value that is not text.
  bad.Pattern = "(";
  const struct {
    CleaningRule rule;
    Json row;
    std::string want;  // empty: succeeds
  } cases[] = {
      {rule("shout"), Json{{"f", "x"}}, "不支持的清洗规则类型 \"shout\""},
      {rule("shout"), Json{{"g", "x"}}, ""},
      {rule("shout"), Json{{"f", nullptr}}, ""},
      {rule("shout"), Json{{"f", 3}}, "不支持的清洗规则类型 \"shout\""},
      {blank, Json{{"f", "x"}}, "regex_replace 缺少 pattern"},
      {bad, Json{{"f", "x"}}, "正则 \"(\" 编译失败: missing ): ("},
      {bad, Json{{"f", 1}}, ""},
  };
  for (const auto& tc : cases) {
    // ApplyRule edits the row in place, so it gets a copy and the case stays printable as written.
    Json row = tc.row;
    auto st = ApplyRule(tc.rule, row);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.row.dump();
    } else {
      ASSERT_FALSE(st) << tc.row.dump();
      EXPECT_EQ(st.error()->Error(), tc.want);
    }
  }
}

TEST(CleaningTest, StrategiesDecideWhatAFailureDoes) {
  const Json record{{"a", "x"}, {"b", " y "}};
  // The first rule fails and the second would succeed, so the value of b shows whether work went
  // on after the failure.
  const std::vector<CleaningRule> rules = {rule("shout", "a"), rule("trim", "b")};
  const struct {
    std::string strategy;
    bool dropped, skip;
    int64_t skipped, warnings;
  } cases[] = {
      {"strict", true, false, 0, 0},
      {"tolerant", false, false, 0, 1},
      {"skip", true, true, 1, 0},
      {"abort", true, true, 1, 0},
  };
  for (const auto& tc : cases) {
    // Fresh counters for each case; shared ones would add up across strategies.
    CleaningStats stats;
    auto out = ApplyCleaning({.Rules = rules, .ErrorStrategy = tc.strategy}, record, stats);
    EXPECT_EQ(out.err != nullptr, tc.dropped) << tc.strategy;
    EXPECT_EQ(out.skip, tc.skip) << tc.strategy;
    EXPECT_EQ(stats.Skipped, tc.skipped) << tc.strategy;
    EXPECT_EQ(stats.Warnings, tc.warnings) << tc.strategy;
    if (tc.dropped) {
      EXPECT_EQ(out.err->Error(), "清洗规则[0](shout) 失败: 不支持的清洗规则类型 \"shout\"");
      EXPECT_TRUE(out.record.is_null());
    } else {
      EXPECT_EQ(out.record["b"], "y");  // the rule after the failure still applies
    }
  }
  EXPECT_EQ(record["b"], " y ");  // the caller's record never changes
  CleaningStats none;
  EXPECT_EQ(ApplyCleaning({}, record, none).record, record);
}

TEST(CleaningTest, DatesAndTheirLimits) {
  // The zone-less forms do not pick this up either: they want a blank, not "T", before the clock.
  EXPECT_FALSE(ParseAnyDate("2024-03-05T14:30:00"));  // RFC 3339 needs its zone
  EXPECT_FALSE(ParseAnyDate("2024-03-05 25:00:00"));
  EXPECT_FALSE(ParseAnyDate("today"));
  EXPECT_TRUE(ParseAnyDate("2024.03.05"));
  EXPECT_TRUE(ParseAnyDate(" 2024-03-05 14:30 "));
  // A leading minus is read as seconds before 1970: 86400 is exactly one day.
  EXPECT_EQ(text::FormatRFC3339(*ParseAnyDate("-86400")), "1969-12-31T00:00:00Z");
}

}  // namespace
}  // namespace vantri::brennic::fusion
