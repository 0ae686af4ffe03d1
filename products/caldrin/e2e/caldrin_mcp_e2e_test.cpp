// The MCP endpoint and federated search through the real caldrin program:
// absent while off; JSON-RPC answers over HTTP with the bearer header; tools
// running as the caller (an API key as its owner); search as an
// administrator and as a user who reads no object type.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif
#ifndef MCP_SDK_DIR
#error "MCP_SDK_DIR must name the folder of the SDK check"
#endif
#ifndef MCP_SDK_WORK
#error "MCP_SDK_WORK must name the folder its npm packages go to"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-signing-key-9a7c5e3b1d0f2e4a6c8b0d2f4a6c8e0b";

// Nothing is launched by the fixture itself: a test calls start() first, because the MCP switch is
// an environment variable fixed at launch, and because start() fills in admin and gives the other
// helpers a running program to address.
class MCPE2E : public ::testing::Test {
 protected:
  void start(bool enabled) {
    auto launch = SQLiteLaunch(kKey);
    // With enabled false nothing is added to the environment here, so the off case leaves the
    // variable alone instead of setting it to "false".
    if (enabled) launch.env["CALDRIN_MCP_ENABLED"] = "true";
    auto st = proc.Start(launch);
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  // POST "/api/v1/mcp" with the raw body.
  http::Response post(const std::string& body, const std::string& auth) {
    // auth is the whole Authorization value: what SignIn returns goes in as it is, while a bare
    // API key needs "Bearer " put in front by the caller.
    auto r = client.Do(ctx::Background(), {.method = "POST",
                                           .url = proc.BaseURL() + "/api/v1/mcp",
                                           .headers = {{"Content-Type", "application/json"}, {"Authorization", auth}},
                                           .body = body});
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    // A transport failure is recorded above and an empty response handed back, so the caller's own
    // checks still run.
    return r ? *r : http::Response{};
  }
  // Status 200 is expected even for calls that fail, since JSON-RPC errors travel in the body.
  // Notifications, answered 202 without a body, must go through post() instead.
  Json rpc(const std::string& body, const std::string& auth) {
    auto r = post(body, auth);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::Parse(r.body);
    return j ? *j : Json();
  }
  // args is spliced in unescaped and must be a complete JSON object: "get_metric" with "{}" gives
  // "params":{"name":"get_metric","arguments":{}}, and the last brace closes the request.
  static std::string toolCall(const std::string& name, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
           "}}";
  }
  std::string Register(const std::string& name) {
    auto r = Call(client, proc.BaseURL(), "POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return SignIn(client, proc.BaseURL(), name, name + "-pass-1");
  }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
};

TEST_F(MCPE2E, AbsentWhileOff) {
  start(false);
  // Sent with the administrator's header, so that the 404 speaks of the endpoint and not of a
  // missing sign-in.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", admin).status, 404);
}

TEST_F(MCPE2E, JsonRpcOverHttpAsTheCaller) {
  start(true);
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", admin);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // The body breaks off after "method": and cannot be parsed (-32700); the next one parses but
  // names version 1.0, an invalid request (-32600).
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":1,"method":)", admin)["error"]["code"], -32700);
  EXPECT_EQ(rpc(R"({"jsonrpc":"1.0","id":2,"method":"ping"})", admin)["error"]["code"], -32600);
  auto get = client.Do(ctx::Background(),
                       {.method = "GET", .url = proc.BaseURL() + "/api/v1/mcp", .headers = {{"Authorization", admin}}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->Header("Allow"), "POST");

  Json list = rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", admin);
  EXPECT_EQ(list["result"]["tools"].size(), 5u);
  Json rows = rpc(toolCall("query_objects", R"({"object_type":"order","limit":3})"), admin);
  ASSERT_TRUE(rows.contains("result")) << rows.dump();
  // The tool's result is JSON carried as a string inside the content item, hence the second parse.
  EXPECT_EQ(json::Parse(std::string(rows["result"]["content"][0]["text"]))->at("total"), 3);
  EXPECT_EQ(rpc(toolCall("get_metric", "{}"), admin)["error"]["code"], -32002);

  // A key of a user without read permission: refused as its owner is.
  const std::string ann = Register("ann");
  // Created under ann's header, which makes her the owner whose permissions the key is held to.
  auto key = Call(client, proc.BaseURL(), "POST", "/api-keys", Json{{"name", "agent"}}, ann);
  ASSERT_EQ(key.status, 201) << key.body;
  Json refused = rpc(toolCall("query_objects", R"({"object_type":"order"})"), "Bearer " + std::string(key.json["data"]["api_key"]));
  EXPECT_EQ(refused["error"]["code"], -32001) << refused.dump();

  // Search: the administrator finds the object type, ann does not.
  auto found = [&](const std::string& auth) {
    auto a = Call(client, proc.BaseURL(), "GET", "/nexus/search?q=order&scopes=objects", nullptr, auth);
    // Both callers get 200: lacking read permission shows as a missing hit, not as a refusal.
    EXPECT_EQ(a.status, 200) << a.body;
    bool any = false;
    for (const auto& h : a.json["data"]["hits"]) any |= h["uri"] == "object://caldrin/order";
    return any;
  };
  EXPECT_TRUE(found(admin));
  EXPECT_FALSE(found(ann));
}

// The official SDK connects with the bearer header, lists the tools, runs
// a query, one action twice with one key, and gets -32002 for a metric
// without a name.
TEST_F(MCPE2E, TheOfficialSdkOverStreamableHttp) {
  start(true);
  // popen hands the line to a shell; the single quotes keep the folder, the URL and the header
  // value one argument each, even with spaces inside.
  const std::string cmd = std::string(MCP_SDK_DIR) + "/run-sdk.sh '" + MCP_SDK_WORK + "' '" + proc.BaseURL() +
                          "/api/v1/mcp' '" + admin + "'";
  std::string output;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Called only after the output is read to its end; it returns a wait status, which has to be
  // unpacked before the exit code can be compared.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 means skipped and has to be tested before the check for 0, which would report it
  // as a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "node or the SDK packages are not to be had";
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;
  auto got = json::Parse(output);
  ASSERT_TRUE(got) << output;
  EXPECT_EQ((*got)["server"]["name"], "vantri-caldrin-mcp");
  // Arrays compare in order, so the names must arrive exactly in this alphabetical sequence.
  EXPECT_EQ((*got)["tools"], Json::parse(R"(["execute_action","get_dataset","get_metric","query_objects","search_objects"])"));
  EXPECT_EQ((*got)["rows"], 2);
  EXPECT_EQ((*got)["first"], Json::parse(R"({"key":"sdk-e2e-key-1","status":"success"})"));
  // The second call with the same key is answered "replayed", which tells it apart from a second
  // execution reporting "success".
  EXPECT_EQ((*got)["again"], Json::parse(R"({"key":"sdk-e2e-key-1","status":"replayed"})"));
  EXPECT_EQ((*got)["metric_error"], -32002);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
