/*
 * Pins the exact text produced by RawMember, Answer and MaskArgs, comparing whole strings so that
 * member order and the spelling of an id count too.
 */
#include "platform/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

namespace vantri::jsonrpc {
namespace {

// The 23-digit id fits no 64-bit integer, so it survives only as text. An id inside a nested
// object, or in an object within a top-level array, must not be found.
TEST(RawMember, KeepsTheTextAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id": "a\"b" , "x":1})", R"("a\"b")"},
      {R"({"x":{"id":1},"id":null})", "null"},
      {R"({"id":12345678901234567890123})", "12345678901234567890123"},
      {R"({"id":[1,{"a":"]"}]})", R"([1,{"a":"]"}])"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"x":{"id":1}})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = RawMember(tc.text, "id");
    // The view is copied into an owned string so that both sides are the same optional type and an
    // absent id compares equal to nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, tc.id) << tc.text;
  }
}

TEST(Answer, EnvelopeWithAndWithoutId) {
  Json r = Json::object();
  EXPECT_EQ(Answer("\"x\"", &r, nullptr), R"({"jsonrpc":"2.0","id":"x","result":{}})");
  Json e = ErrorObject(-32700, "parse error", ErrorData(400, "PARSE_ERROR"));
  EXPECT_EQ(Answer(std::nullopt, nullptr, &e),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":{"http_status":400,"code":"PARSE_ERROR"}}})");
  EXPECT_EQ(json::Write(ErrorData(500, "", "t")), R"({"http_status":500,"trace_id":"t"})");
}

TEST(MaskArgs, SecretsAtEveryDepth) {
  Json args = *json::Parse(
      R"({"Password":"p","params":{"api_key":"k","n":1,"list":[{"x_TOKEN":"t","ok":"v"}]},"pwdHint":"h","name":"a"})");
  EXPECT_EQ(json::Write(MaskArgs(args)),
            R"({"Password":"***","params":{"api_key":"***","n":1,"list":[{"x_TOKEN":"***","ok":"v"}]},"pwdHint":"***","name":"a"})");
  // Masking works on a copy: the caller's arguments keep their real values.
  EXPECT_EQ(args["Password"], "p");
  EXPECT_TRUE(MaskArgs(Json::object()).is_null());
  EXPECT_TRUE(MaskArgs(nullptr).is_null());
}

}  // namespace
}  // namespace vantri::jsonrpc
