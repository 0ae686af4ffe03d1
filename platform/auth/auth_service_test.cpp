/*
 * Exercises login, lockout and registration through the public service against a database, once
 * for each dialect that the macros at the end supply. LoginTest builds the service on a clock for
 * one-time codes that the tests move by hand; RegistrationTest reuses it, and LockoutTest rebuilds
 * the service with its own clock and password comparison. Tests check three things side by side:
 * the coded answer, the stored row and the recorded audit events. Races are staged by doubles that
 * change the database in the middle of a call, or by running real calls at once.
 */
#include "platform/auth/auth_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/auth/auth_testing.h"
#include "platform/auth/totp.h"
#include "testing/at_once.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using std::chrono::seconds;
using testing::ExpectCoded;

// Only the MFA service follows `now` here. The auth service is built without options and takes
// lock ends from text::Now, so tests about lock expiry belong in LockoutTest.
class LoginTest : public testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    // The base may skip or fail its own setup, in which case the members used below cannot be
    // relied on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The lambda reads `now` at each call, so moving the member moves the MFA service's clock as
    // well.
    mfa = NewMFAService(db, logger, crypto::DeriveMasterKey("k"), [this] { return now; });
    service = NewAuthService(logger, security, users, rbac, audit, mfa);
    // Only "admin" exists from the start. The default role "User" is left out, and a test that
    // needs it adds it.
    admin_role = AddRole("admin");
  }

  // Returns copies in the order recorded, so tests can index them or take back() as the latest.
  std::vector<audit::RecordingAuditService::Event> Events(std::string_view type) const {
    std::vector<audit::RecordingAuditService::Event> out;
    for (auto& e : audit->Events())
      if (e.event_type == type) out.push_back(e);
    return out;
  }
  // The counter is the number of whole periods since the epoch on the test's clock, moved by
  // `offset` periods: 0 gives the current code, 1 the next one.
  std::string CodeAt(const std::string& secret, int64_t offset = 0) {
    int64_t step = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() / totpPeriod;
    return *hotpAtCounter(secret, static_cast<uint64_t>(step + offset));
  }
  std::string EnableMFA(const std::string& user_id) {
    auto setup = mfa->SetupMFA(ctx, user_id);
    EXPECT_TRUE(setup);
    EXPECT_TRUE(mfa->VerifyEnable(ctx, user_id, CodeAt(setup->Secret)));
    // Enabling used up the code of the current period, and a code is accepted only once. Moving on
    // one period makes the next CodeAt a fresh one.
    now += seconds(totpPeriod);
    return setup->Secret;
  }
  // Goes straight to the repository, so the count can be raised without locking: the threshold is
  // applied in the service, not here.
  void SetAttempts(const std::string& id, int n) {
    for (int i = 0; i < n; ++i) RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, id));
  }

  // Stands still unless a test moves it, so codes computed in one test stay within one period.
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
  // The result shows the count as it was read at the start; the stored row checked below is
  // already back to 0.
  EXPECT_EQ(r->User.FailedLoginAttempts, 3);
  EXPECT_FALSE(r->User.Roles.has_value());
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 0);
  // Parsing the token back shows that it carries the ID and name of the account that logged in.
  auto data = security->ParseToken(ctx, r->AccessToken);
  ASSERT_TRUE(data) << ErrorText(data.error());
  EXPECT_EQ(data->UserID, "u-1");
  EXPECT_EQ(data->Username, "bob");
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].user_id, "u-1");
  // Whole objects are compared, so a detail added to the event fails here too.
  EXPECT_EQ(ev[0].details, (Json{{"username", "bob"}, {"status", "success"}}));
  EXPECT_EQ(ev[0].result, "SUCCESS");
}

