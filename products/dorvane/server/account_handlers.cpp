// Login, registration, the current caller, users and roles.
#include <fmt/format.h>

#include <algorithm>

#include "platform/auth/auth_service.h"
#include "platform/db/crud.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/model/json.h"
#include "platform/rbac/vocabulary.h"
#include "platform/repository/role_names.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {

// A role as the user routes show it: its permissions are not loaded.
Json roleJson(const model::Role& r) {
  // Null says the permissions were not loaded; an empty list says they were and the role has none.
  Json perms = Json();
  if (r.Permissions) {
    perms = Json::array();
    for (const auto& p : *r.Permissions) perms.push_back(model::ColumnsToJson(p));
  }
  return Json{{"id", r.ID}, {"role_name", r.RoleName}, {"permissions", std::move(perms)}};
}

// A request without a principal counts as an ordinary caller, so the guards below apply to it.
bool callerIsSuper(const http::Context& c) {
  const access::Principal* p = access::GetPrincipal(c);
  return p != nullptr && p->IsSuper;
}

Error adminRoleRefusal() { return access::Coded("AUTHZ_ERROR", 403, "创建或绑定管理员角色需要管理员权限"); }
Error foreignPermissionRefusal() {
  return access::Coded("AUTHZ_ERROR", 403, "授予通配符或本程序之外的权限需要管理员权限");
}
Error policyRoleRefusal() { return access::Coded("AUTHZ_ERROR", 403, "访问策略引用的角色需要管理员权限"); }
// A conflict and not a refusal of rights: it holds for super users as well, so no higher role
// would get past it.
Error lastAdministratorBinding() { return access::Coded("CONFLICT", 409, "不能移除管理员角色的最后一个绑定"); }

// Gives a null error for kNone, so callers must rule that value out before they pass the result to
// Fail.
Error refusalOf(rbac::RoleGuard guard) {
  switch (guard) {
    case rbac::RoleGuard::kAdministrator:
      return adminRoleRefusal();
    case rbac::RoleGuard::kOutsideVocabulary:
      return foreignPermissionRefusal();
    case rbac::RoleGuard::kPolicy:
      return policyRoleRefusal();
    case rbac::RoleGuard::kNone:
      break;
  }
  return nullptr;
}

// The names are loaded anew on each call, so a guard decision does not rest on a list kept from an
// earlier request.
Result<rbac::GuardedNames> guardedNames(const http::Context& c, const db::Database& db) {
  auto names = rbac::LoadGuardedNames(c, db);
  if (!names) return Fail(access::Internal("查询受保护角色名失败", names.error()));
  return names;
}

// The guard of the role (its permissions read with it); none when no role
// has the id.
Result<std::optional<rbac::RoleGuard>> guardOf(const http::Context& c, const db::Database& db, uint64_t role_id) {
  auto role = access::GetRole(c, db, role_id);
  if (!role) return Fail(access::Internal("查询角色失败", role.error()));
  // An empty optional means the role does not exist, which callers keep apart from kNone, a role
  // that exists and is unguarded.
  if (!*role) return std::optional<rbac::RoleGuard>();
  VT_TRY(auto names, guardedNames(c, db));
  rbac::RoleGuard guard = rbac::GuardOfRole(**role, access::PermissionVocabulary(), names, access::kActionAccess);
  // The policy lookup costs another query and runs when nothing else guards the role. It also
  // cannot replace kAdministrator, which handleRemoveRoleFromUser needs to see in order to protect
  // the last binding.
  if (guard == rbac::RoleGuard::kNone) {
    auto restricts = rbac::CarriesSecurityPolicy(c, db, role_id);
    if (!restricts) return Fail(access::Internal("查询角色的安全策略失败", restricts.error()));
    if (*restricts) guard = rbac::RoleGuard::kPolicy;
  }
  return guard;
}

// Binding or unbinding a role that any program of the database treats as
// an administrator role, that holds anything but this program's own
// permissions, or that an access policy names or a row or column security
// policy is attached to, is for super users; an
// unknown role is left to the operation's own answer.
Status mayChange(const http::Context& c, const std::optional<rbac::RoleGuard>& guard) {
  if (callerIsSuper(c) || !guard || *guard == rbac::RoleGuard::kNone) return {};
  return Fail(refusalOf(*guard));
}

// Name, email and roles are left out when empty and not sent as null, so clients must expect
// absent keys. Roles appear when the caller of this function has them loaded.
Json userView(const model::User& u) {
  Json out{{"id", u.ID}, {"username", u.Username}};
  if (u.Name && !u.Name->empty()) out["name"] = *u.Name;
  if (u.Email && !u.Email->empty()) out["email"] = *u.Email;
  out["is_locked"] = u.IsLocked;
  out["created_at"] = text::FormatRFC3339(u.CreatedAt);
  if (!u.Roles.empty()) {
    Json roles = Json::array();
    for (const auto& r : u.Roles) roles.push_back(roleJson(r));
    out["roles"] = std::move(roles);
  }
  return out;
}

