// A chart's data as an object query of one user, and who may read or
// change a dashboard or read a chart's data.
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/dashboard/service_impl.h"

namespace vantri::caldrin::dashboard {

namespace {

inline constexpr int64_t kDefaultDataLimit = 1000;

std::string id(uint64_t n) { return std::to_string(n); }

}  // namespace

// Blank names are dropped because a blank role in the IN list could match shares whose Role is the
// empty default. The names kept are not trimmed, so " ops " is compared with its spaces. An empty
// result tells shareMatch to leave the role condition out.
db::List roleList(const std::vector<std::string>& roles) {
  db::List list;
  for (const auto& r : roles)
    if (!text::TrimSpace(r).empty()) list.emplace_back(r);
  return list;
}

namespace {

// Chart data is always read under someone's access rules.
Status requireCaller(const std::string& user_id) {
  if (text::TrimSpace(user_id).empty())
    return Fail(ierr::New(ierr::ErrAuthentication, "chart data needs an authenticated caller"));
  return {};
}

}  // namespace

Result<ChartDataResult> dashboardService::GetChartData(const ctx::Context& ctx, uint64_t chart_id,
                                                       const ChartDataRequest& req) {
  // The caller check precedes the read, so a blank user gets the authentication error even when
  // the chart does not exist.
  VT_CHECK(requireCaller(req.UserID));
  VT_TRY(Chart c, GetChart(ctx, chart_id));
  return chartDataFromChart(ctx, std::move(c), req);
}

Result<ChartDataResult> dashboardService::GetChartDataOf(const ctx::Context& ctx, Chart chart,
                                                         const ChartDataRequest& req) {
  // Only the presence of a user is checked here; whether that user may read the chart must be
  // settled before, as ReadableChart does.
  VT_CHECK(requireCaller(req.UserID));
  return chartDataFromChart(ctx, std::move(chart), req);
}

Result<ChartDataResult> dashboardService::PreviewChartData(const ctx::Context& ctx, const std::optional<Chart>& chart,
                                                           const ChartDataRequest& req) {
  VT_CHECK(requireCaller(req.UserID));
  if (!chart) return Fail(validation("预览请求缺少 chart 配置"));
  if (chart->ObjectTypeID == 0) return Fail(validation("object_type_id 必填（预览需绑定本体对象类型）"));
  VT_CHECK(requireObjectType(ctx, chart->ObjectTypeID));
  return chartDataFromChart(ctx, *chart, req);
}

// The common path of saved, already read and preview charts: it turns filters and axes into one
// query and runs it as req.UserID. It checks no right to the chart itself.
Result<ChartDataResult> dashboardService::chartDataFromChart(const ctx::Context& ctx, Chart chart,
                                                             const ChartDataRequest& req) const {
  auto own = chart.FilterList();
  if (!own) return Fail(validation("chart " + id(chart.ID) + " 默认筛选 JSON 非法: " + ErrorText(own.error())));
  semantic::QueryRequest q;
  q.ObjectTypeID = chart.ObjectTypeID;
  q.Filters = std::move(*own);
  // Request filters are appended, so a request can add to the chart's own filters but not replace
  // them.
  q.Filters.insert(q.Filters.end(), req.Filters.begin(), req.Filters.end());
  auto type = requireObjectType(ctx, chart.ObjectTypeID);
  if (!type) return Fail(type.error());
  // Source 0 stands for a type without a loaded object type record.
  const uint64_t source = type->object_type ? type->object_type->DataSourceID : 0;
  VT_TRY(auto grouped, chart.GroupedFields());
  // A limit of 0 or -5 becomes 1000; a positive one passes unchanged.
  q.Limit = req.Limit <= 0 ? kDefaultDataLimit : req.Limit;
  if (!semSvc_) return Fail(ierr::NewInternalServerError("chart data needs an object query service"));
  // The query service takes the user from the caller, never from params.
  const semantic::Caller caller{req.UserID, false, false};
  semantic::QueryResult result;
  // One aggregated axis sends the whole chart down the grouped path. With x on region and y
  // aggregating amount, both fields go to ExecuteGrouped; with neither aggregated, their names
  // become plain query columns.
  if (grouped.second) {
    VT_TRY(result, semSvc_->ExecuteGrouped(ctx, q, grouped.first, source, caller));
  } else {
    q.Fields = chart.AxisFieldNames();
    VT_TRY(result, semSvc_->Execute(ctx, std::move(q), source, caller));
  }
  // The chart is moved into the answer only now, since its filters, axes and type id are read
  // above.
  ChartDataResult out{.Columns = std::move(result.Columns), .Chart = std::move(chart)};
  if (result.Rows) out.Rows = std::move(*result.Rows);
  return out;
}

// ---- access

namespace {

// The share condition of a viewer and roles ("user_id = ? OR role IN ?"),
// its values appended to args; empty when neither can match a share.
std::string shareMatch(const std::string& viewer, const std::vector<std::string>& roles, db::Args& args) {
  // Role shares hold an empty user id: a blank viewer matches no user share.
  std::vector<std::string> match;
  if (!text::TrimSpace(viewer).empty()) {
    match.push_back("user_id = ?");
    // Values must be appended in the order of their placeholders. Viewer "u1" with roles {"ops",
    // ""} gives "user_id = ? OR role IN ?" and the values "u1" and the list ("ops").
    args.emplace_back(viewer);
  }
  if (db::List list = roleList(roles); !list.empty()) {
    match.push_back("role IN ?");
    args.emplace_back(std::move(list));
  }
  return text::Join(match, " OR ");
}

// A blank viewer owns nothing, whatever a stored owner says.
bool ownedBy(const std::string& owner, const std::string& viewer) { return !viewer.empty() && viewer == owner; }
// Charts made by the server's own work ("system") have no creator to act.
bool createdBy(const Chart& c, const std::string& viewer) { return c.CreatedBy != "system" && ownedBy(c.CreatedBy, viewer); }

}  // namespace

Result<bool> dashboardService::dashboardSharedTo(const ctx::Context& ctx, uint64_t dashboard_id,
                                                 const std::string& viewer,
                                                 const std::vector<std::string>& roles) const {
  db::Args args{dashboard_id};
  const std::string match = shareMatch(viewer, roles, args);
  // Without a condition the SQL would end in "AND ()", so the answer is given before any query.
  if (match.empty()) return false;
  // The parentheses matter: AND binds tighter than OR, so without them a role share of another
  // dashboard would count for this one.
  VT_TRY(auto n, db::Count<DashboardShare>(ctx, db_, "dashboard_id = ? AND (" + match + ")", args));
  return n > 0;
}

Status dashboardService::RequireDashboardAccess(const ctx::Context& ctx, uint64_t dashboard_id,
                                                const std::string& viewer, const std::vector<std::string>& roles,
                                                bool write) {
  // Existence is settled before the role check, so an administrator also gets NOT_FOUND for a
  // missing dashboard.
  VT_TRY(auto d, getDashboardByID(ctx, dashboard_id));
  const auto refused = [&] { return Fail(notFound("dashboard " + id(dashboard_id) + " not found")); };
  if (!d) return refused();
  if (dashboardAdminOf(roles)) return {};
  const bool owner = ownedBy(d->OwnerID, viewer);
  // A write request ends here, so a share never grants writing.
  if (write) return owner ? Status{} : refused();
  if (owner) return {};
  VT_TRY(bool shared, dashboardSharedTo(ctx, dashboard_id, viewer, roles));
  return shared ? Status{} : refused();
}

Result<bool> dashboardService::chartReadableBy(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                               const std::vector<std::string>& roles) const {
  // One row per placement: its dashboard's id and owner (NULL when the
  // dashboard is gone) and whether a share of it matches. The owner is
  // compared here, byte for byte, as RequireDashboardAccess does.
  db::Args args;
  std::string shared = shareMatch(viewer, roles, args);
  shared = shared.empty() ? "0"
                          : "CASE WHEN EXISTS (SELECT 1 FROM dashboard_shares WHERE dashboard_shares.dashboard_id = d.id AND (" +
                                shared + ")) THEN 1 ELSE 0 END";
  // The chart id goes in after the share values because its placeholder, in WHERE, follows theirs
  // in the SELECT list.
  args.emplace_back(chart_id);
  // LEFT JOIN keeps placements whose dashboard is gone. An inner join would drop them, and a chart
  // with only such placements would look unplaced and become readable by everyone.
  VT_TRY(auto rows, db_.Query(ctx,
                              "SELECT d.id, d.owner_id, " + shared +
                                  " FROM dashboard_charts p LEFT JOIN dashboards d ON d.id = p.dashboard_id"
                                  " WHERE p.chart_id = ?",
                              args));
  // No placement at all means the chart is open to any viewer.
  if (rows.empty()) return true;
  for (const auto& row : rows) {
    // A placement without its dashboard grants nothing, but still counts as a placement: if all
    // rows are like this, the result is false.
    if (row.IsNull(0)) continue;
    VT_TRY(std::string owner, db::ToText(row[1]));
    if (ownedBy(owner, viewer)) return true;
    VT_TRY(int64_t matched, db::ToInt(row[2]));
    if (matched != 0) return true;
  }
  return false;
}

Result<Chart> dashboardService::ReadableChart(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                              const std::vector<std::string>& roles) {
  VT_TRY(Chart c, GetChart(ctx, chart_id));
  // Administrators and the creator skip the placement query.
  if (dashboardAdminOf(roles) || createdBy(c, viewer)) return c;
  VT_TRY(bool readable, chartReadableBy(ctx, chart_id, viewer, roles));
  // The same answer as for a missing chart, so a refusal does not reveal that the chart exists.
  if (!readable) return Fail(notFound("chart " + id(chart_id) + " not found"));
  return c;
}

Status dashboardService::RequireChartAccess(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                            const std::vector<std::string>& roles) {
  VT_CHECK(ReadableChart(ctx, chart_id, viewer, roles));
  return {};
}

Status dashboardService::RequireChartWriteAccess(const ctx::Context& ctx, uint64_t chart_id,
                                                 const std::string& viewer, const std::vector<std::string>& roles) {
  VT_TRY(Chart c, ReadableChart(ctx, chart_id, viewer, roles));
  // The test is repeated because ReadableChart also passes viewers who merely read, for example
  // through a shared dashboard or because the chart is unplaced. They get the authorization error
  // below.
  if (dashboardAdminOf(roles) || createdBy(c, viewer)) return {};
  return Fail(ierr::New(ierr::ErrAuthorization, "仅图表创建者或管理员可修改图表 " + id(chart_id)));
}

}  // namespace vantri::caldrin::dashboard
