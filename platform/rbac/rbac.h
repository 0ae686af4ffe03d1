// Administration of users, roles, role permissions, user-role links and
// row-level policies. Every changing operation takes the acting user's id
// last and writes one audit event after the change is stored. The service
// makes no authorisation decision about its caller.
//
//   auto rbac = rbac::NewRBACService(users, roles, perms, user_roles, logger,
//                                    policies, policy_links, audit,
//                                    rbac::WithPermissionCatalogSource(catalog));
//   auto admin = rbac->IsUserAdmin(ctx, user_id, "admin");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/policy.h"
#include "platform/domain/role.h"
#include "platform/domain/user.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "platform/repository/repository.h"

namespace vantri::rbac {

// The role permission rows the service reads and writes. The platform's
// role-permission repository is one; when it also offers
// repository::RolePermissionReplacer, permission sets are replaced in one
// transaction.
using PermissionRepository = repository::RolePermissionRepository;

// The resource permission types, in the order permission lists show them.
inline const std::vector<std::string> kResourcePermissionTypes = {
    std::string(model::PermissionTypeTableAccess),
    std::string(model::PermissionTypeColumnAccess),
    std::string(model::PermissionTypeRowLevelFilter),
};

// True when name is an identifier ([A-Za-z_][A-Za-z0-9_]*), as role names
// of table restrictions must be.
bool IsPolicyIdent(std::string_view name);

class RBACService {
 public:
  virtual ~RBACService() = default;

