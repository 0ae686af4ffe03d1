#include "platform/auth/auth_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/auth/auth_testing.h"
#include "platform/auth/totp.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using std::chrono::seconds;
using testing::ExpectCoded;

class LoginTest : public testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mfa = NewMFAService(db, logger, crypto::DeriveMasterKey("k"), [this] { return now; });
    service = NewAuthService(logger, security, users, rbac, audit, mfa);
    admin_role = AddRole("admin");
  }

  std::vector<audit::RecordingAuditService::Event> Events(std::string_view type) const {
    std::vector<audit::RecordingAuditService::Event> out;
    for (auto& e : audit->Events())
      if (e.event_type == type) out.push_back(e);
    return out;
  }
  std::string CodeAt(const std::string& secret, int64_t offset = 0) {
    int64_t step = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() / totpPeriod;
    return *hotpAtCounter(secret, static_cast<uint64_t>(step + offset));
  }
  std::string EnableMFA(const std::string& user_id) {
    auto setup = mfa->SetupMFA(ctx, user_id);
    EXPECT_TRUE(setup);
    EXPECT_TRUE(mfa->VerifyEnable(ctx, user_id, CodeAt(setup->Secret)));
    now += seconds(totpPeriod);
    return setup->Secret;
  }
  void SetAttempts(const std::string& id, int n) {
    for (int i = 0; i < n; ++i) RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, id));
  }

  Time now = text::Now();
  std::shared_ptr<MFAService> mfa;
  std::shared_ptr<AuthService> service;
  model::Role admin_role;
};

TEST_P(LoginTest, RightPasswordIssuesATokenAndClearsTheCount) {
  AddUser("u-1", "bob", "pw-bob");
  SetAttempts("u-1", 3);
  auto r = service->Login(ctx, "bob", "pw-bob");
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->User.ID, "u-1");
  EXPECT_EQ(r->User.FailedLoginAttempts, 3);
  EXPECT_FALSE(r->User.Roles.has_value());
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 0);
  auto data = security->ParseToken(ctx, r->AccessToken);
  ASSERT_TRUE(data) << ErrorText(data.error());
  EXPECT_EQ(data->UserID, "u-1");
  EXPECT_EQ(data->Username, "bob");
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].user_id, "u-1");
  EXPECT_EQ(ev[0].details, (Json{{"username", "bob"}, {"status", "success"}}));
  EXPECT_EQ(ev[0].result, "SUCCESS");
}

TEST_P(LoginTest, OrdinaryUserLocksAtTheFifthWrongPassword) {
  AddUser("u-1", "bob", "pw-bob");
  for (int i = 1; i <= 4; ++i) ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_FALSE(Reload("bob").IsLocked);
  ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  auto u = Reload("bob");
  EXPECT_TRUE(u.IsLocked);
  EXPECT_EQ(u.FailedLoginAttempts, 5);
  auto failed = Events("USER_LOGIN");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0].user_id, "system");
  EXPECT_EQ(failed[0].details, (Json{{"username", "bob"}, {"status", "failed"}}));
  auto lock = Events("ACCOUNT_LOCKOUT");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].user_id, "u-1");
  EXPECT_EQ(lock[0].details,
            (Json{{"username", "bob"}, {"reason", "too many failed login attempts"}, {"is_admin", false}}));
  EXPECT_TRUE(Logged("安全告警：admin 账号因连续登录失败被锁定").empty());
}

