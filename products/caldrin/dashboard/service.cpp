// Charts, dashboards, placements and shares.
#include <algorithm>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/caldrin/dashboard/service_impl.h"

namespace vantri::caldrin::dashboard {

// Stores and edits charts, dashboards, chart placements and shares, checking each request before
// it writes a row. A method that works on an existing record looks it up first, so an unknown id
// answers NOT_FOUND before anything else is judged. New placements and shares lock their
// dashboard's row inside the inserting transaction, and DeleteDashboard removes that row before
// the dependent ones; the two orders belong together. Nothing here decides whether the caller may
// act: apart from the filter in ListDashboards, the methods act on the ids they are given.
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

namespace {

Error duplicate(std::string detail) { return ierr::New(ierr::ErrDuplicateEntry, std::move(detail)); }
// Whitespace alone counts as missing, so "   " is refused as a name. The trimmed text is used for
// this test only; UpdateChart and UpdateDashboard store a name as given, outer spaces included.
bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }
std::string id(uint64_t n) { return std::to_string(n); }

// The allowed values are spelled out in the message only. ValidChartType makes the decision, so a
// new chart type has to be added in both places.
Error chartTypeRefused(const std::string& t) {
  return validation("非法图表类型 " + text::Quote(t) + "，允许 bar/line/pie/table");
}
Error layoutTypeRefused(const std::string& t) {
  return validation("非法布局类型 " + text::Quote(t) + "，允许 grid/freeform");
}

// Parses only to find errors and drops the result; callers keep the raw JSON. There is no shortcut
// for empty input as in checkAxis: the parser decides about that.
Status checkFilters(const JSON& raw) {
  if (auto f = parseFiltersJSON(raw); !f) return Fail(validation("filters JSON 非法: " + ErrorText(f.error())));
  return {};
}

// An empty axis is valid and means that none is set, so an update that carries empty JSON clears
// the stored axis. The key only names the offending field in the message.
Status checkAxis(const char* key, const JSON& raw) {
  if (raw.Empty()) return {};
  if (auto a = parseAxisJSON(raw); !a)
    return Fail(validation(std::string(key) + " JSON 非法（须为 {property,label,aggregation} 结构）: " +
                           ErrorText(a.error())));
  return {};
}

// The dashboard's row, held to the commit of tx: a delete running at the
// same time waits for it, or has already removed the row (NOT_FOUND).
Status holdDashboard(const ctx::Context& ctx, db::Tx& tx, uint64_t dashboard_id) {
  // SQLite has no FOR UPDATE clause, so there the plain select runs. Elsewhere the row lock lasts
  // until tx ends, which protects a later insert only if that insert goes through the same tx.
  VT_TRY(auto rows, tx.Query(ctx, std::string("SELECT id FROM dashboards WHERE id = ?") +
                                      (tx.GetDialect() == db::Dialect::SQLite ? "" : " FOR UPDATE"),
                             {dashboard_id}));
  if (rows.empty()) return Fail(notFound("dashboard " + id(dashboard_id) + " not found"));
  return {};
}

}  // namespace

std::shared_ptr<DashboardService> NewDashboardService(db::Database db,
                                                      std::shared_ptr<semantic::ObjectTypeLoader> loader,
                                                      std::shared_ptr<semantic::SemanticQueryService> queries,
                                                      log::Logger logger) {
  return std::make_shared<dashboardService>(std::move(db), std::move(loader), std::move(queries), std::move(logger));
}

// Builds the query service from its parts and hands it to NewDashboardService. The configure hook
// runs last, once the runner provider is set and before the dashboard service exists.
std::shared_ptr<DashboardService> NewDashboardServiceWithProvider(
    db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
    std::shared_ptr<semantic::SecurityEnforcer> security, semantic::ExecutionProvider provider, log::Logger logger,
    const std::function<void(semantic::SemanticQueryService&)>& configure) {
  // The loader is copied here, not moved, because the dashboard service below takes the same one;
  // both then look up object types through a single loader.
  auto queries = std::make_shared<semantic::SemanticQueryService>(loader, std::move(security));
  queries->WithRunnerProvider(std::move(provider));
  // The hook is optional, and calling an empty std::function would throw.
  if (configure) configure(*queries);
  return NewDashboardService(std::move(db), std::move(loader), std::move(queries), std::move(logger));
}

