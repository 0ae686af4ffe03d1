/*
 * Reads and writes the monitoring tables through four repositories, which NewMonitoringRepos
 * builds over one database handle. Each one extends a shared record repository with the queries
 * its table needs. Values are bound to placeholders, and single-row look-ups return an optional,
 * so an absent row is not an error. A check's settings and its last status are written by separate
 * methods, so that an edit and a running probe do not overwrite each other.
 */
#include "products/dorvane/monitoring/repository.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/db/crud.h"

namespace vantri::dorvane::monitoring {

namespace {

// The id decides between results with the same checked_at, so the order stays stable and the later
// row comes first.
constexpr const char* kNewestFirst = "checked_at DESC, id DESC";

// For statements meant to change exactly one check. The id appears twice in a call: inside args
// for the WHERE clause, and here only for the not-found message.
Status updateCheck(const ctx::Context& c, const db::Database& db, std::string_view sql, const db::Args& args,
                   uint64_t id) {
  return store::UpdateOne(c, db, sql, args, fmt::format("health check {} not found", id));
}

class configRepository final : public store::recordRepo<MonitoringConfig, MonitoringConfigRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<MonitoringConfig>> GetByProjectAndEnvironment(const ctx::Context& c, uint64_t project_id,
                                                                     uint64_t environment_id) const override {
    // The unique index on this pair allows at most one row, so no order is given.
    return db::First<MonitoringConfig>(c, database(), "project_id = ? AND environment_id = ?",
                                       {project_id, environment_id});
  }

  // Builds one UPDATE from the given pairs. A single pair for logs_enabled gives "SET logs_enabled
  // = ?, updated_at = ? WHERE project_id = ? AND environment_id = ?" with four arguments. An
  // unknown column name fails before anything is sent to the database.
  Status UpdateColumns(const ctx::Context& c, uint64_t project_id, uint64_t environment_id,
                       const std::vector<std::pair<std::string, db::Value>>& cols) const override {
    // With nothing to change, updated_at is left alone too.
    if (cols.empty()) return {};
    const auto& columns = db::TableOf<MonitoringConfig>().Columns();
    std::string sql = "UPDATE monitoring_configs SET ";
    db::Args args;
    for (const auto& [name, value] : cols) {
      // Column names come from our own code; anything else is a fault.
      const bool known = std::any_of(columns.begin(), columns.end(), [&](const auto& col) { return col.name == name; });
      if (!known) return Fail(NewError("monitoring_configs has no column " + name));
      // The name becomes part of the SQL text, which is why it is checked first; the value is
      // bound. The trailing comma is completed by updated_at below.
      sql += name + " = ?, ";
      args.push_back(value);
    }
    sql += "updated_at = ? WHERE project_id = ? AND environment_id = ?";
    // The arguments must follow the order of the placeholders: the column values, the time, then
    // the two keys. This SQL is written by hand, so it sets the time itself.
    args.push_back(db::detail::NowForWrite());
    args.push_back(project_id);
    args.push_back(environment_id);
    // The outcome is dropped, so a pair without a row changes nothing and still returns success.
    VT_TRY(auto res, database().Exec(c, sql, args));
    (void)res;
    return {};
  }
};

class checkRepository final : public store::recordRepo<HealthCheck, HealthCheckRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<HealthCheck>> GetInProject(const ctx::Context& c, uint64_t project_id,
                                                  uint64_t id) const override {
    // Asking for both keys makes a check of another project look absent.
    return db::First<HealthCheck>(c, database(), "id = ? AND project_id = ?", {id, project_id});
  }
  Result<std::vector<HealthCheck>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<HealthCheck>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
  Result<std::vector<HealthCheck>> ListByProjectAndEnvironment(const ctx::Context& c, uint64_t project_id,
                                                               uint64_t environment_id) const override {
    return db::Find<HealthCheck>(c, database(), "project_id = ? AND environment_id = ?", {project_id, environment_id},
                                 {.order_by = "id"});
  }
  Result<std::vector<HealthCheck>> ListByDeployment(const ctx::Context& c, uint64_t project_id,
                                                    uint64_t deployment_id) const override {
    // Readiness checks are stored under project 0, so they are accepted beside the project's own.
    // For deployment 9 of project 4 this returns rows with project_id 4 or 0, and leaves out any
    // other project's.
    return db::Find<HealthCheck>(c, database(), "deployment_id = ? AND project_id IN (?, 0)",
                                 {deployment_id, project_id}, {.order_by = "id"});
  }
  Result<std::optional<HealthCheck>> FirstByDeploymentAndName(const ctx::Context& c, uint64_t deployment_id,
                                                              const std::string& name) const override {
    // Names are unique only within a project, so a deployment's checks under its project and under
    // project 0 may share one; the lowest id wins.
    return db::First<HealthCheck>(c, database(), "deployment_id = ? AND name = ?", {deployment_id, name},
                                  {.order_by = "id"});
  }
  Result<std::vector<HealthCheck>> ListEnabled(const ctx::Context& c) const override {
    // Covers the enabled checks of all projects, not of one.
    return db::Find<HealthCheck>(c, database(), "enabled = ?", {true}, {.order_by = "id"});
  }
  // hc holds the wanted settings and read the row as it was loaded. The work is done on a copy, so
  // hc keeps the caller's values when the update fails or the check is gone.
  Status UpdateSettings(const ctx::Context& c, HealthCheck& hc, const HealthCheck& read) const override {
    HealthCheck settings = hc;
    // With the same status on both sides there is no difference to write, so a status that a probe
    // stored in the meantime is kept.
    settings.LastStatus = read.LastStatus;  // a probe's to write
    VT_TRY(bool found, store::UpdateChanged(c, database(), read, settings));
    if (!found) return Fail(ierr::NewNotFoundError(fmt::format("health check {} not found", hc.ID)));
    // From here hc also carries the status from read, whatever the caller had put there.
    hc = std::move(settings);
    return {};
  }
  Status SetEnabled(const ctx::Context& c, uint64_t id, bool enabled) const override {
    return updateCheck(c, database(), "UPDATE health_checks SET enabled = ?, updated_at = ? WHERE id = ?",
                       {enabled, db::detail::NowForWrite(), id}, id);
  }
  // Touches only the status and the time, so settings edited during a probe survive. The word is
  // stored as given, without a check against the known ones.
  Status SetLastStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return updateCheck(c, database(), "UPDATE health_checks SET last_status = ?, updated_at = ? WHERE id = ?",
                       {status, db::detail::NowForWrite(), id}, id);
  }
  // Removes only the check's own row; its results are removed through DeleteByCheck.
  Result<int64_t> DeleteByID(const ctx::Context& c, uint64_t id) const override {
    return db::Delete<HealthCheck>(c, database(), "id = ?", {id});
  }
};

