/*
 * Pins down which conversions between value kinds succeed, what their errors say, and how times
 * are read and written as text. Most tests walk a table in which an empty optional means the input
 * must be refused. The time tests add generated instants, comparing the writer with a slower
 * reference and the reader with the RFC 3339 parser. The generators start from fixed numbers, so a
 * failure repeats on the next run.
 */
#include "platform/db/value.h"
#include "testing/must.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantri::db {
namespace {

using namespace std::chrono;

// The two parts are simply added, so nanos may be negative or push against a negative second:
// At(-86401, 500000000) is 86400.5 s before 1970, which is 1969-12-30 23:59:59.5.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time{duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos))};
}

TEST(ValueTest, ToIntConvertsPlainForms) {
  struct Case {
    Value in;
    std::optional<int64_t> want;
  };
  // 3.5 fails for its fraction. 1e19 is integral but above 2^63, about 9.22e18, so it fails the
  // range test that comes before the cast.
  const Case cases[] = {
      {Value(int64_t{42}), 42},
      {Value(true), 1},
      {Value(3.0), 3},
      {Value(3.5), std::nullopt},
      {Value(1e19), std::nullopt},
      {Value(std::string("-17")), -17},
      {Value(std::string(" 5 ")), 5},
      {Value(std::string("5.0")), 5},  // numeric text from a decimal column
      {Value(std::string("abc")), std::nullopt},
      {Value(std::string("")), std::nullopt},
      {Value(), std::nullopt},
      {Value(Time{}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToInt(c.in);
    if (c.want) {
      // The kind is printed because the loop gives no other hint of which case failed.
      ASSERT_TRUE(got) << KindName(c.in) << ": " << got.error()->Error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << KindName(c.in);
    }
  }
}

TEST(ValueTest, ToBoolAcceptsDatabaseSpellings) {
  struct Case {
    Value in;
    std::optional<bool> want;
  };
  // Numbers other than 0 and 1 and words such as "yes" are refused, not guessed at. "TRUE" passes
  // because text is lowercased before it is compared.
  const Case cases[] = {
      {Value(true), true},         {Value(int64_t{0}), false},      {Value(int64_t{1}), true},
      {Value(int64_t{2}), std::nullopt}, {Value(std::string("t")), true}, {Value(std::string("f")), false},
      {Value(std::string("TRUE")), true}, {Value(std::string("0")), false}, {Value(std::string("yes")), std::nullopt},
      {Value(1.0), true},          {Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToBool(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << KindName(c.in);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << KindName(c.in);
    }
  }
}

TEST(ValueTest, ToTextToRealToBytes) {
  EXPECT_EQ(vantri::testing::Must(ToText(Value(int64_t{-3}))), "-3");
  EXPECT_EQ(vantri::testing::Must(ToText(Value(2.5))), "2.5");
  EXPECT_EQ(vantri::testing::Must(ToText(Value(false))), "false");
  EXPECT_EQ(vantri::testing::Must(ToText(Value(Bytes{'h', 'i'}))), "hi");
  // Plain text conversion uses the RFC 3339 form, unlike FormatDatabaseTime, which writes a space
  // and "+00:00".
  EXPECT_EQ(vantri::testing::Must(ToText(Value(At(0, 500000000)))), "1970-01-01T00:00:00.5Z");
  EXPECT_FALSE(ToText(Value()));
  EXPECT_DOUBLE_EQ(vantri::testing::Must(ToReal(Value(std::string("0.25")))), 0.25);
  EXPECT_DOUBLE_EQ(vantri::testing::Must(ToReal(Value(int64_t{7}))), 7.0);
  EXPECT_FALSE(ToReal(Value(std::string("1.5x"))));
  EXPECT_EQ(vantri::testing::Must(ToBytes(Value(std::string("ab")))), (Bytes{'a', 'b'}));
  EXPECT_FALSE(ToBytes(Value(int64_t{1})));
}

TEST(ValueTest, ErrorsNameTheKinds) {
  auto r = ToInt(Value(std::string("abc")));
  ASSERT_FALSE(r);
  // The exact wording is checked, so a change to the message or to the kind names has to be made
  // here too.
  EXPECT_EQ(r.error()->Error(), "db: cannot convert text \"abc\" to integer");
  EXPECT_EQ(::vantri::testing::MustFail(ToTime(Value(true)))->Error(), "db: cannot convert boolean to time");
}

TEST(ValueTest, ParseDatabaseTimeReadsEveryServerForm) {
  const Time want = At(1136214245, 123456000);  // 2006-01-02 15:04:05.123456 UTC
  // All of these name one instant: 17:04 at +02 and 10:04 at -0500 are both 15:04 UTC. Only the
  // two with a fraction directly followed by "+00:00" pass the strict reader; the others,
  // including the one with a space before its offset, take the general path.
  const char* forms[] = {
      "2006-01-02 15:04:05.123456",        "2006-01-02 15:04:05.123456+00",     "2006-01-02 15:04:05.123456+00:00",
      "2006-01-02T15:04:05.123456Z",       "2006-01-02 17:04:05.123456+02",     "2006-01-02 10:04:05.123456-0500",
      "2006-01-02 15:04:05.123456 +00:00", "2006-01-02 15:04:05.123456000+00:00",
  };
  for (const char* f : forms) {
    auto t = ParseDatabaseTime(f);
    ASSERT_TRUE(t) << f << ": " << t.error()->Error();
    EXPECT_EQ(*t, want) << f;
  }
  EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime("2006-01-02 15:04:05")), At(1136214245));
  // Midnight of the same day: 1136214245 less 15:04:05, or 54245 s, is 1136160000.
  EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime("2006-01-02")), At(1136160000));
  EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime("0001-01-01 00:00:00+00:00")), Time{});
  // These fail at different steps: too short for date and clock, month 13 in the RFC 3339 parser,
  // and an offset of one digit that matches no accepted width.
  for (const char* bad : {"", "yesterday", "2006-01-02 15:04", "2006-13-02 15:04:05", "2006-01-02 15:04:05+0"})
    EXPECT_FALSE(ParseDatabaseTime(bad)) << bad;
}

