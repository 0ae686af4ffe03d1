#include "platform/http/url.h"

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
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (strict) return false;
      out += ch;
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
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

}  // namespace vantri::http
