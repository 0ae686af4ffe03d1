/*
 * Drives the one-time-code service through setup, enabling, checking and disabling, on a test
 * database and with a clock that stands still until a test moves it. The tests play the
 * authenticator app: they take the plain secret from SetupMFA and compute codes from it for the
 * current time step or a neighbouring one. Accepted codes use up their step, so the order of calls
 * and clock moves inside a test matters. Results are checked through the returned values and,
 * where those do not show enough, in the table itself.
 */
#include "platform/auth/mfa_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/auth/auth_testing.h"
#include "platform/auth/totp.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using std::chrono::seconds;
using testing::ExpectCoded;

class MFAServiceTest : public testing::AuthDBTest {
 protected:
  // A skip or fatal failure in the base SetUp does not end this one, so both are checked before db
  // is used. The service asks the lambda for the time, so a test moves the clock by changing now.
  // The lambda holds this, so the service must not be used after the fixture is gone.
  void SetUp() override {
    AuthDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key = crypto::DeriveMasterKey("test-signing-key");
    mfa = NewMFAService(db, logger, key, [this] { return now; });
    AddUser("u-alice", "alice");
  }

  // Computes a code the way an authenticator app would, from the whole periods since the epoch:
  // 1'700'000'000 / 30 gives step 56'666'666. step_offset picks a neighbour, such as -1 for the
  // step before.
  std::string CodeAt(const std::string& secret, int64_t step_offset = 0) {
    int64_t step = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count() / totpPeriod;
    auto c = hotpAtCounter(secret, static_cast<uint64_t>(step + step_offset));
    EXPECT_TRUE(c);
    return c ? *c : "";
  }
  // Reads the row past the service, so the test sees the column exactly as stored. A missing row
  // fails the test and gives an empty string.
  std::string StoredSecret(const std::string& user_id) {
    auto row = db::First<MFAConfig>(ctx, db, "user_id = ?", {user_id});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->Secret : "";
  }
  // ASSERT macros need a function returning void, so the secret leaves through a pointer. Enabling
  // in step N leaves the clock in step N + 1, where the current code is still unused.
  void Enable(const std::string& user_id, std::string* secret_out = nullptr) {
    auto setup = mfa->SetupMFA(ctx, user_id);
    ASSERT_TRUE(setup) << ErrorText(setup.error());
    RT_ASSERT_OK(mfa->VerifyEnable(ctx, user_id, CodeAt(setup->Secret)));
    now += seconds(totpPeriod);  // the enabling code's step is used up
    if (secret_out) *secret_out = setup->Secret;
  }

