/*
 * Feeds JSON filter texts through decoding and translation and compares the SQL text, the bound
 * arguments and the error details. Translate chains the parser, FilterFromJson and
 * translateNestedFilter, with Resolve standing in for the field mapper, so no schema or database
 * takes part. Tables hold the accepted and the refused filters. Shapes that the decoder would not
 * build are made by hand and given straight to the translator.
 */
#include "products/caldrin/semantic/filter.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::caldrin::semantic {
namespace {

// Fields resolve to t0.<field>, except "bad", which fails.
Result<ResolvedField> Resolve(const std::string& field) {
  // A plain error, not a validation error, so a test can tell that the translator hands it on
  // without wrapping it.
  if (field == "bad") return Fail(NewError("no such field"));
  // The same text serves as name and column, so a condition on a comes out as t0.a.
  return ResolvedField{field, "t0", field, "o", ""};
}

// A parse or decode failure ends up in the same Result as a translation failure. The depth of 1
// starts the count that is held against kMaxFilterDepth.
Result<SQLCondition> Translate(std::string_view filter_json) {
  auto j = json::Parse(filter_json);
  if (!j) return Fail(j.error());
  VT_TRY(Filter f, FilterFromJson(*j));
  return translateNestedFilter(Resolve, f, 1);
}

TEST(Filter, TranslateTable) {
  struct Case {
    // args is the dumped JSON text, so a number that changes its kind shows up.
    // 18446744073709551615 still fits unsigned 64 bits and stays an integer, while
    // 99999999999999999999 fits neither width and becomes the float 1e+20.
    std::string filter, sql, args;
  } cases[] = {
      {R"({"field":"a","op":"eq","value":12})", "t0.a = ?", "[12]"},
      {R"({"field":"a","op":"ne","value":"x"})", "t0.a <> ?", R"(["x"])"},
      {R"({"field":"a","op":"not_eq","value":"x"})", "t0.a <> ?", R"(["x"])"},
      {R"({"field":"a","op":"lt","value":12.5})", "t0.a < ?", "[12.5]"},
      {R"({"field":"a","op":"lte","value":1})", "t0.a <= ?", "[1]"},
      {R"({"field":"a","op":"gt","value":18446744073709551615})", "t0.a > ?", "[18446744073709551615]"},
      {R"({"field":"a","op":"gte","value":99999999999999999999})", "t0.a >= ?", "[1e+20]"},
      {R"({"field":"a","op":"eq"})", "t0.a = ?", "[null]"},
      {R"({"field":"a","op":"in","value":["a","b"]})", "t0.a IN (?, ?)", R"(["a","b"])"},
      {R"({"field":"a","op":"like","value":"ab"})", "t0.a LIKE ?", R"(["%ab%"])"},
      {R"({"field":"a","op":"contains","value":"a_b"})", "t0.a LIKE ?", R"(["%a_b%"])"},
      {R"({"field":"a","op":"contains","value":12})", "t0.a LIKE ?", R"(["%12%"])"},
      {R"({"field":"a","op":"starts_with","value":"ab"})", "t0.a LIKE ?", R"(["ab%"])"},
      {R"({"field":"a","op":"like"})", "t0.a LIKE ?", R"(["%%"])"},
      {R"({"field":"a","op":"is_null","value":1})", "t0.a IS NULL", "[]"},
      {R"({"op":"and","value":[{"field":"a","op":"eq","value":1},{"op":"or","value":[{"field":"b","op":"is_null"},{"field":"c","op":"gt","value":2}]}]})",
       "(t0.a = ? AND (t0.b IS NULL OR t0.c > ?))", "[1,2]"},
      {R"({"op":"not","value":{"op":"or","value":[{"field":"a","op":"eq","value":"'; DROP"}]}})",
       "NOT ((t0.a = ?))", R"(["'; DROP"])"},
  };
  for (const auto& c : cases) {
    auto r = Translate(c.filter);
    ASSERT_TRUE(r) << c.filter << ": " << ErrorText(r.error());
    EXPECT_EQ(r->sql, c.sql) << c.filter;
    // The vector of arguments becomes one JSON array here, so that it can be dumped as a single
    // text.
    Json args = r->args;
    EXPECT_EQ(args.dump(), c.args) << c.filter;
  }
  // Integer widths survive: 12 signed, the largest unsigned as unsigned.
  auto r = Translate(R"({"field":"a","op":"in","value":[12,18446744073709551615,12.5]})");
  ASSERT_TRUE(r);
  // is_number_integer also holds for unsigned numbers, so the second half is what shows the value
  // is signed.
  EXPECT_TRUE(r->args[0].is_number_integer() && !r->args[0].is_number_unsigned());
  EXPECT_TRUE(r->args[1].is_number_unsigned());
  EXPECT_TRUE(r->args[2].is_number_float());
}

TEST(Filter, Refusals) {
  const std::string depth = "过滤条件布尔组合嵌套超过最大深度 3 层（and/or/not 最多嵌套 3 层）";
  struct Case {
    // A leaf counts as a level too: and, or, not sit at depths 1 to 3 and the leaf below them
    // would be the fourth, which is refused. An empty and at depth 3 is itself within the limit,
    // so it fails for its missing children instead.
    std::string filter, msg;
  } cases[] = {
      {R"({"op":"and","value":[{"op":"or","value":[{"op":"not","value":{"field":"a","op":"eq","value":1}}]}]})",
       depth},
      {R"({"op":"and","value":[{"op":"or","value":[{"op":"and","value":[{"field":"a","op":"eq","value":1}]}]}]})",
       depth},
      {R"({"op":"and","value":[{"op":"or","value":[{"op":"and","value":[]}]}]})",
       "filter op=\"and\" requires non-empty child filters"},
      {R"({"op":"or","value":[]})", "filter op=\"or\" requires non-empty child filters"},
      {R"({"op":"and"})", "filter op=\"and\" requires non-empty child filters"},
      {R"({"op":"not"})", "filter op=\"not\" requires a child filter value"},
      {R"({"field":"a","op":"in","value":"a"})", "filter \"a\" op=in requires a slice value"},
      {R"({"field":"a","op":"in","value":[]})", "filter \"a\" op=in requires non-empty slice value"},
      {R"({"field":"a","op":"EQ","value":1})", "unsupported filter op \"EQ\""},
      {R"({"field":"a","op":"regex","value":1})", "unsupported filter op \"regex\""},
  };
  for (const auto& c : cases) {
    auto r = Translate(c.filter);
    ASSERT_FALSE(r) << c.filter;
    auto q = ierr::AsQuendel(r.error());
    // Checked before q is dereferenced; it also shows the refusal is a typed error, not a plain
    // one.
    ASSERT_TRUE(q) << ErrorText(r.error());
    EXPECT_EQ(q->Code, "VALIDATION_ERROR");
    EXPECT_EQ(q->Status, 422);
    EXPECT_EQ(q->Detail, c.msg) << c.filter;
  }
  // A resolver failure is passed on unchanged.
  auto r = Translate(R"({"op":"and","value":[{"field":"bad","op":"eq","value":1}]})");
  // The failing field sits inside an and, so the error has crossed one level of nesting.
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "no such field");
  // Programmatic filters of the wrong shape.
  Filter bad_and{"", "and", Json::array()};
  // A JSON array is held as a plain value and not as a list of Filter, so it is refused for its
  // type before its emptiness matters.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(translateNestedFilter(Resolve, bad_and, 1)))->Detail,
            "filter op=\"and\" requires a []Filter value");
  Filter bad_not{"", "not", Json::object()};
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(translateNestedFilter(Resolve, bad_not, 1)))->Detail,
            "filter op=\"not\" requires a single Filter value");
}

TEST(Filter, JsonRoundTrip) {
  // The text is already in the form ToJson writes: an empty field name is kept for and/not, and a
  // leaf without a value has no value key.
  std::string text = R"({"field":"","op":"and","value":[{"field":"a","op":"eq","value":1},{"field":"","op":"not","value":{"field":"b","op":"is_null"}}]})";
  auto f = FilterFromJson(*json::Parse(text));
  ASSERT_TRUE(f);
  EXPECT_EQ(ToJson(*f).dump(), text);
}

}  // namespace
}  // namespace vantri::caldrin::semantic
