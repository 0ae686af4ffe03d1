// The role names the programs sharing one database give a meaning beyond
// their permissions (table guarded_role_names): each program records its
// configured administrator role names at start and the roles its access
// policies name whenever they change, so that the role routes of every
// program keep those roles for the suite's administrator without knowing
// the others' configuration.
//
//   VT_CHECK(repository::RecordGuardedRoleNames(c, db, "brennic", model::GuardedRoleKindAdministrator, {"intel_admin"}));
//   VT_TRY(auto rows, repository::ListGuardedRoleNames(c, db));
//   VT_TRY(auto gone, repository::RemoveUserRoleKeepingLast(c, db, user_id, role_id, /*keep_last=*/true));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"

namespace vantri::repository {

// Replaces the names the program recorded under the kind with `names`
// (blank ones left out), in one transaction.
Status RecordGuardedRoleNames(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                              std::string_view kind, const std::vector<std::string>& names);
// As RecordGuardedRoleNames, with the names `list` reads inside the same
// transaction, after a lock of the kind's holder row (a row of its own
// under the kind "lock", made when missing) that every such record of the
// program and kind takes first: of two records at once, on any instances,
// the later one reads what the earlier one committed, so that an earlier
// listing never overwrites a later one.
Status RecordListedGuardedRoleNames(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                                    std::string_view kind,
                                    const std::function<Result<std::vector<std::string>>(const db::Tx&)>& list);
// Records the program's configured administrator role name
// (`app.admin_role_name`; "admin" when blank), at start.
Status RecordAdministratorRoleName(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                                   std::string_view configured);
// Every recorded row, of every program (the holder rows of kind "lock"
// that RecordListedGuardedRoleNames takes included).
Result<std::vector<model::GuardedRoleName>> ListGuardedRoleNames(const ctx::Context& ctx, const db::Session& s);

// What RemoveUserRoleKeepingLast did.
enum class BindingRemoval { kRemoved, kNoBinding, kLastBinding };
// Deletes the binding (user, role). With keep_last the role's only
// remaining binding stays (kLastBinding); the role's bindings are counted
// (as they stand now, db::CountLocked) and deleted under a lock of the
// role's row, so two removals at once never take the last two.
Result<BindingRemoval> RemoveUserRoleKeepingLast(const ctx::Context& ctx, const db::Database& db,
                                                 const std::string& user_id, uint64_t role_id, bool keep_last);
// What DeleteUserKeepingLastBindings did; `role_id` names the role whose
// last binding the user holds (kLastBinding).
struct UserDeletion {
  enum Outcome { kDeleted, kNoUser, kLastBinding } outcome = kNoUser;
  uint64_t role_id = 0;
};
// Deletes the user and its role links in one transaction, unless the user
// holds the only remaining binding of one of `kept_roles`. Those roles'
// rows are locked (in id order) while their bindings are counted, as
// RemoveUserRoleKeepingLast does, so two deletions, or a deletion and a
// removal, at once never take a role's last two bindings.
Result<UserDeletion> DeleteUserKeepingLastBindings(const ctx::Context& ctx, const db::Database& db,
                                                   const std::string& user_id, std::vector<uint64_t> kept_roles);
// What ChangeRoleUnlessBound did.
enum class RoleChange { kChanged, kNoRole, kBound };
// Runs `change` in one transaction with the role's row locked, unless the
// role is gone (kNoRole) or, with keep_bound, users hold it (kBound; the
// bindings counted as they stand now, db::CountLocked). AssignRoleLocked
// takes the same lock, so no binding is made between the count and the
// change (a deletion or a renaming of an administrator role).
Result<RoleChange> ChangeRoleUnlessBound(const ctx::Context& ctx, const db::Database& db, uint64_t role_id,
                                         bool keep_bound, const std::function<Status(const db::Tx&)>& change);
// Binds the user to the role under the role's row lock, as
// ChangeRoleUnlessBound takes it; the role as stored then, or nullopt when
// it is gone (nothing written). A binding that exists fails as a duplicate
// key (IsDuplicateKey); a user that is gone (deleted meanwhile, also while
// the binding was written) fails as AssigneeGone(), nothing written.
Result<std::optional<model::Role>> AssignRoleLocked(const ctx::Context& ctx, const db::Database& db,
                                                    const std::string& user_id, uint64_t role_id);
const Error& AssigneeGone();
// The number of users bound to the role.
Result<int64_t> CountRoleBindings(const ctx::Context& ctx, const db::Session& s, uint64_t role_id);

}  // namespace vantri::repository