TEST(ValueTest, FormatDatabaseTimeSortsAndReadsBack) {
  EXPECT_EQ(FormatDatabaseTime(At(1136214245)), "2006-01-02 15:04:05+00:00");
  EXPECT_EQ(FormatDatabaseTime(At(1136214245, 500000000)), "2006-01-02 15:04:05.5+00:00");
  EXPECT_EQ(FormatDatabaseTime(At(1136214245, 999999999)), "2006-01-02 15:04:05.999999999+00:00");
  EXPECT_EQ(FormatDatabaseTime(Time{}), "0001-01-01 00:00:00+00:00");
  // Text order follows time order, with and without a fraction.
  const Time ts[] = {At(100), At(100, 5), At(100, 450000000), At(100, 500000000), At(101)};
  for (size_t i = 0; i + 1 < std::size(ts); ++i) {
    EXPECT_LT(FormatDatabaseTime(ts[i]), FormatDatabaseTime(ts[i + 1])) << i;
    EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime(FormatDatabaseTime(ts[i]))), ts[i]);
  }
}

// The text as it was built from the RFC 3339 form, kept as the reference
// that the direct writer must match byte for byte.
std::string ReferenceDatabaseTime(Time t) {
  // Turns "...T15:04:05Z" into "... 15:04:05+00:00" by replacing the T at index 10 and the final
  // Z. The index holds because the year has four digits.
  std::string s = text::FormatRFC3339(t);
  s[10] = ' ';
  s.pop_back();
  return s + "+00:00";
}

