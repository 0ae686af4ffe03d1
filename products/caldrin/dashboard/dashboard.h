// Charts and dashboards: saved views over one ontology object type, owned
// pages that place charts at grid positions and are shared with users or
// roles, the data of a chart read as an object query of a user, and who may
// read or change a dashboard or read a chart's data.
//
//   auto svc = dashboard::NewDashboardServiceWithProvider(db, loader, security, provider);
//   svc->WithEditOverlay(edits).WithLineage(lineage);
//   VT_TRY(uint64_t id, svc->CreateChart(ctx, {.Name = "GMV", .ChartType = "bar", .ObjectTypeID = 3,
//                                               .XAxis = rawjson::JSON::Raw(R"({"property":"region"})")}));
//   VT_TRY(auto data, svc->GetChartData(ctx, id, {.UserID = caller}));
//
// The operations of records check no caller: the HTTP layer (and reports)
// call RequireDashboardAccess / RequireChartAccess first. Chart data always
// runs under the access rules of the request's user; a blank user is
// refused (AUTH_ERROR 401). Every refusal of access answers NOT_FOUND, as a
// missing record does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/rawjson/rawjson.h"
#include "products/caldrin/semantic/filter.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::dashboard {

using rawjson::JSON;

// A saved chart (table charts). Filters holds a JSON array of object-query
// filters; the axes each an AxisSpec object; StyleConfig anything.
struct Chart {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string ChartType{};
  uint64_t ObjectTypeID = 0;
  std::string MetricName{};
  JSON Filters{};
  JSON XAxis{};
  JSON YAxis{};
  JSON GroupBy{};
  JSON StyleConfig{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};

  // The stored filters; none for an empty value, an error when they do not
  // decode as a list of filters.
  Result<std::vector<semantic::Filter>> FilterList() const;
  // The axes x, y, group (in this order) as grouped fields: blank and
  // repeated properties skipped; the flag says some field is aggregated.
  Result<std::pair<std::vector<semantic::GroupedField>, bool>> GroupedFields() const;
  // The axes' property names as written, without repeats; axes that do not
  // decode or name no property are skipped.
  std::vector<std::string> AxisFieldNames() const;
};

// The content of an axis value.
struct AxisSpec {
  std::string Property{};
  std::string Label{};
  std::string Aggregation{};
};
// An AxisSpec object; other keys are ignored.

// An owned page (table dashboards).
struct Dashboard {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string LayoutType = "grid";
  int64_t RefreshIntervalSec = 0;
  bool IsPublished = false;
  std::string OwnerID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One placement of a chart on a dashboard (table dashboard_charts); a chart
// sits at most once on one dashboard.
struct DashboardChart {
  uint64_t ID = 0;
  uint64_t DashboardID = 0;
  uint64_t ChartID = 0;
  int64_t PositionX = 0;
  int64_t PositionY = 0;
  int64_t Width = 6;
  int64_t Height = 4;
};

// A read grant of a dashboard to one user or one role (table
// dashboard_shares); one per dashboard and target.
struct DashboardShare {
  uint64_t ID = 0;
  uint64_t DashboardID = 0;
  std::string ShareType{};
  std::string UserID{};
  std::string Role{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
};

const db::Table<Chart>& DescribeTable(const Chart*);
const db::Table<Dashboard>& DescribeTable(const Dashboard*);
const db::Table<DashboardChart>& DescribeTable(const DashboardChart*);
const db::Table<DashboardShare>& DescribeTable(const DashboardShare*);

// charts, dashboards, dashboard_charts, dashboard_shares, in this order.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

Json ToJson(const Chart& c);
Json ToJson(const Dashboard& d);
Json ToJson(const DashboardChart& p);
Json ToJson(const DashboardShare& s);

// ---- requests and answers

struct CreateChartRequest {
  std::string Name{};
  std::string Description{};
  std::string ChartType{};
  uint64_t ObjectTypeID = 0;
  std::string MetricName{};
  JSON Filters{};
  JSON XAxis{};
  JSON YAxis{};
  JSON GroupBy{};
  JSON StyleConfig{};
};

// Absent (or null) members leave the stored value as it is.
struct UpdateChartRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> ChartType{};
  std::optional<uint64_t> ObjectTypeID{};
  std::optional<std::string> MetricName{};
  std::optional<JSON> Filters{};
  std::optional<JSON> XAxis{};
  std::optional<JSON> YAxis{};
  std::optional<JSON> GroupBy{};
  std::optional<JSON> StyleConfig{};
};

struct CreateDashboardRequest {
  std::string Name{};
  std::string Description{};
  std::string LayoutType{};
  int64_t RefreshIntervalSec = 0;
  bool IsPublished = false;
};

struct UpdateDashboardRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> LayoutType{};
  std::optional<int64_t> RefreshIntervalSec{};
  std::optional<bool> IsPublished{};
};

