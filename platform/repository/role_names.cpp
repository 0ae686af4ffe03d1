#include "platform/repository/role_names.h"

#include <algorithm>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::repository {

namespace {

// The rows of the program's kind replaced by `names`, blank ones left out.
Status replaceNames(const ctx::Context& ctx, const db::Tx& tx, std::string_view program, std::string_view kind,
                    const std::vector<std::string>& names) {
  VT_CHECK(db::Delete<model::GuardedRoleName>(ctx, tx, "program = ? AND kind = ?",
                                              {std::string(program), std::string(kind)}));
  for (const std::string& name : names) {
    if (text::TrimUnicodeSpace(name).empty()) continue;
    model::GuardedRoleName row{.Program = std::string(program), .Kind = std::string(kind), .RoleName = name};
    VT_CHECK(db::InsertOrIgnore(ctx, tx, row));
  }
  return {};
}

// The kind of the holder rows, which no reader of the names takes for a
// guard (rbac::ToGuardedNames reads "administrator" and "policy" only).
constexpr std::string_view kHolderKind = "lock";

}  // namespace

Status RecordGuardedRoleNames(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                              std::string_view kind, const std::vector<std::string>& names) {
  return db.Transaction(ctx, [&](db::Tx& tx) -> Status { return replaceNames(ctx, tx, program, kind, names); });
}

Status RecordListedGuardedRoleNames(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                                    std::string_view kind,
                                    const std::function<Result<std::vector<std::string>>(const db::Tx&)>& list) {
  model::GuardedRoleName holder{
      .Program = std::string(program), .Kind = std::string(kHolderKind), .RoleName = std::string(kind)};
  for (bool made = false;; made = true) {
    bool missing = false;
    VT_CHECK(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      // The lock comes first, so that the listing (MySQL's snapshot
      // included) sees what the last holder of the lock committed.
      VT_TRY(int64_t held, db::CountLocked(ctx, tx, model::GuardedRoleName::TableName(),
                                           "program = ? AND kind = ? AND role_name = ?",
                                           {holder.Program, holder.Kind, holder.RoleName}));
      if (held == 0) {
        missing = true;
        return {};
      }
      VT_TRY(auto names, list(tx));
      return replaceNames(ctx, tx, program, kind, names);
    }));
    if (!missing) return {};
    if (made)
      return Fail(NewError("guarded role names: the holder row of " + holder.Program + "/" + holder.RoleName +
                           " is gone"));
    // Made outside a transaction: inside, MySQL's shared lock of a holder
    // made meanwhile would deadlock two records taking it.
    VT_CHECK(db::InsertOrIgnore(ctx, db, holder));
  }
}

Status RecordAdministratorRoleName(const ctx::Context& ctx, const db::Database& db, std::string_view program,
                                   std::string_view configured) {
  std::string name(text::TrimUnicodeSpace(configured));
  return RecordGuardedRoleNames(ctx, db, program, model::GuardedRoleKindAdministrator,
                                {name.empty() ? std::string("admin") : std::string(configured)});
}

Result<std::vector<model::GuardedRoleName>> ListGuardedRoleNames(const ctx::Context& ctx, const db::Session& s) {
  return db::Find<model::GuardedRoleName>(ctx, s, "", {});
}

Result<int64_t> CountRoleBindings(const ctx::Context& ctx, const db::Session& s, uint64_t role_id) {
  return db::Count<model::UserRole>(ctx, s, "role_id = ?", {role_id});
}


Result<UserDeletion> DeleteUserKeepingLastBindings(const ctx::Context& ctx, const db::Database& db,
                                                   const std::string& user_id, std::vector<uint64_t> kept_roles) {
  std::sort(kept_roles.begin(), kept_roles.end());
  kept_roles.erase(std::unique(kept_roles.begin(), kept_roles.end()), kept_roles.end());
  UserDeletion out;
  VT_CHECK(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
    out = {};
    for (uint64_t role_id : kept_roles) {
      VT_CHECK(db::LockRow(ctx, tx, "roles", role_id));
      VT_TRY(int64_t held, db::CountLocked(ctx, tx, "user_roles", "user_id = ? AND role_id = ?", {user_id, role_id}));
      if (held == 0) continue;
      VT_TRY(int64_t n, db::CountLocked(ctx, tx, "user_roles", "role_id = ?", {role_id}));
      if (n <= 1) {
        out = {.outcome = UserDeletion::kLastBinding, .role_id = role_id};
        return {};
      }
    }
    VT_CHECK(db::Delete<model::UserRole>(ctx, tx, "user_id = ?", {user_id}));
    VT_TRY(int64_t n, db::Delete<model::User>(ctx, tx, "id = ?", {user_id}));
    out.outcome = n > 0 ? UserDeletion::kDeleted : UserDeletion::kNoUser;
    return {};
  }));
  if (out.outcome == UserDeletion::kDeleted) IdentityChanged();
  return out;
}

