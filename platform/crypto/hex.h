// Hexadecimal text of bytes: lower case out, either case in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::crypto {

using Bytes = std::vector<std::uint8_t>;

std::string EncodeHex(std::span<const std::uint8_t> data);
inline std::string EncodeHex(std::string_view data) {
  return EncodeHex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// Fails with "odd length hex string" or "invalid hex byte 0x7a at offset 3".
Result<Bytes> DecodeHex(std::string_view text);

}  // namespace vantri::crypto
