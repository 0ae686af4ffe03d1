/*
 * Converts bytes to hexadecimal text and back, checking the whole text before any byte is decoded.
 */
#include "platform/crypto/hex.h"

#include <fmt/format.h>

namespace vantri::crypto {

namespace {

// Gives 0 to 15 for a digit in either case, 11 for both 'b' and 'B', and -1 for any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high half comes first: 0xa5 is written as 'a', then '5'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

Result<Bytes> DecodeHex(std::string_view text) {
  // A bad character is reported before an odd length, wherever it stands.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0)
      return Fail(NewError(fmt::format("invalid hex byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[i]), i)));
  }
  if (text.size() % 2 != 0) return Fail(NewError("odd length hex string"));
  Bytes out(text.size() / 2);
  // The checks above guarantee that both digits exist and that neither value is -1. "a5" gives 10
  // << 4 | 5, which is 0xa5.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  return out;
}

}  // namespace vantri::crypto
