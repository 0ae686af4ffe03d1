// Sign-in with its refresh session, refresh, sign-out, over the real router.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/auth/session.h"
#include "products/pellory/server/handler_testing.h"

namespace vantri::pellory::server {
namespace {

// Adds sign-in and refresh helpers that go through the router, and a count of sessions read
// straight from the table, which shows revocations that the answers do not.
class AuthTest : public testing::ServerTest {
 protected:
  // Registers and signs in a user; the login answer.
  Json SignIn(const std::string& name = "teller") {
    // The checks here are EXPECT because the ASSERT macros return without a value and do not
    // compile in a function that returns Json.
    auto reg = Call("POST", "/api/v1/auth/register", Json{{"username", name}, {"password", "teller-pass-1"}});
    EXPECT_EQ(reg.status, 201) << reg.body;
    auto login = Call("POST", "/api/v1/auth/login", Json{{"username", name}, {"password", "teller-pass-1"}});
    EXPECT_EQ(login.status, 200) << login.body;
    return login.json;
  }

  Answer Refresh(const Json& token) { return Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", token}}); }

  int64_t LiveSessions(const std::string& user_id) {
    // Counts sessions that are not revoked; expiry is not looked at, so an expired row would count
    // too. A failed query gives -1, which matches no expected count.
    auto n = db().QueryRow(c, "SELECT COUNT(*) FROM auth_sessions WHERE user_id = ? AND revoked_at IS NULL", {user_id});
    EXPECT_TRUE(n);
    return n ? db::ToInt((*n)[0]).value_or(-1) : -1;
  }
};

TEST_F(AuthTest, LoginHandsOutARefreshTokenThatCanBeExchangedOnce) {
  const Json login = SignIn();
  ASSERT_TRUE(login.contains("refresh_token")) << login;
  // Sign-in and refresh answer bare objects, so there is no code field as in the wrapped answer of
  // /auth/me.
  EXPECT_FALSE(login.contains("code"));
  const std::string first = login["refresh_token"];
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(LiveSessions(login["user_id"]), 1);

  auto next = Refresh(first);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_FALSE(next.json.contains("code"));
  EXPECT_EQ(next.json["token_type"], "bearer");
  EXPECT_EQ(next.json["user_id"], login["user_id"]);
  EXPECT_EQ(next.json["username"], "teller");
  const std::string second = next.json["refresh_token"];
  EXPECT_NE(second, first);
  auto me = Call("GET", "/api/v1/auth/me", nullptr, next.json["token"].get<std::string>());
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["data"]["username"], "teller");

  // The spent token is tried before the second one is used, so the last line also shows that
  // presenting a spent token does not end its successor.
  ExpectError(Refresh(first), 401, "AUTH_ERROR", "refresh token 已吊销");
  EXPECT_EQ(Refresh(second).status, 200);
}

TEST_F(AuthTest, RefreshRefusals) {
  // The row is inserted directly, with an expiry one hour in the past. The table holds the hash of
  // the token, so the request further down sends the plain "expired-token" and still finds it.
  auth::AuthSession expired;
  expired.UserID = "someone";
  expired.RefreshToken = auth::hashToken("expired-token");
  expired.ExpiresAt = text::Now() - std::chrono::hours(1);
  expired.CreatedAt = text::Now() - std::chrono::hours(200);
  ASSERT_TRUE(db::Insert(c, db(), expired));

  struct Case {
    Json body;
    int status;
    std::string code, error;
  };
  const std::vector<Case> cases = {
      {Json::object(), 400, "INVALID_REQUEST", "refresh_token 不能为空"},
      {Json{{"refresh_token", "  \t"}}, 400, "INVALID_REQUEST", "refresh_token 不能为空"},
      {Json{{"refresh_token", "no-such-token"}}, 401, "AUTH_ERROR", "refresh token 无效"},
      {Json{{"refresh_token", "expired-token"}}, 401, "AUTH_ERROR", "refresh token 已过期"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body.dump());
    ExpectError(Call("POST", "/api/v1/auth/refresh", k.body), k.status, k.code, k.error);
  }
  // A number in place of the text is refused as a bad request and never looked up as a token.
  auto typed = Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", 7}});
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.json["code"], "INVALID_REQUEST");
}

// The user is gone: the presented token is spent and its successor, never
// handed out, does not stay usable either.
TEST_F(AuthTest, RefreshOfARemovedUserLeavesNoLiveSession) {
  const Json login = SignIn();
  const std::string user_id = login["user_id"];
  ASSERT_TRUE(db().Exec(c, "DELETE FROM users WHERE id = ?", {user_id}));
  // The DELETE above goes around the repository, so the change has to be announced by hand before
  // the refresh looks the user up.
  repository::IdentityChanged();
  ExpectError(Refresh(login["refresh_token"]), 401, "AUTH_ERROR", "会话对应用户不存在");
  // Zero covers both sessions: the one presented and the successor created during the failed
  // refresh.
  EXPECT_EQ(LiveSessions(user_id), 0);
}

TEST_F(AuthTest, OfConcurrentRefreshesWithOneTokenOnlyOneSucceeds) {
  const Json login = SignIn();
  const std::string token = login["refresh_token"];
  // Atomic because eight threads count into them. One success and seven "revoked" answers make up
  // all eight calls, so a call that failed in another way, say on a locked database, would break
  // the test.
  std::atomic<int> ok{0}, spent{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto a = Refresh(token);
      if (a.status == 200) ++ok;
      if (a.status == 401 && a.json["error"] == "refresh token 已吊销") ++spent;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(spent.load(), 7);
  // The session left alive is the winner's successor; the losers created none that stayed.
  EXPECT_EQ(LiveSessions(login["user_id"]), 1);
}

TEST_F(AuthTest, LogoutEndsTheRefreshSessionOnly) {
  const Json login = SignIn();
  const std::string access = login["token"];
  auto out = Call("POST", "/api/v1/auth/logout", Json{{"refresh_token", login["refresh_token"]}}, access);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json, (Json{{"code", 0}, {"data", {{"revoked", true}}}}));
  ExpectError(Refresh(login["refresh_token"]), 401, "AUTH_ERROR", "refresh token 已吊销");
  // The access token from before the logout still works, since only the refresh session was ended.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", nullptr, access).status, 200);

  // Signing out with an unknown token gets the same answer as a real one, so the call can be
  // repeated without harm.
  auto unknown = Call("POST", "/api/v1/auth/logout", Json{{"refresh_token", "no-such-token"}}, access);
  EXPECT_EQ(unknown.json, (Json{{"code", 0}, {"data", {{"revoked", true}}}})) << unknown.body;
  // A missing token is a 401 here, whereas the refresh route answers 400 for it.
  ExpectError(Call("POST", "/api/v1/auth/logout", Json::object(), access), 401, "AUTH_ERROR",
              "refresh token 不能为空");
}

}  // namespace
}  // namespace vantri::pellory::server