// username and password of a login or registration body; 400 when either is
// blank.
Status credentials(const Json& body, std::string& username, std::string& password) {
  VT_CHECK(member(body, "username", username));
  VT_CHECK(member(body, "password", password));
  // Trimming serves the check alone. The values go on as they were sent, so a password keeps its
  // leading and trailing spaces.
  if (text::TrimUnicodeSpace(username).empty() || text::TrimUnicodeSpace(password).empty())
    return Fail(ierr::NewInvalidRequestError("username/password 不能为空"));
  return {};
}

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string username, password;
  if (auto st = credentials(*body, username, password); !st) return fail(c, st.error());
  auto res = authService->Login(c, username, password);
  if (!res) {
    // An error of the service's own kind keeps its status and message. Any other cause is replaced
    // by a plain 500, so its text does not reach the client.
    if (std::dynamic_pointer_cast<const ierr::QuendelError>(res.error())) return fail(c, res.error());
    return fail(c, access::Internal("Internal server error"));
  }
  // Written with c.JSON directly, not through the ok helpers the user and role routes use, so a
  // change to those helpers does not alter this answer.
  c.JSON(200, Json{{"user_id", res->User.ID},
                   {"username", res->User.Username},
                   {"token", res->AccessToken},
                   {"token_type", "bearer"}});
}

