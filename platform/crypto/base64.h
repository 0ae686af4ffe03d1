// Standard Base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::crypto {

std::string EncodeBase64(std::span<const std::uint8_t> data);
inline std::string EncodeBase64(std::string_view data) {
  return EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// Strict: the length must be a multiple of 4, padding only at the end and no
// other character (no white space). Fails with
// "illegal base64 data at input byte N".
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

enum class Base64Alphabet { Standard, URL };  // "+/" or "-_"
// `text` in one alphabet, padded with "=" to a multiple of 4 or not padded
// at all; none on any other character, and none when the unused low bits of
// the last character are not zero.
std::optional<std::string> DecodeBase64Form(std::string_view text, Base64Alphabet alphabet, bool padded);

}  // namespace vantri::crypto
