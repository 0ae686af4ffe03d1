/*
 * Signs tokens with SignToken and runs them through the decoder, so signature, algorithm and claim
 * types are checked together. The helpers build a token that is valid by default, and each refusal
 * case spoils one property of it. Refusals are judged by the outer error, which is the same for
 * all of them, except where a test walks down the causes.
 */
#include "platform/security/token.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ierr/ierr.h"
#include "platform/security/jwt.h"
#include "testing/must.h"

namespace vantri::security {
namespace {

int64_t InAnHour() {
  return std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count() + 3600;
}

// When signing fails, the test is marked as failed and an empty token is returned, so the caller
// goes on without reading a missing value.
std::string Token(Json claims, const std::string& key = "secret", const char* alg = "HS256") {
  auto t = SignToken(alg, claims, key);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

Json ClaimsWith(Json roles) {
  return Json{{"sub", "alice"}, {"id", "u-1"}, {"roles", std::move(roles)}, {"exp", InAnHour()}};
}

// ASSERT leaves this helper and not the calling test, so later cases of a loop still run.
void ExpectInvalidToken(const Result<Claims>& r) {
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "AUTH_ERROR");
  EXPECT_EQ(q->Status, 401);
  EXPECT_EQ(q->Detail, "Invalid token");
}

TEST(TokenTest, DecodesTheClaimsOfAValidToken) {
  Json c = ClaimsWith({"admin", "User"});
  c["iss"] = "vantri";
  c["aud"] = "web";
  c["iat"] = 1'700'000'000;
  auto r = DecodeAccessToken(Token(c), "secret", "HS256");
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Username, "alice");
  EXPECT_EQ(r->UserID, "u-1");
  EXPECT_EQ(r->Roles, (std::vector<std::string>{"admin", "User"}));
  // `sub` went to Username; the registered subject is expected to stay empty.
  EXPECT_EQ(r->GetSubject(), "");
  EXPECT_EQ(r->GetIssuer(), "vantri");
  EXPECT_EQ(r->GetAudience(), (std::vector<std::string>{"web"}));
  ASSERT_TRUE(r->GetExpirationTime());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(vantri::testing::Must(r->GetExpirationTime()).time_since_epoch()).count(),
            c["exp"].get<int64_t>());
  EXPECT_EQ(r->GetIssuedAt(), Time(std::chrono::seconds(1'700'000'000)));
  EXPECT_FALSE(r->GetNotBefore());
}

TEST(TokenTest, RefusesWhatIsNotAnAccessTokenOfThisKey) {
  Json no_exp = {{"sub", "alice"}, {"id", "u-1"}, {"roles", {"admin"}}};
  // "HS512 for HS256" is signed with the right key, so the algorithm alone must cause the refusal.
  // "no exp" is signed correctly too and shows that a token without an expiry is not accepted.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"other key", Token(ClaimsWith({"admin"}), "other")},
      {"HS512 for HS256", Token(ClaimsWith({"admin"}), "secret", "HS512")},
      {"no exp", Token(no_exp)},
      {"role not a string", Token(ClaimsWith({"admin", 7}))},
      {"garbage", "a.b.c"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalidToken(DecodeAccessToken(c.token, "secret", "HS256"));
  }
  // An empty key verifies nothing, not even a token signed under it.
  ExpectInvalidToken(DecodeAccessToken(Token(ClaimsWith({"admin"})), "", "HS256"));
}

TEST(TokenTest, NonHmacAlgorithmFailsTheKeyLookup) {
  std::string header = EncodeSegment(R"({"alg":"RS256","typ":"JWT"})");
  std::string t = header + "." + EncodeSegment(json::Write(ClaimsWith({"admin"}))) + ".c2ln";
  // RS256 is passed as the accepted algorithm so that the list of valid methods lets the token
  // through and the key callback has to refuse it.
  auto r = DecodeAccessToken(t, "secret", "RS256");
  ExpectInvalidToken(r);
  bool found = false;
  // Follows the causes from the outer error inwards until a null one. The cast gives null for
  // errors of another type, which are passed over.
  for (const Error* e = &r.error(); *e; e = &(*e)->Unwrap()) {
    auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(*e);
    found = found || (q && q->Detail == "Unexpected signing method" && q->Code == "AUTH_ERROR");
  }
  EXPECT_TRUE(found) << ErrorText(r.error());
}

TEST(TokenTest, AdminTokenNeedsTheExactRole) {
  // No token is a plain "no", while the forged token at the end must give an error: callers can
  // tell the two apart.
  auto empty = ValidateAdminToken("", "secret", "HS256");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  struct Case {
    Json roles;
    bool admin;
  } cases[] = {
      {{"admin"}, true}, {{"User", "admin"}, true}, {{"Admin"}, false}, {{" admin"}, false}, {Json::array(), false},
  };
  for (const auto& c : cases) {
    // Each token here is valid, so a missing role must show as false and not as an error.
    auto r = ValidateAdminToken(Token(ClaimsWith(c.roles)), "secret", "HS256");
    ASSERT_TRUE(r) << c.roles.dump();
    EXPECT_EQ(*r, c.admin) << c.roles.dump();
  }
  auto forged = ValidateAdminToken(Token(ClaimsWith({"admin"}), "other"), "secret", "HS256");
  ASSERT_FALSE(forged);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(forged.error())).Detail, "Invalid token");
}

}  // namespace
}  // namespace vantri::security