TEST_P(LoginTest, OrdinaryUserLocksAtTheFifthWrongPassword) {
  AddUser("u-1", "bob", "pw-bob");
  // Attempts 1 to 4 leave the count below 5 and get the ordinary refusal; the fifth reaches the
  // threshold and gets the 403.
  for (int i = 1; i <= 4; ++i) ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_FALSE(Reload("bob").IsLocked);
  ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  auto u = Reload("bob");
  EXPECT_TRUE(u.IsLocked);
  EXPECT_EQ(u.FailedLoginAttempts, 5);
  auto failed = Events("USER_LOGIN");
  // Five attempts but four events: the one that locks the account is recorded as ACCOUNT_LOCKOUT
  // instead.
  ASSERT_EQ(failed.size(), 4u);
  // Logged under the system user although "bob" exists, so the event looks like one for an unknown
  // name.
  EXPECT_EQ(failed[0].user_id, "system");
  EXPECT_EQ(failed[0].details, (Json{{"username", "bob"}, {"status", "failed"}}));
  auto lock = Events("ACCOUNT_LOCKOUT");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].user_id, "u-1");
  EXPECT_EQ(lock[0].details,
            (Json{{"username", "bob"}, {"reason", "too many failed login attempts"}, {"is_admin", false}}));
  // The warning is reserved for administrators.
  EXPECT_TRUE(Logged("安全告警：admin 账号因连续登录失败被锁定").empty());
}

TEST_P(LoginTest, AdministratorLocksAtTheTenthWrongPassword) {
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  // Nine failures pass the ordinary limit of 5 without a lock, which shows that the role raised
  // the threshold.
  for (int i = 1; i <= 9; ++i) ExpectCoded(service->Login(ctx, "root", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_FALSE(Reload("root").IsLocked);
  ExpectCoded(service->Login(ctx, "root", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_TRUE(Reload("root").IsLocked);
  auto warn = Logged("安全告警：admin 账号因连续登录失败被锁定");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  // Attribute 1 is `failed_attempts`, after `username`; reordering the attributes in the service
  // breaks this line.
  EXPECT_EQ(log::FormatValue(warn[0].attrs.at(1).value), "10");
  EXPECT_EQ(Events("ACCOUNT_LOCKOUT").at(0).details["is_admin"], true);
}

TEST_P(LoginTest, FailedAdminCheckLocksAtFive) {
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  // The role is really held, but asking for it fails. The service then treats the account as an
  // ordinary one, so the fifth failure locks it, not the tenth.
  rbac->fail_admin = true;
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(service->Login(ctx, "root", "nope"));
  ExpectCoded(service->Login(ctx, "root", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_FALSE(Logged("Failed to check admin role for login lock exemption").empty());
}

TEST_P(LoginTest, LockedAccountAnswersAlikeWhateverThePassword) {
  AddUser("u-1", "bob", "pw-bob");
  AddUser("u-a", "root", "pw-root", {admin_role.ID});
  // A lock set this way has no end, so it holds whatever the clock says.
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
    // A refusal for the lock comes before any counting, so wrong passwords leave the count at 0
    // and no lockout event follows.
    EXPECT_EQ(u.FailedLoginAttempts, 0) << name;
  }
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].details, (Json{{"username", "bob"}, {"status", "failed"}, {"reason", "account locked"}}));
  EXPECT_TRUE(Events("ACCOUNT_LOCKOUT").empty());
}

TEST_P(LoginTest, UnknownUserIsAnsweredLikeAWrongPassword) {
  AddUser("u-1", "bob", "pw-bob");
  // The password is bob's on purpose: a match with some other account must neither let the login
  // in nor touch that account's count.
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
  // The count then runs 2, still 2 without a code, 3 after a wrong one, 0 after the right one, and
  // 1 after that code is repeated.
  SetAttempts("u-1", 2);

  ExpectCoded(service->Login(ctx, "bob", "pw-bob"), "MFA_REQUIRED", 401, "MFA verification required");
  // A missing code is the first half of the login: it neither counts nor clears.
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 2);
  EXPECT_EQ(Events("USER_LOGIN").back().details["reason"], "mfa_code_required");

  // Falls back to another value in the rare case that the current code happens to be the wrong one
  // chosen here.
  std::string wrong = CodeAt(secret) == "000000" ? "111111" : "000000";
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong), "MFA_INVALID", 401, "Invalid MFA verification code");
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 3);
  EXPECT_EQ(Events("USER_LOGIN").back().details["reason"], "invalid_mfa_code");
  // Unlike a wrong password, a wrong code is logged under the account's own ID.
  EXPECT_EQ(Events("USER_LOGIN").back().user_id, "u-1");

  // The clock has not moved since EnableMFA, so this is the first use of the current period's
  // code; the refused attempt before did not use it up.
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
  // The password is right each time, so the codes alone bring the count to the threshold.
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong));
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", wrong), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  EXPECT_TRUE(Reload("bob").IsLocked);
  // Now password and code are both right and it makes no difference: the lock is checked before
  // the code is looked at.
  ExpectCoded(service->LoginWithMFA(ctx, "bob", "pw-bob", CodeAt(secret)), "AUTHZ_ERROR", 403,
              "Account locked. Please try again later.");
}

