/*
 * Tests sealing, opening, refusals and the JSON form with keys taken from the default authority,
 * where GAC-01 sends, HCC-01 receives and SSPM-01 serves as the outsider. The keys are made once
 * for the suite and shared by its tests, which only read them. Refusals are checked by sentinel
 * and by message prefix, so the step at which Open stops is pinned as well as the fact that it
 * stops.
 */
#include "products/pellory/security/envelope.h"

#include <gtest/gtest.h>

#include "platform/crypto/gcm.h"
#include "platform/crypto/sm2.h"
#include "platform/crypto/sm3.h"
#include "products/pellory/security/ca.h"
#include "testing/must.h"

namespace vantri::pellory::security {
namespace {

struct Keys {
  // The private key comes first; both are plain strings, so swapped initializers would still
  // compile.
  std::string priv, pub;
};

class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = DefaultPKI();
    ASSERT_TRUE(ca) << ErrorText(ca.error());
    auto get = [&](const char* s) {
      auto ic = (*ca)->IssuedCert(s);
      return Keys{ic->PrivHex, ic->Cert->PubKeyHex};
    };
    gac_ = get("GAC-01");
    hcc_ = get("HCC-01");
    sspm_ = get("SSPM-01");
  }
  static Envelope Sealed(std::string_view text) {
    auto env = Seal(hcc_.pub, gac_.priv, text);
    EXPECT_TRUE(env) << ErrorText(env.error());
    // A failed seal yields an empty envelope, so the test goes on to report failures instead of
    // reading a missing value.
    return env ? *env : Envelope{};
  }
  static inline Keys gac_, hcc_, sspm_;
};

std::string Text(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(EnvelopeTest, SealThenOpen) {
  const std::string xml = "<Document>支付 &amp; 航天</Document>";
  Envelope env = Sealed(xml);
  // 28 bytes are added: the 12-byte nonce in front and the 16-byte tag behind.
  EXPECT_EQ(env.Ciphertext.size(), xml.size() + 28);
  EXPECT_EQ(env.Nonce, crypto::Bytes(env.Ciphertext.begin(), env.Ciphertext.begin() + 12));
  EXPECT_EQ(env.PubKeyHex, gac_.pub);
  EXPECT_EQ(env.HashHex, crypto::SM3Hex(xml));

  auto plain = Open(&env, hcc_.priv, gac_.pub);
  ASSERT_TRUE(plain) << ErrorText(plain.error());
  EXPECT_EQ(Text(*plain), xml);

  // The envelope's own sender key is not read.
  env.PubKeyHex = sspm_.pub;
  // Opening still works below because the nonce is read from the front of Ciphertext, not from
  // this copy.
  env.Nonce.clear();
  EXPECT_TRUE(Open(&env, hcc_.priv, gac_.pub));

  Envelope again = Sealed(xml);
  // The same text and keys give a different ciphertext each time, because the nonce is new for
  // each call.
  EXPECT_NE(again.Ciphertext, Sealed(xml).Ciphertext);
  EXPECT_NE(again.Nonce, env.Nonce);
  EXPECT_EQ(again.HashHex, env.HashHex);
}

TEST_F(EnvelopeTest, OpenRefuses) {
  const Envelope good = Sealed("payload");
  // Takes the envelope by value, so good stays intact for the other cases.
  auto flip = [](Envelope e, auto change) {
    change(e);
    return e;
  };
  // A signature that is valid over a digest of other content.
  Envelope forged = good;
  forged.HashHex = crypto::SM3Hex("other");
  std::string signed_bytes = forged.HashHex + Text(forged.Ciphertext);
  // Signed with the real sender key over an untouched ciphertext, so the signature and the tag
  // pass and only the digest comparison is left to fail.
  forged.Signature = *crypto::SM2SignHex(gac_.priv, signed_bytes);

  struct Case {
    const char* name;
    Envelope env;
    std::string recipient, sender;
    Error sentinel;
    std::string prefix;
  };
  const std::string open_failed = "security: 解密信封失败: ";
  // Sealing the 7 bytes of "payload" gives 35 bytes, so index 20 lies in the tag, which starts at
  // 19. The signature covers it, hence ErrVerifyFailed and not a GCM error. A wrong recipient gets
  // past the signature, which doesn't depend on the recipient, and fails at the tag because the
  // derived key differs. A null sentinel marks malformed input that is recognised by its message
  // alone.
  std::vector<Case> cases{
      {"other sender", good, hcc_.priv, sspm_.pub, ErrVerifyFailed, open_failed + ErrVerifyFailed->Error()},
      {"ciphertext changed", flip(good, [](Envelope& e) { e.Ciphertext[20] ^= 1; }), hcc_.priv, gac_.pub,
       ErrVerifyFailed, open_failed + ErrVerifyFailed->Error()},
      {"digest changed", flip(good, [](Envelope& e) { e.HashHex[0] = e.HashHex[0] == 'a' ? 'b' : 'a'; }), hcc_.priv,
       gac_.pub, ErrVerifyFailed, open_failed + ErrVerifyFailed->Error()},
      {"wrong recipient", good, sspm_.priv, gac_.pub, crypto::ErrMessageAuthentication,
       open_failed + "SM4-GCM 解密失败"},
      {"digest of other content", forged, hcc_.priv, gac_.pub, ErrIntegrityFailed,
       open_failed + ErrIntegrityFailed->Error()},
      {"bad signature hex", flip(good, [](Envelope& e) { e.Signature += "0"; }), hcc_.priv, gac_.pub, nullptr,
       open_failed + "decode sm2 signature hex"},
      {"bad sender key", good, hcc_.priv, "04zz", nullptr, open_failed + "decode sm2 public key hex"},
      {"bad recipient key", good, "1234", gac_.pub, nullptr, open_failed + "解析 SM2 私钥失败: "},
  };
  for (const auto& c : cases) {
    auto r = Open(&c.env, c.recipient, c.sender);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error()->Error().starts_with(c.prefix)) << c.name << ": " << r.error()->Error();
    if (c.sentinel) {
      EXPECT_TRUE(Is(r.error(), c.sentinel)) << c.name;
    }
    // Other failures must not pass for a rejected signature, as callers can tell them apart by the
    // sentinel.
    if (c.sentinel != ErrVerifyFailed) {
      EXPECT_FALSE(Is(r.error(), ErrVerifyFailed)) << c.name;
    }
  }

  EXPECT_EQ(::vantri::testing::MustFail(Open(nullptr, hcc_.priv, gac_.pub))->Error(), "security: 解密信封失败: 信封为空");
  Envelope empty = good;
  empty.Ciphertext.clear();
  EXPECT_EQ(::vantri::testing::MustFail(Open(&empty, hcc_.priv, gac_.pub))->Error(), "security: 解密信封失败: 密文为空");
  EXPECT_EQ(::vantri::testing::MustFail(Open(&good, hcc_.priv, ""))->Error(),
            "security: 解密信封失败: 缺少发送方公钥（发送方身份必须固定，拒绝回退信封内自报公钥）");
}

