/*
 * Runs the dashboard service over the fixture's orders and pins down the rows, bound arguments and
 * refusal texts it answers with. Data tests save a chart with MustChart, or hand over an unsaved
 * one, and compare the columns and rows as JSON text, while the fixture's runner counts the
 * queries and keeps the last statement with its arguments. Access tests first build dashboards,
 * placements and shares, then ask the Require methods as different viewers. Results and refusals
 * are compared as coded text, so a changed status or message fails here too.
 */
#include <gmock/gmock.h>

#include "products/caldrin/dashboard/test_util.h"
#include "products/caldrin/semantic/overlay.h"

namespace vantri::caldrin::dashboard {
namespace {

using namespace testing_util;
using ::testing::HasSubstr;

// Columns and rows are joined into one string, so that a single comparison covers both. ToJson
// takes the result by value and moves out of it; the const reference makes that a copy, and the
// caller's result stays whole for later checks.
std::string Table(const ChartDataResult& r) { return json::Write(Json(r.Columns)) + json::Write(ToJson(r)["rows"]); }

// The wanted rows follow from the four orders written out in the last case. Summed by region,
// orders 1 and 3 give east 100 + 50 = 150, and orders 2 and 4 give west 30 + 20 = 50; the maxima
// are 100 and 30.
TEST_F(DashboardTest, AxesDecideBetweenPlainRowsAndOneGroupedQuery) {
  struct Case {
    const char* name;
    const char* x;
    const char* y;
    const char* group;
    // The column list followed directly by the row list, as Table writes them.
    std::string want;
  } cases[] = {
      {"grouped", R"({"property":"region"})", R"({"property":"amount","aggregation":"sum"})", "",
       R"(["region","amount"][["east",150],["west",50]])"},
      {"plain in axis order without repeats", R"({"property":"status"})", R"({"property":"region"})",
       R"({"property":"status"})",
       R"(["status","region"][["shipped","east"],["shipped","west"],["pending","east"],["cancelled","west"]])"},
      // The y axis repeats x: dropped with its aggregation, so the rows are plain.
      {"repeat drops the aggregation", R"({"property":"region"})", R"({"property":"region","aggregation":"sum"})", "",
       R"(["region"][["east"],["west"],["east"],["west"]])"},
      {"blank property ignored", R"({"property":"  ","aggregation":"sum"})", R"({"property":"region"})",
       R"({"property":"amount","aggregation":"max"})", R"(["region","amount"][["east",100],["west",30]])"},
      {"no axis reads every property", "", "", "",
       R"(["order_id","region","status","amount"][[1,"east","shipped",100],[2,"west","shipped",30],)"
       R"([3,"east","pending",50],[4,"west","cancelled",20]])"},
  };
  for (const auto& tc : cases) {
    const uint64_t id = MustChart({.Name = tc.name, .XAxis = Raw(tc.x), .YAxis = Raw(tc.y), .GroupBy = Raw(tc.group)});
    // The runner is shared by the cases, so the queries of one request are counted as a
    // difference.
    const int before = runner->calls;
    auto data = svc->GetChartData(c, id, {.UserID = "u1"});
    ASSERT_TRUE(data) << tc.name << ": " << Coded(data.error());
    EXPECT_EQ(Table(*data), tc.want) << tc.name;
    EXPECT_EQ(runner->calls - before, 1) << tc.name;  // one query per request
    EXPECT_EQ(data->Chart.ID, id);
  }
}

TEST_F(DashboardTest, FiltersOfTheChartAndTheRequestApplyTogether) {
  // With order_id as the only axis and no aggregation, each row is one order's id. Orders 1 and 2
  // are the shipped ones, and of these only order 2 lies in the west.
  const uint64_t id = MustChart({.Filters = Raw(R"([{"field":"status","op":"eq","value":"shipped"}])"),
                                 .XAxis = Raw(R"({"property":"order_id"})")});
  auto shipped = Must(svc->GetChartData(c, id, {.UserID = "u1"}));
  EXPECT_EQ(json::Write(ToJson(shipped)["rows"]), "[[1],[2]]");
  // A request filter narrows and never widens: "pending" rows stay out.
  semantic::Filter west{"region", "eq", Json("west")};
  semantic::Filter pending{"status", "eq", Json("pending")};
  // The chart's own filter stays in force next to the one sent: shipped and west leaves order 2,
  // while shipped and pending can both hold for no order and leave an empty list, not null.
  EXPECT_EQ(json::Write(ToJson(Must(svc->GetChartData(c, id, {.Filters = {west}, .UserID = "u1"})))["rows"]), "[[2]]");
  EXPECT_EQ(json::Write(ToJson(Must(svc->GetChartData(c, id, {.Filters = {pending}, .UserID = "u1"})))["rows"]), "[]");
}

TEST_F(DashboardTest, LimitsDefaultTo1000AndPassLargerOnes) {
  const uint64_t id = MustChart({.XAxis = Raw(R"({"property":"region"})")});
  // Zero and negative limits both fall back to 1000. The 50000 passes unchanged, which shows that
  // 1000 is a default and not an upper bound.
  for (auto [limit, want] : {std::pair{int64_t{0}, 1000}, {int64_t{-3}, 1000}, {int64_t{50000}, 50000}}) {
    ASSERT_TRUE(svc->GetChartData(c, id, {.Limit = limit, .UserID = "u1"}));
    ASSERT_THAT(runner->last_sql, HasSubstr("LIMIT ?"));
    // Calling back() on an empty vector is undefined, so the test has to stop here when no
    // argument was bound.
    ASSERT_FALSE(runner->last_args.empty());
    // The limit is the last bound argument; arguments of filters or row rules would come before
    // it.
    EXPECT_EQ(runner->last_args.back(), Json(want)) << limit;
  }
}

TEST_F(DashboardTest, DataRunsAsTheCallerOrNotAtAll) {
  const uint64_t id = MustChart({.XAxis = Raw(R"({"property":"region"})")});
  ASSERT_TRUE(svc->GetChartData(c, id, {.UserID = "u1"}));
  // The marker carries the id from the request, which shows that the row rules were applied for
  // this caller.
  EXPECT_THAT(runner->last_sql, HasSubstr("/*rls u1*/"));
  const int before = runner->calls;
  // A blank caller is refused before anything is read, a missing chart included.
  for (const char* blank : {"", "  "}) {
    EXPECT_THAT(Coded(svc->GetChartData(c, id, {.UserID = blank})), ::testing::StartsWith("AUTH_ERROR 401"));
    EXPECT_THAT(Coded(svc->GetChartData(c, 999, {.UserID = blank})), ::testing::StartsWith("AUTH_ERROR 401"));
    EXPECT_THAT(Coded(svc->PreviewChartData(c, std::nullopt, {.UserID = blank})),
                ::testing::StartsWith("AUTH_ERROR 401"));
  }
  // Six refusals later the count is unchanged: none of them reached the runner.
  EXPECT_EQ(runner->calls, before);
  // The object read check of the query service is passed on.
  EXPECT_FALSE(svc->GetChartData(c, id, {.UserID = "eve"}));
  EXPECT_EQ(runner->calls, before);
  // With a caller named, the same missing chart is now reported as missing; above, the blank
  // caller was the first thing refused.
  EXPECT_EQ(Coded(svc->GetChartData(c, 999, {.UserID = "u1"})), "NOT_FOUND 404 chart 999 not found");
  // A chart whose object type went away answers NOT_FOUND on every request.
  loader->types.erase(1);
  // This has to stay the last step, since object type 1 is gone from the loader and the chart
  // depends on it.
  EXPECT_EQ(Coded(svc->GetChartData(c, id, {.UserID = "u1"})), "NOT_FOUND 404 object type 1 not found");
}

TEST_F(DashboardTest, PreviewsReadUnsavedCharts) {
  // The text ends at the colon because the decoder's own message follows it, and the cases compare
  // prefixes only.
  const std::string axis = "VALIDATION_ERROR 422 轴映射 JSON 非法（须为 {property,label,aggregation} 结构）: ";
  // Two cases carry the chart type "nonsense": one fails at its axis and the other succeeds, so a
  // preview does not check the chart type. An unsaved chart appears as chart 0 in the messages.
  struct Case {
    std::optional<Chart> chart;
    std::string want;  // prefix of Coded
  } cases[] = {
      {std::nullopt, "VALIDATION_ERROR 422 预览请求缺少 chart 配置"},
      {ChartOf({.ObjectTypeID = 0}), "VALIDATION_ERROR 422 object_type_id 必填（预览需绑定本体对象类型）"},
      {ChartOf({.ObjectTypeID = 4}), "NOT_FOUND 404 object type 4 not found"},
      {ChartOf({.ChartType = "nonsense", .ObjectTypeID = 1, .XAxis = Raw("[1]")}), axis},
      {ChartOf({.ObjectTypeID = 1, .Filters = Raw("{}")}), "VALIDATION_ERROR 422 chart 0 默认筛选 JSON 非法: "},
      {ChartOf({.ObjectTypeID = 1, .XAxis = Raw(R"({"property":"region","aggregation":"median"})")}),
       "VALIDATION_ERROR"},
      {ChartOf({.ChartType = "nonsense", .ObjectTypeID = 1,
                .XAxis = Raw(R"({"property":"region"})"), .YAxis = Raw(R"({"property":"amount","aggregation":"min"})")}),
       "ok"},
  };
  for (const auto& tc : cases) EXPECT_THAT(Coded(svc->PreviewChartData(c, tc.chart, {.UserID = "u1"})),
                                           ::testing::StartsWith(tc.want)) << tc.want;
  // Index 6 is the last case, the one that succeeds, so a case inserted before it moves the index.
  // The minima are 50 of east's 100 and 50, and 20 of west's 30 and 20.
  auto data = Must(svc->PreviewChartData(c, cases[6].chart, {.UserID = "u1"}));
  EXPECT_EQ(Table(data), R"(["region","amount"][["east",50],["west",20]])");
  EXPECT_EQ(data.Chart.ID, 0u);
}

// Leaves statements as they are, so that every column is the data's own.
class OpenSecurity final : public semantic::SecurityEnforcer {
 public:
  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    return sql;
  }
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    return sql;
  }
};

