// Roles.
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

namespace vantri::repository {

class RoleRepository {
 public:
  virtual ~RoleRepository() = default;
  // Inserts the role (id written back) and the permissions it carries that
  // have no row yet, each under the role's id.
  virtual Status Create(const ctx::Context& ctx, model::Role& role) = 0;
  virtual Status Delete(const ctx::Context& ctx, uint64_t id) = 0;
  // Roles are read without their permissions (Permissions stays null).
  virtual Result<std::optional<model::Role>> GetByID(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::optional<model::Role>> GetByName(const ctx::Context& ctx, const std::string& name) = 0;
  // limit <= 0: every row; offset <= 0: from the first.
  virtual Result<std::vector<model::Role>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::Role& role) = 0;
};

// Deletes a role with its permissions, user links and row-level policy
// links in one transaction.
class RoleCascadeDeleter {
 public:
  virtual ~RoleCascadeDeleter() = default;
  virtual Status DeleteRoleCascadeTx(const ctx::Context& ctx, uint64_t role_id) = 0;
};

class roleRepositoryImpl final : public RoleRepository, public RoleCascadeDeleter {
 public:
  explicit roleRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::Role& role) override;
  Status Delete(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::Role>> GetByID(const ctx::Context& ctx, uint64_t id) override;
  Result<std::optional<model::Role>> GetByName(const ctx::Context& ctx, const std::string& name) override;
  Result<std::vector<model::Role>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Update(const ctx::Context& ctx, model::Role& role) override;

  Result<std::vector<model::Role>> GetAll(const ctx::Context& ctx);
  Status DeleteRoleCascadeTx(const ctx::Context& ctx, uint64_t role_id) override;

 private:
  db::Database db_;
};

std::shared_ptr<roleRepositoryImpl> NewRoleRepository(db::Database db);

// Within the caller's transaction: the role's row (with the permissions it
// carries), as Update writes it; the role with its permissions, user links
// and row-level policy links deleted, as DeleteRoleCascadeTx does.
Status UpdateRoleIn(const ctx::Context& ctx, const db::Tx& tx, model::Role& role);
Status DeleteRoleIn(const ctx::Context& ctx, const db::Tx& tx, uint64_t role_id);

}  // namespace vantri::repository
