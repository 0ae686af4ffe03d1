// Names, key values and the rendering of result values as text.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/connector/connector.h"
#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::connector {

Json ToJson(const FKInfo& fk) {
  Json j = Json::object();
  j["from_column"] = fk.FromColumn;
  j["to_table"] = fk.ToTable;
  j["to_column"] = fk.ToColumn;
  return j;
}

namespace {

// The ranges are plain ASCII comparisons, so the result does not depend on the locale, and the
// bytes of a multi-byte UTF-8 character are refused.
bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateIdent(std::string_view name) {
  // The empty test has to come before name[0] is read. The loop then stops at the first bad
  // character: "a1" passes, "1a" fails here already, and "a-b" fails in the loop.
  bool ok = !name.empty() && IdentStart(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) ok = IdentPart(name[i]);
  if (ok) return {};
  return Fail(ierr::New(ierr::ErrValidation,
                        "非法的 SQL 标识符 " + text::Quote(name) + "（仅允许字母/数字/下划线，首字符非数字）"));
}

std::string QuoteName(db::Dialect d, std::string_view name) {
  // MySQL delimits names with backticks, since in its default mode double quotes enclose a string;
  // the other dialects take double quotes.
  const char q = d == db::Dialect::MySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  out += name;
  out += q;
  return out;
}

// Only non-empty strings are converted; other values and texts that are not numbers come back
// unchanged. The integer form is tried before the floating one, so "42" becomes the integer 42 and
// a long integer keeps all its digits. "1.50" becomes the double 1.5, and "abc" stays text.
db::Value NormalizeKeyValue(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (!s || s->empty()) return v;
  // Integer: optional sign, digits only, within range.
  {
    std::string_view t = *s;
    bool plus = t[0] == '+';
    if (plus) t.remove_prefix(1);
    // from_chars takes a leading minus but no plus, which is why the plus was stripped by hand.
    // Without the last test "+-5" would lose its plus and be read as -5.
    if (!t.empty() && t[0] != '+' && !(plus && t[0] == '-')) {
      int64_t x = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      // Both conditions matter: "12abc" parses as 12 but stops early, and 9223372036854775808 is
      // out of range. Either goes on to the floating-point attempt, where the second one becomes a
      // double.
      if (ec == std::errc() && p == t.data() + t.size()) return db::Value(x);
    }
  }
  // Floating point: decimal, exponent or hexadecimal form, inf and nan; no
  // surrounding blanks.
  unsigned char first = static_cast<unsigned char>((*s)[0]);
  // strtod skips leading blanks, so " 5" has to be turned away before the call. The cast above
  // keeps the argument of isspace non-negative for bytes over 127.
  if (std::isspace(first)) return v;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s->c_str(), &end);
  // The comparison uses the string's own size, so trailing text is refused and so is an embedded
  // NUL, at which strtod stops.
  if (end != s->c_str() + s->size()) return v;
  // An overflow such as "1e999" stays text. The text "inf" is no range error and does become
  // infinity, and a value that underflows keeps strtod's result.
  if (errno == ERANGE && std::isinf(d)) return v;
  return db::Value(d);
}

