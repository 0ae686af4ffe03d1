// The one implementation of DashboardService, shared by the package's
// record (service.cpp) and data (data.cpp) halves.
#pragma once

#include <memory>
#include <string>

#include "products/caldrin/dashboard/dashboard.h"

namespace vantri::caldrin::dashboard {

// Implements the dashboard service over a database, an object type loader and a semantic query
// service, all handed in when it is built. The public methods split into those that edit stored
// records, those that check a viewer's access and those that produce chart data; the private
// lookups serve them and turn missing records into errors. Requests leave no state behind in the
// object: what they change is in the database. The two With methods replace collaborators without
// a lock, so they belong to the setup, before requests run concurrently.
class dashboardService final : public DashboardService {
 public:
  // The loader and the query service may be null: requireObjectType and WithEditOverlay test for
  // that. No lineage recorder is set here, so recording stays off until WithLineage is called.
  dashboardService(db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
                   std::shared_ptr<semantic::SemanticQueryService> sem, log::Logger logger)
      : db_(std::move(db)), loader_(std::move(loader)), semSvc_(std::move(sem)), logger_(std::move(logger)) {}

  Result<uint64_t> AddChartToDashboard(const ctx::Context& ctx, uint64_t dashboard_id,
                                       const AddChartRequest& req) override;
  Result<uint64_t> CreateChart(const ctx::Context& ctx, const CreateChartRequest& req,
                               const std::string& created_by) override;
  Result<uint64_t> CreateDashboard(const ctx::Context& ctx, const CreateDashboardRequest& req,
                                   const std::string& owner_id) override;
  Status DeleteChart(const ctx::Context& ctx, uint64_t id) override;
  Status DeleteDashboard(const ctx::Context& ctx, uint64_t id) override;
  Result<Chart> GetChart(const ctx::Context& ctx, uint64_t id) override;
  Result<ChartDataResult> GetChartData(const ctx::Context& ctx, uint64_t chart_id,
                                       const ChartDataRequest& req) override;
  // Takes the chart itself in place of an id, for a caller that has already loaded it.
  Result<ChartDataResult> GetChartDataOf(const ctx::Context& ctx, Chart chart, const ChartDataRequest& req) override;
  Result<DashboardDetail> GetDashboard(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<Chart>> ListCharts(const ctx::Context& ctx) override;
  Result<std::vector<Dashboard>> ListDashboards(const ctx::Context& ctx, const std::string& user_id,
                                                const std::vector<std::string>& roles) override;
  Result<std::vector<DashboardShare>> ListShares(const ctx::Context& ctx, uint64_t dashboard_id) override;
  Result<ChartDataResult> PreviewChartData(const ctx::Context& ctx, const std::optional<Chart>& chart,
                                           const ChartDataRequest& req) override;
  Status RemoveChartFromDashboard(const ctx::Context& ctx, uint64_t dashboard_id, uint64_t chart_id) override;
  Status RemoveShare(const ctx::Context& ctx, uint64_t dashboard_id, uint64_t share_id) override;
  Status RequireChartAccess(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                            const std::vector<std::string>& roles) override;
  // Hands back the chart, where RequireChartAccess gives only a status, so the caller can pass it
  // on to GetChartDataOf without a second lookup.
  Result<Chart> ReadableChart(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                              const std::vector<std::string>& roles) override;
  Status RequireDashboardAccess(const ctx::Context& ctx, uint64_t dashboard_id, const std::string& viewer,
                                const std::vector<std::string>& roles, bool write) override;
  Status RequireChartWriteAccess(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                                 const std::vector<std::string>& roles) override;
  Result<uint64_t> ShareDashboard(const ctx::Context& ctx, uint64_t dashboard_id, const ShareRequest& req,
                                  const std::string& created_by) override;
  Status UpdateChart(const ctx::Context& ctx, uint64_t id, const UpdateChartRequest& req) override;
  Status UpdateDashboard(const ctx::Context& ctx, uint64_t id, const UpdateDashboardRequest& req) override;
  Status UpdateDashboardLayout(const ctx::Context& ctx, uint64_t dashboard_id,
                               const std::vector<LayoutItem>& items) override;
  // Both With methods return the service itself, so the setup calls can be chained.
  DashboardService& WithEditOverlay(std::shared_ptr<semantic::EditValueReader> edits) override;
  DashboardService& WithLineage(std::shared_ptr<lineage::LineageRecorder> lineage) override;

 private:
  // None (no error) when there is no such dashboard.
  Result<std::optional<Dashboard>> getDashboardByID(const ctx::Context& ctx, uint64_t id) const;
  // NOT_FOUND "dashboard %d not found" for none.
  Result<Dashboard> requireDashboard(const ctx::Context& ctx, uint64_t id) const;
  // NOT_FOUND when the loader is missing or finds no such type; the loader's own errors pass
  // through.
  Result<semantic::ObjectTypeDetail> requireObjectType(const ctx::Context& ctx, uint64_t id) const;
  // The dashboard's placements with their charts, in reading order. It does not check that the
  // dashboard exists, so an unknown id gives an empty list; GetDashboard checks first. Not const
  // because it calls GetChart, which is not const either.
  Result<std::vector<DashboardItem>> dashboardItems(const ctx::Context& ctx, uint64_t dashboard_id);
  // Never fails the caller: an error is logged as a warning and dropped.
  void recordMetricLineage(const ctx::Context& ctx, const std::string& metric, const std::string& chart) const;
  // The result separates "not shared" from a lookup that failed, so callers must test for the
  // error before reading the bool.
  Result<bool> dashboardSharedTo(const ctx::Context& ctx, uint64_t dashboard_id, const std::string& viewer,
                                 const std::vector<std::string>& roles) const;
  // Whether one of the chart's dashboards lets the viewer read (true when
  // it sits on none); administrators are the caller's matter.
  Result<bool> chartReadableBy(const ctx::Context& ctx, uint64_t chart_id, const std::string& viewer,
                               const std::vector<std::string>& roles) const;
  // Takes the chart by value, so work on it here does not reach the caller's copy.
  Result<ChartDataResult> chartDataFromChart(const ctx::Context& ctx, Chart chart, const ChartDataRequest& req) const;

  db::Database db_;
  // Checks that the object type a chart names exists. When null, every type counts as not found.
  std::shared_ptr<semantic::ObjectTypeLoader> loader_;
  // Shared, not owned alone: an edit reader set through WithEditOverlay lands in this object and
  // is seen by its other holders.
  std::shared_ptr<semantic::SemanticQueryService> semSvc_;
  log::Logger logger_;
  // Null until WithLineage sets it; recordMetricLineage then does nothing.
  std::shared_ptr<lineage::LineageRecorder> lineage_;
};

// The role names that are not blank, as a statement's list argument.
db::List roleList(const std::vector<std::string>& roles);
// NOT_FOUND with that detail.
Error notFound(std::string detail);
// VALIDATION_ERROR 422 with that detail.
Error validation(std::string detail);

}  // namespace vantri::caldrin::dashboard
