// Tokens as a test forges them: the claims of a real token, changed, and
// signed again with the suite's key.
//
//   Json claims = testing::TokenClaims(alice_token);        // sub, id, roles, exp, inst
//   claims["roles"] = {"admin"};
//   std::string forged = testing::Resigned(claims, kKey);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/security/jwt.h"

namespace vantri::testing {

// The claims of a token (without any "Bearer " prefix); null when it is none.
inline Json TokenClaims(std::string_view token) {
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  const auto first = token.find('.');
  const auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return nullptr;
  auto payload = security::DecodeSegment(token.substr(first + 1, second - first - 1));
  if (!payload) return nullptr;
  auto claims = json::Parse(*payload);
  return claims ? *claims : Json();
}

// The database instance a token names; "" when it names none.
inline std::string TokenInstance(std::string_view token) {
  const Json claims = TokenClaims(token);
  return claims.is_object() && claims.contains("inst") && claims["inst"].is_string() ? claims["inst"].get<std::string>()
                                                                                      : std::string();
}

inline std::string Resigned(const Json& claims, std::string_view key) {
  auto t = security::SignToken("HS256", claims, key);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

}  // namespace vantri::testing
