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

#include <array>
#include <functional>
#include <memory>
#include <optional>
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

// The claim naming the database instance whose program signed a user's
// access token.
inline constexpr std::string_view kInstanceClaim = "inst";

// The claims that a request reads from an access token.
struct AccessClaims {
  std::optional<std::string> sub;  // when it is a text
  std::optional<std::string> id;   // when it is a text
  // When it is a list; items that are no text read as "".
  std::optional<std::vector<std::string>> roles;
  // The database instance that signed it (kInstanceClaim); "" when it is
  // there but no text.
  std::optional<std::string> inst{};

  bool operator==(const AccessClaims&) const = default;
};

AccessClaims AccessClaimsFromJson(const Json& claims);

// Verifies tokens under one key, prepared once: the HMAC state of the key
// for each algorithm is computed when the verifier is made. Gives the
// verdict of VerifyToken with this key for every HMAC algorithm (or those of
// valid_methods). A token in the form this system issues (the header
// {"alg":"HS…","typ":"JWT"}, claims of texts, whole numbers and lists) is
// checked by comparing its header with the expected bytes and by reading the
// claims in one pass; any other token takes VerifyToken.
class HmacVerifier {
 public:
  explicit HmacVerifier(std::string key, std::vector<std::string> valid_methods = {});

  Result<AccessClaims> Verify(std::string_view token, Time now = {}) const;
  const std::string& Key() const { return key_; }

  // The HMAC state after the inner or outer padded key, of one digest.
  struct Prepared;

 private:
  Result<AccessClaims> VerifyInFull(std::string_view token, Time now) const;

  std::string key_;
  std::vector<std::string> valid_methods_;
  std::array<std::shared_ptr<const Prepared>, 3> prepared_;  // HS256, HS384, HS512
};

}  // namespace vantri::security
