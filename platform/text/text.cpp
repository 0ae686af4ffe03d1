/*
 * Converts between in-memory values and text: quoted strings, shortest decimal floats, UTC and
 * local timestamps, integers, and Unicode text trimmed, cut or folded for comparison. UTC output
 * runs from Split, which breaks a nanosecond count into calendar fields, to PutDateTime, which
 * stamps them into a fixed 19-byte layout; ParseRFC3339 goes the other way through DaysFromCivil.
 * Code that needs whole code points steps with DecodeUtf8, where a zero return means malformed
 * bytes and the caller chooses how to go on. The local-time functions depend on the process's time
 * zone; otherwise calls share no changing state.
 */
#include "platform/text/text.h"

#include "platform/text/date_time.h"

#include "platform/text/fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace vantri::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decides what AppendQuoted may copy as it stands. Besides controls it turns down characters that
// show nothing or reorder their surroundings, such as zero-width spaces and bidirectional marks,
// so that quoted output makes them visible as escapes. U+00A0 is turned down too, since it looks
// like a plain space.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE ||
      cp == 0xFFFF)
    return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

void AppendQuoted(std::string& out, std::string_view s, char quote) {
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // A malformed byte is escaped alone and decoding resumes at the very next one: the bytes C3 41
    // give \xc3 and then A.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    // Only the delimiter in use is escaped, so a double quote between single quotes stays bare.
    if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          }
          out += buf;
        }
      }
    }
    i += n;
  }
  out.push_back(quote);
}

// Gives the fewest digits that read back as the same double, with no exponent. Callers deal with
// NaN, infinities and zero beforehand; the longest finite results need about 330 characters, so
// the buffer holds them.
std::string ShortestFixed(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin back to 0000-03-01. With years starting in March the leap day comes last, so
  // one formula serves for the month lengths.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative z, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11. Day 306 of such a year gives (1530 + 2) / 153 = 10, which
  // is January, and the next line gives 306 - 306 + 1 = 1, so 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year that began in the previous calendar year.
  if (m <= 2) ++y;
}

// Inverse of CivilFromDays, with the same March-based years. 1970-01-01 becomes year 1969, so era
// 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is day 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A moment in UTC calendar fields. Split keeps nanos within 0 to 999999999 even for times before
// 1970, which the digit writers below rely on.
struct Parts {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Parts Split(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so times before 1970 leave a negative remainder.
  // Borrowing a second repairs it: -1 ns becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrowing for days: second -1 becomes day -1 at second 86399, that is 1969-12-31
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Parts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<unsigned>(rem / 3600);
  p.minute = static_cast<unsigned>(rem % 3600 / 60);
  p.second = static_cast<unsigned>(rem % 60);
  p.nanos = frac;
  return p;
}

// Writes v (below 10^width) as `width` decimal digits ending before end.
void PutDigits(char* end, uint64_t v, int width) {
  // Filling from the right gives short values their leading zeros: 7 at width 2 is written 07.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// ".fffffffff" (nanos in [0, 10^9)) with the trailing zeros dropped;
// nothing for no fraction.
void AppendTrimmedFraction(std::string& out, int64_t nanos) {
  // Without this return a zero fraction would be trimmed down to a lone point.
  if (nanos == 0) return;
  char buf[10];
  buf[0] = '.';
  // All nine digits are written first and then cut: 120000000 becomes ".120000000" and then ".12".
  PutDigits(buf + 10, static_cast<uint64_t>(nanos), 9);
  size_t n = 10;
  while (buf[n - 1] == '0') --n;
  out.append(buf, n);
}

std::string TrimmedFraction(int64_t nanos) {
  std::string out;
  AppendTrimmedFraction(out, nanos);
  return out;
}

// "YYYY-MM-DD<sep>hh:mm:ss"; the years of a 64-bit nanosecond count have
// four digits.
void PutDateTime(char* buf, const Parts& p, char sep) {
  // The template supplies the separators, and each call overwrites only its own digits. PutDigits
  // takes the position just past a field, so the month in bytes 5 and 6 is passed as buf + 7. No
  // terminating null is written.
  std::memcpy(buf, "0000-00-00 00:00:00", 19);
  buf[10] = sep;
  PutDigits(buf + 4, static_cast<uint64_t>(p.year), 4);
  PutDigits(buf + 7, p.month, 2);
  PutDigits(buf + 10, p.day, 2);
  PutDigits(buf + 13, p.hour, 2);
  PutDigits(buf + 16, p.minute, 2);
  PutDigits(buf + 19, p.second, 2);
}

void AppendDateTime(std::string& out, const Parts& p, char sep) {
  char buf[19];
  PutDateTime(buf, p, sep);
  out.append(buf, sizeof buf);
}

std::string DateTime(const Parts& p, char sep) {
  std::string out;
  AppendDateTime(out, p, sep);
  return out;
}

}  // namespace

// The caller's buffer must have room for 29 bytes: 19 for date and time, and up to 10 for the
// point and fraction. The result is the length used, with neither a zone nor a terminating null.
// Unlike FormatRFC3339, the zero Time gets no special treatment here and is written as 1970-01-01.
size_t WriteDateTime(Time t, char sep, char* out) {
  const Parts p = Split(t);
  PutDateTime(out, p, sep);
  char* end = out + 19;
  if (p.nanos != 0) {
    *end = '.';
    PutDigits(end + 10, static_cast<uint64_t>(p.nanos), 9);
    end += 10;
    while (end[-1] == '0') --end;
  }
  return static_cast<size_t>(end - out);
}

// Returns the length in bytes of the code point at i, or 0 if the bytes there are not well-formed
// UTF-8. The index must be below s.size(). On failure cp may hold a partial value, so it means
// something only after a nonzero return.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // Lead bytes C0 and C1 could only begin overlong forms of ASCII, and F5 upward would pass
  // U+10FFFF, so they fall through to the zero return, as does a stray continuation byte.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF, so a code point has a single
  // accepted encoding. E0 80 AF, for one, would otherwise decode as a slash.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"');
  return out;
}

