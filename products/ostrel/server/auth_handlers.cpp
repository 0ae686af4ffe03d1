// Sign-in, self-registration and the caller's own account.
#include <optional>
#include <string>
#include <tuple>

#include "platform/auth/auth_service.h"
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

void Server::handleMe(http::Context& c) {
  auto user = rbacService->GetUserByID(c, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  auto is_admin = rbacService->IsUserAdmin(c, user->ID, "admin");
  if (!is_admin) return errorResponse(c, is_admin.error());
  Json roles = user->Roles ? domain::detail::Encode(*user->Roles) : Json::array();
  c.JSON(200, Json{{"id", user->ID},
                   {"username", user->Username},
                   {"email", optionalText(user->Email)},
                   {"name", optionalText(user->Name)},
                   {"roles", std::move(roles)},
                   {"is_admin", *is_admin}});
}

}  // namespace vantri::ostrel::server
