// Column-level security policies and their links to roles, and
// attribute-based (ABAC) policies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"
#include "platform/repository/key.h"

namespace vantri::repository {

class ColumnLevelSecurityPolicyRepository {
 public:
  virtual ~ColumnLevelSecurityPolicyRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::ColumnLevelSecurityPolicy& policy) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<model::ColumnLevelSecurityPolicy>> GetByID(const ctx::Context& ctx,
                                                                          const Key& id) = 0;
  virtual Result<std::vector<model::ColumnLevelSecurityPolicy>> List(const ctx::Context& ctx, int limit,
                                                                     int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::ColumnLevelSecurityPolicy& policy) = 0;
};

class RoleCLSPolicyRepository {
 public:
  virtual ~RoleCLSPolicyRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::RoleCLSPolicy& link) = 0;
  // Every link matching a selection of column values (role_id,
  // column_level_security_policy_id); a number is refused (composite key).
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Status DeleteByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<std::optional<model::RoleCLSPolicy>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<model::RoleCLSPolicy>> GetByRoleID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<std::vector<model::RoleCLSPolicy>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  // Inserts the link when it has no row (a link has no other columns).
  virtual Status Update(const ctx::Context& ctx, model::RoleCLSPolicy& link) = 0;
};

// Table abac_policies. Update saves every column of the row of the record's
// id and never inserts: ErrNoRows() when no row has it.
class ABACPolicyRepository {
 public:
  virtual ~ABACPolicyRepository() = default;
  virtual Status Create(const ctx::Context& ctx, model::ABACPolicy& policy) = 0;
  virtual Status Delete(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::optional<model::ABACPolicy>> GetByID(const ctx::Context& ctx, const Key& id) = 0;
  virtual Result<std::vector<model::ABACPolicy>> List(const ctx::Context& ctx, int limit, int offset) = 0;
  virtual Status Update(const ctx::Context& ctx, model::ABACPolicy& policy) = 0;
};

std::shared_ptr<ColumnLevelSecurityPolicyRepository> NewColumnLevelSecurityPolicyRepository(db::Database db);
std::shared_ptr<RoleCLSPolicyRepository> NewRoleCLSPolicyRepository(db::Database db);
std::shared_ptr<ABACPolicyRepository> NewABACPolicyRepository(db::Database db);

}  // namespace vantri::repository
