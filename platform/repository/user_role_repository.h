// Links of users to roles.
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

// The selection of the link's key fields that are set (user_id when not
// empty, role_id when not 0), for GetByID and Delete.
KeyValues UserRoleKey(const model::UserRole& link);

class UserRoleRepository {
 public:
  virtual ~UserRoleRepository() = default;
  // Fails when the link exists.
  virtual Status Create(const ctx::Context& ctx, model::UserRole& link) = 0;
  // Deletes every link matching the selection (KeyValues; a number is refused).
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Status DeleteByUserID(const ctx::Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::optional<model::UserRole>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context& ctx,
                                                                      const std::string& user_id,
                                                                      uint64_t role_id) = 0;
  // The roles the user holds, without permissions.
  virtual Result<std::vector<model::Role>> GetUserRoles(const ctx::Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::vector<model::UserRole>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  // Inserts the link when it has no row (a link has no other columns).
  virtual Status Update(const ctx::Context& ctx, model::UserRole& link) = 0;
};

class userRoleRepositoryImpl final : public UserRoleRepository {
 public:
  explicit userRoleRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::UserRole& link) override;
  Status Delete(const ctx::Context& ctx, const Key& id) override;
  Status DeleteByUserID(const ctx::Context& ctx, const std::string& user_id) override;
  Result<std::optional<model::UserRole>> GetByID(const ctx::Context& ctx, const Key& id) override;
  Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override;
  Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context& ctx, const std::string& user_id) override;
  Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context& ctx, const std::string& user_id,
                                                              uint64_t role_id) override;
  Result<std::vector<model::Role>> GetUserRoles(const ctx::Context& ctx, const std::string& user_id) override;
  Result<std::vector<model::UserRole>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Update(const ctx::Context& ctx, model::UserRole& link) override;

  Result<std::vector<model::UserRole>> GetAll(const ctx::Context& ctx);
  // Links the user to the role; a link that exists is left as it is.
  Status AssignRoleToUser(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id);
  // Whether the user holds a role named admin_role_name.
  Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id, const std::string& admin_role_name);

 private:
  db::Database db_;
};

std::shared_ptr<userRoleRepositoryImpl> NewUserRoleRepository(db::Database db);

}  // namespace vantri::repository