// The latest edit of an order replaces its cell in plain rows only.
TEST_F(DashboardTest, PendingEditsShowInPlainRowsOnly) {
  // A second query service over the same loader and runner, this time with the open enforcer.
  // Assigning it to svc sends every call below through it.
  auto open = std::make_shared<semantic::SemanticQueryService>(loader, std::make_shared<OpenSecurity>());
  open->WithRunner(runner);
  svc = NewDashboardService(db, loader, open);
  auto repo = std::make_shared<ontology::OntologyRepository>(db);
  // The edit sets the amount of order 2, stored as 30, to 999. It is recorded only as an edit; the
  // order itself is not written.
  ontology::OntologyEdit e;
  e.ObjectTypeID = 1;
  e.ObjectID = "2";
  e.PropertyAPIName = "amount";
  e.NewValue = "999";
  ASSERT_TRUE(repo->CreateEditRecord(c, e));
  svc->WithEditOverlay(std::make_shared<semantic::RepositoryEditReader>(repo));
  const uint64_t plain = MustChart({.XAxis = Raw(R"({"property":"amount"})")});
  const uint64_t grouped =
      MustChart({.XAxis = Raw(R"({"property":"status"})"), .YAxis = Raw(R"({"property":"amount","aggregation":"sum"})")});
  // The new value was given as text but appears as a number: a string would be written with a
  // quote after the bracket. The closing bracket is left out so that more may follow in the row.
  EXPECT_THAT(json::Write(ToJson(Must(svc->GetChartData(c, plain, {.UserID = "u1"})))["rows"]), HasSubstr("[999"));
  // Orders 1 and 2 are shipped and sum to 100 + 30 = 130. Had the edit been counted, the sum would
  // be 100 + 999 = 1099.
  EXPECT_THAT(json::Write(ToJson(Must(svc->GetChartData(c, grouped, {.UserID = "u1"})))["rows"]),
              HasSubstr(R"(["shipped",130])"));
}

