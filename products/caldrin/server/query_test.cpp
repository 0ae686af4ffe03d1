/*
 * Feeds queryArgs one JSON value of each kind and checks that the database arguments come back in
 * equal number and order, each with its own type.
 */
#include "products/caldrin/server/query.h"

#include <gtest/gtest.h>

namespace vantri::caldrin::server {
namespace {

TEST(QueryArgsTest, ValuesKeepTheirKindAndNeverWrap) {
  const semantic::QueryArgs in = {nullptr, true, 7, -3, 18446744073709551615ull, 2.5, "x", Json::array({1, 2})};
  const db::Args out = queryArgs(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_TRUE(db::IsNull(out[0].value()));
  EXPECT_EQ(std::get<bool>(out[1].value()), true);
  EXPECT_EQ(std::get<int64_t>(out[2].value()), 7);
  EXPECT_EQ(std::get<int64_t>(out[3].value()), -3);
  // 2^64 - 1 lies above the int64_t maximum, so it travels as decimal text; a plain cast would
  // give -1.
  EXPECT_EQ(std::get<std::string>(out[4].value()), "18446744073709551615");
  EXPECT_EQ(std::get<double>(out[5].value()), 2.5);
  EXPECT_EQ(std::get<std::string>(out[6].value()), "x");
  EXPECT_EQ(std::get<std::string>(out[7].value()), "[1,2]");
}

}  // namespace
}  // namespace vantri::caldrin::server
