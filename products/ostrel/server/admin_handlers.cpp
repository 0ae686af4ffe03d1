// Administration of users, roles and role permissions: thin adapters over
// the role service. Each parses its path values, binds its body, applies
// its own checks, makes one service call with the caller as actor and
// answers a small JSON object.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/domain/record_json.h"
#include "platform/domain/role.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/rbac/rbac.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

using domain::detail::Key;

struct assignRoleRequest {
  uint64_t RoleID = 0;
};
// Pairs the JSON key with the member it fills. ReadFields works from this table, so a new field
// needs an entry here as well as a member in the struct.
const auto kAssignRoleRequest = std::tuple{Key("role_id", &assignRoleRequest::RoleID)};
Status FromJson(const Json& j, assignRoleRequest& out) {
  return domain::detail::ReadFields(j, out, kAssignRoleRequest);
}
// RoleID starts at 0, so a body without the key still holds 0 when it gets here. Required receives
// the JSON key, not the member name.
Status Validate(const assignRoleRequest& r) { return domain::detail::Required("role_id", r.RoleID); }

struct resetPasswordRequest {
  std::string Password;
};
const auto kResetPasswordRequest = std::tuple{Key("password", &resetPasswordRequest::Password)};
Status FromJson(const Json& j, resetPasswordRequest& out) {
  return domain::detail::ReadFields(j, out, kResetPasswordRequest);
}
Status Validate(const resetPasswordRequest& r) { return domain::detail::Required("password", r.Password); }

// The optional separates a missing value from false: {"locked": false} asks for an unlock, while
// {} leaves it empty and the handler answers with a 400.
struct setUserLockRequest {
  std::optional<bool> Locked;
};
const auto kSetUserLockRequest = std::tuple{Key("locked", &setUserLockRequest::Locked)};
Status FromJson(const Json& j, setUserLockRequest& out) {
  return domain::detail::ReadFields(j, out, kSetUserLockRequest);
}

// Has no Validate of its own, because the handler trims the name first and then treats a blank one
// like a missing one.
struct createRoleRequest {
  std::string RoleName;
};
const auto kCreateRoleRequest = std::tuple{Key("role_name", &createRoleRequest::RoleName)};
Status FromJson(const Json& j, createRoleRequest& out) {
  return domain::detail::ReadFields(j, out, kCreateRoleRequest);
}

// Compared with std::string::size(), so the unit is bytes: a password of two three-byte UTF-8
// characters just reaches the minimum.
constexpr size_t kMinPasswordBytes = 6;

// The UUID text forms: 36 characters, the same in braces or after
// "urn:uuid:" (either case), or 32 hex digits.
bool isUUIDText(std::string_view s) {
  // Nine characters of prefix plus the 36 of the plain form.
  if (s.size() == 45) {
    if (!text::EqualFold(s.substr(0, 9), "urn:uuid:")) return false;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    std::string dashed;
    dashed.reserve(36);
    // Dashes go in before digits 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12, which makes
    // 36 characters. The parse happens inside this branch because the buffer is local to it, and a
    // view of it must not outlive the block.
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) dashed.push_back('-');
      dashed.push_back(s[i]);
    }
    return util::ParseUUID(dashed).has_value();
  }
  // Text of any other length arrives here unchanged and is left for ParseUUID to judge.
  return util::ParseUUID(s).has_value();
}

// Path `id` as sent when it reads as a UUID; otherwise the 400 is written.
std::optional<std::string> parseUserIDParam(http::Context& c) {
  std::string id = c.Param("id");
  if (!isUUIDText(id)) {
    invalidRequest(c, "invalid user id");
    return std::nullopt;
  }
  return id;
}

// Path value `name` as an unsigned 64-bit decimal; otherwise the 400 is written.
std::optional<uint64_t> parseRoleIDParam(http::Context& c, std::string_view name = "id") {
  auto id = text::ParseUint(c.Param(name));
  if (!id) invalidRequest(c, "invalid role id");
  return id;
}

}  // namespace

// ---- users

void Server::handleListUsers(http::Context& c) {
  auto list = rbacService->ListUsers(c);
  // The error response is the handler's last act: returning at once keeps the success body from
  // being written after it.
  if (!list) return errorResponse(c, list.error());
  c.JSON(200, Json{{"users", domain::detail::Encode(*list)}});
}