// The reader is set on the query service, which is held by shared pointer, so other holders of
// that service get it too. Without a query service the call does nothing.
DashboardService& dashboardService::WithEditOverlay(std::shared_ptr<semantic::EditValueReader> edits) {
  if (semSvc_) semSvc_->WithEditReader(std::move(edits));
  return *this;
}

// Replaces an earlier recorder; a null one turns recording off, since recordMetricLineage returns
// early without it.
DashboardService& dashboardService::WithLineage(std::shared_ptr<lineage::LineageRecorder> lineage) {
  lineage_ = std::move(lineage);
  return *this;
}

// ---- lookups

Result<Chart> dashboardService::GetChart(const ctx::Context& ctx, uint64_t chart_id) {
  // An empty result means no such row and becomes NOT_FOUND; a database error leaves through
  // VT_TRY unchanged, so callers can tell the two apart, as dashboardItems does.
  VT_TRY(auto c, db::First<Chart>(ctx, db_, "id = ?", {chart_id}));
  if (!c) return Fail(notFound("chart " + id(chart_id) + " not found"));
  return std::move(*c);
}

Result<std::optional<Dashboard>> dashboardService::getDashboardByID(const ctx::Context& ctx, uint64_t dash_id) const {
  return db::First<Dashboard>(ctx, db_, "id = ?", {dash_id});
}

Result<Dashboard> dashboardService::requireDashboard(const ctx::Context& ctx, uint64_t dash_id) const {
  VT_TRY(auto d, getDashboardByID(ctx, dash_id));
  if (!d) return Fail(notFound("dashboard " + id(dash_id) + " not found"));
  return std::move(*d);
}

// A missing loader and a detail without an object type both answer NOT_FOUND, so without a loader
// no chart can be created or moved to another type. Errors from the loader itself pass through as
// they are.
Result<semantic::ObjectTypeDetail> dashboardService::requireObjectType(const ctx::Context& ctx,
                                                                       uint64_t type_id) const {
  if (!loader_) return Fail(notFound("object type " + id(type_id) + " not found"));
  VT_TRY(auto d, loader_->GetObjectType(ctx, type_id));
  if (!d.object_type) return Fail(notFound("object type " + id(type_id) + " not found"));
  return d;
}

// Best effort: it returns nothing, and a failed recording is only logged, because the chart is
// already stored by the time this runs. A blank metric name means there is nothing to link.
void dashboardService::recordMetricLineage(const ctx::Context& ctx, const std::string& metric,
                                           const std::string& chart) const {
  if (!lineage_ || blank(metric)) return;
  if (auto st = lineage_->RecordMetricToReport(ctx, metric, chart); !st)
    logger_.Warn(ctx, "图表绑定指标血缘打点失败（不阻断）",
                 {{"metric", metric}, {"chart", chart}, {"error", ErrorText(st.error())}});
}

// ---- charts

Result<uint64_t> dashboardService::CreateChart(const ctx::Context& ctx, const CreateChartRequest& req,
                                               const std::string& created_by) {
  if (blank(req.Name)) return Fail(validation("chart name 必填"));
  if (!ValidChartType(req.ChartType)) return Fail(chartTypeRefused(req.ChartType));
  if (req.ObjectTypeID == 0) return Fail(validation("object_type_id 必填（图表绑定本体对象类型）"));
  // Only the existence of the type matters here; the loaded detail is dropped.
  VT_CHECK(requireObjectType(ctx, req.ObjectTypeID));
  VT_CHECK(checkFilters(req.Filters));
  VT_CHECK(checkAxis("x_axis", req.XAxis));
  VT_CHECK(checkAxis("y_axis", req.YAxis));
  VT_CHECK(checkAxis("group_by", req.GroupBy));
  Chart c = ChartOf(req);
  c.CreatedBy = blank(created_by) ? "system" : created_by;
  // The insert fills in c.ID, which is returned below. Lineage comes after it, so a chart that
  // could not be stored leaves no trace there.
  VT_CHECK(db::Insert(ctx, db_, c));
  recordMetricLineage(ctx, c.MetricName, c.Name);
  return c.ID;
}

