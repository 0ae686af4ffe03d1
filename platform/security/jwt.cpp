// The prepared verifier keeps the digest states of the padded key (RFC
// 2104), which the one-shot HMAC calls recompute on every call; the SHA
// state structures are deprecated in OpenSSL 3 but stay its fastest form.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/security/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/crypto/base64.h"

namespace vantri::security {

namespace {

// Names match exactly, including case; nullptr stands for every other algorithm, and the callers
// here test for it before they use the digest.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw MAC bytes, not hex or base64. They may contain zero bytes, so the string is
// built with the length HMAC reports: 32, 48 or 64.
Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return Fail(NewError("HMAC failed"));
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Error Malformed(std::string_view what) { return NewError("token is malformed: " + std::string(what)); }
Error InvalidClaims(std::string_view what) { return NewError("token has invalid claims: " + std::string(what)); }

// The numeric date of a claim; false when absent or null.
Result<bool> NumericDate(const Json& claims, const char* name, double& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return false;
  if (!it->is_number()) return Fail(InvalidClaims("token contains an invalid number"));
  out = it->get<double>();
  // An infinite exp would never compare as at or below the current time, so such a token would not
  // expire.
  if (!std::isfinite(out)) return Fail(InvalidClaims("token contains an invalid number"));
  return true;
}

double NowSeconds(Time now) {
  // A zero `now` means the current clock; a caller that passes a time fixes the moment the dates
  // are judged at. Fractions of a second are kept.
  Time t = text::IsZero(now) ? text::Now() : now;
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// `part` only words the errors. Any JSON value passes here, so the caller has to check that it got
// an object.
Result<Json> DecodeJSONSegment(std::string_view segment, const char* part) {
  auto bytes = DecodeSegment(segment);
  if (!bytes) return Fail(Wrap(std::string("token is malformed: could not base64 decode ") + part + ": ", bytes.error()));
  auto value = json::Parse(*bytes);
  if (!value) return Fail(Wrap(std::string("token is malformed: could not JSON decode ") + part + ": ", value.error()));
  return value;
}

}  // namespace

bool IsHMACAlgorithm(std::string_view alg) { return Digest(alg) != nullptr; }

std::string EncodeSegment(std::string_view bytes) {
  std::string s = crypto::EncodeBase64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> DecodeSegment(std::string_view segment) {
  // Four characters carry three bytes, and a rest of two or three characters carries one or two. A
  // rest of one holds just 6 bits, less than a byte, so no input encodes to such a length.
  if (segment.size() % 4 == 1) return Fail(NewError("illegal base64url data: bad length"));
  std::string s;
  s.reserve(segment.size() + 3);
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // The loop maps '-' and '_' onto these standard letters. Letting '+' and '/' through as well
    // would give the same bytes a second spelling.
    if (c == '+' || c == '/' || c == '=') {
      return Fail(NewError("illegal base64url data at input byte " + std::to_string(i)));
    }
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) s += '=';
  auto bytes = crypto::DecodeBase64(s);
  if (!bytes) return Fail(bytes.error());
  std::string out(bytes->begin(), bytes->end());
  // Unused trailing bits must be zero, so every value has one encoding.
  if (EncodeSegment(out) != segment) return Fail(NewError("illegal base64url data: non-canonical encoding"));
  return out;
}

// Signs the claims as given and adds no dates, so claims without exp make a token that VerifyToken
// refuses. The header is built the same way as in the HmacVerifier constructor; that equality lets
// Verify recognise these tokens by their header text.
Result<std::string> SignToken(std::string_view alg, const Json& claims, std::string_view key) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) return Fail(NewError("signing method " + std::string(alg) + " is not supported"));
  if (key.empty()) return Fail(NewError("key is invalid: the signing key is empty"));
  if (!claims.is_object()) return Fail(NewError("claims must be a JSON object"));
  Json header = Json::object();
  header["alg"] = std::string(alg);
  header["typ"] = "JWT";
  std::string signing_input = EncodeSegment(json::Write(header)) + "." + EncodeSegment(json::Write(claims));
  // The MAC covers the encoded text with its dot, not the JSON, so a verifier can recompute it
  // from the token as received.
  VT_TRY(auto sig, Hmac(md, key, signing_input));
  return signing_input + "." + EncodeSegment(sig);
}

