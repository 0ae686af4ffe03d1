/*
 * Stores users and their role links, and keeps the process-wide number by which readers notice
 * that cached access state is stale. Writes to user rows, links and locks run first and then pass
 * their outcome through Changed, which raises the number; the two methods that touch just the
 * failure count leave it alone. Reads wrap errors with a prefix naming the operation and return an
 * empty optional for a missing user. Lock changes are single UPDATE statements whose conditions
 * settle races between writers.
 */
#include "platform/repository/user_repository.h"

#include <atomic>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/identity_version.h"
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
  // Runs after the write has finished, because the argument is evaluated before the call. Raised
  // earlier, the number could be read by someone who then loads the old rows and takes them for
  // current. A failed write is counted too, which costs a reader no more than a needless reload.
  IdentityChanged();
  return outcome;
}
}  // namespace

uint64_t IdentityVersion() {
  // A change reported by the poll raises the number before it is read below, so the caller already
  // gets the new one.
  if (detail::PollIdentityVersions()) IdentityChanged();
  return identity_version.load(std::memory_order_acquire);
}
void IdentityChanged() { identity_version.fetch_add(1, std::memory_order_acq_rel); }

bool IsDuplicateKey(const Error& err) { return db::IsUniqueViolation(err); }

std::shared_ptr<userRepositoryImpl> NewUserRepository(db::Database db) {
  return std::make_shared<userRepositoryImpl>(std::move(db));
}

Status userRepositoryImpl::Create(const ctx::Context& ctx, model::User& user) {
  // Without roles one statement is enough; with roles the user and its links are stored together
  // or not at all.
  if (user.Roles.empty()) return Changed(db::Insert(ctx, db_, user));
  return Changed(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Insert(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  }));
}

Status userRepositoryImpl::Update(const ctx::Context& ctx, model::User& user) {
  // An empty Roles list means "nothing to link", not "remove the links": this path writes the user
  // alone.
  if (user.Roles.empty()) return Changed(db::Update(ctx, db_, user));
  return Changed(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Update(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  }));
}

Result<bool> userRepositoryImpl::UpdateFields(const ctx::Context& ctx, const model::User& user,
                                              const std::vector<std::string>& columns) {
  // An error returns here; past this line a count of 0 means that no row was matched.
  VT_TRY(int64_t n, Changed(db::UpdateFields(ctx, db_, user, columns)));
  return n > 0;
}

Status userRepositoryImpl::Delete(const ctx::Context& ctx, const std::string& id) {
  // Deletes from users only; DeleteUserCascadeTx is the method that also removes the role links.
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
  // Filters on the id just read, not on the name. A failure here fails the whole call, so a user
  // is never returned as if it had no roles.
  VT_TRY(user->Roles, FindOrWrap<model::Role>(ctx, db_, kFailed, "user_roles.user_id = ?", {user->ID},
                                              {.joins = "JOIN user_roles ON roles.id = user_roles.role_id"}));
  return user;
}

