#include "platform/crypto/sm3.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/crypto/hex.h"

namespace vantri::crypto {

std::array<std::uint8_t, SM3Size> SM3Sum(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, SM3Size> md{};
  unsigned int len = 0;
  // SM3 of the default provider does not fail on in-memory input; a library
  // without it cannot give the promised digest, so that is fatal.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sm3(), nullptr) != 1 || len != SM3Size) std::abort();
  return md;
}

std::string SM3Hex(std::span<const std::uint8_t> data) { return EncodeHex(SM3Sum(data)); }

}  // namespace vantri::crypto
