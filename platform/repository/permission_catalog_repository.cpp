/*
 * Builds the permission catalogue in memory from two ordered reads, grouping the columns by table
 * id and then walking the tables in name order. If either read fails, the call ends with that
 * error and no partial catalogue.
 */
#include "platform/repository/permission_catalog_repository.h"

#include <map>

#include "platform/db/crud.h"
#include "platform/model/catalog.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

std::shared_ptr<permissionCatalogRepositoryImpl> NewPermissionCatalogRepository(db::Database db) {
  return std::make_shared<permissionCatalogRepositoryImpl>(std::move(db));
}

Result<std::vector<domain::PermissionCatalogTable>> permissionCatalogRepositoryImpl::ListTablesWithColumns(
    const ctx::Context& ctx) {
  VT_TRY(auto tables, detail::FindOrWrap<model::TableSchema>(ctx, db_, "failed to list table schemas: ", "", {},
                                                             {.order_by = "table_name, id"}));
  VT_TRY(auto columns, detail::FindOrWrap<model::ColumnSchema>(ctx, db_, "failed to list column schemas: ", "", {},
                                                               {.order_by = "table_schema_id, column_name"}));
  // Columns arrive sorted by name within each table id, and push_back keeps that order, so no
  // later sort is needed.
  std::map<uint64_t, std::vector<std::string>> by_table;
  for (auto& c : columns) by_table[c.TableSchemaID].push_back(std::move(c.ColumnName));
  std::vector<domain::PermissionCatalogTable> out;
  out.reserve(tables.size());
  for (auto& t : tables) {
    domain::PermissionCatalogTable entry;
    entry.TableName = std::move(t.TableName);
    // A table without columns is still listed, with an empty Columns; columns whose id matches no
    // table are dropped.
    if (auto it = by_table.find(t.ID); it != by_table.end()) entry.Columns = std::move(it->second);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vantri::repository
