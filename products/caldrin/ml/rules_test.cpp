/*
 * Table-driven tests of a small rule engine, from splitting a condition key into field and
 * operator up to picking the rule that answers an input. The first tests call the building blocks
 * one at a time; the RuleSet tests feed the output of ParseRules into InferRules, so a break in a
 * building block tends to show in both places. Expected errors are compared as one text of code
 * and detail, which Detail puts together. The tests share no state and can run in whatever order.
 */
#include "products/caldrin/ml/rules.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::ml {
namespace {

// Joins code and detail with a space so that one table column can hold both. An error AsQuendel
// does not recognise falls back to its own text, so it shows up as a mismatch instead of a null
// dereference.
std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + q->Detail : e->Error();
}

// An empty error marks a key that must parse. A field whose own name ends like an operator needs
// an explicit suffix: "plug_in" splits into plug and in, while "plug_in_eq" compares the field
// plug_in. A suffix counts with its underscore, so "gt" alone is a field tested with eq, and "_gt"
// is an operator without a field.
TEST(RuleCond, SuffixesInOrderAndLowerCasedFieldNames) {
  struct Case {
    std::string key, field, op, error;
  } cases[] = {
      {"score_gte", "score", "gte", ""},
      {" Score_GTE ", "score", "gte", ""},
      {"plug_in_eq", "plug_in", "eq", ""},
      {"plug_in", "plug", "in", ""},
      {"name_contains", "name", "contains", ""},
      {"a_neq", "a", "neq", ""},
      {"a_lt", "a", "lt", ""},
      {"a_lte", "a", "lte", ""},
      {"age", "age", "eq", ""},
      {"gt", "gt", "eq", ""},
      {"_gt", "", "", "VALIDATION_ERROR 非法规则条件键 \"_gt\"（缺少字段名）"},
      {"   ", "", "", "VALIDATION_ERROR 规则条件键不能为空"},
  };
  for (const auto& c : cases) {
    auto got = ParseRuleCond(c.key);
    // A refused key has no value to read, so these rows must leave the loop body before got is
    // dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(Detail(got.error()), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.key << ": " << got.error()->Error();
    EXPECT_EQ(got->Field, c.field) << c.key;
    EXPECT_EQ(got->Op, c.op) << c.key;
  }
}

// The present flag separates a null value from an absent field: eq of null and null holds when
// present and fails when absent. Of the absent rows, neq alone holds. The absent "in" row expects
// false even though its list is a plain string, which a present field would have refused.
TEST(RuleCompare, OperatorsOnPresentAndAbsentFields) {
  struct Case {
    std::string op;
    Json value, expected;
    bool present;
    bool want;
  } cases[] = {
      {"eq", "150", 150, true, true},
      {"eq", "1.0", 1, true, true},
      {"eq", nullptr, nullptr, true, true},
      {"eq", "abc", "abc", true, true},
      {"eq", "abc", "abd", true, false},
      {"eq", true, true, true, true},
      {"eq", Json::array({1, "a"}), Json::array({1, "a"}), true, true},
      {"eq", nullptr, nullptr, false, false},
      {"neq", nullptr, 5, false, true},
      {"neq", 5, 5, true, false},
      {"in", "b", Json::array({"a", "b"}), true, true},
      {"in", 2, Json::array({"1", "2.0"}), true, true},
      {"in", "c", Json::array({"a", "b"}), true, false},
      {"in", nullptr, "not a list", false, false},
      {"contains", 12345, "234", true, true},
      {"contains", "hello", "", true, true},
      {"contains", "Hello", "hello", true, false},
      {"contains", nullptr, "", false, false},
      {"gt", "150kg", 100, true, true},
      {"gt", " 7e1", 69.5, true, true},
      {"gte", 80, 80, true, true},
      {"lt", 10, "20", true, true},
      {"lte", 21, 20, true, false},
      {"gt", nullptr, 1, false, false},
  };
  for (const auto& c : cases) {
    auto got = CompareRuleValue(c.op, c.value, c.expected, c.present);
    // Two different truths: got tells whether the comparison could be made, *got what it answered.
    // A plain false is still a successful result.
    ASSERT_TRUE(got) << c.op << " " << c.value.dump() << ": " << got.error()->Error();
    EXPECT_EQ(*got, c.want) << c.op << " " << c.value.dump() << " vs " << c.expected.dump();
  }
}

// The fields are present here, so the operand types decide. The numeric refusals name both kinds
// whichever side is at fault: "0x10" reads as 0, and it is the array that has no number.
TEST(RuleCompare, RefusesWhatCannotBeCompared) {
  struct Case {
    std::string op;
    Json value, expected;
    std::string error;
  } cases[] = {
      {"in", "a", "a", "VALIDATION_ERROR 规则 op=in 期望数组值，实际 string"},
      {"gt", true, 1, "VALIDATION_ERROR 规则 op=gt 要求数值型比较，输入 bool 与期望 number"},
      {"lte", 3, "kg", "VALIDATION_ERROR 规则 op=lte 要求数值型比较，输入 number 与期望 string"},
      {"gt", "0x10", Json::array(), "VALIDATION_ERROR 规则 op=gt 要求数值型比较，输入 string 与期望 array"},
  };
  for (const auto& c : cases) {
    auto got = CompareRuleValue(c.op, c.value, c.expected, true);
    ASSERT_FALSE(got) << c.op;
    EXPECT_EQ(Detail(got.error()), c.error);
  }
}

