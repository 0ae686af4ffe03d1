#include "platform/security/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>

#include "platform/crypto/base64.h"

namespace vantri::security {

namespace {

const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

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
  if (!std::isfinite(out)) return Fail(InvalidClaims("token contains an invalid number"));
  return true;
}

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
  if (segment.size() % 4 == 1) return Fail(NewError("illegal base64url data: bad length"));
  std::string s;
  s.reserve(segment.size() + 3);
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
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

Result<std::string> SignToken(std::string_view alg, const Json& claims, std::string_view key) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) return Fail(NewError("signing method " + std::string(alg) + " is not supported"));
  if (key.empty()) return Fail(NewError("key is invalid: the signing key is empty"));
  if (!claims.is_object()) return Fail(NewError("claims must be a JSON object"));
  Json header = Json::object();
  header["alg"] = std::string(alg);
  header["typ"] = "JWT";
  std::string signing_input = EncodeSegment(json::Write(header)) + "." + EncodeSegment(json::Write(claims));
  VT_TRY(auto sig, Hmac(md, key, signing_input));
  return signing_input + "." + EncodeSegment(sig);
}

Result<VerifiedToken> VerifyToken(std::string_view token, const VerifyOptions& options) {
  size_t first = token.find('.');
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

  if (!options.valid_methods.empty()) {
    bool valid = false;
    for (const auto& m : options.valid_methods) valid = valid || m == out.alg;
    if (!valid) return Fail(NewError("token signature is invalid: signing method " + out.alg + " is invalid"));
  }
  if (!options.key_for) return Fail(NewError("token is unverifiable: no key function"));
  auto key = options.key_for(out.alg);
  if (!key) return Fail(Wrap("token is unverifiable: error while executing keyfunc: ", key.error()));
  const EVP_MD* md = Digest(out.alg);
  if (md == nullptr) return Fail(NewError("token is unverifiable: signing method " + out.alg + " is not supported"));
  if (key->empty()) return Fail(NewError("token is unverifiable: key is invalid: the verification key is empty"));

  auto sig = DecodeSegment(sig_seg);
  if (!sig) return Fail(Wrap("token is malformed: could not base64 decode signature: ", sig.error()));
  std::string_view signing_input = token.substr(0, second);
  VT_TRY(auto expected, Hmac(md, *key, signing_input));
  if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
    return Fail(NewError("token signature is invalid: signature is invalid"));
  }

  Time now_time = text::IsZero(options.now) ? text::Now() : options.now;
  double now = std::chrono::duration<double>(now_time.time_since_epoch()).count();
  double exp = 0, nbf = 0;
  VT_TRY(bool has_exp, NumericDate(out.claims, "exp", exp));
  if (!has_exp) return Fail(InvalidClaims("token is missing required claim: exp claim is required"));
  if (exp <= now) return Fail(InvalidClaims("token is expired"));
  VT_TRY(bool has_nbf, NumericDate(out.claims, "nbf", nbf));
  if (has_nbf && nbf > now) return Fail(InvalidClaims("token is not valid yet"));
  return out;
}

}  // namespace vantri::security
