/*
 * Checks the parsers of schedule expressions, fields and durations against tables of inputs and
 * results, and the search for the next firing against a plain walk through the seconds. The two
 * helpers at the top turn a table row's text into times and back, so a row reads as expression,
 * start and expected instant. Most rows name their zone, which keeps them independent of the
 * machine; the test without zones works out its expectations from the machine's current one.
 * Refused expressions are told apart by the detail of the coded error they return.
 */
#include "platform/scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "platform/scheduler/errors.h"
#include "testing/must.h"

namespace vantri::scheduler {
namespace {

using namespace std::chrono_literals;

// An unreadable time marks the test as failed and gives the epoch, so that the caller goes on
// without touching an empty result.
Time T(std::string_view s) {
  auto t = text::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : Time{};
}

// Gives every outcome as text, so that a refused expression ("error: ..."), a schedule with no
// firing left ("none") and an instant can all be compared with one expected string.
std::string Next(std::string_view spec, std::string_view from) {
  auto s = ParseSpec(spec);
  if (!s) return "error: " + s.error()->Error();
  auto next = (*s)->Next(T(from));
  return next ? text::FormatRFC3339(*next) : "none";
}

// A firing lies strictly after the start: from 10:05:00 on a five-minute schedule the answer is
// 10:10:00, not 10:05:00 again. Fractions of the start are passed over, so 02:59:59.9 leads to
// 03:00:00 and 10:02:07.5 to 10:05:00.
TEST(CronTest, NextFiringTimes) {
  struct Case {
    // The first row names no zone and is read in local time; its result holds wherever the offset
    // from UTC is a multiple of five minutes.
    std::string_view spec, from, want;
  } cases[] = {
      // six fields, seconds first: every five minutes at second 0
      {"0 */5 * * * *", "2024-05-01T10:02:07.5Z", "2024-05-01T10:05:00Z"},
      {"CRON_TZ=UTC 0 */5 * * * *", "2024-05-01T10:05:00Z", "2024-05-01T10:10:00Z"},
      {"TZ=UTC */15 * * * * *", "2024-05-01T10:00:07Z", "2024-05-01T10:00:15Z"},
      // five fields: second 0
      {"CRON_TZ=UTC 0 3 * * *", "2024-05-01T03:00:00Z", "2024-05-02T03:00:00Z"},
      {"CRON_TZ=UTC 0 3 * * *", "2024-05-01T02:59:59.9Z", "2024-05-01T03:00:00Z"},
      // any Unicode white space around and between the fields
      {"\u3000CRON_TZ=UTC\u30000\u00a03 *\u2003* *\u3000", "2024-05-01T03:00:00Z", "2024-05-02T03:00:00Z"},
      // a zone: 03:00 in Shanghai is 19:00 UTC of the day before
      {"CRON_TZ=Asia/Shanghai 0 3 * * *", "2024-05-01T00:00:00Z", "2024-05-01T19:00:00Z"},
      {"TZ=Asia/Kolkata 0 9 * * *", "2024-05-01T00:00:00Z", "2024-05-01T03:30:00Z"},
      // a local time that does not exist (clocks forward) is skipped
      {"CRON_TZ=America/New_York 30 2 * * *", "2024-03-09T12:00:00Z", "2024-03-11T06:30:00Z"},
      // a local time that happens twice (clocks back) fires at both instants
      {"CRON_TZ=America/New_York 30 1 * * *", "2024-11-03T05:00:00Z", "2024-11-03T05:30:00Z"},
      {"CRON_TZ=America/New_York 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
      {"CRON_TZ=America/New_York 30 1 * * *", "2024-11-03T06:30:00Z", "2024-11-04T06:30:00Z"},
      // restricted day of month and day of week: either matches
      {"TZ=UTC 0 0 13 * FRI", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"TZ=UTC 0 0 13 * FRI", "2024-09-06T00:00:00Z", "2024-09-13T00:00:00Z"},
      // day of month with any weekday: both must match
      {"TZ=UTC 0 0 13 * *", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"TZ=UTC 0 0 * * sun", "2024-09-03T00:00:00Z", "2024-09-08T00:00:00Z"},
      {"TZ=UTC 0 0 1 jan-mar mon-fri", "2024-03-02T00:00:00Z", "2024-03-04T00:00:00Z"},
      {"TZ=UTC 0 12 * 2/3 *", "2024-03-01T00:00:00Z", "2024-05-01T12:00:00Z"},
      {"TZ=UTC 0 0 0 1 1 *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC 0 0 29 2 *", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"TZ=UTC 0 0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
      // @every counts from the firing, whole seconds
      {"@every 30s", "2024-05-01T10:00:00.7Z", "2024-05-01T10:00:30Z"},
      {"@every 1h30m", "2024-05-01T10:00:00Z", "2024-05-01T11:30:00Z"},
      {"@every 1.9s", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
      {"@every 100ms", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
  };
  // Both expression and start are printed, since several rows share one expression and differ in
  // the start alone.
  for (const auto& c : cases) EXPECT_EQ(Next(c.spec, c.from), c.want) << c.spec << " from " << c.from;
}

// Wall-clock fields of an instant in a zone, read through the zone library
// alone.
struct Fields {
  // The month counts from 1 and dow from Sunday as 0, so a matcher for Monday tests for 1.
  int h, m, s, dom, mon, dow;
};

// Flooring the local time to days separates the date from the time of day. Two instants can give
// the same clock fields: in New York on 2024-11-03 both 05:30Z and 06:30Z read 01:30.
Fields LocalFields(const date::time_zone* zone, std::chrono::sys_seconds u) {
  auto lt = zone->to_local(u);
  auto day = date::floor<date::days>(lt);
  date::year_month_day ymd{day};
  date::hh_mm_ss hms{lt - day};
  // Day and month convert to unsigned alone, and explicitly, hence the two casts to reach int.
  return {static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()), static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(static_cast<unsigned>(ymd.month())), static_cast<int>(date::weekday(day).c_encoding())};
}

// The jumping search agrees with a plain second-by-second one around offset
// changes, including half-hour ones.
TEST(CronTest, NextAgreesWithASecondBySecondSearch) {
  // Each matcher restates its expression by hand, so the expected instants do not depend on the
  // parser under test.
  struct Case {
    std::string zone, fields, from;
    bool (*match)(const Fields&);
    // Number of firings followed one after the other; a row may set its own.
    int steps = 6;
  } cases[] = {
      {"America/New_York", "30 1 * * *", "2024-11-02T12:00:00Z", [](const Fields& f) {
         // From 08:00 local time on the 2nd, the firings are 05:30Z and 06:30Z on the 3rd, as
         // 01:30 comes twice, then 06:30Z on the 4th.
         return f.h == 1 && f.m == 30 && f.s == 0;
       }},
      {"America/New_York", "*/7 1-3 * * *", "2024-03-10T05:00:00Z", [](const Fields& f) {
         return f.h >= 1 && f.h <= 3 && f.m % 7 == 0 && f.s == 0;
       }},
      {"America/New_York", "*/7 1-3 * * *", "2024-11-03T04:00:00Z", [](const Fields& f) {
         return f.h >= 1 && f.h <= 3 && f.m % 7 == 0 && f.s == 0;
       }},
      {"Australia/Lord_Howe", "15,45 1-2 * * *", "2024-04-06T13:00:00Z", [](const Fields& f) {
         // Clocks go back half an hour here, from 02:00 to 01:30. So 01:45 comes twice, at 14:45Z
         // and 15:15Z, while 01:15 comes once, at 14:15Z.
         return (f.h == 1 || f.h == 2) && (f.m == 15 || f.m == 45) && f.s == 0;
       }},
      {"Australia/Lord_Howe", "15,45 1-2 * * *", "2024-10-05T13:00:00Z", [](const Fields& f) {
         // Clocks jump from 02:00 to 02:30 at 15:30Z, so 02:15 is missing that day: 01:45 at
         // 15:15Z is followed by 02:45 at 15:45Z.
         return (f.h == 1 || f.h == 2) && (f.m == 15 || f.m == 45) && f.s == 0;
       }},
      {"Europe/London", "0 0 1 * * SUN", "2024-03-30T00:00:00Z", [](const Fields& f) {
         // Six fields, seconds first. 01:00 does not exist on Sunday 2024-03-31 in London, so the
         // first firing is a week later, at 2024-04-07T00:00:00Z.
         return f.h == 1 && f.m == 0 && f.s == 0 && f.dow == 0;
       }},
      {"Asia/Kolkata", "20 */3 * * *", "2024-06-01T00:00:00Z", [](const Fields& f) {
         // The zone is 5:30 ahead of UTC, so local minute 20 is minute 50 in UTC: the first
         // firing, 06:20 local, is 00:50Z.
         return f.h % 3 == 0 && f.m == 20 && f.s == 0;
       }},
      // a day skipped from within a 23-hour day must not overshoot
      {"America/New_York", "30 0 * * MON", "2024-03-10T05:30:00Z",
       [](const Fields& f) { return f.h == 0 && f.m == 30 && f.s == 0 && f.dow == 1; }, 1},
  };
  // In the last row the start is 00:30 on Sunday and the wanted Monday 00:30 comes 23 hours later,
  // at 2024-03-11T04:30Z. A step of 24 hours would land on 01:30, past it.
  for (const auto& c : cases) {
    const date::time_zone* zone = date::locate_zone(c.zone);
    auto sched = ParseSpec("CRON_TZ=" + c.zone + " " + c.fields);
    ASSERT_TRUE(sched) << c.fields;
    // The walk and LocalFields count in whole seconds, so the start has to be one as well.
    auto from = std::chrono::floor<std::chrono::seconds>(T(c.from));
    for (int n = 0; n < c.steps; ++n) {
      // Starts one second on, because the start itself does not count as a firing even when it
      // matches.
      auto want = from + std::chrono::seconds(1);
      // Eight days bound the walk. The London row needs all of them, from 2024-03-30T00:00Z to
      // 2024-04-07T00:00Z; fewer would end the walk before its match.
      for (int guard = 0; guard < 8 * 86400 && !c.match(LocalFields(zone, want)); ++guard) {
        want += std::chrono::seconds(1);
      }
      auto got = (*sched)->Next(from);
      ASSERT_TRUE(got) << c.zone << " " << c.fields;
      ASSERT_EQ(text::FormatRFC3339(*got), text::FormatRFC3339(want)) << c.zone << " " << c.fields << " after "
                                                                       << text::FormatRFC3339(from);
      // The next search starts from the firing just found, so a search that stood still or skipped
      // the second pass of a repeated hour would show up.
      from = std::chrono::floor<std::chrono::seconds>(*got);
    }
  }
}

// Expressions without a zone, and descriptors, use the machine's local time.
TEST(CronTest, LocalTimeWithoutZone) {
  // The expectations are read in the same zone that the schedules should use, so the test holds on
  // a machine set to another one.
  const date::time_zone* local = date::current_zone();
  const Time from = T("2024-06-15T12:34:56Z");
  struct Case {
    std::string_view spec;
    date::weekday weekday;  // unused when ok_any_day
    bool any_day;
    // An hour of -1 is not checked: @hourly may fire at whatever hour follows the start.
    int hour, minute, second;
  } cases[] = {
      {"0 3 * * *", date::Sunday, true, 3, 0, 0},
      {"@daily", date::Sunday, true, 0, 0, 0},
      {"@midnight", date::Sunday, true, 0, 0, 0},
      {"@hourly", date::Sunday, true, -1, 0, 0},
      {"@weekly", date::Sunday, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = ParseSpec(c.spec);
    ASSERT_TRUE(s) << c.spec;
    auto next = (*s)->Next(from);
    ASSERT_TRUE(next) << c.spec;
    EXPECT_GT(*next, from);
    // A week is the longest wait among these rows, that of @weekly; the monthly and yearly
    // descriptors are checked apart below.
    EXPECT_LE(*next - from, std::chrono::hours(24 * 7));
    auto lt = local->to_local(std::chrono::floor<std::chrono::seconds>(*next));
    auto day = date::floor<date::days>(lt);
    date::hh_mm_ss hms{lt - day};
    if (c.hour >= 0) {
      EXPECT_EQ(hms.hours().count(), c.hour) << c.spec;
    }
    EXPECT_EQ(hms.minutes().count(), c.minute) << c.spec;
    EXPECT_EQ(hms.seconds().count(), c.second) << c.spec;
    if (!c.any_day) {
      EXPECT_EQ(date::weekday(day), c.weekday) << c.spec;
    }
  }
  auto monthly = ParseSpec("@monthly");
  auto yearly = ParseSpec("@annually");
  // Both results are dereferenced below, so the test has to end here if either was refused.
  ASSERT_TRUE(monthly && yearly);
  auto m = local->to_local(std::chrono::floor<std::chrono::seconds>(*(*monthly)->Next(from)));
  auto y = local->to_local(std::chrono::floor<std::chrono::seconds>(*(*yearly)->Next(from)));
  EXPECT_EQ(date::year_month_day(date::floor<date::days>(m)).day(), date::day(1));
  EXPECT_EQ(date::year_month_day(date::floor<date::days>(y)).month(), date::January);
  EXPECT_EQ(date::year_month_day(date::floor<date::days>(y)).day(), date::day(1));
}

// Some rows give the whole message and others just its telling part. The count in the message is
// of fields after trimming, so "  * * * *  " is quoted without its outer spaces and reported as
// four.
TEST(CronTest, RefusedExpressions) {
  struct Case {
    std::string_view spec, detail;
  } cases[] = {
      {"hello", "无效的调度表达式 \"hello\": expected exactly 5 fields, found 1: [hello]"},
      {"  * * * *  ", "无效的调度表达式 \"* * * *\": expected exactly 5 fields, found 4: [* * * *]"},
      {"* * * * * * *", "无效的调度表达式 \"* * * * * * *\": expected exactly 5 fields, found 7: [* * * * * * *]"},
      {"60 * * * *", "无效的调度表达式 \"60 * * * *\": end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * 32 * *", "end of range (32) above maximum (31): 32"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"a * * * *", "failed to parse int from a"},
      {"1,,2 * * * *", "failed to parse int from "},
      {"-1 * * * *", "failed to parse int from "},
      {"* * * foo *", "failed to parse int from foo"},
      {"*-5 * * * *", "failed to parse int from *-5"},
      {"@often", "无效的调度表达式 \"@often\": unrecognized descriptor: @often"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every x", "failed to parse duration @every x: time: invalid duration \"x\""},
      {"@every 5", "time: missing unit in duration \"5\""},
      {"@every 5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"CRON_TZ=Asia/Shanghai @daily", "parser does not accept descriptors: @daily"},
      {"CRON_TZ=Nowhere/City 0 3 * * *", "provided bad location Nowhere/City: unknown time zone Nowhere/City"},
      {"TZ=Asia/Shanghai", "missing fields after time zone: TZ=Asia/Shanghai"},
  };
  for (const auto& c : cases) {
    auto s = ParseSpec(c.spec);
    ASSERT_FALSE(s) << c.spec;
    auto q = ierr::AsQuendel(s.error());
    ASSERT_TRUE(q) << c.spec;
    EXPECT_EQ(q->Code, "SCHED_INVALID_SPEC");
    EXPECT_EQ(q->Status, 400);
    // Looks for the text within the detail, as many rows leave out the common beginning that
    // quotes the expression.
    EXPECT_NE(q->Detail.find(c.detail), std::string::npos) << c.spec << ": " << q->Detail;
    EXPECT_TRUE(q->Cause) << c.spec;
    EXPECT_FALSE(Is(s.error(), ErrInvalidSpec)) << "a per-call error, not the shared one: " << c.spec;
  }
  // Blank input, Unicode spaces included, gives the shared error itself, with no expression quoted
  // and nothing added to the detail.
  for (std::string_view blank : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    auto s = ParseSpec(blank);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrInvalidSpec));
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(s.error())).Detail, "无效的调度表达式");
  }
}

// Unlike ParseSpec, which takes five fields or six, the count here is fixed by the caller; six
// means that seconds come first. A question mark is accepted as a field.
TEST(CronTest, FieldParsersTakeExactlyTheirCount) {
  EXPECT_TRUE(ParseFields("0 0 3 * * *", 6));
  EXPECT_FALSE(ParseFields("0 3 * * *", 6));
  EXPECT_TRUE(ParseFields("0 3 * * *", 5));
  EXPECT_FALSE(ParseFields("0 0 3 * * *", 5));
  EXPECT_FALSE(ParseFields("@daily", 5));
  EXPECT_TRUE(ParseFields("? ? * * ?", 5));
}

// A duration is a signed sum of numbers with units, fractions allowed: ".5m" is half of 60
// seconds, and "1h0m0.25s" adds 250 milliseconds to an hour.
TEST(CronTest, Durations) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"30s", 30s},        {"1h30m", 90min},        {"1.5s", 1500ms},
      {".5m", 30s},        {"-2s", -2s},        {"+3ms", 3ms},           {"10us", 10us},
      {"7\u00b5s", 7us},   {"1h0m0.25s", 1h + 250ms},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Refused are a missing number or digit, a second decimal point and a last number without a
  // unit. The long hour count would come to about 3.6e23 nanoseconds, far beyond the 9.2e18 that
  // 64 bits hold.
  for (std::string_view bad : {"", "s", ".s", "1.2.3s", "99999999999h", "1s2"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantri::scheduler