// Runs from form to trust to time: split and parse, choose method and key, compare the signature,
// then judge the dates. Claims are parsed before the signature is checked, but they leave this
// function only through the last return.
Result<VerifiedToken> VerifyToken(std::string_view token, const VerifyOptions& options) {
  size_t first = token.find('.');
  // Without a first dot, `second` becomes npos too, so one test covers both cases. For "a.b.c" the
  // dots are at 1 and 3 and the claims segment is substr(2, 1); a third dot is refused as well.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  std::string_view header_seg = token.substr(0, first);
  std::string_view claims_seg = token.substr(first + 1, second - first - 1);
  std::string_view sig_seg = token.substr(second + 1);

  VerifiedToken out;
  VT_TRY(out.header, DecodeJSONSegment(header_seg, "header"));
  if (!out.header.is_object()) return Fail(Malformed("the header is not a JSON object"));
  VT_TRY(out.claims, DecodeJSONSegment(claims_seg, "claims"));
  if (!out.claims.is_object()) return Fail(Malformed("the claims are not a JSON object"));
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->is_string()) {
    return Fail(NewError("token is unverifiable: signing method (alg) is unavailable"));
  }
  out.alg = alg->get<std::string>();

  // An empty list means no restriction here; the key function and Digest then decide which
  // algorithms pass.
  if (!options.valid_methods.empty()) {
    bool valid = false;
    for (const auto& m : options.valid_methods) valid = valid || m == out.alg;
    if (!valid) return Fail(NewError("token signature is invalid: signing method " + out.alg + " is invalid"));
  }
  if (!options.key_for) return Fail(NewError("token is unverifiable: no key function"));
  // The key function sees the algorithm name from the token before Digest has confirmed that it is
  // supported, so it must cope with any text.
  auto key = options.key_for(out.alg);
  if (!key) return Fail(Wrap("token is unverifiable: error while executing keyfunc: ", key.error()));
  const EVP_MD* md = Digest(out.alg);
  if (md == nullptr) return Fail(NewError("token is unverifiable: signing method " + out.alg + " is not supported"));
  if (key->empty()) return Fail(NewError("token is unverifiable: key is invalid: the verification key is empty"));

  auto sig = DecodeSegment(sig_seg);
  if (!sig) return Fail(Wrap("token is malformed: could not base64 decode signature: ", sig.error()));
  // Uses the received bytes up to the second dot. Writing the parsed JSON again could change
  // spacing or member order and so the MAC.
  std::string_view signing_input = token.substr(0, second);
  VT_TRY(auto expected, Hmac(md, *key, signing_input));
  // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the bytes differ, which an ordinary comparison would
  // reveal.
  if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return Fail(NewError("token signature is invalid: signature is invalid"));
  }

  double now = NowSeconds(options.now);
  double exp = 0, nbf = 0;
  VT_TRY(bool has_exp, NumericDate(out.claims, "exp", exp));
  if (!has_exp) return Fail(InvalidClaims("token is missing required claim: exp claim is required"));
  // The end is exclusive and the start inclusive: with now at 1000, an exp of 1000 is expired,
  // while an nbf of 1000 is already valid.
  if (exp <= now) return Fail(InvalidClaims("token is expired"));
  VT_TRY(bool has_nbf, NumericDate(out.claims, "nbf", nbf));
  if (has_nbf && nbf > now) return Fail(InvalidClaims("token is not valid yet"));
  return out;
}


// ---- access claims and the prepared verifier

AccessClaims AccessClaimsFromJson(const Json& claims) {
  // Wrong types are not errors: a sub or id that is no text stays unset. ClaimsReader::Member
  // follows the same rules, and the two must change together, or the result would depend on which
  // path a token took.
  AccessClaims out;
  if (!claims.is_object()) return out;
  auto text = [&](const char* name, std::optional<std::string>& to) {
    auto it = claims.find(name);
    if (it != claims.end() && it->is_string()) to = it->get<std::string>();
  };
  text("sub", out.sub);
  text("id", out.id);
  // Unlike sub and id, a value that is present but no text is recorded as empty text instead of
  // being skipped.
  if (auto it = claims.find(std::string(kInstanceClaim)); it != claims.end())
    out.inst = it->is_string() ? it->get<std::string>() : std::string();
  auto roles = claims.find("roles");
  if (roles != claims.end() && roles->is_array()) {
    // Set before the loop, so an empty list stays distinct from absent roles. Items that are no
    // text become empty strings, which keeps the count and the positions.
    out.roles.emplace();
    for (const auto& r : *roles) out.roles->push_back(r.is_string() ? r.get<std::string>() : std::string());
  }
  return out;
}

