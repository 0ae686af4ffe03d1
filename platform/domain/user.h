// Users and access tokens as the login, security and RBAC services take
// and answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/domain/role.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::domain {

// A new user; username and password (the plain text) are required.
struct UserCreate {
  std::string Username;
  std::string Password;
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<int64_t> Age;
};
Status FromJson(const Json& j, UserCreate& out);
Status Validate(const UserCreate& r);

// The longest user name accepted, in code points.
inline constexpr size_t kMaxUsernameChars = 64;
// INVALID_REQUEST (400) for a user name that is empty or blank, begins or
// ends with white space, holds a control, invisible (zero-width, bidi,
// tag) or white-space character other than an inner blank, is not UTF-8,
// is longer than kMaxUsernameChars, or mixes Latin with Cyrillic or Greek
// letters (a name that imitates another); null otherwise.
Error CheckUsername(std::string_view name);
// True when name is longer than kMaxUsernameChars code points (or bytes
// for text that is not UTF-8), judged without reading all of it.
bool UsernameTooLong(std::string_view name);

// A change to a user; an absent field leaves the stored value unchanged.
struct UserUpdate {
  std::optional<std::string> Username;
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<int64_t> Age;
};
Status FromJson(const Json& j, UserUpdate& out);

// A user as the services answer it, never with the password.
struct UserInDB {
  std::string ID;
  std::string Username;
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<int64_t> Age;
  int64_t FailedLoginAttempts = 0;
  bool IsLocked = false;
  // Null from the login service; each role with an empty permission list
  // from the RBAC service.
  std::optional<std::vector<RoleResponse>> Roles;
};
Json ToJson(const UserInDB& r);

// The identity of an authenticated user.
struct User {
  std::string ID;
  std::string Username;
  std::string Email;  // key left out when empty
  std::string Name;   // key left out when empty
};
Json ToJson(const User& r);

inline constexpr std::string_view TokenTypeBearer = "bearer";

// An issued access token.
struct Token {
  std::string AccessToken;
  std::string TokenType{TokenTypeBearer};
};
Json ToJson(const Token& r);

// The identity read back from an access token.
struct TokenData {
  std::string Username;
  std::string UserID;
  std::vector<std::string> Roles;  // key left out when empty
  // The database instance named by the token, when it names one; not
  // written by ToJson.
  std::optional<std::string> Instance{};
};
Json ToJson(const TokenData& r);

}  // namespace vantri::domain