TEST(ValueTest, FormatDatabaseTimeTable) {
  // The ends of the 64-bit nanosecond count, where a careless step in the date arithmetic would
  // overflow.
  const Time min = Time(Time::duration::min()), max = Time(Time::duration::max());
  struct Case {
    Time t;
    const char* want;
  };
  // Times before 1970 need rounding down, not toward zero: -1 ns is second -1 plus 999999999 ns.
  // Likewise the minimum is second -9223372037 plus 145224192 ns.
  const Case cases[] = {
      {Time{}, "0001-01-01 00:00:00+00:00"},
      {At(0, 1), "1970-01-01 00:00:00.000000001+00:00"},
      {At(0, -1), "1969-12-31 23:59:59.999999999+00:00"},
      {At(-1), "1969-12-31 23:59:59+00:00"},
      {At(-86400), "1969-12-31 00:00:00+00:00"},
      {At(-86401, 500000000), "1969-12-30 23:59:59.5+00:00"},
      {min, "1677-09-21 00:12:43.145224192+00:00"},
      {max, "2262-04-11 23:47:16.854775807+00:00"},
      {At(-2208988800), "1900-01-01 00:00:00+00:00"},
      {At(-2203891200), "1900-03-01 00:00:00+00:00"},  // 1900 has no 29 February
      {At(951782400), "2000-02-29 00:00:00+00:00"},
      {At(1709251199, 999999000), "2024-02-29 23:59:59.999999+00:00"},
      {At(1735689599), "2024-12-31 23:59:59+00:00"},
      {At(1136214245, 500000000), "2006-01-02 15:04:05.5+00:00"},
      {At(1136214245, 50000000), "2006-01-02 15:04:05.05+00:00"},
      {At(1136214245, 100000000), "2006-01-02 15:04:05.1+00:00"},
      {At(1136214245, 1000), "2006-01-02 15:04:05.000001+00:00"},
      {At(1136214245, 123456789), "2006-01-02 15:04:05.123456789+00:00"},
      {At(1136214245, 120000000), "2006-01-02 15:04:05.12+00:00"},
      {At(4102444800), "2100-01-01 00:00:00+00:00"},
      // Times read with an offset are written in UTC.
      {testing::Must(text::ParseRFC3339("2024-03-10T01:30:00-08:00")), "2024-03-10 09:30:00+00:00"},
      {testing::Must(text::ParseRFC3339("2024-01-01T00:30:00.25+14:00")), "2023-12-31 10:30:00.25+00:00"},
      {testing::Must(text::ParseRFC3339("2024-06-30T23:59:59+05:30")), "2024-06-30 18:29:59+00:00"},
      {testing::Must(ParseDatabaseTime("2024-12-31 22:00:00-0300")), "2025-01-01 01:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDatabaseTime(c.t), c.want) << c.want;
    // The literal above catches a mistake shared by both writers, which this comparison alone
    // would let through.
    EXPECT_EQ(FormatDatabaseTime(c.t), ReferenceDatabaseTime(c.t)) << c.want;
  }
  // Spread over the whole range, with every length of fraction.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    // Three shifts and xors step a pseudo-random sequence. The start must not be zero, since zero
    // would stay zero for good.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int64_t ns = static_cast<int64_t>(x);
    static const int64_t units[] = {1, 10, 1000, 1000000, 100000000, 1000000000, 86400000000000};
    // Cuts toward zero to a multiple of the unit, which cannot overflow even at the ends of the
    // range. With unit 1000, 1234567 loses 567 and becomes 1234000, leaving at most six fraction
    // digits. The last two units give whole seconds and whole days.
    ns -= ns % units[i % std::size(units)];
    const Time t{Time::duration(ns)};
    // Stops at the first mismatch and prints the count, which can then be added to the table above
    // as a case of its own.
    ASSERT_EQ(FormatDatabaseTime(t), ReferenceDatabaseTime(t)) << ns;
  }
}

