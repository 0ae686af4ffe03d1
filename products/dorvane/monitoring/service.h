// The monitoring service over the four monitoring tables, and the loop that
// probes every enabled check.
//
//   auto svc = monitoring::NewMonitoringService(db, logger);
//   VT_TRY(auto check, svc->CreateHealthCheck(ctx, project_id, &req));   // defaults 30 s, 5 s, threshold 3
//   VT_TRY(auto result, svc->ProbeAndRecord(ctx, check.ID));            // "healthy", "degraded", "unhealthy"
//   auto loop = monitoring::NewScheduler(svc);
//   loop->Start(ctx::Background(), std::chrono::seconds(30));  ...  loop->Stop();
//
// A failed probe records "degraded" until it is the threshold's failure in
// a row, then "unhealthy"; one success starts the count again. Errors are
// coded (VALIDATION_ERROR 422, NOT_FOUND 404, DUPLICATE_ENTRY 409,
// INVALID_REQUEST 400, INTERNAL_SERVER_ERROR 500 with the step's text and
// the database's error). The service takes no locks: the database decides
// races (the settings' unique pair, one result row per probe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/monitoring/probe.h"
#include "products/dorvane/monitoring/records.h"
#include "products/dorvane/monitoring/repository.h"

namespace vantri::dorvane::monitoring {

// Members left out (or null) keep the setting.
struct MonitoringConfigRequest {
  std::optional<bool> MetricsEnabled{};
  std::optional<int64_t> ScrapeIntervalSeconds{};
  std::optional<bool> LogsEnabled{};
  std::optional<int64_t> LogsRetentionDays{};
  std::optional<bool> TracesEnabled{};
};

struct HealthCheckRequest {
  uint64_t EnvironmentID = 0;
  uint64_t SyncTargetID = 0;
  uint64_t DeploymentID = 0;
  std::string Name{};
  std::string CheckType{};
  JSON CheckConfig{};
  int64_t IntervalSeconds = 0;
  int64_t TimeoutSeconds = 0;
  int64_t UnhealthyThreshold = 0;
  std::optional<bool> Enabled{};
};

struct DashboardRequest {
  std::string Name{};
  std::string TemplateType{};
  JSON DashboardJSON{};
};

struct EnvironmentStatusItem {
  uint64_t CheckID = 0;
  std::string CheckName{};
  std::string CheckType{};
  std::string LastStatus{};
  // None before the first result (written as the zero time, year 1).
  std::optional<Time> LastCheckedAt{};
};
// {"check_id","check_name","check_type","last_status","last_checked_at"}.
Json ToJson(const EnvironmentStatusItem& item);

// "http", "tcp", "exec" and "file", exactly.
bool isValidCheckType(const std::string& check_type);
// VALIDATION_ERROR when the config is no JSON object or lacks the type's key.
Status validateCheckConfig(const std::string& check_type, const JSON& config);
// DUPLICATE_ENTRY "<prefix>: 同名/同键记录已存在" for a unique-key
// violation; INTERNAL_SERVER_ERROR "<prefix>: <error>" otherwise.
Error wrapDupErr(const std::string& prefix, const Error& err);
bool isDupErr(const Error& err);

// The two built-in dashboards, in creation order.
Dashboard builtinGoAppDashboard();
Dashboard builtinNginxDashboard();

struct MonitoringServiceOptions {
  ProbeOptions Probes{};
  // The clock of "checked_at"; the system's when empty.
  std::function<Time()> Now{};
};

class MonitoringService {
 public:
  MonitoringService(db::Database db, log::Logger logger, MonitoringServiceOptions options = {});

  const MonitoringRepos& Repos() const { return repos_; }

  Result<MonitoringConfig> GetOrCreateConfig(const ctx::Context& c, uint64_t project_id, uint64_t environment_id) const;
  // The settings record is made first, so it exists also when the request
  // is refused.
  Result<MonitoringConfig> UpdateConfig(const ctx::Context& c, uint64_t project_id, uint64_t environment_id,
                                        const MonitoringConfigRequest* req) const;

  Result<HealthCheck> CreateHealthCheck(const ctx::Context& c, uint64_t project_id,
                                        const HealthCheckRequest* req) const;
  Result<HealthCheck> GetHealthCheck(const ctx::Context& c, uint64_t id) const;
  Result<std::vector<HealthCheck>> ListHealthChecks(const ctx::Context& c, uint64_t project_id) const;
  // The deployment's checks of the project and of project 0.
  Result<std::vector<HealthCheck>> ListHealthChecksByDeployment(const ctx::Context& c, uint64_t project_id,
                                                                uint64_t deployment_id) const;
  Result<std::optional<HealthCheck>> GetHealthCheckByDeploymentAndName(const ctx::Context& c, uint64_t deployment_id,
                                                                       const std::string& name) const;
  // Writes only the columns a request changes; the last status stays what
  // the probes wrote.
  Result<HealthCheck> UpdateHealthCheck(const ctx::Context& c, uint64_t id, const HealthCheckRequest* req) const;
  Status DeleteHealthCheck(const ctx::Context& c, uint64_t id) const;
  Result<HealthCheck> EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) const;
  Result<HealthCheckResult> ProbeAndRecord(const ctx::Context& c, uint64_t id) const;
  // Newest first; a limit of 0 or less is 20, above 1000 is 1000.
  Result<std::vector<HealthCheckResult>> ListResults(const ctx::Context& c, uint64_t id, int64_t limit) const;
  Result<std::vector<EnvironmentStatusItem>> GetLatestStatus(const ctx::Context& c, uint64_t project_id,
                                                             uint64_t environment_id) const;

  Result<std::vector<Dashboard>> ListDashboards(const ctx::Context& c, uint64_t project_id) const;
  Result<Dashboard> CreateDashboard(const ctx::Context& c, uint64_t project_id, const DashboardRequest* req) const;
  Status DeleteDashboard(const ctx::Context& c, uint64_t id) const;
  // Creates each built-in dashboard the project has no dashboard of that
  // name for, under the project's row lock: calls run one at a time across
  // instances.
  Status EnsureBuiltinDashboards(const ctx::Context& c, uint64_t project_id) const;

  // Probes every enabled check once, one after another, by id; a failing
  // check is logged and the pass goes on.
  Status RunOnce() const;

 private:
  Time now() const;

  db::Database db_;
  log::Logger logger_;
  MonitoringServiceOptions options_;
  MonitoringRepos repos_;
};

std::shared_ptr<MonitoringService> NewMonitoringService(db::Database db, log::Logger logger,
                                                        MonitoringServiceOptions options = {});

// The probe loop: one pass per interval, never two at once; a pass that
// overruns is followed at once by the next, further ticks due meanwhile are
// dropped.
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<MonitoringService> svc) : svc_(std::move(svc)) {}
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop (once); the first pass runs one interval after the
  // start. An interval of 0 or less is 30 s. The loop ends when c ends or
  // on Stop.
  void Start(const ctx::Context& c, std::chrono::milliseconds interval);
  // Asked before each pass; a pass runs only when it answers true (one
  // process of several on one database). Set before Start.
  void SetGate(std::function<bool()> gate) { gate_ = std::move(gate); }
  // Ends the loop and waits for the pass under way.
  void Stop();

 private:
  std::shared_ptr<MonitoringService> svc_;
  std::function<bool()> gate_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stop_ = false;
  std::jthread loop_;
};

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<MonitoringService> svc);

}  // namespace vantri::dorvane::monitoring
