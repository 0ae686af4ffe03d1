/*
 * Checks the Base32 codec, the code computation against the published HOTP and TOTP vectors, the
 * window of accepted time steps and the provisioning URI. The window tests make their codes with
 * hotpAtCounter, so they rely on the vector tests to show that those codes are right.
 */
#include "platform/auth/totp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/auth/auth_testing.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using std::chrono::seconds;

// The RFCs give this key as 20 ASCII bytes, while the functions take Base32, hence the encoding.
const std::string kRfcSecret = EncodeBase32("12345678901234567890");

TEST(TotpTest, Base32RoundTripsTwentyBytes) {
  std::string bytes;
  // Gives 20 different values from 7 to 254. Those above 127 would expose a mistake in handling
  // signed characters.
  for (int i = 0; i < 20; ++i) bytes += static_cast<char>(i * 13 + 7);
  std::string text = EncodeBase32(bytes);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Both inputs leave 3 bits over, 8 = 5 + 3 and 48 = 45 + 3, so the last character is a
  // zero-filled one.
  EXPECT_EQ(EncodeBase32("f"), "MY");
  EXPECT_EQ(EncodeBase32("foobar"), "MZXW6YTBOI");
  // The same secret as people may type it: unchanged, in lower case, with blanks inside and at the
  // end, and with padding.
  for (const std::string& form : {text, text::ToLower(text), text.substr(0, 4) + " " + text.substr(4) + "  ", text + "==="}) {
    auto d = DecodeBase32(form);
    ASSERT_TRUE(d) << form;
    EXPECT_EQ(*d, bytes) << form;
  }
}

TEST(TotpTest, Base32RefusesCharactersOutsideTheAlphabet) {
  for (const char* c : {"1", "0", "8", "9", "-"}) {
    // The bad character sits in the middle, where no trimming of the ends could remove it.
    auto d = DecodeBase32(std::string("MZXW") + c + "YTB");
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error()->Error(), std::string("非法 Base32 字符 '") + c + "'");
  }
  auto h = hotpAtCounter("ABC1", 0);
  testing::ExpectCoded(h, "INVALID_REQUEST", 400, "MFA 密钥格式非法: 非法 Base32 字符 '1'");
}

TEST(TotpTest, HotpMatchesTheRfc4226Vectors) {
  // The index is the counter, 0 to 9.
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t c = 0; c < 10; ++c) {
    auto code = hotpAtCounter(kRfcSecret, c);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, want[c]) << c;
  }
}

TEST(TotpTest, TotpMatchesTheRfc6238Vectors) {
  struct Case {
    int64_t time;
    // Time 59 lies in step 1, so its code equals the HOTP vector for counter 1. 1111111109 and
    // 1111111111 are two seconds apart but on either side of a step boundary at 1111111110, and
    // the skew of 0 leaves no room for a step off by one.
    const char* code;
  } cases[] = {{59, "287082"},          {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& c : cases) {
    auto ok = validateTOTP(kRfcSecret, c.code, Time(seconds(c.time)), 0);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok) << c.time;
  }
}

TEST(TotpTest, AcceptsOneStepEitherSide) {
  // An exact multiple of 30, so the first second of its step; the division below has no remainder.
  Time now = Time(seconds(1'700'000'010));
  int64_t step = 1'700'000'010 / 30;
  struct Case {
    int64_t offset;
    bool ok;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    auto code = hotpAtCounter(kRfcSecret, static_cast<uint64_t>(step + c.offset));
    ASSERT_TRUE(code);
    auto m = matchTOTP(kRfcSecret, *code, now, totpSkew);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->has_value(), c.ok) << c.offset;
    if (c.ok) {
      // The step reported is the one the code belongs to, not the current one.
      EXPECT_EQ(**m, step + c.offset);
    }
  }
  auto code = hotpAtCounter(kRfcSecret, static_cast<uint64_t>(step));
  ASSERT_TRUE(code);
  // Codes are neither trimmed nor padded: a leading blank, a missing digit and an empty code are
  // plain mismatches, not errors.
  EXPECT_FALSE(vantri::testing::Must(validateTOTP(kRfcSecret, " " + *code, now, totpSkew)));
  EXPECT_FALSE(vantri::testing::Must(validateTOTP(kRfcSecret, code->substr(1), now, totpSkew)));
  EXPECT_FALSE(vantri::testing::Must(validateTOTP(kRfcSecret, "", now, totpSkew)));
  auto prev = hotpAtCounter(kRfcSecret, static_cast<uint64_t>(step - 1));
  // A skew of -3 counts as 0, so the previous step's code, accepted above with a skew of 1, is
  // refused.
  EXPECT_FALSE(vantri::testing::Must(validateTOTP(kRfcSecret, *prev, now, -3)));
}

TEST(TotpTest, ProvisioningUri) {
  // Compares the whole string, so the order of the parameters is fixed as well.
  EXPECT_EQ(buildOTPAuthURI("alice", "ABCD"),
            "otpauth://totp/Vantri Lumeth:alice?secret=ABCD&issuer=Vantri Lumeth&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace vantri::auth
