/*
 * Exercises the in-memory part of the edit overlay without a database: folding values into one
 * aggregate, grouping rows, removing injected columns and decoding stored edits. The decoding
 * tests feed LoadEditValues through a small reader that hands back a preset list. Types are
 * compared as well as values where the number form matters, because Json equality lets an integer
 * equal a float.
 */
#include "products/caldrin/semantic/overlay.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/ierr/ierr.h"

namespace vantri::caldrin::semantic {
namespace {

TEST(OverlayAggregate, ValuesAggregate) {
  // Text that reads as a number takes part and null does not: avg is (1 + 2) / 2 = 1.5, not 3 / 3.
  const std::vector<Json> mixed = {1, "2", nullptr};
  struct Case {
    std::string agg;
    std::vector<Json> values;
    Json want;
  } cases[] = {
      {"avg", mixed, 1.5},
      {"count", mixed, 2},
      {"sum", mixed, 3.0},
      {"sum", {nullptr, true, "x"}, nullptr},
      {"avg", {}, nullptr},
      {"max", {"b", "a"}, "b"},
      {"max", {10, "9"}, 10},
      {"min", {10, " 9 "}, " 9 "},
      {"min", {nullptr, nullptr}, nullptr},
      {"max", {"2", 2.0}, "2"},  // equal: the first kept
      // Texts read as decimal numbers only, whole and in range.
      {"sum", {1, "0x10"}, 1.0},
      {"sum", {1, "1e999"}, 1.0},
      {"sum", {1, "12abc"}, 1.0},
  };
  for (const auto& c : cases) {
    Json got = aggregateValues(c.agg, c.values);
    EXPECT_EQ(got, c.want) << c.agg << " " << Json(c.values).dump();
    // Tells a sum of 3.0 from an integer 3, which the equality above would let through.
    EXPECT_EQ(got.type(), c.want.type()) << c.agg << " " << Json(c.values).dump();
  }
}

TEST(OverlayAggregate, GroupsInFirstSeenOrderWithNullApartFromNil) {
  // East adds 1 and the text "4" to 5.0; its last row has no amount and changes nothing.
  std::vector<Json> rows = {
      {{"amount", 1}, {"region", "east"}},
      {{"amount", 2}, {"region", nullptr}},
      {{"amount", 3}, {"region", "nil"}},
      {{"amount", "4"}, {"region", "east"}},
      {{"region", "east"}},
  };
  auto r = OverlayAggregate(rows, "sum", "amount", {"region"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->second, "exact");
  EXPECT_EQ(Json(r->first).dump(),
            R"([{"metric":5.0,"region":"east"},{"metric":2.0,"region":null},{"metric":3.0,"region":"nil"}])");

  // Without dimensions an empty input still gives one row, and its metric is null even for count;
  // with a dimension there is no group and so no row.
  auto empty = OverlayAggregate({}, "count", "amount", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json(empty->first).dump(), R"([{"metric":null}])");
  auto empty_dims = OverlayAggregate({}, "count", "amount", {"region"});
  ASSERT_TRUE(empty_dims);
  EXPECT_TRUE(empty_dims->first.empty());

  auto bad = OverlayAggregate(rows, "median", "amount", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Detail, "unsupported aggregate \"median\"");
  EXPECT_FALSE(OverlayAggregate(rows, "SUM", "amount", {}));
}

TEST(Overlay, StripInjectedColumnsLeavesRowsOfOtherLengths) {
  QueryResult r;
  r.Columns = {"name", "id", "status"};
  // The second row holds two cells for three columns, so the cell in the place of id is kept: 2
  // survives.
  r.Rows = std::vector<std::vector<Json>>{{"a", 1, "open"}, {"b", 2}};
  stripInjectedColumns(r, {"id"});
  EXPECT_EQ(domain::ToJson(r).dump(), R"({"columns":["name","status"],"rows":[["a","open"],["b",2]]})");
}

// Ignores the requested ids and returns the preset edits, so the narrowing by property seen below
// is the work of LoadEditValues. KeptValues stays at the base's null, which points callers to
// GetLatestEditValues.
class Edits : public EditValueReader {
 public:
  std::vector<ontology::OntologyEdit> edits;
  std::vector<std::string> asked;
  Result<std::vector<ontology::OntologyEdit>> GetLatestEditValues(const ctx::Context&, uint64_t,
                                                                  const std::vector<std::string>& ids) override {
    asked = ids;
    return edits;
  }
};

// The value is JSON text, so a string carries its own quotes inside it.
ontology::OntologyEdit E(std::string object, std::string prop, std::string value) {
  ontology::OntologyEdit e;
  e.ObjectID = std::move(object);
  e.PropertyAPIName = std::move(prop);
  e.NewValue = std::move(value);
  return e;
}

TEST(Overlay, LoadEditValuesDecodesAndRestricts) {
  Edits r;
  r.edits = {E("1", "amount", "5"), E("1", "status", "\"closed\""), E("2", "status", ""), E("2", "other", "[1]")};
  auto m = LoadEditValues(ctx::Background(), &r, 1, {"1", "2"}, {"amount", "status"});
  ASSERT_TRUE(m) << ErrorText(m.error());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE((*m)["1"]["amount"].is_number_float());
  EXPECT_EQ((*m)["1"]["status"], "closed");
  EXPECT_TRUE((*m)["2"]["status"].is_null());
  EXPECT_FALSE((*m)["2"].contains("other"));
  // No ids or no reader gives an empty map, not an error, though this reader still holds four
  // edits.
  EXPECT_TRUE(LoadEditValues(ctx::Background(), &r, 1, {}, {})->empty());
  EXPECT_TRUE(LoadEditValues(ctx::Background(), nullptr, 1, {"1"}, {})->empty());
  r.edits = {E("1", "status", "{not json")};
  auto bad = LoadEditValues(ctx::Background(), &r, 1, {"1"}, {});
  ASSERT_FALSE(bad);
  auto q = ierr::AsQuendel(bad.error());
  EXPECT_EQ(q->Status, 500);
  EXPECT_TRUE(q->Detail.starts_with("编辑态叠加 NewValue 反序列化失败: ")) << q->Detail;
}

// Every value decodes as the JSON parser reads it, numbers as floats,
// whether or not it takes the short path.
TEST(Overlay, LoadEditValuesDecodeAsTheParser) {
  // 007 is not valid JSON, so both sides must fail on it; 1234567890123456789 lies above 2^53 and
  // is rounded when it becomes a float.
  const char* values[] = {"7", "-12", "0", "-0", "007", "1.5", "1e3", "123456789012345", "1234567890123456789",
                          "\"closed\"", "\"\"", "\"a\\\"b\"", "\"tab\\t\"", "\"\u00fc\"", "true", "null",
                          "[1,\"x\"]", "{\"a\":2}", " 5", "\"x\" "};
  for (const char* v : values) {
    Edits r;
    r.edits = {E("1", "p", v)};
    auto m = LoadEditValues(ctx::Background(), &r, 1, {"1"}, {});
    auto parsed = json::Parse(v);
    ASSERT_EQ(m.has_value(), parsed.has_value()) << v;
    if (!parsed) continue;
    Json want = *parsed;
    // Goes into lists and objects too, so [1,"x"] is expected as [1.0,"x"].
    std::function<void(Json&)> floats = [&](Json& j) {
      if (j.is_number()) j = j.get<double>();
      else if (j.is_structured()) for (auto& e : j) floats(e);
    };
    floats(want);
    EXPECT_EQ((*m)["1"]["p"], want) << v;
    EXPECT_EQ((*m)["1"]["p"].type(), want.type()) << v;
  }
}

}  // namespace
}  // namespace vantri::caldrin::semantic
