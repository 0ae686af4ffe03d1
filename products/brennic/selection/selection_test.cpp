#include "products/brennic/selection/selection.h"

#include <gtest/gtest.h>

namespace vantri::brennic::selection {
namespace {

Json J(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) throw std::runtime_error(ErrorText(v.error()));
  return *v;
}

SelectionExpr E(std::string field, std::string op, std::optional<Json> value = {}, std::vector<Json> values = {}) {
  return {std::move(field), std::move(op), std::move(value), std::move(values)};
}

TEST(ValidateTest, FirstInvalidExpressionWithItsReason) {
  struct Case {
    SelectionExpr e;
    const char* reason;
  } cases[] = {
      {E("", "eq", 1), "维度 field 不能为空"},
      {E("a", "EQ", 1), "未知算子 \"EQ\"（白名单见 design_brennic §5.3）"},
      {E("a", "in", 1), "算子 in 需要非空 Values"},
      {E("a", "between", {}, {J("1")}), "算子 between 需要恰好 2 个值（起止端点）"},
      {E("a", "between", {}, {J("1"), J("null")}), "算子 between 端点不能为 nil"},
      {E("a", "eq"), "算子 eq 需要非 nil Value"},
      {E("a", "gt", J("null")), "算子 gt 需要非 nil Value"},
      {E("a", "within", J(R"({"north":1,"south":0,"east":"2","west":0})")),
       "算子 within 需要 Value 为 {north,south,east,west} 包围盒对象"},
  };
  for (const auto& tc : cases) {
    auto st = ValidateSelectionExprs({E("ok", "is_null"), tc.e});
    ASSERT_FALSE(st) << tc.reason;
    auto v = As<ValidationError>(st.error());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Index, 1);
    EXPECT_EQ(v->Reason, tc.reason);
  }
  auto st = ValidateSelectionExprs({E("", "eq", 1)});
  EXPECT_EQ(ErrorText(st.error()), "SelectionExpr 校验失败[第 1 条] field= op=eq：维度 field 不能为空");
  EXPECT_TRUE(ValidateSelectionExprs({}));
  EXPECT_TRUE(ValidateSelectionExprs({E("a", "is_null"), E("a", "is_not_null")}));
}

