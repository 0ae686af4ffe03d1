// Data-source request checks and the bounded wait for background tasks
// started from a request.
//
//   TaskOutcome out = submitAndWaitTaskFor(server, c, "import_metadata", payload, runner, kTaskWait);
//   if (out.accepted) ...;  // still running: answer 202 with out.task_id
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "platform/domain/datasource.h"
#include "products/ostrel/server/server.h"


namespace vantri::ostrel::server {

// How long a request waits for the task it submitted.
inline constexpr std::chrono::milliseconds kTaskWait = std::chrono::seconds(15);

// The accepted data-source types and the check of a request's base
// (platform/domain/datasource.h).
inline const std::set<std::string>& validDataSourceTypes() { return domain::ValidDataSourceTypes(); }
inline std::string validateDataSourceBase(const domain::DataSourceBase& base) {
  return domain::ValidateDataSourceBase(base);
}

// What a request that waits shares with the task it submitted. The
// wrapper keeps the outcome of the first run of each task id until the
// request names its own task (Submit may hand the task to a worker before
// it answers); from then on it keeps only that task's outcome, once.
class taskHandOver : public std::enable_shared_from_this<taskHandOver> {
 public:
  struct Outcome {
    std::optional<Json> result;
    Error err;
  };
  // Runs `runner` (a thrown exception becomes an error), hands the outcome
  // over and returns it to the task manager.
  task::Runner Wrap(task::Runner runner);
  // Names the request's task and waits up to `wait`, or until `stop`, for
  // its outcome; none when it did not come.
  std::optional<Outcome> Wait(const std::string& own_id, std::chrono::milliseconds wait, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any done_cv_;
  std::string own_id_;
  std::map<std::string, Outcome> done_;
};

// Server::submitAndWaitTask with the wait given: the task's outcome when it
// ends within `wait`, else accepted with its id.
TaskOutcome submitAndWaitTaskFor(Server& s, http::Context& c, const std::string& task_type,
                                 const std::optional<Json>& payload, task::Runner runner,
                                 std::chrono::milliseconds wait);

// Server::handleImportMetadata with the wait given.
void importMetadataWithWait(Server& s, http::Context& c, std::chrono::milliseconds wait);

}  // namespace vantri::ostrel::server
