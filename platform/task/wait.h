// A request that submits a background task and waits a bounded time for
// it: the task's outcome when it ends in time, else its id while it still
// runs. Without a manager, or when the manager refuses the task, the runner
// runs inside the request.
//
//   TaskOutcome out = SubmitAndWait(tasks.get(), c, "import_metadata", payload, user_id, runner,
//                                   kRequestWait, logger);
//   if (out.accepted) ...;  // still running: answer 202 with out.task_id
//   else if (out.err) ...;
//   else answer MergeTaskID(out.result, out.task_id);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"

namespace vantri::task {

// How long a request waits for the task it submitted.
inline constexpr std::chrono::milliseconds kRequestWait = std::chrono::seconds(15);

// What SubmitAndWait gives back.
struct TaskOutcome {
  std::optional<Json> result;  // none when the runner gave none
  Error err;                   // null when the task ended without error
  std::string task_id;         // empty when the runner ran in the request
  bool accepted = false;       // still running after the wait
};

// What a request that waits shares with the task it submitted. The
// wrapper keeps the outcome of the first run of each task id until the
// request names its own task (Submit may hand the task to a worker before
// it answers); from then on it keeps only that task's outcome, once.
class HandOver : public std::enable_shared_from_this<HandOver> {
 public:
  struct Outcome {
    std::optional<Json> result;
    Error err;
  };
  // Runs `runner` (a thrown exception becomes an error), hands the outcome
  // over and returns it to the task manager.
  Runner Wrap(Runner runner);
  // Names the request's task and waits up to `wait`, or until `stop`, for
  // its outcome; none when it did not come.
  std::optional<Outcome> Wait(const std::string& own_id, std::chrono::milliseconds wait, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any done_cv_;
  std::string own_id_;
  std::map<std::string, Outcome> done_;
};

// The runner inside the caller: a task record that is not stored (type and
// payload text only), progress reports ignored, a thrown exception turned
// into an error.
TaskOutcome RunAtOnce(const ctx::Context& c, const std::string& task_type, const std::optional<Json>& payload,
                      const Runner& runner);

// Submits the task created by `created_by` with `runner` for this run and
// waits up to `wait` (or until the request's context stops) for its outcome.
// Without a manager, or when Submit fails (logged as a warning with the
// type and the error), the runner runs at once in the caller.
TaskOutcome SubmitAndWait(Manager* tasks, const ctx::Context& c, const std::string& task_type,
                          const std::optional<Json>& payload, const std::string& created_by, Runner runner,
                          std::chrono::milliseconds wait, const log::Logger& logger);

// The answer of a task that ended in time: the members of an object result
// (anything else contributes nothing) and "task_id", which overrides a
// member of that name.
Json MergeTaskID(const std::optional<Json>& result, const std::string& task_id);

}  // namespace vantri::task