namespace detail {

namespace {

// Shortest digits of v at its precision and the decimal exponent of the
// first digit; the digits go to `digits` (room for 32), their count is
// returned.
template <class F>
size_t ShortestDigits(F v, char* digits, int& exp10) {
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back to the same F.
  // That is why F matters: 0.1f gives the digit 1 as a float but 10000000149011612 once widened to
  // double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  size_t n = 0;
  const char* q = buf;
  // Takes the digits before the 'e' and skips the point: "1.234567e+06" leaves 1234567.
  for (; q < p && *q != 'e'; ++q)
    if (*q >= '0' && *q <= '9') digits[n++] = *q;
  exp10 = 0;
  // from_chars accepts no plus sign, so "e+06" is read from "06", while "e-05" is read from "-05".
  if (q < p) std::from_chars(q + 1 + (q[1] == '+'), p, exp10);
  return n;
}

// Plain notation is used while the first digit's exponent lies in -4 to 5, exponent notation
// outside that: 123456 stays "123456", and 1234567 becomes "1.234567e+06".
template <class F>
std::string FormatShortest(F v) {
  // NaN and the infinities have no digits to collect, so they must leave before ShortestDigits is
  // called.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char out[64];
  size_t o = 0;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; -0.0 is
  // written "-0". From here on v is a magnitude.
  if (std::signbit(v)) {
    out[o++] = '-';
    v = -v;
  }
  if (v == 0) {
    out[o++] = '0';
    return std::string(out, o);
  }
  char digits[32];
  int exp = 0;
  size_t n = ShortestDigits(v, digits, exp);
  while (n > 1 && digits[n - 1] == '0') --n;
  // exp belongs to the first digit: 0.0001 has -4 and stays plain, 0.00001 has -5 and becomes
  // "1e-05". 999999.5 has 5 and stays plain, 1000000 has 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out[o++] = digits[0];
    if (n > 1) {
      out[o++] = '.';
      for (size_t i = 1; i < n; ++i) out[o++] = digits[i];
    }
    out[o++] = 'e';
    out[o++] = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05"; 1e300 gets its three digits from
    // to_chars.
    if (a < 10) out[o++] = '0';
    auto [p, ec] = std::to_chars(out + o, out + sizeof out, a);
    (void)ec;
    return std::string(out, static_cast<size_t>(p - out));
  }
  if (exp < 0) {
    out[o++] = '0';
    out[o++] = '.';
    // The point is followed by -exp - 1 zeros: 0.0001 has exp -4, so three zeros come before the
    // 1.
    for (int i = 0; i < -exp - 1; ++i) out[o++] = '0';
    for (size_t i = 0; i < n; ++i) out[o++] = digits[i];
    return std::string(out, o);
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Trimming may have left fewer digits than the integer part needs, so zeros are put back: 100
  // arrives as "1" with exp 2, int_len is 3 and the result is "100". 12.5 arrives as "125" with
  // exp 1 and splits after two digits.
  for (size_t i = 0; i < int_len; ++i) out[o++] = i < n ? digits[i] : '0';
  if (n > int_len) {
    out[o++] = '.';
    for (size_t i = int_len; i < n; ++i) out[o++] = digits[i];
  }
  return std::string(out, o);
}

// Reads exactly n digits at pos. On failure ok is cleared, and it is never set to true here, so a
// caller can chain several reads and test ok once. A pos past the end is a failure, not an
// out-of-range read.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::tm WallClock(int y, int mo, int d, int h, int mi, int se) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // A negative value leaves it to mktime to find out whether daylight saving applies at that time.
  tm.tm_isdst = -1;
  return tm;
}

// Offset of the machine's zone at a wall-clock time taken as local.
int LocalOffsetSeconds(int y, int mo, int d, int h, int mi, int se) {
  std::tm tm = WallClock(y, mo, d, h, mi, se);
  // mktime finds the instant of the wall clock, and breaking that instant down again exposes the
  // offset in force there: for New York in January, -18000.
  std::time_t t = std::mktime(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// Offset of the machine's zone at an instant.
int InstantOffsetSeconds(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// The parts of a database time text.
struct TimeParts {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // A view into the text that was parsed, so that text has to outlive the parts.
  std::string_view frac;  // digits, trailing zeros dropped
  // Kept apart from offset because "+00:00" and a missing zone both leave offset at 0, yet the
  // zone rules treat them differently.
  bool has_zone = false;
  int offset = 0;
  bool zero_date = false;  // MySQL's 0000-00-00
};

// The same instant's wall clock at `offset` (seconds east of UTC) in
// place of the one the parts carry.
void MoveToOffset(TimeParts& p, int offset) {
  std::tm tm = WallClock(p.y, p.mo, p.d, p.h, p.mi, p.se);
  // timegm reads the parts as if they were UTC, so taking off their own offset yields the true
  // instant, and adding the new one yields the clock to show. 2026-12-29 02:17:32 at +08:00 moved
  // to offset 0 loses 28800 seconds and becomes 18:17:32 on the 28th. The fraction is not touched,
  // as offsets are whole seconds.
  const std::time_t t = static_cast<std::time_t>(static_cast<int64_t>(timegm(&tm)) - p.offset + offset);
  std::tm at{};
  gmtime_r(&t, &at);
  p.y = at.tm_year + 1900;
  p.mo = at.tm_mon + 1;
  p.d = at.tm_mday;
  p.h = at.tm_hour;
  p.mi = at.tm_min;
  p.se = at.tm_sec;
  p.offset = offset;
}

// YYYY-MM-DD[( |T)HH:MM[:SS[.f...]]][Z|(+|-)HH[[:]MM[[:]SS]]]
std::optional<TimeParts> ParseTimeText(std::string_view s) {
  TimeParts p;
  bool ok = true;
  p.y = Digits(s, 0, 4, ok);
  p.mo = Digits(s, 5, 2, ok);
  p.d = Digits(s, 8, 2, ok);
  // ok must be tested first: a text shorter than ten characters has failed in Digits, and only
  // then are s[4] and s[7] known to exist.
  if (!ok || s[4] != '-' || s[7] != '-') return std::nullopt;
  size_t i = 10;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    p.h = Digits(s, i + 1, 2, ok);
    p.mi = Digits(s, i + 4, 2, ok);
    // The minutes were read up to i + 5, so with ok still true s[i + 3] is inside the text.
    if (!ok || s[i + 3] != ':') return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      p.se = Digits(s, i + 1, 2, ok);
      if (!ok) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A point needs one to nine digits after it, that is, down to nanoseconds.
        if (i == start || i - start > 9) return std::nullopt;
        p.frac = s.substr(start, i - start);
        while (!p.frac.empty() && p.frac.back() == '0') p.frac.remove_suffix(1);
      }
    }
  }
  // Tested before the ranges, which month 0 would fail. A date in year 0 with a real month and day
  // is not a zero date.
  if (p.y == 0 && p.mo == 0 && p.d == 0) {
    p.zero_date = true;
    return p;
  }
  // Hour 24 and second 60 are refused, so such texts do not count as times.
  if (p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > 31 || p.h > 23 || p.mi > 59 || p.se > 59) return std::nullopt;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      p.has_zone = true;
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      int oh = Digits(s, i + 1, 2, ok);
      if (!ok) return std::nullopt;
      i += 3;
      int om = 0, os = 0;
      // Minutes, then seconds, each optional and each with an optional colon: "+08", "-0330" and
      // "+05:30" all pass through here, and a part that is absent stays 0.
      for (int* part : {&om, &os}) {
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          *part = Digits(s, i, 2, ok);
          if (!ok) return std::nullopt;
          i += 2;
        }
      }
      // The sign covers all parts: "-03:30" is -(10800 + 1800) = -12600. Minutes above 59 carry
      // over, so "+05:75" is 22500 seconds and is later written +06:15.
      p.offset = sign * (oh * 3600 + om * 60 + os);
      p.has_zone = true;
    }
  }
  // Text left over means this is no time: "2024-01-02x" stops at position 10 of 11.
  if (i != s.size()) return std::nullopt;
  return p;
}

