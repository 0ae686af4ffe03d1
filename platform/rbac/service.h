// The implementation of RBACService, shared by the files of the package.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/ierr.h"
#include "platform/rbac/rbac.h"

namespace vantri::rbac::detail {

// "INTERNAL_SERVER_ERROR"/500 with the detail and the failed step's error.
Error Internal(std::string detail, Error cause);
// "CONFLICT"/409 with the detail.
Error Conflict(std::string detail);
// "NOT_FOUND"/404 with the detail.
Error NotFound(std::string detail);

// The record a lookup found: a failed read is a 500 with read_failed as
// detail, no record a NOT_FOUND with missing.
template <class T>
Result<T> Found(Result<std::optional<T>> read, std::string_view read_failed, std::string missing) {
  // This has to come before the test for a record, since a failed read has no optional to look
  // into. It also keeps a broken database from being reported as a missing record.
  if (!read) return Fail(Internal(std::string(read_failed), read.error()));
  if (!*read) return Fail(NotFound(std::move(missing)));
  // The first star opens the Result, the second the optional. Both are known to be filled here,
  // and read is a by-value parameter, so moving out of it is sound.
  return std::move(**read);
}

// A field of an update: when the patch sets it, copies the value into the
// record and notes it in updated under key.
template <class V, class F>
void ApplyPatch(const std::optional<V>& value, F& field, Json& updated, const char* key) {
  // An absent value leaves the record and updated alone. A value that is present but empty or zero
  // still counts as set and is written.
  if (!value) return;
  field = *value;
  // The key is noted even when the new value equals the old one. Since ColumnsOf turns keys into
  // column names, key must be the name of the column that field is stored in.
  updated[key] = *value;
}

// The keys of the updated fields, which name their columns.
inline std::vector<std::string> ColumnsOf(const Json& updated) {
  std::vector<std::string> out;
  // Each key becomes a column, so nothing but changed fields may be in updated when this is
  // called. If a patch sets one field under "description" and leaves the rest absent, the result
  // is just {"description"}; an object without keys gives an empty list. The order is that of the
  // Json object, not of the ApplyPatch calls.
  for (auto it = updated.begin(); it != updated.end(); ++it) out.push_back(it.key());
  return out;
}

domain::PermissionResponse ToPermissionResponse(const model::RolePermission& p);
domain::RLSPolicyResponse ToPolicyResponse(const model::RowLevelSecurityPolicy& p);
// Gives the role an empty permission list when it has none.
model::Role WithPermissionList(model::Role role);

// Holds no cache and no lock of its own among its members. What must hold between concurrent
// requests therefore has to come from the database, and a record read earlier in a call may be out
// of date by the time it is written.
class rbacService final : public RBACService {
 public:
  // The order differs from that of NewRBACService, which takes the logger before the policy
  // repositories and the audit service after them. The options are taken apart here: the object is
  // not kept, only its two settings.
  rbacService(std::shared_ptr<repository::UserRepository> users, std::shared_ptr<repository::RoleRepository> roles,
              std::shared_ptr<PermissionRepository> permissions,
              std::shared_ptr<repository::UserRoleRepository> user_roles,
              std::shared_ptr<repository::RowLevelSecurityPolicyRepository> policies,
              std::shared_ptr<repository::RoleRLSPolicyRepository> policy_links,
              std::shared_ptr<audit::AuditService> audit, log::Logger logger, ServiceOptions options)
      : users_(std::move(users)),
        roles_(std::move(roles)),
        permissions_(std::move(permissions)),
        user_roles_(std::move(user_roles)),
        policies_(std::move(policies)),
        policy_links_(std::move(policy_links)),
        audit_(std::move(audit)),
        logger_(std::move(logger)),
        catalog_(std::move(options.catalog)),
        keep_administrators_(std::move(options.keep_administrators)) {}