  // Role permissions and user roles.
  virtual Result<domain::PermissionResponse> AddPermissionToRole(const ctx::Context& ctx, uint64_t role_id,
                                                                 const domain::PermissionCreate& req,
                                                                 const std::string& actor_id) = 0;
  virtual Status AssignRLSPolicyToRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                                       const std::string& actor_id) = 0;
  virtual Status AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                                const std::string& actor_id) = 0;
  // Writes no audit event.
  virtual Result<domain::PermissionResponse> CreatePermission(const ctx::Context& ctx,
                                                              const domain::PermissionCreate& req) = 0;
  virtual Result<domain::RLSPolicyResponse> CreateRLSPolicy(const ctx::Context& ctx, const domain::RLSPolicyCreate& req,
                                                            const std::string& actor_id) = 0;
  // Only the role's name is taken; the answer carries the new id.
  virtual Result<model::Role> CreateRole(const ctx::Context& ctx, const model::Role& role,
                                         const std::string& actor_id) = 0;
  // One policy "restrict_<table>_access" that admits the rows of the table
  // only to holders of one of the roles, linked to each of them.
  virtual Result<domain::TableAccessRestrictionResult> CreateTableAccessRestriction(
      const ctx::Context& ctx, const std::string& table_name, const std::vector<std::string>& role_names,
      const std::string& actor_id) = 0;
  virtual Result<domain::UserInDB> CreateUser(const ctx::Context& ctx, const domain::UserCreate& req,
                                              const std::string& actor_id) = 0;
  virtual Status DeleteRLSPolicy(const ctx::Context& ctx, uint64_t policy_id, const std::string& actor_id) = 0;
  virtual Status DeleteRole(const ctx::Context& ctx, uint64_t role_id, const std::string& actor_id) = 0;
  virtual Status DeleteUser(const ctx::Context& ctx, const std::string& user_id, const std::string& actor_id) = 0;
  // With a catalogue source: the catalogue's tables and columns merged with
  // the role's grants; without: every row of every role.
  virtual Result<std::vector<domain::PermissionWithAssignmentResponse>> GetPermissionsForRole(const ctx::Context& ctx,
                                                                                              uint64_t role_id) = 0;
  virtual Result<std::vector<domain::RLSPolicyResponse>> GetRLSPoliciesForRole(const ctx::Context& ctx,
                                                                               uint64_t role_id) = 0;
  virtual Result<domain::RLSPolicyResponse> GetRLSPolicyByID(const ctx::Context& ctx, uint64_t policy_id) = 0;
  // No role and no error when the id has none.
  virtual Result<std::optional<model::Role>> GetRoleByID(const ctx::Context& ctx, uint64_t role_id) = 0;
  virtual Result<model::Role> GetRoleByName(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Result<std::map<uint64_t, std::vector<uint64_t>>> GetRoleRLSMapping(const ctx::Context& ctx) = 0;
  virtual Result<domain::UserInDB> GetUserByID(const ctx::Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::vector<model::Role>> GetUserRoles(const ctx::Context& ctx, const std::string& user_id) = 0;
  // Whether the user is linked to the role named admin_role_name; false
  // when no role has that name, NOT_FOUND when the user does not exist.
  virtual Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                                   const std::string& admin_role_name) = 0;
  virtual Result<std::vector<domain::PermissionResponse>> ListPermissions(const ctx::Context& ctx) = 0;
  virtual Result<std::vector<domain::RLSPolicyResponse>> ListRLSPolicies(const ctx::Context& ctx) = 0;
  virtual Result<std::vector<model::Role>> ListRoles(const ctx::Context& ctx) = 0;
  virtual Result<std::vector<domain::UserInDB>> ListUsers(const ctx::Context& ctx) = 0;
  virtual Status RemovePermissionFromRole(const ctx::Context& ctx, uint64_t permission_id,
                                          const std::string& actor_id) = 0;
  virtual Status RemoveUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                                const std::string& actor_id) = 0;
  // Stores the new bcrypt hash, unlocks the account and clears its failure count.
  virtual Status ResetPassword(const ctx::Context& ctx, const std::string& user_id, const std::string& new_password,
                               const std::string& actor_id) = 0;
  // Unlocking also clears the failure count.
  virtual Result<domain::UserInDB> SetUserLockStatus(const ctx::Context& ctx, const std::string& user_id, bool locked,
                                                     const std::string& actor_id) = 0;
  virtual Status UnassignRLSPolicyFromRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                                           const std::string& actor_id) = 0;
  virtual Result<domain::RLSPolicyResponse> UpdateRLSPolicy(const ctx::Context& ctx, uint64_t policy_id,
                                                            const domain::RLSPolicyUpdate& patch,
                                                            const std::string& actor_id) = 0;
  // Saves the record whole under its id.
  virtual Result<model::Role> UpdateRole(const ctx::Context& ctx, const model::Role& role,
                                         const std::string& actor_id) = 0;
  // Replaces the role's TABLE_ACCESS, COLUMN_ACCESS and ROW_LEVEL_FILTER rows
  // and answers the new ones; rows of other types stay.
  virtual Result<std::vector<domain::PermissionResponse>> UpdateRolePermissions(
      const ctx::Context& ctx, uint64_t role_id, const domain::RolePermissionsUpdate& update,
      const std::string& actor_id) = 0;
  virtual Result<domain::UserInDB> UpdateUser(const ctx::Context& ctx, const std::string& user_id,
                                              const domain::UserUpdate& patch, const std::string& actor_id) = 0;
};

// What an option may set while the service is built.
struct ServiceOptions {
  std::shared_ptr<domain::PermissionCatalogSource> catalog;
  std::optional<db::Database> keep_administrators;
};
using Option = std::function<void(ServiceOptions&)>;

// The catalogue GetPermissionsForRole merges the role's grants with.
Option WithPermissionCatalogSource(std::shared_ptr<domain::PermissionCatalogSource> source);

// The role tables' database: a role that a program of the database treats
// as its administrator role (its recorded administrator role names, or a
// grant of `*:*`) keeps its last binding; RemoveUserRole of it, and
// DeleteRole or a rename of such a role while anyone holds it, answer
// CONFLICT (409).
Option WithLastAdministratorBindingKept(db::Database db);

// The audit service may be null: then no events are written. Options are
// applied in the order given.
std::shared_ptr<RBACService> NewRBACService(
    std::shared_ptr<repository::UserRepository> users, std::shared_ptr<repository::RoleRepository> roles,
    std::shared_ptr<PermissionRepository> permissions, std::shared_ptr<repository::UserRoleRepository> user_roles,
    log::Logger logger, std::shared_ptr<repository::RowLevelSecurityPolicyRepository> policies,
    std::shared_ptr<repository::RoleRLSPolicyRepository> policy_links, std::shared_ptr<audit::AuditService> audit,
    std::vector<Option> options = {});

}  // namespace vantri::rbac
