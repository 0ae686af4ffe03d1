/*
 * Checks the digest functions against fixed digests and against the openssl command, so an error
 * shared by SM3Sum and SM3Hex would still show.
 */
#include "platform/crypto/sm3.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"
#include "platform/crypto/openssl_cli_test_util.h"

namespace vantri::crypto {
namespace {

TEST(SM3, StandardDigests) {
  struct Case {
    std::string in, want;
  };
  std::string abcd16;
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  // The 64 bytes of abcd16 fill one SM3 block exactly, which pushes the padding into a second
  // block.
  for (const Case& c : {
           Case{"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
           Case{abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
           Case{"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
       }) {
    EXPECT_EQ(SM3Hex(c.in), c.want) << c.in;
    auto sum = SM3Sum(c.in);
    EXPECT_EQ(EncodeHex(sum), c.want);
  }
}

TEST(SM3, MatchesOpenSSLCommand) {
  VT_REQUIRE_OPENSSL();
  testutil::TempDir dir;
  Bytes data(1000);
  // The cast wraps modulo 256: i = 36 gives 255 and i = 37 gives 6.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string path = dir.Write("data", data);
  auto r = testutil::OpenSSL("dgst -sm3 -r '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // With -r the digest comes first on the line, before the file name.
  EXPECT_EQ(r.output.substr(0, 64), SM3Hex(data));
}

}  // namespace
}  // namespace vantri::crypto