void Server::handleRegister(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  domain::UserCreate req;
  if (auto st = credentials(*body, req.Username, req.Password); !st) return fail(c, st.error());
  std::string email;
  if (auto st = member(*body, "email", email); !st) return fail(c, st.error());
  // An empty email leaves the field unset, so the service sees no address instead of an empty one.
  if (!email.empty()) req.Email = email;
  auto user = authService->CreateUser(c, req);
  if (!user) {
    // The same split as at login: known errors pass through, others become a plain 500.
    if (std::dynamic_pointer_cast<const ierr::QuendelError>(user.error())) return fail(c, user.error());
    return fail(c, access::Internal("Internal server error"));
  }
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

void Server::handleMe(http::Context& c) {
  const access::Principal* p = access::GetPrincipal(c);
  if (!p) return fail(c, access::Coded("AUTH_ERROR", 401, "未认证"));
  std::string data;
  // AppendJSON produces finished JSON text, which is why the answer goes through okText and not
  // ok.
  access::AppendJSON(data, *p);
  okText(c, 200, data);
}

void Server::handleListUsers(http::Context& c) {
  const auto [page, page_size] = parsePage(c);
  auto users = accessSvc->ListUsers(c, page, page_size);
  if (!users) return fail(c, access::Internal("查询用户列表失败", users.error()));
  // Starts as an array, so a page without users is sent as [] and not null.
  Json items = Json::array();
  for (const auto& u : users->items) items.push_back(userView(u));
  okPage(c, std::move(items), users->total, page, page_size);
}

void Server::handleCreateUser(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string username, password;
  if (auto st = member(*body, "username", username); !st) return fail(c, st.error());
  if (auto st = member(*body, "password", password); !st) return fail(c, st.error());
  // Goes through accessSvc, not authService as the registration route does, and passes its errors
  // on unchanged.
  auto user = accessSvc->CreateUser(c, username, password);
  if (!user) return fail(c, user.error());
  okStatus(c, 201, Json{{"id", user->ID}, {"username", user->Username}});
}

void Server::handleGetUser(http::Context& c) {
  const std::string id = c.Param("id");
  // The id stays text and is bound as a parameter; it is not parsed to a number first.
  auto user = db::First<model::User>(c, db, "id = ?", {id});
  if (!user) return fail(c, user.error());
  if (!*user) return fail(c, access::NotFound(fmt::format("用户 {} 不存在", id)));
  // The query above reads the user's row; this fills the roles in place through the pointer. It
  // has to run before userView, which would otherwise leave the roles key out.
  if (auto st = access::LoadRoles(c, db, {&**user}); !st) return fail(c, st.error());
  ok(c, userView(**user));
}

void Server::handleAssignRoleToUser(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  uint64_t role_id = 0;
  if (auto st = member(*body, "role_id", role_id); !st) return fail(c, st.error());
  // role_id starts at 0 and 0 is refused, so 0 cannot name a role here.
  if (role_id == 0) return fail(c, ierr::NewInvalidRequestError("role_id 不能为空"));
  const std::string user_id = c.Param("id");
  // The guard is read and checked before anything is written, so a refused caller changes no
  // binding. When the role does not exist the guard is empty, mayChange lets it pass and
  // AssignRoleToUser gives the answer.
  auto guard = guardOf(c, db, role_id);
  if (!guard) return fail(c, guard.error());
  if (auto st = mayChange(c, *guard); !st) return fail(c, st.error());
  if (auto st = accessSvc->AssignRoleToUser(c, user_id, role_id); !st) return fail(c, st.error());
  ok(c, Json{{"user_id", user_id}, {"role_id", role_id}});
}

void Server::handleRemoveRoleFromUser(http::Context& c) {
  auto role_id = parseUintParam(c, "roleId");
  if (!role_id) return fail(c, ierr::NewInvalidRequestError("invalid role id"));
  const std::string user_id = c.Param("id");
  // Unbinding is guarded like binding: a caller who may not hand out a role may not take it away
  // either.
  auto guard = guardOf(c, db, *role_id);
  if (!guard) return fail(c, guard.error());
  if (auto st = mayChange(c, *guard); !st) return fail(c, st.error());
  // The last binding of an administrator role stays, whoever asks.
  const bool keep_last = *guard == rbac::RoleGuard::kAdministrator;
  // An empty guard compares unequal to kAdministrator, so an unknown role is removed without the
  // last-binding rule. The repository applies that rule and reports the outcome as a value, so
  // both refusals below arrive as a successful call.
  auto removed = repository::RemoveUserRoleKeepingLast(c, db, user_id, *role_id, keep_last);
  if (!removed) return fail(c, removed.error());
  // The last binding answers 409 and a binding that does not exist 404; what remains is a removal
  // that took place.
  if (*removed == repository::BindingRemoval::kLastBinding) return fail(c, lastAdministratorBinding());
  if (*removed == repository::BindingRemoval::kNoBinding) return fail(c, access::NotFound("用户角色绑定不存在"));
  ok(c, Json{{"user_id", user_id}, {"role_id", *role_id}, {"deleted", true}});
}

void Server::handleListRoles(http::Context& c) {
  auto roles = accessSvc->ListRoles(c);
  if (!roles) return fail(c, access::Internal("查询角色列表失败", roles.error()));
  // No roles gives an empty list, not null.
  Json out = Json::array();
  for (const auto& r : *roles) out.push_back(roleJson(r));
  ok(c, std::move(out));
}

void Server::handleCreateRole(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string name;
  if (auto st = member(*body, "name", name); !st) return fail(c, st.error());
  std::vector<std::string> permissions;
  // Absent and null permissions both mean a role without any. A list is taken whole or not at all:
  // one element that is not a string ends the request before the role is created.
  if (auto it = body->find("permissions"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return fail(c, ierr::NewInvalidRequestError("invalid JSON body: \"permissions\" must be a list"));
    for (const auto& p : *it) {
      if (!p.is_string())
        return fail(c, ierr::NewInvalidRequestError("invalid JSON body: \"permissions\" must hold strings"));
      permissions.push_back(p.get<std::string>());
    }
  }
  // Super users skip all of these checks. For others the order decides which refusal they see: a
  // grant of everything first, then a guarded name, then permissions that need an administrator.
  if (!callerIsSuper(c)) {
    if (access::GrantsEverything(permissions)) return fail(c, adminRoleRefusal());
    // A reserved name is refused by the creation itself (400).
    const auto& reserved = access::ReservedRoleNames();
    // A reserved name, compared without surrounding spaces, skips the name guard; otherwise the
    // caller could get a 403 here and not the 400 that creation gives.
    if (std::find(reserved.begin(), reserved.end(), text::TrimUnicodeSpace(name)) == reserved.end()) {
      auto names = guardedNames(c, db);
      if (!names) return fail(c, names.error());
      if (auto guard = rbac::GuardOfName(name, *names); guard != rbac::RoleGuard::kNone)
        return fail(c, refusalOf(guard));
    }
    // Applies to reserved names as well, so such a request can still be refused here for its
    // permissions.
    if (!rbac::AllGrantableWithoutAdministrator(permissions, access::PermissionVocabulary()))
      return fail(c, foreignPermissionRefusal());
  }
  auto role = accessSvc->CreateRole(c, name, permissions);
  if (!role) return fail(c, role.error());
  okStatus(c, 201, Json{{"id", role->ID}, {"name", role->RoleName}});
}

void Server::handleGetRole(http::Context& c) {
  auto id = parseUintParam(c, "id");
  if (!id) return fail(c, ierr::NewInvalidRequestError("invalid role id"));
  // This read brings the permissions with it, so roleJson can show them as a list.
  auto role = access::GetRole(c, db, *id);
  if (!role) return fail(c, role.error());
  // The call can succeed without finding a role; the empty optional is what becomes the 404.
  if (!*role) return fail(c, access::NotFound(fmt::format("角色 {} 不存在", *id)));
  ok(c, roleJson(**role));
}

}  // namespace vantri::dorvane::server