// The written form is read back to the same instant, and every near miss
// of it is read as the general reading does.
TEST(ValueTest, ParseDatabaseTimeOfTheWrittenForm) {
  const Time min = Time(Time::duration::min()), max = Time(Time::duration::max());
  struct Case {
    const char* in;
    std::optional<Time> want;  // none: refused
  };
  // The near misses leave the strict reader at different checks. Ten fraction digits make 36
  // characters, one over its limit; second 60 and 29 February 2023 fail its range and calendar
  // tests; 1677 and 2262 lie outside its years. The two refused values in those years are one
  // nanosecond past either end of what a Time holds. Offsets are subtracted, so +01:00 gives 3600
  // s less and -00:30 gives 1800 s more.
  const Case cases[] = {
      {"2006-01-02 15:04:05+00:00", At(1136214245)},
      {"2006-01-02 15:04:05.5+00:00", At(1136214245, 500000000)},
      {"2006-01-02 15:04:05.123456789+00:00", At(1136214245, 123456789)},
      {"2006-01-02 15:04:05.000001+00:00", At(1136214245, 1000)},
      {"2006-01-02 15:04:05.1234567891+00:00", At(1136214245, 123456789)},  // past nine digits: cut
      {"2006-01-02 15:04:05.+00:00", std::nullopt},
      {"2006-01-02 15:04:05,5+00:00", std::nullopt},
      {"2006-01-02 15:04:05x+00:00", std::nullopt},
      {"0001-01-01 00:00:00+00:00", Time{}},
      {"1969-12-31 23:59:59.999999999+00:00", At(0, -1)},
      {"1677-09-21 00:12:43.145224192+00:00", min},
      {"2262-04-11 23:47:16.854775807+00:00", max},
      {"2262-04-11 23:47:16.854775808+00:00", std::nullopt},
      {"1677-09-21 00:12:43.145224191+00:00", std::nullopt},
      {"2024-02-29 12:00:00+00:00", At(1709208000)},
      {"2023-02-29 12:00:00+00:00", At(1677672000)},  // read as 1 March, as the general reading does
      {"2024-01-31 23:59:60+00:00", At(1706745600)},  // a leap second runs into the next minute
      {"2024-13-01 00:00:00+00:00", std::nullopt},
      {"2024-00-10 00:00:00+00:00", std::nullopt},
      {"2024-01-32 00:00:00+00:00", std::nullopt},
      {"2024-01-01 24:00:00+00:00", std::nullopt},
      {"2024-01-01 00:60:00+00:00", std::nullopt},
      {"2024-01-01T00:00:00+00:00", At(1704067200)},
      {" 2024-01-01 00:00:00+00:00 ", At(1704067200)},
      {"2024-01-01 00:00:00+01:00", At(1704063600)},
      {"2024-01-01 00:00:00-00:30", At(1704069000)},
      {"2024-01-01 00:00:00", At(1704067200)},
      {"2024-01-01", At(1704067200)},
      {"2024-1-01 00:00:00+00:00", std::nullopt},
      {"2024-01-01 00:00:00+00:0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDatabaseTime(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      // A refused case holds no time, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error()->Error();
    EXPECT_EQ(*got, *c.want) << c.in;
  }
  // Every written time reads back as itself and as RFC 3339 reads it.
  uint64_t x = 0x2545f4914f6cdd1dULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int64_t ns = static_cast<int64_t>(x);
    static const int64_t units[] = {1, 10, 1000, 1000000, 100000000, 1000000000, 86400000000000};
    // Same cut as in the writer's test, so short, long and absent fractions all come up for
    // reading.
    ns -= ns % units[i % std::size(units)];
    const Time t{Time::duration(ns)};
    std::string s = FormatDatabaseTime(t);
    auto got = ParseDatabaseTime(s);
    ASSERT_TRUE(got) << s;
    ASSERT_EQ(*got, t) << s;
    // With a T the text is plain RFC 3339, so the library parser can confirm the result apart from
    // the round trip, which would also pass if writer and reader were wrong in matching ways.
    s[10] = 'T';
    ASSERT_EQ(*got, testing::Must(text::ParseRFC3339(s))) << s;
  }
}

}  // namespace
}  // namespace vantri::db
