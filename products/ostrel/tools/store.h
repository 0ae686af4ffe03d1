// The rows of tool_definitions, one per tool name: the persistent side of
// the registry, written by the built-in registration and the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/ai_agents.h"

namespace vantri::ostrel::tools {

// Every row, by name ascending.
Result<std::vector<model::ToolDefinition>> ListDefinitions(const ctx::Context& c, const db::Session& s);
// The row of name; none when there is none.
Result<std::optional<model::ToolDefinition>> FindDefinition(const ctx::Context& c, const db::Session& s,
                                                            const std::string& name);
// Inserts row or, when a row of its name exists, overwrites exactly the
// listed columns of it (its other columns and both times stay).
Status UpsertDefinition(const ctx::Context& c, const db::Session& s, model::ToolDefinition& row,
                        const std::vector<std::string>& columns);
// The columns a saved definition overwrites.
inline const std::vector<std::string>& kSavedDefinitionColumns() {
  static const std::vector<std::string> cols{"description", "parameters_json", "is_dangerous", "is_write",
                                             "action_ref",  "permission",      "sandbox",      "enabled",
                                             "executor_type", "executor_config_json"};
  return cols;
}
// Sets enabled (and updated_at) of the rows of name; the number changed.
Result<int64_t> SetDefinitionEnabled(const ctx::Context& c, const db::Session& s, const std::string& name,
                                     bool enabled);

}  // namespace vantri::ostrel::tools