TEST(MatchTest, OperatorsOverRecords) {
  const Json box = J(R"({"north":30,"south":0,"east":120,"west":100})");
  struct Case {
    const char* record;
    SelectionExpr e;
    bool want;
  } cases[] = {
      // Asymmetric equality: a text record value equals a number operand.
      {R"({"a":"5"})", E("a", "eq", 5), true},
      {R"({"a":5})", E("a", "eq", "5"), false},
      {R"({"a":5})", E("a", "in", {}, {J(R"("5")")}), true},
      {R"({"a":"5"})", E("a", "in", {}, {J("5")}), false},
      {R"({"a":5.0})", E("a", "eq", 5), true},
      {R"({"a":"true"})", E("a", "eq", true), true},
      {R"({"a":true})", E("a", "eq", "true"), false},
      {R"({"a":null})", E("a", "eq", "x"), false},
      // ne / not_in never match an absent field.
      {R"({})", E("a", "ne", 1), false},
      {R"({})", E("a", "not_in", {}, {J("1")}), false},
      {R"({"a":2})", E("a", "neq", 1), true},
      {R"({"a":2})", E("a", "not_in", {}, {J("1"), J("3")}), true},
      // Ordering: numbers with numbers, texts with texts.
      {R"({"a":"10"})", E("a", "gt", 5), false},
      {R"({"a":10})", E("a", "gt", 5), true},
      {R"({"a":"b"})", E("a", "gte", "b"), true},
      {R"({"a":"a"})", E("a", "lt", "b"), true},
      {R"({"a":true})", E("a", "lte", true), false},
      {R"({"a":1})", E("a", "between", {}, {J("1"), J("10")}), true},
      {R"({"a":10})", E("a", "between", {}, {J("1"), J("10")}), true},
      {R"({"a":11})", E("a", "between", {}, {J("1"), J("10")}), false},
      // Points in time: one instant in two offsets is equal and ordered
      // by the instant, not by the text.
      {R"({"t":"2024-05-01T08:00:00+08:00"})", E("t", "eq", "2024-05-01T00:00:00Z"), true},
      {R"({"t":"2024-05-01T00:00:00.000Z"})", E("t", "in", {}, {J(R"("2024-05-01T00:00:00Z")")}), true},
      {R"({"t":"2024-05-01T00:00:00.000000001Z"})", E("t", "eq", "2024-05-01T00:00:00Z"), false},
      {R"({"t":"2024-05-01T00:00:00.000000001Z"})", E("t", "gt", "2024-05-01T00:00:00Z"), true},
      {R"({"t":"2024-05-01T09:00:00+08:00"})", E("t", "lt", "2024-05-01T02:00:00Z"), true},
      {R"({"t":"2024-05-01T09:00:00+08:00"})", E("t", "ne", "2024-05-01T01:00:00Z"), false},
      {R"({"t":"2024-05-01T12:00:00+08:00"})",
       E("t", "between", {}, {J(R"("2024-05-01T00:00:00Z")"), J(R"("2024-05-01T04:00:00Z")")}), true},
      // A time against a text that is no time: both texts, compared as bytes.
      {R"({"t":"2024-05-01T00:00:00Z"})", E("t", "gt", "2024"), true},
      {R"({"t":"2024-05-01T00:00:00Z"})", E("t", "eq", "2024-05-01"), false},
      // Containment.
      {R"({"a":"Hello"})", E("a", "contains", "ell"), true},
      {R"({"a":"Hello"})", E("a", "contains", "hell"), false},
      {R"({"a":"Hello"})", E("a", "contains", ""), true},
      {R"({"a":["x","vip"]})", E("a", "contains", "vip"), true},
      {R"({"a":[1,2]})", E("a", "contains", 2), true},
      {R"({"a":7})", E("a", "contains", 7), true},
      // Within: lat/latitude, lng/lon/longitude, numbers only.
      {R"({"p":{"lat":30,"lng":120}})", E("p", "within", box), true},
      {R"({"p":{"latitude":10,"lon":101}})", E("p", "within", box), true},
      {R"({"p":{"lat":"30","lng":120}})", E("p", "within", box), false},
      {R"({"p":{"lat":31,"lng":120}})", E("p", "within", box), false},
      {R"({"p":{"lat":10,"lng":110}})", E("p", "within", J(R"({"north":30,"south":0,"east":100,"west":120})")),
       false},
      // Null checks.
      {R"({})", E("a", "is_null"), true},
      {R"({"a":null})", E("a", "is_null"), true},
      {R"({"a":0})", E("a", "is_not_null"), true},
      {R"({"A":1})", E("a", "is_not_null"), false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(MatchExpr(J(tc.record), tc.e), tc.want) << tc.record << " " << json::Write(ToJson(tc.e));
}

TEST(FilterTest, KeepsMatchingRecordsInOrder) {
  std::vector<Json> records{J(R"({"t":"a","n":1})"), J(R"({"t":"b","n":2})"), J(R"({"t":"a","n":3})")};
  auto kept = FilterMapList(records, {E("t", "eq", "a"), E("n", "gte", 2)});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0], &records[2]);
  EXPECT_EQ(FilterMapList(records, {})->size(), 3u);
  EXPECT_TRUE(FilterMapList({}, {E("t", "eq", "a")})->empty());
  EXPECT_FALSE(FilterMapList(records, {E("t", "eq", "a"), E("t", "like", "a")}));
}

TEST(JsonFormTest, RoundTripsAndLeavesOutEmptyOperands) {
  EXPECT_EQ(json::Write(ToJson(E("a", "is_null"))), R"({"field":"a","op":"is_null"})");
  auto e = SelectionExprFromJson(J(R"({"field":"a","op":"in","values":[1,"x"]})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Value);
  EXPECT_EQ(json::Write(ToJson(*e)), R"({"field":"a","op":"in","values":[1,"x"]})");
  EXPECT_FALSE(SelectionExprFromJson(J(R"({"field":1})")));
  EXPECT_FALSE(SelectionExprsFromJson(J(R"({"field":"a"})")));
}

}  // namespace
}  // namespace vantri::brennic::selection
