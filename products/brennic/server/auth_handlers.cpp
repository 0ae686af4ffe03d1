// Sign-in with refresh sessions, registration, the current user, the audit
// chain check and the administrators' shutdown request.
#include "platform/audit/verify.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/security_service.h"
#include "platform/auth/session.h"
#include "platform/auth/user_state.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/repository/user_repository.h"
#include "platform/security/token.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

constexpr const char* kAuditTable = "brennic_audit_log";

Error invalid(const char* detail) { return ierr::New(ierr::ErrInvalidRequest, detail); }
Error unauthenticated(const char* detail) { return ierr::New(ierr::ErrAuthentication, detail); }

struct credentials {
  std::string username, password;
};

Result<credentials> readCredentials(const Json& body) {
  credentials out;
  VT_TRY(out.username, textMember(body, "username"));
  VT_TRY(out.password, textMember(body, "password"));
  if (text::TrimUnicodeSpace(out.username).empty() || out.password.empty())
    return Fail(invalid("username 和 password 不能为空"));
  return out;
}

Json orEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

void Server::handleLogin(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto cred = readCredentials(*body);
  if (!cred) return errorResponse(c, cred.error());
  auto login = authService->Login(c, cred->username, cred->password);
  if (!login) return errorResponse(c, login.error());
  auto refresh = sessionManager->CreateSession(c, login->User.ID);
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
  auto cred = readCredentials(*body);
  if (!cred) return errorResponse(c, cred.error());
  auto email = textMember(*body, "email");
  if (!email) return errorResponse(c, email.error());
  domain::UserCreate create;
  create.Username = cred->username;
  create.Password = cred->password;
  if (!email->empty()) create.Email = *email;
  auto user = authService->CreateUser(c, create);
  if (!user) return errorResponse(c, user.error());
  c.JSON(201, Json{{"user_id", user->ID}, {"username", user->Username}});
}

void Server::handleRefresh(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto token = textMember(*body, "refresh_token");
  if (!token) return errorResponse(c, token.error());
  if (text::TrimUnicodeSpace(*token).empty()) return errorResponse(c, invalid("refresh_token 不能为空"));
  auto refreshed = auth::RefreshSession(c, *sessionManager, *userRepo, *token);
  if (!refreshed) return errorResponse(c, refreshed.error());
  const auto& user = refreshed->user;
  auto access = securityService->CreateAccessToken(
      c, domain::User{.ID = user.ID, .Username = user.Username, .Email = "", .Name = ""});
  if (!access) {
    (void)sessionManager->RevokeSession(c, refreshed->refresh_token);
    return errorResponse(c, access.error());
  }
  c.JSON(200, Json{{"token", access->AccessToken},
                   {"token_type", "bearer"},
                   {"refresh_token", refreshed->refresh_token},
                   {"user_id", user.ID},
                   {"username", user.Username}});
}

void Server::handleLogout(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto token = textMember(*body, "refresh_token");
  if (!token) return errorResponse(c, token.error());
  if (auto st = sessionManager->RevokeSession(c, *token); !st) return errorResponse(c, st.error());
  okData(c, Json{{"revoked", true}});
}

void Server::handleMe(http::Context& c) {
  auto user = userRepo->GetByID(c, currentUserID(c));
  if (!user) return errorResponse(c, user.error());
  if (!*user) return errorResponse(c, unauthenticated("当前用户不存在"));
  okData(c, Json{{"user_id", (*user)->ID},
                 {"username", (*user)->Username},
                 {"email", orEmpty((*user)->Email)},
                 {"name", orEmpty((*user)->Name)},
                 {"roles", currentRoles(c)}});
}

void Server::handleAuditVerify(http::Context& c) {
  auto valid = audit::VerifyChain(c, db, kAuditTable, 0, 0);
  if (!valid) return errorResponse(c, valid.error());
  okData(c, Json{{"valid", *valid}});
}

void Server::handleShutdown(http::Context& c) {
  std::string token = c.Header("Authorization");
  if (token.starts_with("Bearer ")) token = token.substr(7);
  // The token's user as stored now is an administrator, or the service
  // token carries the role.
  if (!userStates || !auth::IsAdminToken(c, *userStates, token, config->Security.SecretKey))
    return c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
  logger.Info(c, "收到关闭指令，正在触发优雅退出", {{"source", "http"}, {"client", c.ClientIP()}});
  shutdown->Trigger();
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown accepted"}});
}

}  // namespace vantri::brennic::server
