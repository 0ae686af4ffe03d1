// SM3 hash (GB/T 32905).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantri::crypto {

inline constexpr std::size_t SM3Size = 32;

// The 32-byte SM3 digest of data.
std::array<std::uint8_t, SM3Size> SM3Sum(std::span<const std::uint8_t> data);
inline std::array<std::uint8_t, SM3Size> SM3Sum(std::string_view data) {
  return SM3Sum(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The SM3 digest of data as 64 lower-case hexadecimal digits.
std::string SM3Hex(std::span<const std::uint8_t> data);
inline std::string SM3Hex(std::string_view data) {
  return SM3Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace vantri::crypto