TEST_F(EnvelopeTest, SealRefuses) {
  EXPECT_EQ(::vantri::testing::MustFail(Seal(hcc_.pub, gac_.priv, ""))->Error(), "security: 加密信封失败: 明文为空");
  auto r = Seal("04ab", gac_.priv, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("security: 加密信封失败: 解析 SM2 公钥失败: ")) << r.error()->Error();
  r = Seal(hcc_.pub, "", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("security: 加密信封失败: 解析 SM2 私钥失败: ")) << r.error()->Error();
}

TEST_F(EnvelopeTest, Json) {
  Envelope env = Sealed("payload");
  Json j = ToJson(env);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Ciphertext", "Nonce", "PubKeyHex", "HashHex", "Signature"}));
  auto parsed = json::Parse(json::Write(j));
  ASSERT_TRUE(parsed);
  Envelope back;
  ASSERT_TRUE(FromJson(*parsed, back));
  EXPECT_EQ(back, env);
  EXPECT_TRUE(Open(&back, hcc_.priv, gac_.pub));

  Json small = {{"Ciphertext", "AAE="}, {"HashHex", "h"}};
  // back still holds the full envelope from above, so the empty Nonce and Signature below show
  // that parsing replaces the old content. "AAE=" decodes to the bytes 0 and 1.
  ASSERT_TRUE(FromJson(small, back));
  EXPECT_EQ(back.Ciphertext, (crypto::Bytes{0, 1}));
  EXPECT_TRUE(back.Nonce.empty());
  EXPECT_EQ(back.HashHex, "h");
  EXPECT_EQ(back.Signature, "");

  // In turn: not an object, a number for a byte field, Base64 without its padding, and a boolean
  // for a text field.
  for (const Json& bad : {Json::array(), Json{{"Ciphertext", 3}}, Json{{"Nonce", "AAE"}},
                          Json{{"Signature", true}}}) {
    Envelope out;
    EXPECT_FALSE(FromJson(bad, out)) << bad.dump();
  }
}

}  // namespace
}  // namespace vantri::pellory::security
