/*
 * Converts database values between kinds and reads and writes the text form of times. Each To
 * function returns a value of its own kind directly, tries the conversions it allows, and
 * otherwise falls through to one shared error. ToTime hands text to ParseDatabaseTime, which first
 * tries a strict reader for the form written here and then rewrites other forms as RFC 3339 for
 * the text library. Formatting goes through FormatDatabaseTimeTo, whose output the strict reader
 * mirrors.
 */
#include "platform/db/value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/db/time_text.h"
#include "platform/text/date_time.h"

namespace vantri::db {

namespace {

// Needs a string or Bytes value, as IsTextual tests; std::get throws for any other kind. The view
// points into v and must not outlive it.
std::string_view AsTextView(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  const auto& b = std::get<Bytes>(v);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool IsTextual(const Value& v) { return std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v); }

// Text is quoted in the message; other kinds, bytes included, appear by name only.
Error CannotConvert(const Value& v, const char* to) {
  std::string what = KindName(v);
  if (std::holds_alternative<std::string>(v)) what += " " + text::Quote(std::get<std::string>(v));
  return NewError("db: cannot convert " + what + " to " + to);
}

bool ParseInt(std::string_view s, int64_t& out) {
  auto v = text::ParseInt(text::TrimSpace(s));
  if (v) out = *v;
  return v.has_value();
}

// from_chars takes no leading '+', so one is dropped first. The whole text must be consumed:
// "1.5x" stops at the x and is refused.
bool ParseReal(std::string_view s, double& out) {
  s = text::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

const char* KindName(const Value& v) {
  // Indexed by the variant's position, so this list must keep the order of the alternatives in
  // Value.
  static const char* const names[] = {"null", "integer", "real", "boolean", "text", "time", "bytes"};
  return names[v.index()];
}

// Null is the one kind that reaches the error. Bytes are copied unchanged, and a time gets the RFC
// 3339 form with T and Z, not the database form.
Result<std::string> ToText(const Value& v) {
  if (IsTextual(v)) return std::string(AsTextView(v));
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return text::FormatFloat(*d);
  if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto t = std::get_if<Time>(&v)) return text::FormatRFC3339(*t);
  return Fail(CannotConvert(v, "text"));
}

Result<int64_t> ToInt(const Value& v) {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto b = std::get_if<bool>(&v)) return int64_t{*b ? 1 : 0};
  if (auto d = std::get_if<double>(&v)) {
    // Exact integral values only; 2^63 itself is out of range.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<int64_t>(*d);
    return Fail(CannotConvert(v, "integer"));
  }
  if (IsTextual(v)) {
    std::string_view s = AsTextView(v);
    int64_t i = 0;
    // Tried before the real reading so that large integers keep every digit: 9007199254740993
    // would become 9007199254740992 as a double.
    if (ParseInt(s, i)) return i;
    double d = 0;
    // Numeric text such as "5.0" or "1e3" from decimal columns.
    if (ParseReal(s, d) && std::isfinite(d)) {
      // Goes one level deep, since the double branch always returns. Its error is dropped so that
      // "5.5" is reported as the original text and not as a real.
      auto r = ToInt(Value(d));
      if (r) return r;
    }
  }
  return Fail(CannotConvert(v, "integer"));
}

Result<double> ToReal(const Value& v) {
  if (auto d = std::get_if<double>(&v)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (IsTextual(v)) {
    double d = 0;
    if (ParseReal(AsTextView(v), d)) return d;
  }
  return Fail(CannotConvert(v, "real"));
}

Result<bool> ToBool(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<int64_t>(&v)) {
    // Only 0 and 1 count as truth values; 2 falls through to the error instead of becoming true.
    if (*i == 0 || *i == 1) return *i == 1;
  } else if (auto d = std::get_if<double>(&v)) {
    if (*d == 0 || *d == 1) return *d == 1;
  } else if (IsTextual(v)) {
    std::string s = text::ToLower(text::TrimSpace(AsTextView(v)));
    if (s == "t" || s == "true" || s == "1") return true;
    if (s == "f" || s == "false" || s == "0") return false;
  }
  return Fail(CannotConvert(v, "boolean"));
}

Result<Time> ToTime(const Value& v) {
  if (auto t = std::get_if<Time>(&v)) return *t;
  if (IsTextual(v)) {
    // The parser's own error is replaced by the conversion error. Integers are not taken as Unix
    // times.
    auto t = ParseDatabaseTime(AsTextView(v));
    if (t) return *t;
  }
  return Fail(CannotConvert(v, "time"));
}

Result<Bytes> ToBytes(const Value& v) {
  if (auto b = std::get_if<Bytes>(&v)) return *b;
  if (auto s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
  return Fail(CannotConvert(v, "bytes"));
}

namespace {

// The form FormatDatabaseTime writes ("2006-01-02 15:04:05[.fffffffff]+00:00")
// for a plain date and clock well inside the years a Time spans; anything
// else (another form, a leap second, 31 February, the zero time) is left to
// the general reading.
std::optional<Time> ReadWrittenTime(std::string_view s) {
  // The shortest form is 19 characters plus the 6 of the offset, 25; a dot and nine digits make
  // 35. The lower bound comes first because substr and the fixed positions below rely on it.
  if (s.size() < 25 || s.size() > 35 || s.substr(s.size() - 6) != "+00:00") return std::nullopt;
  auto num = [&](size_t pos, size_t n, unsigned& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != ' ' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return std::nullopt;
  // The years 1677 and 2262 fit a Time only in part. Leaving them to the general reading means the
  // nanosecond sum below cannot overflow.
  if (y < 1678 || y > 2261 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(mo),
                                        std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  int64_t nanos = 0;
  const size_t frac_end = s.size() - 6;
  if (frac_end > 19) {
    if (s[19] != '.' || frac_end == 20) return std::nullopt;
    // The first digit is worth 100000000 ns: ".05" gives 0 + 5 * 10000000 = 50000000. The length
    // limit allows at most nine digits, so the last one still has a scale of 1.
    int64_t scale = 100000000;
    for (size_t i = 20; i < frac_end; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Days are negative before 1970 while clock and fraction still add forward: 1969-12-31
  // 23:59:59.999999999 is -86400 + 86399 = -1 s, then -1000000000 + 999999999 = -1 ns.
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
  return Time{Time::duration(secs * 1000000000 + nanos)};
}

}  // namespace

Result<Time> ParseDatabaseTime(std::string_view in) {
  if (auto t = ReadWrittenTime(in)) return *t;
  auto bad = [&]() { return Fail(NewError("db: cannot read " + text::Quote(in) + " as a time")); };
  std::string_view s = text::TrimSpace(in);
  // Date alone: midnight UTC.
  if (s.size() == 10) {
    auto t = text::ParseRFC3339(std::string(s) + "T00:00:00Z");
    if (!t) return bad();
    return *t;
  }
  if (s.size() < 19) return bad();
  // Copied unchecked, with a space or T at index 10 as it came; ParseRFC3339 judges the digits and
  // ranges at the end.
  std::string norm(s.substr(0, 19));
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    norm += s.substr(pos, end - pos);
    pos = end;
  }
  std::string_view zone = s.substr(pos);
  if (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);  // "... 15:04:05 +0000"
  if (zone.empty() || zone == "Z" || zone == "z" || zone == "UTC") {
    norm += "Z";
  } else if (zone.front() == '+' || zone.front() == '-') {
    std::string_view digits = zone.substr(1);
    // Each accepted width is rewritten as hh:mm, so "-0500" becomes "-05:00" and "+02" becomes
    // "+02:00". Other widths, such as "+0", are refused.
    std::string hh, mm = "00";
    if (digits.size() == 2 && IsDigits(digits)) {
      hh = digits;
    } else if (digits.size() == 4 && IsDigits(digits)) {
      hh = digits.substr(0, 2);
      mm = digits.substr(2);
    } else if (digits.size() == 5 && digits[2] == ':' && IsDigits(digits.substr(0, 2)) && IsDigits(digits.substr(3))) {
      hh = digits.substr(0, 2);
      mm = digits.substr(3);
    } else if (digits.size() == 8 && digits[2] == ':' && digits[5] == ':' && digits.substr(6) == "00") {
      hh = digits.substr(0, 2);  // "+00:00:00" for offsets in whole minutes
      mm = digits.substr(3, 2);
    } else {
      return bad();
    }
    norm += zone.front() + hh + ":" + mm;
  } else {
    return bad();
  }
  auto t = text::ParseRFC3339(norm);
  if (!t) return bad();
  return *t;
}

namespace detail {

size_t FormatDatabaseTimeTo(Time t, char* out) {
  // A fixed string, because 64-bit nanoseconds reach back only to 1677 and no date arithmetic on a
  // Time could give year 1.
  static constexpr std::string_view kZero = "0001-01-01 00:00:00+00:00";
  if (text::IsZero(t)) {
    std::memcpy(out, kZero.data(), kZero.size());
    return kZero.size();
  }
  char* p = out + text::WriteDateTime(t, ' ', out);
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return static_cast<size_t>(p - out);
}

}  // namespace detail

std::string FormatDatabaseTime(Time t) {
  char buf[detail::kDatabaseTimeSize];
  // The length must be passed, as the buffer has no terminating NUL.
  return std::string(buf, detail::FormatDatabaseTimeTo(t, buf));
}

}  // namespace vantri::db
