/*
 * Runs the metric service against a temporary SQLite database and compares its answers, SQL and
 * refusals with expected ones. The fixture builds an orders table, an object type over it and the
 * services, then stores measures and after them the metrics that name their ids. A query goes
 * through the fixture to the service, whose statements pass a recording runner that keeps the call
 * count, the last SQL and its arguments; hand-written SQL takes a separate runner and leaves that
 * record alone. Tests steer the service through fakes shared by pointer or by writing to the
 * tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "platform/auth/sql_rewrite.h"
#include "platform/db/crud.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/metric/test_util.h"
#include "products/caldrin/ontology/repository.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::metric {
namespace {

using namespace testing_util;
using semantic::Filter;
using vantri::testing::Must;

using semantic::testing_util::RecordingRunner;

// GoogleTest makes a new fixture object for each test, so changes to the tables, the fakes or the
// runner's count in one test do not reach the next.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_.emplace(Must(vantri::testing::TempSQLite()));
    db = tdb_->db();
    // Both migrations come before the services are used: metrics and pending edits are stored in
    // this same database, next to the orders they describe.
    ASSERT_TRUE(AutoMigrate(c, db));
    ASSERT_TRUE(ontology::AutoMigrate(c, db));
    ASSERT_TRUE(db.Exec(c, "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, amt REAL, qty INTEGER, status TEXT, "
                           "region TEXT, created_at TEXT, day_text TEXT)"));
    // The two NULLs separate the aggregates: order 2 has no region, so counting region gives 4
    // where counting the key gives 5, and order 4 has no qty, so SUM(qty) is 1 + 2 + 3 + 5 = 11.
    // Amounts add up to 280, of which 230 is shipped. Literals expected further down depend on
    // these values.
    ASSERT_TRUE(db.Exec(c, "INSERT INTO orders VALUES (1, 100, 1, 'shipped', 'east', '2024-01-01', 'Jan 1'), "
                           "(2, 50, 2, 'shipped', NULL, '2024-01-01', 'Jan 1'), "
                           "(3, 30, 3, 'pending', 'west', '2024-01-02', 'Jan 2'), "
                           "(4, 20, NULL, 'cancelled', 'west', '2024-01-03', 'Jan 3'), "
                           "(5, 80, 5, 'shipped', 'east', '2024-01-03', 'Jan 3')"));
    loader->types[1] = OrderType();
    // Handed to the metric service alone; the semantic service gets its own runner below. The call
    // count therefore covers what the metric service sends itself.
    runner = std::make_shared<RecordingRunner>(db);
    sem = std::make_shared<semantic::SemanticQueryService>(loader, security);
    sem->WithRunner(std::make_shared<semantic::PlatformDBQueryRunner>(db))
        .WithObjectAuthorizer([](const ctx::Context& c, uint64_t) -> Result<bool> {
          // The fixture's context carries no user, so the id found here comes from the request's
          // UserID, put under this key on the way.
          return c.StringValue(semantic::CtxUserIDKey) != "eve";
        });
    svc = NewMetricService(db, loader, sem, runner, nullptr);
    svc->WithPropertyPermission(perm);
    model = BuildSales(*svc, c);
    auto measure = [&](MeasureInput in) { return Must(svc->CreateMeasure(c, model.entity, in)); };
    const uint64_t region_count =
        measure({.Name = "region_count", .Expression = "COUNT(*)", .AggType = "count", .SourceProperty = "region"});
    // Expression and SourceProperty name different fields, so the result of a query shows which of
    // the two is read. qty_total below names qty in the expression and has no source property.
    const uint64_t qty_sum =
        measure({.Name = "qty_sum", .Expression = "SUM(amount)", .AggType = "sum", .SourceProperty = "qty"});
    const uint64_t qty_total = measure({.Name = "qty_total", .Expression = "SUM(qty)", .AggType = "sum"});
    const uint64_t avg_amount = measure({.Name = "avg_amount", .Expression = "AVG(amount)", .AggType = "avg"});
    // Fills in the entity, so the requests below leave it out. A failed ASSERT_TRUE returns from
    // this lambda alone and SetUp goes on, so the message carries the metric's name.
    auto metric = [&](CreateMetricRequest r) {
      r.EntityID = model.entity;
      ASSERT_TRUE(svc->CreateMetric(c, r)) << r.Name;
    };
    metric({.Name = "total_gmv", .MeasureID = model.gmv});
    metric({.Name = "order_count", .MeasureID = model.count});
    metric({.Name = "region_count", .MeasureID = region_count});
    metric({.Name = "qty_sum", .MeasureID = qty_sum});
    // No ids are given: the ratio comes from the measure itself. The next metric names the two
    // measures by id, and both are expected to give the same rows and formula.
    metric({.Name = "aov", .MeasureID = model.aov});
    metric({.Name = "aov_ids", .MeasureID = model.aov, .NumeratorMeasureID = model.gmv,
            .DenominatorMeasureID = model.count});
    metric({.Name = "gmv_per_qty", .MeasureID = model.gmv, .MetricType = "derived", .NumeratorMeasureID = model.gmv,
            .DenominatorMeasureID = qty_total});
    metric({.Name = "cumulative_gmv", .MeasureID = model.gmv, .MetricType = "cumulative"});
    // The dimension list limits what a query may group by: region is refused for this metric
    // though the entity has it. The default filter is added to the request's own filters and does
    // not give way to them.
    metric({.Name = "shipped_gmv", .MeasureID = model.gmv,
            .Dimensions = std::vector<std::string>{"status", "created_at"},
            .Filters = std::vector<Filter>{{"status", "eq", Json("shipped")}}});
    // Creation accepts the definitions from here to cum_avg although they cannot be queried. An
    // unsupported window, absent measure ids, the unknown measure 999 and a non-additive average
    // are turned down at query time, which Refusals checks.
    metric({.Name = "windowed", .MeasureID = model.gmv, .MetricType = "derived", .TimeWindow = "7d"});
    metric({.Name = "no_ids", .MeasureID = model.gmv, .MetricType = "derived"});
    metric({.Name = "missing_num", .MeasureID = model.gmv, .MetricType = "derived", .NumeratorMeasureID = 999,
            .DenominatorMeasureID = model.count});
    metric({.Name = "cum_window", .MeasureID = avg_amount, .MetricType = "cumulative", .TimeWindow = "30d"});
    metric({.Name = "cum_avg", .MeasureID = avg_amount, .MetricType = "cumulative"});
    // A query refuses a deprecated metric but answers a draft one; apart from their names these
    // two differ in Status alone.
    metric({.Name = "gone", .MeasureID = model.gmv, .Status = "deprecated"});
    metric({.Name = "draft_one", .MeasureID = model.gmv, .Status = "draft"});
  }

  // Tests that are not about the caller can leave UserID out. Only an empty id is replaced: a
  // blank one such as " " goes through unchanged, which the AUTH_ERROR case relies on.
  Result<MetricQueryResult> Query(QueryMetricRequest r) {
    if (r.UserID.empty()) r.UserID = "u1";
    return svc->QueryMetric(c, r);
  }
  // The rows of a statement written by hand, as the same runner returns them.
  std::string Rows(const std::string& sql) {
    // The argument list is empty, so values must stand in the SQL as literals. Using a fresh
    // runner keeps last_sql as the service left it, so a failure message can still print the
    // service's statement.
    auto r = Must(semantic::PlatformDBQueryRunner(db).RunQuery(c, sql, {}));
    return r.Rows ? json::Write(Json(*r.Rows)) : "null";
  }
  // Missing rows print as null and an empty list as [], so the two do not compare equal. Comparing
  // text also makes the order of rows count.
  static std::string Rows(const MetricQueryResult& r) { return r.Rows ? json::Write(Json(*r.Rows)) : "null"; }

  ctx::Context c = ctx::Background();
  db::Database db;
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<semantic::testing_util::FakeSecurity> security =
      std::make_shared<semantic::testing_util::FakeSecurity>();
  std::shared_ptr<semantic::testing_util::FakePerm> perm = std::make_shared<semantic::testing_util::FakePerm>();
  std::shared_ptr<RecordingRunner> runner;
  std::shared_ptr<semantic::SemanticQueryService> sem;
  std::shared_ptr<metricService> svc;
  SalesModel model;

 private:
  // SetUp fills it and takes db from it; as a member it lasts for the whole test instead of ending
  // with SetUp.
  std::optional<vantri::testing::TestDB> tdb_;
};

// Each metric type against the GROUP BY written by hand over the same rows.
TEST_F(QueryTest, AnswersAsTheHandWrittenGroupBy) {
  // Together with shipped_gmv's default filter and the date range this leaves order 1 alone: order
  // 2 has no region, and order 5 falls on 2024-01-03, after the end. Both ends of the range are
  // inclusive.
  const std::vector<Filter> east{{"region", "eq", Json("east")}};
  // hand selects the aggregate first and then the dimensions in request order, as the service
  // returns them. formula is the text shown to the caller; it keeps the expression as written even
  // where a source property changes the column read.
  struct Case {
    QueryMetricRequest req;
    std::string hand;
    std::string columns;
    std::string formula;
  } cases[] = {
      {{.Name = "total_gmv", .Dimensions = {"status"}},
       "SELECT SUM(amt), status FROM orders GROUP BY status", R"(["metric","status"])", "SUM(amount)"},
      // COUNT(*) counts the key property; with a source property, that one.
      {{.Name = "order_count", .Dimensions = {"region"}},
       "SELECT COUNT(order_id), region FROM orders GROUP BY region", R"(["metric","region"])", "COUNT(*)"},
      {{.Name = "region_count"}, "SELECT COUNT(region) FROM orders", R"(["metric"])", "COUNT(*)"},
      // The source property replaces the field of the expression.
      {{.Name = "qty_sum"}, "SELECT SUM(qty) FROM orders", R"(["metric"])", "SUM(amount)"},
      {{.Name = "aov", .Dimensions = {"status"}},
       "SELECT ((SUM(amt)) * 1.0) / (COUNT(order_id)), status FROM orders GROUP BY status", R"(["metric","status"])",
       "SUM(amount) / COUNT(*)"},
      {{.Name = "aov_ids", .Dimensions = {"status"}},
       "SELECT ((SUM(amt)) * 1.0) / (COUNT(order_id)), status FROM orders GROUP BY status", R"(["metric","status"])",
       "SUM(amount) / COUNT(*)"},
      {{.Name = "gmv_per_qty", .Dimensions = {"region"}},
       "SELECT ((SUM(amt)) * 1.0) / (SUM(qty)), region FROM orders GROUP BY region", R"(["metric","region"])",
       "SUM(amount) / SUM(qty)"},
      {{.Name = "cumulative_gmv", .Dimensions = {"created_at"}},
       "SELECT SUM(SUM(amt)) OVER (ORDER BY created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), created_at "
       "FROM orders GROUP BY created_at",
       R"(["metric","created_at"])", "cumulative(SUM(amount))"},
      // Default filters, then the request's, then the time range.
      {{.Name = "shipped_gmv", .Dimensions = {"status"}, .Filters = east,
        .TimeRange = {.Start = "2024-01-01", .End = "2024-01-02"}},
       "SELECT SUM(amt), status FROM orders WHERE status = 'shipped' AND region = 'east' AND created_at >= "
       "'2024-01-01' AND created_at <= '2024-01-02' GROUP BY status",
       R"(["metric","status"])", "SUM(amount)"},
      {{.Name = "total_gmv", .Dimensions = {"status"}, .Limit = 2, .Offset = 1},
       "SELECT SUM(amt), status FROM orders GROUP BY status LIMIT 2 OFFSET 1", R"(["metric","status"])",
       "SUM(amount)"},
      {{.Name = "draft_one", .Dimensions = {"region", "status"}},
       "SELECT SUM(amt), region, status FROM orders GROUP BY region, status", R"(["metric","region","status"])",
       "SUM(amount)"},
  };
  // Worked values: cumulative_gmv runs 150, 180, 280 over the three dates, and gmv_per_qty for
  // west is (30 + 20) / 3, because SUM skips the missing qty of order 4 while its amount still
  // counts.
  for (const auto& tc : cases) {
    auto r = Query(tc.req);
    ASSERT_TRUE(r) << tc.req.Name << ": " << Coded(r.error());
    EXPECT_EQ(Rows(*r), Rows(tc.hand)) << tc.req.Name << "\n" << runner->last_sql;
    EXPECT_EQ(json::Write(Json(r->Columns)), tc.columns) << tc.req.Name;
    EXPECT_EQ(r->Metric.Formula, tc.formula) << tc.req.Name;
    EXPECT_EQ(r->Metric.Type, r->Metric.MetricType) << tc.req.Name;
    EXPECT_EQ(r->Metric.Dimensions, tc.req.Dimensions) << tc.req.Name;
    EXPECT_FALSE(r->Metric.EditedOverlay);
    EXPECT_TRUE(r->Warnings.empty()) << tc.req.Name;
  }
}

// The statements as the data source receives them: the reshaped aggregate,
// the security rewrite of the caller, paging arguments after the filters'.
TEST_F(QueryTest, StatementShapes) {
  // sql is compared character for character. The security markers are SQL comments, and the row
  // rule's marker names the user, so the text shows for whom the rewrite ran and that the row rule
  // comes before the column rule.
  struct Case {
    QueryMetricRequest req;
    std::string sql, args;
  } cases[] = {
      {{.Name = "cumulative_gmv", .UserID = "ann", .Dimensions = {"created_at"}},
       "SELECT SUM(SUM(t0.amt)) OVER (ORDER BY t0.created_at ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "
       "metric, t0.created_at AS created_at FROM orders AS t0 GROUP BY t0.created_at /*rls ann*/ /*cls*/",
       "[]"},
      {{.Name = "aov_ids", .UserID = "ann"},
       "SELECT ((SUM(t0.amt)) * 1.0) / (COUNT(t0.order_id)) AS metric FROM orders AS t0 /*rls ann*/ /*cls*/", "[]"},
      {{.Name = "total_gmv", .UserID = "ann", .Dimensions = {"status"},
        .Filters = {{"region", "eq", Json("east")}}, .Limit = 10, .Offset = 20},
       "SELECT SUM(t0.amt) AS metric, t0.status AS status FROM orders AS t0 WHERE t0.region = ? GROUP BY t0.status "
       "/*rls ann*/ /*cls*/ LIMIT ? OFFSET ?",
       R"(["east",10,20])"},
      // An offset without a limit is not applied.
      {{.Name = "total_gmv", .UserID = "ann", .Offset = 20}, "SELECT SUM(t0.amt) AS metric FROM orders AS t0 /*rls ann*/ /*cls*/",
       "[]"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(Query(tc.req)) << tc.req.Name;
    EXPECT_EQ(runner->last_sql, tc.sql) << tc.req.Name;
    // Arguments fill the question marks by position. In ["east",10,20] the filter value comes
    // first because WHERE precedes LIMIT and OFFSET; another order would compare region with 10.
    EXPECT_EQ(json::Write(Json(runner->last_args)), tc.args) << tc.req.Name;
  }
}

