/*
 * Turns cron text into Schedule objects and works out when they fire next. ParseSpec sends text
 * that starts with "@" to ParseDescriptor and other text to ParseFields, first as six fields and
 * then as five. ParseField, ParseRange and ParseValue reduce each field to a bit mask with one bit
 * per allowed value. SpecSchedule::Next tests those masks against the wall clock of its zone,
 * whereas "@every" yields a DelaySchedule that adds a fixed delay. Schedules are filled in
 * completely before they are handed out as pointers to const.
 */
#include "platform/scheduler/cron.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "platform/scheduler/errors.h"

namespace vantri::scheduler {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// A null zone is UTC (also the fallback when no zone data can be read).
using Zone = const date::time_zone*;

Zone LocalZone() {
  // Looked up once per process, so a later change of the machine's zone is not noticed until a
  // restart.
  static const Zone zone = []() -> Zone {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

Result<Zone> LoadZone(const std::string& name) {
  // These names need no zone data, so they work even where none can be read.
  if (name.empty() || name == "UTC") return Zone{nullptr};
  if (name == "Local") return LocalZone();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail(NewError("provided bad location " + name + ": unknown time zone " + name));
  }
}

struct Bounds {
  int min, max;
  const std::array<const char*, 12>* names;  // names[i] is min + i
};

constexpr std::array<const char*, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
// Seven names in an array of twelve: the other entries are null, and ParseValue tests for null
// before it compares.
constexpr std::array<const char*, 12> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, &kMonthNames};
constexpr Bounds kDow{0, 6, &kDayNames};

// Both ends are included: Bits(0, 59, 15) sets bits 0, 15, 30 and 45. The step must be at least 1,
// since 0 would never leave the loop; ParseRange refuses 0 before it calls this.
uint64_t Bits(int min, int max, int step) {
  uint64_t bits = 0;
  for (int i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// One field: the matching values and whether it was written as `*`/`?`
// without a step above 1.
struct Field {
  uint64_t bits = 0;
  // Read by DayMatches to decide how the two day fields combine; the mask alone cannot tell `*`
  // from a written-out full range.
  bool star = false;
};

Result<int> ParseNumber(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "5x" fails instead of being read as 5.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(NewError("failed to parse int from " + std::string(s)));
  }
  if (v < 0) return Fail(NewError("negative number (" + std::to_string(v) + ") not allowed: " + std::string(s)));
  return v;
}

Result<int> ParseValue(std::string_view s, const Bounds& b) {
  if (b.names) {
    const std::string lower = text::ToLower(s);
    for (size_t i = 0; i < b.names->size(); ++i) {
      const char* name = (*b.names)[i];
      // Index 0 stands for the field's minimum: "jan" gives 1 + 0 = 1, "sun" gives 0 + 0 = 0. Text
      // that matches no name is tried as a number.
      if (name && lower == name) return b.min + static_cast<int>(i);
    }
  }
  return ParseNumber(s);
}

Status ParseRange(std::string_view expr, const Bounds& b, Field& out) {
  const std::string e(expr);
  auto range_and_step = text::Split(expr, "/");
  if (range_and_step.size() > 2) return Fail(NewError("too many slashes: " + e));
  auto low_high = text::Split(range_and_step[0], "-");
  if (low_high.size() > 2) return Fail(NewError("too many hyphens: " + e));
  int start = 0, end = 0, step = 1;
  bool star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    // A star already spans the whole field, so "*-5" is refused.
    if (low_high.size() != 1) return Fail(NewError("failed to parse int from " + e));
    start = b.min;
    end = b.max;
    star = true;
  } else {
    VT_TRY(start, ParseValue(low_high[0], b));
    end = start;
    if (low_high.size() == 2) {
      VT_TRY(end, ParseValue(low_high[1], b));
    }
  }
  if (range_and_step.size() == 2) {
    VT_TRY(step, ParseNumber(range_and_step[1]));
    // "N/step" runs from N to the maximum.
    if (!star && low_high.size() == 1) end = b.max;
    if (step > 1) star = false;
  }
  if (start < b.min) {
    return Fail(NewError("beginning of range (" + std::to_string(start) + ") below minimum (" +
                         std::to_string(b.min) + "): " + e));
  }
  if (end > b.max) {
    return Fail(NewError("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) +
                         "): " + e));
  }
  // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused.
  if (start > end) {
    return Fail(NewError("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                         std::to_string(end) + "): " + e));
  }
  if (step == 0) return Fail(NewError("step of range should be a positive number: " + e));
  // The items of a comma list add up in the same Field, so the mask is their union, and one plain
  // star among them marks the whole field as a star.
  out.bits |= Bits(start, end, step);
  out.star = out.star || star;
  return {};
}

Result<Field> ParseField(std::string_view field, const Bounds& b) {
  Field out;
  for (const auto& expr : text::Split(field, ",")) VT_CHECK(ParseRange(expr, b, out));
  return out;
}

class SpecSchedule final : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;
  Zone zone = nullptr;

  std::optional<Time> Next(Time t) const override {
    // Starting at the next whole second makes the result strictly later than t, so passing a
    // firing time back in gives the following one.
    sys_seconds u = std::chrono::floor<seconds>(t) + seconds(1);
    int year_limit = 0;
    // Each step moves to the next instant whose wall-clock fields could
    // match, never past the end of the current UTC offset, so that the
    // first matching second is found exactly across offset changes.
    for (int guard = 0; guard < 1000000; ++guard) {
      seconds offset{0};
      sys_seconds period_end = sys_seconds::max();
      if (zone) {
        // The zone data gives the offset valid at u and the first instant at which it no longer
        // applies.
        auto info = zone->get_info(u);
        offset = info.offset;
        period_end = info.end;
      }
      // Seconds of the local wall clock, counted as if they were UTC, so plain division yields the
      // local day and time of day.
      const int64_t local = (u.time_since_epoch() + offset).count();
      int64_t days = local / 86400;
      int64_t secs = local % 86400;
      // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
      // second -1, which becomes day -1 and second 86399.
      if (secs < 0) {
        secs += 86400;
        --days;
      }
      const date::sys_days day{date::days(days)};
      const date::year_month_day ymd{day};
      const int year = static_cast<int>(ymd.year());
      // The limit counts from the local year of the first candidate. It ends the search for dates
      // that never occur, such as 30 February.
      if (guard == 0) year_limit = year + 5;
      if (year > year_limit) return std::nullopt;
      const unsigned mon = static_cast<unsigned>(ymd.month());
      const unsigned mday = static_cast<unsigned>(ymd.day());
      const unsigned wday = date::weekday(day).c_encoding();
      const int64_t h = secs / 3600, mi = secs % 3600 / 60, s = secs % 60;

      int64_t jump = 0;
      // Fields are tested from month down to second, and a mismatch jumps to the start of the next
      // such unit, so the smaller fields are tested afresh there. For "0 30 9 * * *" at 08:10:20
      // the hour fails and the jump is 3600 - 620 = 2980 seconds, to 09:00:00; thirty jumps of 60
      // seconds then reach 09:30:00.
      if (!(month.bits >> mon & 1)) {
        // The month is added to day 1, because adding it to a day such as 31 January would give a
        // date that does not exist.
        const date::year_month_day first = date::year_month_day(ymd.year() / ymd.month() / 1) + date::months(1);
        jump = (date::sys_days(first) - day).count() * 86400 - secs;
      } else if (!DayMatches(mday, wday)) {
        jump = 86400 - secs;
      } else if (!(hour.bits >> h & 1)) {
        jump = 3600 - (mi * 60 + s);
      } else if (!(minute.bits >> mi & 1)) {
        jump = 60 - s;
      } else if (!(second.bits >> s & 1)) {
        jump = 1;
      } else {
        return Time(u);
      }
      sys_seconds next = u + seconds(jump);
      // The jump was computed with the current offset and means nothing beyond its end, so the
      // search stops there and reads the new offset. Since period_end lies after u, the loop still
      // advances. A local time skipped by a clock change gives no firing, and one that occurs
      // twice gives two.
      if (next > period_end) next = period_end;
      u = next;
    }
    return std::nullopt;
  }

 private:
  // "0 0 13 * 5" restricts both day fields, so it fires on every 13th and on every Friday. If one
  // field is a star, its full mask matches any day and the other field decides.
  bool DayMatches(unsigned mday, unsigned wday) const {
    const bool dom_match = dom.bits >> mday & 1;
    const bool dow_match = dow.bits >> wday & 1;
    if (dom.star || dow.star) return dom_match && dow_match;
    return dom_match || dow_match;
  }
};

class DelaySchedule final : public Schedule {
 public:
  // The delay must be at least one second, because TickOf divides by it; ParseDescriptor enforces
  // this.
  explicit DelaySchedule(seconds delay) : delay_(delay) {}
  std::optional<Time> Next(Time t) const override { return Time(std::chrono::floor<seconds>(t) + delay_); }
  int64_t TickOf(Time scheduled) const override {
    const int64_t s = std::chrono::floor<seconds>(scheduled.time_since_epoch()).count();
    const int64_t d = delay_.count();
    // Rounds down to a multiple of the delay. With a delay of 300, firings at 1000 and 1150 both
    // give tick 900. The second remainder keeps this right before the epoch: -1 gives -300.
    return s - ((s % d) + d) % d;
  }

