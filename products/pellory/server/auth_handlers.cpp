// Sign-in with refresh sessions, registration, sign-out and the caller's own
// account.
#include "platform/auth/auth_service.h"
#include "platform/auth/security_service.h"
#include "platform/auth/session.h"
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

// Shared by sign-in and registration. It names both fields, so the answer does not tell which one
// was blank.
constexpr const char* kBlankCredentials = "username 和 password 不能为空";

}  // namespace

// Checks the input, then the services, then the credentials, and opens the refresh session last.
// The answer is a bare object, without the code and data wrapper that success() gives.
void Server::handleLogin(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string username = r.Text("username");
  const std::string password = r.Text("password");
  // The reader keeps an error from either Text call, so one check after both is enough. A field of
  // the wrong type ends here, while a missing one reads as empty text and is caught by the next
  // check.
  if (r.Err()) return errorResponse(c, r.Err());
  // Trimming serves this test only: Login gets the username as it was sent, and a password made of
  // spaces counts as given.
  if (text::TrimUnicodeSpace(username).empty() || password.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(kBlankCredentials));
  if (!authService) return errorResponse(c, NewError("authentication is not available"));
  // Tested before Login, so that credentials are not processed for a sign-in that could not end
  // with a refresh token.
  if (!sessionManager) return errorResponse(c, NewError("refresh sessions are not available"));
  auto login = authService->Login(c, username, password);
  if (!login) return errorResponse(c, login.error());
  auto refresh = sessionManager->CreateSession(c, login->User.ID);
  // Login has already produced an access token here; it is dropped, since the caller gets both
  // tokens or neither.
  if (!refresh) return errorResponse(c, refresh.error());
  c.JSON(200, Json{{"user_id", login->User.ID},
                   {"username", login->User.Username},
                   {"token", login->AccessToken},
                   {"token_type", "bearer"},
                   {"refresh_token", *refresh}});
}

void Server::handleRegister(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  domain::UserCreate create;
  create.Username = r.Text("username");
  create.Password = r.Text("password");
  // An absent or null email leaves create.Email unset. A value of another type goes through r.Text
  // and is refused with the other field errors.
  if (body->is_object() && body->contains("email") && !(*body)["email"].is_null()) create.Email = r.Text("email");
  if (r.Err()) return errorResponse(c, r.Err());
  if (text::TrimUnicodeSpace(create.Username).empty() || create.Password.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(kBlankCredentials));
  if (!authService) return errorResponse(c, NewError("authentication is not available"));
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  // Registering does not sign the user in: the answer holds no tokens, and a login has to follow.
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

// The presented token is spent inside the transaction that issues its
// successor, so of two refreshes with one token only one succeeds.
void Server::handleRefresh(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string token = r.Text("refresh_token");
  if (r.Err()) return errorResponse(c, r.Err());
  if (text::TrimUnicodeSpace(token).empty())
    return errorResponse(c, ierr::NewInvalidRequestError("refresh_token 不能为空"));
  // All three services are tested before RefreshSession because that call spends the presented
  // token. If a missing securityService showed only afterwards, the caller would have lost its
  // session for nothing.
  if (!sessionManager || !userRepo || !securityService)
    return errorResponse(c, NewError("refresh sessions are not available"));
  auto refreshed = auth::RefreshSession(c, *sessionManager, *userRepo, token);
  if (!refreshed) return errorResponse(c, refreshed.error());
  const auto& user = refreshed->user;
  // Only the ID and username are filled in; email and name stay empty on purpose of the designated
  // initialisers.
  auto access = securityService->CreateAccessToken(
      c, domain::User{.ID = user.ID, .Username = user.Username, .Email = {}, .Name = {}});
  // The old token is already spent at this point, so after this failure the caller has to sign in
  // again.
  if (!access) {
    // A successor that is not handed out must not stay usable either.
    (void)sessionManager->RevokeSession(c, refreshed->refresh_token);
    return errorResponse(c, access.error());
  }
  c.JSON(200, Json{{"token", access->AccessToken},
                   {"token_type", "bearer"},
                   {"refresh_token", refreshed->refresh_token},
                   {"user_id", user.ID},
                   {"username", user.Username}});
}

// Ends the refresh session only; the access token of the call stays valid
// until it expires.
void Server::handleLogout(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::string token = r.Text("refresh_token");
  if (r.Err()) return errorResponse(c, r.Err());
  if (!sessionManager) return errorResponse(c, NewError("refresh sessions are not available"));
  // There is no blank check here as in the other handlers. RevokeSession judges the token itself:
  // an empty one is answered with 401, and an unknown one counts as revoked.
  if (auto st = sessionManager->RevokeSession(c, token); !st) return errorResponse(c, st.error());
  success(c, Json{{"revoked", true}});
}

// The profile is read from the store on each call, while the roles come from the request context.
void Server::handleMe(http::Context& c) {
  if (!userRepo) return errorResponse(c, NewError("user store is not available"));
  auto user = userRepo->GetByID(c, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  // GetByID succeeded but found nobody: the token outlived its user. That is answered as an
  // authentication error, apart from a failed lookup above.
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
