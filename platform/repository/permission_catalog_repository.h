// The permission catalogue read from the stored table and column catalogue.
#pragma once

#include <memory>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/role.h"
#include "platform/ierr/error.h"

namespace vantri::repository {

class permissionCatalogRepositoryImpl final : public domain::PermissionCatalogSource {
 public:
  explicit permissionCatalogRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  // Every catalogued table ordered by name, each with its column names in
  // name order; two queries whatever the number of tables.
  Result<std::vector<domain::PermissionCatalogTable>> ListTablesWithColumns(const ctx::Context& ctx) override;

 private:
  db::Database db_;
};

std::shared_ptr<permissionCatalogRepositoryImpl> NewPermissionCatalogRepository(db::Database db);

}  // namespace vantri::repository
