// Typed repositories of the monitoring tables over the generic record
// repository (products/dorvane/store/record_repo.h). The alert rule engine
// reads checks and their newest results through these.
//
//   auto repos = monitoring::NewMonitoringRepos(db);
//   VT_TRY(auto check, repos.Checks->GetInProject(ctx, project_id, check_id));   // none outside the project
//   VT_TRY(auto latest, repos.Results->Latest(ctx, check_id));                    // none before the first probe
//   VT_TRY(auto recent, repos.Results->ListNewest(ctx, check_id, 2));             // newest first
//
// Reads that find no row answer none and no error; lists are empty when
// nothing matches; database errors come back unchanged (a unique-key
// violation is tested with repository::IsDuplicateKey by the caller).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/value.h"
#include "platform/ierr/error.h"
#include "products/dorvane/monitoring/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::monitoring {

class MonitoringConfigRepository : public store::RecordOperations<MonitoringConfig> {
 public:
  virtual Result<std::optional<MonitoringConfig>> GetByProjectAndEnvironment(const ctx::Context& c,
                                                                             uint64_t project_id,
                                                                             uint64_t environment_id) const = 0;
  // Writes the given columns (name, value) and the update time of the pair's
  // row; nothing is written when cols is empty.
  virtual Status UpdateColumns(const ctx::Context& c, uint64_t project_id, uint64_t environment_id,
                               const std::vector<std::pair<std::string, db::Value>>& cols) const = 0;
};

class HealthCheckRepository : public store::RecordOperations<HealthCheck> {
 public:
  // The check of that id when it belongs to the project; none otherwise.
  virtual Result<std::optional<HealthCheck>> GetInProject(const ctx::Context& c, uint64_t project_id,
                                                          uint64_t id) const = 0;
  // The project's checks, id ascending.
  virtual Result<std::vector<HealthCheck>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // The project's checks filed under the environment, id ascending.
  virtual Result<std::vector<HealthCheck>> ListByProjectAndEnvironment(const ctx::Context& c, uint64_t project_id,
                                                                       uint64_t environment_id) const = 0;
  // The deployment's checks of the project or of project 0, id ascending.
  virtual Result<std::vector<HealthCheck>> ListByDeployment(const ctx::Context& c, uint64_t project_id,
                                                            uint64_t deployment_id) const = 0;
  // The lowest-id check of the deployment with exactly that name, any project.
  virtual Result<std::optional<HealthCheck>> FirstByDeploymentAndName(const ctx::Context& c, uint64_t deployment_id,
                                                                      const std::string& name) const = 0;
  // Every enabled check of every project, id ascending.
  virtual Result<std::vector<HealthCheck>> ListEnabled(const ctx::Context& c) const = 0;
  // Writes the settings (ids, name, type, config, interval, time-out,
  // threshold, enabled) of hc that differ from `read` (the check as the
  // caller read it) and the update time; never the last status. hc then
  // holds the stored row. NOT_FOUND "health check %d not found" without it.
  virtual Status UpdateSettings(const ctx::Context& c, HealthCheck& hc, const HealthCheck& read) const = 0;
  virtual Status SetEnabled(const ctx::Context& c, uint64_t id, bool enabled) const = 0;
  virtual Status SetLastStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // Rows deleted (0 or 1).
  virtual Result<int64_t> DeleteByID(const ctx::Context& c, uint64_t id) const = 0;
};

class HealthCheckResultRepository : public store::RecordOperations<HealthCheckResult> {
 public:
  // The check's newest result by "checked_at DESC, id DESC".
  virtual Result<std::optional<HealthCheckResult>> Latest(const ctx::Context& c, uint64_t check_id) const = 0;
  // At most limit results of the check, newest first (same order).
  virtual Result<std::vector<HealthCheckResult>> ListNewest(const ctx::Context& c, uint64_t check_id,
                                                            int64_t limit) const = 0;
  virtual Status DeleteByCheck(const ctx::Context& c, uint64_t check_id) const = 0;
};

class DashboardRepository : public store::RecordOperations<Dashboard> {
 public:
  virtual Result<std::vector<Dashboard>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // The project's lowest-id dashboard of exactly that name.
  virtual Result<std::optional<Dashboard>> FirstByName(const ctx::Context& c, uint64_t project_id,
                                                       const std::string& name) const = 0;
  // Rows deleted (0 or 1); a built-in dashboard is never deleted here.
  virtual Result<int64_t> DeleteUserDashboard(const ctx::Context& c, uint64_t id) const = 0;
};

struct MonitoringRepos {
  std::shared_ptr<MonitoringConfigRepository> Configs;
  std::shared_ptr<HealthCheckRepository> Checks;
  std::shared_ptr<HealthCheckResultRepository> Results;
  std::shared_ptr<DashboardRepository> Dashboards;
};

MonitoringRepos NewMonitoringRepos(db::Database db);

}  // namespace vantri::dorvane::monitoring
