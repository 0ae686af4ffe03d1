#include "platform/repository/user_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/related.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

using detail::FindOrWrap;
using detail::FirstOrWrap;

std::shared_ptr<userRepositoryImpl> NewUserRepository(db::Database db) {
  return std::make_shared<userRepositoryImpl>(std::move(db));
}

Status userRepositoryImpl::Create(const ctx::Context& ctx, model::User& user) {
  if (user.Roles.empty()) return db::Insert(ctx, db_, user);
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Insert(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  });
}

Status userRepositoryImpl::Update(const ctx::Context& ctx, model::User& user) {
  if (user.Roles.empty()) return db::Save(ctx, db_, user);
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Save(ctx, tx, user));
    return detail::SaveUserRoles(ctx, tx, user);
  });
}

Status userRepositoryImpl::Delete(const ctx::Context& ctx, const std::string& id) {
  return detail::DeleteWhere<model::User>(ctx, db_, "id = ?", {id});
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
  auto r = db_.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = ?", {true, id});
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::UnlockUserAccount(const ctx::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx, "UPDATE users SET is_locked = ?, failed_login_attempts = ? WHERE id = ?", {false, 0, id});
  if (!r) return Fail(r.error());
  return {};
}

Status userRepositoryImpl::DeleteUserCascadeTx(const ctx::Context& ctx, const std::string& user_id) {
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_CHECK(detail::WrapStatus("failed to delete user role bindings: ",
                                detail::DeleteWhere<model::UserRole>(ctx, tx, "user_id = ?", {user_id})));
    return detail::WrapStatus("failed to delete user: ",
                              detail::DeleteWhere<model::User>(ctx, tx, "id = ?", {user_id}));
  });
}

}  // namespace vantri::repository