TEST_F(QueryTest, Refusals) {
  // Broken JSON is written straight to the table because CreateMetric takes typed filters and
  // offers no way to store it.
  ASSERT_TRUE(db.Exec(c, "UPDATE caldrin_metrics SET filters = '[{\"field\":' WHERE name = 'draft_one'"));
  struct Case {
    QueryMetricRequest req;
    std::string want;
  } cases[] = {
      {{.Name = "total_gmv", .UserID = " "}, "AUTH_ERROR 401 metric query needs an authenticated user"},
      {{.Name = " "}, "VALIDATION_ERROR 422 metric name 必填"},
      {{.Name = "nope"}, "NOT_FOUND 404 metric \"nope\" not found"},
      {{.Name = "gone"}, "VALIDATION_ERROR 422 metric \"gone\" 已停用（deprecated），不可查询"},
      {{.Name = "draft_one"}, "VALIDATION_ERROR 422 metric \"draft_one\" 默认筛选 JSON 非法: "},
      // The time dimension is checked with or without a range.
      {{.Name = "total_gmv", .TimeRange = {.TimeDimension = "nope"}},
       "VALIDATION_ERROR 422 时间维度 \"nope\" 未定义或非时间维度"},
      {{.Name = "total_gmv", .TimeRange = {.TimeDimension = "status"}},
       "VALIDATION_ERROR 422 时间维度 \"status\" 未定义或非时间维度"},
      {{.Name = "total_gmv", .Dimensions = {"nope"}}, "VALIDATION_ERROR 422 维度 \"nope\" 未定义在 entity \"sales\" 中"},
      {{.Name = "shipped_gmv", .Dimensions = {"region"}},
       "VALIDATION_ERROR 422 维度 \"region\" 不在指标 \"shipped_gmv\" 的允许维度内"},
      {{.Name = "windowed"}, "VALIDATION_ERROR 422 derived 时间窗口 \"7d\"（移动平均等）暂不支持（P2 预留）"},
      {{.Name = "no_ids"},
       "VALIDATION_ERROR 422 derived 指标须定义 numerator_measure_id/denominator_measure_id（当前仅支持两 measure 派生）"},
      {{.Name = "missing_num"}, "NOT_FOUND 404 numerator measure 999 not found"},
      // The window is refused before the aggregation is looked at.
      {{.Name = "cum_window", .Dimensions = {"created_at"}},
       "VALIDATION_ERROR 422 cumulative 时间窗口 \"30d\"（trailing 累计）暂不支持（P2 预留）"},
      {{.Name = "cum_avg", .Dimensions = {"created_at"}},
       "VALIDATION_ERROR 422 cumulative 基础聚合须为 sum/count，当前 \"avg\"（avg/min/max 非可加聚合，P2 预留）"},
      {{.Name = "cumulative_gmv", .Dimensions = {"status"}}, "VALIDATION_ERROR 422 cumulative 指标查询须按时间维度分组"},
      // The caller's access rules.
      {{.Name = "total_gmv", .UserID = "eve"}, "AUTHZ_ERROR 403 无对象读取权限（ontology:order:read）"},
  };
  for (const auto& tc : cases) {
    auto got = Query(tc.req);
    std::string text = Coded(got);
    // What follows the prefix is the JSON reader's own wording; cutting the text to the length of
    // want keeps it out of the comparison.
    if (tc.req.Name == "draft_one") text = text.substr(0, tc.want.size());
    EXPECT_EQ(text, tc.want) << tc.req.Name;
  }
  // A check moved behind the run could still give the right text, but it would fail here.
  EXPECT_EQ(runner->calls, 0);
}

