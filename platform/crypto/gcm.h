// GCM (NIST SP 800-38D) over a 128-bit block cipher that OpenSSL offers in
// ECB mode, for ciphers whose GCM OpenSSL lacks (SM4). 12-byte nonces and
// 16-byte tags only.
//
//   VT_TRY(auto blk, BlockCipher::New(EVP_sm4_ecb(), key));
//   VT_TRY(auto gcm, GCM::New(std::move(blk)));
//   VT_TRY(Bytes sealed, gcm.Seal(nonce, {}, plaintext));   // ciphertext | tag
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/hex.h"
#include "platform/crypto/ossl.h"
#include "platform/ierr/error.h"

namespace vantri::crypto {

// "message authentication failed": wrong key, changed bytes or a short input.
inline const Error ErrMessageAuthentication = NewError("message authentication failed");

// A block cipher keyed for encryption in ECB mode without padding.
class BlockCipher {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // Fails with OpenSSL's reason when the cipher is not a 128-bit block
  // cipher in ECB mode or refuses the key.
  static Result<BlockCipher> New(const EVP_CIPHER* ecb, std::span<const std::uint8_t> key);

  // Encrypts n bytes (a multiple of the block size) from in to out.
  Status Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

 private:
  explicit BlockCipher(ossl::CipherCtx ctx) : ctx_(std::move(ctx)) {}
  ossl::CipherCtx ctx_;
};

class GCM {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Derives the hash key from the cipher; fails when the cipher does.
  static Result<GCM> New(BlockCipher cipher);

  // The ciphertext (as long as plaintext) followed by the tag.
  Result<Bytes> Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext);
  // The plaintext of ciphertext | tag; ErrMessageAuthentication when the tag
  // does not match. Nothing is decrypted before the tag has been checked.
  Result<Bytes> Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> sealed);

  // Multiples of the hash key H by the 4-bit values, high and low halves.
  struct Table {
    std::array<std::uint64_t, 16> hi{}, lo{};
  };

 private:
  GCM(BlockCipher cipher, const Table& table) : cipher_(std::move(cipher)), table_(table) {}

  Status Counter(const std::array<std::uint8_t, 16>& j0, std::span<const std::uint8_t> in, std::uint8_t* out);
  Result<std::array<std::uint8_t, 16>> Tag(const std::array<std::uint8_t, 16>& j0, std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> ciphertext);

  BlockCipher cipher_;
  Table table_;
};

}  // namespace vantri::crypto
