#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include "platform/crypto/hex.h"

namespace vantri::crypto {

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return EncodeHex(Sha256(data)); }

}  // namespace vantri::crypto