// The cursor is taken by reference and moves on by two; only the last two decimal digits of v are
// written.
void Put2(char*& o, int v) {
  *o++ = static_cast<char>('0' + v / 10 % 10);
  *o++ = static_cast<char>('0' + v % 10);
}

// RFC 3339 of the parts with their offset.
std::string WriteTime(const TimeParts& p) {
  char buf[64];
  char* o = buf;
  // Parsed years have four digits, but MoveToOffset can cross either end: 9999-12-31T23:00:00Z
  // shown at +08:00 falls in year 10000.
  if (p.y >= 0 && p.y <= 9999) {
    Put2(o, p.y / 100);
    Put2(o, p.y % 100);
  } else {
    o += std::snprintf(o, 12, "%04d", p.y);
  }
  *o++ = '-';
  Put2(o, p.mo);
  *o++ = '-';
  Put2(o, p.d);
  *o++ = 'T';
  Put2(o, p.h);
  *o++ = ':';
  Put2(o, p.mi);
  *o++ = ':';
  Put2(o, p.se);
  if (!p.frac.empty()) {
    *o++ = '.';
    for (char c : p.frac) *o++ = c;
  }
  // Offset 0 is written one way only, so "+00:00", "-00:00" and a text without zone under the UTC
  // rule all end in Z.
  if (p.offset == 0) {
    *o++ = 'Z';
  } else {
    int a = p.offset < 0 ? -p.offset : p.offset;
    *o++ = p.offset < 0 ? '-' : '+';
    int hours = a / 3600;
    // Carried minutes can lift the hours above two digits: "+99:99" is 362340 seconds, which is
    // 100 hours and 39 minutes.
    if (hours > 99) {
      o += std::snprintf(o, 12, "%02d", hours);
    } else {
      Put2(o, hours);
    }
    *o++ = ':';
    // Seconds of an offset have no place in this format and are left out of the text.
    Put2(o, (a / 60) % 60);
  }
  return std::string(buf, static_cast<size_t>(o - buf));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is written exactly as WriteTime writes it for the UTC
// rule: YYYY-MM-DDTHH:MM:SS[.f], no trailing zero in the fraction, then Z
// or a non-zero offset +HH:MM.
bool IsRenderedTime(std::string_view s) {
  // Twenty characters are the shortest form, 19 for date and time plus Z. The size test comes
  // first because it makes the fixed positions below valid to read.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!IsDigit(s[i])) return false;
  auto two = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  int mo = two(5), d = two(8);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || two(11) > 23 || two(14) > 59 || two(17) > 59) return false;
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A fraction ending in 0 is not the written form: ".250Z" is refused here, and ParseTimeText
    // with WriteTime turns it into ".25Z".
    if (i == start || i - start > 9 || s[i - 1] == '0') return false;
  }
  // If the fraction ran to the end, i equals the size; then neither this length test nor the next
  // one holds, and no character past the end is read.
  if (i + 1 == s.size()) return s[i] == 'Z';
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  if (!IsDigit(s[i + 1]) || !IsDigit(s[i + 2]) || !IsDigit(s[i + 4]) || !IsDigit(s[i + 5])) return false;
  int oh = two(i + 1), om = two(i + 4);
  // A zero offset would have been written as Z, and minutes of 60 or more would have been carried,
  // so both need rewriting.
  return om < 60 && (oh != 0 || om != 0);
}

}  // namespace