TEST_P(LoginTest, AdministratorLocksAtTheTenthWrongPassword) {
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  for (int i = 1; i <= 9; ++i) ExpectCoded(service->Login(ctx, "root", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_FALSE(Reload("root").IsLocked);
  ExpectCoded(service->Login(ctx, "root", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_TRUE(Reload("root").IsLocked);
  auto warn = Logged("安全告警：admin 账号因连续登录失败被锁定");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(log::FormatValue(warn[0].attrs.at(1).value), "10");
  EXPECT_EQ(Events("ACCOUNT_LOCKOUT").at(0).details["is_admin"], true);
}

TEST_P(LoginTest, FailedAdminCheckLocksAtFive) {
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  rbac->fail_admin = true;
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(service->Login(ctx, "root", "nope"));
  ExpectCoded(service->Login(ctx, "root", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_FALSE(Logged("Failed to check admin role for login lock exemption").empty());
}

TEST_P(LoginTest, LockedAccountAnswersAlikeWhateverThePassword) {
  AddUser("u-1", "bob", "pw-bob");
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u-1"));
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u-a"));
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"bob", "pw-bob"}, {"bob", "nope"}, {"root", "pw-root"}, {"root", "nope"}};
  for (const auto& c : cases) {
    ExpectCoded(service->Login(ctx, c.user, c.password), "AUTHZ_ERROR", 403, "Account locked. Please try again later.");
  }
  for (const char* name : {"bob", "root"}) {
    auto u = Reload(name);
    EXPECT_TRUE(u.IsLocked) << name;
    EXPECT_EQ(u.FailedLoginAttempts, 0) << name;
  }
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].details, (Json{{"username", "bob"}, {"status", "failed"}, {"reason", "account locked"}}));
  EXPECT_TRUE(Events("ACCOUNT_LOCKOUT").empty());
}

TEST_P(LoginTest, UnknownUserIsAnsweredLikeAWrongPassword) {
  AddUser("u-1", "bob", "pw-bob");
  ExpectCoded(service->Login(ctx, "nobody", "pw-bob"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 0);
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].user_id, "system");
  EXPECT_EQ(ev[0].details, (Json{{"username", "nobody"}, {"status", "failed"}}));
}

TEST_P(LoginTest, OneTimeCodeIsRequiredAndCountsWhenWrong) {
  AddUser("u-1", "bob", "pw-bob");
  std::string secret = EnableMFA("u-1");
  SetAttempts("u-1", 2);

  ExpectCoded(service->Login(ctx, "bob", "pw-bob"), "MFA_REQUIRED", 401, "MFA verification required");
  // A missing code is the first half of the login: it neither counts nor clears.
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 2);
  EXPECT_EQ(Events("USER_LOGIN").back().details["reason"], "mfa_code_required");

  std::string wrong = CodeAt(secret) == "000000" ? "111111" : "000000";
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong), "MFA_INVALID", 401, "Invalid MFA verification code");
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 3);
  EXPECT_EQ(Events("USER_LOGIN").back().details["reason"], "invalid_mfa_code");
  EXPECT_EQ(Events("USER_LOGIN").back().user_id, "u-1");

  auto ok = service->LoginWithMFA(ctx, "bob", "pw-bob", CodeAt(secret));
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 0);
  // The same code a second time is refused, and counted.
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", CodeAt(secret)), "MFA_INVALID", 401,
              "Invalid MFA verification code");
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 1);
}

TEST_P(LoginTest, WrongCodesLockTheAccount) {
  AddUser("u-1", "bob", "pw-bob");
  std::string secret = EnableMFA("u-1");
  std::string wrong = CodeAt(secret) == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong));
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_TRUE(Reload("bob").IsLocked);
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", CodeAt(secret)), "AUTHZ_ERROR", 403,
              "Account locked. Please try again later.");
}

// Locks the account while the login is under way, as a parallel request would.
class LockingMFAStore final : public MFAStore {
 public:
  LockingMFAStore(std::shared_ptr<repository::UserRepository> users, std::string id)
      : users_(std::move(users)), id_(std::move(id)) {}
  Result<bool> IsMFAEnabled(const ctx::Context& ctx, const std::string&) override {
    VT_CHECK(users_->LockUserAccount(ctx, id_));
    return false;
  }
  Result<bool> ValidateCode(const ctx::Context&, const std::string&, const std::string&) override { return false; }

 private:
  std::shared_ptr<repository::UserRepository> users_;
  std::string id_;
};