// Holds one algorithm's hash states after the inner and outer key blocks, so that a MAC needs only
// the data and the short outer pass. `bits` and `mac_len` must be set before Init and Mac, which
// choose the hash and the lengths by them.
struct HmacVerifier::Prepared {
  int bits = 256;  // 256, 384 or 512
  size_t mac_len = 0;
  std::string alg;
  std::string header;  // the encoded header this system writes for alg
  // One pair is in use, by `bits`: SHA-384 shares the SHA-512 structure and differs in its
  // starting values and its shorter output.
  SHA256_CTX inner256{}, outer256{};
  SHA512_CTX inner512{}, outer512{};

  ~Prepared() {
    // The states derive from the key and would serve to make valid MACs. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset on memory that is about to die.
    OPENSSL_cleanse(&inner256, sizeof inner256);
    OPENSSL_cleanse(&outer256, sizeof outer256);
    OPENSSL_cleanse(&inner512, sizeof inner512);
    OPENSSL_cleanse(&outer512, sizeof outer512);
  }

  void Init(std::string_view key) {
    // The block size belongs to the hash, not to the MAC length: 64 bytes for SHA-256, 128 for
    // both SHA-384 and SHA-512.
    const size_t block = bits == 256 ? 64 : 128;
    unsigned char k[128] = {};
    // A key longer than the block is replaced by its digest, a shorter one is filled up with the
    // zeros of `k`. With HS256 a 65-byte key becomes 32 digest bytes and 32 zeros, while a 64-byte
    // key is used as it is.
    if (key.size() > block) {
      auto* in = reinterpret_cast<const unsigned char*>(key.data());
      if (bits == 256) SHA256(in, key.size(), k);
      else if (bits == 384) SHA384(in, key.size(), k);
      else SHA512(in, key.size(), k);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char ipad[128], opad[128];
    for (size_t i = 0; i < block; ++i) {
      ipad[i] = k[i] ^ 0x36;
      opad[i] = k[i] ^ 0x5c;
    }
    if (bits == 256) {
      SHA256_Init(&inner256);
      SHA256_Update(&inner256, ipad, block);
      SHA256_Init(&outer256);
      SHA256_Update(&outer256, opad, block);
    } else {
      if (bits == 384) {
        SHA384_Init(&inner512);
        SHA384_Init(&outer512);
      } else {
        SHA512_Init(&inner512);
        SHA512_Init(&outer512);
      }
      SHA512_Update(&inner512, ipad, block);
      SHA512_Update(&outer512, opad, block);
    }
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
  }

  // The MAC of data into out (mac_len bytes).
  void Mac(std::string_view data, unsigned char* out) const {
    if (bits == 256) {
      // Works on a copy, so the prepared state stays as Init left it and serves every later token.
      SHA256_CTX c = inner256;
      unsigned char h[SHA256_DIGEST_LENGTH];
      SHA256_Update(&c, data.data(), data.size());
      SHA256_Final(h, &c);
      c = outer256;
      SHA256_Update(&c, h, sizeof h);
      SHA256_Final(out, &c);
      OPENSSL_cleanse(&c, sizeof c);
      return;
    }
    SHA512_CTX c = inner512;
    unsigned char h[SHA512_DIGEST_LENGTH];
    SHA512_Update(&c, data.data(), data.size());
    if (bits == 384) SHA384_Final(h, &c);
    else SHA512_Final(h, &c);
    c = outer512;
    // For HS384 only the first 48 of the 64 bytes in `h` are filled, so the outer pass takes
    // mac_len and not sizeof h.
    SHA512_Update(&c, h, mac_len);
    if (bits == 384) SHA384_Final(out, &c);
    else SHA512_Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
  }
};

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url without padding of n bytes into out; returns the length.
size_t EncodeB64Url(const unsigned char* in, size_t n, char* out) {
  size_t o = 0, i = 0;
  // Three bytes give four characters; a rest of one gives two and a rest of two gives three. A
  // 32-byte MAC is ten groups and a rest of two, so 43 characters. The caller must provide the
  // room, as nothing is checked here.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out[o++] = kB64Url[v >> 18];
    out[o++] = kB64Url[v >> 12 & 63];
    out[o++] = kB64Url[v >> 6 & 63];
    out[o++] = kB64Url[v & 63];
  }
  if (n - i == 1) {
    // The missing low bits count as zero, which is the canonical form: the single byte 0xFF gives
    // 63 and 48, "_w".
    uint32_t v = uint32_t(in[i]) << 16;
    out[o++] = kB64Url[v >> 18];
    out[o++] = kB64Url[v >> 12 & 63];
  } else if (n - i == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    out[o++] = kB64Url[v >> 18];
    out[o++] = kB64Url[v >> 12 & 63];
    out[o++] = kB64Url[v >> 6 & 63];
  }
  return o;
}

