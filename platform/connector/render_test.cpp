/*
 * Checks the text rendering of floats and times against fixed tables and, for local time, against
 * the C library itself. Each table test runs its inputs through one function and compares the
 * whole text, with a null expectation where no result may come back. The last test switches the
 * process to a zone with daylight saving, sends many values through one shared cache and restores
 * the zone at the end. It computes its expected offsets with mktime, timegm and localtime_r, so it
 * follows the zone data of the machine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "platform/connector/internal.h"

namespace vantri::connector::detail {
namespace {

TEST(FormatFloat, ShortestAtTheValuesPrecision) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs around 1e6 and 1e-4 pin down where exponent form starts: 123456 and 0.0001 stay
  // plain, 1234567 and 0.00001 do not.
  const Case cases[] = {
      {1000000, "1e+06"},      {0.5, "0.5"},      {123456, "123456"},  {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},      {0.00001, "1e-05"}, {-2.5, "-2.5"},     {0, "0"},
      {1e21, "1e+21"},         {1.5e-300, "1.5e-300"}, {0.30000000000000004, "0.30000000000000004"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {100, "100"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat64(c.v), c.want) << c.want;
  // The same float is in the table above, widened to double, with 17 digits; here its own
  // precision yields one.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1e6f), "1e+06");
  EXPECT_EQ(FormatFloat32(3.14159f), "3.14159");
}

TEST(RenderTimeText, WritesRFC3339) {
  struct Case {
    const char* in;
    ZoneRule rule;
    const char* want;  // null: not a time
  };
  // No expectation depends on the machine's zone: the one LocalWallClock entry is a zero date,
  // which is answered before any offset is looked up.
  const Case cases[] = {
      {"2024-01-02", ZoneRule::UTC, "2024-01-02T00:00:00Z"},
      {"2024-01-02 10:00:00", ZoneRule::UTC, "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00.250", ZoneRule::UTC, "2024-01-02T10:00:00.25Z"},
      {"2024-01-02 10:00:00.123456789", ZoneRule::UTC, "2024-01-02T10:00:00.123456789Z"},
      {"2024-01-02 10:00:00.000", ZoneRule::UTC, "2024-01-02T10:00:00Z"},
      {"2024-01-02 10:00:00+08", ZoneRule::UTC, "2024-01-02T10:00:00+08:00"},
      {"2024-01-02 10:00:00-03:30", ZoneRule::UTC, "2024-01-02T10:00:00-03:30"},
      {"2024-01-02 10:00:00+00:00", ZoneRule::UTC, "2024-01-02T10:00:00Z"},
      {"2024-01-02 10:00", ZoneRule::UTC, "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00Z", ZoneRule::UTC, "2024-01-02T10:00:00Z"},
      {"0000-00-00 00:00:00", ZoneRule::LocalWallClock, "0001-01-01T00:00:00Z"},
      {"10:11:12", ZoneRule::UTC, nullptr},
      {"2024-13-02", ZoneRule::UTC, nullptr},
      {"2024-01-02 x", ZoneRule::UTC, nullptr},
      {"infinity", ZoneRule::UTC, nullptr},
      {"hello", ZoneRule::UTC, nullptr},
  };
  for (const Case& c : cases) {
    auto got = RenderTimeText(c.in, c.rule);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // ASSERT leaves the test at once, so an empty result is not dereferenced on the next line.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(RenderTimeText, KeepsTextsAlreadyRenderedAndRewritesNearMisses) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first group passes IsRenderedTime and is copied; the second fails it by one detail each
  // and is parsed and written anew. "+05:75" shows the carry: 75 minutes make one hour and 15
  // minutes, hence +06:15.
  const Case cases[] = {
      // Already as written: unchanged.
      {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00.25Z", "2024-01-02T10:00:00.25Z"},
      {"2024-01-02T10:00:00.123456789+08:00", "2024-01-02T10:00:00.123456789+08:00"},
      {"0000-01-01T00:00:00-00:30", "0000-01-01T00:00:00-00:30"},
      // Close, but not the written form.
      {"2024-01-02T10:00:00.250Z", "2024-01-02T10:00:00.25Z"},
      {"2024-01-02T10:00:00.0Z", "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00+00:00", "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00-00:00", "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00:00+05:75", "2024-01-02T10:00:00+06:15"},
      {"2024-01-02T10:00:00+0800", "2024-01-02T10:00:00+08:00"},
      {"2024-01-02 10:00:00Z", "2024-01-02T10:00:00Z"},
      {"2024-01-02T10:00Z", "2024-01-02T10:00:00Z"},
  };
  for (const Case& c : cases) {
    auto got = RenderTimeText(c.in, ZoneRule::UTC);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Month 0, hour 24 and a tenth fraction digit must be refused by the quick check and by the
  // parser alike.
  for (const char* bad : {"2024-00-02T10:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T10:00:00.1234567890Z"})
    EXPECT_FALSE(RenderTimeText(bad, ZoneRule::UTC)) << bad;
}

// The offset of a wall-clock time as mktime reads it, and of an instant.
std::string Offset(int seconds) {
  // Has to spell offsets as WriteTime does, with Z for zero and no seconds: -18000 gives "-05:00".
  if (seconds == 0) return "Z";
  char buf[16];
  // The sign is written separately, so hours and minutes are taken from the magnitude; -12600
  // gives 3 and 30.
  int a = std::abs(seconds);
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

// A rendered time written back as a stored value of its column reads it:
// the sample's separator, seconds, fraction digits and zone, at its offset.
TEST(StoredTimeText, TakesTheLayoutOfTheStoredSample) {
  struct Case {
    const char* rendered;
    const char* sample;
    const char* want;  // null: none
  };
  // Samples without a zone keep the rendered clock, those with one shift it. 02:17:32+08:00
  // against a Z sample goes back eight hours and so lands on the day before.
  const Case cases[] = {
      {"2026-12-29T20:17:32.958585533Z", "2026-12-29 20:17:32.958585533+00:00", "2026-12-29 20:17:32.958585533+00:00"},
      {"2026-12-29T20:17:32.5Z", "2020-01-01 00:00:00.000000", "2026-12-29 20:17:32.500000"},
      {"2026-12-29T20:17:32Z", "2020-01-01 00:00:00", "2026-12-29 20:17:32"},
      {"2026-12-29T20:17:32.25+08:00", "2020-01-01 00:00:00", "2026-12-29 20:17:32.25"},
      {"2026-12-29T02:17:32+08:00", "2020-01-01T00:00:00Z", "2026-12-28T18:17:32Z"},
      {"2026-12-29T20:17:32Z", "2020-01-01T00:00:00-0500", "2026-12-29T15:17:32-0500"},
      {"2026-12-29T20:17:00Z", "2020-01-01 00:00", "2026-12-29 20:17"},
      {"2026-12-29T00:00:00Z", "2020-01-01", "2026-12-29"},
      {"2026-12-29T20:17:32Z", "2026-12-29T20:17:32Z", "2026-12-29T20:17:32Z"},
      {"42", "2020-01-01", nullptr},
      {"2026-12-29 20:17:32", "2020-01-01", nullptr},
      {"2026-12-29T20:17:32Z", "soon", nullptr},
  };
  for (const Case& c : cases) {
    auto got = StoredTimeText(c.rendered, c.sample);
    if (!c.want) {
      EXPECT_FALSE(got) << c.rendered << " " << c.sample << " -> " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got) << c.rendered << " " << c.sample;
    EXPECT_EQ(*got, c.want) << c.rendered << " " << c.sample;
  }
}

// Across both daylight-saving changes of a year and the days beside them,
// every quarter hour: one cache shared by all values gives what the
// machine's zone says for each.
TEST(RenderTimeText, LocalZoneCacheFollowsTheZonesChanges) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old_tz only
  // tells whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "America/New_York", 1);
  // localtime_r is not required to look at TZ by itself, so the change is announced explicitly.
  // The cache is created after this, as its offsets belong to one zone.
  tzset();
  LocalZoneCache cache;
  // In 2024 New York changes its clocks on March 10 and November 3. The neighbouring days make the
  // cache go from uniform days to split ones and back.
  for (const char* day : {"2024-03-09", "2024-03-10", "2024-03-11", "2024-11-03", "2024-11-04"}) {
    for (int minute = 0; minute < 24 * 60; minute += 15) {
      char wall[32];
      std::snprintf(wall, sizeof wall, "%s %02d:%02d:00", day, minute / 60, minute % 60);
      std::tm tm{};
      std::sscanf(wall, "%d-%d-%d %d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min);
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      tm.tm_isdst = -1;
      // mktime rewrites its argument, for instance for 02:30 on March 10, which does not exist
      // there. The copy keeps tm as written for the UTC part below.
      std::tm probe = tm;
      std::time_t t = std::mktime(&probe);
      std::tm local{};
      localtime_r(&t, &local);
      // The expected clock is the input as written, with T at position 10; only the offset comes
      // from the zone.
      std::string want = std::string(wall).replace(10, 1, "T") + Offset(static_cast<int>(local.tm_gmtoff));
      auto got = RenderTimeText(wall, ZoneRule::LocalWallClock, &cache);
      ASSERT_TRUE(got) << wall;
      EXPECT_EQ(*got, want) << wall;

      // The same text as a UTC instant, shown in the zone.
      std::tm utc = tm;
      utc.tm_isdst = 0;
      std::time_t instant = timegm(&utc);
      localtime_r(&instant, &local);
      char shown[32];
      std::strftime(shown, sizeof shown, "%Y-%m-%dT%H:%M:%S", &local);
      // Uses the same cache under the other rule, so wall-clock and instant spans are filled in
      // turn and must not disturb each other.
      auto got_instant = RenderTimeText(std::string(wall) + "Z", ZoneRule::LocalInstant, &cache);
      ASSERT_TRUE(got_instant) << wall;
      EXPECT_EQ(*got_instant, std::string(shown) + Offset(static_cast<int>(local.tm_gmtoff))) << wall << "Z";
    }
  }
  // A TZ that was not set before is removed again, so later tests in this process find the
  // environment as it was.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vantri::connector::detail
