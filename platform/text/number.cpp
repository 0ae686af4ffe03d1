#include "platform/text/number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/text/text.h"

namespace vantri::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// Digits with at most one point and at least one digit; the position after.
size_t mantissa(std::string_view s, size_t i, bool hex) {
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
    } else if (hex ? isHexDigit(s[i]) : isDigit(s[i])) {
      ++digits;
    } else {
      break;
    }
  }
  return digits == 0 ? std::string_view::npos : i;
}

// An exponent of at least one digit after its letter and optional sign.
bool exponent(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  const bool negative = s[0] == '-';
  const bool signed_text = s[0] == '+' || s[0] == '-';
  if (signed_text) ++i;
  const std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!signed_text && EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  size_t end = mantissa(s, hex ? i + 2 : i, hex);
  if (end == std::string_view::npos) return std::nullopt;
  if (hex) {
    // The binary exponent is what makes it a float.
    if (end >= s.size() || (s[end] != 'p' && s[end] != 'P') || !exponent(s, end + 1)) return std::nullopt;
  } else if (end < s.size()) {
    if ((s[end] != 'e' && s[end] != 'E') || !exponent(s, end + 1)) return std::nullopt;
  }

  // The syntax is checked; strtod reads both forms (the "C" locale's point).
  const std::string copy(s);
  errno = 0;
  char* stop = nullptr;
  const double v = std::strtod(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> TruncToInt64(double v) {
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(v >= -kLimit && v < kLimit)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace vantri::text
