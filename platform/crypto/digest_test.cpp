/*
 * Checks the digest functions against known hexadecimal digests and the HMAC vectors. The derived
 * subkeys are compared only with each other and with their master key, so the test fixes their
 * size, their repeatability and their dependence on both inputs.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

namespace vantri::crypto {
namespace {

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes after a NUL count.
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));
  // The raw digest starts with the byte that the hexadecimal form writes as its first two digits,
  // "ba".
  EXPECT_EQ(Sha256(std::string_view("abc"))[0], 0xba);
}

TEST(HmacSha256Hex, Rfc4231Vectors) {
  // Test cases 1 and 2 of RFC 4231.
  const std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(HmacSha256Hex(key1, "Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const std::string jefe = "Jefe";
  // The key is taken as raw bytes, without a terminating NUL.
  const std::vector<std::uint8_t> key2(jefe.begin(), jefe.end());
  EXPECT_EQ(HmacSha256Hex(key2, "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DeriveSubkey, StablePerPurposeAndKey) {
  const std::vector<std::uint8_t> master(32, 7), other(32, 8);
  EXPECT_EQ(DeriveSubkey(master, "a").size(), 32u);
  EXPECT_EQ(DeriveSubkey(master, "a"), DeriveSubkey(master, "a"));
  EXPECT_NE(DeriveSubkey(master, "a"), DeriveSubkey(master, "b"));
  EXPECT_NE(DeriveSubkey(master, "a"), DeriveSubkey(other, "a"));
  // A subkey has the master key's length here, so only its content can tell the two apart.
  EXPECT_NE(DeriveSubkey(master, "a"), master);
}

}  // namespace
}  // namespace vantri::crypto
