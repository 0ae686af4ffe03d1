// The product API client's token choice and its one generic call, against
// a fake HTTP server that records what it received.
#include "products/ostrel/automation/apiclient/client.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/fake_llm.h"

namespace vantri::ostrel::automation::apiclient {
namespace {

using namespace std::chrono_literals;

// Token only reads the context and the client's fields, so no case contacts the address. Both
// orders of the two options give the same token, because each option writes its own field and
// Token alone sets the priority.
TEST(APIClient, StaticTokenWinsOverTheFunctionAndTheCallersTokenOverBoth) {
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::string caller;
    std::string want;
  };
  auto fn = [] { return std::string("from-function"); };
  std::vector<Case> cases{
      {"static and function", {WithServiceToken("static"), WithServiceTokenFunc(fn)}, "", "static"},
      {"function first, static after", {WithServiceTokenFunc(fn), WithServiceToken("static")}, "", "static"},
      {"empty static keeps the function", {WithServiceToken(""), WithServiceTokenFunc(fn)}, "", "from-function"},
      {"empty function keeps the static", {WithServiceToken("static"), WithServiceTokenFunc(nullptr)}, "", "static"},
      {"none", {}, "", ""},
      {"caller's token", {WithServiceToken("static")}, "user-jwt", "user-jwt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = NewClient("http://127.0.0.1:1", 1s, tc.options);
    ctx::Context c = ctx::Background();
    // Skipped for an empty caller, so those cases run with a context that lacks the key.
    if (!tc.caller.empty()) c = c.WithValue(std::string(TokenCtxKey), tc.caller);
    EXPECT_EQ(client->Token(c), tc.want);
  }
}

// Covers an answered call, refused paths and an unreachable address in turn. The first two share
// one server, so the request count at the end of the path checks includes the first call.
TEST(APIClient, CallSendsMethodPathBodyAndBearer) {
  testing::FakeLLM server;
  ASSERT_TRUE(server.Start());
  // A 409 shows that an error status still comes back as a result, with its JSON parsed.
  server.Push("/chat/completions", {.status = 409, .body = R"({"code":"CONFLICT"})"});
  // The added slash must be trimmed, or the joined URL would contain "//chat/completions".
  auto client = NewClient(server.BaseURL() + "/", 5s, {WithServiceToken("static")});
  auto res = client->Call(ctx::Background(), "post", "/chat/completions", Json{{"n", 1}});
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->Status, 409);
  EXPECT_EQ(res->JSON["code"], "CONFLICT");
  auto seen = server.Requests("/chat/completions");
  // Stops the test on any other count, since seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer static");
  EXPECT_EQ(seen[0].body, R"({"n":1})");

  // Paths that would leave the product's address are refused unsent.
  for (const char* path : {"", "api/v1", "//evil.example/x", "/a/../b", "/a\r\nX: y", "/a\\b"}) {
    auto bad = client->Call(ctx::Background(), "GET", path, std::nullopt);
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(ierr::AsQuendel(bad.error())->Code, "INVALID_REQUEST") << path;
  }
  // Still the one request from above: a refused path that was sent would have raised the count.
  EXPECT_EQ(server.Requests().size(), 1u);

  // No answer at all is an error of the external call.
  auto down = NewClient("http://127.0.0.1:1", 1s)->Call(ctx::Background(), "GET", "/x", std::nullopt);
  // Relies on nothing listening on port 1 of the local machine.
  ASSERT_FALSE(down);
  EXPECT_EQ(ierr::AsQuendel(down.error())->Code, "EXTERNAL_API_ERROR");
}

}  // namespace
}  // namespace vantri::ostrel::automation::apiclient