// Locks the account while the login is under way, as a parallel request would.
class LockingMFAStore final : public MFAStore {
 public:
  LockingMFAStore(std::shared_ptr<repository::UserRepository> users, std::string id)
      : users_(std::move(users)), id_(std::move(id)) {}
  // This call falls between the service's first lock check and its second read of the account,
  // just where a parallel lock would slip through. Answering false lets the login go on to that
  // second read.
  Result<bool> IsMFAEnabled(const ctx::Context& ctx, const std::string&) override {
    VT_CHECK(users_->LockUserAccount(ctx, id_));
    return false;
  }
  // Not reached in this test, because the store reports one-time codes as not enabled.
  Result<bool> ValidateCode(const ctx::Context&, const std::string&, const std::string&) override { return false; }

 private:
  std::shared_ptr<repository::UserRepository> users_;
  std::string id_;
};

TEST_P(LoginTest, AccountLockedDuringTheLoginGetsNoToken) {
  AddUser("u-1", "bob", "pw-bob");
  // One short of the threshold, so a refusal wrongly counted as a failure would show as 5, and a
  // wrongly cleared count as 0.
  SetAttempts("u-1", 4);
  auto locking = NewAuthService(logger, security, users, rbac, audit, std::make_shared<LockingMFAStore>(users, "u-1"));
  ExpectCoded(locking->Login(ctx, "bob", "pw-bob"), "AUTHZ_ERROR", 403, "Account locked. Please try again later.");
  auto u = Reload("bob");
  EXPECT_TRUE(u.IsLocked);
  EXPECT_EQ(u.FailedLoginAttempts, 4);
}

// Adds nothing to the fixture; the separate name gives registration its own suite, which has to be
// instantiated at the end.
class RegistrationTest : public LoginTest {};

// Name and age stay unset; a test that needs them fills them in afterwards.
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
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(r->ID.size(), 36u);
  EXPECT_EQ(r->Email, "c@example.com");
  EXPECT_FALSE(r->Name.has_value());
  EXPECT_EQ(r->Age, 30);
  EXPECT_FALSE(r->Roles.has_value());
  EXPECT_EQ(ToJson(*r)["roles"], nullptr);
  auto stored = Reload("carol");
  // The stored value is a hash, so it is checked by comparing rather than by equality.
  EXPECT_TRUE(security::CheckPasswordHash("pw-carol", stored.HashedPassword));
  auto held = links->GetByUserID(ctx, r->ID);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].RoleID, user_role.ID);
  auto ev = Events("USER_REGISTRATION");
  ASSERT_EQ(ev.size(), 1u);
  // Once the account exists the event carries its own ID; refused registrations are logged under
  // the system user.
  EXPECT_EQ(ev[0].user_id, r->ID);
  EXPECT_EQ(ev[0].details, (Json{{"username", "carol"},
                                 {"email", {{"String", "c@example.com"}, {"Valid", true}}},
                                 {"status", "success"}}));
  // Closes the circle: the stored hash has to work through the ordinary login as well.
  EXPECT_TRUE(service->Login(ctx, "carol", "pw-carol"));
}

TEST_P(RegistrationTest, WithoutADefaultRoleTheAccountHasNone) {
  // The fixture made no "User" role, so the lookup ends in NOT_FOUND and the account is still
  // created.
  auto r = service->CreateUser(ctx, Req("dave", "pw"));
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_TRUE(vantri::testing::Must(links->GetByUserID(ctx, r->ID)).empty());
  EXPECT_FALSE(Logged("Default role 'User' not found. New user dave has no roles.").empty());
  EXPECT_EQ(Events("USER_REGISTRATION").at(0).details["email"], (Json{{"String", ""}, {"Valid", false}}));
}

