#include "platform/domain/user.h"

#include "platform/domain/record_json.h"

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