// Lays the fields present in the request over a copy of the stored chart and notes their column
// names. Absent differs from empty: a missing description is left alone, while "" clears it. The
// checks work on the local copy, so a refused field late in the request leaves the row untouched.
Status dashboardService::UpdateChart(const ctx::Context& ctx, uint64_t chart_id, const UpdateChartRequest& req) {
  VT_TRY(Chart c, GetChart(ctx, chart_id));
  std::vector<std::string> changed;
  if (req.Name) {
    if (blank(*req.Name)) return Fail(validation("chart name 不能为空"));
    c.Name = *req.Name;
    changed.emplace_back("name");
  }
  if (req.Description) {
    c.Description = *req.Description;
    changed.emplace_back("description");
  }
  if (req.ChartType) {
    if (!ValidChartType(*req.ChartType)) return Fail(chartTypeRefused(*req.ChartType));
    c.ChartType = *req.ChartType;
    changed.emplace_back("chart_type");
  }
  if (req.ObjectTypeID) {
    if (*req.ObjectTypeID == 0) return Fail(validation("object_type_id 不能为 0"));
    VT_CHECK(requireObjectType(ctx, *req.ObjectTypeID));
    c.ObjectTypeID = *req.ObjectTypeID;
    changed.emplace_back("object_type_id");
  }
  if (req.MetricName) {
    c.MetricName = *req.MetricName;
    changed.emplace_back("metric_name");
  }
  if (req.Filters) {
    VT_CHECK(checkFilters(*req.Filters));
    c.Filters = *req.Filters;
    changed.emplace_back("filters");
  }
  // The three axes follow the same steps, so they share one loop. Each key serves both as the name
  // in the error and as the column name; value points to the request's optional, hence the double
  // dereference for the JSON itself.
  for (auto [key, value, field] : {std::tuple{"x_axis", &req.XAxis, &c.XAxis}, std::tuple{"y_axis", &req.YAxis, &c.YAxis},
                                   std::tuple{"group_by", &req.GroupBy, &c.GroupBy}}) {
    if (!*value) continue;
    VT_CHECK(checkAxis(key, **value));
    *field = **value;
    changed.emplace_back(key);
  }
  if (req.StyleConfig) {
    c.StyleConfig = *req.StyleConfig;
    changed.emplace_back("style_config");
  }
  // The named columns only: what another request changed meanwhile stays.
  VT_TRY(auto written, db::UpdateFields(ctx, db_, c, changed));
  // A chart deleted since the read above matches no row and is reported as missing, not as
  // updated.
  if (written == 0) return Fail(notFound("chart " + id(chart_id) + " not found"));
  // Uses the merged chart, so it runs even when the request names no metric. Renaming a chart
  // bound to metric "m" from "A" to "B" records m against "B".
  recordMetricLineage(ctx, c.MetricName, c.Name);
  return {};
}

// The lookup gives NOT_FOUND for an unknown chart. Placements and chart then go in one
// transaction, so the two deletes take effect together; how many rows each removes is not looked
// at.
Status dashboardService::DeleteChart(const ctx::Context& ctx, uint64_t chart_id) {
  VT_CHECK(GetChart(ctx, chart_id));
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<DashboardChart>(ctx, tx, "chart_id = ?", {chart_id}));
    VT_CHECK(db::Delete<Chart>(ctx, tx, "id = ?", {chart_id}));
    return {};
  });
}

// The empty condition selects every chart, whoever created it. The id settles the order of charts
// with equal creation times.
Result<std::vector<Chart>> dashboardService::ListCharts(const ctx::Context& ctx) {
  return db::Find<Chart>(ctx, db_, "", {}, {.order_by = "created_at DESC, id DESC"});
}

// ---- dashboards