 private:
  seconds delay_;
};

Field All(const Bounds& b, bool star) { return Field{Bits(b.min, b.max, 1), star}; }
Field One(int v) { return Field{uint64_t{1} << v, false}; }

// Minute and second are fixed at 0, so descriptors fire at the top of an hour.
SchedulePtr Descriptor(Field hour, Field dom, Field month, Field dow) {
  auto s = std::make_shared<SpecSchedule>();
  s->second = One(0);
  s->minute = One(0);
  s->hour = hour;
  s->dom = dom;
  s->month = month;
  s->dow = dow;
  s->zone = LocalZone();
  return s;
}

// The length of the Unicode white space character at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  // Returns the byte length rather than a flag, so that SplitFields can step over white space
  // encoded in several bytes.
  uint32_t cp = 0;
  size_t n = text::DecodeUtf8(s, i, cp);
  return n > 0 && text::IsUnicodeSpace(cp) ? n : 0;
}

// The offset of the first white space character at or after i, or s.size().
size_t NextSpace(std::string_view s, size_t i) {
  while (i < s.size() && SpaceAt(s, i) == 0) ++i;
  return i;
}

// Fields separated by runs of Unicode white space.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t n = SpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    size_t j = NextSpace(s, i);
    // Trailing white space leaves nothing between i and j, and no empty field is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

