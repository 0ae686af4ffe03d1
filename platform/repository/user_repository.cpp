#include "platform/repository/user_repository.h"

#include <atomic>

#include "platform/db/crud.h"
#include "platform/repository/related.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

using detail::FindOrWrap;
using detail::FirstOrWrap;

namespace {
std::atomic<uint64_t> identity_version{0};

// The outcome of a write, counted as a change of identity state.
template <class R>
R Changed(R outcome) {
  IdentityChanged();
  return outcome;
}
}  // namespace

uint64_t IdentityVersion() { return identity_version.load(std::memory_order_acquire); }
void IdentityChanged() { identity_version.fetch_add(1, std::memory_order_acq_rel); }

bool IsDuplicateKey(const Error& err) {
  for (Error e = err; e; e = e->Unwrap()) {
    auto dbe = std::dynamic_pointer_cast<const db::DatabaseError>(e);
    if (!dbe) continue;
    switch (dbe->dialect) {
      case db::Dialect::SQLite:
        if (dbe->code == "2067" || dbe->code == "1555") return true;  // UNIQUE, PRIMARYKEY
        break;
      case db::Dialect::Postgres:
        if (dbe->code == "23505") return true;
        break;
      case db::Dialect::MySQL:
        if (dbe->code == "1062") return true;  // ER_DUP_ENTRY
        break;
    }
  }
  return false;
}

std::shared_ptr<userRepositoryImpl> NewUserRepository(db::Database db) {
  return std::make_shared<userRepositoryImpl>(std::move(db));
}

Status userRepositoryImpl::Create(const ctx::Context& ctx, model::User& user) {
  if (user.Roles.empty()) return Changed(db::Insert(ctx, db_, user));
  return Changed(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Insert(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  }));
}

Status userRepositoryImpl::Update(const ctx::Context& ctx, model::User& user) {
  if (user.Roles.empty()) return Changed(db::Save(ctx, db_, user));
  return Changed(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Save(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  }));
}

Status userRepositoryImpl::Delete(const ctx::Context& ctx, const std::string& id) {
  return Changed(detail::DeleteWhere<model::User>(ctx, db_, "id = ?", {id}));
}

Result<std::vector<model::User>> userRepositoryImpl::GetAll(const ctx::Context& ctx) {
  return FindOrWrap<model::User>(ctx, db_, "failed to get all users: ", "");
}

Result<std::optional<model::User>> userRepositoryImpl::GetByID(const ctx::Context& ctx, const std::string& id) {
  return FirstOrWrap<model::User>(ctx, db_, "failed to get user by ID: ", "id = ?", {id});
}

Result<std::optional<model::User>> userRepositoryImpl::GetByUsername(const ctx::Context& ctx,
                                                                     const std::string& username) {
  constexpr std::string_view kFailed = "failed to get user by username: ";
  VT_TRY(auto user, FirstOrWrap<model::User>(ctx, db_, kFailed, "username = ?", {username}));
  if (!user) return user;
  VT_TRY(user->Roles, FindOrWrap<model::Role>(ctx, db_, kFailed, "user_roles.user_id = ?", {user->ID},
                                              {.joins = "JOIN user_roles ON roles.id = user_roles.role_id"}));
  return user;
}

Status userRepositoryImpl::IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx, "UPDATE users SET failed_login_attempts = failed_login_attempts + ? WHERE id = ?", {1, id});
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::LockUserAccount(const ctx::Context& ctx, const std::string& id) {
  auto r = Changed(db_.Exec(ctx, "UPDATE users SET is_locked = ?, locked_until = ? WHERE id = ?",
                            {true, db::Value(), id}));
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::LockUserAccountUntil(const ctx::Context& ctx, const std::string& id, Time until) {
  auto r = Changed(db_.Exec(ctx, "UPDATE users SET is_locked = ?, locked_until = ? WHERE id = ?", {true, until, id}));
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::UnlockUserAccount(const ctx::Context& ctx, const std::string& id) {
  auto r = Changed(db_.Exec(ctx,
                            "UPDATE users SET is_locked = ?, locked_until = ?, failed_login_attempts = ? WHERE id = ?",
                            {false, db::Value(), 0, id}));
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::DeleteUserCascadeTx(const ctx::Context& ctx, const std::string& user_id) {
  return Changed(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(detail::WrapStatus("failed to delete user role bindings: ",
                                detail::DeleteWhere<model::UserRole>(ctx, tx, "user_id = ?", {user_id})));
    return detail::WrapStatus("failed to delete user: ",
                              detail::DeleteWhere<model::User>(ctx, tx, "id = ?", {user_id}));
  }));
}

Result<std::optional<model::User>> userRepositoryImpl::GetWithRoles(const ctx::Context& ctx, const std::string& id) {
  constexpr std::string_view kFailed = "failed to get user with roles: ";
  auto rows = db_.Query(ctx,
                        "SELECT u.id, u.username, u.email, u.name, u.age, u.failed_login_attempts, u.is_locked, "
                        "u.locked_until, u.created_at, r.id, r.role_name FROM users u "
                        "LEFT JOIN user_roles ur ON ur.user_id = u.id LEFT JOIN roles r ON r.id = ur.role_id "
                        "WHERE u.id = ? ORDER BY r.id",
                        {id});
  if (!rows) return Fail(Wrap(std::string(kFailed), rows.error()));
  if (rows->empty()) return std::optional<model::User>();
  auto fail = [&](const Error& e) { return Fail(Wrap(std::string(kFailed), e)); };
  const db::Row& first = (*rows)[0];
  model::User u;
  auto text = [](const db::Row& row, size_t i) -> Result<std::optional<std::string>> {
    if (row.IsNull(i)) return std::optional<std::string>();
    VT_TRY(auto s, db::ToText(row[i]));
    return std::optional<std::string>(std::move(s));
  };
  {
    VT_TRY(auto v, text(first, 0));
    u.ID = v.value_or("");
  }
  {
    VT_TRY(auto v, text(first, 1));
    u.Username = v.value_or("");
  }
  VT_TRY(u.Email, text(first, 2));
  VT_TRY(u.Name, text(first, 3));
  if (!first.IsNull(4)) {
    auto age = db::ToInt(first[4]);
    if (!age) return fail(age.error());
    u.Age = *age;
  }
  if (!first.IsNull(5)) {
    auto n = db::ToInt(first[5]);
    if (!n) return fail(n.error());
    u.FailedLoginAttempts = *n;
  }
  if (!first.IsNull(6)) {
    auto locked = db::ToBool(first[6]);
    if (!locked) return fail(locked.error());
    u.IsLocked = *locked;
  }
  if (!first.IsNull(7)) {
    auto until = db::ToTime(first[7]);
    if (!until) return fail(until.error());
    u.LockedUntil = *until;
  }
  if (!first.IsNull(8)) {
    auto created = db::ToTime(first[8]);
    if (!created) return fail(created.error());
    u.CreatedAt = *created;
  }
  for (const db::Row& row : *rows) {
    if (row.IsNull(9)) continue;  // no role links
    auto role_id = db::ToInt(row[9]);
    if (!role_id) return fail(role_id.error());
    model::Role role;
    role.ID = static_cast<uint64_t>(*role_id);
    VT_TRY(auto name, text(row, 10));
    role.RoleName = name.value_or("");
    u.Roles.push_back(std::move(role));
  }
  return std::optional<model::User>(std::move(u));
}

}  // namespace vantri::repository
