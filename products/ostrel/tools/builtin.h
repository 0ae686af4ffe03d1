// The five tools the AI product ships, registered at start-up:
//   query_data              a read-only statement on a data source under the
//                           caller's row and column policies
//   get_table_schema        the catalogued structure of one table
//   nlq_to_sql              SQL for a question, not run
//   execute_caldrin_action  an ontology action of the data platform, with the
//                           caller's token (the one tool that writes)
//   get_doc                 the product documentation
//
//   tools::Deps deps{.DB = db, .ConnectorCache = cache, ..., .DefaultDataSourceName = "ostrel_demo_warehouse"};
//   VT_CHECK(tools::RegisterBuiltins(deps, *registry));
//
// With a database each tool has its row in tool_definitions and the stored
// enabled flags are copied into the registry, so a tool an administrator
// switched off stays off after a restart; the database becomes the
// registry's store, so each run follows the stored switch (see EnabledNow).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_agents.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/tools/registry.h"

namespace vantri::datasource {
class ConnectorCacheService;
class DataCatalogService;
class DataSourceService;
}  // namespace vantri::datasource
namespace vantri::auth {
class SecurityService;
class UserStateCache;
}  // namespace vantri::auth
namespace vantri::audit {
class AuditService;
}
namespace vantri::llm {
class LLMService;
}
namespace vantri::ostrel::oag {
class Client;
}

namespace vantri::ostrel::tools {

class ActionRefValidator;

struct Deps {
  // Invalid: the tools are registered but not recorded.
  db::Database DB{};
  std::shared_ptr<datasource::ConnectorCacheService> ConnectorCache{};
  std::shared_ptr<datasource::DataCatalogService> Catalog{};
  std::shared_ptr<datasource::DataSourceService> DataSourceSvc{};
  std::shared_ptr<auth::SecurityService> Security{};
  // Carried; the pipeline audits.
  std::shared_ptr<audit::AuditService> Audit{};
  // Behind the personal-data guard.
  std::shared_ptr<llm::LLMService> LLM{};
  std::string DefaultDataSourceName{};
  std::shared_ptr<tools::ActionRefValidator> ActionRefValidator{};
  std::shared_ptr<oag::Client> OAGClient{};
  std::optional<log::Logger> Logger{};
  // What query_data shares with the question pipeline's runner: the stored
  // users and their roles (without them nobody may query), the masking of
  // sensitive columns, the statement time limit and result budgets.
  std::shared_ptr<auth::UserStateCache> UserStates{};
  std::shared_ptr<nlq::ResultMasker> Masker{};
  nlq::ExecutorOptions QueryOptions{};
  // Documentation roots of get_doc; all empty: ResolveRoots at each call.
  std::string StoryRoot{}, ManualsRoot{}, FrontendRoot{};
};

Status RegisterBuiltins(const Deps& deps, ToolRegistry& registry);

// Copies the enabled flag of every tool_definitions row into the registry.
Status SyncEnabledFromDB(const ctx::Context& c, const db::Session& db, ToolRegistry& registry);

// The row written for a built-in tool.
model::ToolDefinition builtinDefinition(const Tool& tool);

// Value conversions of the built-in tools.
std::string inputString(const Json& input, const std::string& key);
int64_t toInt(const Json& value, int64_t fallback);
uint64_t toUint(const Json& value);
std::string dataSourceIDFromInput(const Json& input);

}  // namespace vantri::ostrel::tools
