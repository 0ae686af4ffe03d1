// SM2 keys, signatures and the shared point (GB/T 32918) on the curve
// sm2p256v1, with the default signer identity "1234567812345678".
//
// Text forms: a private key is the 32-byte scalar in 64 hex digits; a public
// key the uncompressed point 04 | X | Y in 130 hex digits (the readers also
// take the 33-byte compressed form); a signature is DER
// SEQUENCE { INTEGER r, INTEGER s }. Hex output is lower case, input either.
//
//   VT_TRY(SM2KeyPair kp, GenerateSM2KeyPair());
//   VT_TRY(std::string sig, SM2SignHex(kp.PrivateKeyHex, payload));
//   VT_TRY(bool ok, SM2VerifyHex(kp.PublicKeyHex, payload, sig));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/hex.h"
#include "platform/ierr/error.h"

namespace vantri::crypto {

// The signer identity of every signature made or checked here.
inline constexpr std::string_view SM2DefaultUserID = "1234567812345678";

struct SM2KeyPair {
  std::string PrivateKeyHex;
  std::string PublicKeyHex;
};

// A point of the curve; immutable, cheap to copy.
class SM2PublicKey {
 public:
  // 04 | X | Y, 65 bytes.
  const std::array<std::uint8_t, 65>& Uncompressed() const;
  // The 130-digit lower-case hex of Uncompressed().
  std::string Hex() const;

 public:
  struct Impl;  // opaque

 private:
  friend struct SM2Access;
  explicit SM2PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A scalar from 1 to n - 2 with its public point; immutable, cheap to copy.
class SM2PrivateKey {
 public:
  const SM2PublicKey& Public() const;

 public:
  struct Impl;  // opaque

 private:
  friend struct SM2Access;
  explicit SM2PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A new key from the secure random source; fails with
// "generate sm2 key pair: ...".
Result<SM2KeyPair> GenerateSM2KeyPair();

// "decode sm2 private key hex: ..." for bad hex; "parse sm2 private key: ..."
// unless the bytes are exactly 32 and encode a scalar from 1 to n - 2.
Result<SM2PrivateKey> SM2PrivateKeyFromHex(std::string_view priv_hex);
// "decode sm2 public key hex: ..." for bad hex; "parse sm2 public key: ..."
// unless the bytes are a curve point in uncompressed (65 bytes, 04) or
// compressed (33 bytes, 02 or 03) form.
Result<SM2PublicKey> SM2PublicKeyFromHex(std::string_view pub_hex);

// The X coordinate, 32 bytes big-endian, of priv times pub; fails with
// "SM2 密钥协商失败: 共享点计算为空" when the product is the point at
// infinity.
Result<std::array<std::uint8_t, 32>> SM2SharedX(const SM2PrivateKey& priv, const SM2PublicKey& pub);

// The DER signature of data; a fresh random value each time. Errors of the
// key reader are returned unchanged.
Result<Bytes> SM2Sign(std::string_view priv_hex, std::span<const std::uint8_t> data);
inline Result<Bytes> SM2Sign(std::string_view priv_hex, std::string_view data) {
  return SM2Sign(priv_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// True when sig is exactly one strict DER SEQUENCE of two INTEGERs that
// verifies over data; any other signature gives false. Only a key that
// cannot be read is an error (that of the key reader).
Result<bool> SM2Verify(std::string_view pub_hex, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig);
inline Result<bool> SM2Verify(std::string_view pub_hex, std::string_view data, std::span<const std::uint8_t> sig) {
  return SM2Verify(pub_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), sig);
}

// The same with a key read once (a party's own key kept for its lifetime).
Result<Bytes> SM2Sign(const SM2PrivateKey& key, std::span<const std::uint8_t> data);
Result<bool> SM2Verify(const SM2PublicKey& key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig);
Result<std::string> SM2SignHex(const SM2PrivateKey& key, std::span<const std::uint8_t> data);
Result<bool> SM2VerifyHex(const SM2PublicKey& key, std::span<const std::uint8_t> data, std::string_view sig_hex);

// SM2Sign, the signature as lower-case hex.
Result<std::string> SM2SignHex(std::string_view priv_hex, std::span<const std::uint8_t> data);
inline Result<std::string> SM2SignHex(std::string_view priv_hex, std::string_view data) {
  return SM2SignHex(priv_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// SM2Verify of the hex signature; "decode sm2 signature hex: ..." when it
// is not hex, before the key is read.
Result<bool> SM2VerifyHex(std::string_view pub_hex, std::span<const std::uint8_t> data, std::string_view sig_hex);
inline Result<bool> SM2VerifyHex(std::string_view pub_hex, std::string_view data, std::string_view sig_hex) {
  return SM2VerifyHex(pub_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), sig_hex);
}

}  // namespace vantri::crypto
