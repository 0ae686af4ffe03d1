#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/connector/internal.h"

namespace vantri::connector::detail {
namespace {

TEST(FormatFloat, ShortestAtTheValuesPrecision) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1000000, "1e+06"},      {0.5, "0.5"},      {123456, "123456"},  {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},      {0.00001, "1e-05"}, {-2.5, "-2.5"},     {0, "0"},
      {1e21, "1e+21"},         {1.5e-300, "1.5e-300"}, {0.30000000000000004, "0.30000000000000004"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {100, "100"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat64(c.v), c.want) << c.want;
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
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace vantri::connector::detail
