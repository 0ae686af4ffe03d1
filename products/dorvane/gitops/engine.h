// The sync engine: turns the declarations under a sync target's path of its
// repository folder into desired states of the hub, records every sync and
// rollback in sync_history, and runs the scheduled targets by cron.
//
//   auto engine = gitops::NewSyncEngine(ds_svc, ds_repo, repos, targets, history, gate, logger);
//   auto run = engine->Sync(ctx, target_id, "manual", "alice");
//   if (!run) return fail(c, run.Err);        // run.History: the failed entry, when one was written
//   auto sched = engine->StartScheduler(ctx);  // one job per active "scheduled" target
//   engine->ReloadScheduledTargets(ctx);       // after a target changes
//
// The scheduled targets are jobs "gitops:sync:<id>" of the program's shared
// scheduler (platform/scheduler): with several instances on one database
// each tick syncs in one of them, and targets that another instance
// scheduled after this one started are taken up from the stored jobs.
//
// A sync registers each declaration (or reuses the desired state of the same
// name); under policy "auto" each new or still-draft one whose approval is
// not pending passes the security gate, for the target's project, and is
// activated. A rollback re-registers the desired states an earlier entry
// recorded and activates the copies, each after the same gate. A refusal of
// the gate ends the run with the gate's error (403 for a policy's deny).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/scheduler/cron.h"
#include "platform/scheduler/scheduler.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/gitops/snapshot.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::gitops {

// Decides whether a declaration may become active in a project; an error
// refuses. The hub's deployment gate has the same one operation, so one
// adapter serves both.
using SecurityGateEvaluator = hub::DeploymentGate;

inline constexpr const char* kTriggerManual = "manual";
inline constexpr const char* kTriggerScheduled = "scheduled";
inline constexpr const char* kTriggerWebhook = "webhook";
inline constexpr const char* kTriggerRollback = "rollback";

// The outcome of a sync or rollback: the entry it wrote (none when it
// failed before writing one) and its error (null on success).
struct SyncRun {
  std::optional<SyncHistory> History{};
  Error Err{};
  explicit operator bool() const { return !Err; }
};

struct SyncEngineOptions {
  // The size budget of each repository snapshot (LocalRepo::MaxBytes).
  int64_t SnapshotMaxBytes = kDefaultSnapshotMaxBytes;
  // The scheduler that runs the scheduled targets, over the program's
  // database (and its instance registry); none: targets are not scheduled.
  std::shared_ptr<scheduler::Scheduler> Scheduler{};
};

// The scheduler job of a target.
std::string SyncJobName(uint64_t target_id);

// Five cron fields (minute first), optionally after "TZ=<zone> " or
// "CRON_TZ=<zone> ", or a descriptor ("@daily", "@every 5m", ...).
Result<scheduler::SchedulePtr> ParseCron(std::string_view expr);

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  SyncEngine(std::shared_ptr<hub::DesiredStateService> ds_svc, std::shared_ptr<hub::DesiredStateRepository> ds_repo,
             std::shared_ptr<GitRepositoryRepository> repo_repo, std::shared_ptr<SyncTargetRepository> target_repo,
             std::shared_ptr<SyncHistoryRepository> history_repo, std::shared_ptr<SecurityGateEvaluator> gate,
             log::Logger logger, SyncEngineOptions options = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Installs the gate that syncs and rollbacks consult (none: every
  // activation passes); safe while runs go on.
  void SetSecurityGate(std::shared_ptr<SecurityGateEvaluator> gate);

  SyncRun Sync(const ctx::Context& c, uint64_t target_id, const std::string& trigger_type,
               const std::string& triggered_by) const;
  SyncRun Rollback(const ctx::Context& c, uint64_t history_id, const std::string& triggered_by) const;

  // Registers the scheduled targets with the scheduler of the options and
  // starts it; it runs for the engine's life. None without one.
  std::shared_ptr<scheduler::Scheduler> StartScheduler(const ctx::Context& c);
  // Rebuilds the scheduler's jobs from the database (stored jobs of targets
  // no longer scheduled are removed, for every instance); nothing before
  // StartScheduler.
  void ReloadScheduledTargets(const ctx::Context& c);
  // The target ids this process registered a job for, ascending.
  std::vector<uint64_t> ScheduledTargets() const;

  Result<std::vector<SyncTarget>> ResolveSyncTargetsForRepo(const ctx::Context& c, uint64_t repo_id) const;

 private:
  std::shared_ptr<SecurityGateEvaluator> gate() const;
  // Inserts the run's entry, "running" from now.
  Result<SyncHistory> startRun(const ctx::Context& c, uint64_t target_id, const std::string& trigger_type,
                               const std::string& triggered_by) const;
  // The entry as Complete wrote it.
  static void completed(SyncHistory& h, const JSON& summary, const std::string& commit_sha,
                        const std::string& commit_msg);
  // The log texts of a failure routine; run: none for a rollback.
  struct FailureLog {
    const char* status;
    const char* finish;
    const char* run;
  };
  // Records the failure in the entry and returns it with its error.
  SyncRun failRun(SyncHistory h, const std::string& text, const Error& cause, const FailureLog& log) const;
  SyncRun failSync(SyncHistory h, const std::string& text, const Error& cause = nullptr) const;
  SyncRun failRollback(SyncHistory h, const std::string& text, const Error& cause = nullptr) const;
  // Writes the items handled before a gate refusal into the failed entry.
  void backfillSummary(SyncHistory& h, const std::vector<OperationSummaryItem>& items) const;
  void registerScheduledLocked(const ctx::Context& c);
  // The job of a target: a sync while the target is still active and
  // scheduled.
  scheduler::JobFunc syncJob(uint64_t target_id) const;
  // The target's job when the target is scheduled with a valid expression.
  scheduler::JobFunc followJob(const std::string& name) const;

  std::shared_ptr<hub::DesiredStateService> dsSvc_;
  std::shared_ptr<hub::DesiredStateRepository> dsRepo_;
  std::shared_ptr<GitRepositoryRepository> repoRepo_;
  std::shared_ptr<SyncTargetRepository> targetRepo_;
  std::shared_ptr<SyncHistoryRepository> historyRepo_;
  mutable std::mutex gateMu_;
  std::shared_ptr<SecurityGateEvaluator> securityGate_;
  log::Logger logger_;
  SyncEngineOptions options_;

  mutable std::mutex schedMu_;
  std::shared_ptr<scheduler::Scheduler> sched_;
  // Target id -> the expression registered for it.
  std::map<uint64_t, std::string> schedEntries_;
};

std::shared_ptr<SyncEngine> NewSyncEngine(std::shared_ptr<hub::DesiredStateService> ds_svc,
                                          std::shared_ptr<hub::DesiredStateRepository> ds_repo,
                                          std::shared_ptr<GitRepositoryRepository> repo_repo,
                                          std::shared_ptr<SyncTargetRepository> target_repo,
                                          std::shared_ptr<SyncHistoryRepository> history_repo,
                                          std::shared_ptr<SecurityGateEvaluator> gate, log::Logger logger,
                                          SyncEngineOptions options = {});

}  // namespace vantri::dorvane::gitops
