/*
 * Stores row-level security policies and the links that attach them to roles. Each write passes
 * its outcome through detail::AccessChanged before answering, while reads go straight to the
 * shared query helpers. A new write method has to be wrapped in the same way, or its change would
 * bypass that step. The two repositories work on separate tables, and neither opens a transaction,
 * so a policy and its links are written independently.
 */
#include "platform/repository/rls_policy_repository.h"

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/statements.h"
#include "platform/repository/user_repository.h"

namespace vantri::repository {

using detail::FindOrWrap;
using detail::FirstOrWrap;

std::shared_ptr<rowLevelSecurityPolicyRepositoryImpl> NewRowLevelSecurityPolicyRepository(db::Database db) {
  return std::make_shared<rowLevelSecurityPolicyRepositoryImpl>(std::move(db));
}

std::shared_ptr<roleRLSPolicyRepositoryImpl> NewRoleRLSPolicyRepository(db::Database db) {
  return std::make_shared<roleRLSPolicyRepositoryImpl>(std::move(db));
}

// The write is the argument of AccessChanged, so it has finished, well or badly, before that
// function runs.
Status rowLevelSecurityPolicyRepositoryImpl::Create(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) {
  return detail::AccessChanged(db::Insert(ctx, db_, policy));
}

Status rowLevelSecurityPolicyRepositoryImpl::Update(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) {
  return detail::AccessChanged(db::Update(ctx, db_, policy));
}

Result<bool> rowLevelSecurityPolicyRepositoryImpl::UpdateFields(const ctx::Context& ctx,
                                                                const model::RowLevelSecurityPolicy& policy,
                                                                const std::vector<std::string>& columns) {
  // AccessChanged wraps the whole result and VT_TRY unpacks it afterwards; the other way round, a
  // failed update would return without passing through it.
  VT_TRY(int64_t n, detail::AccessChanged(db::UpdateFields(ctx, db_, policy, columns)));
  // The row count becomes a yes or no: false means that the update ran without error but counted
  // no row.
  return n > 0;
}

Status rowLevelSecurityPolicyRepositoryImpl::Delete(const ctx::Context& ctx, const Key& id) {
  return detail::AccessChanged(detail::DeleteByKey<model::RowLevelSecurityPolicy>(ctx, db_, id));
}

// A missing policy is an empty optional, not an error; the message prefix is for failed queries.
// Callers must therefore check both the result and the optional.
Result<std::optional<model::RowLevelSecurityPolicy>> rowLevelSecurityPolicyRepositoryImpl::GetByID(
    const ctx::Context& ctx, const Key& id) {
  return detail::FirstByKeyOrWrap<model::RowLevelSecurityPolicy>(ctx, db_, "failed to get RLS policy by ID: ", id);
}

Result<std::optional<model::RowLevelSecurityPolicy>> rowLevelSecurityPolicyRepositoryImpl::GetByPolicyName(
    const ctx::Context& ctx, const std::string& name) {
  return FirstOrWrap<model::RowLevelSecurityPolicy>(ctx, db_, "failed to get RLS policy by name: ",
                                                    "policy_name = ?", {name});
}

Result<std::vector<model::RowLevelSecurityPolicy>> rowLevelSecurityPolicyRepositoryImpl::List(const ctx::Context& ctx,
                                                                                              int limit, int offset) {
  return detail::ListRows<model::RowLevelSecurityPolicy>(ctx, db_, limit, offset);
}

// A plain insert, unlike Update below: a link that is already stored makes it fail on the
// duplicate key.
Status roleRLSPolicyRepositoryImpl::Create(const ctx::Context& ctx, model::RoleRLSPolicy& link) {
  return detail::AccessChanged(db::Insert(ctx, db_, link));
}

// Adds the link when absent and leaves a stored one as it is; no existing row is rewritten. For a
// role 1 linked to policy 2, updating with policy 3 adds a second link and keeps the first, so
// replacing a link also takes a Delete.
Status roleRLSPolicyRepositoryImpl::Update(const ctx::Context& ctx, model::RoleRLSPolicy& link) {
  return detail::AccessChanged(db::InsertOrIgnore(ctx, db_, link));
}

Status roleRLSPolicyRepositoryImpl::Delete(const ctx::Context& ctx, const Key& id) {
  return detail::AccessChanged(detail::DeleteByKey<model::RoleRLSPolicy>(ctx, db_, id));
}

// Removes the role's links and leaves the policies themselves in place. A role without links is no
// error.
Status roleRLSPolicyRepositoryImpl::DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) {
  return detail::AccessChanged(detail::DeleteWhere<model::RoleRLSPolicy>(ctx, db_, "role_id = ?", {role_id}));
}

Result<std::optional<model::RoleRLSPolicy>> roleRLSPolicyRepositoryImpl::GetByID(const ctx::Context& ctx,
                                                                                 const Key& id) {
  return detail::FirstByKeyOrWrap<model::RoleRLSPolicy>(ctx, db_, "failed to get role RLS policy by ID: ", id);
}

// A role without links gives an empty vector. No order is requested, so callers must not rely on
// one.
Result<std::vector<model::RoleRLSPolicy>> roleRLSPolicyRepositoryImpl::GetByRoleID(const ctx::Context& ctx,
                                                                                   uint64_t role_id) {
  return FindOrWrap<model::RoleRLSPolicy>(ctx, db_, "failed to get role RLS policies by role ID: ", "role_id = ?",
                                          {role_id});
}

Result<std::vector<model::RoleRLSPolicy>> roleRLSPolicyRepositoryImpl::List(const ctx::Context& ctx, int limit,
                                                                            int offset) {
  return detail::ListRows<model::RoleRLSPolicy>(ctx, db_, limit, offset);
}

}  // namespace vantri::repository
