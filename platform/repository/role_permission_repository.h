// Permissions held by roles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"
#include "platform/repository/key.h"

namespace vantri::repository {

// The row-by-row interface to role permissions. Each write stands alone here; a caller that has to
// swap a role's whole set uses RolePermissionReplacer, so that a failure halfway doesn't leave the
// role with part of its permissions.
class RolePermissionRepository {
 public:
  virtual ~RolePermissionRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::RolePermission& permission) = 0;
  // By id, or every row matching a selection of column values.
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  // Not limited to a permission type, so it also removes rows that a replacement would keep.
  virtual Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  // The resource names ("table.column") of the COLUMN_ACCESS rows of every
  // role the user holds; a column granted twice is listed twice.
  virtual Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context& ctx,
                                                                     const std::string& user_id) = 0;
  virtual Result<std::optional<model::RolePermission>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  // The type is matched in the query together with the role, so a role's complete set takes one
  // call per type.
  virtual Result<std::vector<model::RolePermission>> GetByRoleIDAndPermissionType(
      const ctx::Context& ctx, uint64_t role_id, const std::string& permission_type) = 0;
  virtual Result<std::vector<model::RolePermission>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::RolePermission& permission) = 0;
};

// Replaces a role's TABLE_ACCESS, COLUMN_ACCESS and ROW_LEVEL_FILTER rows in
// one transaction; answers the inserted rows with their ids and times.
class RolePermissionReplacer {
 public:
  // Virtual, so that an object held through this interface alone is destroyed as the class it
  // really is.
  virtual ~RolePermissionReplacer() = default;
  // On failure the error comes back instead of the rows and the earlier permissions stay, since
  // deletion and insertion share the transaction.
  virtual Result<std::vector<model::RolePermission>> ReplaceRolePermissionsTx(
      const ctx::Context& ctx, uint64_t role_id, std::vector<model::RolePermission> permissions) = 0;
};

// Implements both interfaces over the same database handle, so one object can serve a caller that
// needs either of them.
class rolePermissionRepositoryImpl final : public RolePermissionRepository, public RolePermissionReplacer {
 public:
  explicit rolePermissionRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::RolePermission& permission) override;
  Status Delete(const ctx::Context& ctx, const Key& id) override;
  Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) override;
  Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context& ctx,
                                                             const std::string& user_id) override;
  Result<std::optional<model::RolePermission>> GetByID(const ctx::Context& ctx, const Key& id) override;
  Result<std::vector<model::RolePermission>> GetByRoleIDAndPermissionType(
      const ctx::Context& ctx, uint64_t role_id, const std::string& permission_type) override;
  Result<std::vector<model::RolePermission>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Update(const ctx::Context& ctx, model::RolePermission& permission) override;

  Result<std::vector<model::RolePermission>> ReplaceRolePermissionsTx(
      const ctx::Context& ctx, uint64_t role_id, std::vector<model::RolePermission> permissions) override;

 private:
  // The only state: nothing read is cached here, so each call queries the database again.
  db::Database db_;
};

// Returns the concrete type, which converts to a shared pointer of either interface.
std::shared_ptr<rolePermissionRepositoryImpl> NewRolePermissionRepository(db::Database db);

}  // namespace vantri::repository
