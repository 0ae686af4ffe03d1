#include "platform/db/value.h"
#include "testing/must.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantri::db {
namespace {

using namespace std::chrono;

Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time{duration_cast<Time::duration>(seconds(unix_seconds) + nanoseconds(nanos))};
}

TEST(ValueTest, ToIntConvertsPlainForms) {
  struct Case {
    Value in;
    std::optional<int64_t> want;
  };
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
  EXPECT_EQ(r.error()->Error(), "db: cannot convert text \"abc\" to integer");
  EXPECT_EQ(::vantri::testing::MustFail(ToTime(Value(true)))->Error(), "db: cannot convert boolean to time");
}

TEST(ValueTest, ParseDatabaseTimeReadsEveryServerForm) {
  const Time want = At(1136214245, 123456000);  // 2006-01-02 15:04:05.123456 UTC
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
  EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime("2006-01-02")), At(1136160000));
  EXPECT_EQ(vantri::testing::Must(ParseDatabaseTime("0001-01-01 00:00:00+00:00")), Time{});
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

}  // namespace
}  // namespace vantri::db
