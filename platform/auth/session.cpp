/*
 * Issues, checks, rotates and revokes refresh-token sessions kept in the auth_sessions table. The
 * caller receives the plain token once, while the row holds just its SHA-256 digest, so each
 * lookup hashes the presented token first. Rotation validates the old token, then revokes it and
 * inserts its successor in one transaction. RefreshSession builds on that: it rotates, loads the
 * user, and revokes the new token again if the user cannot be loaded or is locked.
 */
#include "platform/auth/session.h"

#include <openssl/rand.h>

#include <algorithm>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/auth/user_state.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"

namespace vantri::auth {

// The pointer only selects the overload and is not read. The static table is built once, so the
// returned reference stays valid. The refresh_token column is given no JSON name, unlike the
// others.
const db::Table<AuthSession>& DescribeTable(const AuthSession*) {
  static const auto t =
      db::Table<AuthSession>("auth_sessions")
          .Column("id", &AuthSession::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("user_id", &AuthSession::UserID, {.size = 255, .not_null = true, .indexed = true, .json = "user_id"})
          .Column("refresh_token", &AuthSession::RefreshToken, {.size = 255, .not_null = true, .unique = true})
          .Column("expires_at", &AuthSession::ExpiresAt, {.not_null = true, .json = "expires_at"})
          .Column("revoked_at", &AuthSession::RevokedAt, {.json = "revoked_at", .omit_empty = true})
          .Column("created_at", &AuthSession::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

namespace {

const ierr::QErr kInternal = ierr::detail::Predefined("INTERNAL_SERVER_ERROR", 500, "Internal server error");

Error authError(const char* detail) { return ierr::New(ierr::ErrAuthentication, detail); }
Error internalError(const char* detail, Error cause) { return ierr::New(kInternal, detail, std::move(cause)); }

class sessionManager final : public SessionManager {
 public:
  sessionManager(db::Database db, SessionOptions options) : db_(std::move(db)), now_(std::move(options.now)) {
    // An empty function would throw when called, so a missing clock falls back to the system time.
    if (!now_) now_ = [] { return text::Now(); };
  }

  Result<std::string> CreateSession(const ctx::Context& c, const std::string& user_id) override {
    return createIn(c, db_, user_id);
  }

  Status RevokeSession(const ctx::Context& c, const std::string& refresh_token) override {
    if (refresh_token.empty()) return Fail(authError("refresh token 不能为空"));
    // The revoked_at IS NULL condition keeps the first revocation time. An unknown or already
    // revoked token updates no row and still counts as success, so the call can be repeated.
    auto res = db_.Exec(c, "UPDATE auth_sessions SET revoked_at = ? WHERE refresh_token = ? AND revoked_at IS NULL",
                        {now_(), hashToken(refresh_token)});
    if (!res) return Fail(internalError("吊销会话失败", res.error()));
    return {};
  }

  Result<std::string> RotateSession(const ctx::Context& c, const std::string& refresh_token) override {
    VT_TRY(auto user_id, ValidateSession(c, refresh_token));
    std::string issued;
    // Keeps the coded error from inside the callback. If it is still empty when the transaction
    // fails, the transaction itself went wrong, and the generic error is used.
    Error failure;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      auto res = tx.Exec(c, "UPDATE auth_sessions SET revoked_at = ? WHERE refresh_token = ? AND revoked_at IS NULL",
                         {now_(), hashToken(refresh_token)});
      if (!res) return Fail(failure = internalError("吊销旧会话失败", res.error()));
      // Another rotation spent the token between the check and here.
      if (res->rows_affected != 1) return Fail(failure = authError("refresh token 已吊销"));
      // Passing tx, not db_, puts the insert in the same transaction as the revocation, so a
      // failed insert does not cost the user the old session.
      auto next = createIn(c, tx, user_id);
      if (!next) return Fail(failure = next.error());
      issued = std::move(*next);
      return {};
    });
    if (!st) return Fail(failure ? failure : internalError("吊销旧会话失败", st.error()));
    return issued;
  }

  Result<std::string> ValidateSession(const ctx::Context& c, const std::string& refresh_token) override {
    if (refresh_token.empty()) return Fail(authError("refresh token 不能为空"));
    auto row = db::First<AuthSession>(c, db_, "refresh_token = ?", {hashToken(refresh_token)});
    if (!row) return Fail(internalError("查询会话失败", row.error()));
    if (!*row) return Fail(authError("refresh token 无效"));
    const AuthSession& s = **row;
    // Revocation is tested before expiry, so a token that is both is reported as revoked. At
    // exactly ExpiresAt the session is still valid.
    if (s.RevokedAt) return Fail(authError("refresh token 已吊销"));
    if (now_() > s.ExpiresAt) return Fail(authError("refresh token 已过期"));
    return s.UserID;
  }

 private:
  Result<std::string> createIn(const ctx::Context& c, const db::Session& s, const std::string& user_id) {
    auto token = genRefreshToken();
    if (!token) return Fail(internalError("生成 refresh token 失败", token.error()));
    AuthSession row;
    row.UserID = user_id;
    row.RefreshToken = hashToken(*token);
    // One clock reading serves both fields, so ExpiresAt minus CreatedAt is exactly
    // kRefreshSessionLifetime.
    const Time now = now_();
    row.ExpiresAt = now + kRefreshSessionLifetime;
    row.CreatedAt = now;
    if (auto st = db::Insert(c, s, row); !st) return Fail(internalError("保存会话失败", st.error()));
    return *token;
  }

  db::Database db_;
  std::function<Time()> now_;
};

}  // namespace

// No salt is used: equal tokens must give equal digests, or the lookups by refresh_token would
// find nothing.
std::string hashToken(std::string_view token) { return crypto::Sha256Hex(token); }

// 32 random bytes encode to 44 Base64 characters, the last being padding, so the token has 43.
// Replacing + and / and dropping = lets it travel in URLs without escaping.
Result<std::string> genRefreshToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(NewError("the random source failed"));
  std::string text = crypto::EncodeBase64(std::span<const std::uint8_t>(raw, sizeof raw));
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::shared_ptr<SessionManager> NewSessionManager(db::Database db, SessionOptions options) {
  return std::make_shared<sessionManager>(std::move(db), std::move(options));
}

Result<Refreshed> RefreshSession(const ctx::Context& c, SessionManager& sessions, repository::UserRepository& users,
                                 const std::string& refresh_token) {
  // Rotation comes first, so the old token is spent even when the refresh is refused below.
  VT_TRY(std::string next, sessions.RotateSession(c, refresh_token));
  // Revokes the fresh token so a refused caller leaves no live session behind. The outcome of that
  // revocation is ignored, so the original error is the one returned.
  auto refused = [&](Error err) -> Result<Refreshed> {
    (void)sessions.RevokeSession(c, next);
    return Fail(std::move(err));
  };
  // RotateSession returns only the token, so the user id is read back through the new session.
  auto user_id = sessions.ValidateSession(c, next);
  if (!user_id) return refused(user_id.error());
  auto user = users.GetByID(c, *user_id);
  if (!user) return refused(user.error());
  if (!*user) return refused(ierr::New(ierr::ErrAuthentication, "会话对应用户不存在"));
  if (UserState{.User = **user, .RoleNames = {}}.Locked(text::Now()))
    return refused(ierr::New(ierr::ErrAuthorization, "Account locked. Please try again later."));
  return Refreshed{.refresh_token = std::move(next), .user = std::move(**user)};
}

}  // namespace vantri::auth