std::string QuoteRune(std::string_view utf8_char) {
  std::string out;
  AppendQuoted(out, utf8_char, '\'');
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The scientific form comes first because it shows the decimal exponent, which decides the
  // layout.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // Exponents from -4 to 20 are written out in full: 0.0001 stays as it is, 0.00001 becomes 1e-05
  // and 1e21 becomes 1e+21.
  if (exp < -4 || exp >= 21) {
    // Mantissa, then "e", sign and at least two exponent digits.
    std::string mant = sci.substr(0, e);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + eb;
  }
  return ShortestFixed(v);
}

// Unlike FormatFloat, never switches to an exponent and drops the sign of negative zero.
std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  return ShortestFixed(v);
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

Time Now() { return std::chrono::system_clock::now(); }

// The zero Time is the clock's own epoch, so that instant doubles as the "not set" value.
bool IsZero(Time t) { return t == Time{}; }

std::string FormatRFC3339(Time t) {
  // Year 1 lies outside the range of a Time, so the unset value gets a literal, which ParseRFC3339
  // turns back into Time{}.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  const Parts p = Split(t);
  std::string out;
  // The longest result: 19 bytes of date and time, 10 of fraction and the Z.
  out.reserve(30);
  AppendDateTime(out, p, 'T');
  AppendTrimmedFraction(out, p.nanos);
  out.push_back('Z');
  return out;
}

