/*
 * Stores the permission rows of roles and answers which columns a user may see through the roles
 * the user holds. Reads go straight to the database handle and add a prefix to some errors, while
 * each write passes its status through detail::AccessChanged, so a new write needs that wrapper
 * too. Replacing a role's permissions is the one operation here made of several statements, and it
 * runs them in one transaction.
 */
#include "platform/repository/role_permission_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/statements.h"
#include "platform/repository/user_repository.h"

namespace vantri::repository {

using detail::FindOrWrap;
using detail::FirstOrWrap;

std::shared_ptr<rolePermissionRepositoryImpl> NewRolePermissionRepository(db::Database db) {
  return std::make_shared<rolePermissionRepositoryImpl>(std::move(db));
}

Status rolePermissionRepositoryImpl::Create(const ctx::Context& ctx, model::RolePermission& permission) {
  return detail::AccessChanged(db::Insert(ctx, db_, permission));
}

Status rolePermissionRepositoryImpl::Update(const ctx::Context& ctx, model::RolePermission& permission) {
  return detail::AccessChanged(db::Update(ctx, db_, permission));
}

Status rolePermissionRepositoryImpl::Delete(const ctx::Context& ctx, const Key& id) {
  return detail::AccessChanged(detail::DeleteByKey<model::RolePermission>(ctx, db_, id));
}

// Takes the role's rows of every permission type, unlike ReplaceRolePermissionsTx, which deletes
// by type as well.
Status rolePermissionRepositoryImpl::DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) {
  return detail::AccessChanged(detail::DeleteWhere<model::RolePermission>(ctx, db_, "role_id = ?", {role_id}));
}

// Joins on role_id alone and never reads the roles table. With "t.a" granted by role 1 and "t.a"
// and "t.b" by role 2, a user holding both gets three entries, in no fixed order; a user without
// bindings gets an empty list, not an error.
Result<std::vector<std::string>> rolePermissionRepositoryImpl::GetAllowedColumnsByUserID(const ctx::Context& ctx,
                                                                                         const std::string& user_id) {
  auto rows = db_.Query(ctx,
                        "SELECT role_permissions.resource_name FROM role_permissions "
                        "JOIN user_roles ON role_permissions.role_id = user_roles.role_id "
                        "WHERE user_roles.user_id = ? AND role_permissions.permission_type = ?",
                        {user_id, model::PermissionTypeColumnAccess});
  constexpr std::string_view kFailed = "failed to get allowed columns by user ID: ";
  if (!rows) return Fail(Wrap(kFailed, rows.error()));
  std::vector<std::string> columns;
  columns.reserve(rows->size());
  for (const db::Row& row : *rows) {
    auto name = db::ToText(row[0]);
    // One unreadable name fails the whole call, so a caller never takes a partial list for the
    // full one.
    if (!name) return Fail(Wrap(kFailed, name.error()));
    columns.push_back(std::move(*name));
  }
  return columns;
}

Result<std::optional<model::RolePermission>> rolePermissionRepositoryImpl::GetByID(const ctx::Context& ctx,
                                                                                   const Key& id) {
  return detail::FirstByKeyOrWrap<model::RolePermission>(ctx, db_, "failed to get role permission by ID: ", id);
}

Result<std::vector<model::RolePermission>> rolePermissionRepositoryImpl::GetByRoleIDAndPermissionType(
    const ctx::Context& ctx, uint64_t role_id, const std::string& permission_type) {
  return FindOrWrap<model::RolePermission>(ctx, db_, "failed to get role permissions by role ID and type: ",
                                           "role_id = ? AND permission_type = ?", {role_id, permission_type});
}

Result<std::vector<model::RolePermission>> rolePermissionRepositoryImpl::List(const ctx::Context& ctx, int limit,
                                                                              int offset) {
  return detail::ListRows<model::RolePermission>(ctx, db_, limit, offset);
}

// role_id only selects the rows to delete: the new rows are inserted with the role id they already
// carry, so the caller sets it beforehand. AccessChanged gets the status after the transaction has
// ended.
Result<std::vector<model::RolePermission>> rolePermissionRepositoryImpl::ReplaceRolePermissionsTx(
    const ctx::Context& ctx, uint64_t role_id, std::vector<model::RolePermission> permissions) {
  VT_CHECK(detail::AccessChanged(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // Rows of any other permission type survive the replacement.
    db::List kinds{std::string(model::PermissionTypeTableAccess), std::string(model::PermissionTypeColumnAccess),
                   std::string(model::PermissionTypeRowLevelFilter)};
    VT_CHECK(detail::WrapStatus("failed to delete existing role permissions: ",
                                detail::DeleteWhere<model::RolePermission>(
                                    ctx, tx, "role_id = ? AND permission_type IN ?", {role_id, std::move(kinds)})));
    // An empty list is a valid request: the deletion commits and the role is left without rows of
    // these types.
    if (permissions.empty()) return {};
    return detail::WrapStatus("failed to create role permissions: ", db::InsertMany(ctx, tx, permissions));
  })));
  return permissions;
}

}  // namespace vantri::repository
