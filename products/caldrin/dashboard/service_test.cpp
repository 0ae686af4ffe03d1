/*
 * Runs the dashboard service against a temporary SQLite database and pins its refusals, defaults
 * and stored results. Errors are compared as text through Coded, which puts code, status and
 * detail in one string, so the wording is part of what is tested. Where a refusal must leave
 * nothing behind, the test reads the rows again through the service or through Count. Races are
 * checked in two ways: a loader hook that forces one fixed interleaving, and AtOnce rounds that
 * leave the order to chance. Some tests also write past the service, to show what the tables
 * themselves refuse or how the service copes with a missing row.
 */
#include <gmock/gmock.h>

#include <functional>
#include <utility>

#include "products/caldrin/dashboard/test_util.h"
#include "testing/at_once.h"

namespace vantri::caldrin::dashboard {
namespace {

using namespace testing_util;

// A refused row is often also wrong in something checked later, so the error it gets proves the
// order: name, chart type, object type id, object type lookup, filters, x_axis, y_axis, group_by.
// For example, the pie row with id 0 and filters {} must report the id and not the filters.
TEST_F(DashboardTest, ChartCreationChecksInOrder) {
  const std::string axis_refused = " JSON 非法（须为 {property,label,aggregation} 结构）: ";
  struct Case {
    CreateChartRequest req;
    std::string error;  // prefix of Coded; "ok": created
  } cases[] = {
      {{.Name = "a", .ChartType = "bar", .ObjectTypeID = 1}, "ok"},
      {{.Name = "a", .ChartType = "map", .ObjectTypeID = 1, .Filters = Raw("[]"), .XAxis = Raw(R"({"label":"x"})")},
       "ok"},
      // Wrong in every way: the name is reported first.
      {{.Name = " \t", .ChartType = "Bar", .ObjectTypeID = 0, .XAxis = Raw("[]")}, "VALIDATION_ERROR 422 chart name 必填"},
      {{.Name = "a", .ChartType = "Bar", .ObjectTypeID = 0}, "VALIDATION_ERROR 422 非法图表类型 \"Bar\"，允许 bar/line/pie/table"},
      {{.Name = "a", .ChartType = "", .ObjectTypeID = 1}, "VALIDATION_ERROR 422 非法图表类型 \"\"，允许 bar/line/pie/table"},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 0, .Filters = Raw("{}")},
       "VALIDATION_ERROR 422 object_type_id 必填（图表绑定本体对象类型）"},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 5, .Filters = Raw("{}")},
       "NOT_FOUND 404 object type 5 not found"},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 1, .Filters = Raw("{}"), .XAxis = Raw("[]")},
       "VALIDATION_ERROR 422 filters JSON 非法: "},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 1, .XAxis = Raw("[]"), .YAxis = Raw("1")},
       "VALIDATION_ERROR 422 x_axis" + axis_refused},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 1, .YAxis = Raw("1")}, "VALIDATION_ERROR 422 y_axis" + axis_refused},
      {{.Name = "a", .ChartType = "pie", .ObjectTypeID = 1, .GroupBy = Raw(R"({"property":3})")},
       "VALIDATION_ERROR 422 group_by" + axis_refused},
  };
  for (const auto& tc : cases) {
    auto id = svc->CreateChart(c, tc.req, "creator");
    // Only the start is compared, because the refusals of JSON members go on with a detail after
    // the colon that the rows leave open. A created chart gives exactly "ok".
    EXPECT_THAT(Coded(id), ::testing::StartsWith(tc.error)) << tc.req.Name << "/" << tc.req.ChartType;
  }
  // The two "ok" rows are the only ones stored, so no refused request left a chart behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts WHERE created_by = 'creator'"), 2);
}