int64_t Schedule::TickOf(Time scheduled) const {
  // Rounding down, not toward zero, keeps ticks consistent before the epoch as well.
  return std::chrono::floor<std::chrono::seconds>(scheduled.time_since_epoch()).count();
}

Result<SchedulePtr> ParseFields(std::string_view spec, int count) {
  std::string_view s = text::TrimUnicodeSpace(spec);
  if (s.empty()) return Fail(NewError("empty spec string"));
  Zone zone = LocalZone();
  if (s.starts_with("TZ=") || s.starts_with("CRON_TZ=")) {
    const size_t blank = NextSpace(s, 0);
    if (blank == s.size()) return Fail(NewError("missing fields after time zone: " + std::string(s)));
    const size_t eq = s.find('=');
    // For "CRON_TZ=Asia/Shanghai 0 3 * * *" the "=" is at 7 and the blank at 21, so the 13
    // characters from 8 are the zone name. Nothing after the "=" means UTC.
    VT_TRY(zone, LoadZone(std::string(s.substr(eq + 1, blank - eq - 1))));
    s = text::TrimUnicodeSpace(s.substr(blank));
  }
  // Tested after the zone prefix is removed, so "TZ=UTC @daily" is refused too.
  if (s.starts_with("@")) return Fail(NewError("parser does not accept descriptors: " + std::string(s)));
  auto fields = SplitFields(s);
  if (static_cast<int>(fields.size()) != count) {
    return Fail(NewError("expected exactly " + std::to_string(count) + " fields, found " +
                         std::to_string(fields.size()) + ": " + text::FormatList(fields)));
  }
  // From here on there are six fields: "0 3 * * *" becomes "0 0 3 * * *" and fires at second 0.
  if (count == 5) fields.insert(fields.begin(), "0");
  auto out = std::make_shared<SpecSchedule>();
  VT_TRY(out->second, ParseField(fields[0], kSeconds));
  VT_TRY(out->minute, ParseField(fields[1], kMinutes));
  VT_TRY(out->hour, ParseField(fields[2], kHours));
  VT_TRY(out->dom, ParseField(fields[3], kDom));
  VT_TRY(out->month, ParseField(fields[4], kMonths));
  VT_TRY(out->dow, ParseField(fields[5], kDow));
  out->zone = zone;
  return SchedulePtr(out);
}

