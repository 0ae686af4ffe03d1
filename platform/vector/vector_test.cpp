/*
 * Checks the shared helpers of the vector stores against small tables of inputs and expected
 * results: similarity, filter matching, document ownership, the finite check and the text form of
 * vectors. The tests call free functions directly, with no backend and no shared state, so they
 * can run in whatever order.
 */
#include "platform/vector/vector.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"

namespace vantri::vector {
namespace {

TEST(CosineSimilarity, Cases) {
  const std::vector<float> a{1, 0}, b{0, 1}, c{2, 0}, z{0, 0}, d{-1, 0}, three{1, 2, 3};
  EXPECT_FLOAT_EQ(CosineSimilarity(a, c), 1.0f);
  EXPECT_FLOAT_EQ(CosineSimilarity(a, b), 0.0f);
  EXPECT_FLOAT_EQ(CosineSimilarity(a, d), -1.0f);
  // A zero vector has no direction and its norm would divide by zero, so the result is fixed at 0.
  // Unequal lengths and empty input give NaN instead, which compares unequal even to itself and so
  // needs isnan.
  EXPECT_EQ(CosineSimilarity(z, a), 0.0f);
  EXPECT_TRUE(std::isnan(CosineSimilarity(a, three)));
  EXPECT_TRUE(std::isnan(CosineSimilarity({}, {})));
  const std::vector<float> p{1, 2, 3}, q{4, 5, 6};
  // The dot product is 4 + 10 + 18 = 32 and the squared norms are 14 and 77, about 0.9746 in all.
  EXPECT_NEAR(CosineSimilarity(p, q), 32.0 / (std::sqrt(14.0) * std::sqrt(77.0)), 1e-6);
  // Lengths with and without a remainder after groups of four.
  for (size_t n : {4u, 6u, 1027u}) {
    // 4 leaves no remainder, 6 leaves two components and 1027 leaves three after 256 groups. The
    // plain double sums below are the reference.
    std::vector<float> x(n), y(n);
    double dot = 0, nx = 0, ny = 0;
    for (size_t i = 0; i < n; ++i) {
      x[i] = static_cast<float>(std::sin(i + 1.0));
      y[i] = static_cast<float>(std::cos(i * 0.5));
      dot += double(x[i]) * y[i];
      nx += double(x[i]) * x[i];
      ny += double(y[i]) * y[i];
    }
    EXPECT_FLOAT_EQ(CosineSimilarity(x, y), static_cast<float>(dot / (std::sqrt(nx) * std::sqrt(ny)))) << n;
  }
}

TEST(PayloadValueText, Forms) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"abc", "abc"},         {true, "true"},       {false, "false"},   {7, "7"},
      {2.5, "2.5"},           {1000000, "1e+06"},   {999999, "999999"}, {0.00001, "1e-05"},
      {0.0001, "0.0001"},     {-1234567.0, "-1.234567e+06"},            {nullptr, "<nil>"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadValueText(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(PayloadValueText(nullptr), "<nil>");
}

TEST(PayloadMatch, Rule) {
  const Json p = {{"n", 3}, {"s", "3"}, {"b", true}, {"t", "Abc"}};
  struct Case {
    Filter filter;
    bool want;
  } cases[] = {
      {{}, true},
      {{{"n", ""}}, true},
      {{{"n", "3"}}, true},
      {{{"s", "3"}}, true},
      {{{"b", "true"}}, true},
      {{{"t", "abc"}}, false},
      {{{"t", "Abc"}, {"n", "3"}}, true},
      {{{"t", "Abc"}, {"n", "4"}}, false},
      {{{"missing", "<nil>"}}, true},
      {{{"missing", "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PayloadMatch(&p, c.filter), c.want) << Json(c.filter).dump();
  EXPECT_TRUE(PayloadMatch(nullptr, {{"k", ""}}));
  EXPECT_FALSE(PayloadMatch(nullptr, {{"k", "v"}}));
}

// "doc/120" starts with "doc/12" but goes on with a digit, not a separator, so it is another
// document. A number under "uri" does not match either.
TEST(BelongsToDoc, Rule) {
  struct Case {
    Json uri;
    bool want;
  } cases[] = {
      {"doc/12", true},    {"doc/12?chunk=1", true}, {"doc/12#p", true}, {"doc/12/x", true},
      {"doc/12:3", true},  {"doc/120", false},       {"doc/12a", false}, {"doc/1", false},
      {12, false},         {nullptr, false},
  };
  for (const auto& c : cases) {
    const Json p = {{"uri", c.uri}};
    EXPECT_EQ(BelongsToDoc(&p, "doc/12"), c.want) << c.uri.dump();
  }
  const Json none = {{"other", "doc/12"}};
  EXPECT_FALSE(BelongsToDoc(&none, "doc/12"));
  EXPECT_FALSE(BelongsToDoc(nullptr, "doc/12"));
}

TEST(CheckFinite, RefusesNaNAndInfinity) {
  EXPECT_TRUE(CheckFinite(std::vector<float>{1, -2, 0}, "vector"));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    auto st = CheckFinite(std::vector<float>{1, bad}, "vector");
    ASSERT_FALSE(st);
    EXPECT_TRUE(ierr::HasCode(st.error(), "INVALID_REQUEST")) << ErrorText(st.error());
    // Components are counted from 0, and the bad one is the second.
    EXPECT_NE(ErrorText(st.error()).find("component 1"), std::string::npos);
  }
}

// Widened directly to double, 0.1f would print as 0.10000000149011612.
TEST(VectorText, ShortestFloat32) {
  const std::vector<float> v{0.1f, 1.0f, -2.5f, 1e-7f};
  EXPECT_EQ(json::Write(VectorJson(v)), "[0.1,1,-2.5,1e-7]");
  EXPECT_EQ(FloatText(0.1f), "0.1");
  EXPECT_EQ(FloatText(3.4028235e38f), "3.4028235e+38");
}

}  // namespace
}  // namespace vantri::vector
