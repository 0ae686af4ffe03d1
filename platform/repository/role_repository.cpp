/*
 * Stores roles and, when a role object carries permissions, saves those along with it in one
 * transaction. Deletion comes in two forms, the role's row alone or the row with its dependents.
 * The free functions UpdateRoleIn and DeleteRoleIn do their work inside a transaction the caller
 * owns, and the class methods wrap them with a transaction and the access change notice.
 */
#include "platform/repository/role_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/related.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

// Every write here changes access state (see IdentityVersion).

using detail::DeleteWhere;
using detail::FindOrWrap;
using detail::FirstOrWrap;
using detail::WrapStatus;

std::shared_ptr<roleRepositoryImpl> NewRoleRepository(db::Database db) {
  return std::make_shared<roleRepositoryImpl>(std::move(db));
}

Status roleRepositoryImpl::Create(const ctx::Context& ctx, model::Role& role) {
  // The lambda is called at once, so both return paths yield one status, which AccessChanged
  // receives only after the transaction has ended.
  return detail::AccessChanged([&]() -> Status {
    if (!detail::CarriesPermissions(role)) return db::Insert(ctx, db_, role);
    return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
      // The role goes in first because permission rows refer to it by role_id; if saving them
      // fails, the role is rolled back too.
      VT_CHECK(db::Insert(ctx, tx, role));
      return detail::SaveRolePermissions(ctx, tx, role);
    });
  }());
}

Status roleRepositoryImpl::Update(const ctx::Context& ctx, model::Role& role) {
  return detail::AccessChanged([&]() -> Status {
    if (!detail::CarriesPermissions(role)) return db::Update(ctx, db_, role);
    return db_.Transaction(ctx, [&](db::Tx& tx) -> Status { return UpdateRoleIn(ctx, tx, role); });
  }());
}

// Doesn't call AccessChanged, since the caller's transaction may still roll back; whoever commits
// it reports the change, as ChangeRoleUnlessBound does with IdentityChanged.
Status UpdateRoleIn(const ctx::Context& ctx, const db::Tx& tx, model::Role& role) {
  VT_CHECK(db::Update(ctx, tx, role));
  if (!detail::CarriesPermissions(role)) return {};
  return detail::SaveRolePermissions(ctx, tx, role);
}

// Issues no statement for permissions, bindings or policy links; DeleteRoleCascadeTx does.
Status roleRepositoryImpl::Delete(const ctx::Context& ctx, uint64_t id) {
  return detail::AccessChanged([&]() -> Status {
    return DeleteWhere<model::Role>(ctx, db_, "id = ?", {id});
  }());
}

Result<std::optional<model::Role>> roleRepositoryImpl::GetByID(const ctx::Context& ctx, uint64_t id) {
  return FirstOrWrap<model::Role>(ctx, db_, "failed to get role by ID: ", "id = ?", {id});
}

Result<std::optional<model::Role>> roleRepositoryImpl::GetByName(const ctx::Context& ctx, const std::string& name) {
  return FirstOrWrap<model::Role>(ctx, db_, "failed to get role by name: ", "role_name = ?", {name});
}

Result<std::vector<model::Role>> roleRepositoryImpl::List(const ctx::Context& ctx, int limit, int offset) {
  return detail::ListRows<model::Role>(ctx, db_, limit, offset);
}

Result<std::vector<model::Role>> roleRepositoryImpl::GetAll(const ctx::Context& ctx) {
  return FindOrWrap<model::Role>(ctx, db_, "failed to get all roles: ", "");
}

Status roleRepositoryImpl::DeleteRoleCascadeTx(const ctx::Context& ctx, uint64_t role_id) {
  return detail::AccessChanged([&]() -> Status {
    return db_.Transaction(ctx, [&](db::Tx& tx) -> Status { return DeleteRoleIn(ctx, tx, role_id); });
  }());
}

// Dependent rows go before the role, so that a foreign key on them has no reason to refuse the
// last step. The first failure returns at once, and its prefix names the step. As in UpdateRoleIn,
// reporting the change is left to the caller.
Status DeleteRoleIn(const ctx::Context& ctx, const db::Tx& tx, uint64_t role_id) {
  VT_CHECK(WrapStatus("failed to delete role permissions: ",
                      DeleteWhere<model::RolePermission>(ctx, tx, "role_id = ?", {role_id})));
  VT_CHECK(WrapStatus("failed to delete user role bindings: ",
                      DeleteWhere<model::UserRole>(ctx, tx, "role_id = ?", {role_id})));
  VT_CHECK(WrapStatus("failed to delete role RLS policy mappings: ",
                      DeleteWhere<model::RoleRLSPolicy>(ctx, tx, "role_id = ?", {role_id})));
  return WrapStatus("failed to delete role: ", DeleteWhere<model::Role>(ctx, tx, "id = ?", {role_id}));
}

}  // namespace vantri::repository