// Optional members that were never set must be missing from the JSON altogether, not present as
// null or an empty string. Documents that were set appear as nested JSON, so a reader can index
// into them without parsing a string again.
TEST_F(DashboardTest, ChartJSONEmbedsItsDocumentsAndLeavesEmptyOnesOut) {
  const uint64_t bare = MustChart({.Name = "bare"});
  const uint64_t full = MustChart({.Name = "full",
                                   .MetricName = "total_gmv",
                                   .Filters = Raw(R"([{"field":"status","op":"eq","value":"shipped"}])"),
                                   .XAxis = Raw(R"({"property":"region","label":"地区"})"),
                                   .StyleConfig = Raw(R"({"color":"#f00","n":12.50})")});
  Json b = ToJson(Must(svc->GetChart(c, bare)));
  // The check uses contains because a lookup by index could not tell an absent key from one
  // holding null.
  for (const char* key : {"metric_name", "filters", "x_axis", "y_axis", "group_by", "style_config"})
    EXPECT_FALSE(b.contains(key)) << key;
  Json f = ToJson(Must(svc->GetChart(c, full)));
  EXPECT_EQ(f["metric_name"], "total_gmv");
  EXPECT_EQ(f["filters"][0]["value"], "shipped");
  EXPECT_EQ(f["x_axis"]["label"], "地区");
  // Kept byte for byte: the number reads back as it was written.
  EXPECT_EQ(json::Write(f["style_config"]), R"({"color":"#f00","n":12.50})");
  EXPECT_EQ(f["created_by"], "creator");
  EXPECT_THAT(Coded(svc->GetChart(c, 999)), "NOT_FOUND 404 chart 999 not found");
}

// Each refusal must leave the stored chart as it was, and each accepted update must change only
// the members it carries. The chart starts with one filter, so that losing the filters by accident
// would show.
TEST_F(DashboardTest, ChartUpdateAppliesWhatIsSentAndNothingOnARefusal) {
  const uint64_t id = MustChart({.Name = "a", .Filters = Raw(R"([{"field":"status","op":"eq","value":"x"}])")});
  // Absent members keep their values; a refused member saves nothing.
  EXPECT_EQ(Coded(svc->UpdateChart(c, id, {.Name = "b", .ObjectTypeID = 0})),
            "VALIDATION_ERROR 422 object_type_id 不能为 0");
  // The first 26 characters are 16 for the code, 5 for the status with its spaces and 5 for
  // "x_axi". That is enough to name the member without fixing the rest of the message.
  EXPECT_EQ(Coded(svc->UpdateChart(c, id, {.Name = "b", .XAxis = Raw("[1]")})).substr(0, 26),
            "VALIDATION_ERROR 422 x_axi");
  EXPECT_EQ(Coded(svc->UpdateChart(c, id, {.Name = " "})), "VALIDATION_ERROR 422 chart name 不能为空");
  EXPECT_EQ(Coded(svc->UpdateChart(c, id, {.ChartType = "BAR"})),
            "VALIDATION_ERROR 422 非法图表类型 \"BAR\"，允许 bar/line/pie/table");
  // Two of the refused requests carried the valid name "b" beside a bad member. Reading "a" here
  // shows that the valid part was not saved on its own.
  EXPECT_EQ(Must(svc->GetChart(c, id)).Name, "a");
  // A null member (read as absent) keeps the filters; an empty list empties them.
  ASSERT_TRUE(svc->UpdateChart(c, id, {.Name = "b", .MetricName = "m"}));
  auto kept = Must(svc->GetChart(c, id));
  EXPECT_EQ(kept.Name, "b");
  EXPECT_EQ(Must(kept.FilterList()).size(), 1u);
  // An empty metric name counts as sent and clears the stored "m", unlike an absent one, which
  // would keep it.
  ASSERT_TRUE(svc->UpdateChart(c, id, {.MetricName = "", .Filters = Raw("[]")}));
  auto emptied = Must(svc->GetChart(c, id));
  EXPECT_TRUE(Must(emptied.FilterList()).empty());
  EXPECT_EQ(emptied.MetricName, "");
  EXPECT_EQ(Coded(svc->UpdateChart(c, 999, {.Name = "x"})), "NOT_FOUND 404 chart 999 not found");
}

// A loader that runs `between` once, inside the update's read-then-write.
class InterleavingLoader : public FakeLoader {
 public:
  // Set by a test just before the update it should disturb; while it is empty the loader acts as a
  // plain FakeLoader.
  std::function<void()> between;
  Result<semantic::ObjectTypeDetail> GetObjectType(const ctx::Context& c, uint64_t id) override {
    // The hook is taken out before it runs, so a further lookup, even one made by the hook itself,
    // finds it empty and cannot run it twice.
    if (auto run = std::exchange(between, nullptr)) run();
    return FakeLoader::GetObjectType(c, id);
  }
};

// Two services share one database: the update under test goes through the hooked loader, while the
// competing write goes through svc with its own loader and so never triggers the hook.
TEST_F(DashboardTest, ChartUpdatesKeepWhatOthersWroteMeanwhile) {
  auto interleaved = std::make_shared<InterleavingLoader>();
  // The hooked loader needs the same object types, or the lookup of id 1 would refuse the update
  // before the race could be seen.
  interleaved->types = loader->types;
  auto updates = NewDashboardService(db, interleaved, sem);
  const uint64_t id = MustChart({.Name = "a", .Description = "old"});
  interleaved->between = [&] { ASSERT_TRUE(svc->UpdateChart(c, id, {.Description = "theirs"})); };
  // The request names an object type on purpose: the hook only runs from GetObjectType, so without
  // that member nothing would be interleaved.
  ASSERT_TRUE(updates->UpdateChart(c, id, {.Name = "mine", .ObjectTypeID = 1}));
  auto both = Must(svc->GetChart(c, id));
  // Each writer sent a different member and both must survive. An update that wrote back the whole
  // row it had read earlier would restore the description "old".
  EXPECT_EQ(both.Name, "mine");
  EXPECT_EQ(both.Description, "theirs");
  // Deleted meanwhile: the update answers as for a missing chart and the
  // chart stays deleted.
  interleaved->between = [&] { ASSERT_TRUE(svc->DeleteChart(c, id)); };
  EXPECT_EQ(Coded(updates->UpdateChart(c, id, {.ObjectTypeID = 1})),
            "NOT_FOUND 404 chart " + std::to_string(id) + " not found");
  // An update that saved by inserting a missing row would bring the deleted chart back and give 1
  // here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts"), 0);
}

// Each round has two races on a new dashboard: two updates of different members, then an update
// against a delete. Many rounds are run because a single one may happen to execute one after the
// other.
TEST_F(DashboardTest, ConcurrentDashboardUpdatesAndDeletesLoseNothing) {
  for (int round = 0; round < 60; ++round) {
    const uint64_t id = MustDashboard("u1");
    vantri::testing::AtOnce(2, [&](int i) {
      ASSERT_TRUE(i == 0 ? svc->UpdateDashboard(c, id, {.Name = "named"})
                         : svc->UpdateDashboard(c, id, {.Description = "described"}));
    });
    auto d = Must(svc->GetDashboard(c, id)).Dashboard;
    // The dashboard starts with the name "board", so a lost first update would show as
    // "board/described".
    ASSERT_EQ(d.Name + "/" + d.Description, "named/described") << "round " << round;
    // Only participant 0 writes this, and it is read after AtOnce, so the two lambdas do not share
    // it.
    Status updated;
    vantri::testing::AtOnce(2, [&](int i) {
      if (i == 0) {
        updated = svc->UpdateDashboard(c, id, {.RefreshIntervalSec = 9});
      } else {
        ASSERT_TRUE(svc->DeleteDashboard(c, id));
      }
    });
    // The row must be gone whichever side came first: an update before the delete is deleted with
    // the row, and one after it must not create the row again.
    ASSERT_EQ(Count("SELECT COUNT(*) FROM dashboards WHERE id = " + std::to_string(id)), 0) << "round " << round;
    // Both outcomes of the update are allowed. If it lost the race, the error has to be the
    // ordinary one for a missing dashboard and not a database error.
    if (!updated) {
      ASSERT_EQ(Coded(updated.error()), "NOT_FOUND 404 dashboard " + std::to_string(id) + " not found");
    }
  }
}

// A blank owner becomes "anonymous" and an absent layout becomes "grid", while a negative refresh
// interval is stored as given.
TEST_F(DashboardTest, DashboardDefaultsAndLayoutTypes) {
  const uint64_t id = Must(svc->CreateDashboard(c, {.Name = "d", .RefreshIntervalSec = -5}, "  "));
  auto d = Must(svc->GetDashboard(c, id));
  EXPECT_EQ(d.Dashboard.OwnerID, "anonymous");
  EXPECT_EQ(d.Dashboard.LayoutType, "grid");
  EXPECT_EQ(d.Dashboard.RefreshIntervalSec, -5);
  // A dashboard without placements still has a charts member holding an empty array, so clients
  // can iterate over it without a null check.
  EXPECT_EQ(ToJson(d)["charts"], Json::array());
  // The same layout is sent to both calls because they differ on the empty string: creation takes
  // it as not given, whereas an update takes it as a value and refuses it.
  struct Case {
    std::string layout;
    std::string create, update;
  } cases[] = {
      {"freeform", "ok", "ok"},
      {"", "ok", "VALIDATION_ERROR 422 非法布局类型 \"\"，允许 grid/freeform"},
      {"Grid", "VALIDATION_ERROR 422 非法布局类型 \"Grid\"，允许 grid/freeform",
       "VALIDATION_ERROR 422 非法布局类型 \"Grid\"，允许 grid/freeform"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Coded(svc->CreateDashboard(c, {.Name = "x", .LayoutType = tc.layout}, "u1")), tc.create) << tc.layout;
    EXPECT_EQ(Coded(svc->UpdateDashboard(c, id, {.LayoutType = tc.layout})), tc.update) << tc.layout;
  }
  EXPECT_EQ(Coded(svc->CreateDashboard(c, {.Name = ""}, "u1")), "VALIDATION_ERROR 422 dashboard name 必填");
  EXPECT_EQ(Coded(svc->UpdateDashboard(c, id, {.Name = " "})), "VALIDATION_ERROR 422 dashboard name 不能为空");
  ASSERT_TRUE(svc->UpdateDashboard(c, id, {.IsPublished = true}));
  auto after = Must(svc->GetDashboard(c, id)).Dashboard;
  EXPECT_TRUE(after.IsPublished);
  // The loop's first row set "freeform". The refused layouts after it and the publish update,
  // which sends no layout, must both have left it alone.
  EXPECT_EQ(after.LayoutType, "freeform");
  EXPECT_EQ(after.OwnerID, "anonymous");
}

TEST_F(DashboardTest, PlacementsAreUniqueSizedAndOrdered) {
  const uint64_t dash = MustDashboard("u1");
  const uint64_t a = MustChart({.Name = "a"}), b = MustChart({.Name = "b"}), gone = MustChart({.Name = "gone"});
  // Both ids are bad here and the dashboard is the one reported, so it is looked up before
  // chart_id is checked.
  EXPECT_EQ(Coded(svc->AddChartToDashboard(c, 999, {.ChartID = 0})), "NOT_FOUND 404 dashboard 999 not found");
  EXPECT_EQ(Coded(svc->AddChartToDashboard(c, dash, {.ChartID = 0})), "VALIDATION_ERROR 422 chart_id 必填");
  EXPECT_EQ(Coded(svc->AddChartToDashboard(c, dash, {.ChartID = 77})), "NOT_FOUND 404 chart 77 not found");
  // Sizes of zero or less are replaced by the defaults, so 0 and -1 read back below as width 6 and
  // height 4.
  ASSERT_TRUE(svc->AddChartToDashboard(c, dash, {.ChartID = a, .PositionX = 3, .PositionY = 1, .Width = 0, .Height = -1}));
  ASSERT_TRUE(svc->AddChartToDashboard(c, dash, {.ChartID = b, .PositionX = 5, .PositionY = 0, .Width = 2, .Height = 2}));
  // At column -1 of row 0 this placement would come first in the list if it were not skipped,
  // which would shift the two indexes checked below.
  ASSERT_TRUE(svc->AddChartToDashboard(c, dash, {.ChartID = gone, .PositionX = -1, .PositionY = 0}));
  EXPECT_EQ(Coded(svc->AddChartToDashboard(c, dash, {.ChartID = a})),
            "DUPLICATE_ENTRY 409 chart " + std::to_string(a) + " 已存在于 dashboard " + std::to_string(dash));
  // The store itself refuses a second placement, also past the count.
  DashboardChart twin{.DashboardID = dash, .ChartID = a};
  EXPECT_FALSE(db::Insert(c, db, twin));
  // A placement whose chart row vanished is skipped.
  ASSERT_TRUE(db.Exec(c, "DELETE FROM charts WHERE id = ?", {gone}));
  auto items = Must(svc->GetDashboard(c, dash)).Charts;
  ASSERT_EQ(items.size(), 2u);
  // Rows count before columns: b is at column 5 and a at column 3, so ordering by column first
  // would swap them.
  EXPECT_EQ(items[0].ChartID, b);  // row 0 before row 1
  EXPECT_EQ(items[1].ChartID, a);
  EXPECT_EQ(items[1].Width, 6);
  EXPECT_EQ(items[1].Height, 4);
  EXPECT_EQ(items[1].Chart.Name, "a");
}

TEST_F(DashboardTest, LayoutUpdatesAreAllOrNothing) {
  const uint64_t dash = MustDashboard("u1");
  // The stray chart exists but is never placed, so the refusals below are about the placement and
  // not about a missing chart.
  const uint64_t a = MustChart({.Name = "a"}), b = MustChart({.Name = "b"}), stray = MustChart({.Name = "stray"});
  for (uint64_t ch : {a, b}) ASSERT_TRUE(svc->AddChartToDashboard(c, dash, {.ChartID = ch}));
  EXPECT_EQ(Coded(svc->UpdateDashboardLayout(c, dash, {})), "VALIDATION_ERROR 422 layout 不能为空");
  EXPECT_EQ(Coded(svc->UpdateDashboardLayout(c, dash, {{.ChartID = a, .PositionX = 9}, {.ChartID = 0}})),
            "VALIDATION_ERROR 422 layout 项缺 chart_id");
  EXPECT_EQ(Coded(svc->UpdateDashboardLayout(
                c, dash, {{.ChartID = a, .PositionX = 9}, {.ChartID = b, .PositionX = 9}, {.ChartID = stray}})),
            "NOT_FOUND 404 chart " + std::to_string(stray) + " 不在 dashboard " + std::to_string(dash) +
                " 上，无法更新布局");
  // In both refused layouts valid items with column 9 came before the bad one. Finding no 9 shows
  // that those items were not kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_charts WHERE position_x = 9"), 0);
  // No defaults here: a width of 0 is stored; the last item for a chart wins.
  ASSERT_TRUE(svc->UpdateDashboardLayout(
      c, dash, {{.ChartID = a, .PositionX = 1, .Width = 0, .Height = 3}, {.ChartID = a, .PositionX = 2, .Width = 0}}));
  // Three columns are packed into one number: the last item gives 2 * 100 + 0 * 10 + 0 = 200, and
  // its omitted height counts as 0. Had the first item won, the result would be 1 * 100 + 0 * 10 +
  // 3 = 103.
  EXPECT_EQ(Count("SELECT position_x * 100 + width * 10 + height FROM dashboard_charts WHERE chart_id = " +
                  std::to_string(a)),
            200);
  EXPECT_EQ(Coded(svc->RemoveChartFromDashboard(c, dash, stray)),
            "NOT_FOUND 404 chart " + std::to_string(stray) + " 不在 dashboard " + std::to_string(dash) + " 上");
  ASSERT_TRUE(svc->RemoveChartFromDashboard(c, dash, a));
  // Removing a placement takes the chart off the board only; the chart itself stays readable.
  EXPECT_TRUE(svc->GetChart(c, a));
}

// A share's target is the user for type "user" and the role for type "role". The member that does
// not belong to the type is ignored, so it can neither make a duplicate look new nor stand in for
// the one required.
TEST_F(DashboardTest, SharesAreOnePerTarget) {
  const uint64_t dash = MustDashboard("u1"), other = MustDashboard("u1");
  // The role "x" has no meaning for a user share and must not show up in its JSON below. The blank
  // sharer is recorded as "system".
  const uint64_t user = Must(svc->ShareDashboard(c, dash, {.ShareType = "user", .UserID = "bob", .Role = "x"}, ""));
  ASSERT_TRUE(svc->ShareDashboard(c, dash, {.ShareType = "role", .UserID = "bob", .Role = "analyst"}, "u1"));
  const char* dup = "DUPLICATE_ENTRY 409 该分享目标已存在（不重复分享）";
  struct Case {
    ShareRequest req;
    std::string error;
  } cases[] = {
      {{.ShareType = "user", .UserID = "bob"}, dup},
      {{.ShareType = "role", .Role = "analyst"}, dup},
      {{.ShareType = "USER", .UserID = "bob"}, "VALIDATION_ERROR 422 非法 share_type \"USER\"，允许 user/role"},
      {{.ShareType = "user", .Role = "analyst"}, "VALIDATION_ERROR 422 share_type=user 时 user_id 必填"},
      {{.ShareType = "role", .UserID = "bob", .Role = " "}, "VALIDATION_ERROR 422 share_type=role 时 role 必填"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Coded(svc->ShareDashboard(c, dash, tc.req, "u1")), tc.error) << tc.req.ShareType;
  // The store refuses a second share of a target, also past the count.
  DashboardShare twin{.DashboardID = dash, .ShareType = "user", .UserID = "bob"};
  EXPECT_FALSE(db::Insert(c, db, twin));
  auto shares = Must(svc->ListShares(c, dash));
  ASSERT_EQ(shares.size(), 2u);
  // The user share was made first but is listed second.
  Json user_share = ToJson(shares[1]);
  EXPECT_EQ(user_share["created_by"], "system");
  EXPECT_FALSE(user_share.contains("role"));
  // The share id is real but belongs to another dashboard, so it must not be removable through
  // this one.
  EXPECT_EQ(Coded(svc->RemoveShare(c, other, user)),
            "NOT_FOUND 404 share " + std::to_string(user) + " not found on dashboard " + std::to_string(other));
  ASSERT_TRUE(svc->RemoveShare(c, dash, user));
  EXPECT_EQ(Must(svc->ListShares(c, dash)).size(), 1u);
}

TEST_F(DashboardTest, DeletionsTakeTheirPlacementsAndShares) {
  const uint64_t d1 = MustDashboard("u1"), d2 = MustDashboard("u1");
  const uint64_t a = MustChart({.Name = "a"}), b = MustChart({.Name = "b"});
  // Chart a is placed on both dashboards, so deleting it has to clear more than one placement.
  for (uint64_t d : {d1, d2}) ASSERT_TRUE(svc->AddChartToDashboard(c, d, {.ChartID = a}));
  ASSERT_TRUE(svc->AddChartToDashboard(c, d2, {.ChartID = b}));
  ASSERT_TRUE(svc->ShareDashboard(c, d2, {.ShareType = "user", .UserID = "bob"}, "u1"));
  ASSERT_TRUE(svc->DeleteChart(c, a));
  // Of three placements, the two of chart a are gone and only b on d2 remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_charts"), 1);
  ASSERT_TRUE(svc->DeleteDashboard(c, d2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_charts") + Count("SELECT COUNT(*) FROM dashboard_shares"), 0);
  // Chart b outlives the dashboard it was placed on.
  EXPECT_EQ(Must(svc->ListCharts(c)).size(), 1u);
  EXPECT_EQ(Coded(svc->DeleteDashboard(c, d2)), "NOT_FOUND 404 dashboard " + std::to_string(d2) + " not found");
  EXPECT_EQ(Coded(svc->DeleteChart(c, a)), "NOT_FOUND 404 chart " + std::to_string(a) + " not found");
}

TEST_F(DashboardTest, DashboardListsAreOwnedOrShared) {
  const uint64_t own = MustDashboard("ann"), by_user = MustDashboard("u1"), by_role = MustDashboard("u1");
  // This fourth dashboard is neither owned by ann nor shared with her, and must be missing from
  // every list below.
  MustDashboard("u1");
  ASSERT_TRUE(svc->ShareDashboard(c, by_user, {.ShareType = "user", .UserID = "ann"}, "u1"));
  ASSERT_TRUE(svc->ShareDashboard(c, by_role, {.ShareType = "role", .Role = "analyst"}, "u1"));
  // Sorts the ids, as the order of the list is not under test here. The expected vectors are
  // ascending because the dashboards were created in that order.
  const auto ids = [&](const std::string& user, std::vector<std::string> roles) {
    std::vector<uint64_t> out;
    for (const auto& d : Must(svc->ListDashboards(c, user, roles))) out.push_back(d.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("ann", {}), (std::vector<uint64_t>{own, by_user}));
  EXPECT_EQ(ids("ann", {"viewer", "analyst"}), (std::vector<uint64_t>{own, by_user, by_role}));
  // Administrators get no wider list; a blank user matches no role share's empty user id.
  EXPECT_EQ(ids("root", {"admin"}), std::vector<uint64_t>{});
  EXPECT_EQ(ids("", {}), std::vector<uint64_t>{});
  // A blank user can still see what is shared with one of the roles passed in.
  EXPECT_EQ(ids("", {"analyst"}), std::vector<uint64_t>{by_role});
}

// The real lineage graph; a failure of it never fails the chart's save.
TEST_F(DashboardTest, ChartsNamingAMetricRecordLineageWithoutFailing) {
  ASSERT_TRUE(lineage::AutoMigrate(c, db));
  svc->WithLineage(std::make_shared<lineage::LineageService>(db));
  const uint64_t id = MustChart({.Name = "gmv chart", .MetricName = "total_gmv"});
  // A metric name of spaces only counts as none; the total of 2 below shows that this chart
  // recorded nothing.
  MustChart({.Name = "plain", .MetricName = "  "});
  // Only the name is sent, yet lineage is recorded again using the metric already stored. The
  // entry under the old name stays, which makes two.
  ASSERT_TRUE(svc->UpdateChart(c, id, {.Name = "renamed"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM data_lineage WHERE upstream_type = 'metric' AND upstream_id = 'total_gmv' "
                  "AND downstream_type = 'report' AND downstream_id IN ('gmv chart', 'renamed')"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM data_lineage"), 2);
  // Without its table every attempt to record lineage fails, while the chart's own save must still
  // succeed.
  ASSERT_TRUE(db.Exec(c, "DROP TABLE data_lineage"));
  EXPECT_TRUE(svc->UpdateChart(c, id, {.Description = "still saved"}));
  EXPECT_EQ(Must(svc->GetChart(c, id)).Description, "still saved");
}

}  // namespace
}  // namespace vantri::caldrin::dashboard
