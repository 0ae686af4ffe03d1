// Access control of the delivery server: who the caller is (an access token
// or an API key), what the caller may do (permission texts granted through
// roles), the administration of users, roles, projects, members and keys,
// and the reading of the HTTP audit trail.
//
//   auto access = access::NewAccessService(db, [sec](auto& c, auto& t) { return sec->ParseToken(c, t); });
//   auto& authed = api.Group("", {access::Authn(access)});
//   authed.GET("/users", access::RequirePerm(access, "user:read"), ...);
//
// Permission texts are a resource, a colon and a verb ("desired-state:read");
// "*:*" grants everything and "alert:*" every text of one resource.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rbac/vocabulary.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/user.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "products/dorvane/access/audit.h"
#include "products/dorvane/access/records.h"

namespace vantri::http {
class Context;
}
namespace vantri::auth {
class UserStateCache;
}

namespace vantri::dorvane::access {

// The authenticated caller of one request.
struct Principal {
  std::string UserID;
  std::string Username;
  std::vector<std::string> Roles;        // the stored roles; informative only
  bool IsSuper = false;                  // Permissions holds "*:*"
  std::vector<std::string> Permissions;  // effective permission texts
  bool ByAPIKey = false;                 // admitted by an API key (not in JSON)
};
// {"user_id","username","roles"?,"is_super","permissions"?}.
Json ToJson(const Principal& p);
// json::Write(ToJson(p)), written directly.
void AppendJSON(std::string& out, const Principal& p);

using TokenParser = std::function<Result<domain::TokenData>(const ctx::Context&, const std::string&)>;

inline constexpr std::string_view kAPIKeyPrefix = "vzq_";
inline constexpr std::string_view kPrincipalKey = "principal";
inline constexpr std::string_view kSuperPermission = "*:*";
inline constexpr std::string_view kActionAccess = "ACTION_ACCESS";

// The interface through which the server uses this package.
class AccessService {
 public:
  virtual ~AccessService() = default;
  virtual Status AddProjectMember(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                  uint64_t role_id, const std::string& added_by) = 0;
  virtual Status AssignRoleToUser(const ctx::Context& c, const std::string& user_id, uint64_t role_id) = 0;
  virtual Result<AuditSummary> AuditSummaryOf(const ctx::Context& c, const AuditFilter& filter) = 0;
  virtual Result<Principal> Authenticate(const ctx::Context& c, const std::string& token) = 0;
  virtual bool Authorize(const ctx::Context& c, const Principal* p, std::string_view permission) = 0;
  virtual Result<std::string> CreateAPIKey(const ctx::Context& c, const std::string& user_id, const std::string& name,
                                           std::optional<Time> expires_at) = 0;
  virtual Result<model::Role> CreateRole(const ctx::Context& c, const std::string& name,
                                         const std::vector<std::string>& permissions) = 0;
  virtual Result<model::User> CreateUser(const ctx::Context& c, const std::string& username,
                                         const std::string& password) = 0;
  virtual Result<std::vector<std::string>> EffectivePermissions(const ctx::Context& c, const Principal* p) = 0;
  virtual Result<std::vector<APIKey>> ListAPIKeys(const ctx::Context& c, const std::string& user_id) = 0;
  struct AuditPage {
    int64_t total = 0;
    std::vector<DorvaneAuditLog> items;
  };
  virtual Result<AuditPage> ListAuditLogs(const ctx::Context& c, const AuditFilter& filter, int page,
                                          int page_size) = 0;
  virtual Result<std::vector<ProjectMember>> ListProjectMembers(const ctx::Context& c, uint64_t project_id) = 0;
  virtual Result<std::vector<model::Role>> ListRoles(const ctx::Context& c) = 0;
  // One page of users ordered by user name, each with its roles, and the
  // number of all users.
  struct UserPage {
    int64_t total = 0;
    std::vector<model::User> items;
  };
  virtual Result<UserPage> ListUsers(const ctx::Context& c, int page, int page_size) = 0;
  virtual Status RemoveProjectMember(const ctx::Context& c, uint64_t member_id) = 0;
  virtual Result<std::vector<std::string>> ResolvePermissionsForUser(const ctx::Context& c,
                                                                     const std::string& user_id) = 0;
  virtual Status RevokeAPIKey(const ctx::Context& c, uint64_t id) = 0;
  struct KeyIdentity {
    std::string user_id;
    std::vector<std::string> permissions;
  };
  virtual Result<KeyIdentity> ValidateAPIKey(const ctx::Context& c, const std::string& plain) = 0;
};

// The one implementation; parse may be empty (tokens are then refused).
// `states`: the program's cache of users (one over db when null); `now`:
// the clock (the system's when empty).
//
// A request costs no statement once its answers are read: the permissions
// resolved for a user or for the service token's role names are kept until
// identity state changes (repository::IdentityVersion: at once for a change
// made here, within about a second for one made by another process on a
// shared database), and a key's row for a second after its read (a
// revocation here counts at once).
std::shared_ptr<AccessService> NewAccessService(db::Database db, TokenParser parse,
                                                std::optional<log::Logger> logger = std::nullopt,
                                                std::shared_ptr<auth::UserStateCache> states = nullptr,
                                                std::function<Time()> now = nullptr);

// ---- reads shared by the service and the handlers
// The role with its permission rows; none when no role has the id.
Result<std::optional<model::Role>> GetRole(const ctx::Context& c, const db::Database& db, uint64_t id);
// Fills Permissions of each role (an empty list for a role without rows).
Status LoadPermissions(const ctx::Context& c, const db::Database& db, std::vector<model::Role>& roles);
// Fills Roles of each user (without the roles' permissions).
Status LoadRoles(const ctx::Context& c, const db::Database& db, const std::vector<model::User*>& users);

// ---- coded errors of this package
ierr::QErr Coded(std::string_view code, int status, std::string detail, Error cause = nullptr);
inline ierr::QErr InvalidRequest(std::string detail) { return Coded("INVALID_REQUEST", 400, std::move(detail)); }
inline ierr::QErr NotFound(std::string detail) { return Coded("NOT_FOUND", 404, std::move(detail)); }
inline ierr::QErr Internal(std::string detail, Error cause = nullptr) {
  return Coded("INTERNAL_SERVER_ERROR", 500, std::move(detail), std::move(cause));
}

// ---- permissions
// True when some granted text grants `required` (exact, "*:*", or
// "resource:*" for texts beginning "resource:"); an empty required text
// never.
bool PermissionMatch(const std::vector<std::string>& granted, std::string_view required);
// Adds the ACTION_ACCESS row (role, permission) unless one exists.
Status EnsureRolePermission(const ctx::Context& c, const db::Session& s, uint64_t role_id,
                            const std::string& permission);
struct seedRole {
  std::string name;
  std::vector<std::string> perms;
};
// The five built-in roles, in seeding order.
const std::vector<seedRole>& seedRoles();
// "admin", "platform_admin", "project_admin", "developer", "operator", "viewer".
const std::vector<std::string>& ReservedRoleNames();
// The built-in administrator roles, "admin", "platform_admin" and
// "project_admin" (with any role granting "*:*", such roles are created and
// bound by administrators only); recorded at start among the database's
// administrator role names.
const std::vector<std::string>& AdministratorRoleNames();
bool GrantsEverything(const std::vector<std::string>& permissions);
// The permissions of this program: the texts that guard its routes and
// those its built-in roles hold. A role route grants only these, unless
// the caller is a super user (rbac::GrantableWithoutAdministrator).
const rbac::Vocabulary& PermissionVocabulary();
// Ensures the built-in roles and their grants and binds the user "admin" to
// "platform_admin".
Status SeedRoles(const ctx::Context& c, const db::Database& db, std::optional<log::Logger> logger = std::nullopt);
// Ensures the project "default".
Status SeedDefaultProject(const ctx::Context& c, const db::Database& db,
                          std::optional<log::Logger> logger = std::nullopt);

// ---- API keys
Result<std::string> GenerateAPIKey();
// SHA-256 of the key's bytes, 64 lowercase hex digits.
std::string HashAPIKey(std::string_view plain);
// The first 10 characters (all of a shorter text).
std::string KeyPrefix(std::string_view key);

// ---- request side
// The request's X-Request-ID trimmed, or a new random UUID.
std::string requestID(const http::Context& c);
// 401 {"code":40101,"message","request_id"} and the chain stops.
void abortAuthn(http::Context& c, const std::string& message);
// 403 {"code":40301,"message","request_id"} and the chain stops.
void abortForbidden(http::Context& c, const std::string& message);
// The principal Authn stored; null when none.
const Principal* GetPrincipal(const http::Context& c);

using Middleware = std::function<void(http::Context&)>;
// Reads the credential (Bearer, then X-API-Key), authenticates it and stores
// "principal", "user_id", "username" and "roles"; 401 "未认证" otherwise.
Middleware Authn(std::shared_ptr<AccessService> svc);
// 403 unless the principal holds the captured permission.
Middleware RequirePerm(std::shared_ptr<AccessService> svc, std::string permission);

}  // namespace vantri::dorvane::access