Result<uint64_t> dashboardService::CreateDashboard(const ctx::Context& ctx, const CreateDashboardRequest& req,
                                                   const std::string& owner_id) {
  if (blank(req.Name)) return Fail(validation("dashboard name 必填"));
  // Only an empty string takes the default; a string of spaces goes to ValidLayoutType as it is.
  std::string layout = req.LayoutType.empty() ? "grid" : req.LayoutType;
  if (!ValidLayoutType(layout)) return Fail(layoutTypeRefused(layout));
  // A dashboard without a named owner belongs to "anonymous", so the owner column is never blank.
  Dashboard d{.Name = req.Name,
              .Description = req.Description,
              .LayoutType = layout,
              .RefreshIntervalSec = req.RefreshIntervalSec,
              .IsPublished = req.IsPublished,
              .OwnerID = blank(owner_id) ? "anonymous" : owner_id};
  VT_CHECK(db::Insert(ctx, db_, d));
  return d.ID;
}

// Returns the placements top to bottom, then left to right: one at x=6, y=0 comes before one at
// x=0, y=4. The id keeps the order fixed for placements at the same spot. Each chart is fetched by
// its own query.
Result<std::vector<DashboardItem>> dashboardService::dashboardItems(const ctx::Context& ctx, uint64_t dashboard_id) {
  VT_TRY(auto placements, db::Find<DashboardChart>(ctx, db_, "dashboard_id = ?", {dashboard_id},
                                                   {.order_by = "position_y, position_x, id"}));
  std::vector<DashboardItem> items;
  for (const auto& p : placements) {
    auto c = GetChart(ctx, p.ChartID);
    if (!c) {
      // A placement whose chart is gone, for instance deleted after the placements were read, is
      // left out so that the rest of the dashboard still loads. Other errors end the whole call.
      if (ierr::HasCode(c.error(), "NOT_FOUND")) continue;
      return Fail(c.error());
    }
    items.push_back({.DashboardChartID = p.ID,
                     .ChartID = p.ChartID,
                     .Chart = std::move(*c),
                     .PositionX = p.PositionX,
                     .PositionY = p.PositionY,
                     .Width = p.Width,
                     .Height = p.Height});
  }
  return items;
}

Result<DashboardDetail> dashboardService::GetDashboard(const ctx::Context& ctx, uint64_t dashboard_id) {
  // Looked up first so that an unknown id answers NOT_FOUND; the placement query alone would give
  // an empty list.
  VT_TRY(Dashboard d, requireDashboard(ctx, dashboard_id));
  VT_TRY(auto items, dashboardItems(ctx, dashboard_id));
  return DashboardDetail{.Dashboard = std::move(d), .Charts = std::move(items)};
}

// Works as UpdateChart does: present fields go onto a copy, and only their columns are written, so
// concurrent edits of different fields do not undo each other.
Status dashboardService::UpdateDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                         const UpdateDashboardRequest& req) {
  VT_TRY(Dashboard d, requireDashboard(ctx, dashboard_id));
  std::vector<std::string> changed;
  if (req.Name) {
    if (blank(*req.Name)) return Fail(validation("dashboard name 不能为空"));
    d.Name = *req.Name;
    changed.emplace_back("name");
  }
  if (req.Description) {
    d.Description = *req.Description;
    changed.emplace_back("description");
  }
  if (req.LayoutType) {
    if (!ValidLayoutType(*req.LayoutType)) return Fail(layoutTypeRefused(*req.LayoutType));
    d.LayoutType = *req.LayoutType;
    changed.emplace_back("layout_type");
  }
  if (req.RefreshIntervalSec) {
    d.RefreshIntervalSec = *req.RefreshIntervalSec;
    changed.emplace_back("refresh_interval_sec");
  }
  if (req.IsPublished) {
    d.IsPublished = *req.IsPublished;
    changed.emplace_back("is_published");
  }
  VT_TRY(auto written, db::UpdateFields(ctx, db_, d, changed));
  if (written == 0) return Fail(notFound("dashboard " + id(dashboard_id) + " not found"));
  return {};
}