  Result<domain::PermissionResponse> AddPermissionToRole(const ctx::Context& ctx, uint64_t role_id,
                                                         const domain::PermissionCreate& req,
                                                         const std::string& actor_id) override;
  Status AssignRLSPolicyToRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                               const std::string& actor_id) override;
  Status AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                        const std::string& actor_id) override;
  // Takes no actor_id, unlike the other changing calls of this class, so there is no actor here to
  // hand to Audit.
  Result<domain::PermissionResponse> CreatePermission(const ctx::Context& ctx,
                                                      const domain::PermissionCreate& req) override;
  Result<domain::RLSPolicyResponse> CreateRLSPolicy(const ctx::Context& ctx, const domain::RLSPolicyCreate& req,
                                                    const std::string& actor_id) override;
  Result<model::Role> CreateRole(const ctx::Context& ctx, const model::Role& role,
                                 const std::string& actor_id) override;
  Result<domain::TableAccessRestrictionResult> CreateTableAccessRestriction(const ctx::Context& ctx,
                                                                            const std::string& table_name,
                                                                            const std::vector<std::string>& role_names,
                                                                            const std::string& actor_id) override;
  Result<domain::UserInDB> CreateUser(const ctx::Context& ctx, const domain::UserCreate& req,
                                      const std::string& actor_id) override;
  Status DeleteRLSPolicy(const ctx::Context& ctx, uint64_t policy_id, const std::string& actor_id) override;
  Status DeleteRole(const ctx::Context& ctx, uint64_t role_id, const std::string& actor_id) override;
  Status DeleteUser(const ctx::Context& ctx, const std::string& user_id, const std::string& actor_id) override;
  Result<std::vector<domain::PermissionWithAssignmentResponse>> GetPermissionsForRole(const ctx::Context& ctx,
                                                                                      uint64_t role_id) override;
  Result<std::vector<domain::RLSPolicyResponse>> GetRLSPoliciesForRole(const ctx::Context& ctx,
                                                                       uint64_t role_id) override;
  Result<domain::RLSPolicyResponse> GetRLSPolicyByID(const ctx::Context& ctx, uint64_t policy_id) override;
  // There are two levels to check: the Result for a failed read and the optional for a role that
  // does not exist. GetRoleByName has no such empty case in its type.
  Result<std::optional<model::Role>> GetRoleByID(const ctx::Context& ctx, uint64_t role_id) override;
  Result<model::Role> GetRoleByName(const ctx::Context& ctx, const std::string& name) override;
  Result<std::map<uint64_t, std::vector<uint64_t>>> GetRoleRLSMapping(const ctx::Context& ctx) override;
  Result<domain::UserInDB> GetUserByID(const ctx::Context& ctx, const std::string& user_id) override;
  Result<std::vector<model::Role>> GetUserRoles(const ctx::Context& ctx, const std::string& user_id) override;
  // Testing the Result tells only whether the question could be answered; the answer is the value
  // inside. A caller that writes just if (result) would treat a successful "no" as a yes. The same
  // holds for keepsLastBinding.
  Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                           const std::string& admin_role_name) override;
  Result<std::vector<domain::PermissionResponse>> ListPermissions(const ctx::Context& ctx) override;
  Result<std::vector<domain::RLSPolicyResponse>> ListRLSPolicies(const ctx::Context& ctx) override;
  Result<std::vector<model::Role>> ListRoles(const ctx::Context& ctx) override;
  Result<std::vector<domain::UserInDB>> ListUsers(const ctx::Context& ctx) override;
  // The permission id alone picks the row, so a caller cannot state which role it believes the
  // permission belongs to.
  Status RemovePermissionFromRole(const ctx::Context& ctx, uint64_t permission_id,
                                  const std::string& actor_id) override;
  Status RemoveUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                        const std::string& actor_id) override;
  Status ResetPassword(const ctx::Context& ctx, const std::string& user_id, const std::string& new_password,
                       const std::string& actor_id) override;
  Result<domain::UserInDB> SetUserLockStatus(const ctx::Context& ctx, const std::string& user_id, bool locked,
                                             const std::string& actor_id) override;
  Status UnassignRLSPolicyFromRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                                   const std::string& actor_id) override;
  Result<domain::RLSPolicyResponse> UpdateRLSPolicy(const ctx::Context& ctx, uint64_t policy_id,
                                                    const domain::RLSPolicyUpdate& patch,
                                                    const std::string& actor_id) override;
  Result<model::Role> UpdateRole(const ctx::Context& ctx, const model::Role& role,
                                 const std::string& actor_id) override;
  // Returns a list because the call works on the permissions of a role as a set. The repository
  // may offer ReplaceRolePermissionsTx for this, but the PermissionRepository type does not
  // promise it.
  Result<std::vector<domain::PermissionResponse>> UpdateRolePermissions(const ctx::Context& ctx, uint64_t role_id,
                                                                        const domain::RolePermissionsUpdate& update,
                                                                        const std::string& actor_id) override;
  Result<domain::UserInDB> UpdateUser(const ctx::Context& ctx, const std::string& user_id,
                                      const domain::UserUpdate& patch, const std::string& actor_id) override;

 private:
  // Whether the role is an administrator role of the database that keeps
  // its last binding (false without WithLastAdministratorBindingKept).
  Result<bool> keepsLastBinding(const ctx::Context& ctx, const model::Role& role);
  // The CONFLICT of a change that would leave users without the
  // administrator role they hold.
  static Error boundRefusal(const model::Role& role, std::string_view what);
  // Returns a bare Error, not a Status, so the sense is reversed: null means no objection and a
  // true value is the reason to stop. Callers write if (auto e = ...) return Fail(e).
  Error usernameFree(const ctx::Context& ctx, const std::string& name, const std::string& self);
  // Writes one "SUCCESS" event when an audit service is present; a failed
  // write is logged and otherwise ignored.
  void Audit(const ctx::Context& ctx, const std::string& actor_id, std::string_view event_type, Json details) const;
  // The user as answered, with its roles; a failed role read is handed back as it is.
  Result<domain::UserInDB> ToUserInDB(const ctx::Context& ctx, const model::User& user) const;
  // The user as stored now, converted; NOT_FOUND when gone.
  Result<domain::UserInDB> storedUser(const ctx::Context& ctx, const std::string& user_id);

  // Held by interface. Extras such as UserCascadeDeleter are not part of this type, so code that
  // wants them has to ask the object itself and be ready for it not to offer them.
  std::shared_ptr<repository::UserRepository> users_;
  std::shared_ptr<repository::RoleRepository> roles_;
  std::shared_ptr<PermissionRepository> permissions_;
  std::shared_ptr<repository::UserRoleRepository> user_roles_;
  std::shared_ptr<repository::RowLevelSecurityPolicyRepository> policies_;
  std::shared_ptr<repository::RoleRLSPolicyRepository> policy_links_;
  // May be null, which means no events are written. Going through Audit keeps that test, and the
  // handling of a failed write, in one place.
  std::shared_ptr<audit::AuditService> audit_;
  log::Logger logger_;
  // Null unless WithPermissionCatalogSource was given, so it has to be tested before use.
  std::shared_ptr<domain::PermissionCatalogSource> catalog_;
  // Empty unless WithLastAdministratorBindingKept was given, so its presence is the switch for the
  // rule as well as the database the rule applies to.
  std::optional<db::Database> keep_administrators_;
};

}  // namespace vantri::rbac::detail