// A placement request, and one item of a layout update.
struct AddChartRequest {
  uint64_t ChartID = 0;
  int64_t PositionX = 0;
  int64_t PositionY = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};
using LayoutItem = AddChartRequest;

struct ShareRequest {
  std::string ShareType{};
  std::string UserID{};
  std::string Role{};
};

struct DashboardItem {
  uint64_t DashboardChartID = 0;
  uint64_t ChartID = 0;
  dashboard::Chart Chart{};
  int64_t PositionX = 0;
  int64_t PositionY = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct DashboardDetail {
  dashboard::Dashboard Dashboard{};
  std::vector<DashboardItem> Charts{};
};
Json ToJson(const DashboardDetail& d);

// A data request: extra filters (after the chart's own), a row limit (0 or
// less: 1000) and the user the data is read for.
struct ChartDataRequest {
  std::vector<semantic::Filter> Filters{};
  int64_t Limit = 0;
  std::string UserID{};
};

struct ChartDataResult {
  std::vector<std::string> Columns{};
  std::vector<std::vector<Json>> Rows{};
  dashboard::Chart Chart{};
};
Json ToJson(ChartDataResult r);

// The unsaved chart of a preview: id 0 and the request's fields.
dashboard::Chart ChartOf(const CreateChartRequest& req);

// ---- the service

class DashboardService {
 public:
  virtual ~DashboardService() = default;

