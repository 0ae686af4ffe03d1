// Data-source request checks and the bounded wait for background tasks
// started from a request.
//
//   TaskOutcome out = submitAndWaitTaskFor(server, c, "import_metadata", payload, runner, kTaskWait);
//   if (out.accepted) ...;  // still running: answer 202 with out.task_id
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/datasource/metadata_service.h"
#include "platform/domain/datasource.h"
#include "platform/task/wait.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/server.h"


namespace vantri::ostrel::server {

// How long a request waits for the task it submitted.
inline constexpr std::chrono::milliseconds kTaskWait = task::kRequestWait;

// The accepted data-source types and the check of a request's base
// (platform/domain/datasource.h).
inline const std::set<std::string>& validDataSourceTypes() { return domain::ValidDataSourceTypes(); }
inline std::string validateDataSourceBase(const domain::DataSourceBase& base) {
  return domain::ValidateDataSourceBase(base);
}

// Server::submitAndWaitTask with the wait given: the task's outcome when it
// ends within `wait`, else accepted with its id.
TaskOutcome submitAndWaitTaskFor(Server& s, http::Context& c, const std::string& task_type,
                                 const std::optional<Json>& payload, task::Runner runner,
                                 std::chrono::milliseconds wait);

// Server::handleImportMetadata with the wait given. Descriptions written
// by the model (ai_generate_descriptions=true) are for administrators.
void importMetadataWithWait(Server& s, http::Context& c, std::chrono::milliseconds wait);

// Sample rows on their way into the metadata prompt: registered sensitive
// columns masked, then every text cell through the personal-data
// sanitiser. Fails closed: a failed read of the registrations or a failed
// sanitising stops the import. `hash_key` keys the hash method, as in
// answers.
datasource::SampleGuard newSampleGuard(std::shared_ptr<ostrel::security::Service> sec,
                                       std::shared_ptr<auth::SecurityService> pii, std::vector<std::uint8_t> hash_key);

}  // namespace vantri::ostrel::server
