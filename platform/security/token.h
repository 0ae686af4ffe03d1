// Stand-alone checks of access tokens, for routes that trust nothing but the
// signing key (the administrator shutdown route).
//
//   auto ok = ValidateAdminToken(bearer, cfg.Security.SecretKey, "HS256");
//   if (!ok || !*ok) refuse();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::security {

// The registered claims of RFC 7519.
struct RegisteredClaims {
  std::string Issuer;                  // iss
  std::string Subject;                 // sub
  std::vector<std::string> Audience;   // aud: a text or a list of texts
  std::optional<Time> ExpiresAt;       // exp
  std::optional<Time> NotBefore;       // nbf
  std::optional<Time> IssuedAt;        // iat
  std::string ID;                      // jti
};

// The claims of an access token. Username takes `sub`; the embedded
// registered subject stays empty.
struct Claims {
  std::string Username;             // sub
  std::string UserID;               // id
  std::vector<std::string> Roles;   // roles
  std::optional<std::string> Instance{};  // inst (kInstanceClaim), when present
  RegisteredClaims Registered;

  std::optional<Time> GetExpirationTime() const { return Registered.ExpiresAt; }
  std::optional<Time> GetNotBefore() const { return Registered.NotBefore; }
  std::optional<Time> GetIssuedAt() const { return Registered.IssuedAt; }
  const std::string& GetIssuer() const { return Registered.Issuer; }
  const std::string& GetSubject() const { return Registered.Subject; }
  const std::vector<std::string>& GetAudience() const { return Registered.Audience; }
};

// Reads a claims object; a member of the wrong JSON type is an error.
Result<Claims> ClaimsFromJson(const Json& claims);

// The claims of a valid token signed with `algorithm` (HMAC) under
// secret_key. AUTH_ERROR "Invalid token" (with the failure as cause)
// otherwise; a token signed with another algorithm is refused before any key
// is chosen.
Result<Claims> DecodeAccessToken(std::string_view token, std::string_view secret_key, std::string_view algorithm);

// True when the token is valid and one of its roles is exactly "admin". An
// empty token answers false without error; a token that does not decode
// answers the error of DecodeAccessToken.
Result<bool> ValidateAdminToken(std::string_view token, std::string_view secret_key, std::string_view algorithm);

}  // namespace vantri::security
