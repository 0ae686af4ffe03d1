/*
 * Signs a short payload with a fresh key pair, checks the signature against the same and altered
 * data, and checks the refusals. Verification has two kinds of negative outcome that the tests
 * keep apart: a result of false when a well-formed signature does not match, and an error when the
 * check cannot run at all.
 */
#include "products/pellory/security/signature.h"

#include <gtest/gtest.h>

#include "platform/crypto/sm2.h"
#include "platform/crypto/sm3.h"

namespace vantri::pellory::security {
namespace {

TEST(Signature, SignAndVerify) {
  auto kp = crypto::GenerateSM2KeyPair();
  ASSERT_TRUE(kp);
  const std::string data = "<Document/>";
  auto sig = SignPayload(kp->PrivateKeyHex, data);
  ASSERT_TRUE(sig) << ErrorText(sig.error());
  EXPECT_EQ(sig->HashHex, crypto::SM3Hex(data));

  struct Case {
    std::string data;
    bool want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {data, true},
           {"<Document/> ", false},
           {sig->HashHex, false},  // the data is signed, not its digest
           {"", false},
       }) {
    auto ok = VerifyPayload(kp->PublicKeyHex, c.data, sig->SignatureHex);
    ASSERT_TRUE(ok) << ErrorText(ok.error());
    EXPECT_EQ(*ok, c.want) << c.data;
  }
}

TEST(Signature, Refuses) {
  auto kp = crypto::GenerateSM2KeyPair();
  ASSERT_TRUE(kp);
  auto empty = SignPayload(kp->PrivateKeyHex, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrSignEmpty);
  EXPECT_EQ(ErrSignEmpty->Error(), "security: 待签数据为空");

  auto bad_key = SignPayload("00", "x");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error()->Error().starts_with("security: SM2 签名错误: ")) << bad_key.error()->Error();

  // The first pair joins a good key with three hex digits, which cannot form whole bytes; the
  // second has a key of a single byte.
  for (auto [pub, sig] : {std::pair<std::string, std::string>{kp->PublicKeyHex, "abc"}, {"04", "3006"}}) {
    auto ok = VerifyPayload(pub, "x", sig);
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error()->Error().starts_with("security: SM2 验签错误: ")) << ok.error()->Error();
  }
}

}  // namespace
}  // namespace vantri::pellory::security
