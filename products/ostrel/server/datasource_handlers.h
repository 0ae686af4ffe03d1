// Data-source request checks and the bounded wait for background tasks
// started from a request.
//
//   TaskOutcome out = submitAndWaitTaskFor(server, c, "import_metadata", payload, runner, kTaskWait);
//   if (out.accepted) ...;  // still running: answer 202 with out.task_id
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "products/ostrel/server/server.h"

namespace vantri::domain {
struct DataSourceBase;
}

namespace vantri::ostrel::server {

// How long a request waits for the task it submitted.
inline constexpr std::chrono::milliseconds kTaskWait = std::chrono::seconds(15);

// The accepted data-source types, upper case.
const std::set<std::string>& validDataSourceTypes();

// "" when the base is acceptable, else the refusal text.
std::string validateDataSourceBase(const domain::DataSourceBase& base);

// Server::submitAndWaitTask with the wait given: the task's outcome when it
// ends within `wait`, else accepted with its id.
TaskOutcome submitAndWaitTaskFor(Server& s, http::Context& c, const std::string& task_type,
                                 const std::optional<Json>& payload, task::Runner runner,
                                 std::chrono::milliseconds wait);

// Server::handleImportMetadata with the wait given.
void importMetadataWithWait(Server& s, http::Context& c, std::chrono::milliseconds wait);

}  // namespace vantri::ostrel::server
