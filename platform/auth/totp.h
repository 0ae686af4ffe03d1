// Time-based one-time codes (RFC 6238 over HOTP, RFC 4226): six digits,
// 30-second steps, HMAC-SHA-1 under a Base32 secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::auth {

inline constexpr int totpDigits = 6;
inline constexpr int totpPeriod = 30;
inline constexpr int totpSkew = 1;

// RFC 4648 Base32 without "=" padding.
std::string EncodeBase32(std::string_view bytes);
// Ignores blanks, reads letters in either case and drops trailing "=".
// Fails with "非法 Base32 字符 'c'" for a character outside the alphabet.
Result<std::string> DecodeBase32(std::string_view text);

// The code of the secret at a counter; INVALID_REQUEST "MFA 密钥格式非法: ..."
// for a secret that is not Base32.
Result<std::string> hotpAtCounter(std::string_view secret, uint64_t counter);

// The time step at which the code is right for the secret, trying the steps
// from (step - skew) to (step + skew) in order; none when no step matches.
// The code is compared as it stands, in constant time.
Result<std::optional<int64_t>> matchTOTP(std::string_view secret, std::string_view code, Time at, int skew);
// Whether the code is right within the skew.
Result<bool> validateTOTP(std::string_view secret, std::string_view code, Time at, int skew);

// "otpauth://totp/Vantri Lumeth:<account>?secret=...&issuer=Vantri Lumeth&algorithm=SHA1&digits=6&period=30".
std::string buildOTPAuthURI(std::string_view account_name, std::string_view secret);

}  // namespace vantri::auth
