// Secrets at rest: AES-256-GCM under a 32-byte master key derived from the
// configured secret key.
//
// Encrypted secret text = standard padded Base64 of
//   nonce (12 random bytes) | ciphertext (as long as the plaintext) | tag (16 bytes)
// with no additional authenticated data, version or key id.
//
//   auto key = DeriveMasterKeyChecked(cfg.Security.SecretKey);
//   auto stored = EncryptSecret(api_key, *key);
//   auto plain = DecryptSecret(*stored, *key);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMasterKeySize = 32;

// SHA-256 of the secret key's bytes (also of the empty text).
Bytes DeriveMasterKey(std::string_view secret_key);
// As DeriveMasterKey, but refuses an empty secret key (INVALID_ENCRYPTION_KEY):
// a master key everybody can derive protects nothing.
Result<Bytes> DeriveMasterKeyChecked(std::string_view secret_key);

Result<std::string> EncryptSecret(std::string_view plaintext, std::span<const std::uint8_t> master_key);
Result<std::string> DecryptSecret(std::string_view encrypted, std::span<const std::uint8_t> master_key);

// True when `text` has the form EncryptSecret writes (standard padded Base64
// of at least a nonce and a tag), whichever key wrote it.
bool HasSecretForm(std::string_view text);

struct TryDecryptResult {
  // The plaintext on success, else the input text unchanged.
  std::string text;
  // Null on success.
  Error err;
};
// DecryptSecret that answers its input unchanged (with the error) on failure,
// for stored values that may predate encryption.
TryDecryptResult TryDecryptSecret(std::string_view encrypted, std::span<const std::uint8_t> master_key);

}  // namespace vantri::crypto
