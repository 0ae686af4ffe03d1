/*
 * Decodes percent escapes in one shared loop and leaves address parsing to curl's URL API. The two
 * public decoders differ only in the flags they pass: paths are strict and keep "+", queries are
 * lenient and read it as a blank. Address parts are copied into strings before curl's memory is
 * freed, so callers own what they get.
 */
#include "platform/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/text/text.h"

namespace vantri::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes s into out; on a bad escape returns false when strict, else
// keeps the "%" as it is.
bool Unescape(std::string_view s, bool plus_is_space, bool strict, std::string& out) {
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (ch != '%') {
      out += ch;
      continue;
    }
    // Both digits must lie inside s: for "%4" the test 0 + 2 < 2 fails and the escape counts as
    // bad. In "%41" the digits 4 and 1 give 65, "A".
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (strict) return false;
      out += ch;
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits, so output is not decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (!Unescape(s, false, true, out)) return std::nullopt;
  return out;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  Unescape(s, true, false, out);
  return out;
}

namespace {

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  // A handle that already holds an address resolves a relative one against it; ResolveURL relies
  // on this by calling Set twice.
  bool Set(std::string_view url) {
    std::string z(url);
    return u && curl_url_set(u, CURLUPART_URL, z.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string Get(CURLUPart part) const {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  }
};

// A blank counts too. The cast keeps UTF-8 bytes, negative where char is signed, from passing as
// control characters.
bool HasControl(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  if (url.empty() || HasControl(url)) return std::nullopt;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // curl reads "http:///x" as host "x"; an empty authority is no host.
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info goes first, so that "user@:81" is seen to have no host.
  authority = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (authority.empty() || authority.front() == ':') return std::nullopt;
  CurlURL cu;
  if (!cu.Set(url)) return std::nullopt;
  URLParts p{text::ToLower(cu.Get(CURLUPART_SCHEME)), cu.Get(CURLUPART_HOST), cu.Get(CURLUPART_PORT)};
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.scheme.empty() || p.host.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  if (HasControl(ref)) return std::nullopt;
  CurlURL cu;
  if (!cu.Set(base) || !cu.Set(ref)) return std::nullopt;
  std::string out = cu.Get(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Unlike ParseURL, keeps the brackets of an IPv6 host: "[::1]".
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = text::ToLower(h);
  }
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

}  // namespace vantri::http