TEST_P(LoginTest, AccountLockedDuringTheLoginGetsNoToken) {
  AddUser("u-1", "bob", "pw-bob");
  SetAttempts("u-1", 4);
  auto locking = NewAuthService(logger, security, users, rbac, audit, std::make_shared<LockingMFAStore>(users, "u-1"));
  ExpectCoded(locking->Login(ctx, "bob", "pw-bob"), "AUTHZ_ERROR", 403, "Account locked. Please try again later.");
  auto u = Reload("bob");
  EXPECT_TRUE(u.IsLocked);
  EXPECT_EQ(u.FailedLoginAttempts, 4);
}

class RegistrationTest : public LoginTest {};

domain::UserCreate Req(std::string username, std::string password, std::optional<std::string> email = std::nullopt) {
  domain::UserCreate r;
  r.Username = std::move(username);
  r.Password = std::move(password);
  r.Email = std::move(email);
  return r;
}

TEST_P(RegistrationTest, NewUserGetsTheDefaultRole) {
  auto user_role = AddRole("User");
  domain::UserCreate req = Req("carol", "pw-carol", "c@example.com");
  req.Age = 30;
  auto r = service->CreateUser(ctx, req);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->ID.size(), 36u);
  EXPECT_EQ(r->Email, "c@example.com");
  EXPECT_FALSE(r->Name.has_value());
  EXPECT_EQ(r->Age, 30);
  EXPECT_FALSE(r->Roles.has_value());
  EXPECT_EQ(ToJson(*r)["roles"], nullptr);
  auto stored = Reload("carol");
  EXPECT_TRUE(security::CheckPasswordHash("pw-carol", stored.HashedPassword));
  auto held = links->GetByUserID(ctx, r->ID);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].RoleID, user_role.ID);
  auto ev = Events("USER_REGISTRATION");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].user_id, r->ID);
  EXPECT_EQ(ev[0].details, (Json{{"username", "carol"},
                                 {"email", {{"String", "c@example.com"}, {"Valid", true}}},
                                 {"status", "success"}}));
  EXPECT_TRUE(service->Login(ctx, "carol", "pw-carol"));
}

TEST_P(RegistrationTest, WithoutADefaultRoleTheAccountHasNone) {
  auto r = service->CreateUser(ctx, Req("dave", "pw"));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_TRUE(vantri::testing::Must(links->GetByUserID(ctx, r->ID)).empty());
  EXPECT_FALSE(Logged("Default role 'User' not found. New user dave has no roles.").empty());
  EXPECT_EQ(Events("USER_REGISTRATION").at(0).details["email"], (Json{{"String", ""}, {"Valid", false}}));
}

TEST_P(RegistrationTest, RefusalsAndFailures) {
  AddUser("u-1", "bob", "pw-bob");
  model::User with_mail;
  with_mail.ID = "u-2";
  with_mail.Username = "erin";
  with_mail.HashedPassword = "x";
  with_mail.Email = "taken@example.com";
  RT_ASSERT_OK(users->Create(ctx, with_mail));

  ExpectCoded(service->CreateUser(ctx, Req("bob", "pw")), "INVALID_REQUEST", 400,
              "Username already registered");
  auto taken = Events("USER_REGISTRATION");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].user_id, "system");
  EXPECT_EQ(taken[0].details, (Json{{"username", "bob"}, {"email", nullptr}, {"status", "failed"},
                                    {"reason", "username already registered"}}));

  ExpectCoded(service->CreateUser(ctx, Req("long", std::string(73, 'x'))),
              "INTERNAL_SERVER_ERROR", 500, "Internal server error");
  EXPECT_EQ(Events("USER_REGISTRATION").size(), 1u);

  ExpectCoded(service->CreateUser(ctx, Req("frank", "pw", "taken@example.com")),
              "INTERNAL_SERVER_ERROR", 500, "Internal server error");
  auto dup = Events("USER_REGISTRATION");
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[1].user_id, "system");
  EXPECT_EQ(dup[1].details["email"], "taken@example.com");
  EXPECT_FALSE(dup[1].details["reason"].get<std::string>().empty());
  EXPECT_FALSE(vantri::testing::Must(users->GetByUsername(ctx, "frank")).has_value());
}

VT_INSTANTIATE_DIALECTS(LoginTest);
VT_INSTANTIATE_DIALECTS(RegistrationTest);

}  // namespace
}  // namespace vantri::auth
