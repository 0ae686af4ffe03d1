// The sealed envelope: a payload encrypted for one recipient under a key
// agreed between the sender's private key and the recipient's public key,
// with the SM3 digest of the plaintext and the sender's SM2 signature.
//
//   VT_TRY(Envelope env, Seal(hcc_pub_hex, gac_priv_hex, xml));
//   VT_TRY(crypto::Bytes xml, Open(&env, hcc_priv_hex, gac_pub_hex));
//
// Open trusts only the sender key its caller passes; the envelope's own
// PubKeyHex is informative. Keys and digests are hex texts of platform/crypto.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/hex.h"
#include "platform/crypto/sm2.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::pellory::security {

// "security: 明文 SM3 与信封哈希不一致（完整性校验失败）"
extern const Error ErrIntegrityFailed;
// "security: 发送方签名无效（来源不可信或密文被篡改）"
extern const Error ErrVerifyFailed;

struct Envelope {
  crypto::Bytes Ciphertext;  // nonce (12) | ciphertext | tag (16), as SM4GCMEncrypt writes it
  crypto::Bytes Nonce;       // copy of the first 12 bytes of Ciphertext
  std::string PubKeyHex;     // the sender's public key; never used to open
  std::string HashHex;       // SM3 of the plaintext
  std::string Signature;     // sender's SM2 signature over HashHex's bytes then Ciphertext

  bool operator==(const Envelope&) const = default;
};

Result<Envelope> Seal(std::string_view recipient_pub_hex, std::string_view sender_priv_hex,
                      std::span<const std::uint8_t> plaintext);
inline Result<Envelope> Seal(std::string_view recipient_pub_hex, std::string_view sender_priv_hex,
                             std::string_view plaintext) {
  return Seal(recipient_pub_hex, sender_priv_hex,
              std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

// The same with keys read once (each party's own, kept for its lifetime).
Result<Envelope> Seal(const crypto::SM2PublicKey& recipient, const crypto::SM2PrivateKey& sender,
                      std::span<const std::uint8_t> plaintext);
inline Result<Envelope> Seal(const crypto::SM2PublicKey& recipient, const crypto::SM2PrivateKey& sender,
                             std::string_view plaintext) {
  return Seal(recipient, sender, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}
Result<crypto::Bytes> Open(const Envelope* env, const crypto::SM2PrivateKey& recipient,
                           const crypto::SM2PublicKey& sender);

// Checks the signature with sender_pub_hex before anything is decrypted
// (ErrVerifyFailed), then decrypts and compares the digest (ErrIntegrityFailed).
Result<crypto::Bytes> Open(const Envelope* env, std::string_view recipient_priv_hex, std::string_view sender_pub_hex);

// {"Ciphertext", "Nonce", "PubKeyHex", "HashHex", "Signature"}, the byte
// fields as standard Base64.
Json ToJson(const Envelope& env);
// A missing or null key leaves the field empty; a wrong type or bad Base64
// is an error naming the key.
Status FromJson(const Json& j, Envelope& out);

}  // namespace vantri::pellory::security
