/*
 * Checks the ontology records at three boundaries: raw JSON text to parsed value, record to JSON
 * document, and record to database row. The JSON tests work purely in memory, while the
 * parameterised database test migrates a test database for its dialect and then inserts into it.
 * The last test feeds request bodies through parsing and FromJson, then calls the numeric helpers
 * directly, so that both layers are held to the same integer ranges.
 */
#include "products/caldrin/ontology/model.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/ontology/value_types.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ontology {
namespace {

TEST(RawJson, NullAndBlankAreEmpty) {
  EXPECT_EQ(RawFromJson(Json(nullptr)), "");
  EXPECT_EQ(RawToJson("  "), Json(nullptr));
  // Key b stays ahead of a: members keep the order they were read in and are not sorted.
  EXPECT_EQ(RawFromJson(Json::parse(R"({"b":1,"a":[2]})")), R"({"b":1,"a":[2]})");
}

TEST(ModelJson, EmptyDocumentsOmittedOrNull) {
  OntologyVersion v;
  v.ApprovalPolicy = "";
  Json j = ToJson(v);
  EXPECT_TRUE(j.at("snapshot").is_null());
  EXPECT_TRUE(j.at("change_diff").is_null());
  // An empty approval policy drops its key altogether, whereas the empty snapshot and diff above
  // stay present as null.
  EXPECT_FALSE(j.contains("approval_policy"));
  OntologyProperty p;
  p.Constraints = R"({"z":1,"enum":["b","a"]})";
  Json pj = ToJson(p);
  EXPECT_EQ(json::Write(pj.at("constraints")), R"({"z":1,"enum":["b","a"]})");
  // Zero means no shared property, so the key appears only once an id is set.
  EXPECT_FALSE(pj.contains("shared_property_id"));
  p.SharedPropertyID = 3;
  EXPECT_EQ(ToJson(p).at("shared_property_id"), 3);
}

TEST(ModelJson, EnsureRID) {
  OntologyObjectType t;
  t.Name = " order ";
  // The padding spaces must not reach the resource id, and the second call below must leave an id
  // that is already set alone.
  t.EnsureRID();
  EXPECT_EQ(t.RID, "object-type:order");
  t.RID = "custom";
  t.EnsureRID();
  EXPECT_EQ(t.RID, "custom");
}

TEST(ModelJson, SnapshotRoundTrip) {
  ObjectSnapshot s;
  s.object_type = OntologyObjectType{};
  s.object_type->ID = 7;
  s.object_type->Name = "order";
  s.object_type->PkColumns = R"(["id"])";
  OntologyProperty p;
  p.ID = 3;
  p.Name = "amount";
  p.Constraints = R"({"unit":"CNY","precision":2})";
  s.properties.push_back(p);
  std::string raw = EncodeSnapshot(s);
  auto back = DecodeSnapshot(raw);
  ASSERT_TRUE(back) << back.error()->Error();
  // Comparing encoded text covers every encoded field at once, including the embedded documents.
  EXPECT_EQ(EncodeSnapshot(*back), raw);
  EXPECT_EQ(back->properties.at(0).Constraints, R"({"unit":"CNY","precision":2})");
}

class ModelDBTest : public ::testing::TestWithParam<db::Dialect> {};

TEST_P(ModelDBTest, MigrateTwiceAndDocumentsRoundTripByteForByte) {
  VT_TEST_DB(tdb, GetParam());
  auto ctx = ctx::Background();
  ASSERT_TRUE(AutoMigrate(ctx, tdb.db()));
  ASSERT_TRUE(AutoMigrate(ctx, tdb.db()));
  OntologyObjectType t;
  t.Name = "order";
  // The uneven spacing and the trailing zero of 1.50 would be lost if the column were parsed and
  // written again.
  t.SupplementarySources = R"({"z": 1.50, "a":  [true]})";
  ASSERT_TRUE(db::Insert(ctx, tdb.db(), t));
  auto got = db::First<OntologyObjectType>(ctx, tdb.db(), "id = ?", {t.ID});
  // The outer check is for a failed query, the inner one for no matching row.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->SupplementarySources, R"({"z": 1.50, "a":  [true]})");
  // Version numbers are unique per object type.
  OntologyVersion v1{.ObjectTypeID = t.ID, .Version = 1};
  OntologyVersion v2{.ObjectTypeID = t.ID, .Version = 1};
  ASSERT_TRUE(db::Insert(ctx, tdb.db(), v1));
  EXPECT_FALSE(db::Insert(ctx, tdb.db(), v2));
  // The action names differ, so the repeated idempotency key is what makes the second insert fail.
  ActionRun r1{.ActionName = "a", .IdempotencyKey = "k"}, r2{.ActionName = "b", .IdempotencyKey = "k"};
  ASSERT_TRUE(db::Insert(ctx, tdb.db(), r1));
  EXPECT_FALSE(db::Insert(ctx, tdb.db(), r2));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ModelDBTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::ontology

namespace vantri::caldrin::ontology {
namespace {

// A number an integer field cannot hold is refused with the field's error,
// never converted (1e300 into an id, -1 into an unsigned id, a fraction).
TEST(IntegerFields, OutOfRangeNumbersAreRefused) {
  // The two long integers are 2^64 and 2^63, each one past the maximum of its field; 7.0 passes
  // because it has no fraction.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"name":"t","data_source_id":7,"properties":[{"name":"id","ordinal":2}]})", true},
      {R"({"name":"t","data_source_id":7.0})", true},
      {R"({"name":"t","data_source_id":1e300})", false},
      {R"({"name":"t","data_source_id":-1})", false},
      {R"({"name":"t","data_source_id":18446744073709551616})", false},
      {R"({"name":"t","data_source_id":2.5})", false},
      {R"({"name":"t","properties":[{"name":"id","ordinal":1e300}]})", false},
      {R"({"name":"t","properties":[{"name":"id","ordinal":9223372036854775808}]})", false},
  };
  for (const auto& c : cases) {
    CreateObjectTypeRequest req;
    auto st = FromJson(*json::Parse(c.body), req);
    EXPECT_EQ(bool(st), c.ok) << c.body;
    if (!st) {
      EXPECT_NE(ErrorText(st.error()).find("in range"), std::string::npos) << ErrorText(st.error());
    }
  }
  EXPECT_FALSE(IntegralOf<uint64_t>(Json(-1)));
  // The exclusive upper bound for int64_t is 2^63, about 9.223e18, so 9.3e18 is refused while
  // -9.2e18 still fits.
  EXPECT_FALSE(IntegralOf<int64_t>(Json(9.3e18)));
  EXPECT_EQ(IntegralOf<int64_t>(Json(-9.2e18)), int64_t{-9200000000000000000});
  EXPECT_FALSE(precisionFromConstraints(R"({"precision":1e300})"));
  // Precision drops a fraction, 2.7 giving 2, unlike IntegralOf, which refuses one.
  EXPECT_EQ(precisionFromConstraints(R"({"precision":2.7})"), 2);
  EXPECT_FALSE(DecodeApprovalPolicy(R"({"min_approvals":1e300})"));
}

}  // namespace
}  // namespace vantri::caldrin::ontology