// Tries the cached day, then the cached hour, and asks the system for the exact time only when the
// offset changes within that hour. The spans are keyed by date and hour alone, so a cache holds
// only for the machine zone under which it was filled.
int LocalZoneCache::WallClockOffset(int y, int mo, int d, int h, int mi, int se) {
  // One offset at both ends of a day or an hour: all of it has that offset
  // (a zone changes at most once a day).
  if (!wall_day_ || wall_day_->y != y || wall_day_->mo != mo || wall_day_->d != d) {
    int first = LocalOffsetSeconds(y, mo, d, 0, 0, 0), last = LocalOffsetSeconds(y, mo, d, 23, 59, 59);
    // The hour is -1 because a day span is matched by its date only. On 2024-03-10 in New York the
    // ends are -18000 and -14400, so uniform is false and the hour decides.
    wall_day_ = Span{y, mo, d, -1, first, first == last};
  }
  if (wall_day_->uniform) return wall_day_->offset;
  if (!wall_hour_ || wall_hour_->y != y || wall_hour_->mo != mo || wall_hour_->d != d || wall_hour_->h != h) {
    int first = LocalOffsetSeconds(y, mo, d, h, 0, 0), last = LocalOffsetSeconds(y, mo, d, h, 59, 59);
    wall_hour_ = Span{y, mo, d, h, first, first == last};
  }
  if (wall_hour_->uniform) return wall_hour_->offset;
  return LocalOffsetSeconds(y, mo, d, h, mi, se);
}

