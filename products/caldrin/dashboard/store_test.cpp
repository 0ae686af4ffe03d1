// The four tables on every database: placements and shares unique by their
// composite indexes, the share matching of lists and access, and the
// transactions of deletions and layouts.
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/semantic/test_util.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::dashboard {
namespace {

using vantri::testing::Must;

// Tests defined with TEST_P here run once for each database the suite is instantiated with, so
// they should rely only on behaviour that all of those share.
class DashboardStoreTest : public vantri::testing::DialectTest {
 protected:
  // The service over migrated tables and one object type (id 1).
  std::shared_ptr<DashboardService> Service() {
    EXPECT_TRUE(AutoMigrate(ctx, db));
    auto loader = std::make_shared<semantic::testing_util::FakeLoader>();
    loader->types[1] = semantic::testing_util::D(1, "order", "orders", {});
    // No semantic query service is passed, so tests built on this must keep to calls that do not
    // query object data.
    return NewDashboardService(db, loader, nullptr);
  }
};

TEST_P(DashboardStoreTest, UniquePlacementsSharesAndMatching) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(AutoMigrate(ctx, db));  // a second start migrates again
  auto loader = std::make_shared<semantic::testing_util::FakeLoader>();
  loader->types[1] = semantic::testing_util::D(1, "order", "orders", {});
  auto svc = NewDashboardService(db, loader, nullptr);
  const uint64_t chart = Must(svc->CreateChart(ctx, {.Name = "c", .ChartType = "bar", .ObjectTypeID = 1,
                                                     .XAxis = JSON::Raw(R"({"property":"region"})")},
                                               "creator"));
  const uint64_t dash = Must(svc->CreateDashboard(ctx, {.Name = "d"}, "ann"));
  ASSERT_TRUE(svc->AddChartToDashboard(ctx, dash, {.ChartID = chart}));
  // The twin goes straight to the table, past the service's own duplicate check, so only the
  // unique index can refuse it.
  DashboardChart twin{.DashboardID = dash, .ChartID = chart};
  EXPECT_FALSE(db::Insert(ctx, db, twin));
  ASSERT_TRUE(svc->ShareDashboard(ctx, dash, {.ShareType = "user", .UserID = "bob"}, "ann"));
  ASSERT_TRUE(svc->ShareDashboard(ctx, dash, {.ShareType = "role", .Role = "ops"}, "ann"));
  DashboardShare again{.DashboardID = dash, .ShareType = "role", .Role = "ops"};
  EXPECT_FALSE(db::Insert(ctx, db, again));
  // A match on any one of the roles is enough, and the blank user does not get in the way of it.
  EXPECT_EQ(Must(svc->ListDashboards(ctx, "", {"x", "ops"})).size(), 1u);
  EXPECT_EQ(Must(svc->ListDashboards(ctx, "", {})).size(), 0u);
  EXPECT_TRUE(svc->RequireDashboardAccess(ctx, dash, "cid", {"ops"}, false));
  EXPECT_FALSE(svc->RequireDashboardAccess(ctx, dash, "", {}, false));
  // The chart's only dashboard is shared with bob and with the role ops, so cid without roles has
  // no way to reach it.
  EXPECT_FALSE(svc->RequireChartAccess(ctx, chart, "cid", {}));
  EXPECT_FALSE(svc->UpdateDashboardLayout(ctx, dash, {{.ChartID = chart, .PositionX = 4}, {.ChartID = 99}}));
  // The first item of the refused layout was valid and asked for column 4. Reading 0 shows that
  // its write was rolled back.
  EXPECT_EQ(Must(svc->GetDashboard(ctx, dash)).Charts.at(0).PositionX, 0);
  // Updates write only the members sent.
  ASSERT_TRUE(svc->UpdateDashboard(ctx, dash, {.Description = "d2", .RefreshIntervalSec = 30, .IsPublished = true}));
  // The axis is left out of this request, and its text is compared below to show that writing the
  // other two documents did not touch it.
  ASSERT_TRUE(svc->UpdateChart(ctx, chart, {.Name = "c2", .Filters = JSON::Raw("[]"), .StyleConfig = JSON::Raw("{}")}));
  auto board = Must(svc->GetDashboard(ctx, dash));
  EXPECT_EQ(board.Dashboard.Name + "/" + board.Dashboard.Description, "d/d2");
  EXPECT_TRUE(board.Dashboard.IsPublished);
  EXPECT_EQ(board.Charts.at(0).Chart.Name, "c2");
  EXPECT_EQ(board.Charts.at(0).Chart.XAxis.Text(), R"({"property":"region"})");
  ASSERT_TRUE(svc->DeleteDashboard(ctx, dash));
  // An update of a deleted dashboard must fail and not insert the row anew.
  EXPECT_FALSE(svc->UpdateDashboard(ctx, dash, {.Name = "back"}));
  // An empty condition counts the whole table, so this covers both shares and the placement.
  EXPECT_EQ(Must(db::Count<DashboardShare>(ctx, db, "")) + Must(db::Count<DashboardChart>(ctx, db, "")), 0);
  EXPECT_EQ(Must(svc->ListCharts(ctx)).size(), 1u);
}

// Chart data access in one statement: owner (compared exactly), user and
// role shares, and a placement whose dashboard is gone.
TEST_P(DashboardStoreTest, ChartReadAccessFollowsItsDashboards) {
  auto svc = Service();
  const uint64_t chart = Must(svc->CreateChart(ctx, {.Name = "c", .ChartType = "bar", .ObjectTypeID = 1}, "creator"));
  const uint64_t dash = Must(svc->CreateDashboard(ctx, {.Name = "d"}, "ann"));
  ASSERT_TRUE(svc->AddChartToDashboard(ctx, dash, {.ChartID = chart}));
  ASSERT_TRUE(svc->ShareDashboard(ctx, dash, {.ShareType = "user", .UserID = "bob"}, "ann"));
  ASSERT_TRUE(svc->ShareDashboard(ctx, dash, {.ShareType = "role", .Role = "ops"}, "ann"));
  // Inserted directly, for a dashboard id that was never created. It must neither grant access to
  // anyone nor break the lookup for viewers who have it through the real dashboard.
  DashboardChart gone{.DashboardID = dash + 100, .ChartID = chart};
  ASSERT_TRUE(db::Insert(ctx, db, gone));
  // The rows "Ann" and "ann " guard against database collations that ignore case or trailing
  // spaces, under which they would equal the owner "ann". "Ops" does the same for the role name.
  struct Case {
    const char* viewer;
    std::vector<std::string> roles;
    bool allowed;
  } cases[] = {
      {"ann", {}, true},       {"bob", {}, true},   {"cid", {"x", "ops"}, true}, {"root", {"admin"}, true},
      {"cid", {}, false},      {"Ann", {}, false},  {"ann ", {}, false},         {"", {"Ops"}, false},
      {"", {}, false},
  };
  for (const auto& tc : cases) {
    auto chart_read = svc->ReadableChart(ctx, chart, tc.viewer, tc.roles);
    EXPECT_EQ(static_cast<bool>(chart_read), tc.allowed) << "'" << tc.viewer << "'";
    if (chart_read) {
      EXPECT_EQ(chart_read->ID, chart);
    }
  }
}

// A placement or share racing the dashboard's delete leaves no row behind
// (one left behind would hold its chart for a dashboard nobody can reach).
TEST_P(DashboardStoreTest, PlacementsAndSharesRacingADeleteLeaveNothing) {
  auto svc = Service();
  const uint64_t chart = Must(svc->CreateChart(ctx, {.Name = "c", .ChartType = "bar", .ObjectTypeID = 1}, "creator"));
  // Each round uses a new dashboard but the same chart, and the rounds are repeated because the
  // order of the three calls is left to chance.
  for (int round = 0; round < 40; ++round) {
    const uint64_t dash = Must(svc->CreateDashboard(ctx, {.Name = "d"}, "ann"));
    vantri::testing::AtOnce(3, [&](int i) {
      // Only the delete has to succeed. The other two may come before it or find the dashboard
      // gone, so their results are dropped and the rows left behind are what counts.
      if (i == 0) {
        ASSERT_TRUE(svc->DeleteDashboard(ctx, dash));
      } else if (i == 1) {
        (void)svc->AddChartToDashboard(ctx, dash, {.ChartID = chart});
      } else {
        (void)svc->ShareDashboard(ctx, dash, {.ShareType = "user", .UserID = "bob"}, "ann");
      }
    });
    // Matches placements and shares alike, as both tables name their dashboard in dashboard_id.
    const char* orphan = "dashboard_id NOT IN (SELECT id FROM dashboards)";
    ASSERT_EQ(Must(db::Count<DashboardChart>(ctx, db, orphan)) + Must(db::Count<DashboardShare>(ctx, db, orphan)), 0)
        << "round " << round;
  }
}

// GoogleTest runs a TEST_P body only for the parameters its suite is instantiated with, so the
// tests above depend on this line.
VT_INSTANTIATE_DIALECTS(DashboardStoreTest);

}  // namespace
}  // namespace vantri::caldrin::dashboard