TEST_F(DashboardTest, DashboardAccessRefusalsLookLikeMissingDashboards) {
  const uint64_t dash = MustDashboard("ann");
  // Published on purpose, so that the refusals below also show that publishing opens nothing.
  ASSERT_TRUE(svc->UpdateDashboard(c, dash, {.IsPublished = true}));
  ASSERT_TRUE(svc->ShareDashboard(c, dash, {.ShareType = "user", .UserID = "bob"}, "ann"));
  ASSERT_TRUE(svc->ShareDashboard(c, dash, {.ShareType = "role", .Role = "analyst"}, "ann"));
  // A refused viewer gets the very text of a missing dashboard and cannot tell the two apart.
  const std::string refused = "NOT_FOUND 404 dashboard " + std::to_string(dash) + " not found";
  // Bob holds a share by user id and analysts one by role. Both shares allow reading only; writing
  // is left to the owner and to the admin role. Role names match by exact case.
  struct Case {
    const char* viewer;
    std::vector<std::string> roles;
    bool write;
    bool allowed;
  } cases[] = {
      {"ann", {}, true, true},
      {"ann", {}, false, true},
      {"bob", {}, false, true},
      {"bob", {}, true, false},
      {"cid", {"viewer", "analyst"}, false, true},
      {"cid", {"analyst"}, true, false},
      {"cid", {"Analyst"}, false, false},
      {"cid", {}, false, false},  // published grants nothing
      {"root", {"admin"}, true, true},
      {"admin", {}, false, false},  // the user id "admin" is no administrator
      {"", {}, false, false},
  };
  for (const auto& tc : cases) {
    auto st = svc->RequireDashboardAccess(c, dash, tc.viewer, tc.roles, tc.write);
    EXPECT_EQ(Coded(st), tc.allowed ? "ok" : refused) << tc.viewer << " write=" << tc.write;
  }
  EXPECT_EQ(Coded(svc->RequireDashboardAccess(c, 999, "root", {"admin"}, false)),
            "NOT_FOUND 404 dashboard 999 not found");
  // A blank owner id never matches a blank viewer.
  const uint64_t blank_owner = MustDashboard("");
  // The owner is blanked in the table itself, so the stored value is empty whatever creation made
  // of a blank owner.
  ASSERT_TRUE(db.Exec(c, "UPDATE dashboards SET owner_id = '' WHERE id = ?", {blank_owner}));
  EXPECT_FALSE(svc->RequireDashboardAccess(c, blank_owner, "", {}, true));
}

