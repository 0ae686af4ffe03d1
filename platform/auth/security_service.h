// The security service: access tokens, permission checks, attribute-based
// policies, SQL rewriting and personal-data masking. One per process,
// shared by every request task.
//
//   auto security = auth::NewSecurityService(users, roles, user_roles, role_permissions,
//                                            rls_policies, role_rls_policies, settings, cfg, logger);
//   VT_TRY(auto token, security->CreateAccessToken(ctx, user));
//   VT_TRY(auto data, security->ParseToken(ctx, bearer));
//
// The token, permission and attribute-based operations are defined in
// security_service.cpp and abac.cpp. ValidateSQL, ApplyRLS, ApplyCLS and
// ApplySecurityPolicies forward to the functions of the sql_* files,
// SanitizePII and RestorePII to those of the pii* files; those functions
// take the service (its public collaborators below) as first argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/auth/repositories.h"
#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/user.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "platform/security/jwt.h"

namespace re2 {
class RE2;
}

namespace vantri::auth {

// Access to one property of an ontology object.
enum PropertyPermissionLevel : int {
  PropertyPermissionNone = 0,
  PropertyPermissionRead = 1,
  PropertyPermissionEditProperty = 2,
  PropertyPermissionEditPolicyProperty = 3,
};

// Answers whether a user holds a permission text.
class PropertyAuthorizer {
 public:
  virtual ~PropertyAuthorizer() = default;
  virtual Result<bool> AuthorizeUser(const ctx::Context& ctx, const std::string& user_id,
                                     const std::string& username, const std::string& required_permission) = 0;
};

// Placeholder ("[EMAIL_0]") -> the text it replaced.
using PIIMapping = std::map<std::string, std::string>;

struct SanitizedText {
  std::string Text;
  PIIMapping Mapping;
};

class SecurityService : public PropertyAuthorizer {
 public:
  // SQL rewriting. `dialect` is that of the database the statement runs on
  // (the connector's): the statement is read under its rules.
  virtual Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
  virtual Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
  virtual Result<std::string> ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                                    const std::string& user_id, db::Dialect dialect) = 0;
  // The same for a statement that runs on `source` (the data source's
  // session): while the user has row or column policies or column grants,
  // every statement must read the same way by our strict reading and by the
  // database's own, and one that reads anything but plain tables of the
  // source is refused. `report`, when given, receives what was applied.
  virtual Result<std::string> ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                                    const std::string& user_id, const db::Session& source,
                                                    SQLPolicyReport* report = nullptr) = 0;
  // The confirmation above alone, for a statement whose rewrites the caller
  // applies in its own order (ApplyRLS, then ApplyCLS): nothing is asked
  // while the user has no row or column policy and no column grant.
  virtual Status ConfirmOnSource(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                 const db::Session& source) = 0;
  // Tokens.
  virtual Result<domain::User> AuthenticateUser(const ctx::Context& ctx, const std::string& username,
                                                const std::string& password) = 0;
  // Permission checks and attribute-based policies.
  virtual Result<bool> AuthorizeResource(const ctx::Context& ctx, const std::string& user_id,
                                         const std::string& resource, const std::string& resource_id) = 0;
  Result<bool> AuthorizeUser(const ctx::Context& ctx, const std::string& user_id, const std::string& username,
                             const std::string& required_permission) override = 0;
  virtual Result<model::ABACPolicy> CreateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) = 0;
  // With an instance set (auth::BindInstance), the token names it in its
  // kInstanceClaim claim.
  virtual Result<domain::Token> CreateAccessToken(const ctx::Context& ctx, const domain::User& user) = 0;
  // The database instance that the access tokens name; set once, before
  // the service is used.
  virtual void SetInstance(std::string) {}
  virtual Status DeleteABACPolicy(const ctx::Context& ctx, uint64_t policy_id) = 0;
  virtual Result<bool> EvaluateABAC(const ctx::Context& ctx, const std::string& user_id,
                                    const std::string& resource, const std::string& resource_id) = 0;
  virtual Result<std::vector<model::ABACPolicy>> ListABACPolicies(const ctx::Context& ctx, int limit,
                                                                  int offset) = 0;
  virtual Result<domain::TokenData> ParseToken(const ctx::Context& ctx, const std::string& token) = 0;
  virtual Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context& ctx,
                                                                        const std::string& user_id,
                                                                        const std::string& object_name,
                                                                        const std::string& property_name,
                                                                        bool is_policy_property) = 0;
  // Personal-data masking.
  virtual Result<std::string> RestorePII(const ctx::Context& ctx, const std::string& text,
                                         const PIIMapping& mapping) = 0;
  virtual Result<SanitizedText> SanitizePII(const ctx::Context& ctx, const std::string& text) = 0;
  virtual Status UpdateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) = 0;
  virtual Status ValidateSQL(const ctx::Context& ctx, const std::string& sql, db::Dialect dialect) = 0;
};

