/*
 * Checks text-to-double parsing and the cut from double to 64-bit integer with tables of inputs,
 * where an empty optional stands for a refusal. NaN gets separate checks because it compares
 * unequal to itself.
 */
#include "platform/text/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantri::text {
namespace {

TEST(ParseFloatTest, WholeTextNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0x1p4 is 1 times 2^4, so 16; 0X1.8P1 is 1.5 times 2, so 3; -0x.8p0 is minus 8/16, so -0.5.
  // 1e-400 lies below the smallest double and reads as 0, while 1e400 is past the largest and is
  // refused.
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"500000", 500000},   {"1e6", 1e6},      {"-2.5", -2.5},     {"+.5", 0.5},       {"5.", 5},
      {"1E-3", 1e-3},       {"0x1p4", 16},     {"0X1.8P1", 3},     {"-0x.8p0", -0.5},  {"Inf", inf},
      {"-infinity", -inf},  {"+INF", inf},     {"1e-400", 0},      {"007", 7},
      // Refused: blanks, hexadecimal without its exponent, separators,
      // partial words, out of range, empty parts.
      {"", std::nullopt},   {" 5", std::nullopt},     {"5 ", std::nullopt},   {"0x10", std::nullopt},
      {"1_000", std::nullopt}, {"infin", std::nullopt}, {"+nan", std::nullopt}, {"1e400", std::nullopt},
      {"-1e400", std::nullopt}, {".", std::nullopt},   {"1e", std::nullopt},   {"1e+", std::nullopt},
      {"e5", std::nullopt}, {"0x", std::nullopt},     {"0xp1", std::nullopt}, {"1.2.3", std::nullopt},
      {"12abc", std::nullopt}, {"--1", std::nullopt},  {"0x1p", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
    }
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // A text with an embedded NUL is not a number.
  EXPECT_FALSE(ParseFloat(std::string("5\0" "1", 3)));
}

TEST(TruncToInt64Test, InsideTheRangeOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 is refused while -2^63 passes, as the int64 range is not symmetric. 9223372036854774784
  // is the largest double below 2^63, 1024 less than it. 2.9 and -2.9 both move towards zero.
  struct Case {
    double v;
    std::optional<int64_t> want;
  } cases[] = {
      {2.9, 2},          {-2.9, -2},         {0, 0},
      {-9223372036854775808.0, INT64_MIN},   {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, std::nullopt}, {1e300, std::nullopt}, {-1e300, std::nullopt},
      {inf, std::nullopt}, {-inf, std::nullopt}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncToInt64(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace vantri::text
