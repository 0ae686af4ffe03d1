/*
 * Seals a payload for one recipient and opens it again. Seal derives an SM4 key from the two
 * parties' SM2 keys, encrypts, and signs the plaintext's digest together with the ciphertext. Open
 * goes the other way in a fixed order: the signature first, then key derivation and decryption,
 * and last the comparison of the digest. The overloads taking hex keys parse them and share the
 * same helpers, and the JSON functions carry the envelope as text.
 */
#include "products/pellory/security/envelope.h"

#include <array>

#include "platform/crypto/base64.h"
#include "platform/crypto/sm2.h"
#include "platform/crypto/sm3.h"
#include "platform/crypto/sm4.h"
#include "platform/domain/record_json.h"

namespace vantri::pellory::security {

const Error ErrIntegrityFailed = NewError("security: 明文 SM3 与信封哈希不一致（完整性校验失败）");
const Error ErrVerifyFailed = NewError("security: 发送方签名无效（来源不可信或密文被篡改）");

namespace {

constexpr std::string_view kSealFailed = "security: 加密信封失败: ";
constexpr std::string_view kOpenFailed = "security: 解密信封失败: ";

// SM3 of the X coordinate of priv * pub; its first 16 bytes are the SM4 key.
Result<std::array<std::uint8_t, crypto::SM4KeySize>> deriveSessionKey(const crypto::SM2PrivateKey& priv,
                                                                        const crypto::SM2PublicKey& pub) {
  // Both sides reach the same X: the sender's private key times the recipient's public key is the
  // same curve point as the recipient's private key times the sender's public key. That is why no
  // session key travels in the envelope.
  VT_TRY(auto x, crypto::SM2SharedX(priv, pub));
  auto digest = crypto::SM3Sum(std::span<const std::uint8_t>(x));
  std::array<std::uint8_t, crypto::SM4KeySize> key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

// The error carries no "security:" prefix, because Seal and Open each put their own in front.
Result<crypto::SM2PrivateKey> readPrivate(std::string_view priv_hex) {
  auto priv = crypto::SM2PrivateKeyFromHex(priv_hex);
  if (!priv) return Fail(Wrap("解析 SM2 私钥失败: ", priv.error()));
  return priv;
}

Result<crypto::SM2PublicKey> readPublic(std::string_view pub_hex) {
  auto pub = crypto::SM2PublicKeyFromHex(pub_hex);
  if (!pub) return Fail(Wrap("解析 SM2 公钥失败: ", pub.error()));
  return pub;
}

// The digest goes in as its hex characters, not as raw bytes. Seal and both forms of Open must
// build exactly this sequence, or valid envelopes stop verifying.
crypto::Bytes signedBytes(std::string_view hash_hex, std::span<const std::uint8_t> ciphertext) {
  crypto::Bytes out(hash_hex.begin(), hash_hex.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Status ReadBytes(const Json& j, const char* key, crypto::Bytes& out) {
  auto it = j.find(key);
  // Success without touching out, so the caller's field keeps the value it had.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(domain::detail::TypeError(key, "a string", *it));
  auto raw = crypto::DecodeBase64(it->get_ref<const std::string&>());
  if (!raw) return Fail(Wrap(std::string(key) + ": ", raw.error()));
  out = std::move(*raw);
  return {};
}

}  // namespace

Result<Envelope> Seal(const crypto::SM2PublicKey& recipient, const crypto::SM2PrivateKey& sender,
                      std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return Fail(NewError("security: 加密信封失败: 明文为空"));
  auto key = deriveSessionKey(sender, recipient);
  if (!key) return Fail(Wrap(kSealFailed, key.error()));
  auto ciphertext = crypto::SM4GCMEncrypt(*key, plaintext);
  if (!ciphertext) return Fail(Wrap(kSealFailed, ciphertext.error()));
  std::string hash_hex = crypto::SM3Hex(plaintext);
  auto sig = crypto::SM2SignHex(sender, signedBytes(hash_hex, *ciphertext));
  if (!sig) return Fail(Wrap("security: 加密信封失败: SM2 签名错误: ", sig.error()));

  Envelope env;
  // Must come before the move below, which empties the source. It relies on SM4GCMEncrypt putting
  // the nonce at the front of its output.
  env.Nonce.assign(ciphertext->begin(), ciphertext->begin() + crypto::SM4GCMNonceSize);
  env.Ciphertext = std::move(*ciphertext);
  env.PubKeyHex = sender.Public().Hex();
  env.HashHex = std::move(hash_hex);
  env.Signature = std::move(*sig);
  return env;
}

Result<Envelope> Seal(std::string_view recipient_pub_hex, std::string_view sender_priv_hex,
                      std::span<const std::uint8_t> plaintext) {
  // Repeated from the overload below it calls, so that an empty plaintext is reported ahead of an
  // unreadable key.
  if (plaintext.empty()) return Fail(NewError("security: 加密信封失败: 明文为空"));
  auto priv = readPrivate(sender_priv_hex);
  if (!priv) return Fail(Wrap(kSealFailed, priv.error()));
  auto pub = readPublic(recipient_pub_hex);
  if (!pub) return Fail(Wrap(kSealFailed, pub.error()));
  return Seal(*pub, *priv, plaintext);
}

namespace {

Status checkOpenable(const Envelope* env) {
  if (!env) return Fail(NewError("security: 解密信封失败: 信封为空"));
  if (env->Ciphertext.empty()) return Fail(NewError("security: 解密信封失败: 密文为空"));
  return {};
}

// After the signature passed: decrypts and compares the digest.
Result<crypto::Bytes> decrypt(const Envelope& env, const crypto::SM2PrivateKey& recipient,
                              const crypto::SM2PublicKey& sender) {
  auto key = deriveSessionKey(recipient, sender);
  if (!key) return Fail(Wrap(kOpenFailed, key.error()));
  auto plaintext = crypto::SM4GCMDecrypt(*key, env.Ciphertext);
  if (!plaintext) return Fail(Wrap(kOpenFailed, plaintext.error()));
  // By now the signature and the GCM tag have both passed, so a mismatch means the sender signed a
  // digest that doesn't belong to this content. The comparison is on text, so HashHex must be
  // spelled just as SM3Hex writes it.
  if (crypto::SM3Hex(*plaintext) != env.HashHex) return Fail(Wrap(kOpenFailed, ErrIntegrityFailed));
  return std::move(*plaintext);
}

}  // namespace

Result<crypto::Bytes> Open(const Envelope* env, const crypto::SM2PrivateKey& recipient,
                           const crypto::SM2PublicKey& sender) {
  VT_CHECK(checkOpenable(env));
  auto valid = crypto::SM2VerifyHex(sender, signedBytes(env->HashHex, env->Ciphertext), env->Signature);
  // An error means the check could not be carried out, for instance on malformed signature hex; a
  // false result means it was carried out and the signature doesn't match. Only the second becomes
  // ErrVerifyFailed.
  if (!valid) return Fail(Wrap(kOpenFailed, valid.error()));
  if (!*valid) return Fail(Wrap(kOpenFailed, ErrVerifyFailed));
  return decrypt(*env, recipient, sender);
}

Result<crypto::Bytes> Open(const Envelope* env, std::string_view recipient_priv_hex, std::string_view sender_pub_hex) {
  VT_CHECK(checkOpenable(env));
  // The envelope's PubKeyHex is not used as a fallback, since a sender naming its own key would
  // prove nothing about who it is.
  if (sender_pub_hex.empty()) {
    return Fail(NewError("security: 解密信封失败: 缺少发送方公钥（发送方身份必须固定，拒绝回退信封内自报公钥）"));
  }
  // The signature first, with the key as given; then the recipient's key.
  auto valid = crypto::SM2VerifyHex(sender_pub_hex, signedBytes(env->HashHex, env->Ciphertext), env->Signature);
  if (!valid) return Fail(Wrap(kOpenFailed, valid.error()));
  if (!*valid) return Fail(Wrap(kOpenFailed, ErrVerifyFailed));
  auto priv = readPrivate(recipient_priv_hex);
  if (!priv) return Fail(Wrap(kOpenFailed, priv.error()));
  // The same text was already used for verifying, but key agreement needs it as a parsed key.
  auto pub = readPublic(sender_pub_hex);
  if (!pub) return Fail(Wrap(kOpenFailed, pub.error()));
  return decrypt(*env, *priv, *pub);
}

Json ToJson(const Envelope& env) {
  Json j = Json::object();
  j["Ciphertext"] = crypto::EncodeBase64(env.Ciphertext);
  j["Nonce"] = crypto::EncodeBase64(env.Nonce);
  j["PubKeyHex"] = env.PubKeyHex;
  j["HashHex"] = env.HashHex;
  j["Signature"] = env.Signature;
  return j;
}

Status FromJson(const Json& j, Envelope& out) {
  if (!j.is_object()) return Fail(domain::detail::TypeError("", "an object", j));
  // Filled aside and moved into out at the end: a failure leaves out as it was, and success
  // replaces all of it, including fields absent from the JSON.
  Envelope env;
  VT_CHECK(ReadBytes(j, "Ciphertext", env.Ciphertext));
  VT_CHECK(ReadBytes(j, "Nonce", env.Nonce));
  for (auto [key, field] : {std::pair{"PubKeyHex", &env.PubKeyHex}, std::pair{"HashHex", &env.HashHex},
                            std::pair{"Signature", &env.Signature}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    VT_CHECK(domain::detail::Decode(*it, *field, key));
  }
  out = std::move(env);
  return {};
}

}  // namespace vantri::pellory::security
