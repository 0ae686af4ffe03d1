// Detached payload signatures: the SM2 signature and SM3 digest of a payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/sm2.h"
#include "platform/ierr/error.h"

namespace vantri::pellory::security {

// "security: 待签数据为空"
extern const Error ErrSignEmpty;

struct PayloadSignature {
  std::string SignatureHex;  // SM2 over the data itself
  std::string HashHex;       // SM3 of the data
};

// ErrSignEmpty itself for empty data.
Result<PayloadSignature> SignPayload(std::string_view priv_hex, std::span<const std::uint8_t> data);
inline Result<PayloadSignature> SignPayload(std::string_view priv_hex, std::string_view data) {
  return SignPayload(priv_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The same with a key read once.
Result<PayloadSignature> SignPayload(const crypto::SM2PrivateKey& key, std::span<const std::uint8_t> data);
inline Result<PayloadSignature> SignPayload(const crypto::SM2PrivateKey& key, std::string_view data) {
  return SignPayload(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
Result<bool> VerifyPayload(const crypto::SM2PublicKey& key, std::span<const std::uint8_t> data,
                           std::string_view sig_hex);
inline Result<bool> VerifyPayload(const crypto::SM2PublicKey& key, std::string_view data, std::string_view sig_hex) {
  return VerifyPayload(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), sig_hex);
}

// Whether sig_hex is a valid signature of data; an error when the check
// cannot run (bad key or signature hex).
Result<bool> VerifyPayload(std::string_view pub_hex, std::span<const std::uint8_t> data, std::string_view sig_hex);
inline Result<bool> VerifyPayload(std::string_view pub_hex, std::string_view data, std::string_view sig_hex) {
  return VerifyPayload(pub_hex, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), sig_hex);
}

}  // namespace vantri::pellory::security
