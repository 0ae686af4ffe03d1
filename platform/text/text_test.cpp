/*
 * Checks the text helpers against literal expectations, mostly as tables of inputs and wanted
 * results walked by one loop, so a new case is usually one more row. Two sweeps go beyond tables:
 * random nanosecond counts are formatted and compared with the C library's calendar, and the code
 * points that utf8proc files under Cf are put through the comparison fold. Time tests lean on the
 * parser to build their inputs, so a parser fault shows up in formatter tests as well. The
 * local-date tests set a zone for each row, because their results depend on the machine's zone.
 */
#include "platform/text/text.h"

#include "platform/text/fold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

#include <utf8proc.h>

#include "testing/local_zone.h"

namespace vantri::text {
namespace {

TEST(Text, Quote) {
  EXPECT_EQ(Quote("Doc"), "\"Doc\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("l1\nl2\t"), R"("l1\nl2\t")");
  // The explicit length 2 is needed: built from a bare C string, the text would end at the NUL and
  // be empty.
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(Quote("中"), "\"中\"");
  EXPECT_EQ(QuoteRune("!"), "'!'");
}

// The switch to an exponent depends on magnitude, not on the number of digits: 123456789 has
// exponent 8 and stays plain, 1e21 is the first power of ten to switch, and 1e-5 lies just below
// the lower limit of -4. The plain form writes the zeros out in both cases.
TEST(Text, Floats) {
  struct Case {
    double v;
    const char* g;
    const char* plain;
  } cases[] = {
      {3, "3", "3"},         {2.5, "2.5", "2.5"},          {0.1, "0.1", "0.1"},
      {1e21, "1e+21", "1000000000000000000000"},            {1e-5, "1e-05", "0.00001"},
      {123456789, "123456789", "123456789"},                {-0.5, "-0.5", "-0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.g);
    EXPECT_EQ(FormatFloatPlain(c.v), c.plain);
  }
}

TEST(Text, List) {
  EXPECT_EQ(FormatList({".env", "../.env"}), "[.env ../.env]");
  EXPECT_EQ(FormatList({}), "[]");
}

// FormatRFC3339 writes UTC with the fraction's trailing zeros dropped: a
// table of times (nanosecond counts and texts in other zones), then the C
// library's calendar over the whole range of a 64-bit nanosecond count.
TEST(Text, RFC3339Formatting) {
  using std::chrono::nanoseconds;
  // Count 0 is Time{}, the zero time, so it prints as year 1 and the exact 1970 epoch has no text
  // of its own; its neighbours 1 and -1 print as ordinary times.
  struct Count {
    int64_t ns;
    const char* want;
  } counts[] = {
      {0, "0001-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1000, "1970-01-01T00:00:00.000001Z"},
      {1000000000, "1970-01-01T00:00:01Z"},
      {951868799100000000, "2000-02-29T23:59:59.1Z"},
      {1735689599987654321, "2024-12-31T23:59:59.987654321Z"},
      {-2208943503990000000, "1900-01-01T12:34:56.01Z"},
      {4107542400500000000, "2100-03-01T00:00:00.5Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  // Time(nanoseconds) compiles only where system_clock ticks in nanoseconds, since a conversion to
  // a coarser tick is not implicit.
  for (const auto& tc : counts) EXPECT_EQ(FormatRFC3339(Time(nanoseconds(tc.ns))), tc.want) << tc.ns;
  struct Zoned {
    const char* text;
    const char* want;
  } zoned[] = {
      {"2024-03-10T01:30:00.25-05:00", "2024-03-10T06:30:00.25Z"},
      {"2024-01-01T00:00:00+14:00", "2023-12-31T10:00:00Z"},
      {"2024-06-30T23:59:59.000000009+05:45", "2024-06-30T18:14:59.000000009Z"},
      {"1999-12-31T23:00:00.120-01:00", "2000-01-01T00:00:00.12Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
  };
  // The offset is subtracted to reach UTC: 01:30 at -05:00 becomes 06:30Z, and 23:59:59 at +05:45
  // becomes 18:14:59Z.
  for (const auto& tc : zoned) {
    auto t = ParseRFC3339(tc.text);
    ASSERT_TRUE(t.has_value()) << tc.text;
    EXPECT_EQ(FormatRFC3339(*t), tc.want) << tc.text;
  }
  // The seed is fixed and the generator's sequence is set by the standard, so a failing count
  // comes back on the next run. Taken as signed, the 64-bit values fall on both sides of 1970.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    int64_t ns = static_cast<int64_t>(rng());
    // The remainder takes the sign of ns, so the subtraction moves toward zero and cannot
    // overflow. Every third value keeps its full nanoseconds; the other two kinds give fractions
    // with zeros to trim, or none.
    if (i % 3 == 0) ns -= ns % 1000000;  // whole milliseconds
    if (i % 3 == 1) ns -= ns % 1000000000;  // whole seconds
    // Zero would print as the year 1 while gmtime_r gives 1970.
    if (ns == 0) continue;
    int64_t secs = ns / 1000000000, frac = ns % 1000000000;
    // Division truncates toward zero, but the calendar needs the second at or before the instant.
    // For ns = -1 it gives secs 0 and frac -1, corrected here to secs -1 and frac 999999999, that
    // is 23:59:59.999999999 on the day before the epoch.
    if (frac < 0) frac += 1000000000, --secs;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string w = want;
    if (frac) {
      char f[16];
      // The padding to nine digits keeps leading zeros: frac 1000000 gives ".001000000", trimmed
      // to ".001". As frac is not zero here, the trimming stops at a digit before it can reach the
      // point.
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
      std::string fs = f;
      while (fs.back() == '0') fs.pop_back();
      w += fs;
    }
    w += "Z";
    const Time t{nanoseconds(ns)};
    ASSERT_EQ(FormatRFC3339(t), w) << ns;
    std::snprintf(want, sizeof want, "%09lld", static_cast<long long>(frac));
    // The first 19 characters are the date and time down to the second. Extra digits are cut, not
    // rounded: a fraction of 999999999 must give ".9999" and leave the second alone.
    EXPECT_EQ(FormatRFC3339Fixed(t, 4), w.substr(0, 19) + "." + std::string(want).substr(0, 4) + "Z") << ns;
    // Position 10 is the "T" and the last character the "Z"; taking size - 12 characters from
    // position 11 leaves out both.
    EXPECT_EQ(FormatTimeV(t), w.substr(0, 10) + " " + w.substr(11, w.size() - 12) + " +0000 UTC") << ns;
  }
}

TEST(Text, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2024-05-01T10:00:00.500Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2024-05-01T10:00:00.5Z");
  auto off = ParseRFC3339("2024-05-01T12:30:00+02:30");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(FormatRFC3339(*off), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZero(*zero));
  EXPECT_EQ(FormatRFC3339Fixed(*t, 3), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(FormatTimeV(*t), "2024-05-01 10:00:00.5 +0000 UTC");
  // A missing zone is an error rather than a silent UTC, and the trailing "x" shows that the whole
  // text has to match.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // This is second -1, the value mktime also returns for failure, so it must still read as a time.
  auto old = ParseRFC3339("1969-12-31T23:59:59Z");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(FormatRFC3339(*old), "1969-12-31T23:59:59Z");
  // The edges of a 64-bit nanosecond count, and one step past each.
  for (const char* edge : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    auto t = ParseRFC3339(edge);
    ASSERT_TRUE(t.has_value()) << edge;
    EXPECT_EQ(FormatRFC3339Fixed(*t, 9), edge);
  }
  // The text of the zero time lies outside the range too, but is accepted as the one that stands
  // for Time{}.
  for (const char* far : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:42Z", "2900-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z", "1000-01-01T00:00:00+01:00"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t.has_value()) << far;
    // Checking the message separates a range error from a syntax error; rewording it in the parser
    // breaks this line.
    EXPECT_NE(t.error()->Error().find("out of the representable range"), std::string::npos) << far;
  }
}

TEST(Text, TruncateUtf8KeepsWholeCodePoints) {
  std::string s = "a中b";  // 1 + 3 + 1 bytes
  // A limit of 2 falls inside the three-byte character, so the cut moves back to 1; the limit of 4
  // ends exactly behind it.
  EXPECT_EQ(TruncateUtf8(s, 2), "a");
  EXPECT_EQ(TruncateUtf8(s, 4), "a中");
  EXPECT_EQ(TruncateUtf8(s, 10), s);
}

TEST(Text, SplitJoinTrim) {
  EXPECT_EQ(Split("a, b", ","), (std::vector<std::string>{"a", " b"}));
  // An empty text splits into one empty field, not into none.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, "&"), "a&b");
  EXPECT_EQ(TrimSpace("  x \r\n"), "x");
  EXPECT_TRUE(EqualFold("PostgreSQL", "postgresql"));
}

// The 64-bit edges differ by sign: 9223372036854775808 fits only the unsigned reader, while the
// same digits after "-" are INT64_MIN, which a reader that first stores the positive value in an
// int64_t would lose. Leading zeros do not mean octal.
TEST(Text, IntegerTexts) {
  struct Case {
    std::string in;
    std::optional<int64_t> signed_value;
    std::optional<uint64_t> unsigned_value;
  } cases[] = {
      {"5", 5, 5},
      {"+5", 5, std::nullopt},
      {"-5", -5, std::nullopt},
      {"007", 7, 7},
      {"-0", 0, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"\u0665", std::nullopt, std::nullopt},  // a digit of another script
  };
  for (const auto& tc : cases) {
    // Comparing optionals keeps a parsed 0, as from "-0", apart from no value.
    EXPECT_EQ(ParseInt(tc.in), tc.signed_value) << tc.in;
    EXPECT_EQ(ParseUint(tc.in), tc.unsigned_value) << tc.in;
  }
}

// The bytes C0 A0 would give U+0020 if decoded without the overlong check. In the cut-sequence row
// the first blank goes, but the one behind the broken bytes stays, as trimming has already stopped
// there.
TEST(Text, TrimUnicodeSpaceTakesOnlyWhiteSpaceAround) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u3000a b\u3000", "a b"},
      {"\u00a0\u2002\u200a\u202f\u205f\u1680\u2028\u2029\u0085x", "x"},
      {"x\u3000\u3000 ", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong blank is not one
      {" \xe3\x80 x", "\xe3\x80 x"},       // a cut sequence ends the trimming
      {"中文\u3000", "中文"},
  };
  for (const auto& tc : cases) EXPECT_EQ(TrimUnicodeSpace(tc.in), tc.want) << tc.in;
  EXPECT_TRUE(IsUnicodeSpace(0x3000));
  EXPECT_FALSE(IsUnicodeSpace(0x200B));
}

}  // namespace
}  // namespace vantri::text

namespace vantri::text {
namespace {

TEST(CodePoints, CountAndPrefix) {
  EXPECT_EQ(CodePointCount("销售a"), 3u);
  EXPECT_EQ(CodePointCount("\xff\xfe"), 2u);
  EXPECT_EQ(FirstCodePoints("销售额", 2), "销售");
  EXPECT_EQ(FirstCodePoints("ab", 5), "ab");
  EXPECT_EQ(FirstCodePoints("销售", 0), "");
}

}  // namespace
}  // namespace vantri::text

namespace vantri::text {
namespace {

// Days are counted on the calendar, not as 24-hour steps. In New York 8 March 2026 lasts 23 hours:
// 24 hours before the 9th's midnight at 04:00Z is still 23:00 on the 7th, whereas the 8th opens at
// 05:00Z. In the second Shanghai row, 16:30Z is already 00:30 on the 7th, so six days back is 1
// March, which opens at 16:00Z on 28 February.
TEST(Text, LocalDatesAndMidnights) {
  struct Case {
    const char* zone;
    const char* now;
    int back;
    const char* midnight;              // LocalMidnightDaysBefore(now, back)
    std::vector<std::string> dates;    // LocalDatesUpTo(now, 3)
  } cases[] = {
      {"Asia/Shanghai", "2026-03-07T04:00:00Z", 0, "2026-03-06T16:00:00Z", {"2026-03-05", "2026-03-06", "2026-03-07"}},
      {"Asia/Shanghai", "2026-03-06T16:30:00Z", 6, "2026-02-28T16:00:00Z", {"2026-03-05", "2026-03-06", "2026-03-07"}},
      {"Asia/Shanghai", "2026-03-01T03:00:00Z", 1, "2026-02-27T16:00:00Z", {"2026-02-27", "2026-02-28", "2026-03-01"}},
      // Across the spring change of 8 March: 00:00 of the 9th is EDT, of the 8th EST.
      {"America/New_York", "2026-03-09T12:00:00Z", 0, "2026-03-09T04:00:00Z", {"2026-03-07", "2026-03-08", "2026-03-09"}},
      {"America/New_York", "2026-03-09T12:00:00Z", 1, "2026-03-08T05:00:00Z", {"2026-03-07", "2026-03-08", "2026-03-09"}},
      {"America/New_York", "2026-03-09T03:00:00Z", 0, "2026-03-08T05:00:00Z", {"2026-03-06", "2026-03-07", "2026-03-08"}},
      {"UTC", "2026-12-31T23:59:59Z", 0, "2026-12-31T00:00:00Z", {"2026-12-29", "2026-12-30", "2026-12-31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now);
    // Must stand before the local calls below and live until the end of the iteration, since they
    // read the machine's zone.
    vantri::testing::LocalZone zone(c.zone);
    const Time now = *ParseRFC3339(c.now);
    EXPECT_EQ(FormatLocalDate(now), c.dates.back());
    EXPECT_EQ(FormatRFC3339(LocalMidnightDaysBefore(now, c.back)), c.midnight);
    EXPECT_EQ(LocalDatesUpTo(now, 3), c.dates);
    const auto starts = LocalDayStartsUpTo(now, 3);
    // Three days need four bounds; the assertion stops the test before starts[3] is read out of
    // range.
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[2], LocalMidnightDaysBefore(now, 0));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(FormatLocalDate(starts[i]), c.dates[i]) << i;
      EXPECT_EQ(LocalDayIndex(starts, starts[i]), i);
      // Each day is half-open: its last nanosecond still belongs to it, and the next start opens
      // the following day.
      EXPECT_EQ(LocalDayIndex(starts, starts[i + 1] - std::chrono::nanoseconds(1)), i);
    }
    EXPECT_EQ(FormatLocalDate(starts[3] - std::chrono::nanoseconds(1)), c.dates[2]);
    EXPECT_EQ(LocalDayIndex(starts, now), 2);
    EXPECT_EQ(LocalDayIndex(starts, starts[0] - std::chrono::nanoseconds(1)), -1);
    // The closing bound belongs to no listed day, so it gives -1, not 3.
    EXPECT_EQ(LocalDayIndex(starts, starts[3]), -1);
  }
}

// The .75 is dropped, not rounded up to 31 seconds. St John's covers a negative offset with
// minutes: -150 minutes must read "-02:30", where rounding the hours down would give -3.
TEST(TextTest, LocalRFC3339KeepsWholeSecondsAndTheOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "2024-05-01T10:00:30Z"},
      {"Asia/Shanghai", "2024-05-01T18:00:30+08:00"},
      {"Asia/Kolkata", "2024-05-01T15:30:30+05:30"},
      {"America/St_Johns", "2024-05-01T07:30:30-02:30"},
  };
  for (const auto& [tz, want] : cases) {
    vantri::testing::LocalZone zone(tz);
    EXPECT_EQ(FormatLocalRFC3339(*ParseRFC3339("2024-05-01T10:00:30.75Z")), want) << tz;
  }
}

// Names compared for access fold to one whatever invisible code points they
// carry, also those Unicode reserves as default-ignorable but has not assigned.
TEST(FoldForComparison, DropsEveryDefaultIgnorableCodePoint) {
  // U+2065, U+FFF0, U+E0000 and U+E0FFF are unassigned, so a filter on general category Cf alone
  // would let them through.
  for (const char* s : {"Secret", "ＳＥＣＲＥＴ", "sec\u00adret", "sec\u200bret", "secret\ufe0f", "sec\u2065ret",
                        "sec\ufff0ret", "secret\U000e0000", "sec\U000e0fffret", "sec\U0001bca0ret",
                        "s\U000e0073e\U000e0065cret\U000e007f", "\U000e0001secret\U000e0020"})
    EXPECT_EQ(FoldForComparison(s), "secret") << s;
  // Control characters read as nothing as well: C0, DEL and C1.
  for (const std::string& s : {std::string("secret\0", 7), std::string("sec\0ret", 7), std::string("\x01secret\x1f"),
                              std::string("sec\x7fret"), std::string("SECRET\u0085"), std::string("se\u009fcret"),
                              std::string("sec\tret\r\n")})
    EXPECT_EQ(FoldForComparison(s), "secret") << Quote(s);
  EXPECT_EQ(FoldForComparison("ﬁle"), "file");
  EXPECT_EQ(FoldForComparison("se\u0301cret"), "s\u00e9cret");  // a combining mark stays a letter of its own
  // What is dropped does not part a letter from its mark, nor Hangul jamo
  // from their syllable: the rest composes as the text without it.
  for (const std::string& s : {std::string("se\0\u0301cret", 9), std::string("se\u200b\u0301cret"),
                              std::string("se\U000e0080\u0301cret"), std::string("se\x1f\u0301cret")})
    EXPECT_EQ(FoldForComparison(s), "s\u00e9cret") << Quote(s);
  // The length 19 is six jamo and fillers of three bytes each plus the NUL. Dropping has to come
  // before composing, or the parted jamo would not join into two syllables.
  EXPECT_EQ(FoldForComparison(std::string("\u1107\0\u1175\u1106\ufff0\u1175\u11af", 19)), "\ube44\ubc00");
}

std::string EncodeUtf8(uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // The encoder writes no terminating zero, so the length must come from n.
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Format characters (general category Cf) read as nothing or as a mark
// beside the text, whether or not Unicode calls them default-ignorable: each
// folds away wherever it stands.
TEST(FoldForComparison, DropsEveryFormatCharacter) {
  const uint32_t cases[] = {0xFFF9,  0xFFFA,  0xFFFB,  0x200B,  0x200C,  0x200D,  0x200E,  0x200F, 0x00AD,
                            0x061C,  0x2066,  0x2069,  0xE0001, 0x110BD, 0x110CD, 0x0600,  0x0605, 0x06DD,
                            0x070F,  0x0890,  0x08E2,  0x180E,  0x2064,  0xFEFF,  0x13430, 0x1343F};
  for (uint32_t cp : cases) {
    const std::string ch = EncodeUtf8(cp);
    // The character is tried at the end, at the start, between letters, and between a letter and
    // its accent; in the last place the fold must still compose the pair to U+00E9.
    for (const std::string& s : {"secret" + ch, ch + "SECRET", "sec" + ch + "ret", "se" + ch + "\u0301cret"})
      EXPECT_EQ(FoldForComparison(s), s.find("\u0301") == std::string::npos ? "secret" : "s\u00e9cret")
          << std::hex << cp << " " << Quote(s);
  }
  // Every code point the Unicode data of this build calls Cf.
  size_t seen = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are skipped because they have no valid UTF-8 form.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_CF)
      continue;
    ++seen;
    EXPECT_EQ(FoldForComparison("sec" + EncodeUtf8(cp) + "ret"), "secret") << std::hex << cp;
  }
  // Without this floor the sweep would pass even if the category lookup matched nothing; a lower
  // bound leaves room for Unicode data with more such characters.
  EXPECT_GE(seen, 160u);
  // Marks and letters beside them stay.
  EXPECT_EQ(FoldForComparison("secret\u0300"), "secret\u0300");
  EXPECT_EQ(FoldForComparison("\u0627\u0644"), "\u0627\u0644");
}

}  // namespace
}  // namespace vantri::text