TEST_P(RegistrationTest, RefusalsAndFailures) {
  AddUser("u-1", "bob", "pw-bob");
  model::User with_mail;
  // Stored through the repository, which needs no valid hash and leaves no registration event to
  // disturb the counts below.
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

  // bcrypt takes in at most 72 bytes, so a longer password is refused rather than cut short: 73
  // bytes fail here and exactly 72 pass below.
  ExpectCoded(service->CreateUser(ctx, Req("long", std::string(73, 'x'))), "INVALID_REQUEST", 400,
              "password must be at most 72 bytes");
  // The length 5 is given explicitly, since a string built from the literal alone would end at the
  // NUL and be the valid "pw".
  ExpectCoded(service->CreateUser(ctx, Req("nul", std::string("pw\0pw", 5))), "INVALID_REQUEST", 400,
              "password must not contain a NUL character");
  EXPECT_TRUE(service->CreateUser(ctx, Req("seventy-two", std::string(72, 'x'))));
  // One event for the taken name and one for the 72-byte success; the two password refusals in
  // between wrote none.
  EXPECT_EQ(Events("USER_REGISTRATION").size(), 2u);
  EXPECT_FALSE(users->GetByUsername(ctx, "long")->has_value());

  // An e-mail another account holds: a clear 409, as a taken name is refused.
  ExpectCoded(service->CreateUser(ctx, Req("frank", "pw", "taken@example.com")), "DUPLICATE_ENTRY", 409,
              "Email already registered");
  auto dup = Events("USER_REGISTRATION");
  ASSERT_EQ(dup.size(), 3u);
  EXPECT_EQ(dup[2].user_id, "system");
  EXPECT_EQ(dup[2].details, (Json{{"username", "frank"}, {"email", "taken@example.com"}, {"status", "failed"},
                                  {"reason", "email already registered"}}));
  EXPECT_FALSE(vantri::testing::Must(users->GetByUsername(ctx, "frank")).has_value());
}

TEST_P(RegistrationTest, OfNamesThatReadAlikeRegisteredAtOnceOneIsStored) {
  // Five spellings differ in case alone; the one with U+FF51, a fullwidth q, becomes a plain q
  // under NFKC. All six fold to "quinn".
  const std::vector<std::string> names = {"quinn", "Quinn", "QUINN", "\uFF51uinn", "quinN", "qUinn"};
  std::vector<std::optional<Result<domain::UserInDB>>> results(names.size());
  // Each call writes only to its own slot, so the results need no lock.
  vantri::testing::AtOnce(static_cast<int>(names.size()),
                          [&](int i) { results[i] = service->CreateUser(ctx, Req(names[i], "pw-quinn")); });
  int stored = 0;
  for (const auto& r : results) {
    if (*r) {
      ++stored;
      continue;
    }
    // The losers get the same answer whether the check beforehand or the unique index stopped
    // them.
    ExpectCoded(*r, "INVALID_REQUEST", 400, "Username already registered");
  }
  EXPECT_EQ(stored, 1);
}

// Another process on the database stores "Rosa" between this one's check
// and its insert of "rosa": the unique index of the folded name refuses
// the later registration.
class InterleavedUsers final : public repository::UserRepository {
 public:
  explicit InterleavedUsers(std::shared_ptr<repository::userRepositoryImpl> users) : u_(std::move(users)) {}
  Status Create(const ctx::Context& c, model::User& user) override {
    model::User other;
    other.ID = "other-process";
    other.Username = "Rosa";
    other.HashedPassword = "x";
    // Runs inside the service's insert, after its name checks have passed with an empty table. The
    // second insert then hits the folded-name index, and the service's repeated search finds
    // "Rosa" and turns the error into a taken name.
    VT_CHECK(u_->Create(c, other));
    return u_->Create(c, user);
  }
  // From here on calls are simply forwarded; only Create behaves differently.
  Status Delete(const ctx::Context& c, const std::string& id) override { return u_->Delete(c, id); }
  Result<std::vector<model::User>> GetAll(const ctx::Context& c) override { return u_->GetAll(c); }
  Result<std::optional<model::User>> GetByID(const ctx::Context& c, const std::string& id) override {
    return u_->GetByID(c, id);
  }
  Result<std::optional<model::User>> GetByUsername(const ctx::Context& c, const std::string& name) override {
    return u_->GetByUsername(c, name);
  }
  Status IncrementFailedLoginAttempts(const ctx::Context& c, const std::string& id) override {
    return u_->IncrementFailedLoginAttempts(c, id);
  }
  Status LockUserAccount(const ctx::Context& c, const std::string& id) override { return u_->LockUserAccount(c, id); }
  Status UnlockUserAccount(const ctx::Context& c, const std::string& id) override {
    return u_->UnlockUserAccount(c, id);
  }
  Status Update(const ctx::Context& c, model::User& user) override { return u_->Update(c, user); }