std::string FormatLocalDateTime(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // localtime_r fills the caller's struct, so concurrent calls do not share a static result as
  // they would with localtime.
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string FormatLocalRFC3339(Time t) {
  // Rounding down keeps a fractional time before 1970 in its own second; truncation toward zero
  // would move it into the next one.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  const char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the division must see a positive offset: -12600 gives
  // -03:30.
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string FormatLocalDate(Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Steps back by calendar days rather than by multiples of 24 hours, so the result stays at local
// midnight across clock changes. A negative count goes forward, which LocalDayStartsUpTo uses.
Time LocalMidnightDaysBefore(Time t, int days) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // This may reach zero or below; mktime carries it into earlier months. In a common year, 3 March
  // less 5 days is day -2 of March, or 26 February.
  local.tm_mday -= days;
  // Has mktime work out daylight saving for the target day. The flag left from t may not hold
  // there and could shift the result by an hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Dates run from oldest to newest, with the day of t last; n of zero or less gives an empty list.
std::vector<std::string> LocalDatesUpTo(Time t, int n) {
  std::vector<std::string> out;
  for (int back = n - 1; back >= 0; --back) {
    // Noon of each day: clear of any clock change around midnight.
    out.push_back(FormatLocalDate(LocalMidnightDaysBefore(t, back) + std::chrono::hours(12)));
  }
  return out;
}

std::vector<Time> LocalDayStartsUpTo(Time t, int n) {
  std::vector<Time> out;
  // Running down to -1 adds the midnight after the day of t, so n days yield n + 1 bounds.
  // LocalDayIndex needs that last one to tell where the final day ends.
  for (int back = n - 1; back >= -1; --back) out.push_back(LocalMidnightDaysBefore(t, back));
  return out;
}

// Expects ascending starts, as LocalDayStartsUpTo returns them. With four bounds, a time during
// the second day finds the third bound and yields 1. A time exactly on a midnight belongs to the
// day it opens; one before the first bound, or at or past the last, gives -1.
int LocalDayIndex(const std::vector<Time>& starts, Time at) {
  auto it = std::upper_bound(starts.begin(), starts.end(), at);
  if (it == starts.begin() || it == starts.end()) return -1;
  return static_cast<int>(it - starts.begin()) - 1;
}

std::string FormatRFC3339Fixed(Time t, int digits) {
  Parts p = IsZero(t) ? Parts{1, 1, 1, 0, 0, 0, 0} : Split(t);
  std::string out = DateTime(p, 'T');
  if (digits > 0) {
    char buf[9];
    PutDigits(buf + 9, static_cast<uint64_t>(p.nanos), 9);
    out.push_back('.');
    // Cuts rather than rounds, and keeps trailing zeros: 129900000 ns with 2 digits gives ".12".
    // More than nine digits count as nine.
    out.append(buf, static_cast<size_t>(std::min(digits, 9)));
  }
  return out + "Z";
}

std::string FormatTimeV(Time t) {
  Parts p = IsZero(t) ? Parts{1, 1, 1, 0, 0, 0, 0} : Split(t);
  return DateTime(p, ' ') + TrimmedFraction(p.nanos) + " +0000 UTC";
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(NewError("parsing time " + Quote(s) + " as RFC 3339: invalid format")); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The order matters: once the size test has passed, the fixed positions can be read without
  // further bounds checks. Twenty bytes is the shortest form, 19 of date and time plus a Z.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return bad();
  // Second 60 is let in for leap seconds. The arithmetic below carries it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit adds its share in nanoseconds: ".25" is 200000000 + 50000000. Digits past the
      // ninth are consumed but add nothing.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    // The offset is subtracted later to reach UTC: +02:00 is 7200 seconds, so 12:00 there becomes
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Must come before the range check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && offset == 0) return Time{};
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Time counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // The earliest instant split into a whole second and a fraction that is not negative: second
  // -9223372037 plus 145224192 ns.
  constexpr int64_t kMinSecs = kMin / 1000000000 - 1, kMinNanos = 1000000000 + kMin % 1000000000;
  // Compares seconds against divided limits, so nothing is multiplied until the product is known
  // to fit.
  if (secs > (kMax - nanos) / 1000000000 || secs < kMinSecs || (secs == kMinSecs && nanos < kMinNanos))
    return Fail(NewError("parsing time " + Quote(s) + " as RFC 3339: out of the representable range"));
  // Near the lower edge secs * 1e9 alone passes the range; the fraction brings it back.
  int64_t total = secs < 0 && nanos > 0 ? (secs + 1) * 1000000000 - (1000000000 - nanos) : secs * 1000000000 + nanos;
  return Time{std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(total))};
}

// Strips ASCII white space only; TrimUnicodeSpace handles the rest. The result is a view into the
// caller's text and lives no longer than it.
std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only. Bytes of multi-byte characters pass through and the length stays the
// same, which EqualFold relies on when it compares sizes first.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not characters, and an empty text then gives an
  // empty list.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    // The remainder is kept even when empty, so "a,,b" gives three items, "a," gives two and an
    // empty text gives one.
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && ToLower(a) == ToLower(b); }

std::string_view TruncateUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Looks at the first byte to be cut off: if it continues a character, the cut moves back to that
  // character's lead byte. The bytes 61 C3 A9 cut to 2 keep just 61.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A malformed byte counts as one code point. FirstCodePoints steps the same way, so the two agree
// on any text.
size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string_view FirstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  // Demands a leading digit, so once ParseInt has removed a sign, a second one as in "+-5" is
  // refused.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and leftover characters both give no value: "12x" is refused rather than read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseUint(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative side reaches one further, to 9223372036854775808.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating as unsigned avoids signed overflow for the magnitude of INT64_MIN.
  if (negative) return static_cast<int64_t>(uint64_t{0} - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The spaces of various widths. The zero-width U+200B just after them does not count as
      // white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Every white space character is at most three bytes long.
  auto leading = [&]() -> size_t {
    uint32_t cp = 0;
    size_t n = s.empty() ? 0 : DecodeUtf8(s, 0, cp);
    return n > 0 && IsUnicodeSpace(cp) ? n : 0;
  };
  auto trailing = [&]() -> size_t {
    // Tries tails of one to three bytes until one decodes to exactly its own length. For a text
    // ending in E3 80 80, the ideographic space, the tails of one and two bytes start on a
    // continuation byte and fail; the third matches.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      uint32_t cp = 0;
      if (DecodeUtf8(s, s.size() - len, cp) == len && IsUnicodeSpace(cp)) return len;
    }
    return 0;
  };
  while (size_t n = leading()) s.remove_prefix(n);
  while (size_t n = trailing()) s.remove_suffix(n);
  return s;
}

