/*
 * Issues and reads HS256 access tokens, checks passwords and decides whether a user holds a
 * permission text. Token creation and AuthorizeUser both start from getUserRoles, which joins role
 * links to roles; AuthorizeUser then matches the permission rows of those roles. Property checks
 * build "ontology:..." texts and go back through AuthorizeUser, with a username that WithUsername
 * must have put into the context beforehand. The SQL and personal-data methods hand the service
 * itself to free functions. Config may be null, so each use has a default, and the cached token
 * verifier is swapped atomically because requests share the service.
 */
#include "platform/auth/security_service.h"

#include <chrono>

#include "platform/auth/pii.h"
#include "platform/auth/sql_security.h"
#include "platform/ierr/ierr.h"
#include "platform/security/jwt.h"
#include "platform/security/password.h"

namespace vantri::auth {

namespace {

// Written by WithUsername and read by UsernameFromContext. If the two used different keys,
// property checks would run with an empty username and AuthorizeUser would skip its username
// fallback.
constexpr std::string_view kUsernameKey = "auth.property_username";

std::string ErrText(const Error& e) { return ErrorText(e); }

// Whether a granted resource name covers the required permission text.
bool Grants(std::string_view granted, std::string_view required) {
  // Must come first: otherwise "*" would cover an empty requirement, and an empty grant would
  // cover any text that starts with a colon.
  if (granted.empty() || required.empty()) return false;
  if (granted == "*") return true;
  // Drops the star but keeps the colon, so "ontology:*" becomes the prefix "ontology:". It covers
  // "ontology:order:read" but neither "ontology" alone nor "ontologyx:read". The size test keeps
  // the offset from wrapping below zero.
  if (granted.size() >= 2 && granted.substr(granted.size() - 2) == ":*") {
    return required.starts_with(granted.substr(0, granted.size() - 1));
  }
  if (required == granted) return true;
  // A grant without a star also covers everything beneath it, but only at a colon.
  // "ontology:order" has 14 characters and covers "ontology:order:read", whose character 14 is a
  // colon; "ontology:orders:read" has an "s" there and is refused. The size comparison comes first
  // so that the index stays in range.
  return required.size() > granted.size() && required.starts_with(granted) && required[granted.size()] == ':';
}

// Asks for the property first and then for the whole object, so a grant on the object serves all
// its properties. The authorizer is used without a null test; ClassifyPropertyPermission makes
// that test before calling. An error from either question ends the check.
Result<bool> HasPermissionLevel(const ctx::Context& ctx, PropertyAuthorizer* authorizer, const std::string& user_id,
                                const std::string& username, const std::string& object_name,
                                const std::string& property_name, std::string_view level) {
  // Without this an empty name would give "ontology::read", which a grant of "ontology:*" covers.
  if (object_name.empty()) return false;
  if (!property_name.empty()) {
    // For object "order", property "price" and level "read" this asks for
    // "ontology:order:price:read". A "no" is not final, as the object-level question below may
    // still allow it.
    VT_TRY(bool ok, authorizer->AuthorizeUser(ctx, user_id, username,
                                              "ontology:" + object_name + ":" + property_name + ":" + std::string(level)));
    if (ok) return true;
  }
  return authorizer->AuthorizeUser(ctx, user_id, username, "ontology:" + object_name + ":" + std::string(level));
}

}  // namespace

// Nothing is checked or read here. The user, role, user-role and role-permission stores are used
// below without a null test, so they must be set.
securityService::securityService(std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
                                 std::shared_ptr<UserRoleRepository> user_role_repo,
                                 std::shared_ptr<RolePermissionRepository> role_permission_repo,
                                 std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
                                 std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo,
                                 std::shared_ptr<SettingRepository> setting_repo,
                                 std::shared_ptr<ColumnLevelSecurityPolicyRepository> cls_policy_repo,
                                 std::shared_ptr<RoleCLSPolicyRepository> role_cls_policy_repo,
                                 std::shared_ptr<ABACPolicyRepository> abac_policy_repo,
                                 std::shared_ptr<const config::Config> cfg, log::Logger log)
    : userRepo(std::move(user_repo)),
      roleRepo(std::move(role_repo)),
      userRoleRepo(std::move(user_role_repo)),
      rolePermissionRepo(std::move(role_permission_repo)),
      rlspolicyRepo(std::move(rls_policy_repo)),
      roleRLSPolicyRepo(std::move(role_rls_policy_repo)),
      settingRepo(std::move(setting_repo)),
      clsPolicyRepo(std::move(cls_policy_repo)),
      roleCLSPolicyRepo(std::move(role_cls_policy_repo)),
      abacPolicyRepo(std::move(abac_policy_repo)),
      config(std::move(cfg)),
      logger(std::move(log)) {}

std::shared_ptr<securityService> NewSecurityService(
    std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
    std::shared_ptr<UserRoleRepository> user_role_repo, std::shared_ptr<RolePermissionRepository> role_permission_repo,
    std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
    std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo, std::shared_ptr<SettingRepository> setting_repo,
    std::shared_ptr<const config::Config> config, log::Logger logger) {
  // The three nulls stand for the column policy, role-to-column-policy and attribute-based stores,
  // in the constructor's order. A null fits any pointer parameter, so the compiler would not
  // notice if that order changed.
  return std::make_shared<securityService>(std::move(user_repo), std::move(role_repo), std::move(user_role_repo),
                                           std::move(role_permission_repo), std::move(rls_policy_repo),
                                           std::move(role_rls_policy_repo), std::move(setting_repo), nullptr, nullptr,
                                           nullptr, std::move(config), std::move(logger));
}

std::shared_ptr<securityService> NewSecurityServiceWithAccessControl(
    std::shared_ptr<UserRepository> user_repo, std::shared_ptr<RoleRepository> role_repo,
    std::shared_ptr<UserRoleRepository> user_role_repo, std::shared_ptr<RolePermissionRepository> role_permission_repo,
    std::shared_ptr<RowLevelSecurityPolicyRepository> rls_policy_repo,
    std::shared_ptr<RoleRLSPolicyRepository> role_rls_policy_repo, std::shared_ptr<SettingRepository> setting_repo,
    std::shared_ptr<ColumnLevelSecurityPolicyRepository> cls_policy_repo,
    std::shared_ptr<RoleCLSPolicyRepository> role_cls_policy_repo,
    std::shared_ptr<ABACPolicyRepository> abac_policy_repo,
    std::shared_ptr<const config::Config> config, log::Logger logger) {
  return std::make_shared<securityService>(
      std::move(user_repo), std::move(role_repo), std::move(user_role_repo), std::move(role_permission_repo),
      std::move(rls_policy_repo), std::move(role_rls_policy_repo), std::move(setting_repo), std::move(cls_policy_repo),
      std::move(role_cls_policy_repo), std::move(abac_policy_repo), std::move(config), std::move(logger));
}

// Makes one role lookup per link and keeps duplicates: two links to one role give it twice. The
// flag is cleared but never set, so the caller must start it at true.
Result<std::vector<model::Role>> securityService::getUserRoles(const ctx::Context& ctx, const std::string& user_id,
                                                               bool* complete) {
  auto links = userRoleRepo->GetByUserID(ctx, user_id);
  if (!links) return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles", links.error()));
  std::vector<model::Role> roles;
  for (const auto& link : *links) {
    auto role = roleRepo->GetByID(ctx, link.RoleID);
    // One unreadable role shortens the list instead of failing the call; the flag lets the caller
    // tell such a list from a full one.
    if (!role) {
      logger.Error("Failed to retrieve role for user role entry", {{"role_id", link.RoleID}, {"error", ErrText(role.error())}});
      if (complete) *complete = false;
      continue;
    }
    // A link to a role that no longer exists leaves the flag alone, since reading again would not
    // add anything to the list.
    if (!*role) {
      logger.Warn("Role referenced by user role entry not found (悬挂绑定), skipping", {{"role_id", link.RoleID}});
      continue;
    }
    roles.push_back(std::move(**role));
  }
  return roles;
}

// --- tokens ---

Result<domain::Token> securityService::CreateAccessToken(const ctx::Context& ctx, const domain::User& user) {
  // Without a config the lifetime is 0 minutes and the expiry equals the time of issue.
  int64_t minutes = config ? config->Security.AccessTokenExpireMinutes : 0;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  // The claim is in whole seconds: 30 minutes issued at second 1000 expire at 1000 + 30 * 60 =
  // 2800.
  int64_t exp = now + minutes * 60;

  Json roles = Json::array();
  auto found = getUserRoles(ctx, user.ID);
  // A failed role read is logged and the token is still issued, with an empty role list.
  // AuthorizeUser reads roles from the stores and not from the token, so its answers do not depend
  // on this list.
  if (!found) {
    logger.Error("Failed to retrieve user roles for token creation",
                 {{"user_id", user.ID}, {"error", ErrText(found.error())}});
  } else {
    for (const auto& r : *found) roles.push_back(r.RoleName);
  }
  Json claims = Json::object();
  // ParseToken refuses a token that lacks "sub" or "id", so these two must always be written;
  // "roles" may be absent there.
  claims["sub"] = user.Username;
  claims["id"] = user.ID;
  claims["roles"] = std::move(roles);
  claims["exp"] = exp;
  // The claim is left out when no instance is set, so that a reader sees it as absent and not as
  // an empty name.
  if (!instance.empty()) claims[std::string(security::kInstanceClaim)] = instance;

  // HS256 signs and verifies with one shared key, so ParseToken must see the same SecretKey;
  // changing it invalidates the tokens already issued.
  auto signed_token = security::SignToken("HS256", claims, config ? config->Security.SecretKey : "");
  if (!signed_token) {
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to sign access token", signed_token.error()));
  }
  domain::Token token;
  token.AccessToken = std::move(*signed_token);
  token.TokenType = std::string(domain::TokenTypeBearer);
  return token;
}

namespace {
// A named object lets the reference in ParseToken bind without copying the configured key, and it
// outlives every call.
const std::string kNoKey;
}  // namespace

Result<domain::TokenData> securityService::ParseToken(const ctx::Context&, const std::string& token) {
  const std::string& key = config ? config->Security.SecretKey : kNoKey;
  auto verifier = tokenVerifier.load(std::memory_order_acquire);
  // Comparing keys on each call means a changed key takes effect with the next token. Several
  // threads may build a verifier at once; the last one stored stays, and each thread goes on with
  // its own local pointer, which keeps its verifier alive.
  if (!verifier || verifier->Key() != key) {
    verifier = std::make_shared<const security::HmacVerifier>(key);
    tokenVerifier.store(verifier, std::memory_order_release);
  }
  auto claims = verifier->Verify(token);
  if (!claims) return Fail(ierr::New(ierr::ErrUnauthorized, "Invalid token", claims.error()));
  if (!claims->id) return Fail(ierr::New(ierr::ErrUnauthorized, "Invalid user ID in token"));
  if (!claims->sub) return Fail(ierr::New(ierr::ErrUnauthorized, "Invalid username in token"));
  domain::TokenData data;
  // The claims are moved out and must not be read after this point.
  data.Username = std::move(*claims->sub);
  data.UserID = std::move(*claims->id);
  if (claims->roles) data.Roles = std::move(*claims->roles);
  data.Instance = std::move(claims->inst);
  return data;
}

Result<domain::User> securityService::AuthenticateUser(const ctx::Context& ctx, const std::string& username,
                                                       const std::string& password) {
  auto user = userRepo->GetByUsername(ctx, username);
  if (!user) return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user", user.error()));
  // The order matters: the empty optional is tested before the hash is reached through it. An
  // unknown name and a wrong password get the same answer, so the message does not reveal which
  // names exist.
  if (!*user || !security::CheckPasswordHash(password, (*user)->HashedPassword)) {
    return Fail(ierr::New(ierr::ErrUnauthorized, "Invalid credentials"));
  }
  // Copies four fields into the domain user and leaves the password hash behind. A missing email
  // or name becomes an empty string.
  const model::User& u = **user;
  domain::User out;
  out.ID = u.ID;
  out.Username = u.Username;
  out.Email = u.Email.value_or("");
  out.Name = u.Name.value_or("");
  return out;
}

// --- permission checks ---

Result<bool> securityService::AuthorizeUser(const ctx::Context& ctx, const std::string& user_id,
                                            const std::string& username, const std::string& required_permission) {
  // Stands before the admin test, so even an administrator is refused an empty permission.
  if (required_permission.empty()) {
    logger.Warn("AuthorizeUser: empty required permission, deny by default");
    return false;
  }
  VT_TRY(auto roles, getUserRoles(ctx, user_id));
  bool fallback = config ? config->Security.UsernameFallback : true;
  // The fallback serves ids that have no roles here. If "u-7" has none and the username belongs to
  // local user "u-42", the roles of "u-42" decide. One readable role under the given id is enough
  // to rule it out.
  if (roles.empty() && !username.empty() && fallback) {
    auto local = userRepo->GetByUsername(ctx, username);
    // A failed or empty lookup by name just means no fallback and is not reported as an error.
    // Comparing the ids avoids reading the same user's roles a second time.
    if (local && *local && !(*local)->ID.empty() && (*local)->ID != user_id) {
      logger.Debug("AuthorizeUser: user_id 查无角色，经 username 兜底到本库用户",
                   {{"user_id", user_id}, {"username", username}, {"fallback_user_id", (*local)->ID}});
      VT_TRY(roles, getUserRoles(ctx, (*local)->ID));
    }
  }
  std::string admin_role = config ? config->App.AdminRoleName : "";
  if (admin_role.empty()) admin_role = "admin";
  // Decided before the permission rows are read, so administrators pass even when that store
  // fails. The name must match exactly, including case.
  for (const auto& r : roles) {
    if (r.RoleName == admin_role) return true;
  }
  if (roles.empty()) return false;

  // Reads the rows of all roles in one call and filters them here, so the cost grows with the
  // whole table and not with the user's roles.
  auto rows = rolePermissionRepo->List(ctx, 0, 0);
  if (!rows) {
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve role permissions for authorization", rows.error()));
  }
  for (const auto& row : *rows) {
    bool held = false;
    for (const auto& r : roles) held = held || r.ID == row.RoleID;
    // One matching row of any held role is enough. There are no denying rows, so order does not
    // matter, and no match at all means refusal.
    if (held && Grants(row.ResourceName, required_permission)) return true;
  }
  return false;
}

Result<auth::PropertyPermissionLevel> ClassifyPropertyPermission(const ctx::Context& ctx,
                                                                 PropertyAuthorizer* authorizer,
                                                                 const std::string& user_id,
                                                                 const std::string& username,
                                                                 const std::string& object_name,
                                                                 const std::string& property_name,
                                                                 bool is_policy_property) {
  if (authorizer == nullptr) return PropertyPermissionNone;
  // All three levels are asked before any is weighed, each with up to two questions, so one call
  // can make six permission checks. An error in any of them fails the whole call, even if the
  // other answers would have settled it.
  VT_TRY(bool policy_edit,
         HasPermissionLevel(ctx, authorizer, user_id, username, object_name, property_name, "edit_policy_property"));
  VT_TRY(bool edit, HasPermissionLevel(ctx, authorizer, user_id, username, object_name, property_name, "edit_property"));
  VT_TRY(bool read, HasPermissionLevel(ctx, authorizer, user_id, username, object_name, property_name, "read"));
  // On an ordinary property the plain edit right wins over the policy one, although its number is
  // lower: a user with both gets 2, not 3. The result is therefore not the highest level held.
  if (!is_policy_property) {
    if (edit) return PropertyPermissionEditProperty;
    if (policy_edit) return PropertyPermissionEditPolicyProperty;
    if (read) return PropertyPermissionRead;
    return PropertyPermissionNone;
  }
  if (policy_edit) return PropertyPermissionEditPolicyProperty;
  // On a policy property the plain edit right is worth no more than reading: edit without policy
  // edit gives PropertyPermissionRead.
  if (read || edit) return PropertyPermissionRead;
  return PropertyPermissionNone;
}

Result<auth::PropertyPermissionLevel> securityService::PropertyPermissionLevel(const ctx::Context& ctx,
                                                                               const std::string& user_id,
                                                                               const std::string& object_name,
                                                                               const std::string& property_name,
                                                                               bool is_policy_property) {
  // The service acts as its own authorizer. A context without a username yields an empty one,
  // which turns off the fallback in AuthorizeUser.
  return ClassifyPropertyPermission(ctx, this, user_id, UsernameFromContext(ctx), object_name, property_name,
                                    is_policy_property);
}

std::string UsernameFromContext(const ctx::Context& ctx) {
  const auto* name = ctx.ValueAs<std::string>(kUsernameKey);
  return name ? *name : std::string();
}

// The name is carried by the returned context, so that one must be passed on to the property
// checks.
ctx::Context WithUsername(const ctx::Context& ctx, std::string username) {
  return ctx.WithValue(std::string(kUsernameKey), std::move(username));
}

// --- SQL rewriting and personal-data masking (sql_security.cpp, pii.cpp) ---

Status securityService::ValidateSQL(const ctx::Context& ctx, const std::string& sql, db::Dialect dialect) {
  return validateSQL(*this, ctx, sql, dialect);
}
Result<std::string> securityService::ApplyRLS(const ctx::Context& ctx, const std::string& sql,
                                              const std::string& user_id, db::Dialect dialect) {
  // Passing the service gives the function its stores and caches; this and the other forwarders
  // add no checks of their own.
  return applyRLS(*this, ctx, sql, user_id, dialect);
}
Result<std::string> securityService::ApplyCLS(const ctx::Context& ctx, const std::string& sql,
                                              const std::string& user_id, db::Dialect dialect) {
  return applyCLS(*this, ctx, sql, user_id, dialect);
}
Result<std::string> securityService::ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                                           const std::string& user_id, db::Dialect dialect) {
  return applySecurityPolicies(*this, ctx, sql, user_id, dialect);
}
Result<std::string> securityService::ApplySecurityPolicies(const ctx::Context& ctx, const std::string& sql,
                                                           const std::string& user_id, const db::Session& source,
                                                           SQLPolicyReport* report) {
  // Chosen over the overload above when the fourth argument is a session instead of a dialect.
  return applySecurityPolicies(*this, ctx, sql, user_id, source, report);
}
Status securityService::ConfirmOnSource(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                        const db::Session& source) {
  return confirmStatementOnSource(*this, ctx, sql, user_id, source);
}
Result<SanitizedText> securityService::SanitizePII(const ctx::Context& ctx, const std::string& text) {
  return sanitizePII(*this, ctx, text);
}
Result<std::string> securityService::RestorePII(const ctx::Context& ctx, const std::string& text,
                                                const PIIMapping& mapping) {
  // Needs the mapping that SanitizePII returned with the text, because the service is not handed a
  // copy to keep in this call.
  return restorePII(*this, ctx, text, mapping);
}

}  // namespace vantri::auth