  Time now = Time(seconds(1'700'000'000));
  crypto::Bytes key;
  std::shared_ptr<MFAService> mfa;
};

TEST_P(MFAServiceTest, SetupGivesAnEncryptedSecretAndItsUri) {
  auto setup = mfa->SetupMFA(ctx, "u-alice");
  ASSERT_TRUE(setup) << ErrorText(setup.error());
  // 20 random bytes are 160 bits, and Base32 carries 5 bits per character: 32 characters with no
  // padding.
  EXPECT_EQ(setup->Secret.size(), 32u);
  EXPECT_EQ(setup->Secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto raw = DecodeBase32(setup->Secret);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 20u);
  EXPECT_EQ(setup->URI, "otpauth://totp/Vantri Lumeth:alice?secret=" + setup->Secret +
                            "&issuer=Vantri Lumeth&algorithm=SHA1&digits=6&period=30");
  std::string stored = StoredSecret("u-alice");
  EXPECT_NE(stored, setup->Secret);
  auto plain = crypto::DecryptSecret(stored, key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, setup->Secret);
  // A user id without a user names itself in the URI.
  auto other = mfa->SetupMFA(ctx, "u-ghost");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->URI.starts_with("otpauth://totp/Vantri Lumeth:u-ghost?secret="));

  auto row = db::First<MFAConfig>(ctx, db, "user_id = ?", {"u-alice"});
  ASSERT_TRUE(row && *row);
  Json j = ToJson(**row);
  EXPECT_FALSE(j.contains("secret"));
  EXPECT_EQ(j["user_id"], "u-alice");
  EXPECT_EQ(j["enabled"], false);
}

TEST_P(MFAServiceTest, PendingSecretAsksForNothingUntilEnabled) {
  auto setup = mfa->SetupMFA(ctx, "u-alice");
  ASSERT_TRUE(setup);
  EXPECT_FALSE(vantri::testing::Must(mfa->IsMFAEnabled(ctx, "u-alice")));
  // The code is right for the pending secret, yet the answer is false: a row that is not enabled
  // counts like no row. Disable below refuses for the same reason and not because of the code.
  auto v = mfa->ValidateCode(ctx, "u-alice", CodeAt(setup->Secret));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  ExpectCoded(mfa->Disable(ctx, "u-alice", CodeAt(setup->Secret)), "INVALID_REQUEST", 400, "MFA 未启用，无需禁用");

  // A second setup replaces the pending secret.
  auto again = mfa->SetupMFA(ctx, "u-alice");
  ASSERT_TRUE(again);
  // With equal secrets the old code would also fit the new one, and the next check would prove
  // nothing.
  ASSERT_NE(again->Secret, setup->Secret);
  ExpectCoded(mfa->VerifyEnable(ctx, "u-alice", CodeAt(setup->Secret)), "MFA_INVALID", 401, "验证码错误，请重新输入");
  RT_ASSERT_OK(mfa->VerifyEnable(ctx, "u-alice", CodeAt(again->Secret)));
  EXPECT_TRUE(vantri::testing::Must(mfa->IsMFAEnabled(ctx, "u-alice")));
  // Offset 1 is a step not used so far, so the refusal can only come from the enabled state.
  ExpectCoded(mfa->VerifyEnable(ctx, "u-alice", CodeAt(again->Secret, 1)), "INVALID_REQUEST", 400,
              "MFA 已启用，无需重复验证");
  ExpectCoded(mfa->SetupMFA(ctx, "u-alice"), "INVALID_REQUEST", 400, "MFA 已启用，如需更换密钥请先禁用");
}

// The user has no row here. The two changing calls answer with an error, while ValidateCode, which
// the login asks, answers a plain false.
TEST_P(MFAServiceTest, StepsOutOfOrder) {
  ExpectCoded(mfa->VerifyEnable(ctx, "u-alice", "123456"), "INVALID_REQUEST", 400,
              "请先执行 MFA 设置（/me/mfa/setup）");
  ExpectCoded(mfa->Disable(ctx, "u-alice", "123456"), "INVALID_REQUEST", 400, "MFA 未启用，无需禁用");
  auto v = mfa->ValidateCode(ctx, "u-alice", "123456");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST_P(MFAServiceTest, AnAcceptedCodeIsUsedUp) {
  std::string secret;
  Enable("u-alice", &secret);
  std::string code = CodeAt(secret);
  auto accepted = [&](const std::string& c) {
    auto v = mfa->ValidateCode(ctx, "u-alice", c);
    EXPECT_TRUE(v) << ErrorText(v.error());
    return v && *v;
  };
  EXPECT_TRUE(accepted(code));
  EXPECT_FALSE(accepted(code));
  // The previous step's code is older than the one used: refused too.
  EXPECT_FALSE(accepted(CodeAt(secret, -1)));
  // Enabled in step N, the user is now in N + 1. The next step's code, N + 2, is accepted although
  // the clock has not reached it, and it moves the last used step forward.
  EXPECT_TRUE(accepted(CodeAt(secret, 1)));
  EXPECT_FALSE(accepted("000000"));
  // ValidateCode has just used up this code, so Disable refuses it too: both obey the same last
  // used step.
  ExpectCoded(mfa->Disable(ctx, "u-alice", CodeAt(secret, 1)), "MFA_INVALID", 401, "验证码错误，请重新输入");
}

TEST_P(MFAServiceTest, ParallelChecksOfOneFreshCodeAcceptItOnce) {
  std::string secret;
  Enable("u-alice", &secret);
  constexpr int kChecks = 8;
  // Several rounds, each with the next step's fresh code, give the checks
  // more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    now += seconds(totpPeriod);
    const std::string code = CodeAt(secret);
    // The latch holds the threads back until all eight have started, so that their checks run as
    // close together as possible.
    std::latch start(kChecks);
    std::mutex mu;
    int accepted = 0, refused = 0;
    std::vector<std::string> failures;
    std::vector<std::thread> checks;
    for (int i = 0; i < kChecks; ++i) {
      checks.emplace_back([&] {
        start.arrive_and_wait();
        auto v = mfa->ValidateCode(ctx, "u-alice", code);
        // The lock is taken after the check, so it guards the counters without putting the checks
        // themselves in sequence.
        std::lock_guard lock(mu);
        if (!v) {
          failures.push_back(ErrorText(v.error()));
        } else if (*v) {
          ++accepted;
        } else {
          ++refused;
        }
      });
    }
    for (auto& t : checks) t.join();
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? std::string() : failures.front());
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(refused, kChecks - 1);
  }
}

