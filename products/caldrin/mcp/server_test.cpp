/*
 * Checks the MCP server from its construction up to its transports, with the recording fakes in
 * place of the real collaborators. ServerTest builds an enabled server over fresh fakes for each
 * test and sends messages straight to ServeRPC or through RunStdio. HandlerTest adds a router and
 * a listening HTTP server on top and talks to them with a real client. After the calls, the tests
 * read the fakes' records to see what the tools asked for and what was audited.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "products/caldrin/mcp/mcp.h"
#include "products/caldrin/mcp/mcp_testing.h"

namespace vantri::caldrin::mcp {
namespace {

using testing::CallMessage;

// The default caller; the audit test expects its id in the recorded events.
const UserSession kUser{"u-1", "ana", false};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configured UserID matters to the stdio transport alone; ServeRPC runs as the user it is
    // handed.
    auto s = NewServer({.Enabled = true, .UserID = "svc"}, fakes.deps());
    ASSERT_TRUE(s);
    srv = *s;
  }
  // Not for notifications, whose empty answer is not JSON. A bad answer is recorded as a failure
  // and comes back as a null Json, because ASSERT macros cannot be used in a function that returns
  // a value.
  Json call(const std::string& msg, const UserSession& user = kUser) {
    std::string out = srv->ServeRPC(ctx::Background(), msg, user);
    auto j = json::Parse(out);
    EXPECT_TRUE(j) << out;
    return j ? *j : Json();
  }
  testing::Fakes fakes;
  std::shared_ptr<Server> srv;
};

TEST(NewServer, DisabledMissingAndDefaults) {
  testing::Fakes fakes;
  // The default Config is disabled, so it is refused although all collaborators are present.
  auto off = NewServer({}, fakes.deps());
  ASSERT_FALSE(off);
  // Compares with the constant itself, which is how a caller can tell "switched off" from a real
  // failure.
  EXPECT_EQ(off.error(), ErrDisabled);
  EXPECT_EQ(ErrorText(off.error()), "mcp server is disabled (caldrin.mcp.enabled=false)");
  Deps partial = fakes.deps();
  // Clears one required port in a copy of the Deps; the fakes themselves stay as they are for the
  // last case.
  partial.Datasets = nullptr;
  auto missing = NewServer({.Enabled = true}, partial);
  ASSERT_FALSE(missing);
  auto q = ierr::AsQuendel(missing.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail, "mcp server deps 未完全装配（Ontology/Semantic/Search/Metrics/Executor/Datasets 必填）");
  auto ok = NewServer({.Enabled = true}, fakes.deps());
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Name(), "vantri-caldrin-mcp");
  EXPECT_EQ((*ok)->Version(), "v5-stage5-b7-3");
}

TEST_F(ServerTest, EnvelopesIdsAndProtocolErrors) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\u0041","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u0041","result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":)",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\"","data":{"http_status":400,"code":"INVALID_REQUEST"}}})"},
      // A wrong version is answered even for a notification.
      {R"({"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\"","data":{"http_status":400,"code":"INVALID_REQUEST"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: Ping","data":{"http_status":404,"code":"METHOD_NOT_FOUND"}}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},
  };
  // Whole texts are compared, so the order of the members counts too. Broken JSON and a batch are
  // refused without an id, but a method of the wrong type still gets its id 3 back.
  for (const auto& tc : cases) EXPECT_EQ(srv->ServeRPC(ctx::Background(), tc.msg, kUser), tc.want) << tc.msg;
}

TEST_F(ServerTest, InitializeAndToolList) {
  // The client asks for version "1999" and the server still answers with its own.
  Json init = call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})");
  EXPECT_EQ(json::Write(init["result"]),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"vantri-caldrin-mcp","version":"v5-stage5-b7-3"},"instructions":"Vantri Quelmora MCP Server：语义检索/对象查询/指标/Action 写路径/数据集。"})");
  Json list = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["description"].is_string());
  }
  // The list is sorted by name, which puts query_objects at index 3 for the schema checks below.
  EXPECT_EQ(names, (std::vector<std::string>{"execute_action", "get_dataset", "get_metric", "query_objects",
                                              "search_objects"}));
  EXPECT_EQ(json::Write(list["result"]["tools"][3]["inputSchema"]["properties"]["limit"]),
            R"({"type":"integer","description":"返回行数（默认 100，强制上限 200）","minimum":1,"maximum":200})");
  EXPECT_EQ(list["result"]["tools"][3]["inputSchema"]["required"], Json::array({"object_type"}));
}

TEST_F(ServerTest, CallLookupParamsAndUser) {
  // An empty message means that only the code is checked. Missing params read as an empty name and
  // end as an unknown tool (-32601), while a numeric name or a list of arguments is an invalid
  // parameter (-32602).
  struct Case {
    std::string msg;
    UserSession user;
    int code;
    std::string message;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", kUser, -32601,
       "unknown tool: nope"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", kUser, -32601, "unknown tool: "},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", kUser, -32602, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_metric","arguments":[1]}})", kUser,
       -32602, ""},
      {CallMessage(" get_metric ", R"({"metric_name":"m"})"), {}, -32001,
       "缺少会话用户（stdio 需 --user 绑定服务账号；HTTP 需 JWT 鉴权）"},
  };
  for (const auto& tc : cases) {
    Json r = call(tc.msg, tc.user);
    EXPECT_EQ(r["error"]["code"], tc.code) << tc.msg;
    if (!tc.message.empty()) {
      EXPECT_EQ(r["error"]["message"], tc.message) << tc.msg;
    }
  }
  Json no_user = call(CallMessage("get_metric", R"({"metric_name":"m"})"), {});
  EXPECT_EQ(no_user["error"]["data"]["http_status"], 401);
  EXPECT_TRUE(std::string(no_user["error"]["data"]["trace_id"]).starts_with("mcp_"));
  // The call was refused before the handler ran and before the audit, so neither fake has a
  // record.
  EXPECT_TRUE(fakes.metrics->asked.empty());
  EXPECT_TRUE(fakes.audit->Events().empty());

  // The blanks around the name are deliberate: the lookup has to trim them.
  Json ok = call(CallMessage(" get_metric ", R"({"metric_name":"m"})"));
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["isError"], false);
  EXPECT_EQ(ok["result"]["content"][0]["type"], "text");
  // The tool's result is JSON inside a string, so it needs a parse of its own.
  auto text = json::Parse(std::string(ok["result"]["content"][0]["text"]));
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["metric"]["name"], "m");
  // FakeMetrics puts a warning into each answer, so the missing key shows that the tool leaves
  // warnings out.
  EXPECT_FALSE(text->contains("warnings"));
}

TEST_F(ServerTest, ToolErrorsMapByStatusOfADirectCodedErrorAndAreAudited) {
  // The arguments are detail, code and status, in that order; the detail becomes the error's
  // message and the code goes into its data.
  auto coded = [](int status) -> Error { return std::make_shared<const ierr::QuendelError>("d", "C", status); };
  // Here code is the JSON-RPC number and status the HTTP one in the error data; a coded 404 gives
  // -32004 and 404, but wrapped in another error it gives -32603 and 500.
  struct Case {
    Error err;
    int code, status;
    std::string message, data_code;
  } cases[] = {
      {coded(403), -32001, 403, "d", "C"}, {coded(404), -32004, 404, "d", "C"},
      {coded(409), -32003, 409, "d", "C"}, {coded(400), -32002, 400, "d", "C"},
      {coded(422), -32002, 422, "d", "C"}, {coded(401), -32000, 401, "d", "C"},
      {coded(429), -32000, 429, "d", "C"}, {coded(500), -32603, 500, "d", "C"},
      {coded(503), -32603, 503, "d", "C"}, {NewError("boom"), -32603, 500, "boom", "INTERNAL_SERVER_ERROR"},
      // Wrapping a coded error hides its status.
      {Wrap("outer: ", coded(404)), -32603, 500, "outer: C: d", "INTERNAL_SERVER_ERROR"},
  };
  // Gives type 3 the action "close", so that a call naming no object type still gets as far as the
  // executor.
  fakes.ontology->actions[3] = {"close"};
  for (const auto& tc : cases) {
    // A set outcome takes precedence over the fake's own replies, so each case gets exactly its
    // error.
    fakes.executor->next = writepath::Outcome{std::nullopt, tc.err};
    Json r = call(CallMessage("execute_action", R"({"action":"close"})"));
    EXPECT_EQ(r["error"]["code"], tc.code) << tc.message;
    EXPECT_EQ(r["error"]["message"], tc.message);
    EXPECT_EQ(r["error"]["data"]["http_status"], tc.status);
    EXPECT_EQ(r["error"]["data"]["code"], tc.data_code);
    EXPECT_TRUE(std::string(r["error"]["data"]["trace_id"]).starts_with("mcp_"));
  }
  auto events = fakes.audit->Events();
  // One event for each case: a failing call is audited too, and just once.
  ASSERT_EQ(events.size(), std::size(cases));
  EXPECT_EQ(events[0].result, "error");
  EXPECT_EQ(events[0].event_type, "MCP_TOOL_CALL");
  EXPECT_EQ(events[0].step_type, "MCP_TOOL_CALL");
  EXPECT_EQ(events[0].ref_type, "execute_action");
  EXPECT_EQ(events[0].user_id, "u-1");
  // The trace id appears both as the event's reference and in its details, so the two must agree.
  EXPECT_EQ(events[0].ref_id, events[0].details["trace_id"]);
}

TEST_F(ServerTest, AuditMasksSecretsAtEveryDepthAndTheToolSeesThemPlain) {
  fakes.ontology->actions[3] = {"close"};
  // The secrets sit at the top level, inside an object and inside a list, one of them spelled with
  // a capital T. The number 12.50 must keep its last zero, since arguments hold numbers as their
  // exact text.
  Json r = call(CallMessage(
      "execute_action", R"({"action":"close","password":"p1","params":{"api_key":"k1","rows":[{"Token":"t"}],"n":12.50}})"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto events = fakes.audit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, "success");
  EXPECT_EQ(json::Write(events[0].details),
            R"({"tool":"execute_action","trace_id":")" + std::string(events[0].ref_id) +
                R"(","arguments":{"action":"close","password":"***","params":{"api_key":"***","rows":[{"Token":"***"}],"n":12.50}}})");
  ASSERT_EQ(fakes.executor->asked.size(), 1u);
  // Masking must work on the audit's own copy; were it done in place, the executor would receive
  // "***" instead of "k1".
  EXPECT_EQ(fakes.executor->asked[0].Params["api_key"], "k1");
  EXPECT_EQ(fakes.executor->asked[0].Params["rows"][0]["Token"], "t");
}

TEST_F(ServerTest, StdioServesLinesInOrder) {
  // Mixes in an empty line, a line of two blanks and a notification, and leaves the last message
  // without a line end. Only ids 1 and 2 may produce output.
  std::istringstream in("\n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n  \n"
                        R"({"jsonrpc":"2.0","method":"ping"})" "\n"
                        + CallMessage("get_metric", R"({"metric_name":"m"})", 2));
  std::ostringstream out;
  ASSERT_TRUE(srv->RunStdio(ctx::Background(), in, out));
  std::istringstream lines(out.str());
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(second.starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << second;
  // No third line: the blank lines and the notification were passed over silently.
  EXPECT_FALSE(std::getline(lines, rest));
  // The service user runs the calls.
  ASSERT_EQ(fakes.metrics->asked.size(), 1u);
  EXPECT_EQ(fakes.metrics->asked[0].UserID, "svc");

  // Without a service user the transport refuses to start: even a valid ping waiting in the input
  // gets no answer.
  Server anonymous({.Enabled = true}, fakes.deps());
  std::istringstream ping(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::ostringstream none;
  auto refused = anonymous.RunStdio(ctx::Background(), ping, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorText(refused.error()), "mcp stdio 需要 --user 显式绑定服务账号（禁止匿名调用）");
  EXPECT_EQ(none.str(), "");

  // One byte over the cap, 4194305 blanks. The line ends the transport with an error, although a
  // short blank line is merely skipped.
  std::istringstream huge(std::string(kMaxMessage + 1, ' ') + "\n");
  std::ostringstream sink;
  EXPECT_FALSE(srv->RunStdio(ctx::Background(), huge, sink));
}

// Runs the same server behind a real listener, so that status codes, headers and streaming are
// tested as a client sees them.
class HandlerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    router = std::make_unique<http::Router>();
    // Takes the user from a plain header in place of real authentication; without the header the
    // UserID is empty and the handler answers 401.
    auto resolver = [](const http::Context& c) { return UserSession{c.Header("X-User"), "", false}; };
    router->Handle("POST", "/mcp", srv->Handler(resolver));
    // PUT is routed on purpose, so that the handler's own 405 is tested.
    router->Handle("PUT", "/mcp", srv->Handler(resolver));
    router->Handle("GET", "/mcp/", srv->Handler(resolver));
    // Doubles the router's body limit to 8 MiB, so that a body just over the message cap reaches
    // the handler and meets the handler's own limit.
    router->Group("/big").SetBodyLimit(kMaxMessage * 2).POST("/mcp", srv->Handler(resolver));
    // Port 0 lets the system choose a free port, so base can be put together only after Start.
    http_ = std::make_unique<http::Server>(*router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(http_->Start());
    base = "http://127.0.0.1:" + std::to_string(http_->Port());
  }
  void TearDown() override { (void)http_->Stop(); }
  // An empty user sends no X-User header at all. When the request itself fails, the failure is
  // recorded and a blank response comes back, so callers can go on with their checks.
  http::Response send(std::string method, std::string path, std::string body, std::string user = "u-1",
                      http::Headers extra = {}) {
    if (!user.empty()) extra.push_back({"X-User", user});
    auto r = client.Do(ctx::Background(), {.method = std::move(method), .url = base + path, .headers = extra,
                                           .body = std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    return r ? *r : http::Response{};
  }
  std::unique_ptr<http::Router> router;
  // Built from *router and declared after it, so it is destroyed first.
  std::unique_ptr<http::Server> http_;
  http::Client client;
  std::string base;
};

TEST_F(HandlerTest, JsonRpcOverHttp) {
  auto ping = send("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(ping.Header("Content-Type"), "application/json");
  // ServeRPC returns an empty text for a notification, which the transport turns into 202 without
  // a body.
  auto note = send("POST", "/mcp", R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // The user is demanded before the message is looked at: a ping needs none in ServeRPC, yet here
  // it gets 401 in plain text, not a JSON-RPC error.
  auto anonymous = send("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "unauthorized: missing user (JWT 鉴权)\n");
  auto put = send("PUT", "/mcp", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.Header("Allow"), "POST, GET");
  EXPECT_EQ(put.body, "method not allowed\n");
  // A body past the cap is cut and fails to decode.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(kMaxMessage, 'x') + "\"}";
  // The padding alone fills the cap, so the cut loses the closing quote and brace and leaves
  // unfinished JSON. The refusal travels in the body, while the HTTP status stays 200.
  auto cut = send("POST", "/big/mcp", big);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.find(R"("code":-32700)") != std::string::npos, true) << cut.body.substr(0, 200);
}

TEST_F(HandlerTest, EventStreamAnnouncesTheEndpoint) {
  std::vector<std::string> lines;
  auto r = client.Stream(ctx::Background(),
                         {.method = "GET",
                          .url = base + "/mcp/",
                          .headers = {{"X-User", "u-1"}, {"Accept", "text/event-stream"}}},
                         [&](std::string_view line) {
                           lines.emplace_back(line);
                           // Returning false at the third line ends the stream, which would
                           // otherwise stay open and send pings.
                           return lines.size() < 3;
                         });
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->Header("X-Accel-Buffering"), "no");
  // The blank line closes the event. The announced path is /mcp, although the stream was opened at
  // /mcp/.
  EXPECT_EQ(lines, (std::vector<std::string>{"event: endpoint", "data: /mcp", ""}));
  auto anonymous = send("GET", "/mcp/", "", "", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace vantri::caldrin::mcp