  virtual Result<uint64_t> AddChartToDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                               const AddChartRequest& req) = 0;
  // `created_by` (the caller; "system" when blank) may change and delete it.
  virtual Result<uint64_t> CreateChart(const ctx::Context& ctx, const CreateChartRequest& req,
                                       const std::string& created_by) = 0;
  // A blank owner becomes "anonymous".
  virtual Result<uint64_t> CreateDashboard(const ctx::Context& ctx, const CreateDashboardRequest& req,
                                           const std::string& owner_id) = 0;
  // Removes the chart's placements on every dashboard, then the chart.
  virtual Status DeleteChart(const ctx::Context& ctx, uint64_t id) = 0;
  // Removes the dashboard's placements and shares, then the dashboard.
  virtual Status DeleteDashboard(const ctx::Context& ctx, uint64_t id) = 0;
  // NOT_FOUND "chart %d not found".
  virtual Result<Chart> GetChart(const ctx::Context& ctx, uint64_t id) = 0;
  // The chart's data for req.UserID: NOT_FOUND "chart %d not found" when
  // the chart is missing, AUTH_ERROR 401 for a blank user, and the query
  // service's refusals passed on.
  virtual Result<ChartDataResult> GetChartData(const ctx::Context& ctx, uint64_t chart_id,
                                               const ChartDataRequest& req) = 0;
  // GetChartData of a chart already read (ReadableChart): no second read.
  virtual Result<ChartDataResult> GetChartDataOf(const ctx::Context& ctx, Chart chart,
                                                 const ChartDataRequest& req) = 0;
  virtual Result<DashboardDetail> GetDashboard(const ctx::Context& ctx, uint64_t id) = 0;
  // Newest first.
  virtual Result<std::vector<Chart>> ListCharts(const ctx::Context& ctx) = 0;
  // Owned by the user or shared with the user or one of the roles; latest
  // update first.
  virtual Result<std::vector<Dashboard>> ListDashboards(const ctx::Context& ctx, const std::string& user_id,
                                                        const std::vector<std::string>& roles) = 0;
  // Newest first.
  virtual Result<std::vector<DashboardShare>> ListShares(const ctx::Context& ctx, uint64_t dashboard_id) = 0;
  // The data of an unsaved chart (none: VALIDATION_ERROR).
  virtual Result<ChartDataResult> PreviewChartData(const ctx::Context& ctx, const std::optional<Chart>& chart,
                                                   const ChartDataRequest& req) = 0;
  virtual Status RemoveChartFromDashboard(const ctx::Context& ctx, uint64_t dashboard_id, uint64_t chart_id) = 0;
  virtual Status RemoveShare(const ctx::Context& ctx, uint64_t dashboard_id, uint64_t share_id) = 0;
  // Whether the viewer may read the chart's data: its creator; others while
  // the chart sits on no dashboard, else with read access to one of its
  // dashboards.
  virtual Status RequireChartAccess(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                    const std::vector<std::string>& roles) = 0;
  // RequireChartAccess that answers the chart it read.
  virtual Result<Chart> ReadableChart(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                      const std::vector<std::string>& roles) = 0;
  // Owner (and administrators) read and write; shares grant reading.
  virtual Status RequireDashboardAccess(const ctx::Context& ctx, uint64_t dashboard_id, const std::string& viewer,
                                        const std::vector<std::string>& roles, bool write) = 0;
  // Whether the viewer may change or delete the chart (and place it): its
  // creator and administrators. A viewer who may not read it gets the
  // chart's NOT_FOUND, one who may read it AUTHZ_ERROR 403.
  virtual Status RequireChartWriteAccess(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                         const std::vector<std::string>& roles) = 0;
  virtual Result<uint64_t> ShareDashboard(const ctx::Context& ctx, uint64_t dashboard_id, const ShareRequest& req,
                                          const std::string& created_by) = 0;
  // Both write only the members the request carries; a record deleted
  // meanwhile stays deleted (NOT_FOUND).
  virtual Status UpdateChart(const ctx::Context& ctx, uint64_t id, const UpdateChartRequest& req) = 0;
  virtual Status UpdateDashboard(const ctx::Context& ctx, uint64_t id, const UpdateDashboardRequest& req) = 0;
  // All items in one transaction: all or nothing.
  virtual Status UpdateDashboardLayout(const ctx::Context& ctx, uint64_t dashboard_id,
                                       const std::vector<LayoutItem>& items) = 0;
  // Pending edits laid over plain chart rows.
  virtual DashboardService& WithEditOverlay(std::shared_ptr<semantic::EditValueReader> edits) = 0;
  // Metric lineage of charts that name a metric; failures are logged only.
  virtual DashboardService& WithLineage(std::shared_ptr<lineage::LineageRecorder> lineage) = 0;
};

// The service over the database, the object types, row- and column-level
// security and a connector per data source. Its own object query service
// gets further checks through `configure` (the object read check, property
// permissions, markings) before any request.
std::shared_ptr<DashboardService> NewDashboardServiceWithProvider(
    db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
    std::shared_ptr<semantic::SecurityEnforcer> security, semantic::ExecutionProvider provider,
    log::Logger logger = {},
    const std::function<void(semantic::SemanticQueryService&)>& configure = {});

// The same over a ready query service (tests, a shared runner).
std::shared_ptr<DashboardService> NewDashboardService(db::Database db,
                                                      std::shared_ptr<semantic::ObjectTypeLoader> loader,
                                                      std::shared_ptr<semantic::SemanticQueryService> queries,
                                                      log::Logger logger = {});

// ---- internal rules, shared by the service's files

bool ValidChartType(std::string_view t);
bool ValidLayoutType(std::string_view t);
// The administrator: a holder of the role "admin".
bool dashboardAdminOf(const std::vector<std::string>& roles);
// Empty: no filters; otherwise a JSON array of object-query filters.
Result<std::vector<semantic::Filter>> parseFiltersJSON(const JSON& raw);
// A JSON object of the AxisSpec shape (the decoder's error otherwise).
Result<AxisSpec> parseAxisJSON(const JSON& raw);

}  // namespace vantri::caldrin::dashboard