TEST_P(MFAServiceTest, DisableNeedsARightCode) {
  std::string secret;
  Enable("u-alice", &secret);
  std::string code = CodeAt(secret);
  // Picks a value that surely differs from the current code, even when that code happens to be
  // 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";
  ExpectCoded(mfa->Disable(ctx, "u-alice", wrong), "MFA_INVALID", 401, "验证码错误，请重新输入");
  EXPECT_TRUE(vantri::testing::Must(mfa->IsMFAEnabled(ctx, "u-alice")));
  // The wrong attempt did not use up the step, so the right code of the same step still works.
  // Disabling deletes the row, which lets SetupMFA start again.
  RT_ASSERT_OK(mfa->Disable(ctx, "u-alice", code));
  EXPECT_EQ(vantri::testing::Must(db::Count<MFAConfig>(ctx, db, "user_id = ?", {"u-alice"})), 0);
  auto fresh = mfa->SetupMFA(ctx, "u-alice");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->Secret, secret);
}

TEST_P(MFAServiceTest, UnencryptedAndMalformedStoredSecrets) {
  MFAConfig plain;
  plain.UserID = "u-alice";
  // A secret stored as plain Base32 is accepted as it stands. LastUsedStep is 0, so the current
  // step counts as new.
  plain.Secret = EncodeBase32("12345678901234567890");
  plain.Enabled = true;
  RT_ASSERT_OK(db::Insert(ctx, db, plain));
  EXPECT_TRUE(vantri::testing::Must(mfa->ValidateCode(ctx, "u-alice", CodeAt(plain.Secret))));

  MFAConfig broken;
  broken.UserID = "u-broken";
  // Both '-' and '1' lie outside the Base32 alphabet; the error names '-', which comes first.
  broken.Secret = "NOT-BASE32-1";
  broken.Enabled = true;
  RT_ASSERT_OK(db::Insert(ctx, db, broken));
  auto v = mfa->ValidateCode(ctx, "u-broken", "123456");
  ExpectCoded(v, "INVALID_REQUEST", 400, "MFA 密钥格式非法: 非法 Base32 字符 '-'");
}

TEST_P(MFAServiceTest, ReadFailuresAreInternalErrors) {
  // Without the table the query itself fails, which must come back as an error and not as "not
  // enabled".
  RT_ASSERT_OK(db.Exec(ctx, "DROP TABLE auth_mfa_secrets"));
  ExpectCoded(mfa->IsMFAEnabled(ctx, "u-alice"), "INTERNAL_SERVER_ERROR", 500, "查询 MFA 配置失败");
  EXPECT_FALSE(Logged("查询 MFA 配置失败").empty());
}

VT_INSTANTIATE_DIALECTS(MFAServiceTest);

}  // namespace
}  // namespace vantri::auth
