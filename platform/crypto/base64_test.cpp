/*
 * Table-driven tests for the encoder and both decoders. Valid vectors are encoded and decoded
 * back, malformed ones must fail with an exact message, and DecodeBase64Form is run over
 * combinations of alphabet and padding. Failed decodes print the input text, which identifies the
 * table row.
 */
#include "platform/crypto/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantri::crypto {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(std::string_view(c.plain)), c.encoded);
    auto back = DecodeBase64(c.encoded);
    // ASSERT rather than EXPECT, because the next line dereferences back.
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // These bits split into sextets 62, 63, 62, 63, covering the two symbols that no ASCII row above
  // produces.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(EncodeBase64(high), "+/+/");
}

// The offset is pinned as well as the rejection: "Zg=x" must point at the x after the lone '=',
// not at the '=' itself.
TEST(Base64, RejectsMalformed) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg=", "illegal base64 data at input byte 2"},  {"Zm9", "illegal base64 data at input byte 3"},
      {" Zm9v", "illegal base64 data at input byte 0"}, {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},  {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm-v", "illegal base64 data at input byte 2"},  {"Zg=x", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error()->Error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vantri::crypto

namespace vantri::crypto {
namespace {

TEST(DecodeBase64Form, AlphabetsAndPadding) {
  using A = Base64Alphabet;
  struct Case {
    std::string text;
    A alphabet;
    bool padded;
    // nullopt means the text must be rejected, while "" is a successful decode to no bytes.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"aGk=", A::Standard, true, "hi"},   {"aGk", A::Standard, false, "hi"}, {"aGk", A::Standard, true, std::nullopt},
      {"aGk=", A::Standard, false, std::nullopt}, {"+/8=", A::Standard, true, "\xfb\xff"}, {"-_8", A::URL, false, "\xfb\xff"},
      {"-_8", A::Standard, false, std::nullopt},  {"aGl=", A::Standard, true, std::nullopt},  // non-zero trailing bits
      {"a", A::Standard, false, std::nullopt},    {"", A::Standard, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Form(c.text, c.alphabet, c.padded), c.want) << c.text;
}

}  // namespace
}  // namespace vantri::crypto
