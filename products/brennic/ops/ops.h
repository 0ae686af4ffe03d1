// Operations of the brennic program: health checks of the database, the
// graph store and the event bus; backups of the configuration, the graph
// snapshot and the SQLite databases into a time-stamped folder; and the
// backup schedule on the shared cron scheduler. The schedule is the stored
// job "ops:backup": every instance answers and runs it as stored, also when
// another instance stored or changed it.
//
//   auto ops = ops::NewOpsService(db, logger, cfg, {.platform_db_path = path});
//   ops->SetGraphHealth([store](const ctx::Context& c) { return store->Health(c); });
//   VT_TRY(auto record, ops->RunBackup(c, "manual"));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::scheduler {
class Scheduler;
}
namespace vantri::instance {
class Registry;
}

namespace vantri::brennic::ops {

inline const ierr::QErr ErrBackupNotFound = ierr::detail::Predefined("BRENNIC_BACKUP_NOT_FOUND", 404, "备份记录不存在");

struct HealthRecord {
  static std::string TableName() { return "brennic_health_records"; }
  uint64_t ID = 0;
  std::string Status{};
  std::string Component{};
  std::string Detail{};
  Time CreatedAt{};
};
const db::Table<HealthRecord>& DescribeTable(const HealthRecord*);
Json ToJson(const HealthRecord& r);

struct BackupRecord {
  static std::string TableName() { return "brennic_backup_records"; }
  uint64_t ID = 0;
  std::string Target{};
  std::string Type = "full";
  std::string Path{};
  int64_t Size = 0;
  std::string Status = "success";
  std::string Error{};
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
};
const db::Table<BackupRecord>& DescribeTable(const BackupRecord*);
Json ToJson(const BackupRecord& r);

struct BackupSchedule {
  std::string Spec;
  bool Enabled = false;
  bool Active = false;
  std::optional<Time> NextRunAt;
};
Json ToJson(const BackupSchedule& s);

using Probe = std::function<vantri::Status(const ctx::Context&)>;

struct OpsOptions {
  // The SQLite file the bootstrap opened (empty on PostgreSQL): always in a
  // backup, copied consistently under WAL.
  std::string platform_db_path{};
  // The program's live instances: a scheduled backup never starts while
  // another instance's still goes.
  std::shared_ptr<const instance::Registry> registry{};
};

class OpsService {
 public:
  OpsService(db::Database db, log::Logger logger, std::shared_ptr<const config::Config> cfg, OpsOptions options);
  ~OpsService();

  void SetGraphHealth(Probe probe) { graphHealth_ = std::move(probe); }
  void SetEventBusHealth(Probe probe) { eventBusHealth_ = std::move(probe); }

  // overall, database, graph_store, event_bus; each stored.
  std::vector<HealthRecord> CheckHealth(const ctx::Context& c);
  // The record; on failure the failed record and the error.
  std::pair<BackupRecord, Error> RunBackup(const ctx::Context& c, const std::string& target);

  // Starts following the stored schedule (also one stored later, through
  // another instance).
  vantri::Status RestoreScheduler(const ctx::Context& c);
  void ShutdownScheduler();
  // As stored: enabled is the stored job's flag, active whether this
  // instance runs it.
  Result<BackupSchedule> GetBackupSchedule(const ctx::Context& c);
  Result<BackupSchedule> UpdateBackupSchedule(const ctx::Context& c, const std::string& spec, bool enabled);

  // Newest first; a limit outside 1..200 means 50.
  Result<std::vector<BackupRecord>> ListBackups(const ctx::Context& c, int64_t limit);
  Result<BackupRecord> GetBackup(const ctx::Context& c, uint64_t id);

  const std::string& GraphPath() const { return graphPath_; }
  const std::string& BackupDir() const { return backupDir_; }

 private:
  vantri::Status ensureScheduler();
  std::function<vantri::Status(const ctx::Context&, const std::string&)> backupJob();
  Result<BackupSchedule> currentSchedule(const ctx::Context& c);
  std::vector<std::string> sqliteCandidates() const;

  db::Database db_;
  log::Logger logger_;
  std::shared_ptr<const config::Config> cfg_;
  OpsOptions options_;
  std::string graphPath_;
  std::string backupDir_;
  Probe graphHealth_;
  Probe eventBusHealth_;
  // Created on first use; following the stored job until ShutdownScheduler.
  std::shared_ptr<scheduler::Scheduler> sched_;
  bool running_ = false;
  bool shutdown_ = false;
  std::mutex mu_;
};

std::shared_ptr<OpsService> NewOpsService(db::Database db, log::Logger logger, std::shared_ptr<const config::Config> cfg,
                                          OpsOptions options = {});
// The status of the first "overall" record, else "healthy".
std::string OverallStatus(const std::vector<HealthRecord>& records);
vantri::Status AutoMigrate(const ctx::Context& c, const db::Session& s);

}  // namespace vantri::brennic::ops
