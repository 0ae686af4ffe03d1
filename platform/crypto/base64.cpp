/*
 * Converts bytes to Base64 text and back, with one encoder and two independent decoders.
 * DecodeBase64 works on groups of four characters and reports the offset at which it stopped,
 * while DecodeBase64Form feeds bits through an accumulator, takes either alphabet and signals
 * failure with an empty optional. Nothing is kept between calls.
 */
#include "platform/crypto/base64.h"

namespace vantri::crypto {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. It gives -1 for anything else, including '=', so the caller has to handle
// padding first.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t pos) { return NewError("illegal base64 data at input byte " + std::to_string(pos)); }
}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits, and data[i + 1] is read only if it exists. For "f", v is
    // 0x660000, giving sextets 25 and 32, hence "Zg==".
    std::uint32_t v = std::uint32_t(data[i]) << 16 | (rest == 2 ? std::uint32_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      size_t pos = i + j;
      // Input that ends inside a group reports its length as the position, so "Zm9" fails at byte
      // 3.
      if (pos >= s.size()) return Fail(Illegal(pos));
      char c = s[pos];
      if (c == '=') {
        // Padding: only in the last two places of the last quantum.
        if (j < 2 || i + 4 != s.size()) return Fail(Illegal(pos));
        if (j == 2 && s[pos + 1] != '=') return Fail(Illegal(pos + 1));
        pad = static_cast<int>(4 - j);
        break;
      }
      v[j] = Sextet(c);
      if (v[j] < 0) return Fail(Illegal(pos));
    }
    std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12;
    // Padding ends the loop early and leaves v[3], and with two '=' also v[2], unset, so these
    // reads depend on pad.
    if (pad < 2) n |= std::uint32_t(v[2]) << 6;
    if (pad < 1) n |= std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

std::optional<std::string> DecodeBase64Form(std::string_view s, Base64Alphabet alphabet, bool padded) {
  const bool url = alphabet == Base64Alphabet::URL;
  auto value = [url](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == (url ? '-' : '+')) return 62;
    if (ch == (url ? '_' : '/')) return 63;
    return -1;
  };
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are removed; a third stays in s and is rejected by value().
    s = s.substr(0, s.size() - pad);
    if (pad > 0 && (s.size() + pad) % 4 != 0) return std::nullopt;
  } else if (s.size() % 4 == 1) {
    // One character beyond a multiple of 4 carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v = value(ch);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top, since at most 6 are still pending before each shift.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero (strict form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vantri::crypto