TEST_F(QueryTest, AccessRulesOfTheCallerFailClosed) {
  // Level 0 takes away reading of the property, and an aggregate over it is refused too, since a
  // sum would give away values the caller may not read.
  perm->levels["order.amount"] = 0;
  EXPECT_EQ(Coded(Query({.Name = "total_gmv", .UserID = "pat"})),
            "VALIDATION_ERROR 422 字段 \"amount\" 无读取权限，禁止聚合");
  // Cleared so that the second query gets past the property check and reaches the row rule, whose
  // failure must stop it from running unfiltered.
  perm->levels.clear();
  security->rls_err = NewError("policy store down");
  EXPECT_EQ(Coded(Query({.Name = "aov"})),
            "RLS_APPLICATION_FAILED 500 RLS 注入失败，已拒绝执行（fail-closed）: policy store down");
  EXPECT_EQ(runner->calls, 0);
}

// The two aggregates of a pair share one statement only when they read the
// same relation: a numerator over one linked object is never computed from
// another object's table that the denominator's statement joins under the
// same alias.
TEST_F(QueryTest, PairsOverDifferentRelationsAreRefused) {
  ASSERT_TRUE(db.Exec(c, "CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, region TEXT, score REAL)"));
  ASSERT_TRUE(db.Exec(c, "CREATE TABLE depots (depot_id INTEGER PRIMARY KEY, region TEXT, score REAL)"));
  ASSERT_TRUE(db.Exec(c, "INSERT INTO customers VALUES (1, 'east', 10), (2, 'west', 20)"));
  ASSERT_TRUE(db.Exec(c, "INSERT INTO depots VALUES (1, 'east', 1000), (2, 'west', 3000)"));
  loader->types[2] = D(2, "customer", "customers",
                       {Prop("customer_id", "number", true), Prop("region", "text"), Prop("score", "number")}, {},
                       "customer_id");
  loader->types[3] = D(3, "depot", "depots",
                       {Prop("depot_id", "number", true), Prop("region", "text"), Prop("score", "number")}, {},
                       "depot_id");
  auto link = [](std::string name, uint64_t target) {
    semantic::OntologyLink l;
    l.Name = std::move(name);
    l.SourceObjectTypeID = 1;
    l.TargetObjectTypeID = target;
    l.Cardinality = "N:1";
    l.SourceProperty = "region";
    l.TargetProperty = "region";
    return l;
  };
  // Set after the services were built; they hold this same loader, so the measures created next
  // can name the links.
  loader->types[1].links = {link("customer", 2), link("depot", 3)};
  auto measure = [&](const char* name, const char* expr) {
    return Must(svc->CreateMeasure(c, model.entity,
                                   {.Name = name, .Expression = expr, .AggType = "sum", .Type = "derived"}));
  };
  const uint64_t customer_score = measure("customer_score", "SUM(customer.score)");
  const uint64_t depot_score = measure("depot_score", "SUM(depot.score)");
  // The first metric pairs two different links, the second a link with the entity's own table.
  // Creation succeeds for both; the mismatch shows up when they are queried.
  for (auto [name, num, den] : {std::tuple{"customer_per_depot", customer_score, depot_score},
                                std::tuple{"customer_per_gmv", customer_score, model.gmv}})
    ASSERT_TRUE(svc->CreateMetric(c, {.Name = name, .MeasureID = model.gmv, .EntityID = model.entity,
                                      .MetricType = "derived", .NumeratorMeasureID = num,
                                      .DenominatorMeasureID = den}));
  EXPECT_EQ(Coded(Query({.Name = "customer_per_depot", .Dimensions = {"region"}})),
            "VALIDATION_ERROR 422 分子 \"SUM(customer.score)\" 与分母 \"SUM(depot.score)\" 须基于相同的对象关联");
  EXPECT_EQ(Coded(Query({.Name = "customer_per_gmv"})),
            "VALIDATION_ERROR 422 分子 \"SUM(customer.score)\" 与分母 \"SUM(amount)\" 须基于相同的对象关联");
  EXPECT_EQ(runner->calls, 0);
  // Over one relation the pair still runs as one statement.
  ASSERT_TRUE(svc->CreateMetric(c, {.Name = "customer_self", .MeasureID = model.gmv, .EntityID = model.entity,
                                    .MetricType = "derived", .NumeratorMeasureID = customer_score,
                                    .DenominatorMeasureID = customer_score}));
  // One measure on both sides gives 1 for each status. For shipped it is 20 / 20 from the two east
  // orders; order 2 has no region, so the LEFT JOIN gives it a NULL score that SUM skips.
  auto same = Must(Query({.Name = "customer_self", .Dimensions = {"status"}}));
  EXPECT_EQ(runner->calls, 1);
  EXPECT_EQ(Rows(same), Rows("SELECT ((SUM(c.score)) * 1.0) / (SUM(c.score)), o.status FROM orders o "
                             "LEFT JOIN customers c ON o.region = c.region GROUP BY o.status"));
}