int LocalZoneCache::InstantOffset(int64_t t) {
  for (auto [span, length] : {std::pair{&instant_day_, int64_t{86400}}, std::pair{&instant_hour_, int64_t{3600}}}) {
    // Rounds down to the start of the UTC day or hour, also before 1970: for t = -1 and a day, (1
    // + 86399) / 86400 is 1, so start is -86400. Plain division would give 0, a span that does not
    // contain t.
    const int64_t start = (t >= 0 ? t / length : -((-t + length - 1) / length)) * length;
    if (!*span || (*span)->start != start) {
      int first = InstantOffsetSeconds(static_cast<std::time_t>(start));
      int last = InstantOffsetSeconds(static_cast<std::time_t>(start + length - 1));
      *span = InstantSpan{start, first, first == last};
    }
    // A uniform day answers at once; only a day with a change goes on to the hour span.
    if ((*span)->uniform) return (*span)->offset;
  }
  return InstantOffsetSeconds(static_cast<std::time_t>(t));
}

std::string FormatFloat64(double v) { return FormatShortest(v); }
// Formats from the float itself, so 0.1f gives "0.1"; widened to double first it would give
// "0.10000000149011612".
std::string FormatFloat32(float v) { return FormatShortest(v); }

std::optional<std::string> RenderTimeText(std::string_view s, ZoneRule rule, LocalZoneCache* cache) {
  // Already as it would be written: kept as it stands.
  if (rule != ZoneRule::LocalInstant && IsRenderedTime(s)) return std::string(s);
  auto parsed = ParseTimeText(s);
  // An empty result tells the caller that the text is no time and that it has to choose what to
  // show instead.
  if (!parsed) return std::nullopt;
  TimeParts p = *parsed;
  if (p.zero_date) return std::string("0001-01-01T00:00:00Z");
  LocalZoneCache local;
  // Without a shared cache a temporary one serves this single call, so callers with many values
  // gain by passing their own.
  LocalZoneCache& zone = cache ? *cache : local;
  // The clock stays as written and only gains an offset: in New York "2024-01-02 10:00:00" becomes
  // "2024-01-02T10:00:00-05:00". A text with its own zone keeps that zone.
  if (!p.has_zone && rule == ZoneRule::LocalWallClock) p.offset = zone.WallClockOffset(p.y, p.mo, p.d, p.h, p.mi, p.se);
  if (p.has_zone && rule == ZoneRule::LocalInstant) {
    // A zoned instant shown in the machine's zone.
    std::tm tm = WallClock(p.y, p.mo, p.d, p.h, p.mi, p.se);
    // Here the clock itself moves: "2024-01-02 10:00:00Z" shown in New York becomes
    // "2024-01-02T05:00:00-05:00". The cache is asked with the true instant, hence the subtraction
    // of the text's offset.
    MoveToOffset(p, zone.InstantOffset(static_cast<int64_t>(timegm(&tm)) - p.offset));
  }
  return WriteTime(p);
}

