/*
 * Checks a signed access token and turns its JSON claims into typed fields. Control runs one way:
 * ValidateAdminToken calls DecodeAccessToken, which has VerifyToken check the token and then
 * passes the verified claims to ClaimsFromJson. The readers write through an output argument and
 * report a wrong type as an error, and the first error ends the decoding.
 */
#include "platform/security/token.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/ierr/ierr.h"
#include "platform/security/jwt.h"

namespace vantri::security {

namespace {

Error TypeError(std::string_view claim, std::string_view want) {
  return NewError("claim " + std::string(claim) + " must be " + std::string(want));
}

// An absent or null claim is no error and leaves `out` as it was, so a caller that needs the claim
// must test for an empty text.
Status ReadText(const Json& claims, const char* name, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(name, "a string"));
  out = it->get<std::string>();
  return {};
}

Status ReadTime(const Json& claims, const char* name, std::optional<Time>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(TypeError(name, "a number"));
  double seconds = it->get<double>();
  using std::chrono::nanoseconds;
  // About 9.22e9 seconds, in the year 2262: beyond it the count of nanoseconds would not fit in
  // int64_t. Fractions are kept, so 1.5 becomes 1,500,000,000 ns.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kMax) return Fail(TypeError(name, "a date in range"));
  out = Time(std::chrono::duration_cast<Time::duration>(nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)))));
  return {};
}

Status ReadTexts(const Json& claims, const char* name, std::vector<std::string>& out, bool single_allowed) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  // With single_allowed, "web" reads as {"web"}. Roles are read without it, so "roles": "admin" is
  // an error and not a list of one.
  if (single_allowed && it->is_string()) {
    out = {it->get<std::string>()};
    return {};
  }
  if (!it->is_array()) return Fail(TypeError(name, "a list of strings"));
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(TypeError(name, "a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return {};
}

Error InvalidToken(Error cause) { return ierr::New(ierr::ErrUnauthorized, "Invalid token", std::move(cause)); }

}  // namespace

Result<Claims> ClaimsFromJson(const Json& claims) {
  if (!claims.is_object()) return Fail(NewError("claims must be a JSON object"));
  Claims c;
  VT_CHECK(ReadText(claims, "sub", c.Username));
  VT_CHECK(ReadText(claims, "id", c.UserID));
  VT_CHECK(ReadTexts(claims, "roles", c.Roles, false));
  // Stricter than ReadText: a null here is refused, where the other text claims treat null as
  // absent.
  if (auto it = claims.find(std::string(kInstanceClaim)); it != claims.end()) {
    if (!it->is_string()) return Fail(TypeError(kInstanceClaim, "a string"));
    c.Instance = it->get<std::string>();
  }
  VT_CHECK(ReadText(claims, "iss", c.Registered.Issuer));
  VT_CHECK(ReadTexts(claims, "aud", c.Registered.Audience, true));
  VT_CHECK(ReadTime(claims, "exp", c.Registered.ExpiresAt));
  VT_CHECK(ReadTime(claims, "nbf", c.Registered.NotBefore));
  VT_CHECK(ReadTime(claims, "iat", c.Registered.IssuedAt));
  VT_CHECK(ReadText(claims, "jti", c.Registered.ID));
  return c;
}

Result<Claims> DecodeAccessToken(std::string_view token, std::string_view secret_key, std::string_view algorithm) {
  std::string key(secret_key);
  VerifyOptions options{
      .key_for = [&key](const std::string& alg) -> Result<std::string> {
        if (!IsHMACAlgorithm(alg)) return Fail(ierr::New(ierr::ErrUnauthorized, "Unexpected signing method"));
        return key;
      },
      .valid_methods = {std::string(algorithm)},
  };
  auto verified = VerifyToken(token, options);
  if (!verified) return Fail(InvalidToken(verified.error()));
  auto claims = ClaimsFromJson(verified->claims);
  if (!claims) return Fail(InvalidToken(claims.error()));
  return claims;
}

Result<bool> ValidateAdminToken(std::string_view token, std::string_view secret_key, std::string_view algorithm) {
  if (token.empty()) return false;
  VT_TRY(auto claims, DecodeAccessToken(token, secret_key, algorithm));
  for (const auto& role : claims.Roles) {
    // Compares the whole text, case included: "Admin" and " admin" do not count.
    if (role == "admin") return true;
  }
  return false;
}

}  // namespace vantri::security
