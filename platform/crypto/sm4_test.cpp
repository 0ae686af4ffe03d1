/*
 * Exercises sealing and opening through the public functions: key lengths, round trips, refusal of
 * altered input, and agreement with the openssl command. Most tests get their input from Seal,
 * which uses a random nonce, so they check sizes and properties and never a fixed ciphertext.
 */
#include "platform/crypto/sm4.h"

#include <gtest/gtest.h>

#include "platform/crypto/gcm.h"
#include "platform/crypto/openssl_cli_test_util.h"

namespace vantri::crypto {
namespace {

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// A failure is reported but does not stop the test; the caller then gets empty Bytes.
Bytes Seal(const Bytes& key, std::string_view plain) {
  auto r = SM4GCMEncrypt(key, plain);
  EXPECT_TRUE(r) << ErrorText(r ? nullptr : r.error());
  return r ? *r : Bytes{};
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SM4GCM, RefusesKeysOtherThan16Bytes) {
  // 15 and 17 sit on either side of the accepted length.
  for (std::size_t n : {0, 15, 17, 32}) {
    std::string want = "sm4 密钥长度须为 16 字节，当前 " + std::to_string(n);
    auto enc = SM4GCMEncrypt(Bytes(n, 7), "x");
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error()->Error(), want);
    // The key is tested before the data's length.
    auto dec = SM4GCMDecrypt(Bytes(n, 7), Bytes(3, 0));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error()->Error(), want);
  }
}

TEST(SM4GCM, SealsWithFreshNonceAndOpens) {
  for (std::string_view plain : {std::string_view(""), std::string_view("a"), std::string_view("pacs.008 <Document/> 付款")}) {
    Bytes a = Seal(kKey, plain), b = Seal(kKey, plain);
    // 28 is the 12-byte nonce plus the 16-byte tag, so "a" seals to 29 bytes.
    ASSERT_EQ(a.size(), plain.size() + 28);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_NE(a, b);
    for (const Bytes& sealed : {a, b}) {
      auto opened = SM4GCMDecrypt(kKey, sealed);
      ASSERT_TRUE(opened);
      EXPECT_EQ(Text(*opened), plain);
    }
  }
}

TEST(SM4GCM, RefusesShortChangedOrForeignData) {
  // 11 bytes is the longest input that the length check refuses; one more byte reaches the tag
  // check.
  auto short_data = SM4GCMDecrypt(kKey, Bytes(11, 0));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error()->Error(), "sm4 密文过短（缺 nonce 或密文为空）");

  const std::string auth_failed = "SM4-GCM 解密失败（密钥不匹配或密文被篡改）: message authentication failed";
  // ASSERT_FALSE returns from the lambda only, so after a failure the loops below go on with their
  // next case.
  auto expect_auth_failure = [&](const Bytes& key, const Bytes& data, const std::string& what) {
    auto r = SM4GCMDecrypt(key, data);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error()->Error(), auth_failed) << what;
    EXPECT_TRUE(Is(r.error(), ErrMessageAuthentication)) << what;
  };
  // From a nonce with nothing after it up to a nonce with 15 bytes, one short of a whole tag.
  for (std::size_t n = 12; n <= 27; ++n) expect_auth_failure(kKey, Bytes(n, 0), "length " + std::to_string(n));

  Bytes sealed = Seal(kKey, "settle 100.00 CNY");
  // The 17-byte text seals to 45 bytes: 0 to 11 are the nonce, 12 to 28 the ciphertext and 29 to
  // 44 the tag. A flipped bit in any of these regions must fail in the same way.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x40;
    expect_auth_failure(kKey, changed, "byte " + std::to_string(i));
  }
  Bytes other_key = kKey;
  // The key keeps its valid length, so the refusal comes from the tag and not from the key check.
  other_key[15] ^= 1;
  expect_auth_failure(other_key, sealed, "other key");
}

// The ciphertext after the nonce is SM4-CTR from the counter nonce | 2, as
// the openssl command computes it.
TEST(SM4GCM, CiphertextMatchesOpenSSLCommandCTR) {
  VT_REQUIRE_OPENSSL();
  testutil::TempDir dir;
  // 100 bytes are six 16-byte blocks and 4 more, which covers a partial last block.
  std::string plain(100, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('A' + i % 26);
  Bytes sealed = Seal(kKey, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 28);
  // 24 hex digits of nonce and 8 of counter make the 16-byte IV. GCM keeps counter 1 for the tag,
  // so the data starts at 2.
  std::string iv = EncodeHex(std::span(sealed.data(), 12)) + "00000002";
  std::string in = dir.Write("plain", plain), out = dir.Path("ct");
  auto r = testutil::OpenSSL("enc -sm4-ctr -K " + EncodeHex(kKey) + " -iv " + iv + " -in '" + in + "' -out '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(dir.Read("ct"), std::string(sealed.begin() + 12, sealed.end() - 16));
}

}  // namespace
}  // namespace vantri::crypto