void Server::handleCreateUser(http::Context& c) {
  auto req = bindBody<domain::UserCreate>(c);
  // An empty result ends the request without a further answer here, so writing the error is left
  // to bindBody.
  if (!req) return;
  auto user = rbacService->CreateUser(c, *req, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  c.JSON(201, Json{{"user", ToJson(*user)}});
}

void Server::handleGetUser(http::Context& c) {
  auto id = parseUserIDParam(c);
  if (!id) return;
  auto user = rbacService->GetUserByID(c, *id);
  if (!user) return errorResponse(c, user.error());
  c.JSON(200, Json{{"user", ToJson(*user)}});
}

void Server::handleUpdateUser(http::Context& c) {
  // The body is bound before the path is read, so a request with both a bad body and a bad id is
  // answered for the body.
  auto req = bindBody<domain::UserUpdate>(c);
  if (!req) return;
  auto id = parseUserIDParam(c);
  if (!id) return;
  auto user = rbacService->UpdateUser(c, *id, *req, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  c.JSON(200, Json{{"user", ToJson(*user)}});
}

void Server::handleDeleteUser(http::Context& c) {
  auto id = parseUserIDParam(c);
  if (!id) return;
  const std::string caller = currentUserID(c);
  // Checked before the service is called, so a refused attempt changes nothing. The same caller
  // value is then passed on as the actor.
  if (*id == caller) return invalidRequest(c, "cannot delete yourself");
  if (auto st = rbacService->DeleteUser(c, *id, caller); !st) return errorResponse(c, st.error());
  c.JSON(200, Json{{"deleted", true}});
}

void Server::handleGetUserRoles(http::Context& c) {
  auto id = parseUserIDParam(c);
  if (!id) return;
  // The lookup is made only for its error: an id that it rejects is answered here, before the
  // roles are read. The user itself is discarded.
  if (auto user = rbacService->GetUserByID(c, *id); !user) return errorResponse(c, user.error());
  auto roles = rbacService->GetUserRoles(c, *id);
  if (!roles) return errorResponse(c, roles.error());
  c.JSON(200, Json{{"roles", domain::detail::Encode(*roles)}});
}

void Server::handleAssignUserRole(http::Context& c) {
  auto req = bindBody<assignRoleRequest>(c);
  if (!req) return;
  auto id = parseUserIDParam(c);
  if (!id) return;
  if (auto st = rbacService->AssignUserRole(c, *id, req->RoleID, currentUserID(c)); !st)
    return errorResponse(c, st.error());
  // The role id in the answer is the one from the request, since the service call returns only a
  // status.
  c.JSON(201, Json{{"assigned", true}, {"role_id", req->RoleID}});
}

void Server::handleRemoveUserRole(http::Context& c) {
  auto id = parseUserIDParam(c);
  if (!id) return;
  // Both path values are parsed before the service call, and the user id comes first, so it
  // decides the answer when both are malformed.
  auto role_id = parseRoleIDParam(c, "roleId");
  if (!role_id) return;
  if (auto st = rbacService->RemoveUserRole(c, *id, *role_id, currentUserID(c)); !st)
    return errorResponse(c, st.error());
  c.JSON(200, Json{{"removed", true}});
}

void Server::handleResetPassword(http::Context& c) {
  auto req = bindBody<resetPasswordRequest>(c);
  if (!req) return;
  auto id = parseUserIDParam(c);
  if (!id) return;
  // Runs after the id check, so a malformed id is reported ahead of a short password. Neither case
  // reaches the service.
  if (req->Password.size() < kMinPasswordBytes) return invalidRequest(c, "password must be at least 6 characters");
  if (auto st = rbacService->ResetPassword(c, *id, req->Password, currentUserID(c)); !st)
    return errorResponse(c, st.error());
  c.JSON(200, Json{{"reset", true}});
}

void Server::handleSetUserLock(http::Context& c) {
  auto req = bindBody<setUserLockRequest>(c);
  if (!req) return;
  auto id = parseUserIDParam(c);
  if (!id) return;
  // Tests whether a value is present, not what it is, so false passes. The dereference in the next
  // call depends on this check.
  if (!req->Locked) return invalidRequest(c, "locked is required");
  auto user = rbacService->SetUserLockStatus(c, *id, *req->Locked, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  c.JSON(200, Json{{"user", ToJson(*user)}});
}

// ---- roles

void Server::handleListRoles(http::Context& c) {
  auto list = rbacService->ListRoles(c);
  if (!list) return errorResponse(c, list.error());
  c.JSON(200, Json{{"roles", domain::detail::Encode(*list)}});
}

void Server::handleCreateRole(http::Context& c) {
  auto req = bindBody<createRoleRequest>(c);
  if (!req) return;
  model::Role role;
  // Trimmed before the emptiness check, and the trimmed text is what gets stored: "  Analyst "
  // becomes "Analyst", and a name of spaces alone is refused.
  role.RoleName = std::string(text::TrimUnicodeSpace(req->RoleName));
  if (role.RoleName.empty()) return invalidRequest(c, "role_name is required");
  auto created = rbacService->CreateRole(c, role, currentUserID(c));
  if (!created) return errorResponse(c, created.error());
  c.JSON(201, Json{{"role", model::ToJson(*created)}});
}

void Server::handleGetRole(http::Context& c) {
  auto id = parseRoleIDParam(c);
  if (!id) return;
  auto role = rbacService->GetRoleByID(c, *id);
  if (!role) return errorResponse(c, role.error());
  // The lookup can succeed and still hold no role. That case is turned into a not-found error
  // here, and it has to come before the double dereference in the answer.
  if (!*role) return errorResponse(c, ierr::New(ierr::ErrNotFound, "Role not found"));
  c.JSON(200, Json{{"role", model::ToJson(**role)}});
}

void Server::handleUpdateRole(http::Context& c) {
  auto id = parseRoleIDParam(c);
  // The path is read before the body here, so a malformed role id is reported first when both are
  // wrong.
  if (!id) return;
  auto req = bindBody<domain::RoleUpdate>(c);
  if (!req) return;
  // A missing name and a blank one get the same answer. The presence test comes first, so the
  // dereference only happens when there is a value.
  if (!req->RoleName || text::TrimUnicodeSpace(*req->RoleName).empty()) return invalidRequest(c, "role_name cannot be empty");
  model::Role role;
  // The path decides which role is changed. Only the id and the name are set, and the other fields
  // of the record keep their defaults when it goes to the service.
  role.ID = *id;
  role.RoleName = *req->RoleName;
  auto saved = rbacService->UpdateRole(c, role, currentUserID(c));
  if (!saved) return errorResponse(c, saved.error());
  c.JSON(200, Json{{"role", model::ToJson(*saved)}});
}

void Server::handleDeleteRole(http::Context& c) {
  auto id = parseRoleIDParam(c);
  if (!id) return;
  // The service returns only a status, so the answer is a fixed flag and carries nothing of the
  // deleted role.
  if (auto st = rbacService->DeleteRole(c, *id, currentUserID(c)); !st) return errorResponse(c, st.error());
  c.JSON(200, Json{{"deleted", true}});
}

// ---- permissions

void Server::handleGetRolePermissions(http::Context& c) {
  auto id = parseRoleIDParam(c);
  if (!id) return;
  auto list = rbacService->GetPermissionsForRole(c, *id);
  if (!list) return errorResponse(c, list.error());
  c.JSON(200, Json{{"permissions", domain::detail::Encode(*list)}});
}

void Server::handleUpdateRolePermissions(http::Context& c) {
  auto id = parseRoleIDParam(c);
  if (!id) return;
  auto req = bindBody<domain::RolePermissionsUpdate>(c);
  if (!req) return;
  // The answer is built from the list the service returns, not from the request, so the client
  // sees the permissions as the service reports them after the update.
  auto list = rbacService->UpdateRolePermissions(c, *id, *req, currentUserID(c));
  if (!list) return errorResponse(c, list.error());
  c.JSON(200, Json{{"permissions", domain::detail::Encode(*list)}});
}

void Server::handleListPermissions(http::Context& c) {
  auto list = rbacService->ListPermissions(c);
  if (!list) return errorResponse(c, list.error());
  c.JSON(200, Json{{"permissions", domain::detail::Encode(*list)}});
}

}  // namespace vantri::ostrel::server