std::optional<std::string> StoredTimeText(std::string_view rendered, std::string_view sample) {
  // Only the exact form that WriteTime produces is accepted, so an ordinary value such as "42", or
  // a time with a blank separator, is not converted.
  if (!IsRenderedTime(rendered)) return std::nullopt;
  auto mark = ParseTimeText(rendered);
  auto like = ParseTimeText(sample);
  if (!mark || !like || like->zero_date) return std::nullopt;
  TimeParts p = *mark;
  // With a zoned sample the clock is moved to the sample's offset. With an unzoned one it is kept
  // and the rendered offset is dropped: "20:17:32.25+08:00" becomes "20:17:32.25".
  if (like->has_zone && like->offset != p.offset) MoveToOffset(p, like->offset);
  // The sample's layout: date alone, or a separator, minutes, seconds and
  // fraction digits, then its zone text (kept: the offset is the sample's).
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.y, p.mo, p.d);
  std::string out(buf, static_cast<size_t>(n));
  // A date-only sample drops the time of day; a zone that directly follows its date is still
  // copied.
  if (sample.size() <= 10 || (sample[10] != ' ' && sample[10] != 'T')) {
    if (like->has_zone) out += sample.substr(10);
    return out;
  }
  // Position 16 is just after "YYYY-MM-DD HH:MM", which the successful parse of the sample
  // guarantees. From here i walks over seconds and fraction and must end at the zone text.
  size_t i = 16;
  bool seconds = i < sample.size() && sample[i] == ':';
  size_t digits = 0;
  if (seconds) {
    i += 3;
    if (i < sample.size() && sample[i] == '.') {
      const size_t start = ++i;
      while (i < sample.size() && IsDigit(sample[i])) ++i;
      digits = i - start;
    }
  }
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sample[10], p.h, p.mi);
  out.append(buf, static_cast<size_t>(n));
  // Seconds missing from the sample are left out only when nothing is lost: 20:17:00 becomes
  // "20:17", while 20:17:32 keeps its seconds.
  if (seconds || p.se != 0 || !p.frac.empty()) {
    n = std::snprintf(buf, sizeof buf, ":%02d", p.se);
    out.append(buf, static_cast<size_t>(n));
  }
  if (!p.frac.empty() || digits > 0) {
    std::string frac(p.frac);
    // The fraction is padded to the sample's width but never shortened: .5 with a six-digit sample
    // becomes .500000, and nine digits stay nine.
    if (frac.size() < digits) frac.append(digits - frac.size(), '0');
    out += '.';
    out += frac;
  }
  // The zone is copied as spelled, so "-0500" stays without a colon. It fits because p was moved
  // to that very offset above.
  if (like->has_zone) out += sample.substr(i);
  return out;
}

namespace {

// PostgreSQL type OIDs.
constexpr int kBool = 16, kFloat4 = 700, kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;
// MySQL field types (enum_field_types).
constexpr int kMyFloat = 4, kMyDouble = 5, kMyTimestamp = 7, kMyDate = 10, kMyDatetime = 12, kMyNewDate = 14;

int TypeCode(const std::string& t) {
  // from_chars leaves v alone when it fails, so a type that is not a number gives -1. That matches
  // no case in the renderers, and the value stays text.
  int v = -1;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// A number text as the data layer reads one: blanks around and a leading
// plus allowed.
std::optional<double> ParseReal(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The text is first tried as it stands; trimming and the plus sign, which from_chars does not
  // accept, matter only if that fails.
  if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return d;
  s = text::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec2 != std::errc() || q != s.data() + s.size()) return std::nullopt;
  return d;
}

// Strict, with no blanks and no plus. Rounding straight to float avoids a detour through double.
std::optional<float> ParseFloat32(std::string_view s) {
  float f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return f;
}

Json TextOrTime(std::string_view s, ZoneRule rule, LocalZoneCache& zone) {
  // Texts that are no time, such as PostgreSQL's "infinity", are shown unchanged.
  if (auto t = RenderTimeText(s, rule, &zone)) return std::move(*t);
  return std::string(s);
}

Json RenderSQLite(const ColumnPlan& col, const db::FieldView& f, LocalZoneCache& zone) {
  switch (f.kind) {
    case db::FieldView::Kind::Integer: {
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f.integer);
      (void)ec;
      // Numbers leave as JSON strings, so a reader that holds numbers as doubles does not round
      // 9007199254740993.
      return std::string(buf, p);
    }
    case db::FieldView::Kind::Real:
      return FormatFloat64(f.real);
    case db::FieldView::Kind::Text:
      if (col.sqlite_time) return TextOrTime(f.text, ZoneRule::UTC, zone);
      return std::string(f.text);
    default:
      return std::string(f.text);
  }
}