Result<BindingRemoval> RemoveUserRoleKeepingLast(const ctx::Context& ctx, const db::Database& db,
                                                 const std::string& user_id, uint64_t role_id, bool keep_last) {
  BindingRemoval out = BindingRemoval::kNoBinding;
  VT_CHECK(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
    if (keep_last) {
      VT_CHECK(db::LockRow(ctx, tx, "roles", role_id));
      VT_TRY(int64_t held, db::CountLocked(ctx, tx, "user_roles", "user_id = ? AND role_id = ?", {user_id, role_id}));
      if (held == 0) return {};
      VT_TRY(int64_t n, db::CountLocked(ctx, tx, "user_roles", "role_id = ?", {role_id}));
      if (n <= 1) {
        out = BindingRemoval::kLastBinding;
        return {};
      }
    }
    VT_TRY(int64_t n, db::Delete<model::UserRole>(ctx, tx, "user_id = ? AND role_id = ?", {user_id, role_id}));
    out = n > 0 ? BindingRemoval::kRemoved : BindingRemoval::kNoBinding;
    return {};
  }));
  if (out == BindingRemoval::kRemoved) IdentityChanged();
  return out;
}

namespace {

// The role's row, locked until the transaction ends; nullopt when gone.
// The lock comes first, so that the read (MySQL's snapshot included) sees
// what the last holder of the lock committed.
Result<std::optional<model::Role>> lockedRole(const ctx::Context& ctx, const db::Tx& tx, uint64_t role_id) {
  VT_CHECK(db::LockRow(ctx, tx, "roles", role_id));
  return db::First<model::Role>(ctx, tx, "id = ?", {role_id});
}

}  // namespace

Result<RoleChange> ChangeRoleUnlessBound(const ctx::Context& ctx, const db::Database& db, uint64_t role_id,
                                         bool keep_bound, const std::function<Status(const db::Tx&)>& change) {
  RoleChange out = RoleChange::kNoRole;
  VT_CHECK(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
    out = RoleChange::kNoRole;
    VT_TRY(auto role, lockedRole(ctx, tx, role_id));
    if (!role) return {};
    if (keep_bound) {
      VT_TRY(int64_t n, db::CountLocked(ctx, tx, "user_roles", "role_id = ?", {role_id}));
      if (n > 0) {
        out = RoleChange::kBound;
        return {};
      }
    }
    VT_CHECK(change(tx));
    out = RoleChange::kChanged;
    return {};
  }));
  if (out == RoleChange::kChanged) IdentityChanged();
  return out;
}

Result<std::optional<model::Role>> AssignRoleLocked(const ctx::Context& ctx, const db::Database& db,
                                                    const std::string& user_id, uint64_t role_id) {
  std::optional<model::Role> out;
  Status done = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_TRY(out, lockedRole(ctx, tx, role_id));
    if (!out) return {};
    model::UserRole link;
    link.UserID = user_id;
    link.RoleID = role_id;
    VT_CHECK(db::Insert(ctx, tx, link));
    // The user as it stands now, held until the binding commits: a deletion
    // of the user committed meanwhile takes the binding back (where no
    // foreign key refuses it), one after this removes the binding with it.
    VT_TRY(int64_t user, db::CountLocked(ctx, tx, "users", "id = ?", {user_id}));
    if (user == 0) return Fail(AssigneeGone());
    return {};
  });
  if (!done) {
    if (Is(done.error(), AssigneeGone()) || IsDuplicateKey(done.error())) return Fail(done.error());
    // A foreign key refused the binding of a user deleted meanwhile.
    auto still = db::Count<model::User>(ctx, db, "id = ?", {user_id});
    if (still && *still == 0) return Fail(AssigneeGone());
    return Fail(done.error());
  }
  if (out) IdentityChanged();
  return out;
}

const Error& AssigneeGone() {
  static const Error gone = NewError("the user of the binding is gone");
  return gone;
}

}  // namespace vantri::repository
