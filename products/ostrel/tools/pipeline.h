// The one checked path every tool run takes, for the tool routes and the
// agents alike:
//
//   auto exec = tools::NewExecutor(registry, security, audit, logger);
//   auto run = exec->Execute(tools::WithUserID(c, user_id), "query_data", params);
//   if (run.Err) ...;   // run.Value may still hold a failed tool's data
//
// In order: look the tool up (404 TOOL_NOT_FOUND), refuse a disabled one
// (403 TOOL_DISABLED; the registry's EnabledNow, so the stored switch
// decides; 500 DB_ERROR when it cannot be read), check params against its schema (400
// INVALID_PARAMETERS), check the permission "tool:<name>:execute" of the
// context's tool user (403 TOOL_PERMISSION_DENIED; administrators pass; a
// context without a user holds no roles and is refused; a failing check
// refuses), warn about a dangerous tool, run it under the time limit
// (120 s) with crash containment (see tool.h), write one TOOL_EXECUTE audit
// record with its status, and measure the duration. Refusals take 0 ms and
// a missing or disabled tool (or an unread switch) leaves no audit record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/ostrel/tools/registry.h"
#include "products/ostrel/tools/tool.h"

namespace vantri::auth {
class PropertyAuthorizer;
}
namespace vantri::audit {
class AuditService;
}

namespace vantri::ostrel::tools {

inline constexpr std::chrono::milliseconds kDefaultToolTimeout = std::chrono::seconds(120);

// The settings of one run; options adjust it in the order given.
struct ExecuteConfig {
  std::chrono::milliseconds timeout = kDefaultToolTimeout;
};
using ExecuteOption = std::function<void(ExecuteConfig&)>;
// The tool call's time limit.
ExecuteOption WithTimeout(std::chrono::milliseconds timeout);

// The outcome of Execute.
struct Execution {
  // The tool's Data, also when it reported failure; null otherwise.
  Json Value{};
  // Whole milliseconds the tool ran; 0 for refusals.
  int64_t DurationMs = 0;
  // Null on success. Refusals and a failed result are QuendelErrors; a
  // tool's own error or crash is passed on as it is.
  Error Err{};
};

class Executor {
 public:
  // security and audit may be null: then the permission step is skipped,
  // and no record is written.
  Executor(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<auth::PropertyAuthorizer> security,
           std::shared_ptr<audit::AuditService> audit, log::Logger logger);

  // params: a JSON object (null counts as an empty one).
  Execution Execute(const ctx::Context& c, const std::string& name, const Json& params,
                    const std::vector<ExecuteOption>& options = {}) const;

 private:
  void logAudit(const ctx::Context& c, const std::string& user_id, const Json& details,
                const std::string& result) const;

  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<auth::PropertyAuthorizer> security_;
  std::shared_ptr<audit::AuditService> audit_;
  log::Logger logger_;
};

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<ToolRegistry> registry,
                                      std::shared_ptr<auth::PropertyAuthorizer> security,
                                      std::shared_ptr<audit::AuditService> audit, log::Logger logger);

// "tool:<name>:execute".
std::string toolExecutePermission(std::string_view name);
// Null when input (a JSON object) fits schema (null: anything fits);
// otherwise the message of the first mismatch.
Error validateParams(const ParameterSchema* schema, const Json& input);
// Whether value is accepted by the type name (see ParameterSchema).
bool matchType(const Json& value, std::string_view type);

}  // namespace vantri::ostrel::tools