Json RenderPostgres(const ColumnPlan& col, const db::FieldView& f, LocalZoneCache& zone) {
  const std::string_view s = f.text;
  if (f.kind != db::FieldView::Kind::Text) return std::string(s);
  switch (col.type) {
    case kBool:
      // PostgreSQL's text format writes booleans as t and f.
      return s == "t" ? "true" : "false";
    case kFloat4:
      // Read at float precision but printed as a double, so a stored 0.1 shows as
      // "0.10000000149011612".
      if (auto x = ParseFloat32(s)) return FormatFloat64(static_cast<double>(*x));
      // Catches blanks and a leading plus. The cast down to float gives the same precision as the
      // line above.
      if (auto d = ParseReal(s)) return FormatFloat64(static_cast<double>(static_cast<float>(*d)));
      return std::string(s);
    case kFloat8:
      if (auto d = ParseReal(s)) return FormatFloat64(*d);
      return std::string(s);
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      return TextOrTime(s, ZoneRule::UTC, zone);
    default:
      return std::string(s);
  }
}

Json RenderMySQL(const ColumnPlan& col, const db::FieldView& f, bool bound, LocalZoneCache& zone) {
  const std::string_view s = f.text;
  if (f.kind != db::FieldView::Kind::Text) return std::string(s);
  switch (col.type) {
    case kMyDate:
    case kMyNewDate:
    case kMyDatetime:
      return TextOrTime(s, ZoneRule::LocalWallClock, zone);
    case kMyTimestamp: {
      // The session reads TIMESTAMP values in UTC: a text without zone is
      // that instant, shown in the machine's zone.
      auto p = ParseTimeText(s);
      // Zero dates and texts that bring their own zone skip the conversion and take the wall-clock
      // rule below.
      if (p && !p->zero_date && !p->has_zone) {
        std::string utc(s);
        // The added Z makes the text a zoned instant, which LocalInstant needs before it moves the
        // clock: in New York 10:00:00 in January shows as 05:00:00-05:00.
        utc += 'Z';
        if (auto t = RenderTimeText(utc, ZoneRule::LocalInstant, &zone)) return std::move(*t);
      }
      return TextOrTime(s, ZoneRule::LocalWallClock, zone);
    }
    case kMyFloat:
      // Only a bound query has its numbers rewritten: "1000000" then shows as "1e+06", otherwise
      // as the server sent it.
      if (bound) {
        if (auto x = ParseFloat32(s)) return FormatFloat32(*x);
      }
      return std::string(s);
    case kMyDouble:
      if (bound) {
        if (auto d = ParseReal(s)) return FormatFloat64(*d);
      }
      return std::string(s);
    default:
      return std::string(s);
  }
}

}  // namespace

ColumnPlan PlanColumn(db::Dialect d, const std::string& type) {
  ColumnPlan plan;
  if (d == db::Dialect::SQLite) {
    std::string t = text::ToUpper(type);
    // The whole declared type has to match, in either case: "datetime" does, "DATETIME(6)" does
    // not and stays text.
    plan.sqlite_time = t == "DATE" || t == "DATETIME" || t == "TIMESTAMP";
  } else {
    plan.type = TypeCode(type);
  }
  return plan;
}

Json RenderField(db::Dialect d, const ColumnPlan& col, const db::FieldView& f, bool bound, LocalZoneCache& zone) {
  // Null is settled before the dialects, so the renderers see only real values.
  if (f.kind == db::FieldView::Kind::Null) return nullptr;
  switch (d) {
    case db::Dialect::SQLite:
      return RenderSQLite(col, f, zone);
    case db::Dialect::Postgres:
      return RenderPostgres(col, f, zone);
    case db::Dialect::MySQL:
      return RenderMySQL(col, f, bound, zone);
  }
  return std::string(f.text);
}

// Has to run before the rows of a result set, since it builds the plans that Row looks up by
// position and starts the byte budget anew. A column without a type gets an empty one, which leads
// to plain text.
void ResultBuilder::Columns(std::vector<std::string> names, std::vector<std::string> types) {
  plans_.clear();
  for (size_t i = 0; i < names.size(); ++i) plans_.push_back(PlanColumn(dialect_, i < types.size() ? types[i] : ""));
  result_.Columns = std::move(names);
  result_.Rows.reset();
  result_.OriginColumns.clear();
  kept_bytes_ = 0;
  rows_cut_ = false;
}

void ResultBuilder::Origins(std::vector<db::ColumnOrigin> origins) {
  result_.OriginColumns.clear();
  for (auto& o : origins) result_.OriginColumns.push_back(std::move(o.column));
}