 private:
  std::shared_ptr<repository::userRepositoryImpl> u_;
};

TEST_P(RegistrationTest, ANameThatReadsAlikeStoredMeanwhileByAnotherProcessWins) {
  auto interleaved = NewAuthService(logger, security, std::make_shared<InterleavedUsers>(users), rbac, audit, mfa);
  ExpectCoded(interleaved->CreateUser(ctx, Req("rosa", "pw-rosa-1")), "INVALID_REQUEST", 400,
              "Username already registered");
  auto all = users->GetAll(ctx);
  ASSERT_TRUE(all);
  // The refused registration must leave no row behind, only the one of the other process.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Username, "Rosa");
}

TEST_P(RegistrationTest, UserNamesOfOurRulesOnly) {
  const std::string blank_text = "username must not be blank";
  const std::string edges = "username must not begin or end with white space";
  const std::string chars = "username must not contain control, invisible or invalid characters";
  const std::string length = "username must be at most 64 characters";
  // Length counts characters, not bytes: 60 letters and 4 ideographs make 64 and pass, although
  // they take 72 bytes, and 61 with 4 make 65. Where several rules apply the table fixes which one
  // answers: a trailing new line is reported as a bad character, not as white space at the edge.
  // The literal "hei\xff" "di" is split because `d` would otherwise be read as part of the hex
  // escape.
  struct Case {
    std::string name, username, refusal;  // empty refusal: stored
  } cases[] = {
      {"plain", "grace", ""},
      {"inner blank and letters of any script", "Zhang Wei 张伟", ""},
      {"64 characters", std::string(60, 'a') + "张伟张伟", ""},
      {"empty", "", blank_text},
      {"blanks only", "   ", blank_text},
      {"leading blank", " heidi", edges},
      {"trailing blank", "heidi ", edges},
      {"tab", "hei\tdi", chars},
      {"new line at the end", "heidi\n", chars},
      {"no-break space", "hei\u00a0di", chars},
      {"ideographic space only", "\u3000", chars},
      {"zero-width space", "hei\u200bdi", chars},
      {"right-to-left override", "\u202eidieh", chars},
      {"byte-order mark", "\ufeffheidi", chars},
      {"Hangul filler only", "\u3164", chars},
      {"Hangul filler before letters", "\u3164heidi", chars},
      {"halfwidth Hangul filler", "hei\uffa0di", chars},
      {"a variation selector only", "\ufe0f", blank_text},
      {"combining grapheme joiners only", "\u034f\u034f", blank_text},
      {"a blank and a variation selector", " \ufe0f", blank_text},
      {"C1 control", "hei\u0085di", chars},
      {"not UTF-8", "hei\xff" "di", chars},
      {"65 characters", std::string(61, 'a') + "张伟张伟", length},
      {"a megabyte", std::string(1 << 20, 'a'), length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service->CreateUser(ctx, Req(c.username, "pw-12345"));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << ErrorText(r.error());
      continue;
    }
    ExpectCoded(r, "INVALID_REQUEST", 400, c.refusal);
    // Looked up under the exact name sent, to show that it was not stored despite the refusal.
    EXPECT_FALSE(users->GetByUsername(ctx, c.username)->has_value());
  }
}

