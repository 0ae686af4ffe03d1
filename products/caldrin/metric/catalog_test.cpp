/*
 * Tests the metric catalogue and the search entries made from it, against a real service on a
 * temporary SQLite database with a fake object type loader. Each test starts from the sales model
 * built in SetUp, adds metrics through the service and compares the JSON of the entries with the
 * expected text. Some rows and object types are then changed or removed directly, to see which
 * values are read live and which fall back on stored ones.
 */
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/metric/test_util.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::metric {
namespace {

using namespace testing_util;
using vantri::testing::Must;

class CatalogTest : public ::testing::Test {
 protected:
  // The order matters: the tables have to exist before the service writes to them, and object type
  // 1 has to be in the loader before entities are created, since CreateEntity loads the type it is
  // given.
  void SetUp() override {
    tdb_.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb_->db();
    ASSERT_TRUE(AutoMigrate(c, db));
    loader->types[1] = OrderType();
    svc = NewMetricService(db, loader, nullptr, nullptr, nullptr);
    model = BuildSales(*svc, c);
  }
  // An EntityID of 0 is filled with the sales entity. A failed ASSERT leaves only this helper, not
  // the calling test, so the metric's name is printed to show which one was refused.
  void Metric(CreateMetricRequest r) {
    if (r.EntityID == 0) r.EntityID = model.entity;
    ASSERT_TRUE(svc->CreateMetric(c, r)) << r.Name;
  }
  // Keyed by name for easy access, which loses the catalogue's order; the order is checked through
  // GetSearchMetrics instead.
  std::map<std::string, Json> Entries() {
    std::map<std::string, Json> out;
    for (const auto& e : Must(svc->GetMetricCatalog(c)).Metrics) out[e.Name] = ToJson(e);
    return out;
  }

  ctx::Context c = ctx::Background();
  db::Database db;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<metricService> svc;
  SalesModel model;

 private:
  // Held for the whole test, because `db` is taken from it.
  std::optional<vantri::testing::TestDB> tdb_;
};

// One metric for each way a formula can come about: a plain expression, a ratio with and without
// measure ids, a derived metric without ids, a cumulative one, and one whose measure is gone.
TEST_F(CatalogTest, EntriesAndFormulas) {
  Metric({.Name = "total_gmv", .MeasureID = model.gmv, .Dimensions = std::vector<std::string>{"created_at"},
          .Synonyms = "销售额,GMV", .Owner = "admin", .Status = "active"});
  // No type is given, so CreateMetric takes it from the measure, and the formula uses the
  // measure's own numerator and denominator.
  Metric({.Name = "aov", .MeasureID = model.aov});
  Metric({.Name = "aov_ids", .MeasureID = model.aov, .NumeratorMeasureID = model.gmv,
          .DenominatorMeasureID = model.count});
  // Derived but without measure ids: the formula is the base expression alone.
  Metric({.Name = "derived_bare", .MeasureID = model.gmv, .MetricType = "derived"});
  Metric({.Name = "running", .MeasureID = model.gmv, .MetricType = "cumulative", .TimeGranularity = "day"});
  // DeleteMeasure would refuse, as this metric and "aov_ids" both refer to the count measure;
  // hence the direct delete that follows.
  Metric({.Name = "orphan", .MeasureID = model.count, .Status = "deprecated"});
  // The base measure of "orphan" goes away behind the service's back.
  ASSERT_TRUE(db::Delete<MetricMeasure>(c, db, "id = ?", {model.count}));

  auto entries = Entries();
  // All six are there, the deprecated one too.
  ASSERT_EQ(entries.size(), 6u);
  struct Want {
    std::string name, formula, measures;
  } wants[] = {
      {"total_gmv", "SUM(amount)", R"(["gmv"])"},
      {"aov", "SUM(amount) / COUNT(*)", R"(["aov"])"},
      // One of the two measures is gone: the base measure's own parts.
      {"aov_ids", "SUM(amount) / COUNT(*)", R"(["aov"])"},
      {"derived_bare", "SUM(amount)", R"(["gmv"])"},
      {"running", "cumulative(SUM(amount))", R"(["gmv"])"},
      {"orphan", "", "null"},
  };
  for (const auto& w : wants) {
    const Json& e = entries[w.name];
    EXPECT_EQ(e["formula"], w.formula) << w.name;
    EXPECT_EQ(json::Write(e["measures"]), w.measures) << w.name;
  }
  // Compared as text, which also pins the order of the keys and shows that unset fields such as
  // time_granularity are left out.
  EXPECT_EQ(json::Write(entries["total_gmv"]),
            R"({"name":"total_gmv","display_name":"","description":"","entity":"sales","entity_id":)" +
                std::to_string(model.entity) +
                R"x(,"metric_type":"simple","is_primary_entity":true,"measures":["gmv"],"dimensions":["created_at"],)x"
                R"x("formula":"SUM(amount)","synonyms":"销售额,GMV","data_source_id":7,"owner":"admin","version":1,)x"
                R"x("status":"active"})x");
  EXPECT_EQ(entries["running"]["time_granularity"], "day");
  EXPECT_EQ(entries["aov_ids"]["numerator_measure_id"], model.gmv);
  EXPECT_EQ(entries["orphan"]["status"], "deprecated");

  // Deprecated metrics are left out of the search; the rest keep catalogue order.
  auto search = Must(svc->GetSearchMetrics(c));
  std::string names;
  for (const auto& s : search) names += s.Name + ",";
  // Sorted by name, which puts "total_gmv" last; the checks on search.back() below depend on that.
  EXPECT_EQ(names, "aov,aov_ids,derived_bare,running,total_gmv,");
  EXPECT_EQ(search.back().Synonyms + "|" + search.back().Entity + "|" + search.back().BaseTable + "|" +
                search.back().Formula + "|" + search.back().Owner + "|" + search.back().Status,
            "销售额,GMV|sales|orders|SUM(amount)|admin|active");
  EXPECT_EQ(search.back().Dimensions, (std::vector<std::string>{"created_at"}));
  EXPECT_EQ(search.back().DataSourceID, 7u);
}

// Covers the primary flag in the JSON and where the search takes its base table from.
TEST_F(CatalogTest, EntityFlagAndCurrentBaseTable) {
  auto second = Must(svc->CreateEntity(c, {.Name = "second", .ObjectTypeID = 1, .BaseTable = "orders_copy",
                                           .PrimaryTimeDimension = "t", .IsPrimaryEntity = false}));
  // CreateMetric refuses an entity whose primary time dimension is not defined, so "t" has to
  // exist before "second_count" is added.
  ASSERT_TRUE(svc->CreateDimension(c, second, {.Name = "t", .SourceProperty = "created_at", .IsTimeDimension = true}));
  auto m = Must(svc->CreateMeasure(c, second, {.Name = "n", .Expression = "COUNT(*)", .AggType = "count"}));
  Metric({.Name = "first_count", .MeasureID = model.count});
  Metric({.Name = "second_count", .MeasureID = m, .EntityID = second});
  auto entries = Entries();
  EXPECT_EQ(entries["first_count"]["is_primary_entity"], true);
  // A false flag is omitted, not written as false.
  EXPECT_FALSE(entries["second_count"].contains("is_primary_entity"));

  // The object type moved to another table: the search shows where it is now.
  loader->types[1].object_type->BaseTable = "orders_v2";
  auto search = Must(svc->GetSearchMetrics(c));
  ASSERT_EQ(search.size(), 2u);
  EXPECT_EQ(search[0].BaseTable + "," + search[1].BaseTable, "orders_v2,orders_v2");
  // Without the object type, the entity's own table.
  loader->types.erase(1);
  // Each entity now shows the table stored on it: "orders" for the sales entity, "orders_copy" for
  // the second.
  search = Must(svc->GetSearchMetrics(c));
  EXPECT_EQ(search[0].BaseTable + "," + search[1].BaseTable, "orders,orders_copy");
}

}  // namespace
}  // namespace vantri::caldrin::metric
