/*
 * Reads and writes tool_definitions through the caller's session and keeps no state between calls.
 * Single rows are found, merged and switched by name.
 */
#include "products/ostrel/tools/store.h"

#include "platform/db/crud.h"

namespace vantri::ostrel::tools {

Result<std::vector<model::ToolDefinition>> ListDefinitions(const ctx::Context& c, const db::Session& s) {
  // The empty condition selects every row.
  return db::Find<model::ToolDefinition>(c, s, "", {}, {.order_by = "name ASC"});
}

Result<std::optional<model::ToolDefinition>> FindDefinition(const ctx::Context& c, const db::Session& s,
                                                            const std::string& name) {
  return db::First<model::ToolDefinition>(c, s, "name = ?", {name});
}

Status UpsertDefinition(const ctx::Context& c, const db::Session& s, model::ToolDefinition& row,
                        const std::vector<std::string>& columns) {
  // "name" decides whether a row already exists; columns limits only what is overwritten then, not
  // what an insert writes.
  return db::Upsert(c, s, row, {"name"}, columns);
}

Result<int64_t> SetDefinitionEnabled(const ctx::Context& c, const db::Session& s, const std::string& name,
                                     bool enabled) {
  // Raw SQL, so updated_at has to be set here by hand.
  VT_TRY(auto res, s.Exec(c, "UPDATE tool_definitions SET enabled = ?, updated_at = ? WHERE name = ?",
                          {enabled, db::detail::NowForWrite(), name}));
  // An unknown name is no error: it gives 0.
  return res.rows_affected;
}

}  // namespace vantri::ostrel::tools
