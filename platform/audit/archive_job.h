// The scheduled audit archive: its three settings in system_settings, the
// cron job "audit:archive" and the settings route.
//
//   auto job = std::make_shared<audit::ArchiveJob>();
//   job->auditAdmin = auditSvc;
//   job->sched = audit::RegisterWith(scheduler);   // any Register/Unregister pair
//   job->logger = logger;
//   job->settingRepo = settings;
//   if (auto st = job->Start(ctx::Background()); !st) logger.Warn(...);
//   audit::RegisterRoutes(api, *job);               // GET/PUT /audit/archive-config
//
// The job must outlive the scheduler's registration and the routes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/audit/audit_service.h"
#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/repository/setting_repository.h"

namespace vantri::http {
class Context;
class RouterGroup;
}  // namespace vantri::http

namespace vantri::audit {

struct ArchiveConfig {
  bool Enabled = false;
  int RetentionDays = 0;
  std::string Schedule;
  bool operator==(const ArchiveConfig&) const = default;
};
// {"enabled","retention_days","schedule"}.
Json ToJson(const ArchiveConfig& c);

// Enabled, 90 days, every day at 03:00.
inline const ArchiveConfig DefaultArchiveConfig{true, 90, "0 3 * * *"};

// The body of the change request; a missing or null member keeps the
// current value.
struct archiveConfigRequest {
  std::optional<bool> Enabled;
  std::optional<int> RetentionDays;
  std::optional<std::string> Schedule;
};
// Refuses anything but an object whose members have these types.
Status FromJson(const Json& j, archiveConfigRequest& out);

// A scheduler job's work: the run's context and the run id.
using JobFunc = std::function<Status(const ctx::Context&, const std::string& run_id)>;

// What the archive job needs of the scheduler.
class RegisterIface {
 public:
  virtual ~RegisterIface() = default;
  // Registers fn under name, replacing an earlier registration.
  virtual Status Register(const std::string& name, const std::string& spec, JobFunc fn) = 0;
  virtual Status Unregister(const std::string& name) = 0;
};

// A RegisterIface over any scheduler with Register(name, spec, fn) and
// Unregister(name).
template <class S>
class registerVia final : public RegisterIface {
 public:
  explicit registerVia(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Status Register(const std::string& name, const std::string& spec, JobFunc fn) override {
    return s_->Register(name, spec, std::move(fn));
  }
  Status Unregister(const std::string& name) override { return s_->Unregister(name); }

 private:
  std::shared_ptr<S> s_;
};
template <class S>
std::shared_ptr<RegisterIface> RegisterWith(std::shared_ptr<S> s) {
  return std::make_shared<registerVia<S>>(std::move(s));
}

inline constexpr std::string_view kArchiveJobName = "audit:archive";

// Retention below 0 becomes 90; the schedule is trimmed, empty becomes
// "0 3 * * *".
ArchiveConfig normalize(ArchiveConfig c);
// A descriptor ("@daily", "@every 1h"), six fields with seconds, or five
// fields; the error of the five-field reading otherwise.
Status validateArchiveCron(std::string_view spec);

class ArchiveJob {
 public:
  std::shared_ptr<AuditAdminService> auditAdmin;
  std::shared_ptr<RegisterIface> sched;  // may be null
  log::Logger logger;
  std::shared_ptr<repository::SettingRepository> settingRepo;

  // Loads the settings and registers the cron job when enabled.
  Status Start(const ctx::Context& ctx);
  // Normalises, checks, stores and applies a configuration.
  Status UpdateConfig(const ctx::Context& ctx, ArchiveConfig cfg);
  // The same for the members the change names alone: only their settings
  // are written, and the configuration in force is then read back from the
  // table, so a change of another member made meanwhile (here or by another
  // instance) stays.
  Status ChangeConfig(const ctx::Context& ctx, const archiveConfigRequest& change);
  ArchiveConfig Config() const;

  // The function registered with the scheduler.
  Status run(const ctx::Context& ctx, const std::string& run_id);

  // GET and PUT "/audit/archive-config", for administrators only.
  void handleGetArchiveConfig(http::Context& c);
  void handlePutArchiveConfig(http::Context& c);

 private:
  Result<ArchiveConfig> loadConfig(const ctx::Context& ctx);
  Result<std::string> getSetting(const ctx::Context& ctx, const std::string& key);
  Status persistChange(const ctx::Context& ctx, const archiveConfigRequest& c);
  Status saveSetting(const ctx::Context& ctx, const std::string& key, const std::string& value,
                     const std::string& type, const std::string& description);
  Status syncSchedule(const ArchiveConfig& c);
  Status registerJob(const ArchiveConfig& c);

  mutable std::shared_mutex mu;
  ArchiveConfig cfg = DefaultArchiveConfig;
  // One change at a time from its write to the scheduler, so that the
  // configuration applied last is the one read after the last write.
  std::mutex changeMu;
};

// Mounts GET and PUT "/audit/archive-config" on the group.
void RegisterRoutes(http::RouterGroup& g, ArchiveJob& job);

}  // namespace vantri::audit
