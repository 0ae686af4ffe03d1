/*
 * Checks the parser, the catalogue and the upgrade suggestions with tables of inputs, then runs
 * the normaliser against a real database in each dialect. The database test calls it twice on the
 * same rows, first dry and then applying, and reads the stored row after each call to see whether
 * it changed.
 */
#include "products/caldrin/ontology/value_types.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ontology {
namespace {

// Covers each way through the parser: canonical names in another case, aliases, array forms and
// the failures.
TEST(ParseValueType, Table) {
  struct Case {
    const char* in;
    const char* want;  // empty: error
    // Compared as a prefix, so a row may stop before the list of allowed types; the "Foo" row
    // spells that list out in full.
    const char* err;
  } cases[] = {
      {" Array< String >", "array<text>", ""},
      {"ARRAY<INTEGER>", "array<number>", ""},
      {"array<int>", "", "array 元素类型 \"int\" 不支持，仅允许 text/number"},
      {"array<>", "", "array 元素类型 \"\" 不支持，仅允许 text/number"},
      {"array<text", "", "未知 value type \"array<text\"，允许 "},
      {"VARCHAR", "text", ""},
      {"Timestamp", "datetime", ""},
      {"datetime2", "datetime", ""},
      {"list", "json", ""},
      {"Text", "text", ""},
      {"  ", "", "value type 为空"},
      {"Foo", "", "未知 value type \"Foo\"，允许 text/number/integer/decimal/currency/percentage/date/datetime/bool/enum/json/array<text>/array<number>"},
  };
  for (const auto& c : cases) {
    auto r = ParseValueType(c.in);
    if (*c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error()->Error().starts_with(c.err)) << c.in << ": " << r.error()->Error();
    }
  }
  // The strict check refuses what the parser above accepts.
  EXPECT_FALSE(IsValidDataType("Text"));
}

TEST(ValueTypeCatalog, OrderAndRules) {
  auto cat = ValueTypeCatalog();
  ASSERT_EQ(cat.size(), 13u);
  // Ties the catalogue to ValueTypeOrder position by position; a type added to just one of them
  // fails here or at the size check.
  for (size_t i = 0; i < cat.size(); ++i) EXPECT_EQ(cat[i].type, ValueTypeOrder()[i]);
  EXPECT_EQ(cat[4].validate_rules.size(), 2u);
  // The text entry has no element type, so the key must be absent and not an empty string.
  EXPECT_EQ(json::Write(ToJson(cat[0])).find("element_type"), std::string::npos);
  EXPECT_EQ(ToJson(cat[12]).at("element_type"), "number");
}

// The rows pin the order of choice: a unit wins over a precision, " PCT " is trimmed and
// lower-cased, 2.9 counts as 2, and an enum of empty texts suggests nothing.
TEST(SuggestUpgrade, Table) {
  struct Case {
    const char* type;
    const char* constraints;
    bool calculated;
    const char* want;
  } cases[] = {
      {"number", R"({"unit":" PCT "})", false, "percentage"},
      {"number", R"({"unit":"CNY"})", false, "currency"},
      {"number", R"({"precision":0})", false, "integer"},
      {"number", R"({"precision":2.9})", false, "decimal"},
      {"number", R"({"precision":-1})", false, ""},
      {"number", R"({"unit":"%","precision":0})", false, "percentage"},
      {"text", R"({"enum":["",""]})", false, ""},
      {"text", R"({"enum":["a"]})", false, "enum"},
      {"Text", R"({"enum":["a"]})", false, ""},
  };
  for (const auto& c : cases) {
    OntologyProperty p;
    p.DataType = c.type;
    p.Constraints = c.constraints;
    p.IsCalculated = c.calculated;
    EXPECT_EQ(suggestUpgrade(p).new_type, c.want) << c.type << " " << c.constraints;
  }
  // Truncation goes towards zero, so -0.5 reads as 0 and not as -1.
  EXPECT_EQ(precisionFromConstraints(R"({"precision":-0.5})"), 0);
}

class NormalizeTest : public ::testing::TestWithParam<db::Dialect> {};

TEST_P(NormalizeTest, DryRunWritesNothingThenApplies) {
  VT_TEST_DB(tdb, GetParam());
  auto ctx = ctx::Background();
  ASSERT_TRUE(AutoMigrate(ctx, tdb.db()));
  OntologyObjectType t{.Name = "order"};
  ASSERT_TRUE(db::Insert(ctx, tdb.db(), t));
  // Only "a" should be upgraded: "b" has the same constraints but is calculated, and "c" has none.
  // The type is inserted first because these rows need its id.
  std::vector<OntologyProperty> props = {
      {.ObjectTypeID = t.ID, .Name = "a", .DataType = "number", .Constraints = R"({"unit":"CNY"})", .Ordinal = 1},
      {.ObjectTypeID = t.ID, .Name = "b", .DataType = "number", .Constraints = R"({"unit":"CNY"})",
       .IsCalculated = true, .Ordinal = 2},
      {.ObjectTypeID = t.ID, .Name = "c", .DataType = "text", .Ordinal = 3},
  };
  ASSERT_TRUE(db::InsertMany(ctx, tdb.db(), props));
  auto [dry, err] = NormalizePropertyValueTypes(ctx, &tdb.db(), true);
  ASSERT_FALSE(err);
  ASSERT_EQ(dry.diff.size(), 1u);
  EXPECT_EQ(dry.diff[0].object_type_name, "order");
  EXPECT_EQ(dry.applied, 0);
  // Read again from the database, since the dry result alone would not show whether something was
  // written.
  auto a = db::First<OntologyProperty>(ctx, tdb.db(), "id = ?", {props[0].ID});
  EXPECT_EQ((*a)->DataType, "number");
  auto [res, err2] = NormalizePropertyValueTypes(ctx, &tdb.db(), false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(res.applied, 1);
  a = db::First<OntologyProperty>(ctx, tdb.db(), "id = ?", {props[0].ID});
  EXPECT_EQ((*a)->DataType, "currency");
  // Even the null database case returns a usable result next to the error, with its diff still an
  // array.
  auto [none, err3] = NormalizePropertyValueTypes(ctx, nullptr, true);
  EXPECT_EQ(err3->Error(), "db 为 nil");
  EXPECT_TRUE(ToJson(none).at("diff").is_array());
}

// Runs the test once per dialect, as the normaliser's SQL has to work on both.
INSTANTIATE_TEST_SUITE_P(Dialects, NormalizeTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::ontology
