// Sign-in, self-registration and the caller's own account.
#include <optional>
#include <string>
#include <tuple>

#include "platform/auth/auth_service.h"
#include "platform/auth/user_state.h"
#include "platform/domain/record_json.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/rbac/rbac.h"
#include "platform/text/text.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

using domain::detail::Key;

struct loginRequest {
  std::string Username;
  std::string Password;
};

// Ties each JSON key to the member it fills. A new field needs an entry here as well as in the
// struct, or it is not read from the body.
const auto kLoginRequest = std::tuple{Key("username", &loginRequest::Username),
                                      Key("password", &loginRequest::Password)};

Status FromJson(const Json& j, loginRequest& out) { return domain::detail::ReadFields(j, out, kLoginRequest); }
// An empty username or password is refused here, before the service is called. The client gets the
// general invalid body answer, without the name of the field.
Status Validate(const loginRequest& r) {
  VT_CHECK(domain::detail::Required("username", r.Username));
  VT_CHECK(domain::detail::Required("password", r.Password));
  return {};
}

struct registerRequest {
  std::string Username;
  std::string Password;
  // Stays empty when the client sends no email, so that the account is created without one. It is
  // not checked in Validate.
  std::optional<std::string> Email;
};

const auto kRegisterRequest = std::tuple{Key("username", &registerRequest::Username),
                                         Key("password", &registerRequest::Password),
                                         Key("email", &registerRequest::Email)};

Status FromJson(const Json& j, registerRequest& out) { return domain::detail::ReadFields(j, out, kRegisterRequest); }
Status Validate(const registerRequest& r) {
  VT_CHECK(domain::detail::Required("username", r.Username));
  VT_CHECK(domain::detail::Required("password", r.Password));
  return {};
}

// Keeps the key in the answer, with null as its value, when there is no text.
Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto req = bindBody<loginRequest>(c);
  // bindBody has already answered the client when it fails, so there is nothing left to send.
  if (!req) return;
  auto login = authService->Login(c, req->Username, req->Password);
  if (!login) return errorResponse(c, login.error());
  c.JSON(200, Json{{"user_id", login->User.ID},
                   {"username", login->User.Username},
                   {"token", login->AccessToken},
                   {"token_type", std::string(domain::TokenTypeBearer)}});
}

void Server::handleRegister(http::Context& c) {
  // Checked before the body is read, so a switched-off server answers 403 even to a malformed
  // request. Without a configuration registration counts as open.
  if (config && !config->Security.RegistrationEnabled)
    return errorResponse(c, ierr::New(ierr::ErrAuthorization,
                                      "self-registration is switched off (security.registration_enabled); "
                                      "an administrator creates accounts"));
  auto req = bindBody<registerRequest>(c);
  if (!req) return;
  domain::UserCreate create;
  create.Username = req->Username;
  create.Password = req->Password;
  create.Email = req->Email;
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  // Needs the ID of the stored user, so it comes after creation. It reports nothing back: if the
  // role cannot be assigned, that is logged and the client still gets 201.
  assignConfiguredDefaultRole(c, user->ID, user->Username);
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

// A default role other than "User" (which the account already got when it
// exists) named by security.default_role. Never the administrator role:
// that is bound by an administrator only.
void Server::assignConfiguredDefaultRole(const ctx::Context& c, const std::string& user_id,
                                         const std::string& username) {
  if (!config || !rbacService) return;
  // Surrounding blanks are dropped, so " clerk " in the configuration finds the role clerk.
  const std::string name(text::TrimSpace(config->Security.DefaultRole));
  if (name.empty() || name == auth::kDefaultRoleName) return;
  // Compared without regard to case, so Admin and ADMIN are refused too. This must stay ahead of
  // the lookup, which would otherwise find the role and go on to assign it.
  if (text::EqualFold(name, "admin")) {
    logger.Error("security.default_role names the administrator role; not assigned", {{"username", username}});
    return;
  }
  auto role = rbacService->GetRoleByName(c, name);
  if (!role) {
    logger.Warn("Default role not found; the new user has no role from it",
                {{"role", name}, {"username", username}, {"error", ErrorText(role.error())}});
    return;
  }
  if (auto st = rbacService->AssignUserRole(c, user_id, role->ID, user_id); !st) {
    logger.Error("Failed to assign default role to new user", {{"role", name}, {"error", ErrorText(st.error())}});
    return;
  }
  logger.Info("Assigned default role to new user", {{"role", name}, {"username", username}});
}

// The authentication middleware read the caller's user with its roles in
// one statement (or found it in the cache): nothing more is read here.
void Server::handleMe(http::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  // A caller without a loaded user gets the same 404 as one whose account is gone.
  if (!caller || !caller->State) return errorResponse(c, ierr::New(ierr::ErrNotFound, "User not found"));
  // Refers into the caller's state, and nothing is changed through it.
  const model::User& user = caller->State->User;
  std::vector<domain::RoleResponse> roles;
  roles.reserve(user.Roles.size());
  // Permissions are left empty on purpose of this answer, so each role shows an empty list
  // whatever it grants.
  for (const auto& r : user.Roles) roles.push_back({.ID = r.ID, .RoleName = r.RoleName, .Permissions = {}});
  c.JSON(200, Json{{"id", user.ID},
                   {"username", user.Username},
                   {"email", optionalText(user.Email)},
                   {"name", optionalText(user.Name)},
                   {"roles", domain::detail::Encode(roles)},
                   {"is_admin", caller->Admin}});
}

}  // namespace vantri::ostrel::server
