#include <gtest/gtest.h>

#include <string>

#include "products/ostrel/server/respond.h"

namespace vantri::ostrel::server {
namespace {

TEST(TrimWhiteSpace, UnicodeBlanksAroundOnly) {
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
  for (const auto& tc : cases) EXPECT_EQ(trimWhiteSpace(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace vantri::ostrel::server