// Maps each byte value to its 6 bits, or to -1 outside the alphabet. With 256 entries any unsigned
// char is a valid index, and '=' is refused like other foreign characters.
struct Sextets {
  signed char v[256];
  constexpr Sextets() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64Url[i])] = static_cast<signed char>(i);
  }
};
constexpr Sextets kSextets;

// Decodes canonical unpadded base64url (the unused trailing bits zero);
// false otherwise.
bool DecodeB64Url(std::string_view s, std::string& out) {
  if (s.size() % 4 == 1) return false;
  out.clear();
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    int v = kSextets.v[c];
    if (v < 0) return false;
    // Old bits fall off the top of `acc` unharmed, as at most the lowest 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // Checks the bits left over after the last whole byte. "_w" leaves 0000 and passes as 0xFF; "_x"
  // would give the same byte but leaves 0001 and is refused.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Reads a claims object in one pass, without a JSON tree, for the form of
// claims this system writes: member names and texts without escapes, whole
// numbers of up to 18 digits, literals, lists and objects. It answers
// "unsure" for anything else, so that the full parser decides.
class ClaimsReader {
 public:
  enum class TimeClaim { kAbsent, kNull, kNumber };

  // Keeps only pointers into the text, so the bytes must outlive the reader.
  explicit ClaimsReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // False when unsure.
  bool Read(AccessClaims& out) {
    Ws();
    // End refuses anything but white space after the object. After a false result `out` and the
    // time fields may be partly filled and must be dropped.
    return Eat('{') && Members([&](std::string_view key) { return Member(key, out); }) && End();
  }

  TimeClaim exp = TimeClaim::kAbsent, nbf = TimeClaim::kAbsent;
  int64_t exp_value = 0, nbf_value = 0;

 private:
  bool End() {
    Ws();
    return p_ == end_;
  }
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The items of a list or object after its opening bracket, up to and
  // with the closing one; each(…) reads one item.
  template <class Fn>
  bool Items(char close, Fn&& each) {
    Ws();
    if (Eat(close)) return true;
    while (true) {
      // A comma always leads back to here, so a trailing one as in [1,] fails when the item reader
      // meets the bracket.
      if (!each()) return false;
      Ws();
      if (!Eat(',')) return Eat(close);
      Ws();
    }
  }
  template <class Fn>
  bool Members(Fn&& member) {
    return Items('}', [&] {
      std::string_view key;
      if (!String(key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      return member(key);
    });
  }

  bool Literal(std::string_view word) {
    // The length test comes first, so that memcmp does not read past the end.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A text without escapes, of well-formed UTF-8.
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // The view points into the input without a copy, which works because texts with escapes
        // are refused. That also covers member names: an escaped spelling of "exp" makes the
        // reader unsure instead of passing as an unknown member.
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }

  // One multi-byte sequence, by the table of well-formed UTF-8.
  bool Utf8() {
    // Gives -1 past the end, which lies in none of the ranges, so a sequence cut short is refused
    // without a length check of its own.
    auto at = [&](ptrdiff_t i) -> int { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : -1; };
    auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
    int c0 = at(0), c1 = at(1);
    size_t n;
    if (in(c0, 0xC2, 0xDF)) {
      if (!in(c1, 0x80, 0xBF)) return false;
      n = 2;
    } else if (in(c0, 0xE0, 0xEF)) {
      // The second byte is narrowed at both edges: after E0 it starts at A0 to shut out overlong
      // forms, after ED it ends at 9F to shut out the surrogates.
      int lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
      if (!in(c1, lo, hi) || !in(at(2), 0x80, 0xBF)) return false;
      n = 3;
    } else if (in(c0, 0xF0, 0xF4)) {
      // After F0 the lower limit shuts out overlong forms; after F4 the upper limit ends the range
      // at U+10FFFF.
      int lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
      if (!in(c1, lo, hi) || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return false;
      n = 4;
    } else {
      return false;
    }
    p_ += n;
    return true;
  }

  // A whole number of at most 18 digits; false (unsure) for fractions,
  // exponents and longer numbers.
  bool Integer(int64_t& out) {
    bool neg = Eat('-');
    const char* start = p_;
    int64_t v = 0;
    // Past 18 digits the number is refused below; stop adding before it overflows.
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
      if (p_ - start < 18) v = v * 10 + (*p_ - '0');
    size_t digits = static_cast<size_t>(p_ - start);
    // Eighteen nines fit in an int64_t with either sign. JSON forbids leading zeros, so 0 passes
    // and 007 does not.
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = neg ? -v : v;
    return true;
  }

  // Any value; `text` gets a text value, `is_text` says whether it was one.
  bool Value(int depth, std::string_view* text = nullptr, bool* is_text = nullptr) {
    // Set before anything can succeed, because callers pass an uninitialised bool.
    if (is_text) *is_text = false;
    // Each nested list or object adds one to the depth. The limit bounds the recursion, so deeply
    // nested input makes the reader unsure instead of using up the stack.
    if (p_ >= end_ || depth > 32) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!String(s)) return false;
        if (text) *text = s;
        if (is_text) *is_text = true;
        return true;
      }
      case '{':
        ++p_;
        // Names inside nested objects are ignored, so an "exp" further down does not count as the
        // token's own.
        return Members([&](std::string_view) { return Value(depth + 1); });
      case '[':
        ++p_;
        return Items(']', [&] { return Value(depth + 1); });
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        int64_t ignored;
        return Integer(ignored);
      }
    }
  }

  bool Time(TimeClaim& kind, int64_t& value) {
    if (Literal("null")) {
      kind = TimeClaim::kNull;
      return true;
    }
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
      // The kind is set before the number is read; if Integer then refuses, the whole read fails
      // and the kind is not used.
      kind = TimeClaim::kNumber;
      return Integer(value);
    }
    return false;  // a number of another type: the full check words the refusal
  }

  bool Member(std::string_view key, AccessClaims& out) {
    // The last of duplicate members counts, as with the full parser.
    if (key == "sub" || key == "id") {
      std::string_view s;
      bool is_text;
      if (!Value(1, &s, &is_text)) return false;
      auto& to = key == "sub" ? out.sub : out.id;
      if (is_text) to = std::string(s);
      else to.reset();
      return true;
    }
    if (key == kInstanceClaim) {
      std::string_view s;
      bool is_text;
      if (!Value(1, &s, &is_text)) return false;
      out.inst = is_text ? std::string(s) : std::string();
      return true;
    }
    if (key == "roles") {
      if (p_ >= end_ || *p_ != '[') {
        // Roles that are no list count as absent, also after an earlier duplicate that was one.
        // The value is still read, to check it and move past it.
        out.roles.reset();
        return Value(1);
      }
      ++p_;
      // Starts an empty list, dropping the roles of an earlier duplicate.
      out.roles.emplace();
      return Items(']', [&] {
        std::string_view s;
        bool is_text;
        if (!Value(2, &s, &is_text)) return false;
        out.roles->emplace_back(is_text ? s : std::string_view());
        return true;
      });
    }
    if (key == "exp") return Time(exp, exp_value);
    if (key == "nbf") return Time(nbf, nbf_value);
    // Other members are checked for form and skipped.
    return Value(1);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// Prepares one entry for each permitted HMAC algorithm; an empty method list permits all three.
// Entries left out stay null, and Verify sends their tokens to the full check.
HmacVerifier::HmacVerifier(std::string key, std::vector<std::string> valid_methods)
    : key_(std::move(key)), valid_methods_(std::move(valid_methods)) {
  if (key_.empty()) return;  // every token takes the full check, which refuses it
  const char* algs[] = {"HS256", "HS384", "HS512"};
  const int bits[] = {256, 384, 512};
  for (size_t i = 0; i < 3; ++i) {
    if (!valid_methods_.empty() &&
        std::find(valid_methods_.begin(), valid_methods_.end(), algs[i]) == valid_methods_.end()) {
      continue;
    }
    auto p = std::make_shared<Prepared>();
    // Must come before Init, which picks the hash and the block size by it.
    p->bits = bits[i];
    p->mac_len = static_cast<size_t>(bits[i] / 8);
    p->alg = algs[i];
    Json header = Json::object();
    header["alg"] = p->alg;
    header["typ"] = "JWT";
    // Must stay the same text as the header SignToken writes. If the two drift apart, tokens still
    // verify, but each one takes the slower full check.
    p->header = EncodeSegment(json::Write(header));
    p->Init(key_);
    prepared_[i] = std::move(p);
  }
}

Result<AccessClaims> HmacVerifier::VerifyInFull(std::string_view token, Time now) const {
  VerifyOptions options{
      .key_for = [this](const std::string& alg) -> Result<std::string> {
        // With an empty method list nothing before this has limited the algorithm, so the key is
        // handed out for the HMAC methods alone.
        if (!IsHMACAlgorithm(alg)) return Fail(NewError("unexpected signing method: " + alg));
        return key_;
      },
      .valid_methods = valid_methods_,
      .now = now,
  };
  VT_TRY(auto verified, VerifyToken(token, options));
  return AccessClaimsFromJson(verified.claims);
}

// Short path for tokens with a prepared header: check the MAC, read the claims in one pass, judge
// the dates. Whatever it cannot settle goes to VerifyInFull, which starts again from the token
// text, so nothing half read here carries over.
Result<AccessClaims> HmacVerifier::Verify(std::string_view token, Time now) const {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return VerifyInFull(token, now);
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return VerifyInFull(token, now);
  }
  std::string_view header = token.substr(0, first);
  const Prepared* p = nullptr;
  for (const auto& candidate : prepared_) {
    // Compares the encoded header as text, without decoding it. The same header with other spacing
    // or member order does not match and takes the full check.
    if (candidate && candidate->header == header) p = candidate.get();
  }
  if (p == nullptr) return VerifyInFull(token, now);

  // The signature as this key makes it, encoded: a canonical segment equal
  // to it is the only one that decodes to the same bytes.
  unsigned char mac[SHA512_DIGEST_LENGTH];
  p->Mac(token.substr(0, second), mac);
  // The longest MAC, 64 bytes, encodes to 86 characters.
  char expected[88];
  size_t expected_len = EncodeB64Url(mac, p->mac_len, expected);
  std::string_view sig = token.substr(second + 1);
  // Comparing in encoded form saves decoding the signature. The length test also keeps
  // CRYPTO_memcmp within both buffers.
  if (sig.size() != expected_len || CRYPTO_memcmp(sig.data(), expected, expected_len) != 0) {
    return Fail(NewError("token signature is invalid: signature is invalid"));
  }

  std::string claims_bytes;
  // From here on the signature is known to match, so the claims are the bytes that were signed.
  // Falling back now concerns only their form.
  if (!DecodeB64Url(token.substr(first + 1, second - first - 1), claims_bytes)) return VerifyInFull(token, now);
  AccessClaims out;
  ClaimsReader reader(claims_bytes);
  if (!reader.Read(out)) return VerifyInFull(token, now);
  using TC = ClaimsReader::TimeClaim;
  // A missing or null exp is left to the full check, which words the refusal.
  if (reader.exp != TC::kNumber) return VerifyInFull(token, now);
  double now_s = NowSeconds(now);
  if (static_cast<double>(reader.exp_value) <= now_s) return Fail(InvalidClaims("token is expired"));
  // A null or absent nbf sets no start, as in VerifyToken. The limits here must stay equal to the
  // ones there, since either path may judge a token.
  if (reader.nbf == TC::kNumber && static_cast<double>(reader.nbf_value) > now_s) {
    return Fail(InvalidClaims("token is not valid yet"));
  }
  return out;
}

}  // namespace vantri::security
