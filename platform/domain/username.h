// Whether a new user name is free among the stored ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::domain {

inline constexpr std::string_view kUsernameTaken = "Username already registered";
// The refusal of an e-mail another account holds (409 DUPLICATE_ENTRY).
inline constexpr std::string_view kEmailTaken = "Email already registered";

// INVALID_REQUEST (400) "Username already registered" when name reads as
// one of `existing` after NFKC normalisation and case folding ("ADMIN",
// fullwidth "ａｄｍｉｎ" beside "admin"); null otherwise.
Error CheckUsernameFree(std::string_view name, const std::vector<std::string>& existing);

}  // namespace vantri::domain