void ResultBuilder::Row(std::span<const db::FieldView> fields) {
  // Counted before the limits, so rows that are not kept are included.
  ++seen_;
  if (!result_.Rows) result_.Rows.emplace();
  // A keep_ of 0 means no row limit.
  if (keep_ > 0 && result_.Rows->size() >= keep_) return;
  // After one row has gone over the byte budget no later one is kept, even if it would fit, so the
  // kept rows are an unbroken beginning of the result.
  if (rows_cut_) return;
  std::vector<Json> values;
  values.reserve(fields.size());
  static const ColumnPlan kNone;
  size_t bytes = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    db::FieldView f = fields[i];
    // The driver's text is cut before it is copied.
    if (max_cell_ > 0 && f.text.size() > max_cell_) {
      // Text is cut between characters so that it remains valid UTF-8; bytes have no characters
      // and are cut at the exact length. f is a copy, so the caller's view keeps its length.
      f.text = f.kind == db::FieldView::Kind::Text ? text::TruncateUtf8(f.text, max_cell_) : f.text.substr(0, max_cell_);
      cells_cut_ = true;
    }
    Json v = RenderField(dialect_, i < plans_.size() ? plans_[i] : kNone, f, bound_, zone_);
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      // Rendering can lengthen a value, as when the 10 characters of "2024-01-02" become 20, so
      // the limit is applied again to the result.
      if (max_cell_ > 0 && s.size() > max_cell_) {
        s.resize(text::TruncateUtf8(s, max_cell_).size());
        cells_cut_ = true;
      }
      bytes += s.size();
    }
    // A null or a number costs a few bytes in any answer.
    bytes += 8;
    values.push_back(std::move(v));
  }
  // A row is kept whole or not at all. With a limit of 100 and 80 used, a row of two 5-byte cells
  // costs 2 * (5 + 8) = 26, reaches 106 and is dropped. A limit of 0 means none.
  if (max_bytes_ > 0 && kept_bytes_ + bytes > max_bytes_) {
    rows_cut_ = true;
    return;
  }
  kept_bytes_ += bytes;
  result_.Rows->push_back(std::move(values));
}

db::FieldView FieldOf(db::Dialect d, const db::Row& row, size_t i) {
  db::FieldView f;
  const db::Value& v = row[i];
  if (db::IsNull(v)) return f;
  // Only SQLite's renderer handles Integer and Real; the other two read the value from its text.
  if (d == db::Dialect::SQLite) {
    if (auto x = std::get_if<int64_t>(&v)) {
      f.kind = db::FieldView::Kind::Integer;
      f.integer = *x;
      return f;
    }
    if (auto r = std::get_if<double>(&v)) {
      f.kind = db::FieldView::Kind::Real;
      f.real = *r;
      return f;
    }
  }
  f.kind = std::holds_alternative<db::Bytes>(v) ? db::FieldView::Kind::Bytes : db::FieldView::Kind::Text;
  if (auto b = std::get_if<db::Bytes>(&v)) {
    // The view points into the row's own bytes, so the field is valid only as long as the row.
    f.text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    f.text = row.Text(i);
  }
  return f;
}

}  // namespace detail

std::optional<std::string> StoredTimeText(std::string_view rendered, std::string_view sample) {
  return detail::StoredTimeText(rendered, sample);
}

QueryResult RowsToQueryResult(db::Dialect d, const db::Rows& rows, bool bound) {
  detail::ResultBuilder out(d, bound);
  // Comes before the loop because Row depends on the plans made here.
  out.Columns(rows.Columns(), rows.ColumnTypes());
  std::vector<db::FieldView> fields;
  for (const db::Row& row : rows) {
    // One vector serves all rows; its views are used up by Row before the next round clears them.
    fields.clear();
    for (size_t i = 0; i < row.size(); ++i) fields.push_back(detail::FieldOf(d, row, i));
    out.Row(fields);
  }
  return std::move(out).Take();
}

}  // namespace vantri::connector