// What the SQL rewrites read of one user. Each part is read on its first
// use and kept while the access state (repository::IdentityVersion) stays
// as it was before the read; a failed read is not kept.
struct SqlAccess {
  uint64_t version = 0;
  std::shared_ptr<const std::vector<model::Role>> roles;
  std::shared_ptr<const std::vector<std::string>> allowedColumns;
  std::shared_ptr<const std::vector<model::ColumnLevelSecurityPolicy>> columnPolicies;
  std::shared_ptr<const std::vector<model::RowLevelSecurityPolicy>> rowPolicies;
  // Prepared from rowPolicies and roles (sql_rewrite.h).
  std::shared_ptr<const rowPolicySet> rowConditions;
};

// User id -> SqlAccess; emptied when it holds `capacity` users.
struct SqlAccessCache {
  static constexpr size_t capacity = 4096;
  std::mutex mu;
  std::unordered_map<std::string, SqlAccess> users;
};

// Guards the one loading of the PII patterns (kept only after a successful
// read of the setting; a failed read is retried by the next call).
struct PiiPatternsOnce {
  std::mutex mu;
  bool loaded = false;
};

class securityService final : public SecurityService {
 public:
  // Every collaborator; the three policy stores may be null.
  securityService(std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
                  std::shared_ptr<UserRoleRepository> user_role_repo,
                  std::shared_ptr<RolePermissionRepository> role_permission_repo,
                  std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
                  std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo,
                  std::shared_ptr<SettingRepository> setting_repo,
                  std::shared_ptr<ColumnLevelSecurityPolicyRepository> cls_policy_repo,
                  std::shared_ptr<RoleCLSPolicyRepository> role_cls_policy_repo,
                  std::shared_ptr<ABACPolicyRepository> abac_policy_repo, std::shared_ptr<const config::Config> config,
                  log::Logger logger);

  Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override;
  Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override;
  Result<std::string> ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                            const std::string& user_id, db::Dialect dialect) override;
  Result<std::string> ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                            const std::string& user_id, const db::Session& source,
                                            SQLPolicyReport* report = nullptr) override;
  Status ConfirmOnSource(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                         const db::Session& source) override;
  Result<domain::User> AuthenticateUser(const ctx::Context& ctx, const std::string& username,
                                        const std::string& password) override;
  Result<bool> AuthorizeResource(const ctx::Context& ctx, const std::string& user_id, const std::string& resource,
                                 const std::string& resource_id) override;
  Result<bool> AuthorizeUser(const ctx::Context& ctx, const std::string& user_id, const std::string& username,
                             const std::string& required_permission) override;
  Result<model::ABACPolicy> CreateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) override;
  Result<domain::Token> CreateAccessToken(const ctx::Context& ctx, const domain::User& user) override;
  void SetInstance(std::string id) override { instance = std::move(id); }
  Status DeleteABACPolicy(const ctx::Context& ctx, uint64_t policy_id) override;
  Result<bool> EvaluateABAC(const ctx::Context& ctx, const std::string& user_id, const std::string& resource,
                            const std::string& resource_id) override;
  Result<std::vector<model::ABACPolicy>> ListABACPolicies(const ctx::Context& ctx, int limit, int offset) override;
  Result<domain::TokenData> ParseToken(const ctx::Context& ctx, const std::string& token) override;
  Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context& ctx, const std::string& user_id,
                                                                const std::string& object_name,
                                                                const std::string& property_name,
                                                                bool is_policy_property) override;
  Result<std::string> RestorePII(const ctx::Context& ctx, const std::string& text,
                                 const PIIMapping& mapping) override;
  Result<SanitizedText> SanitizePII(const ctx::Context& ctx, const std::string& text) override;
  Status UpdateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) override;
  Status ValidateSQL(const ctx::Context& ctx, const std::string& sql, db::Dialect dialect) override;

  // The roles of the user's links, in link order; a role that cannot be read
  // or no longer exists is logged and skipped. GENERIC_ERROR "Failed to
  // retrieve user roles" when the links cannot be read. `complete`, when
  // given, is cleared when a role was skipped because it could not be read.
  Result<std::vector<model::Role>> getUserRoles(const ctx::Context& ctx, const std::string& user_id,
                                                bool* complete = nullptr);

  // Collaborators, in this order; read by the SQL and PII files too.
  std::shared_ptr<UserRepository> userRepo;
  std::shared_ptr<RoleRepository> roleRepo;
  std::shared_ptr<UserRoleRepository> userRoleRepo;
  std::shared_ptr<RolePermissionRepository> rolePermissionRepo;
  std::shared_ptr<RowLevelSecurityPolicyRepository> rlspolicyRepo;
  std::shared_ptr<RoleRLSPolicyRepository> roleRLSPolicyRepo;
  std::shared_ptr<SettingRepository> settingRepo;
  std::shared_ptr<ColumnLevelSecurityPolicyRepository> clsPolicyRepo;   // may be null
  std::shared_ptr<RoleCLSPolicyRepository> roleCLSPolicyRepo;           // may be null
  std::shared_ptr<ABACPolicyRepository> abacPolicyRepo;                 // may be null
  std::shared_ptr<const config::Config> config;                         // may be null
  log::Logger logger;
  // The database instance named by the tokens; empty: none.
  std::string instance;
  // The verifier of the signing key, made on first use and again when the
  // key changes.
  std::atomic<std::shared_ptr<const security::HmacVerifier>> tokenVerifier;
  // Label -> compiled pattern; written under piiPatternsOnce.mu.
  std::map<std::string, std::shared_ptr<const re2::RE2>> piiPatterns;
  PiiPatternsOnce piiPatternsOnce;
  SqlAccessCache sqlAccess;
  // Passes of the databases' confirmations of statements (sql_security.cpp).
  confirmationCache sqlConfirmations;
};

