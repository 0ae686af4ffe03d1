// Sign-in, registration and the caller's own account.
#include "platform/auth/auth_service.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/model/model.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"

namespace vantri::pellory::server {

namespace {

constexpr const char* kBlankCredentials = "username 和 password 不能为空";

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string username = r.Text("username");
  const std::string password = r.Text("password");
  if (r.Err()) return errorResponse(c, r.Err());
  if (text::TrimUnicodeSpace(username).empty() || password.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(kBlankCredentials));
  if (!authService) return errorResponse(c, NewError("authentication is not available"));
  auto login = authService->Login(c, username, password);
  if (!login) return errorResponse(c, login.error());
  c.JSON(200, Json{{"user_id", login->User.ID},
                   {"username", login->User.Username},
                   {"token", login->AccessToken},
                   {"token_type", "bearer"}});
}

void Server::handleRegister(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  domain::UserCreate create;
  create.Username = r.Text("username");
  create.Password = r.Text("password");
  if (body->is_object() && body->contains("email") && !(*body)["email"].is_null()) create.Email = r.Text("email");
  if (r.Err()) return errorResponse(c, r.Err());
  if (text::TrimUnicodeSpace(create.Username).empty() || create.Password.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(kBlankCredentials));
  if (!authService) return errorResponse(c, NewError("authentication is not available"));
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

void Server::handleMe(http::Context& c) {
  if (!userRepo) return errorResponse(c, NewError("user store is not available"));
  auto user = userRepo->GetByID(c, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  if (!*user) return errorResponse(c, ierr::New(ierr::ErrAuthentication, "当前用户不存在"));
  Json roles = Json::array();
  for (const auto& role : currentRoles(c)) roles.push_back(role);
  success(c, Json{{"user_id", (*user)->ID},
                  {"username", (*user)->Username},
                  {"email", (*user)->Email.value_or("")},
                  {"name", (*user)->Name.value_or("")},
                  {"roles", std::move(roles)}});
}

}  // namespace vantri::pellory::server
