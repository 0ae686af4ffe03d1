// The ontology action proxy against a fake of the data platform's API.
#include <gtest/gtest.h>

#include "products/ostrel/oag/client.h"
#include "products/ostrel/ontology/route_testing.h"
#include "products/ostrel/server/server.h"
#include "testing/fake_caldrin.h"

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;

// Runs the three proxy handlers on a real route server, with the fake platform behind them. A test
// that needs the client calls Connect first; one that does not sees the proxy as disabled.
class OAGProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running against a fake that did not
    // start.
    ASSERT_TRUE(caldrin.Start());
    // Both the service token and the caller's token are accepted, so a call succeeds with either.
    // Which one was sent has to be read from the recorded request.
    caldrin.AcceptTokens({"svc", "user-token"});
  }
  // Separate from SetUp so that oagClient can stay null, and called after it because the address
  // comes from the running fake.
  void Connect() { server.oagClient = oag::NewClient(caldrin.BaseURL(), 3s, {oag::WithServiceToken("svc")}); }
  ostrel::testing::Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
                               const http::Headers& headers = {}) {
    return routes.Call(method, path, body, headers);
  }

  // Members are destroyed in reverse order: the routes go first, then the server their handlers
  // use, then the fake.
  vantri::testing::FakeCaldrin caldrin;
  Server server;
  ostrel::testing::RouteServer routes{[this](http::RouterGroup& g, http::RouterGroup&) {
    g.GET("/oag/actions/runs/:id", [this](http::Context& c) { server.handleOAGActionRunStatus(c); });
    g.POST("/oag/actions/:name/validate", [this](http::Context& c) { server.handleOAGActionValidate(c); });
    g.POST("/oag/actions/:name/execute", [this](http::Context& c) { server.handleOAGActionExecute(c); });
  }};
};

TEST_F(OAGProxyTest, WithoutClientEveryRouteAnswers404) {
  for (const auto& [method, path] : {std::pair{"GET", "/oag/actions/runs/42"}, std::pair{"POST", "/oag/actions/a/execute"},
                                     std::pair{"POST", "/oag/actions/a/validate"}}) {
    // The handlers test for the client before they read the body or the name, so the same body
    // serves all three routes.
    auto a = Call(method, path, "{}");
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.json, (Json{{"error", "OAG 动作代理未启用：请配置 caldrin.oag.enabled=true 与 Caldrin base_url"},
                            {"code", "NOT_FOUND"}}));
  }
}

// Each case gives the route, the mode in the body, and the path and mode expected at the platform.
// The first shows that the validate route overrides the body's mode; the second that a lower-case
// "validate" on the execute route still picks the validation path and is passed on unchanged.
TEST_F(OAGProxyTest, ModesPathNameAndExactNumbers) {
  Connect();
  struct Case {
    std::string route, mode, want_path, want_mode;
  } cases[] = {
      {"validate", "EXECUTE", "/api/v1/ontology/actions/approve/validate", "VALIDATE"},
      {"execute", "validate", "/api/v1/ontology/actions/approve/validate", "validate"},
      {"execute", "EXECUTE", "/api/v1/ontology/actions/approve/execute", "EXECUTE"},
  };
  for (const auto& tc : cases) {
    // The fake keeps its requests across the loop, so without this the count of one below would
    // hold only for the first case.
    caldrin.ClearRequests();
    auto a = Call("POST", "/oag/actions/approve/" + tc.route,
                  R"({"action_name":"other","mode":")" + tc.mode + R"(","params":{"n":12345678901234567890,"d":0.1}})");
    ASSERT_EQ(a.status, 200) << a.json.dump();
    EXPECT_EQ(a.json["code"], 0);
    auto seen = caldrin.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, tc.want_path);
    // Compared as raw text, because parsing could hide a lost digit. 12345678901234567890 is above
    // the signed 64-bit maximum of 9223372036854775807 and has more digits than a double keeps, so
    // any detour through either type would change it.
    EXPECT_NE(seen[0].body.find(R"("params":{"n":12345678901234567890,"d":0.1})"), std::string::npos) << seen[0].body;
    EXPECT_EQ(seen[0].JSON()["mode"], tc.want_mode);
    // The body's own action_name travels along unchanged, while the path is built from the name in
    // the route, here "approve".
    EXPECT_EQ(seen[0].JSON()["action_name"], "other");
  }
}

