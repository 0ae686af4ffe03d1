// SHA-256, MD5 and HMAC-SHA-256 of bytes, raw or as lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace vantri::crypto {

std::array<std::uint8_t, 32> Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// 32 lower-case hexadecimal digits of the MD5 digest (identifiers, not security).
std::string Md5Hex(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view data);
std::string HmacSha256Hex(std::span<const std::uint8_t> key, std::string_view data);

// A key for one purpose derived from a master key: HMAC-SHA-256 of the
// purpose's name under the master key. Keys of two purposes are unrelated;
// the same master key and purpose give the same key at every start.
std::vector<std::uint8_t> DeriveSubkey(std::span<const std::uint8_t> master_key, std::string_view purpose);

}  // namespace vantri::crypto