TEST_F(DashboardTest, ChartDataIsOpenUntilPlacedThenFollowsItsDashboards) {
  const uint64_t chart = MustChart({});
  const std::string refused = "NOT_FOUND 404 chart " + std::to_string(chart) + " not found";
  // On no dashboard yet, the chart is open to a viewer without any role or share.
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "cid", {})), "ok");
  const uint64_t hidden = MustDashboard("ann"), shared = MustDashboard("dan");
  ASSERT_TRUE(svc->AddChartToDashboard(c, hidden, {.ChartID = chart}));
  // The first placement closes the chart to those who cannot read that dashboard, and the text
  // names the chart, not the dashboard.
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "cid", {})), refused);
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "ann", {})), "ok");
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "root", {"admin"})), "ok");
  // Read access to any one of its dashboards is enough.
  ASSERT_TRUE(svc->AddChartToDashboard(c, shared, {.ChartID = chart}));
  ASSERT_TRUE(svc->ShareDashboard(c, shared, {.ShareType = "role", .Role = "ops"}, "dan"));
  // Ann's dashboard still refuses this viewer; the role share on dan's board alone opens the
  // chart.
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "cid", {"ops"})), "ok");
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, 999, "root", {"admin"})), "NOT_FOUND 404 chart 999 not found");
}

TEST_F(DashboardTest, AChartIsChangedByItsCreatorAndAdministratorsOnly) {
  const uint64_t chart = MustChart({});
  // Two refusals are told apart: 403 for a viewer who may read the chart but not change it, and
  // 404 for one who may not even read it.
  const std::string refused = "AUTHZ_ERROR 403 仅图表创建者或管理员可修改图表 " + std::to_string(chart);
  const std::string hidden = "NOT_FOUND 404 chart " + std::to_string(chart) + " not found";
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, "creator", {})), "ok");
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, "root", {"admin"})), "ok");
  // "Creator" with a capital shows that ids are compared by exact case.
  for (const char* other : {"cid", "", "Creator"})
    EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, other, {"ops"})), refused) << other;
  // The owner of a dashboard holding it does not become its creator; the
  // creator still reads and changes it there.
  const uint64_t board = MustDashboard("ann");
  ASSERT_TRUE(svc->AddChartToDashboard(c, board, {.ChartID = chart}));
  // Ann reads the chart through her own board and so gets the 403, while cid, who has lost read
  // access with the placement, gets the 404.
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, "ann", {})), refused);
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, "cid", {})), hidden);
  EXPECT_EQ(Coded(svc->RequireChartAccess(c, chart, "creator", {})), "ok");
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, chart, "creator", {})), "ok");
  // A chart of the server's own work has no creator among the users.
  const uint64_t seeded = Must(svc->CreateChart(c, {.Name = "s", .ChartType = "bar", .ObjectTypeID = 1}, ""));
  EXPECT_EQ(Must(svc->GetChart(c, seeded)).CreatedBy, "system");
  EXPECT_EQ(Coded(svc->RequireChartWriteAccess(c, seeded, "system", {})),
            "AUTHZ_ERROR 403 仅图表创建者或管理员可修改图表 " + std::to_string(seeded));
}

}  // namespace
}  // namespace vantri::caldrin::dashboard