TEST_F(QueryTest, TimeGrainWarningOnlyForTheTextTimeDimension) {
  // The labels 'Jan 1', 'Jan 2' and 'Jan 3' stay separate groups of 150, 30 and 100 instead of one
  // month's total of 280.
  auto r = Must(Query({.Name = "total_gmv", .Dimensions = {"day"}, .TimeRange = {.TimeDimension = "day"}}));
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "时间列 day_text 为文本类型（string），time_grain=month 不生效，已按原始值分组"}));
  EXPECT_EQ(Rows(r), Rows("SELECT SUM(amt), day_text FROM orders GROUP BY day_text"));
  // No warning without the text column among the groups: neither for created_at nor for day as
  // time dimension of a query grouped by status.
  EXPECT_TRUE(Must(Query({.Name = "total_gmv", .Dimensions = {"created_at"}})).Warnings.empty());
  EXPECT_TRUE(Must(Query({.Name = "total_gmv", .Dimensions = {"status"}, .TimeRange = {.TimeDimension = "day"}}))
                  .Warnings.empty());
}

TEST_F(QueryTest, PendingEditsOfSimpleMetricsAreLaidOver) {
  // A caller without column grants: no column rewrite, so edits may be laid over every column.
  security->cls_err = NewError(std::string(auth::kNoAllowedColumns));
  auto repo = ontology::NewOntologyRepository(db);
  svc->SetEditOverlay(std::make_shared<semantic::RepositoryEditReader>(repo));
  // No edits yet: the statement runs.
  auto plain = Must(Query({.Name = "total_gmv", .Dimensions = {"status"}}));
  EXPECT_EQ(plain.Metric.EditOverlay, "");
  EXPECT_EQ(runner->calls, 1);
  // ObjectID and NewValue are text, yet the edit must match the numeric key 1 and enter the sum as
  // a number: 1000 + 50 + 80 = 1130.
  ontology::OntologyEdit e{.OperationID = "op-1", .ObjectTypeID = 1, .ObjectID = "1", .PropertyAPIName = "amount",
                           .NewValue = "1000", .Mode = "pre"};
  ASSERT_TRUE(repo->CreateEditRecord(c, e));

  auto r = Must(Query({.Name = "total_gmv", .Dimensions = {"status"}}));
  EXPECT_TRUE(r.Metric.EditedOverlay);
  EXPECT_EQ(r.Metric.EditOverlay, "exact");
  EXPECT_EQ(runner->calls, 1);
  EXPECT_EQ(json::Write(Json(r.Columns)), R"(["metric","status"])");
  // Groups in order of first appearance; order 1 counts 1000.
  EXPECT_EQ(Rows(r), R"([[1130,"shipped"],[30,"pending"],[20,"cancelled"]])");
  // Paging applies to the finished groups: offset 1 skips shipped and limit 1 keeps pending.
  auto paged = Must(Query({.Name = "total_gmv", .Dimensions = {"status"}, .Limit = 1, .Offset = 1}));
  EXPECT_EQ(Rows(paged), R"([[30,"pending"]])");
  // A limit near the top of its range keeps every row after the offset.
  auto huge = Must(Query({.Name = "total_gmv", .Dimensions = {"status"},
                          .Limit = std::numeric_limits<int64_t>::max(), .Offset = 1}));
  // Offset plus limit does not fit int64_t here, so the end of the page cannot be found by simply
  // adding them.
  EXPECT_EQ(Rows(huge), R"([[30,"pending"],[20,"cancelled"]])");
  // Unlike the statement, the overlay applies an offset alone.
  EXPECT_EQ(Rows(Must(Query({.Name = "total_gmv", .Dimensions = {"status"}, .Offset = 2}))), R"([[20,"cancelled"]])");
  // An edit of another property leaves the statement.
  EXPECT_EQ(Must(Query({.Name = "qty_sum"})).Metric.EditOverlay, "");
  // Other metric types never try it.
  auto ratio = Must(Query({.Name = "aov", .Dimensions = {"status"}}));
  EXPECT_FALSE(ratio.Metric.EditedOverlay);
  EXPECT_EQ(ratio.Metric.EditOverlay, "");
  // Three runs: the first query, qty_sum and aov. The four overlaid queries add none.
  EXPECT_EQ(runner->calls, 3);

  // Beyond the overlay's row limit the statement answers, marked approximate.
  ASSERT_TRUE(db.Exec(c, "WITH RECURSIVE n(i) AS (SELECT 6 UNION ALL SELECT i + 1 FROM n WHERE i < 10006) "
                         "INSERT INTO orders SELECT i, 1, 1, 'bulk', 'north', '2024-02-01', 'Feb 1' FROM n"));
  // The recursion adds ids 6 to 10006, 10001 rows of amount 1, so the table holds 10006 rows. The
  // answer uses stored values: shipped is 230 again, without the edit.
  auto big = Must(Query({.Name = "total_gmv", .Dimensions = {"status"}}));
  EXPECT_FALSE(big.Metric.EditedOverlay);
  EXPECT_EQ(big.Metric.EditOverlay, "approximate");
  EXPECT_EQ(Rows(big), Rows("SELECT SUM(amt), status FROM orders GROUP BY status"));
}

TEST_F(QueryTest, NeedsARunnerOrAProvider) {
  // Called directly with a UserID, since the fixture's Query goes to svc, which has a runner.
  auto bare = NewMetricService(db, loader, sem, nullptr, nullptr);
  EXPECT_EQ(Coded(bare->QueryMetric(c, {.Name = "total_gmv", .UserID = "u1"})),
            "INTERNAL_SERVER_ERROR 500 metric service has no runner or provider configured");
  int asked = 0;
  // Notes the data source id it is asked for and then fails; the error must reach the caller with
  // its text unchanged. asked starts at 0, so the 7 below also proves the call.
  auto provided = NewMetricService(db, loader, sem, nullptr, [&](const ctx::Context&, uint64_t ds) {
    asked = static_cast<int>(ds);
    return Result<connector::ConnectorPtr>(Fail(NewError("no such source")));
  });
  EXPECT_EQ(Coded(provided->QueryMetric(c, {.Name = "total_gmv", .UserID = "u1"})), "no such source");
  EXPECT_EQ(asked, 7);  // the entity's data source, taken from the object type
}

}  // namespace
}  // namespace vantri::caldrin::metric