// An encoded dot segment arrives decoded: it is refused, nothing is sent.
TEST_F(OAGProxyTest, DotSegmentNamesAnswer400) {
  Connect();
  for (const auto& [method, path] : {std::pair{"POST", "/oag/actions/%2e%2e/execute"},
                                     std::pair{"POST", "/oag/actions/%2E/validate"},
                                     std::pair{"GET", "/oag/actions/runs/%2e%2e"}}) {
    auto a = Call(method, path, "{}");
    // The names decode to ".." and ".". Put into the upstream path as they are, they would point
    // at a different resource than an action or a run.
    EXPECT_EQ(a.status, 400) << path << " " << a.json.dump();
    EXPECT_EQ(a.json["code"], "INVALID_REQUEST") << path;
  }
  // The 400 alone could also come after a call; this shows that none was made.
  EXPECT_TRUE(caldrin.Requests().empty());
}

TEST_F(OAGProxyTest, CallerTokenIsCarried) {
  Connect();
  ASSERT_EQ(Call("POST", "/oag/actions/a/execute", "{}", {{"Authorization", "Bearer user-token"}}).status, 200);
  // "svc" is configured on the client, so seeing user-token here proves that the caller's token
  // takes precedence.
  EXPECT_EQ(caldrin.Requests().back().Header("Authorization"), "Bearer user-token");
  // The sign-in also takes the token without its "Bearer " word: it is
  // still the caller's, never swapped for the service token.
  ASSERT_EQ(Call("POST", "/oag/actions/a/execute", "{}", {{"Authorization", "user-token"}}).status, 200);
  EXPECT_EQ(caldrin.Requests().back().Header("Authorization"), "Bearer user-token");
}

// The chat route hands the ontology client the same token.
TEST(CallerToken, AsTheSignInReadsIt) {
  // Covers the word in other case, extra blanks, a token alone, an absent header, and the word
  // without a token, which must give nothing rather than "Bearer" itself.
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"abc", "abc"}, {"", ""}, {"Bearer ", ""},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(extractBearerToken(header), want) << header;
}

TEST_F(OAGProxyTest, BadBodiesAndUpstreamFailures) {
  Connect();
  // In turn: no body, JSON that is not an object, cut-off JSON, and an object whose params is an
  // array. All four must fail in binding with one and the same answer.
  for (const std::string body : {"", "[]", "{", R"({"params":[1]})"}) {
    auto a = Call("POST", "/oag/actions/a/execute", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json, (Json{{"error", "invalid request body"}, {"code", "INVALID_REQUEST"}})) << body;
  }
  // Checked before the failure below is staged, while no valid call has been made yet.
  EXPECT_TRUE(caldrin.Requests().empty());
  // Makes the fake answer 500 for this path. The proxy reports it as 502 with the upstream status
  // and text in the message, so a caller can tell the platform's failure from the server's own.
  caldrin.Push("/api/v1/ontology/actions/a/execute", {.status = 500, .body = "boom"});
  auto a = Call("POST", "/oag/actions/a/execute", "{}");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["code"], "EXTERNAL_API_ERROR");
  EXPECT_EQ(a.json["error"], "OAG 动作代理失败，HTTP 500: boom");
}

TEST_F(OAGProxyTest, RunStatus) {
  Connect();
  auto run = Call("POST", "/oag/actions/a/execute", "{}");
  // The id comes from the execution's answer, so the status call asks for a run the fake really
  // knows.
  const std::string id = run.json["data"]["operation_id"];
  auto a = Call("GET", "/oag/actions/runs/" + id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["code"], 0);
  EXPECT_EQ(a.json["data"]["operation_id"], id);
  auto missing = Call("GET", "/oag/actions/runs/run_999");
  // The platform's 404 for an unknown run also becomes a 502. A 404 from the proxy itself is the
  // answer for a disabled proxy, and the message keeps the upstream status and body.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json["error"], R"(OAG 动作代理失败，HTTP 404: {"code":"NOT_FOUND","error":"operation \"run_999\" not found"})");
}

}  // namespace
}  // namespace vantri::ostrel::server