class resultRepository final : public store::recordRepo<HealthCheckResult, HealthCheckResultRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::optional<HealthCheckResult>> Latest(const ctx::Context& c, uint64_t check_id) const override {
    // The same order as ListNewest, so this is the row that would head that list.
    return db::First<HealthCheckResult>(c, database(), "health_check_id = ?", {check_id},
                                        {.order_by = kNewestFirst, .limit = 1});
  }
  Result<std::vector<HealthCheckResult>> ListNewest(const ctx::Context& c, uint64_t check_id,
                                                    int64_t limit) const override {
    return db::Find<HealthCheckResult>(c, database(), "health_check_id = ?", {check_id},
                                       {.order_by = kNewestFirst, .limit = limit});
  }
  Status DeleteByCheck(const ctx::Context& c, uint64_t check_id) const override {
    // The count is dropped: a check with no results is cleared successfully as well.
    VT_TRY(auto n, db::Delete<HealthCheckResult>(c, database(), "health_check_id = ?", {check_id}));
    (void)n;
    return {};
  }
};

class dashboardRepository final : public store::recordRepo<Dashboard, DashboardRepository> {
 public:
  using recordRepo::recordRepo;

  Result<std::vector<Dashboard>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<Dashboard>(c, database(), "project_id = ?", {project_id}, {.order_by = "id"});
  }
  Result<std::optional<Dashboard>> FirstByName(const ctx::Context& c, uint64_t project_id,
                                               const std::string& name) const override {
    // Names may repeat within a project, so the order makes the lowest id the steady answer.
    return db::First<Dashboard>(c, database(), "project_id = ? AND name = ?", {project_id, name}, {.order_by = "id"});
  }
  Result<int64_t> DeleteUserDashboard(const ctx::Context& c, uint64_t id) const override {
    // The built-in test is part of the DELETE itself, so no separate read is needed and nothing
    // can change between the two. A built-in dashboard simply matches no row.
    return db::Delete<Dashboard>(c, database(), "id = ? AND is_builtin = ?", {id, false});
  }
};

}  // namespace

// The handle is copied into the first three repositories and moved into the last. Braced
// initialisers run in the order written, so the move has to stay at the end.
MonitoringRepos NewMonitoringRepos(db::Database db) {
  return MonitoringRepos{
      .Configs = std::make_shared<configRepository>(db),
      .Checks = std::make_shared<checkRepository>(db),
      .Results = std::make_shared<resultRepository>(db),
      .Dashboards = std::make_shared<dashboardRepository>(std::move(db)),
  };
}

}  // namespace vantri::dorvane::monitoring