// The lookup outside the transaction gives the NOT_FOUND answer. The charts themselves stay; only
// their placements on this dashboard go.
Status dashboardService::DeleteDashboard(const ctx::Context& ctx, uint64_t dashboard_id) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // The row first: placements and shares being added hold it till they
    // commit, and are then seen and removed here.
    VT_CHECK(db::Delete<Dashboard>(ctx, tx, "id = ?", {dashboard_id}));
    VT_CHECK(db::Delete<DashboardChart>(ctx, tx, "dashboard_id = ?", {dashboard_id}));
    VT_CHECK(db::Delete<DashboardShare>(ctx, tx, "dashboard_id = ?", {dashboard_id}));
    return {};
  });
}

Result<std::vector<Dashboard>> dashboardService::ListDashboards(const ctx::Context& ctx, const std::string& user_id,
                                                                const std::vector<std::string>& roles) {
  // Blank ids and roles match nothing: role shares hold an empty user id
  // and user shares an empty role.
  std::vector<std::string> match, shared;
  db::Args args;
  const bool named = !blank(user_id);
  if (named) {
    match.push_back("owner_id = ?");
    shared.push_back("user_id = ?");
    // Added twice because two placeholders use it, owner_id and user_id. Arguments bind by
    // position, so the role list has to come after both.
    args.emplace_back(user_id);
    args.emplace_back(user_id);
  }
  if (db::List list = roleList(roles); !list.empty()) {
    shared.push_back("role IN ?");
    args.emplace_back(std::move(list));
  }
  // For user "u1" with role "ops" the condition becomes owner_id = ? OR id IN (SELECT dashboard_id
  // FROM dashboard_shares WHERE user_id = ? OR role IN ?), with u1, u1 and the list [ops] as
  // arguments. The subquery keeps a dashboard that is shared in several ways from being listed
  // twice.
  if (!shared.empty())
    match.push_back("id IN (SELECT dashboard_id FROM dashboard_shares WHERE " + text::Join(shared, " OR ") + ")");
  // With neither a user nor a role the condition would be empty, and an empty condition selects
  // every row, as in ListCharts.
  if (match.empty()) return std::vector<Dashboard>{};
  const std::string where = text::Join(match, " OR ");
  return db::Find<Dashboard>(ctx, db_, where, args, {.order_by = "updated_at DESC, id DESC"});
}

// ---- placements

Result<uint64_t> dashboardService::AddChartToDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                                       const AddChartRequest& req) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  if (req.ChartID == 0) return Fail(validation("chart_id 必填"));
  VT_CHECK(GetChart(ctx, req.ChartID));
  const std::string dup = "chart " + id(req.ChartID) + " 已存在于 dashboard " + id(dashboard_id);
  // Answers the usual duplicate without trying the insert. Two requests can both count zero; the
  // duplicate key error below catches the second.
  VT_TRY(auto n, db::Count<DashboardChart>(ctx, db_, "dashboard_id = ? AND chart_id = ?", {dashboard_id, req.ChartID}));
  if (n > 0) return Fail(duplicate(dup));
  // A width or height of zero or less takes the default of 6 by 4, each on its own: width 0 with
  // height 3 is stored as 6 by 3. Positions are kept as given.
  DashboardChart p{.DashboardID = dashboard_id,
                   .ChartID = req.ChartID,
                   .PositionX = req.PositionX,
                   .PositionY = req.PositionY,
                   .Width = req.Width <= 0 ? 6 : req.Width,
                   .Height = req.Height <= 0 ? 4 : req.Height};
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Has to come before the insert and in its transaction; otherwise a dashboard deleted after
    // the first lookup could be left with a placement.
    VT_CHECK(holdDashboard(ctx, tx, dashboard_id));
    return db::Insert(ctx, tx, p);
  });
  if (!st) {
    // A concurrent placement of the same chart that passed the count first.
    if (repository::IsDuplicateKey(st.error())) return Fail(duplicate(dup));
    return Fail(st.error());
  }
  return p.ID;
}

Status dashboardService::RemoveChartFromDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                                  uint64_t chart_id) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  // The number of deleted rows tells whether the chart was placed here, so no separate lookup is
  // needed. The chart and its placements on other dashboards stay.
  VT_TRY(auto n, db::Delete<DashboardChart>(ctx, db_, "dashboard_id = ? AND chart_id = ?", {dashboard_id, chart_id}));
  if (n == 0) return Fail(notFound("chart " + id(chart_id) + " 不在 dashboard " + id(dashboard_id) + " 上"));
  return {};
}

