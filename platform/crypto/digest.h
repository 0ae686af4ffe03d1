// SHA-256 of bytes, raw or as lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantri::crypto {

std::array<std::uint8_t, 32> Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace vantri::crypto