// Concurrent registrations of one name: one is stored, every other is
// told the name is taken, whichever step noticed it.
TEST_P(RegistrationTest, ConcurrentRegistrationsOfOneNameAnswerTheDuplicate) {
  constexpr int kClients = 12;
  // Filled with a failure in advance: a slot that no client wrote to would then fail the code
  // check below instead of passing unnoticed.
  std::vector<Result<domain::UserInDB>> results(kClients, Fail(NewError("not run")));
  vantri::testing::AtOnce(kClients, [&](int i) {
    // Each client sends its own password, so the requests have only the name in common.
    results[static_cast<size_t>(i)] = service->CreateUser(ctx, Req("ivan", "pw-ivan-" + std::to_string(i)));
  });
  int stored = 0;
  for (const auto& r : results) {
    if (r) {
      ++stored;
      continue;
    }
    ExpectCoded(r, "INVALID_REQUEST", 400, "Username already registered");
  }
  EXPECT_EQ(stored, 1);
}

// Gives the service the test's clock and a password comparison that can be watched and
// interrupted.
class LockoutTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the service LoginTest built. MFA is null, so these logins go straight from the
    // password to the final lock check.
    service = NewAuthService(logger, security, users, rbac, audit, nullptr,
                             {.lockout_period = std::chrono::minutes(15), .now = [this] { return now; },
                              .check_password = [this](std::string_view pw, std::string_view hash) {
                                compared.emplace_back(hash);
                                // At this point the service has read the account but not yet
                                // judged its lock, so whatever the hook stores is unknown to the
                                // copy in hand.
                                if (during_compare) during_compare();
                                return security::CheckPasswordHash(pw, hash);
                              }});
  }
  // One entry for each comparison, holding the hash used; an empty list means that the service
  // refused before comparing.
  std::vector<std::string> compared;
  // Runs while the password is compared, as a parallel request would.
  std::function<void()> during_compare;
};

TEST_P(LockoutTest, ALockOfFailedLoginsLiftsItselfAfterThePeriod) {
  AddUser("u-1", "bob", "pw-bob");
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(service->Login(ctx, "bob", "nope"));
  ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTHZ_ERROR", 403,
              "Too many failed login attempts. Your account has been locked.");
  auto locked = Reload("bob");
  ASSERT_TRUE(locked.LockedUntil);
  EXPECT_TRUE(locked.IsLocked);

  // One second short of the end, 14:59 after the lock was set, the right password is still
  // refused. One second later the end is reached and the lock no longer counts.
  now += std::chrono::minutes(15) - seconds(1);
  ExpectCoded(service->Login(ctx, "bob", "pw-bob"), "AUTHZ_ERROR", 403, "Account locked. Please try again later.");
  now += seconds(1);
  // Lifted: the count starts again, so one wrong password does not lock.
  ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_FALSE(Reload("bob").IsLocked);
  // 1 and not 6: lifting the lock set the old five failures back to 0 before this one was counted.
  EXPECT_EQ(Reload("bob").FailedLoginAttempts, 1);
  auto ok = service->Login(ctx, "bob", "pw-bob");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_FALSE(Reload("bob").LockedUntil);
}

TEST_P(LockoutTest, AnAdministratorsLockStaysUntilLifted) {
  AddUser("u-1", "bob", "pw-bob");
  // First a lock of failed logins, then one set by hand over it.
  for (int i = 1; i <= 5; ++i) (void)service->Login(ctx, "bob", "nope");
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u-1"));
  // The manual lock removed the end of the earlier one, so no passage of time can lift it.
  EXPECT_FALSE(Reload("bob").LockedUntil);
  // A year is far beyond the 15 minutes, so only the missing end can explain the refusal that
  // follows.
  now += std::chrono::hours(24 * 365);
  ExpectCoded(service->Login(ctx, "bob", "pw-bob"), "AUTHZ_ERROR", 403, "Account locked. Please try again later.");
  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "u-1"));
  EXPECT_TRUE(service->Login(ctx, "bob", "pw-bob"));
}