Status dashboardService::UpdateDashboardLayout(const ctx::Context& ctx, uint64_t dashboard_id,
                                               const std::vector<LayoutItem>& items) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  if (items.empty()) return Fail(validation("layout 不能为空"));
  // One transaction for the whole list, as a bad item may turn up after earlier ones were already
  // updated. Placed charts that the list does not name keep their position and size.
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    for (const auto& it : items) {
      if (it.ChartID == 0) return Fail(validation("layout 项缺 chart_id"));
      VT_TRY(auto res, tx.Exec(ctx,
                               "UPDATE dashboard_charts SET position_x = ?, position_y = ?, width = ?, height = ? "
                               "WHERE dashboard_id = ? AND chart_id = ?",
                               {it.PositionX, it.PositionY, it.Width, it.Height, dashboard_id, it.ChartID}));
      if (res.rows_affected == 0)
        return Fail(
            notFound("chart " + id(it.ChartID) + " 不在 dashboard " + id(dashboard_id) + " 上，无法更新布局"));
    }
    return {};
  });
}

// ---- shares

Result<uint64_t> dashboardService::ShareDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                                  const ShareRequest& req, const std::string& created_by) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  // Just one of Role and UserID is filled in below and the other stays empty, which is why
  // ListDashboards must not match on blank values.
  DashboardShare s{.DashboardID = dashboard_id, .ShareType = req.ShareType};
  std::string where;
  // The dashboard id comes first, and each branch appends its target, in the order of the
  // placeholders in where.
  db::Args args{dashboard_id};
  if (req.ShareType == "role") {
    if (blank(req.Role)) return Fail(validation("share_type=role 时 role 必填"));
    s.Role = req.Role;
    where = "dashboard_id = ? AND role = ?";
    args.emplace_back(s.Role);
  } else if (req.ShareType == "user") {
    if (blank(req.UserID)) return Fail(validation("share_type=user 时 user_id 必填"));
    s.UserID = req.UserID;
    where = "dashboard_id = ? AND user_id = ?";
    args.emplace_back(s.UserID);
  } else {
    return Fail(validation("非法 share_type " + text::Quote(req.ShareType) + "，允许 user/role"));
  }
  const char* dup = "该分享目标已存在（不重复分享）";
  VT_TRY(auto n, db::Count<DashboardShare>(ctx, db_, where, args));
  if (n > 0) return Fail(duplicate(dup));
  s.CreatedBy = blank(created_by) ? "system" : created_by;
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Keeps a concurrent DeleteDashboard from leaving this share behind, as for placements.
    VT_CHECK(holdDashboard(ctx, tx, dashboard_id));
    return db::Insert(ctx, tx, s);
  });
  if (!st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(duplicate(dup));
    return Fail(st.error());
  }
  return s.ID;
}

Result<std::vector<DashboardShare>> dashboardService::ListShares(const ctx::Context& ctx, uint64_t dashboard_id) {
  // Tells an unknown dashboard, NOT_FOUND, from one that has no shares, which gives an empty list.
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  return db::Find<DashboardShare>(ctx, db_, "dashboard_id = ?", {dashboard_id},
                                  {.order_by = "created_at DESC, id DESC"});
}

Status dashboardService::RemoveShare(const ctx::Context& ctx, uint64_t dashboard_id, uint64_t share_id) {
  VT_CHECK(requireDashboard(ctx, dashboard_id));
  // Both ids must match, so a share cannot be removed by way of another dashboard: share 7 of
  // dashboard 2, requested under dashboard 1, deletes nothing and answers NOT_FOUND.
  VT_TRY(auto n, db::Delete<DashboardShare>(ctx, db_, "id = ? AND dashboard_id = ?", {share_id, dashboard_id}));
  if (n == 0) return Fail(notFound("share " + id(share_id) + " not found on dashboard " + id(dashboard_id)));
  return {};
}

}  // namespace vantri::caldrin::dashboard
