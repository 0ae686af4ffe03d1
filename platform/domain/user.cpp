/*
 * Converts user and token records to and from JSON through key tables and decides which user names
 * are acceptable. Validate only asks that username and password are given. The name rules stand
 * apart from it: CheckUsername judges the text alone and CheckUsernameFree compares it with a list
 * of names, so a caller has to run both itself. Each returns null when the name passes and an
 * invalid-request error otherwise.
 */
#include "platform/domain/user.h"

#include "platform/domain/record_json.h"
#include "platform/domain/username.h"
#include "platform/ierr/ierr.h"
#include "platform/text/fold.h"
#include "platform/text/text.h"

namespace vantri::domain {

using detail::Key;
using detail::KeyOmitEmpty;

namespace {

const auto kUserCreate = std::tuple{
    Key("username", &UserCreate::Username), Key("password", &UserCreate::Password),
    Key("email", &UserCreate::Email),       Key("name", &UserCreate::Name),
    Key("age", &UserCreate::Age),
};

const auto kUserUpdate = std::tuple{
    Key("username", &UserUpdate::Username),
    Key("email", &UserUpdate::Email),
    Key("name", &UserUpdate::Name),
    Key("age", &UserUpdate::Age),
};

// The optional members use Key, not KeyOmitEmpty, so an absent email, name, age or roles is
// written as null and the key stays.
const auto kUserInDB = std::tuple{
    Key("id", &UserInDB::ID),
    Key("username", &UserInDB::Username),
    Key("email", &UserInDB::Email),
    Key("name", &UserInDB::Name),
    Key("age", &UserInDB::Age),
    Key("failed_login_attempts", &UserInDB::FailedLoginAttempts),
    Key("is_locked", &UserInDB::IsLocked),
    Key("roles", &UserInDB::Roles),
};

// Email and Name are plain strings here, so KeyOmitEmpty drops them when they are "", unlike an
// optional that holds "".
const auto kUser = std::tuple{
    Key("id", &User::ID),
    Key("username", &User::Username),
    KeyOmitEmpty("email", &User::Email),
    KeyOmitEmpty("name", &User::Name),
};

const auto kToken = std::tuple{Key("access_token", &Token::AccessToken), Key("token_type", &Token::TokenType)};

const auto kTokenData = std::tuple{
    Key("username", &TokenData::Username),
    Key("user_id", &TokenData::UserID),
    KeyOmitEmpty("roles", &TokenData::Roles),
};

}  // namespace

Status FromJson(const Json& j, UserCreate& out) { return detail::ReadFields(j, out, kUserCreate); }
Status FromJson(const Json& j, UserUpdate& out) { return detail::ReadFields(j, out, kUserUpdate); }

// The order decides the message when both are missing: {} reports the username.
Status Validate(const UserCreate& r) {
  VT_CHECK(detail::Required("username", r.Username));
  VT_CHECK(detail::Required("password", r.Password));
  return {};
}

Json ToJson(const UserInDB& r) { return detail::WriteFields(r, kUserInDB); }
Json ToJson(const User& r) { return detail::WriteFields(r, kUser); }
Json ToJson(const Token& r) { return detail::WriteFields(r, kToken); }
Json ToJson(const TokenData& r) { return detail::WriteFields(r, kTokenData); }

}  // namespace vantri::domain

namespace vantri::domain {

namespace {

// Characters that show nothing or reorder text: soft hyphen, the Arabic
// letter mark, the Hangul fillers (drawn as a blank), the Mongolian vowel
// separator, zero-width and bidirectional controls, word joiners and
// invisible operators, the byte-order mark, interlinear annotations,
// musical formatting and tags.
bool Invisible(uint32_t cp) {
  return cp == 0x00AD || cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 ||
         cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// The range stops short of 0x20 because a space is allowed inside a name; 0x7F to 0x9F covers DEL
// and the C1 controls.
bool Control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

Error Refuse(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }

}  // namespace

bool UsernameTooLong(std::string_view name) {
  // A code point takes at least one byte, so 64 bytes or fewer cannot hold more than 64 of them.
  if (name.size() <= kMaxUsernameChars) return false;
  // UTF-8 uses at most 4 bytes for a code point, so anything over 256 bytes is too long without
  // decoding. This also bounds the loop below, however long the input is.
  if (name.size() > kMaxUsernameChars * 4) return true;
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(name, i, cp);
    // n is 0 where the bytes do not decode; stepping one byte then counts that byte as a character
    // and keeps the loop moving. Forty three-byte characters (120 bytes) count as 40 and pass.
    i += n == 0 ? 1 : n;
  }
  return chars > kMaxUsernameChars;
}

Error CheckUsername(std::string_view name) {
  // Runs first so that the decoding and folding below handle at most 256 bytes.
  if (UsernameTooLong(name)) {
    return Refuse("username must be at most " + std::to_string(kMaxUsernameChars) + " characters");
  }
  // Stays true for an empty name, because the loop does not run, and for a name of spaces only.
  // Both are thus refused as blank before the test for leading and trailing spaces.
  bool blank = true;
  uint32_t first = 0, last = 0;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(name, i, cp);
    // Returning when n is 0 also guarantees that i advances below. The plain space is exempt here
    // and judged by its position after the loop.
    if (n == 0 || Control(cp) || Invisible(cp) || (cp != ' ' && text::IsUnicodeSpace(cp))) {
      return Refuse("username must not contain control, invisible or invalid characters");
    }
    if (i == 0) first = cp;
    last = cp;
    if (cp != ' ') blank = false;
    i += n;
  }
  // Blank also when what remains as people read it is blank (variation
  // selectors, grapheme joiners and other marks that show nothing alone).
  if (blank || text::FoldForComparison(name).find_first_not_of(' ') == std::string::npos)
    return Refuse("username must not be blank");
  if (first == ' ' || last == ' ') return Refuse("username must not begin or end with white space");
  if (text::MixesLatinWithCyrillicOrGreek(name)) return Refuse("Username mixes Latin with Cyrillic or Greek letters");
  return nullptr;
}

// Compares folded forms only, and only against the names passed in. A user's own current name in
// the list counts as taken, even if just its case changes.
Error CheckUsernameFree(std::string_view name, const std::vector<std::string>& existing) {
  const std::string folded = text::FoldForComparison(name);
  for (const auto& other : existing)
    if (text::FoldForComparison(other) == folded) return Refuse(std::string(kUsernameTaken));
  return nullptr;
}

}  // namespace vantri::domain
