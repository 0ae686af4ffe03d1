// Row-level security policies and their links to roles.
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

class RowLevelSecurityPolicyRepository {
 public:
  virtual ~RowLevelSecurityPolicyRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<model::RowLevelSecurityPolicy>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<model::RowLevelSecurityPolicy>> GetByPolicyName(const ctx::Context& ctx,
                                                                               const std::string& name) = 0;
  virtual Result<std::vector<model::RowLevelSecurityPolicy>> List(const ctx::Context& ctx, int limit,
                                                                  int offset) = 0;
  // Writes every column under the id.
  virtual Status Update(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) = 0;
  // Writes only the named columns (the values `policy` holds) and
  // updated_at of the row under policy.ID in one statement, so that what
  // another writer changed meanwhile stays; false when no row has the id.
  // A store that cannot write single columns fails.
  virtual Result<bool> UpdateFields(const ctx::Context& ctx, const model::RowLevelSecurityPolicy& policy,
                                    const std::vector<std::string>& columns) {
    (void)ctx;
    (void)policy;
    (void)columns;
    return Fail(NewError("repository: this policy store cannot write single columns"));
  }
};

class rowLevelSecurityPolicyRepositoryImpl final : public RowLevelSecurityPolicyRepository {
 public:
  explicit rowLevelSecurityPolicyRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) override;
  Status Delete(const ctx::Context& ctx, const Key& id) override;
  Result<std::optional<model::RowLevelSecurityPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override;
  Result<std::optional<model::RowLevelSecurityPolicy>> GetByPolicyName(const ctx::Context& ctx,
                                                                       const std::string& name) override;
  Result<std::vector<model::RowLevelSecurityPolicy>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Update(const ctx::Context& ctx, model::RowLevelSecurityPolicy& policy) override;
  Result<bool> UpdateFields(const ctx::Context& ctx, const model::RowLevelSecurityPolicy& policy,
                            const std::vector<std::string>& columns) override;

 private:
  db::Database db_;
};

class RoleRLSPolicyRepository {
 public:
  virtual ~RoleRLSPolicyRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::RoleRLSPolicy& link) = 0;
  // Every link matching a selection of column values (role_id,
  // row_level_security_policy_id); a number is refused (composite key).
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<std::optional<model::RoleRLSPolicy>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<model::RoleRLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<std::vector<model::RoleRLSPolicy>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  // Inserts the link when it has no row (a link has no other columns).
  virtual Status Update(const ctx::Context& ctx, model::RoleRLSPolicy& link) = 0;
};

class roleRLSPolicyRepositoryImpl final : public RoleRLSPolicyRepository {
 public:
  explicit roleRLSPolicyRepositoryImpl(db::Database db) : db_(std::move(db)) {}

  Status Create(const ctx::Context& ctx, model::RoleRLSPolicy& link) override;
  Status Delete(const ctx::Context& ctx, const Key& id) override;
  Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) override;
  Result<std::optional<model::RoleRLSPolicy>> GetByID(const ctx::Context& ctx, const Key& id) override;
  Result<std::vector<model::RoleRLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) override;
  Result<std::vector<model::RoleRLSPolicy>> List(const ctx::Context& ctx, int limit, int offset) override;
  Status Update(const ctx::Context& ctx, model::RoleRLSPolicy& link) override;

 private:
  db::Database db_;
};

std::shared_ptr<rowLevelSecurityPolicyRepositoryImpl> NewRowLevelSecurityPolicyRepository(db::Database db);
std::shared_ptr<roleRLSPolicyRepositoryImpl> NewRoleRLSPolicyRepository(db::Database db);

}  // namespace vantri::repository