Result<SchedulePtr> ParseDescriptor(std::string_view spec) {
  const std::string_view s = text::TrimUnicodeSpace(spec);
  // The days and months marked as stars matter: "@weekly" pairs a starred day of month with
  // Sunday, so both must match and it fires on Sundays alone.
  const Field midnight = One(0), any_day = All(kDom, true), any_month = All(kMonths, true),
              any_weekday = All(kDow, true);
  if (s == "@yearly" || s == "@annually") return Descriptor(midnight, One(1), One(1), any_weekday);
  if (s == "@monthly") return Descriptor(midnight, One(1), any_month, any_weekday);
  if (s == "@weekly") return Descriptor(midnight, any_day, any_month, One(0));
  if (s == "@daily" || s == "@midnight") return Descriptor(midnight, any_day, any_month, any_weekday);
  if (s == "@hourly") return Descriptor(All(kHours, true), any_day, any_month, any_weekday);
  constexpr std::string_view kEvery = "@every ";
  if (s.starts_with(kEvery)) {
    const std::string_view text = text::TrimUnicodeSpace(s.substr(kEvery.size()));
    auto d = ParseDuration(text);
    if (!d) return Fail(WrapText("failed to parse duration " + std::string(s) + ": " + d.error()->Error(), d.error()));
    // The cast drops fractions, so 1.9s becomes 1s. Anything shorter than a second, including a
    // negative duration, is raised to 1s.
    seconds delay = std::chrono::duration_cast<seconds>(*d);
    if (delay < seconds(1)) delay = seconds(1);
    return SchedulePtr(std::make_shared<DelaySchedule>(delay));
  }
  return Fail(NewError("unrecognized descriptor: " + std::string(s)));
}

Result<SchedulePtr> ParseSpec(std::string_view spec) {
  const std::string_view s = text::TrimUnicodeSpace(spec);
  if (s.empty()) return Fail(ErrInvalidSpec);
  auto invalid = [&](const Error& reason) -> Error {
    return ierr::New(ErrInvalidSpec, "无效的调度表达式 " + text::Quote(s) + ": " + reason->Error(), reason);
  };
  if (s.front() == '@') {
    auto d = ParseDescriptor(s);
    if (!d) return Fail(invalid(d.error()));
    return d;
  }
  // The field counts differ, so at most one of the two attempts can succeed. The error of the
  // six-field attempt is dropped, and the reason reported comes from the five-field one.
  if (auto six = ParseFields(s, 6)) return six;
  auto five = ParseFields(s, 5);
  if (!five) return Fail(invalid(five.error()));
  return five;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view in) {
  const std::string orig(in);
  auto invalid = [&] { return Fail(NewError("time: invalid duration " + text::Quote(orig))); };
  // 2^63, the magnitude of the smallest int64. The value is summed without a sign and the sign is
  // applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = in;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    uint64_t whole = 0;
    bool pre = false;
    while (!s.empty() && digit(s[0])) {
      // Tested before multiplying, so that whole * 10 + 9 cannot exceed the limit.
      if (whole > (kLimit - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      pre = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && digit(s[0])) {
        // Further digits are still consumed but no longer counted, which keeps frac from
        // overflowing.
        if (frac < kLimit / 100) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    // A digit on either side of the point is enough: "1.h" and ".5h" pass, while ".h" does not.
    if (!pre && !post) return invalid();
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    // The unit runs up to the next digit or point, so "1h30m" is read as "h" and then, in the next
    // round, "m".
    const std::string unit(s.substr(0, n));
    s.remove_prefix(n);
    if (unit.empty()) return Fail(NewError("time: missing unit in duration " + text::Quote(orig)));
    uint64_t ns = 0;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      // The micro sign and the Greek letter mu look alike but are different characters, and both
      // are accepted.
      ns = 1000;
    } else if (unit == "ms") {
      ns = 1000000;
    } else if (unit == "s") {
      ns = 1000000000;
    } else if (unit == "m") {
      ns = 60ull * 1000000000;
    } else if (unit == "h") {
      ns = 3600ull * 1000000000;
    } else {
      return Fail(NewError("time: unknown unit " + text::Quote(unit) + " in duration " + text::Quote(orig)));
    }
    if (whole > kLimit / ns) return invalid();
    uint64_t v = whole * ns;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3600e9 / 10) = 1800e9 ns is added to the 3600e9
      // ns of the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 does not fit in int64 before it is negated, so total - 1 is negated and 1 is
  // then subtracted, which reaches the minimum without overflow.
  if (negative) return std::chrono::nanoseconds(total == 0 ? 0 : -static_cast<int64_t>(total - 1) - 1);
  // The positive side ends one lower, at 2^63 - 1.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vantri::scheduler