Status userRepositoryImpl::IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) {
  // The database does the addition, so two failed logins at once take a count of 3 to 5; reading
  // and writing back here could lose one of them. An unknown id matches no row and is no error.
  auto r = db_.Exec(ctx, "UPDATE users SET failed_login_attempts = failed_login_attempts + ? WHERE id = ?", {1, id});
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::LockUserAccount(const ctx::Context& ctx, const std::string& id) {
  // db::Value() is NULL: a lock that had an end loses it and stays until it is lifted.
  auto r = Changed(db_.Exec(ctx, "UPDATE users SET is_locked = ?, locked_until = ? WHERE id = ?",
                            {true, db::Value(), id}));
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::LockUserAccountUntil(const ctx::Context& ctx, const std::string& id, Time until) {
  // An administrator's lock (no end) set meanwhile is never shortened.
  auto r = Changed(db_.Exec(ctx,
                            "UPDATE users SET is_locked = ?, locked_until = ? WHERE id = ? AND "
                            "(is_locked = ? OR locked_until IS NOT NULL)",
                            {true, until, id, false}));
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> userRepositoryImpl::LiftLockEndingAt(const ctx::Context& ctx, const std::string& id, Time until) {
  // The old end is part of the condition: if the caller saw a lock until 10:00 and another writer
  // has since set 10:30, no row matches, the newer lock stays and the result is false.
  auto r = Changed(db_.Exec(ctx,
                            "UPDATE users SET is_locked = ?, locked_until = ?, failed_login_attempts = ? WHERE id = ? "
                            "AND is_locked = ? AND locked_until = ?",
                            {false, db::Value(), 0, id, true, until}));
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

Status userRepositoryImpl::ResetFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx, "UPDATE users SET failed_login_attempts = ? WHERE id = ?", {0, id});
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
    // Links go before the user, so that a foreign key on them cannot refuse the second delete. An
    // error in either step undoes both.
    VT_CHECK(detail::WrapStatus("failed to delete user role bindings: ",
                                detail::DeleteWhere<model::UserRole>(ctx, tx, "user_id = ?", {user_id})));
    return detail::WrapStatus("failed to delete user: ",
                              detail::DeleteWhere<model::User>(ctx, tx, "id = ?", {user_id}));
  }));
}

Result<std::optional<model::User>> userRepositoryImpl::GetWithRoles(const ctx::Context& ctx, const std::string& id) {
  constexpr std::string_view kFailed = "failed to get user with roles: ";
  // One row per role, with the user's columns repeated in each. The LEFT JOINs keep a user without
  // roles as a single row whose role columns are NULL, so an empty result means that the user does
  // not exist.
  auto rows = db_.Query(ctx,
                        "SELECT u.id, u.username, u.email, u.name, u.age, u.failed_login_attempts, u.is_locked, "
                        "u.locked_until, u.created_at, r.id, r.role_name FROM users u "
                        "LEFT JOIN user_roles ur ON ur.user_id = u.id LEFT JOIN roles r ON r.id = ur.role_id "
                        "WHERE u.id = ? ORDER BY r.id",
                        {id});
  if (!rows) return Fail(Wrap(std::string(kFailed), rows.error()));
  if (rows->empty()) return std::optional<model::User>();
  // field = conv(row[i]) unless the value is NULL.
  auto read = [](const db::Row& row, size_t i, auto conv, auto& field) -> Status {
    if (row.IsNull(i)) return {};
    auto v = conv(row[i]);
    if (!v) return Fail(v.error());
    field = std::move(*v);
    return {};
  };
  const db::Row& first = (*rows)[0];
  model::User u;
  // The indexes follow the SELECT list: 0 to 8 are the user, 9 and 10 the role. Once a conversion
  // fails, st stops the later reads and the error is returned below.
  Status st = read(first, 0, db::ToText, u.ID);
  if (st) st = read(first, 1, db::ToText, u.Username);
  if (st) st = read(first, 2, db::ToText, u.Email);
  if (st) st = read(first, 3, db::ToText, u.Name);
  if (st) st = read(first, 4, db::ToInt, u.Age);
  if (st) st = read(first, 5, db::ToInt, u.FailedLoginAttempts);
  if (st) st = read(first, 6, db::ToBool, u.IsLocked);
  if (st) st = read(first, 7, db::ToTime, u.LockedUntil);
  if (st) st = read(first, 8, db::ToTime, u.CreatedAt);
  for (size_t r = 0; st && r < rows->size(); ++r) {
    const db::Row& row = (*rows)[r];
    if (row.IsNull(9)) continue;  // no role links
    model::Role role;
    int64_t role_id = 0;
    st = read(row, 9, db::ToInt, role_id);
    if (st) st = read(row, 10, db::ToText, role.RoleName);
    role.ID = static_cast<uint64_t>(role_id);
    u.Roles.push_back(std::move(role));
  }
  if (!st) return Fail(Wrap(std::string(kFailed), st.error()));
  return std::optional<model::User>(std::move(u));
}

}  // namespace vantri::repository