namespace {

// Default_Ignorable_Code_Point (DerivedCoreProperties), the unassigned ones
// included: utf8proc drops only those it knows as assigned, yet a reader
// shows none of them.
bool DefaultIgnorable(uint32_t cp) {
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

// General category Cc: C0, DEL and C1.
bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// General category Cf: the format characters of Unicode 15.1, and whatever
// else utf8proc's data calls one. Not all are default-ignorable (the
// interlinear annotation marks, the Arabic number signs), yet none is a
// letter of a name.
bool IsFormat(uint32_t cp) {
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return cp <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

// NFKC, folded when `fold` (then without default-ignorable code points,
// control and format characters, composed as the text without them); none
// for text utf8proc refuses.
std::optional<std::string> Normalised(std::string_view s, bool fold) {
  utf8proc_uint8_t* out = nullptr;
  // Without the null-terminated option utf8proc goes by the length given, so a null byte does not
  // end the text.
  int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
  if (fold) options |= UTF8PROC_CASEFOLD | UTF8PROC_IGNORE;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::nullopt;
  std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(out);
  if (!fold) return r;
  std::string kept;
  kept.reserve(r.size());
  for (size_t i = 0; i < r.size();) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(r, i, cp);
    if (len == 0) return r;
    // Catches what utf8proc left in. With U+0001 between "e" and U+0301, the control keeps the two
    // apart; dropping it here lets the next pass compose them.
    if (!DefaultIgnorable(cp) && !IsControl(cp) && !IsFormat(cp)) kept.append(r, i, len);
    i += len;
  }
  // What was dropped may have parted a letter from its mark: the rest
  // composes again (each pass only shortens the text).
  if (kept.size() != r.size()) return Normalised(kept, true);
  return kept;
}

enum class Script { kOther, kLatin, kGreek, kCyrillic };

// Sorts by whole ranges, leaving out the multiplication and division signs U+00D7 and U+00F7 that
// sit among the Latin letters. Digits, punctuation and other scripts are kOther and count for
// neither side of the mixing test.
Script LetterScript(uint32_t cp) {
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) ||
      (cp >= 0x250 && cp <= 0x2AF) || (cp >= 0x1E00 && cp <= 0x1EFF) || (cp >= 0x2C60 && cp <= 0x2C7F) ||
      (cp >= 0xA720 && cp <= 0xA7FF) || (cp >= 0xAB30 && cp <= 0xAB6F))
    return Script::kLatin;
  if ((cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x1F00 && cp <= 0x1FFF)) return Script::kGreek;
  if ((cp >= 0x400 && cp <= 0x52F) || (cp >= 0x1C80 && cp <= 0x1C8F) || (cp >= 0x2DE0 && cp <= 0x2DFF) ||
      (cp >= 0xA640 && cp <= 0xA69F))
    return Script::kCyrillic;
  return Script::kOther;
}

}  // namespace

std::string FoldForComparison(std::string_view s) {
  auto folded = Normalised(s, true);
  // Text that utf8proc refuses is returned unchanged, so it still compares byte by byte.
  return folded ? std::move(*folded) : std::string(s);
}

bool MixesLatinWithCyrillicOrGreek(std::string_view s) {
  // Compatibility forms are resolved first, so a fullwidth A (U+FF21) counts as Latin.
  auto nfkc = Normalised(s, false);
  // The view points into nfkc, which must therefore outlive the loop.
  const std::string_view t = nfkc ? std::string_view(*nfkc) : s;
  bool latin = false, other = false;
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(t, i, cp);
    if (n == 0) break;
    const Script script = LetterScript(cp);
    latin = latin || script == Script::kLatin;
    other = other || script == Script::kGreek || script == Script::kCyrillic;
    i += n;
  }
  // Latin must be one of the sides: "p" beside a Cyrillic letter gives true, while Greek with
  // Cyrillic alone gives false.
  return latin && other;
}

}  // namespace vantri::text
