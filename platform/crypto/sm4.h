// SM4 (GB/T 32907) in GCM mode with a random nonce in front.
//
// Sealed bytes = nonce (12 random bytes) | ciphertext (as long as the
// plaintext) | tag (16 bytes); no additional authenticated data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/hex.h"
#include "platform/ierr/error.h"

namespace vantri::crypto {

inline constexpr std::size_t SM4KeySize = 16;
inline constexpr std::size_t SM4GCMNonceSize = 12;
inline constexpr std::size_t SM4GCMTagSize = 16;

// Fails with "sm4 密钥长度须为 16 字节，当前 N" for a key of another length,
// "创建 SM4 cipher: ...", "创建 SM4 GCM: ..." or "生成 nonce: ...".
Result<Bytes> SM4GCMEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext);
inline Result<Bytes> SM4GCMEncrypt(std::span<const std::uint8_t> key, std::string_view plaintext) {
  return SM4GCMEncrypt(key, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

// The key errors as above; "sm4 密文过短（缺 nonce 或密文为空）" under 12
// bytes; "SM4-GCM 解密失败（密钥不匹配或密文被篡改）: ..." when the tag does
// not match (ErrMessageAuthentication stays in the chain).
Result<Bytes> SM4GCMDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace vantri::crypto
