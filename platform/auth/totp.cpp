/*
 * Computes and checks time-based one-time codes. A check runs from validateTOTP through matchTOTP,
 * which turns the time into a step and asks hotpAtCounter for the code of each step in the window;
 * that in turn decodes the Base32 secret and cuts an HMAC down to decimal digits. The functions
 * share no mutable state, so a result depends only on the arguments.
 */
#include "platform/auth/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "platform/ierr/ierr.h"

namespace vantri::auth {

namespace {

// A character's position is its 5-bit value: 'A' is 0, 'Z' 25, '2' 26 and '7' 31. Quintet computes
// the inverse and must stay in step with this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kIssuer = "Vantri Lumeth";

// Knows upper case only, so DecodeBase32 converts its text first. -1 marks a character outside the
// alphabet.
int Quintet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The UTF-8 sequence that starts at s[i] (one byte when it is not valid).
std::string_view CharAt(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xe5 shifted right by 4 is 0xe, hence three bytes. The error
  // message can so quote a whole character instead of a fragment.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return s.substr(i, 1);
  }
  return s.substr(i, n);
}

}  // namespace

std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  // Rounds the bits up to whole characters: 20 bytes need (160 + 4) / 5 = 32, one byte needs 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Fills the last group with zero bits on the right. "f" is 01100110: 01100 gives 'M', and the
  // remaining 110 becomes 11000, 'Y'.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<std::string> DecodeBase32(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ') s += c;
  }
  s = text::ToUpper(s);
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = Quintet(s[i]);
    if (v < 0) return Fail(NewError("非法 Base32 字符 " + text::QuoteRune(CharAt(s, i))));
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than 8 leftover bits are dropped: "MY" carries 10 bits and yields one byte. Empty text
  // decodes to an empty string.
  return out;
}

Result<std::string> hotpAtCounter(std::string_view secret, uint64_t counter) {
  auto key = DecodeBase32(secret);
  if (!key) {
    return Fail(ierr::New(ierr::ErrInvalidRequest, "MFA 密钥格式非法: " + key.error()->Error(), key.error()));
  }
  unsigned char msg[8];
  // HOTP hashes the counter as eight bytes, most significant first, so the loop fills the array
  // from its end.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &len) == nullptr ||
      len != 20) {
    return Fail(NewError("HMAC-SHA-1 failed"));
  }
  // The low four bits of the last byte pick where to read, 0 to 15, so the four bytes end at index
  // 18 at most, inside the 20 checked above. Masking with 0x7f keeps the number to 31 bits.
  size_t offset = mac[19] & 0x0f;
  uint32_t number = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                    (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  // 81804 becomes "081804". The modulus must match totpDigits: with more digits than that, the
  // unsigned subtraction below would wrap around.
  std::string code = std::to_string(number % 1'000'000);
  return std::string(totpDigits - code.size(), '0') + code;
}

Result<std::optional<int64_t>> matchTOTP(std::string_view secret, std::string_view code, Time at, int skew) {
  if (skew < 0) skew = 0;
  int64_t unix = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  // Rounds down for times before 1970 too: second -1 belongs to step -1, where plain division
  // would give 0.
  int64_t step = unix >= 0 ? unix / totpPeriod : -((-unix + totpPeriod - 1) / totpPeriod);
  for (int64_t s = step - skew; s <= step + skew; ++s) {
    VT_TRY(auto value, hotpAtCounter(secret, static_cast<uint64_t>(s)));
    // The length test comes first because CRYPTO_memcmp reads value.size() bytes from both sides.
    if (code.size() == value.size() && CRYPTO_memcmp(code.data(), value.data(), value.size()) == 0) {
      return std::optional<int64_t>(s);
    }
  }
  return std::optional<int64_t>();
}

Result<bool> validateTOTP(std::string_view secret, std::string_view code, Time at, int skew) {
  VT_TRY(auto step, matchTOTP(secret, code, at, skew));
  return step.has_value();
}

std::string buildOTPAuthURI(std::string_view account_name, std::string_view secret) {
  std::string label = std::string(kIssuer) + ":" + std::string(account_name);
  // Digits and period come from the constants used for checking; the algorithm is spelled out and
  // must agree with the EVP_sha1 call in hotpAtCounter.
  return "otpauth://totp/" + label + "?secret=" + std::string(secret) + "&issuer=" + std::string(kIssuer) +
         "&algorithm=SHA1&digits=" + std::to_string(totpDigits) + "&period=" + std::to_string(totpPeriod);
}

}  // namespace vantri::auth
