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
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

using domain::detail::Key;

struct loginRequest {
  std::string Username;
  std::string Password;
};

const auto kLoginRequest = std::tuple{Key("username", &loginRequest::Username),
                                      Key("password", &loginRequest::Password)};

Status FromJson(const Json& j, loginRequest& out) { return domain::detail::ReadFields(j, out, kLoginRequest); }
Status Validate(const loginRequest& r) {
  VT_CHECK(domain::detail::Required("username", r.Username));
  VT_CHECK(domain::detail::Required("password", r.Password));
  return {};
}

struct registerRequest {
  std::string Username;
  std::string Password;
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

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto req = bindBody<loginRequest>(c);
  if (!req) return;
  auto login = authService->Login(c, req->Username, req->Password);
  if (!login) return errorResponse(c, login.error());
  c.JSON(200, Json{{"user_id", login->User.ID},
                   {"username", login->User.Username},
                   {"token", login->AccessToken},
                   {"token_type", std::string(domain::TokenTypeBearer)}});
}

void Server::handleRegister(http::Context& c) {
  auto req = bindBody<registerRequest>(c);
  if (!req) return;
  domain::UserCreate create;
  create.Username = req->Username;
  create.Password = req->Password;
  create.Email = req->Email;
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

// The authentication middleware read the caller's user with its roles in
// one statement (or found it in the cache): nothing more is read here.
void Server::handleMe(http::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  if (!caller || !caller->State) return errorResponse(c, ierr::New(ierr::ErrNotFound, "User not found"));
  const model::User& user = caller->State->User;
  std::vector<domain::RoleResponse> roles;
  roles.reserve(user.Roles.size());
  for (const auto& r : user.Roles) roles.push_back({.ID = r.ID, .RoleName = r.RoleName, .Permissions = {}});
  c.JSON(200, Json{{"id", user.ID},
                   {"username", user.Username},
                   {"email", optionalText(user.Email)},
                   {"name", optionalText(user.Name)},
                   {"roles", domain::detail::Encode(roles)},
                   {"is_admin", caller->Admin}});
}

}  // namespace vantri::ostrel::server
