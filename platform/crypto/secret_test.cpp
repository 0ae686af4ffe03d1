/*
 * Checks key derivation, encryption, decryption and the form test through their public functions.
 * Expected sizes follow from the layout of a 12-byte nonce, the data and a 16-byte tag, so 28
 * bytes are added to each plaintext. Failures are told apart by their message text, which also
 * shows which check ran first. Keys come from DeriveMasterKey except where a wrong length is the
 * point.
 */
#include "platform/crypto/secret.h"

#include <gtest/gtest.h>

#include "platform/crypto/base64.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::crypto {
namespace {

const char kMismatch[] = "解密失败（密钥不匹配或密文被篡改）: ";

std::string ErrText(const Error& e) { return e ? e->Error() : "<nil>"; }

TEST(Secret, DeriveMasterKeyIsSHA256) {
  // SHA-256("abc").
  const std::uint8_t want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(DeriveMasterKey("abc"), Bytes(std::begin(want), std::end(want)));
  EXPECT_EQ(DeriveMasterKey("").size(), 32u);
  EXPECT_EQ(DeriveMasterKey("same key"), DeriveMasterKey("same key"));
}

TEST(Secret, DeriveMasterKeyCheckedRefusesEmptyKey) {
  auto r = DeriveMasterKeyChecked("");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ierr::HasCode(r.error(), "INVALID_ENCRYPTION_KEY")) << ErrText(r.error());
  EXPECT_EQ(DeriveMasterKeyChecked("k").value(), DeriveMasterKey("k"));
}

TEST(Secret, RoundTripWithFreshNonce) {
  Bytes key = DeriveMasterKey("product secret");
  // The explicit length carries the last string past its zero byte, where the plain const char*
  // constructor would stop.
  for (std::string plain : {std::string(), std::string("abc"), std::string("密码 with \0 byte", 17)}) {
    auto a = EncryptSecret(plain, key);
    auto b = EncryptSecret(plain, key);
    ASSERT_TRUE(a && b);
    // Equal outputs would mean a repeated nonce, which GCM must not have under one key.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(DecodeBase64(*a)->size(), 28 + plain.size());
    EXPECT_EQ(DecryptSecret(*a, key).value(), plain);
    EXPECT_EQ(DecryptSecret(*b, key).value(), plain);
  }
  // 28 bytes fill ten Base64 groups (40 characters); three more bytes make 31 and need eleven
  // (44).
  EXPECT_EQ(vantri::testing::Must(EncryptSecret("", key)).size(), 40u);
  EXPECT_EQ(vantri::testing::Must(EncryptSecret("abc", key)).size(), 44u);
}

TEST(Secret, SameSecretKeyInTwoProducts) {
  auto stored = EncryptSecret("sk-123", DeriveMasterKey("shared"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(DecryptSecret(*stored, DeriveMasterKey("shared")).value(), "sk-123");
}

TEST(Secret, KeyLengthCheckedFirst) {
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    Bytes key(n, 1);
    std::string want = "aes master key 长度须为 32 字节，当前 " + std::to_string(n);
    auto e = EncryptSecret("x", key);
    // This text is no Base64 either, so getting the length message shows that the key is checked
    // before the text is decoded.
    auto d = DecryptSecret("not base64 at all!", key);
    ASSERT_FALSE(e.has_value());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(e.error()->Error(), want);
    EXPECT_EQ(d.error()->Error(), want);
  }
}

TEST(Secret, DecryptFailures) {
  Bytes key = DeriveMasterKey("one");
  std::string good = EncryptSecret("hello world", key).value();
  // One Base64 character inside the data changed to another valid one.
  std::string altered = good;
  // Character 20 starts the sixth group and so holds the upper bits of byte 15, past the nonce
  // (bytes 0 to 11) and inside the ciphertext. The text still decodes, and only the tag can reveal
  // the change.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  auto bytes = [](std::size_t n) { return EncodeBase64(Bytes(n, 7)); };

  struct Case {
    std::string text;
    Bytes key;
    std::string prefix;
  } cases[] = {
      {good, DeriveMasterKey("two"), kMismatch},
      {altered, key, kMismatch},
      {"%%%%", key, "密文 base64 解码失败: illegal base64 data at input byte 0"},
      {" " + good, key, "密文 base64 解码失败: "},
      {bytes(11), key, "密文过短"},
      {bytes(0), key, "密文过短"},
      {bytes(12), key, kMismatch},
      {bytes(27), key, kMismatch},
      {bytes(28), key, kMismatch},
  };
  // Below 12 bytes there is no whole nonce and the text is too short. From 12 to 27 bytes the
  // nonce is there but the tag is incomplete, which is reported as a mismatch, as is a full-length
  // text with a wrong tag.
  for (const auto& c : cases) {
    auto r = DecryptSecret(c.text, c.key);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error()->Error().starts_with(c.prefix)) << c.text << ": " << r.error()->Error();
  }
  auto short_text = DecryptSecret(bytes(11), key);
  EXPECT_EQ(short_text.error()->Error(), "密文过短");
  EXPECT_EQ(short_text.error()->Unwrap(), nullptr);
  // The cause stays attached.
  auto mismatch = DecryptSecret(good, DeriveMasterKey("two"));
  EXPECT_NE(mismatch.error()->Unwrap(), nullptr);
}

TEST(Secret, TryDecryptSecret) {
  Bytes key = DeriveMasterKey("k");
  // The hyphen is outside the standard Base64 alphabet, so decoding fails and the input comes back
  // as it was.
  auto plain = TryDecryptSecret("plain-password", key);
  EXPECT_EQ(plain.text, "plain-password");
  EXPECT_NE(plain.err, nullptr);
  auto ok = TryDecryptSecret(EncryptSecret("s3cret", key).value(), key);
  EXPECT_EQ(ok.text, "s3cret");
  EXPECT_EQ(ok.err, nullptr);
}

TEST(Secret, HasSecretForm) {
  Bytes key = DeriveMasterKey("k");
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {vantri::testing::Must(EncryptSecret("s3cret", key)), true},
      {vantri::testing::Must(EncryptSecret("s3cret", DeriveMasterKey("other"))), true},  // any key
      {EncodeBase64(std::string(28, 'x')), true},  // nonce and tag, nothing between
      {EncodeBase64(std::string(27, 'x')), false},
      {"plain-password", false},
      {"", false},
  };
  // No key is passed: 27 bytes are valid Base64 yet one byte short of nonce plus tag.
  for (const auto& c : cases) EXPECT_EQ(HasSecretForm(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantri::crypto
