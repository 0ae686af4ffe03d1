/*
 * Runs the refresh session manager against a temporary SQLite database whose session table is
 * migrated anew for each test. The manager takes its time from an atomic that the fixture owns, so
 * a test passes an expiry by assigning to it instead of waiting. Refusals are compared as one
 * string of code, status and detail, so a change in any of the three fails the test.
 */
#include "platform/auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::auth {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb_.emplace(std::move(*t));
    ASSERT_TRUE(db::Migrate<AuthSession>(c_, tdb_->db()));
    now_ = text::Now();
    // The lambda reads now_ on each call, so a later assignment reaches the manager that is
    // already built.
    sessions_ = NewSessionManager(tdb_->db(), {.now = [this] { return now_.load(); }});
  }
  // Gives for instance "AUTH_ERROR 401 ..."; an error that is no QuendelError falls back to its
  // plain text, so a failed comparison still shows what went wrong.
  std::string DetailOf(const Error& err) {
    auto q = ierr::AsQuendel(err);
    return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : ErrorText(err);
  }

  ctx::Context c_;
  std::optional<testing::TestDB> tdb_;
  std::atomic<Time> now_{};
  std::shared_ptr<SessionManager> sessions_;
};

TEST_F(SessionTest, TokenIsUrlSafeAndOnlyItsDigestIsStored) {
  auto token = sessions_->CreateSession(c_, "u1");
  ASSERT_TRUE(token) << ErrorText(token.error());
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(token->size(), 43u);
  for (char ch : *token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;
  auto rows = db::Find<AuthSession>(c_, tdb_->db(), "", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].RefreshToken, hashToken(*token));
  // A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ((*rows)[0].RefreshToken.size(), 64u);
  EXPECT_EQ((*rows)[0].ExpiresAt, now_.load() + kRefreshSessionLifetime);
  auto user = sessions_->ValidateSession(c_, *token);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "u1");
}

TEST_F(SessionTest, RotatedTokenIsSpent) {
  auto first = sessions_->CreateSession(c_, "u1");
  ASSERT_TRUE(first);
  auto second = sessions_->RotateSession(c_, *first);
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*sessions_->ValidateSession(c_, *second), "u1");
  auto again = sessions_->RotateSession(c_, *first);
  ASSERT_FALSE(again);
  EXPECT_EQ(DetailOf(again.error()), "AUTH_ERROR 401 refresh token 已吊销");
}

TEST_F(SessionTest, OnlyOneOfConcurrentRotationsWins) {
  auto token = sessions_->CreateSession(c_, "u1");
  ASSERT_TRUE(token);
  constexpr int kCallers = 6;
  // Every slot starts as a failure with a text of its own, so a caller that never ran fails the
  // comparison below instead of counting as a refusal. Each caller writes only its own slot, so
  // the vector needs no lock.
  std::vector<Result<std::string>> out(kCallers, Fail(NewError("not run")));
  testing::AtOnce(kCallers, [&](int i) { out[static_cast<size_t>(i)] = sessions_->RotateSession(c_, *token); });
  int wins = 0;
  for (const auto& r : out) {
    if (r) {
      ++wins;
    } else {
      EXPECT_EQ(DetailOf(r.error()), "AUTH_ERROR 401 refresh token 已吊销");
    }
  }
  EXPECT_EQ(wins, 1);
}

TEST_F(SessionTest, ValidationFailures) {
  auto token = sessions_->CreateSession(c_, "u1");
  ASSERT_TRUE(token);
  const Time created = now_.load();
  now_ = created + kRefreshSessionLifetime;  // at the expiry instant: still valid
  EXPECT_TRUE(sessions_->ValidateSession(c_, *token));
  // The clock stays here for all the cases below; only the first depends on it, as the empty and
  // the unknown token are refused whatever the time.
  now_ = created + kRefreshSessionLifetime + std::chrono::seconds(1);
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {*token, "AUTH_ERROR 401 refresh token 已过期"},
      {"", "AUTH_ERROR 401 refresh token 不能为空"},
      {"nope", "AUTH_ERROR 401 refresh token 无效"},
  };
  for (const auto& tc : cases) {
    auto r = sessions_->ValidateSession(c_, tc.token);
    ASSERT_FALSE(r) << tc.token;
    EXPECT_EQ(DetailOf(r.error()), tc.want);
  }
}

TEST_F(SessionTest, RevokeIsIdempotentAndRefusesEmpty) {
  auto token = sessions_->CreateSession(c_, "u1");
  ASSERT_TRUE(token);
  EXPECT_TRUE(sessions_->RevokeSession(c_, *token));
  EXPECT_TRUE(sessions_->RevokeSession(c_, *token));
  EXPECT_TRUE(sessions_->RevokeSession(c_, "unknown"));
  auto v = sessions_->ValidateSession(c_, *token);
  ASSERT_FALSE(v);
  EXPECT_EQ(DetailOf(v.error()), "AUTH_ERROR 401 refresh token 已吊销");
  auto empty = sessions_->RevokeSession(c_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(DetailOf(empty.error()), "AUTH_ERROR 401 refresh token 不能为空");
}

}  // namespace
}  // namespace vantri::auth
