// Password hashes: bcrypt at cost 10 with a fresh random salt, stored as the
// standard 60-character text ("$2b$10$" + salt + hash).
#pragma once

#include <string>
#include <string_view>

#include "platform/ierr/error.h"

namespace vantri::security {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// GENERIC_ERROR "Failed to hash password" when the password cannot be hashed
// (longer than 72 bytes, or holding a NUL byte, which bcrypt cannot see past).
Result<std::string> HashPassword(std::string_view password);

// INVALID_REQUEST (400) for a new password that HashPassword cannot take
// ("password must be at most 72 bytes", "password must not contain a NUL
// character"); null otherwise.
Error CheckPasswordLimits(std::string_view password);

// True when the password matches the bcrypt hash text ($2a$, $2b$ or $2y$);
// false for any other text and for passwords that cannot be hashed.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

}  // namespace vantri::security