// A text without a leading number gives no value, which differs from 0: "0x1A" stops at the x and
// yields 0.0, "apples 42" yields nothing.
TEST(RuleValues, NumbersFromTextsAndPrintedForms) {
  EXPECT_EQ(ToFloat("  42 apples"), 42.0);
  EXPECT_EQ(ToFloat("0x1A"), 0.0);  // decimal reading only
  EXPECT_FALSE(ToFloat("apples 42"));
  EXPECT_FALSE(ToFloat(""));
  EXPECT_FALSE(ToFloat(true));
  EXPECT_EQ(ToFloat(json::ExactNumber("12.50")), 12.5);
  // NaN differs from itself, so equality must not be settled by comparing printed texts.
  EXPECT_FALSE(ValuesEqual(std::nan(""), std::nan("")));
  // Null prints as nothing, but its separating space stays, hence the blank before the bracket.
  EXPECT_EQ(ToSearchStr(Json::array({1, "a", true, nullptr})), "[1 a true ]");
  EXPECT_EQ(ToSearchStr(1e21), "1e+21");
  EXPECT_EQ(ToSearchStr(Json{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
}

TEST(RuleSet, ParsesRulesOrRefusesTheParameters) {
  struct Case {
    std::string params, error;
  } cases[] = {
      {"", "INVALID_REQUEST rule 模型缺少推理规则（Parameters.rules）"},
      {R"({"input_mapping": {}})", "INVALID_REQUEST rule 模型缺少推理规则（Parameters.rules）"},
      {R"({"rules": []})", "INVALID_REQUEST rule 模型规则数组为空"},
      {R"({"rules": null})", "INVALID_REQUEST rule 模型规则数组为空"},
      {R"({"rules": {"if": {}}})", "INVALID_REQUEST 解析规则失败: "},
      {R"({"rules": [{"if": [1]}]})", "INVALID_REQUEST 解析规则失败: "},
      {R"({"rules": [3]})", "INVALID_REQUEST 解析规则失败: "},
  };
  for (const auto& c : cases) {
    auto got = ParseRules(c.params);
    ASSERT_FALSE(got) << c.params;
    // The parse failures give just the start of the message, because the rest is the parser's own
    // wording.
    EXPECT_TRUE(Detail(got.error()).starts_with(c.error)) << c.params << ": " << Detail(got.error());
  }
  auto ok = ParseRules(R"({"rules": [{"if": {"a_in": [1, 2.0]}, "then": 12.50, "note": "ignored"}, {"then": null}]})");
  ASSERT_TRUE(ok) << ok.error()->Error();
  ASSERT_EQ(ok->size(), 2u);
  // The trailing zero survives, so a number is carried as written and not rounded through a
  // double, which would print 12.5.
  EXPECT_EQ(json::Write((*ok)[0].Then), "12.50");
  EXPECT_TRUE((*ok)[1].If.empty());
  // The text "2" equals the list's 2.0 as a number, so the first rule answers.
  auto first = InferRules(*ok, {{"a", "2"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(json::Write(first->Then), "12.50");
  // 3 is not in the list; the second rule has no conditions and therefore holds.
  auto second = InferRules(*ok, {{"a", 3}});
  ASSERT_TRUE(second);
  // Matched has to be checked as well, since a null Then is also what an inference without a
  // matching rule returns.
  EXPECT_TRUE(second->Matched);
  EXPECT_EQ(second->Then, nullptr);
}

// With 85 and "west" the first rule fails on the region and the second holds, as 85 >= 50. A score
// of 10 fails 80, 50 and the "below 0" test, so nothing matches. The key "Region" finds the
// input's "region" because field names are lower-cased.
TEST(RuleSet, FirstRuleThatHoldsAnswers) {
  auto rules = ParseRules(R"({"rules": [
      {"if": {"score_gte": 80, "Region": "east"}, "then": "gold"},
      {"if": {"score_gte": 50}, "then": {"tier": "silver"}},
      {"if": {"score_lt": 0, "bad_": 1}, "then": "never"}]})");
  ASSERT_TRUE(rules);
  struct Case {
    Json input;
    bool matched;
    Json then;
  } cases[] = {
      {{{"score", 85}, {"region", "east"}}, true, "gold"},
      {{{"score", 85}, {"region", "west"}}, true, {{"tier", "silver"}}},
      {{{"score", "60"}}, true, {{"tier", "silver"}}},
      {{{"score", 10}}, false, nullptr},
  };
  for (const auto& c : cases) {
    auto got = InferRules(*rules, c.input);
    ASSERT_TRUE(got) << c.input.dump() << ": " << got.error()->Error();
    EXPECT_EQ(got->Matched, c.matched) << c.input.dump();
    EXPECT_EQ(got->Then, c.then) << c.input.dump();
  }
  // A rule whose condition cannot be evaluated ends the inference.
  auto bad = ParseRules(R"({"rules": [{"if": {"score_gt": "high"}, "then": 1}]})");
  // The rule parses: an expected value of the wrong kind is noticed during inference, not by
  // ParseRules.
  ASSERT_TRUE(bad);
  auto got = InferRules(*bad, {{"score", 3}});
  ASSERT_FALSE(got);
  EXPECT_EQ(Detail(got.error()), "VALIDATION_ERROR 规则 op=gt 要求数值型比较，输入 number 与期望 string");
}

}  // namespace
}  // namespace vantri::caldrin::ml
