// Background tasks kept in the tasks table: a fixed pool of workers behind a
// queue of 1024 jobs, throttled progress, cancellation and recovery after a
// restart. A manager sees only the rows of its own product.
//
//   auto tasks = task::NewManager(db, "caldrin");
//   tasks->RegisterRunner("import_metadata", ImportRunner);
//   tasks->SetRegistry(process);
//   process->AddRecovery(ctx, "tasks", task::RecoveryOf(tasks));   // Restore now and at every pass
//   VT_TRY(task::Task t, tasks->Submit(c, "import_metadata", Json{{"source", id}}, user_id));
//   ...
//   tasks->Stop(ctx::Background().WithTimeout(5s));
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/task.h"
#include "platform/util/queue.h"

namespace vantri::task {

// Stores the progress (0 to 1) and message of a run, throttled; callable
// from any thread, never fails (write failures are logged).
using ReportFunc = std::function<void(double progress, std::string_view message)>;

// A task's work: the run's context (cancelled by Cancel and by Stop), the
// row as loaded when the run starts, and its report function. Returns the
// result (none for no result) or an error.
using Runner = std::function<Result<std::optional<Json>>(const ctx::Context&, const Task&, const ReportFunc&)>;

class Manager {
 public:
  Manager(db::Database db, std::string product, log::Logger logger, int workers);
  // Stops (without waiting for running work beyond its cancellation).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets or replaces the runner of a type.
  void RegisterRunner(const std::string& type, Runner runner);

  // Stores a queued row and hands the job to the workers without waiting.
  // A runner given here runs this task only; otherwise the type's
  // registered runner does.
  Result<Task> Submit(const ctx::Context& c, const std::string& type, const std::optional<Json>& payload,
                      const std::string& created_by, Runner runner = nullptr);

  // Rows this manager writes carry the registry's process id, and Restore
  // takes only rows whose process is gone. Set before Restore and Submit.
  void SetRegistry(std::shared_ptr<const instance::Registry> registry);

  // Recovery of the product's rows left by gone processes (all of them
  // without a registry): running ones become failed, queued ones are taken
  // over and queued again, oldest first. Rows of live processes of the
  // product are theirs. Nothing once stopped.
  Status Restore(const ctx::Context& c);

  Status Cancel(const ctx::Context& c, const std::string& id);
  Result<Task> Get(const ctx::Context& c, const std::string& id);
  // Newest first, with the status given (all when empty) and, when given,
  // only the rows created by `created_by`. limit <= 0 is 50, above 1000 is
  // 1000; a negative offset is 0.
  Result<std::vector<Task>> List(const ctx::Context& c, const std::string& status, int limit, int offset,
                                 const std::optional<std::string>& created_by = std::nullopt);

  // Refuses new work, waits (bounded by the context) for the workers to end,
  // then cancels every run still going. Safe to call more than once.
  void Stop(const ctx::Context& c);

  const std::string& Product() const { return product_; }

 private:
  struct Job {
    std::string id;
    Runner runner;  // only for this task
  };
  struct Reporter;

  void Dispatch(Job job);
  void WorkerLoop();
  void WaiterLoop();
  void RunJob(const Job& job);
  void Finish(const std::string& id, std::string_view status, const std::string& error, double progress,
              const std::optional<std::string>& result);
  void Report(Reporter& r, const std::string& id, double progress, std::string_view message);
  void Done();

  db::Database db_;
  const std::string product_;
  log::Logger logger_;
  const int max_concurrent_;
  util::BoundedQueue<Job> queue_{1024};
  const std::chrono::milliseconds progress_timeout_{500};
  const double progress_delta_ = 0.01;

  std::shared_ptr<const instance::Registry> registry_;
  std::string owner_;

  std::mutex mu_;  // cancels_ and runners_
  std::map<std::string, ctx::Context> cancels_;
  std::map<std::string, Runner> runners_;

  ctx::Context base_ctx_ = ctx::Background().WithCancel();
  std::stop_source done_;
  std::once_flag stop_once_;

  // Jobs that found the queue full, put into it by the waiter as room frees.
  std::mutex overflow_mu_;
  std::condition_variable_any overflow_cv_;
  std::deque<Job> overflow_;

  // Workers and the waiter still running.
  std::mutex wg_mu_;
  std::condition_variable_any wg_cv_;
  int wg_ = 0;

  std::vector<std::thread> threads_;
};

// A manager with `workers` workers (<= 0: 5), started at once; the default
// logger is the process logger.
std::shared_ptr<Manager> NewManager(db::Database db, std::string product, log::Logger logger = {}, int workers = 0);

// Restore of the manager as a step of its registry's recovery passes (after
// SetRegistry), so that a live instance fails the running tasks and runs
// the queued ones of a process that died:
//   process->AddRecovery(ctx, "tasks", task::RecoveryOf(tasks));
// The manager is held weakly.
instance::RecoveryStep RecoveryOf(const std::shared_ptr<Manager>& m);

}  // namespace vantri::task
