/*
 * Checks signing and full verification against known and broken tokens, then holds HmacVerifier to
 * the same outcome as VerifyToken. The first half builds tokens with SignToken, damages a segment
 * or a claim, and expects refusal. The second half signs arbitrary header and claims bytes through
 * Forge and sends each token down both paths, which must agree on acceptance and, when accepted,
 * on the claims read. Time is pinned to a fixed instant, or one second past it, so results don't
 * depend on the day of the run.
 */
#include "platform/security/jwt.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace vantri::security {
namespace {

using namespace std::chrono_literals;

// The expiry numbers below are chosen around this instant: 1'700'000'100 is 100 seconds ahead and
// still valid, while 1'700'000'000 is exactly now and already counts as expired.
const Time kNow = Time(std::chrono::seconds(1'700'000'000));

// The key is captured by value because the returned options outlive the parameter. The function
// hands out the key whatever algorithm it is asked for, so with these options a refusal of "none"
// or RS256 has to come from VerifyToken itself.
VerifyOptions KeyOptions(std::string key) {
  return {.key_for = [key](const std::string&) -> Result<std::string> { return key; }, .now = kNow};
}

// The inner braces around "admin" make a list of one text, not a text. Only exp varies, so two
// calls with the same number give equal objects that can be compared after a round trip.
Json Claims(int64_t exp) { return Json{{"sub", "alice"}, {"id", "u1"}, {"roles", {"admin"}}, {"exp", exp}}; }

// Compares the whole text, so a change in member order, spacing or padding fails here even if the
// token would still verify. The claims carry no exp: signing doesn't ask for one, only verifying
// does.
TEST(JwtTest, SignsTheKnownHS256Example) {
  Json claims = {{"sub", "1234567890"}, {"name", "John Doe"}, {"iat", 1516239022}};
  auto t = SignToken("HS256", claims, "your-256-bit-secret");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2"
            "MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

TEST(JwtTest, RoundTripsEveryHmacAlgorithm) {
  // The three digests end their base64url text differently: 32 bytes take 43 characters with 2
  // bits left over, 48 bytes fill 64 characters exactly, and 64 bytes take 86 characters with 4
  // bits left over.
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
  // The bits 11111011 11111111 split into 62, 63 and 1111 padded with two zero bits, which is 60.
  // Those are "-", "_" and "8", so one input covers both characters that differ from plain base64
  // and an incomplete last group.
  EXPECT_EQ(EncodeSegment("\xfb\xff"), "-_8");
  auto d = DecodeSegment("-_8");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "\xfb\xff");
  // In order: the plain base64 alphabet, padding, a lone character that holds only 6 bits, a
  // foreign character, and two texts with leftover bits set. "9" is 61, binary 111101, whose low
  // two bits must be zero; "R" is 17, 010001, whose low four must be.
  for (const char* bad : {"+/8", "-_8=", "a", "ab$c", "-_9", "QR"}) EXPECT_FALSE(DecodeSegment(bad)) << bad;
}

TEST(JwtTest, SigningRefusesAnEmptyKeyAndOtherAlgorithms) {
  // SignToken takes no time, so the long past exp of 1 plays no part. Each call has one thing
  // wrong: the key, the algorithm (twice), or claims that are a list.
  EXPECT_FALSE(SignToken("HS256", Claims(1), ""));
  EXPECT_FALSE(SignToken("RS256", Claims(1), "k"));
  EXPECT_FALSE(SignToken("none", Claims(1), "k"));
  EXPECT_FALSE(SignToken("HS256", Json::array(), "k"));
}

TEST(JwtTest, RefusesBrokenOrUntrustedTokens) {
  auto good = SignToken("HS256", Claims(1'700'000'100), "k");
  ASSERT_TRUE(good);
  std::string g = *good;
  // A signed token holds exactly two dots, so the first and the last one bound the claims segment.
  size_t dot1 = g.find('.'), dot2 = g.rfind('.');
  std::string header = g.substr(0, dot1), sig = g.substr(dot2 + 1);
  // Signs altered claims properly, so that the claims themselves are the reason for refusal and
  // not a signature mismatch.
  auto other = [&](const Json& claims, const std::string& key = "k") {
    auto t = SignToken("HS256", claims, key);
    return t ? *t : std::string();
  };
  Json no_exp = {{"sub", "alice"}, {"id", "u1"}};
  // The text names an instant that would still be valid as a number, so the type alone is at
  // stake.
  Json text_exp = {{"sub", "alice"}, {"exp", "1700000100"}};
  Json future_nbf = Claims(1'700'000'100);
  // Lies 50 seconds ahead of kNow but before exp, so nbf is the only claim that can refuse this
  // token.
  future_nbf["nbf"] = 1'700'000'050;
  std::string none_header = EncodeSegment(R"({"alg":"none","typ":"JWT"})");
  std::string rs_header = EncodeSegment(R"({"alg":"RS256","typ":"JWT"})");
  std::string payload = g.substr(dot1 + 1, dot2 - dot1 - 1);
  // The same signature bytes with a non-zero unused bit in the last character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = g;
  // A 32-byte signature leaves the low two bits of its 43rd character unused and zero. Flipping
  // the lowest one gives a neighbouring character that a lenient decoder would read as the same 32
  // bytes.
  loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];

  // The key is the one used for verifying and defaults to the signing key, so just the first two
  // cases need to set it. The tampered claims have an exp far ahead, which leaves the old
  // signature as what no longer fits.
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
  // The untouched token must pass under the same options; otherwise a wrong clock or key function
  // could make all the refusals above succeed for no good reason.
  EXPECT_TRUE(VerifyToken(g, KeyOptions("k")));
}

TEST(JwtTest, ValidMethodsAndKeyFunctionDecide) {
  auto t = SignToken("HS512", Claims(1'700'000'100), "k");
  ASSERT_TRUE(t);
  auto opts = KeyOptions("k");
  // The key is right for this HS512 token, so the list alone refuses it.
  opts.valid_methods = {"HS256"};
  EXPECT_FALSE(VerifyToken(*t, opts));
  opts.valid_methods = {"HS512"};
  EXPECT_TRUE(VerifyToken(*t, opts));
  auto refused = NewError("no key for you");
  // The list still allows HS512 here, so verification gets as far as asking for the key. Is() then
  // has to find this very error in the result, which shows that VerifyToken keeps it as the cause
  // and doesn't replace it.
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
  // Moves the clock onto exp itself. One second earlier the token passed; at equality it is
  // refused, because exp must be strictly later than now.
  opts.now = kNow + 1s;
  EXPECT_FALSE(VerifyToken(*t, opts));
  Json nbf = Claims(1'700'000'100);
  // The opposite boundary: nbf equal to now is accepted, as it only must not be later.
  nbf["nbf"] = 1'700'000'000;
  auto n = SignToken("HS256", nbf, "k");
  ASSERT_TRUE(n);
  EXPECT_TRUE(VerifyToken(*n, KeyOptions("k")));
}

}  // namespace
}  // namespace vantri::security

namespace vantri::security {
namespace {

// The verdict and claims of the old way: the full check, then the claims
// read from the JSON tree.
Result<AccessClaims> VerifyByTree(std::string_view token, const std::string& key,
                                  const std::vector<std::string>& methods = {}) {
  // Refuses non-HMAC algorithms here because HmacVerifier knows no others, so both paths follow
  // one rule even when the list of methods is empty. Capturing the key by reference is fine since
  // the options don't leave this call.
  VerifyOptions o{.key_for = [&](const std::string& alg) -> Result<std::string> {
                    if (!IsHMACAlgorithm(alg)) return Fail(NewError("unexpected signing method"));
                    return key;
                  },
                  .valid_methods = methods,
                  .now = kNow};
  VT_TRY(auto v, VerifyToken(token, o));
  return AccessClaimsFromJson(v.claims);
}

// A token of any header and claims bytes, signed with the key.
std::string Forge(std::string_view header, std::string_view claims, const std::string& key, const char* alg = "HS256") {
  // The digest follows the alg argument and never the header text, so a caller can produce a
  // header that says HS512 over an HS256 signature. Header and claims are taken as raw bytes,
  // which allows duplicates, broken JSON and bad UTF-8 that a Json value couldn't carry.
  const EVP_MD* md = std::string_view(alg) == "HS384" ? EVP_sha384()
                     : std::string_view(alg) == "HS512" ? EVP_sha512()
                                                         : EVP_sha256();
  std::string input = EncodeSegment(header) + "." + EncodeSegment(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + EncodeSegment(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The methods must be the ones the verifier was built with; it doesn't expose them, so the caller
// repeats them. Error texts are printed on a mismatch but not compared, as only the verdict and
// the claims have to agree.
void ExpectSameVerdict(const HmacVerifier& fast, std::string_view token, const std::string& what,
                       const std::vector<std::string>& methods = {}) {
  auto a = fast.Verify(token, kNow);
  auto b = VerifyByTree(token, fast.Key(), methods);
  ASSERT_EQ(a.has_value(), b.has_value()) << what << "\n" << token << "\n"
                                          << (a ? "" : ErrorText(a.error())) << " / " << (b ? "" : ErrorText(b.error()));
  if (a) {
    EXPECT_EQ(*a, *b) << what;
  }
}

// Byte for byte the header that SignToken writes for HS256. Another member order or an added blank
// means the same JSON but no longer matches the expected bytes, and so goes through VerifyToken.
constexpr const char* kStdHeader = R"({"alg":"HS256","typ":"JWT"})";

TEST(HmacVerifierTest, AgreesWithTheFullCheckOnEdgeTokens) {
  const std::string key = "signing-key-for-tests";
  HmacVerifier v(key);
  auto good = SignToken("HS256", Claims(1'700'000'100), key);
  ASSERT_TRUE(good);
  std::string g = *good;
  auto ok = v.Verify(g, kNow);
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->sub, "alice");
  EXPECT_EQ(ok->id, "u1");
  EXPECT_EQ(ok->roles, std::vector<std::string>{"admin"});
  // A missing instance stays nullopt, whereas one of another type reads as an empty text, as the
  // number 7 does below. Callers can tell the two apart.
  EXPECT_EQ(ok->inst, std::nullopt);
  auto with_inst = v.Verify(Forge(kStdHeader, R"({"sub":"a","id":"1","inst":"db-1","exp":1700000100})", key), kNow);
  ASSERT_TRUE(with_inst) << ErrorText(with_inst.error());
  EXPECT_EQ(with_inst->inst, std::optional<std::string>("db-1"));
  auto odd_inst = v.Verify(Forge(kStdHeader, R"({"sub":"a","id":"1","inst":7,"exp":1700000100})", key), kNow);
  ASSERT_TRUE(odd_inst) << ErrorText(odd_inst.error());
  EXPECT_EQ(odd_inst->inst, std::optional<std::string>("")) << "an instance that is no text names none that exists";

  // 200 bytes exceed both HMAC block sizes in use, 64 for SHA-256 and 128 for SHA-384 and SHA-512,
  // so hashing the key first is exercised for each algorithm.
  std::string long_key(200, 'k');  // longer than a block: hashed first
  // The table states no expected verdict; VerifyByTree supplies it. The UTF-8 cases differ in
  // kind: e5 bc is a three-byte character cut short, ed a0 80 encodes the surrogate U+D800, and c0
  // af is a two-byte spelling of "/".
  struct Case {
    std::string name, header, claims;
    const char* alg = "HS256";
  } cases[] = {
      {"plain", kStdHeader, R"({"sub":"a","id":"1","roles":["x","y"],"exp":1700000100})"},
      {"header in another order", R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"a","id":"1","exp":1700000100})"},
      {"header with blanks", R"({"alg": "HS256", "typ": "JWT"})", R"({"sub":"a","id":"1","exp":1700000100})"},
      {"alg none", R"({"alg":"none","typ":"JWT"})", R"({"sub":"a","id":"1","exp":1700000100})"},
      {"alg RS256", R"({"alg":"RS256","typ":"JWT"})", R"({"sub":"a","id":"1","exp":1700000100})"},
      {"HS512", R"({"alg":"HS512","typ":"JWT"})", R"({"sub":"a","id":"1","exp":1700000100})", "HS512"},
      {"HS384", R"({"alg":"HS384","typ":"JWT"})", R"({"sub":"a","id":"1","exp":1700000100})", "HS384"},
      {"header says HS512, signed HS256", R"({"alg":"HS512","typ":"JWT"})", R"({"sub":"a","exp":1700000100})"},
      {"duplicate sub, last wins", kStdHeader, R"({"sub":"a","sub":"b","id":"1","exp":1700000100})"},
      {"duplicate exp, last expired", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"exp":1})"},
      {"duplicate exp, last valid", kStdHeader, R"({"sub":"a","id":"1","exp":1,"exp":1700000100})"},
      {"sub a number", kStdHeader, R"({"sub":5,"id":"1","exp":1700000100})"},
      {"sub null after text", kStdHeader, R"({"sub":"a","sub":null,"id":"1","exp":1700000100})"},
      {"roles with other items", kStdHeader, R"({"sub":"a","id":"1","roles":["x",1,true,null,[2],{"k":"v"}],"exp":1700000100})"},
      {"roles a text", kStdHeader, R"({"sub":"a","id":"1","roles":"admin","exp":1700000100})"},
      {"roles empty", kStdHeader, R"({"sub":"a","id":"1","roles":[],"exp":1700000100})"},
      {"inst", kStdHeader, R"({"sub":"a","id":"1","inst":"db-1","exp":1700000100})"},
      {"inst a number", kStdHeader, R"({"sub":"a","id":"1","inst":7,"exp":1700000100})"},
      {"inst null", kStdHeader, R"({"sub":"a","id":"1","inst":null,"exp":1700000100})"},
      {"inst a list", kStdHeader, R"({"sub":"a","id":"1","inst":["db-1"],"exp":1700000100})"},
      {"duplicate inst, last wins", kStdHeader, R"({"sub":"a","inst":"db-1","id":"1","inst":"db-2","exp":1700000100})"},
      {"escaped text", kStdHeader, R"({"sub":"a\u0062\n","id":"1","exp":1700000100})"},
      {"utf-8 text", kStdHeader, "{\"sub\":\"\xe5\xbc\xa0\xe4\xb8\x89\",\"id\":\"1\",\"exp\":1700000100}"},
      {"broken utf-8", kStdHeader, "{\"sub\":\"\xe5\xbc\",\"id\":\"1\",\"exp\":1700000100}"},
      {"utf-8 surrogate", kStdHeader, "{\"sub\":\"\xed\xa0\x80\",\"id\":\"1\",\"exp\":1700000100}"},
      {"overlong utf-8", kStdHeader, "{\"sub\":\"\xc0\xaf\",\"id\":\"1\",\"exp\":1700000100}"},
      {"control byte", kStdHeader, "{\"sub\":\"a\x01\",\"id\":\"1\",\"exp\":1700000100}"},
      {"exp as float", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100.5})"},
      {"exp with exponent", kStdHeader, R"({"sub":"a","id":"1","exp":1.7000001e9})"},
      {"exp huge", kStdHeader, R"({"sub":"a","id":"1","exp":1e999})"},
      {"exp many digits", kStdHeader, R"({"sub":"a","id":"1","exp":170000010000000000000000})"},
      {"exp text", kStdHeader, R"({"sub":"a","id":"1","exp":"1700000100"})"},
      {"exp null", kStdHeader, R"({"sub":"a","id":"1","exp":null})"},
      {"exp leading zero", kStdHeader, R"({"sub":"a","id":"1","exp":01700000100})"},
      {"exp negative", kStdHeader, R"({"sub":"a","id":"1","exp":-5})"},
      {"no exp", kStdHeader, R"({"sub":"a","id":"1"})"},
      {"nbf later", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"nbf":1700000050})"},
      {"nbf now", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"nbf":1700000000})"},
      {"nbf float", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"nbf":1.5})"},
      {"other members", kStdHeader, R"({"aud":["x"],"ctx":{"a":[1,{"b":null}]},"sub":"a","id":"1","exp":1700000100,"n":-0})"},
      {"blanks everywhere", kStdHeader, " \t{ \"sub\" : \"a\" ,\r\n \"id\":\"1\", \"exp\" : 1700000100 } \n"},
      {"trailing comma", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,})"},
      {"trailing bytes", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100}x)"},
      {"two objects", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100}{})"},
      {"not an object", kStdHeader, R"(["sub","a"])"},
      {"empty claims", kStdHeader, ""},
      {"unclosed", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100)"},
      {"deep nesting", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"d":)" + std::string(100, '[') + std::string(100, ']') + "}"},
      {"byte order mark", kStdHeader, "\xef\xbb\xbf{\"sub\":\"a\",\"id\":\"1\",\"exp\":1700000100}"},
      {"huge claims", kStdHeader, R"({"sub":"a","id":"1","exp":1700000100,"pad":")" + std::string(1 << 20, 'p') + "\"}"},
  };
  for (const auto& c : cases) {
    ExpectSameVerdict(v, Forge(c.header, c.claims, key, c.alg), c.name);
    HmacVerifier with_long_key(long_key);
    ExpectSameVerdict(with_long_key, Forge(c.header, c.claims, long_key, c.alg), c.name + " (long key)");
  }

  // Broken encodings around a good token.
  size_t dot1 = g.find('.'), dot2 = g.rfind('.');
  std::string header = g.substr(0, dot1), payload = g.substr(dot1 + 1, dot2 - dot1 - 1), sig = g.substr(dot2 + 1);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = g;
  loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];
  std::string flipped = g;
  // The fifth character of the claims segment. Choosing "B" when it is already "A" guarantees a
  // real change.
  flipped[dot1 + 5] = flipped[dot1 + 5] == 'A' ? 'B' : 'A';
  std::pair<const char*, std::string> broken[] = {
      {"good", g},
      {"padded signature", g + "="},
      {"non-canonical signature", loose},
      {"signature with +", g.substr(0, g.size() - 1) + "+"},
      {"claims changed", flipped},
      {"padded claims", header + "." + payload + "=." + sig},
      {"claims with +/", header + "." + payload.substr(0, payload.size() - 1) + "/." + sig},
      {"two segments", header + "." + payload},
      {"four segments", g + ".x"},
      {"empty signature", header + "." + payload + "."},
      {"empty", ""},
      {"dots only", ".."},
      {"wrong key", *SignToken("HS256", Claims(1'700'000'100), "other")},
  };
  for (const auto& [name, token] : broken) ExpectSameVerdict(v, token, name);
  // A claims segment that is not canonical but signed as it stands.
  std::string claims_seg = EncodeSegment(R"({"sub":"a","id":"1","exp":1700000100})");
  // The 37 bytes of claims leave one byte in the last group, so the segment ends in "fQ" with four
  // unused bits, and the flip turns it into "fR". A claims text whose length is a multiple of
  // three would have no unused bits, and the flip would change the data instead.
  std::string odd = claims_seg;
  odd.back() = alphabet[alphabet.find(odd.back()) ^ 1];
  std::string input = EncodeSegment(kStdHeader) + "." + odd;
  unsigned char mac[32];
  unsigned int len = 0;
  // Signed by hand because Forge encodes its input itself and could only give the canonical
  // spelling. With a correct signature over the odd text, the decoding of the claims is all that
  // can refuse it.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  ExpectSameVerdict(v, input + "." + EncodeSegment(std::string_view(reinterpret_cast<const char*>(mac), len)),
                    "non-canonical claims");
}

TEST(HmacVerifierTest, AgreesWithTheFullCheckOnRandomTokens) {
  const std::string key = "random-token-key";
  HmacVerifier v(key);
  HmacVerifier only512(key, {"HS512"});
  // A fixed seed gives the same engine output on each run, so a failure can be repeated with the
  // same standard library.
  std::mt19937 rng(20261227);
  // The order matters: the loop below takes member names from indexes 7 to 11 and values from 12
  // to 25. Inserting a piece means adjusting those offsets.
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\"sub\"", "\"id\"", "\"roles\"", "\"inst\"", "\"exp\"", "\"nbf\"",
                          "\"a\"", "\"\\u0041\"", "1700000100", "1700000001", "1", "-0", "1.5", "1e3", "true",
                          "null", "\"\xc3\xa9\"", "\xff", "\"x", "00"};
  // Gives an index from 0 to n - 1. n must not be 0, since the unsigned subtraction would wrap.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int fast_accepts = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string claims;
    if (i % 2 == 0) {
      // Near the usual form, with one member changed.
      std::vector<std::string> members = {R"("sub":"alice")", R"("id":"u1")", R"("roles":["admin","User"])",
                                          R"("exp":1700000100)"};
      // The new name may repeat one that remains. If the exp member becomes "sub":null, for
      // example, the token has two subs and no exp, and both paths must refuse it.
      members[pick(members.size())] = std::string(pieces[7 + pick(5)]) + ":" + pieces[12 + pick(14)];
      // One time in three a member is copied, and the shuffle then decides which of the duplicates
      // comes last and so counts.
      if (pick(3) == 0) members.push_back(members[pick(members.size())]);
      std::shuffle(members.begin(), members.end(), rng);
      claims = "{";
      for (size_t m = 0; m < members.size(); ++m) claims += (m ? "," : "") + members[m];
      claims += "}";
    } else {
      size_t n = 1 + pick(12);
      // Loose pieces in a row are seldom valid JSON, so this half mostly tests that both readers
      // refuse the same texts.
      for (size_t k = 0; k < n; ++k) claims += pieces[pick(std::size(pieces))];
    }
    const char* alg = pick(4) == 0 ? "HS512" : "HS256";
    std::string header = std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})";
    std::string token = Forge(header, claims, key, alg);
    // Done after signing, to one token in ten. The mask is never zero, so the byte really changes,
    // be it in a segment or a dot.
    if (pick(10) == 0) token[pick(token.size())] ^= static_cast<char>(1 + pick(127));
    ExpectSameVerdict(v, token, claims);
    ExpectSameVerdict(only512, token, claims + " (HS512 only)", {"HS512"});
    fast_accepts += v.Verify(token, kNow).has_value();
  }
  // Agreement alone would also hold if both paths refused everything, hence the floor on accepted
  // tokens.
  EXPECT_GT(fast_accepts, 1000);  // the cases reach the accepting path too
}

TEST(HmacVerifierTest, AnEmptyKeyRefusesEverything) {
  HmacVerifier v("");
  // The signature is the true HMAC under the empty key and the claims are valid, so only the rule
  // against empty keys can refuse this token.
  auto t = Forge(kStdHeader, R"({"sub":"a","id":"1","exp":1700000100})", "");
  EXPECT_FALSE(v.Verify(t, kNow));
}

}  // namespace
}  // namespace vantri::security
