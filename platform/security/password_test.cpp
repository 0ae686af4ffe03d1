/*
 * Exercises hashing and checking against the real crypt library, with no stub between. The cases
 * pair hashes made here with fixed ones, so both round trips and foreign texts are covered.
 */
#include "platform/security/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::security {
namespace {

TEST(PasswordTest, HashesAreSaltedBcryptAtCostTen) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b);
  // Equal passwords give different texts because each call draws its own salt; both still verify
  // below.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(CheckPasswordHash("correct horse", *a));
  EXPECT_TRUE(CheckPasswordHash("correct horse", *b));
  EXPECT_FALSE(CheckPasswordHash("correct horse ", *a));
  EXPECT_FALSE(CheckPasswordHash("", *a));
}

TEST(PasswordTest, RefusesWhatBcryptCannotHash) {
  EXPECT_TRUE(HashPassword(std::string(72, 'x')));
  // The explicit length 5 keeps the bytes after the NUL; without it the string would end at "ab"
  // and be hashable.
  for (const std::string& pw : {std::string(73, 'x'), std::string("ab\0cd", 5)}) {
    auto h = HashPassword(pw);
    ASSERT_FALSE(h);
    auto q = ierr::AsQuendel(h.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "GENERIC_ERROR");
    EXPECT_EQ(q->Status, 500);
    EXPECT_EQ(q->Detail, "Failed to hash password");
    EXPECT_TRUE(q->Cause);
  }
}

TEST(PasswordTest, ChecksStandardHashesOfOtherVersions) {
  // A published bcrypt test vector.
  EXPECT_TRUE(CheckPasswordHash("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // crypt repeats the setting's prefix in its output, so the comparison of whole texts also holds
  // for "$2y$".
  EXPECT_TRUE(CheckPasswordHash("U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(CheckPasswordHash("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(PasswordTest, MalformedOrForeignHashesNeverMatch) {
  auto good = HashPassword("pw");
  ASSERT_TRUE(good);
  // A crypt text of another method for the same password.
  crypt_data data{};
  std::string md5 = crypt_rn("pw", "$1$saltsalt$", &data, sizeof data);
  ASSERT_EQ(md5.substr(0, 3), "$1$");
  // Only the first 72 bytes count in bcrypt: a longer password must not
  // pass for its prefix.
  auto prefix = HashPassword(std::string(72, 'p'));
  ASSERT_TRUE(prefix);
  // Each hash is off in one way: 59 characters, 61 characters, or 60 with an unaccepted version
  // letter. "*0" is what crypt itself returns on failure, so a failed computation must not equal
  // it. In the last two rows the hash is good and the password is at fault: bcrypt would see just
  // its first 72 bytes, or just "pw".
  struct Case {
    std::string password, hash;
  } cases[] = {
      {"pw", ""},
      {"pw", "not a hash"},
      {"pw", good->substr(0, 59)},
      {"pw", *good + "x"},
      {"pw", "$2x$" + good->substr(4)},
      {"pw", md5},
      {"pw", "*0"},
      {std::string(73, 'p'), *prefix},
      {std::string("pw\0zz", 5), *good},
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckPasswordHash(c.password, c.hash)) << c.hash;
}

}  // namespace
}  // namespace vantri::security
