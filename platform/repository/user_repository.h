// Users and their role links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"

namespace vantri::repository {

// A number that grows after every stored change of access state made
// through the repositories of this package in this process: users, roles,
// role links, role permissions (column grants among them), row policies
// and their links to roles. Readers that keep access state in memory
// compare it to the number they read before loading, so a change is seen
// at once. Stores of access state kept elsewhere (column policies) call
// IdentityChanged after each write.
uint64_t IdentityVersion();
void IdentityChanged();

namespace detail {
// The outcome of a write, counted as a change of access state.
template <class R>
R AccessChanged(R outcome) {
  IdentityChanged();
  return outcome;
}
}  // namespace detail

// A stored unique or primary-key constraint refused the row (SQLite,
// PostgreSQL, MySQL), anywhere in the error's chain.
bool IsDuplicateKey(const Error& err);

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Inserts the user (created_at written back) and links the roles it
  // carries, inserting those that have no row yet.
  virtual Status Create(const ctx::Context& ctx, model::User& user) = 0;
  virtual Status Delete(const ctx::Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<model::User>> GetAll(const ctx::Context& ctx) = 0;
  virtual Result<std::optional<model::User>> GetByID(const ctx::Context& ctx, const std::string& id) = 0;
  // The user with its Roles (each without permissions).
  virtual Result<std::optional<model::User>> GetByUsername(const ctx::Context& ctx, const std::string& username) = 0;
  // Adds 1 to failed_login_attempts in the database itself.
  virtual Status IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) = 0;
  // A lock that stays until lifted (locked_until cleared).
  virtual Status LockUserAccount(const ctx::Context& ctx, const std::string& id) = 0;
  // A lock that lifts itself at `until`; stores without that column lock
  // for good. A lock without an end (an administrator's) is kept as it is.
  virtual Status LockUserAccountUntil(const ctx::Context& ctx, const std::string& id, Time until) {
    (void)until;
    return LockUserAccount(ctx, id);
  }
  // Clears the lock, its end and the failure count in one statement.
  virtual Status UnlockUserAccount(const ctx::Context& ctx, const std::string& id) = 0;
  // Clears the lock and the count only while the lock is still the one
  // that ends at `until`; false when another change came first.
  virtual Result<bool> LiftLockEndingAt(const ctx::Context& ctx, const std::string& id, Time until) {
    (void)until;
    VT_CHECK(UnlockUserAccount(ctx, id));
    return true;
  }
  // Sets the failure count to 0, the lock left as it is.
  virtual Status ResetFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) {
    return UnlockUserAccount(ctx, id);
  }
  // Writes every column under the id and links the carried roles as
  // Create does: for a record this writer owns whole. A change of some
  // fields of a stored user writes those (UpdateFields), so that what
  // another writer changed meanwhile stays.
  virtual Status Update(const ctx::Context& ctx, model::User& user) = 0;
  // Writes only the named columns (the values `user` holds) of the row
  // under user.ID in one statement; false when no row has the id. A store
  // that cannot write single columns fails.
  virtual Result<bool> UpdateFields(const ctx::Context& ctx, const model::User& user,
                                    const std::vector<std::string>& columns) {
    (void)ctx;
    (void)user;
    (void)columns;
    return Fail(NewError("repository: this user store cannot write single columns"));
  }
};

// Deletes a user and its role links in one transaction.
class UserCascadeDeleter {
 public:
  virtual ~UserCascadeDeleter() = default;
  virtual Status DeleteUserCascadeTx(const ctx::Context& ctx, const std::string& user_id) = 0;
};

class userRepositoryImpl final : public UserRepository, public UserCascadeDeleter {
 public:
  explicit userRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::User& user) override;
  Status Delete(const ctx::Context& ctx, const std::string& id) override;
  Result<std::vector<model::User>> GetAll(const ctx::Context& ctx) override;
  Result<std::optional<model::User>> GetByID(const ctx::Context& ctx, const std::string& id) override;
  Result<std::optional<model::User>> GetByUsername(const ctx::Context& ctx, const std::string& username) override;
  Status IncrementFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) override;
  Status LockUserAccount(const ctx::Context& ctx, const std::string& id) override;
  Status LockUserAccountUntil(const ctx::Context& ctx, const std::string& id, Time until) override;
  Status UnlockUserAccount(const ctx::Context& ctx, const std::string& id) override;
  Result<bool> LiftLockEndingAt(const ctx::Context& ctx, const std::string& id, Time until) override;
  Status ResetFailedLoginAttempts(const ctx::Context& ctx, const std::string& id) override;
  Status Update(const ctx::Context& ctx, model::User& user) override;
  Result<bool> UpdateFields(const ctx::Context& ctx, const model::User& user,
                            const std::vector<std::string>& columns) override;

  Status DeleteUserCascadeTx(const ctx::Context& ctx, const std::string& user_id) override;

  // The user with its Roles (id and name, by role id) in one statement;
  // the password hash and the attributes are not read.
  Result<std::optional<model::User>> GetWithRoles(const ctx::Context& ctx, const std::string& id);

 private:
  db::Database db_;
};

std::shared_ptr<userRepositoryImpl> NewUserRepository(db::Database db);

}  // namespace vantri::repository
