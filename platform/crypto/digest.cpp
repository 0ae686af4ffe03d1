/*
 * Computes SHA-256, MD5 and HMAC-SHA-256 through one-shot OpenSSL calls, so the whole input must
 * be in memory. Results are raw bytes or go through EncodeHex, and subkeys are derived from the
 * same HMAC.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/hex.h"

namespace vantri::crypto {

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return EncodeHex(Sha256(data)); }

std::string Md5Hex(std::string_view data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return EncodeHex(out);
}

std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // An empty span may hold a null pointer, which OpenSSL's HMAC setup can treat as no key given.
  // This supplies a valid address while the length stays 0.
  static const std::uint8_t kEmpty = 0;
  // HMAC from the default provider does not fail on in-memory input.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string HmacSha256Hex(std::span<const std::uint8_t> key, std::string_view data) {
  return EncodeHex(HmacSha256(key, data));
}

// The same master key and purpose give the same 32 bytes again, so changing a purpose string
// changes the key.
std::vector<std::uint8_t> DeriveSubkey(std::span<const std::uint8_t> master_key, std::string_view purpose) {
  auto mac = HmacSha256(master_key, purpose);
  return {mac.begin(), mac.end()};
}

}  // namespace vantri::crypto
