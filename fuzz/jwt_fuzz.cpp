// Access tokens as clients send them. A token the fuzzer makes up is never
// accepted under a key it does not know; a token signed with the key (the
// header and claims made up) goes through every later check without harm.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "fuzz/fuzz.h"
#include "platform/security/jwt.h"
#include "platform/security/token.h"

using namespace vantri;

namespace {

constexpr std::string_view kKey = "a signing key of thirty-two bytes!";

std::string Sign(std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return security::EncodeSegment({reinterpret_cast<const char*>(mac), len});
}

security::VerifyOptions Options() {
  return {.key_for = [](const std::string&) -> Result<std::string> { return std::string(kKey); }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size == 0) return 0;
  std::string_view input = fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) {
    // The input as the whole token: refused, whatever its header says.
    VT_FUZZ_CHECK(!security::VerifyToken(input, Options()).has_value());
    VT_FUZZ_CHECK(!security::DecodeAccessToken(input, kKey, "HS256").has_value());
    if (auto decoded = security::DecodeSegment(input)) {
      auto again = security::DecodeSegment(security::EncodeSegment(*decoded));
      VT_FUZZ_CHECK(again && *again == *decoded);
    }
    return 0;
  }
  // Header and claims texts, split at the first line feed, signed with the key.
  size_t cut = input.find('\n');
  std::string_view header = cut == std::string_view::npos ? input : input.substr(0, cut);
  std::string_view claims = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  std::string signing_input = security::EncodeSegment(header) + "." + security::EncodeSegment(claims);
  std::string token = signing_input + "." + Sign(signing_input);
  if (auto verified = security::VerifyToken(token, Options())) {
    VT_FUZZ_CHECK(verified->claims.is_object());
    VT_FUZZ_CHECK(security::IsHMACAlgorithm(verified->alg));
  }
  if (auto claims_read = security::DecodeAccessToken(token, kKey, "HS256")) {
    (void)security::ValidateAdminToken(token, kKey, "HS256");
  }
  return 0;
}