// The service without the column-level and attribute-based stores.
std::shared_ptr<securityService> NewSecurityService(
    std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
    std::shared_ptr<UserRoleRepository> user_role_repo, std::shared_ptr<RolePermissionRepository> role_permission_repo,
    std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
    std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo, std::shared_ptr<SettingRepository> setting_repo,
    std::shared_ptr<const config::Config> config, log::Logger logger);

// The service with the column-level stores too (the data platform's); the
// attribute-based store may be null.
std::shared_ptr<securityService> NewSecurityServiceWithAccessControl(
    std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
    std::shared_ptr<UserRoleRepository> user_role_repo, std::shared_ptr<RolePermissionRepository> role_permission_repo,
    std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
    std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo, std::shared_ptr<SettingRepository> setting_repo,
    std::shared_ptr<ColumnLevelSecurityPolicyRepository> cls_policy_repo,
    std::shared_ptr<RoleCLSPolicyRepository> role_cls_policy_repo,
    std::shared_ptr<ABACPolicyRepository> abac_policy_repo,
    std::shared_ptr<const config::Config> config, log::Logger logger);

// Classifies a user's access to a property through the authoriser's checks
// of "ontology:<object>[:<property>]:<level word>".
Result<auth::PropertyPermissionLevel> ClassifyPropertyPermission(const ctx::Context& ctx,
                                                                 PropertyAuthorizer* authorizer,
                                                                 const std::string& user_id,
                                                                 const std::string& username,
                                                                 const std::string& object_name,
                                                                 const std::string& property_name,
                                                                 bool is_policy_property);

// The user name for property checks carried by the context (empty when none).
std::string UsernameFromContext(const ctx::Context& ctx);
ctx::Context WithUsername(const ctx::Context& ctx, std::string username);

}  // namespace vantri::auth
