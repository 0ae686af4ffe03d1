// Sign-in, self-registration and the caller's own identity.
#include <optional>
#include <string>

#include "platform/auth/auth_service.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

struct credentials {
  std::string username, password;
  std::optional<std::string> email;
};

// The body's user name and password (texts; anything else is absent), and
// the optional e-mail address.
Result<credentials> readCredentials(const http::Context& c) {
  VT_TRY(Json body, decodeJSON(c));
  credentials out;
  if (!body.is_object()) return out;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.username = text_of("username").value_or("");
  out.password = text_of("password").value_or("");
  out.email = text_of("email");
  return out;
}

bool blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto req = readCredentials(c);
  if (!req) return errorResponse(c, req.error());
  if (blank(req->username) || blank(req->password))
    return errorResponse(c, ierr::NewInvalidRequestError("username and password are required"));
  auto login = authService->Login(c, req->username, req->password);
  if (!login) return errorResponse(c, login.error());
  okResponse(c, Json{{"user_id", login->User.ID},
                     {"username", login->User.Username},
                     {"token", login->AccessToken},
                     {"token_type", "bearer"}});
}

void Server::handleRegister(http::Context& c) {
  auto req = readCredentials(c);
  if (!req) return errorResponse(c, req.error());
  if (blank(req->username) || blank(req->password))
    return errorResponse(c, ierr::NewInvalidRequestError("username and password are required"));
  domain::UserCreate create;
  create.Username = req->username;
  create.Password = req->password;
  create.Email = req->email;
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  okResponse(c, Json{{"user_id", user->ID}, {"username", user->Username}}, 201);
}

void Server::handleMe(http::Context& c) {
  okResponse(c, Json{{"user_id", currentUserID(c)}, {"username", currentUsername(c)}, {"roles", currentRoles(c)}});
}

}  // namespace vantri::caldrin::server
