// JSON Web Tokens in the compact form (RFC 7519/7515) signed with HMAC:
// base64url segments without padding, joined by dots.
//
//   VT_TRY(auto text, SignToken("HS256", claims, key));
//   VT_TRY(auto token, VerifyToken(text, {.key_for = [&](const std::string&) -> Result<std::string> {
//       return key; }}));
//
// Verification checks, in order: the three segments, the header, the
// algorithm (against valid_methods when given), the key, the signature
// (compared in constant time) and the time claims: `exp` is required and
// must be later than now, `nbf` when present must not be later than now.
// An empty key is refused for signing and verifying.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::security {

// HS256, HS384 or HS512.
bool IsHMACAlgorithm(std::string_view alg);

// base64url without padding.
std::string EncodeSegment(std::string_view bytes);
Result<std::string> DecodeSegment(std::string_view segment);

// The token of `claims` (a JSON object, written in its member order) under
// the header {"alg":alg,"typ":"JWT"}.
Result<std::string> SignToken(std::string_view alg, const Json& claims, std::string_view key);

struct VerifiedToken {
  Json header;
  Json claims;  // a JSON object
  std::string alg;
};

struct VerifyOptions {
  // The key for the header's algorithm; an error refuses the token and is
  // kept as the cause.
  std::function<Result<std::string>(const std::string& alg)> key_for;
  // Empty: any algorithm that key_for accepts.
  std::vector<std::string> valid_methods{};
  // Zero: the current time.
  Time now{};
};

Result<VerifiedToken> VerifyToken(std::string_view token, const VerifyOptions& options);

}  // namespace vantri::security
