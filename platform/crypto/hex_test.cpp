/*
 * Tests both directions of the hexadecimal conversion, including empty input and the exact error
 * texts.
 */
#include "platform/crypto/hex.h"

#include <gtest/gtest.h>

namespace vantri::crypto {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(EncodeHex(Bytes{}), "");
  EXPECT_EQ(EncodeHex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  // The explicit length sets how many characters are encoded; 'Z' is 0x5a.
  EXPECT_EQ(EncodeHex(std::string_view("\x01Z", 2)), "015a");
}

TEST(Hex, DecodesEitherCase) {
  struct Case {
    std::string_view in;
    Bytes want;
  };
  for (const Case& c : {Case{"", {}}, Case{"00ff", {0x00, 0xff}}, Case{"AbCd", {0xab, 0xcd}}}) {
    auto got = DecodeHex(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Hex, RefusesBadText) {
  struct Case {
    std::string_view in, err;
  };
  // "0g1" is both of odd length and malformed, so it pins the order of the checks: the bad
  // character is reported.
  for (const Case& c : {Case{"abc", "odd length hex string"}, Case{"zz", "invalid hex byte 0x7a at offset 0"},
                        Case{"0g1", "invalid hex byte 0x67 at offset 1"}, Case{"00 ", "invalid hex byte 0x20 at offset 2"}}) {
    auto got = DecodeHex(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error()->Error(), c.err);
  }
}

}  // namespace
}  // namespace vantri::crypto