// An administrator locks the account while a login compares its password:
// the login never lifts or shortens that lock.
TEST_P(LockoutTest, AnAdministratorsLockSetDuringALoginStays) {
  // With an expired lock, the service tries to lift the one it read, finds it replaced and
  // refuses. The fifth wrong password goes from 4 to 5 and asks for a timed lock, which must not
  // put an end on the administrator's. The right password after one failure is caught by the
  // second read before the token.
  struct Case {
    std::string name;
    bool expired_lock;  // a lock of failed logins that has run out
    int attempts;
    std::string password, answer;
  } cases[] = {
      {"expired lock, right password", true, 0, "pw-bob", "Account locked. Please try again later."},
      {"expired lock, wrong password", true, 0, "nope", "Account locked. Please try again later."},
      {"fifth wrong password", false, 4, "nope", "Too many failed login attempts. Your account has been locked."},
      {"right password after a failure", false, 1, "pw-bob", "Account locked. Please try again later."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows stay in the database between rounds, so each round needs its own ID and name.
    const std::string id = "u-" + std::to_string(++n), name = "bob" + std::to_string(n);
    AddUser(id, name, "pw-bob");
    SetAttempts(id, c.attempts);
    if (c.expired_lock) RT_ASSERT_OK(users->LockUserAccountUntil(ctx, id, now - seconds(1)));
    // Captures this round's `id` by reference, so it has to be removed again before the round
    // ends.
    during_compare = [&] { ASSERT_TRUE(users->LockUserAccount(ctx, id)); };
    auto r = service->Login(ctx, name, c.password);
    during_compare = nullptr;
    ExpectCoded(r, "AUTHZ_ERROR", 403, c.answer);
    auto u = Reload(name);
    EXPECT_TRUE(u.IsLocked);
    EXPECT_FALSE(u.LockedUntil) << "the administrator's lock got an end";
  }
}

TEST_P(LockoutTest, UnknownNamesCostOneComparisonAgainstAFixedHash) {
  AddUser("u-1", "bob", "pw-bob");
  ExpectCoded(service->Login(ctx, "nobody", "pw"), "AUTH_ERROR", 401, "Authentication failed");
  ExpectCoded(service->Login(ctx, "nobody-else", "pw"), "AUTH_ERROR", 401, "Authentication failed");
  ExpectCoded(service->Login(ctx, "bob", "nope"), "AUTH_ERROR", 401, "Authentication failed");
  ASSERT_EQ(compared.size(), 3u);
  // Two different unknown names meet the same hash, so it is not made anew for each login.
  EXPECT_EQ(compared[0], compared[1]);
  // The prefix names the bcrypt variant 2b with cost 10, and a full bcrypt string has 60
  // characters, so the comparison takes the work of a real one.
  EXPECT_TRUE(compared[0].starts_with("$2b$10$")) << compared[0];
  EXPECT_EQ(compared[0].size(), 60u);
  EXPECT_EQ(compared[2], Reload("bob").HashedPassword);
}

TEST_P(LockoutTest, OverlongNamesAreRefusedBeforeAnyLookup) {
  // 1 << 20 is 1,048,576 characters, far over the limit of 64.
  const std::string huge(1 << 20, 'n');
  ExpectCoded(service->Login(ctx, huge, "pw"), "AUTH_ERROR", 401, "Authentication failed");
  EXPECT_TRUE(compared.empty()) << "no comparison, no lookup";
  auto ev = Events("USER_LOGIN");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].user_id, "system");
  // The event keeps at most 64 × 4 = 256 bytes of the name, not the whole megabyte.
  EXPECT_LE(ev[0].details["username"].get<std::string>().size(), 256u);
  // A name at the limit is still looked up.
  ExpectCoded(service->Login(ctx, std::string(64, 'n'), "pw"), "AUTH_ERROR", 401, "Authentication failed");
  // This one comparison belongs to the 64-character name, as the list was still empty after the
  // overlong one.
  EXPECT_EQ(compared.size(), 1u);
}

// Parameterized tests do not run until their suite is instantiated, and a derived fixture is a
// suite of its own, so each of the three needs its line.
VT_INSTANTIATE_DIALECTS(LoginTest);
VT_INSTANTIATE_DIALECTS(LockoutTest);
VT_INSTANTIATE_DIALECTS(RegistrationTest);

}  // namespace
}  // namespace vantri::auth
