// Refresh sessions: long-lived refresh tokens kept server-side as the
// SHA-256 digest of the token, issued, checked, rotated and revoked.
//
//   auto sessions = auth::NewSessionManager(db);
//   VT_TRY(auto refresh, sessions->CreateSession(c, user_id));
//   VT_TRY(auto next, sessions->RotateSession(c, refresh));   // old one spent
//
// Every failure is a QuendelError: 401 "AUTH_ERROR" for a token that is
// empty, unknown, revoked or expired, 500 for the database.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"

namespace vantri::auth {

// One issued refresh token (table auth_sessions).
struct AuthSession {
  static std::string TableName() { return "auth_sessions"; }
  uint64_t ID = 0;
  std::string UserID{};
  std::string RefreshToken{};  // the token's digest, never the token
  Time ExpiresAt{};
  std::optional<Time> RevokedAt{};
  Time CreatedAt{};
};
const db::Table<AuthSession>& DescribeTable(const AuthSession*);

inline constexpr std::chrono::seconds kRefreshSessionLifetime{7 * 24 * 3600};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // A new 43-character token for the user, valid for 7 days.
  virtual Result<std::string> CreateSession(const ctx::Context& c, const std::string& user_id) = 0;
  // Revokes the token's session when there is one; unknown or already
  // revoked tokens are no error.
  virtual Status RevokeSession(const ctx::Context& c, const std::string& refresh_token) = 0;
  // Spends the old token and issues a new one for its user, in one
  // transaction: of two rotations with one token only one succeeds, the
  // other gets 401 "refresh token 已吊销".
  virtual Result<std::string> RotateSession(const ctx::Context& c, const std::string& refresh_token) = 0;
  // The session's user id.
  virtual Result<std::string> ValidateSession(const ctx::Context& c, const std::string& refresh_token) = 0;
};

struct SessionOptions {
  // The clock; text::Now when empty.
  std::function<Time()> now{};
};

std::shared_ptr<SessionManager> NewSessionManager(db::Database db, SessionOptions options = {});

// A refresh: spends `refresh_token` (RotateSession) and answers its
// successor with the session's user as stored now. A deleted user (401
// "会话对应用户不存在") or a locked one (403 "Account locked. Please try
// again later.") signs in with nothing: the refusal revokes the successor.
struct Refreshed {
  std::string refresh_token;
  model::User user;
};
Result<Refreshed> RefreshSession(const ctx::Context& c, SessionManager& sessions, repository::UserRepository& users,
                                 const std::string& refresh_token);

// SHA-256 of the token's text as 64 lower-case hexadecimal digits.
std::string hashToken(std::string_view token);
// 32 random bytes in unpadded URL-safe base64.
Result<std::string> genRefreshToken();

}  // namespace vantri::auth
