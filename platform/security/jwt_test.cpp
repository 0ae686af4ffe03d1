#include "platform/security/jwt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantri::security {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time(std::chrono::seconds(1'700'000'000));

VerifyOptions KeyOptions(std::string key) {
  return {.key_for = [key](const std::string&) -> Result<std::string> { return key; }, .now = kNow};
}

Json Claims(int64_t exp) { return Json{{"sub", "alice"}, {"id", "u1"}, {"roles", {"admin"}}, {"exp", exp}}; }

TEST(JwtTest, SignsTheKnownHS256Example) {
  Json claims = {{"sub", "1234567890"}, {"name", "John Doe"}, {"iat", 1516239022}};
  auto t = SignToken("HS256", claims, "your-256-bit-secret");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2"
            "MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

TEST(JwtTest, RoundTripsEveryHmacAlgorithm) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto t = SignToken(alg, Claims(1'700'000'100), "k");
    ASSERT_TRUE(t) << alg;
    auto v = VerifyToken(*t, KeyOptions("k"));
    ASSERT_TRUE(v) << ErrorText(v.error());
    EXPECT_EQ(v->alg, alg);
    EXPECT_EQ(v->claims, Claims(1'700'000'100));
    EXPECT_EQ(v->header, (Json{{"alg", alg}, {"typ", "JWT"}}));
  }
}

TEST(JwtTest, SegmentsAreUnpaddedBase64url) {
  EXPECT_EQ(EncodeSegment("\xfb\xff"), "-_8");
  auto d = DecodeSegment("-_8");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "\xfb\xff");
  for (const char* bad : {"+/8", "-_8=", "a", "ab$c", "-_9", "QR"}) EXPECT_FALSE(DecodeSegment(bad)) << bad;
}

TEST(JwtTest, SigningRefusesAnEmptyKeyAndOtherAlgorithms) {
  EXPECT_FALSE(SignToken("HS256", Claims(1), ""));
  EXPECT_FALSE(SignToken("RS256", Claims(1), "k"));
  EXPECT_FALSE(SignToken("none", Claims(1), "k"));
  EXPECT_FALSE(SignToken("HS256", Json::array(), "k"));
}

TEST(JwtTest, RefusesBrokenOrUntrustedTokens) {
  auto good = SignToken("HS256", Claims(1'700'000'100), "k");
  ASSERT_TRUE(good);
  std::string g = *good;
  size_t dot1 = g.find('.'), dot2 = g.rfind('.');
  std::string header = g.substr(0, dot1), sig = g.substr(dot2 + 1);
  auto other = [&](const Json& claims, const std::string& key = "k") {
    auto t = SignToken("HS256", claims, key);
    return t ? *t : std::string();
  };
  Json no_exp = {{"sub", "alice"}, {"id", "u1"}};
  Json text_exp = {{"sub", "alice"}, {"exp", "1700000100"}};
  Json future_nbf = Claims(1'700'000'100);
  future_nbf["nbf"] = 1'700'000'050;
  std::string none_header = EncodeSegment(R"({"alg":"none","typ":"JWT"})");
  std::string rs_header = EncodeSegment(R"({"alg":"RS256","typ":"JWT"})");
  std::string payload = g.substr(dot1 + 1, dot2 - dot1 - 1);
  // The same signature bytes with a non-zero unused bit in the last character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = g;
  loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];

  struct Case {
    const char* name;
    std::string token;
    std::string key = "k";
  } cases[] = {
      {"wrong key", g, "other"},
      {"empty key", g, ""},
      {"tampered claims", header + "." + EncodeSegment(json::Write(Claims(1'800'000'000))) + "." + sig},
      {"two segments", header + "." + payload},
      {"four segments", g + ".x"},
      {"bad header", "!!." + payload + "." + sig},
      {"header not JSON", EncodeSegment("nope") + "." + payload + "." + sig},
      {"alg none", none_header + "." + payload + "."},
      {"alg RS256", rs_header + "." + payload + "." + sig},
      {"padded signature", g + "="},
      {"non-canonical signature", loose},
      {"no exp", other(no_exp)},
      {"exp as text", other(text_exp)},
      {"expired now", other(Claims(1'700'000'000))},
      {"expired", other(Claims(1'600'000'000))},
      {"not yet valid", other(future_nbf)},
      {"claims not an object", header + "." + EncodeSegment("[1]") + "." + sig},
  };
  for (const auto& c : cases) {
    auto v = VerifyToken(c.token, KeyOptions(c.key));
    EXPECT_FALSE(v) << c.name;
  }
  EXPECT_TRUE(VerifyToken(g, KeyOptions("k")));
}

TEST(JwtTest, ValidMethodsAndKeyFunctionDecide) {
  auto t = SignToken("HS512", Claims(1'700'000'100), "k");
  ASSERT_TRUE(t);
  auto opts = KeyOptions("k");
  opts.valid_methods = {"HS256"};
  EXPECT_FALSE(VerifyToken(*t, opts));
  opts.valid_methods = {"HS512"};
  EXPECT_TRUE(VerifyToken(*t, opts));
  auto refused = NewError("no key for you");
  opts.key_for = [&](const std::string&) -> Result<std::string> { return Fail(refused); };
  auto v = VerifyToken(*t, opts);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), refused));
}

TEST(JwtTest, TimeClaimsAreExactToTheSecond) {
  auto opts = KeyOptions("k");
  auto t = SignToken("HS256", Claims(1'700'000'001), "k");
  ASSERT_TRUE(t);
  EXPECT_TRUE(VerifyToken(*t, opts));
  opts.now = kNow + 1s;
  EXPECT_FALSE(VerifyToken(*t, opts));
  Json nbf = Claims(1'700'000'100);
  nbf["nbf"] = 1'700'000'000;
  auto n = SignToken("HS256", nbf, "k");
  ASSERT_TRUE(n);
  EXPECT_TRUE(VerifyToken(*n, KeyOptions("k")));
}

}  // namespace
}  // namespace vantri::security
