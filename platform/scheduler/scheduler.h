// The cron engine of a product server: named jobs on cron expressions, one
// run of a job at a time, every run recorded in scheduler_runs and one row
// per job in scheduler_jobs, both owned by the product that built the
// scheduler.
//
//   VT_CHECK(scheduler::AutoMigrate(ctx, db));
//   auto sched = scheduler::New(db, "caldrin");
//   sched->Start();
//   VT_CHECK(sched->Register("audit:archive", "0 3 * * *", [](const ctx::Context& c, const std::string& run_id) {
//     return ArchiveOnce(c);
//   }));
//   ...
//   sched->Stop(ctx::Background().WithTimeout(5s));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "platform/scheduler/clock.h"
#include "platform/scheduler/cron.h"
#include "platform/scheduler/errors.h"
#include "platform/scheduler/records.h"

namespace vantri::scheduler {

// A job's work: the run's context (never cancelled for cron firings, the
// caller's for RunOnce) and the run id.
using JobFunc = std::function<Status(const ctx::Context&, const std::string& run_id)>;

// Creates or completes scheduler_jobs, scheduler_runs and scheduler_ticks
// ("SCHED_MIGRATE_ERROR").
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// Claims `tick` of a product's job for this process: true for exactly one
// of the processes of the database that claim it (and never again for that
// tick or an earlier one). scheduler_ticks must exist (AutoMigrate).
Result<bool> ClaimTick(const ctx::Context& c, const db::Session& s, const std::string& product,
                       const std::string& name, int64_t tick);
// The same for ticks `interval` apart (in the ticks' unit) read off a wall
// clock: a stored tick more than an interval ahead of `tick` was claimed
// before the clock was set back; it no longer blocks, and the step is
// logged.
Result<bool> ClaimTick(const ctx::Context& c, const db::Session& s, const std::string& product,
                       const std::string& name, int64_t tick, int64_t interval, const log::Logger& logger);

// For a loop that every process of a product runs at a fixed interval: true
// in the one process that claims the current interval of the clock (counted
// from the epoch), false in the others and when the database cannot be
// reached (logged). A process that wakes twice within an interval it
// claimed claims the next one: its own loop never loses a pass to a window
// edge. The default clock is the system clock.
std::function<bool()> IntervalGate(db::Database db, std::string product, std::string name,
                                   std::chrono::milliseconds interval, log::Logger logger = {},
                                   std::shared_ptr<const Clock> clock = nullptr);

// The work of stored jobs that another process registered: called with a
// job's name, it gives the job's function, or none when the name is not (or
// no longer) one of this process's jobs.
using JobMaker = std::function<JobFunc(const std::string& name)>;

// Several processes of a product may share one database: a cron firing
// runs only in the process that claims its tick (ClaimTick), and only while
// the job's stored row is there and enabled; a job removed by another
// process is dropped here at its next firing, a job whose stored
// expression changed is rescheduled with it. While started, the scheduler
// reads the stored rows every few seconds: it follows what other processes
// changed (removed jobs, expressions, the on/off flag) and takes up the
// stored jobs that a maker (Follow) gives work for. With a process
// registry, a run marks its job's row as running in this process, and no
// process starts a run of the job while a live one's mark is there.
class Scheduler {
 public:
  ~Scheduler();  // stops firing; runs in progress go on
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers or replaces a job; a stored off flag is kept.
  Status Register(const std::string& name, const std::string& spec, JobFunc fn);
  Status Unregister(const std::string& name);
  // Switches a job's firing on or off; the flag is stored.
  Status Enable(const std::string& name, bool on);
  // Stored jobs whose names begin with `prefix` and that this process has
  // not registered get their work from `make` (at the next reading of the
  // rows).
  void Follow(std::string prefix, JobMaker make);
  // Reads the stored rows now, as a started scheduler does every few
  // seconds: what the makers give work for runs from now on.
  void Sync();
  // The registry of the product's live processes: runs are marked with its
  // id, and a mark of a process that is gone does not block.
  void SetRegistry(std::shared_ptr<const instance::Registry> registry);

  void Start();
  // Stops firing, then waits (bounded by the context) for the runs in
  // progress; they are not cancelled.
  void Stop(const ctx::Context& c);

  // Runs the job now in this thread (trigger "manual") and returns its run
  // id; the error is the refusal or the job's own error. When the job itself
  // failed, `run_id` (if given) receives the id of its run.
  Result<std::string> RunOnce(const ctx::Context& c, const std::string& name, std::string* run_id = nullptr);

  // The product's jobs by name, with the status of each one's latest run.
  Result<std::vector<JobInfo>> ListJobs(const ctx::Context& c);
  // Runs newest first; an empty job name lists every job's runs. limit <= 0
  // is 50, above 500 is 500; a negative offset is 0.
  Result<std::vector<SchedulerRun>> ListRuns(const ctx::Context& c, const std::string& job_name, int limit,
                                             int offset);

  struct State;

 private:
  friend std::shared_ptr<Scheduler> New(db::Database, std::string, log::Logger, std::shared_ptr<const Clock>);
  explicit Scheduler(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

// A stopped scheduler over db for the product's rows; the default logger is
// the process logger, the default clock the system clock.
std::shared_ptr<Scheduler> New(db::Database db, std::string product, log::Logger logger = {},
                               std::shared_ptr<const Clock> clock = nullptr);

}  // namespace vantri::scheduler
