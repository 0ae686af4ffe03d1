// The local tool endpoint of the real ostrel program: the official MCP
// client over the address the program writes to data/tandrel_endpoint,
// curl for the refusals, and a fake hub for the outbound connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "products/ostrel/tandrel/server.h"
#include "testing/fake_hub.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "e2e-Tandrel-admin-5521";

// Wraps s in single quotes for the shell. A quote inside s closes the string, adds an escaped
// quote and opens the string again, so a'b becomes 'a'\''b'. JSON bodies and URLs thus reach curl
// unchanged.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Holds one ostrel process per test, with the listen address, endpoint URL and token that belong
// to its latest launch. A test calls start first, because Post and the token checks read those
// members.
class TandrelE2E : public ::testing::Test {
 protected:
  // The log is printed for a failed test only, and before the process is killed. Kill also ends
  // the program when an ASSERT left the test before its own Terminate.
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }
  // The text of tandrel_section continues the tandrel mapping, so its lines need a two-space
  // indent. The text of more follows as further top-level sections and starts at column zero.
  void start(const std::string& tandrel_section, const std::string& more = "") {
    auto port = FreePort();
    ASSERT_TRUE(port);
    listen = "127.0.0.1:" + std::to_string(*port);
    auto started = proc.Start({.extra_config = "tandrel:\n  local_listen: \"" + listen + "\"\n" + tandrel_section + more,
                               .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    const auto file = proc.WorkDir() / "data" / "tandrel_endpoint";
    // Start waits for the health route, which says nothing about this file, so its appearance is
    // polled for separately.
    ASSERT_TRUE(vantri::testing::Eventually([&] { return std::filesystem::exists(file); }, 20s));
    std::ifstream in(file);
    std::getline(in, endpoint);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, because the
    // URL in it carries the access token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(endpoint.starts_with("http://" + listen + "/mcp/")) << endpoint;
    // The token is the text after the last slash, so the endpoint must end with it. Its length of
    // 32 is also that of the wrong, all-zero token tried in the refusal cases.
    token = endpoint.substr(endpoint.rfind('/') + 1);
    ASSERT_EQ(token.size(), 32u);
  }
  // Returns the body followed by a newline and the HTTP status, so an empty body with status 202
  // reads as a newline and 202. The code argument receives the result of the shell command, not
  // the HTTP status. Whatever goes into args must already be quoted for the shell.
  std::string Curl(const std::string& args, int* code = nullptr) {
    std::string out;
    int rc = vantri::testing::RunShell("curl -sS -m 30 -o - -w '\\n%{http_code}' " + args, &out);
    if (code) *code = rc;
    return out;
  }
  // The result still ends with the status line that Curl adds, so a caller that parses the JSON
  // has to cut it off first.
  std::string Post(const std::string& body, const std::string& headers = "-H 'Content-Type: application/json'") {
    return Curl("-X POST " + headers + " --data-binary " + Quote(body) + " " + Quote(endpoint));
  }
  OstrelProcess proc;
  std::string listen, endpoint, token;
};

// The order counts: the client runs before the audit check, which looks for a datasource_list
// call, and nothing between the two makes one.
TEST_F(TandrelE2E, OfficialClientAndRefusals) {
  start("  as_user: \"admin\"\n");
  // The token is in the file only, never in the log.
  EXPECT_EQ(proc.Log().find(token), std::string::npos);
  EXPECT_NE(proc.Log().find("Tandrel 本地 MCP 服务已启动"), std::string::npos);

  std::string out;
  int rc = vantri::testing::RunShell(std::string(MCP_CLIENT_RUN) + " " + Quote(MCP_CLIENT_WORK) + " " + Quote(endpoint),
                                     &out);
  // Exit code 77 skips the test and gives the client's output as the reason; any other nonzero
  // code fails it.
  if (rc == 77) GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out;
  // Only the last line of output is parsed as JSON. Trimming comes first, because a final newline
  // would otherwise make the last line empty.
  std::string last_line(text::TrimSpace(out));
  if (auto nl = last_line.find_last_of('\n'); nl != std::string::npos) last_line = last_line.substr(nl + 1);
  auto seen = json::Parse(last_line);
  ASSERT_TRUE(seen) << out;
  EXPECT_EQ((*seen)["server"], Json::parse(R"({"name":"vantri-ostrel-tandrel-mcp","version":"v5-p1-local"})"));
  EXPECT_EQ((*seen)["instructions"], "Vantri OSTREL Tandrel 本地 MCP：数据源/NLQ 查数/工作流。");
  // Arrays compare element by element, so a changed order of tools fails here just like a missing
  // one.
  EXPECT_EQ((*seen)["tools"], Json::parse(R"([{"name":"datasource_list","required":[]},
    {"name":"nlq_chat","required":["query"]},{"name":"workflow_execution_detail","required":["execution_id"]},
    {"name":"workflow_executions","required":[]},{"name":"workflow_list","required":[]},
    {"name":"workflow_run","required":["workflow_id"]}])"));
  EXPECT_EQ((*seen)["call"]["isError"], false);
  const Json& listed = (*seen)["call"]["result"];
  // This check is fatal so that items[0] is read only after count has reported at least one entry.
  ASSERT_GE(listed["count"].get<int>(), 1) << listed.dump();
  EXPECT_EQ(listed["items"][0]["name"], "ostrel_demo_warehouse");
  EXPECT_FALSE(listed["items"][0].contains("connection_config"));
  // JSON-RPC reserves -32602 for invalid params; here a limit outside 1 to 200 causes it.
  EXPECT_EQ((*seen)["refused"]["code"], -32602);
  EXPECT_NE((*seen)["refused"]["message"].get<std::string>().find("参数 limit 取值需在 1~200 之间"), std::string::npos);

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string url = Quote(endpoint);
  // Pairs curl arguments with the entire expected output, body and status in one string. The
  // plain-text refusals end in a newline of their own, hence two newlines before the status, while
  // the JSON errors and the empty 202 answer have just one.
  struct Case {
    std::string args, answer;
  } cases[] = {
      {"-H 'Host: evil.example' " + url, "forbidden: local endpoint only\n\n403"},
      {"-H 'Origin: http://evil.example' " + url, "forbidden: cross-origin access denied\n\n403"},
      {Quote("http://" + listen + "/mcp/" + std::string(32, '0')), "not found: invalid mcp endpoint token\n\n404"},
      {Quote("http://" + listen + "/mcp"),
       "not found: mcp endpoint requires access token, see server startup log (/mcp/<token>)\n\n404"},
      {"-X PUT " + url, "method not allowed\n\n405"},
      {"-X POST -H 'Content-Type: text/plain' --data-binary " + Quote(ping) + " " + url,
       "unsupported media type: application/json required\n\n415"},
      {"-X POST -H 'Content-Type: application/json' --data-binary " +
           Quote(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + " " + url,
       "\n202"},
      {"-X POST -H 'Content-Type: application/json' --data-binary '{' " + url,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})"
       "\n200"},
      {"-X POST -H 'Content-Type: application/json' --data-binary " +
           Quote(R"({"jsonrpc":"1.0","id":"a","method":"ping"})") + " " + url,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\"","data":{"http_status":400,"code":"INVALID_REQUEST"}}})"
       "\n200"},
  };
  // Faults in the HTTP request itself (Host, Origin, token, method, media type) give a 4xx status.
  // Faults in the JSON-RPC message give 200 with the error in the body, and the notification,
  // which has no id to answer, gives 202.
  for (const auto& tc : cases) EXPECT_EQ(Curl(tc.args), tc.answer) << tc.args;
  std::string allow;
  // Curl returns no headers, so this request is made apart: -D - writes the headers to standard
  // output and -o /dev/null drops the body.
  vantri::testing::RunShell("curl -sS -m 30 -o /dev/null -D - -X PUT " + url, &allow);
  EXPECT_NE(allow.find("Allow: GET, POST"), std::string::npos) << allow;

  // The calls are audited as the administrator.
  http::Client client;
  auto login = client.DoJSON(ctx::Background(), "POST", proc.BaseURL() + "/api/v1/auth/login",
                             Json{{"username", "admin"}, {"password", kAdminPassword}});
  ASSERT_TRUE(login);
  const std::string admin = (*login->JSON())["token"];
  auto logs = client.Do(ctx::Background(), {.url = proc.BaseURL() + "/api/v1/audit/logs?event_type=TDL_MCP_TOOL_CALL",
                                            .headers = {{"Authorization", "Bearer " + admin}}});
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->body.find("datasource_list"), std::string::npos) << logs->body;

  // The workflow tools use the workflow service.
  auto made = client.Do(ctx::Background(),
                        http::Request::JSON("POST", proc.BaseURL() + "/api/v1/workflows",
                                            Json{{"name", "mcp-flow"},
                                                 {"definition", Json::parse(R"({"nodes":[{"id":"t","type":"trigger"}],"edges":[]})")},
                                                 {"trigger_config", Json::object()}},
                                            {{"Authorization", "Bearer " + admin}}));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string id = (*made->JSON())["data"]["id"];
  auto pub = client.Do(ctx::Background(), {.method = "POST", .url = proc.BaseURL() + "/api/v1/workflows/" + id + "/publish",
                                           .headers = {{"Authorization", "Bearer " + admin}}});
  ASSERT_TRUE(pub && pub->status == 200);
  // Unwraps a tools/call reply. It cuts the status line after the last newline, then parses the
  // JSON that result.content[0].text holds as a string. A reply without result is returned whole,
  // which is how the unknown execution below can be checked through its error member.
  auto tool = [&](const std::string& name, const Json& args) {
    std::string out = Post(json::Write(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                                            {"params", Json{{"name", name}, {"arguments", args}}}}));
    auto j = json::Parse(out.substr(0, out.rfind('\n')));
    EXPECT_TRUE(j) << out;
    if (!j || !j->contains("result")) return j ? *j : Json();
    return *json::Parse((*j)["result"]["content"][0]["text"].get<std::string>());
  };
  Json flows = tool("workflow_list", Json::object());
  // The work folder is fresh and one workflow was created above, so the total is exactly one.
  EXPECT_EQ(flows["total"], 1) << flows.dump();
  EXPECT_EQ(flows["items"][0]["name"], "mcp-flow");
  // The flow has a trigger node and nothing else, and the reply to the call is expected to report
  // it as completed already.
  Json run = tool("workflow_run", Json{{"workflow_id", id}, {"params", Json{{"n", 1}}}});
  EXPECT_EQ(run["status"], "completed") << run.dump();
  Json detail = tool("workflow_execution_detail", Json{{"execution_id", run["execution_id"]}});
  EXPECT_EQ(detail["execution"]["id"], run["execution_id"]) << detail.dump();
  Json listed_runs = tool("workflow_executions", Json{{"workflow_id", id}});
  EXPECT_EQ(listed_runs["total"], 1) << listed_runs.dump();
  Json missing = tool("workflow_execution_detail", Json{{"execution_id", "no-such-run"}});
  EXPECT_EQ(missing["error"]["code"], -32004) << missing.dump();
  EXPECT_EQ(missing["error"]["message"], "执行记录不存在");
  // Exit code 0 checks an orderly shutdown, which the Kill in TearDown would not reveal.
  EXPECT_EQ(proc.Terminate(), 0);
}

// An as_user that matches no account does not stop the program from starting or writing its
// endpoint file; the refusal comes as a JSON-RPC error when a tool is called.
TEST_F(TandrelE2E, UnknownUserIsRefused) {
  start("  as_user: \"nobody_here\"\n");
  const std::string answer =
      Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"datasource_list"}})");
  EXPECT_NE(answer.find(R"("code":-32001,"message":"缺少会话用户（本地 MCP 需绑定 as_user；Hub 转发需注入 Tandrel 用户）")"),
            std::string::npos)
      << answer;
  EXPECT_EQ(proc.Terminate(), 0);
}

// Follows the hub connection in order: registration and heartbeat, a relayed call, a cancelled
// wait, then replacement and a second registration. The final check expects exactly two
// connections, so an unplanned reconnect earlier on would upset it.
TEST_F(TandrelE2E, HubRegistersPingsRelaysCancelsAndReconnects) {
  // A heartbeat of one second keeps the wait for two pings short.
  vantri::testing::FakeHub hub({.heartbeat_sec = 1});
  vantri::testing::FakeLLM llm;
  ASSERT_TRUE(llm.Start());
  // Every model call takes a while, so a question holds the one slot.
  llm.SetDefault("/chat/completions", [](const vantri::testing::CapturedRequest&) {
    auto r = vantri::testing::FakeLLM::ChatReply("SELECT 1");
    r.delay = 4s;
    return r;
  });
  // With max_concurrent at 1, a second tool call has to wait for the first. The client key and the
  // query in hub_url are recognisable texts that the log is searched for at the end.
  start("  as_user: \"admin\"\n  max_concurrent: 1\n  client_key: \"ck-e2e-secret\"\n  instance_label: \"e2e\"\n"
        "  hub_url: \"" + hub.URL() + "?key=hidden\"\n",
        "llm:\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" + llm.BaseURL() + "\"\n");
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("ping") >= 2; }));
  // Registration has to be the very first frame, ahead of the pings already counted.
  EXPECT_EQ(hub.Frames()[0].text, R"({"type":"register","client_key":"ck-e2e-secret","label":"e2e","protocol":1})");

  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"list","message":{"jsonrpc":"2.0","id":1,"method":"tools/list"}})"));
  // Finds the message of the rpc_response with this request id. Null means that it has not
  // arrived, so the same lambda serves as wait condition and as getter; each call scans the frames
  // anew.
  auto response = [&](const std::string& id) {
    for (const auto& r : hub.Frames())
      if (r.frame.value("type", "") == "rpc_response" && r.frame.value("request_id", "") == id) return r.frame["message"];
    return Json();
  };
  ASSERT_TRUE(hub.WaitFor([&] { return !response("list").is_null(); }));
  EXPECT_EQ(response("list")["result"]["tools"].size(), 6u);

  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"slow","message":{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nlq_chat","arguments":{"query":"各城市销售额"}}}})"));
  // Once the model has been asked, the slow question holds the slot. Sending the next request
  // earlier could let it take the slot itself and finish normally.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !llm.Requests("/chat/completions").empty(); }, 20s));
  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"wait","message":{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"datasource_list"}}})"));
  ASSERT_TRUE(hub.WaitFor([&] {
    // The cancel goes out again on each check, so the test does not depend on the request having
    // started its wait before the first cancel arrives.
    hub.Send(R"({"type":"rpc_cancel","request_id":"wait","reason":"agent gone"})");
    return !response("wait").is_null();
  }));
  EXPECT_EQ(response("wait")["error"]["code"], -32000);
  // JSON-RPC leaves -32000 to the server's own use, so data.code is what tells this refusal from
  // others with the same number.
  EXPECT_EQ(response("wait")["error"]["data"]["code"], "CONCURRENCY_TIMEOUT");

  // Replaced by another instance: the program dials again after its wait.
  ASSERT_TRUE(hub.Send(R"({"type":"cancel","reason":"replaced"})"));
  // The 40 seconds leave room for the pause before the program dials again. Counting register
  // frames as well as connections shows that the new connection registered afresh.
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Connections() == 2 && hub.Count("register") == 2; }, 40s));
  // The log has to give the reason for the disconnect, yet contain neither the client key nor the
  // query part of the hub URL.
  const std::string log = proc.Log();
  EXPECT_NE(log.find("被 Hub 顶替下线（同 client_key 新实例接入，reason=replaced）"), std::string::npos);
  EXPECT_EQ(log.find("ck-e2e-secret"), std::string::npos);
  EXPECT_EQ(log.find("key=hidden"), std::string::npos);
  EXPECT_EQ(proc.Terminate(), 0);
}

// The peak resident memory of the running program, in MiB.
int64_t PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // VmHWM is the kernel's high-water mark of resident memory, in kB. Skipping six characters
    // passes the label, stoll ignores the blanks and stops before the unit, and the shift divides
    // by 1024: 204800 kB gives 200.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) >> 10;
  }
  // Reached when the status file cannot be opened or has no such line, as for a process that is
  // gone.
  return -1;
}

// Counts matches that do not overlap, because the search resumes behind the whole match: "aa" is
// found twice in "aaaaa". The text in what must not be empty, or the search would stay in place
// and not end.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Wide answers to a hub that has stopped reading: each nlq_chat answer is
// within the endpoint's bound, and once the answers waiting for the writer
// pass theirs the next call is refused as busy, unrun.
TEST_F(TandrelE2E, WideAnswersToAHubThatStopsReadingStayBounded) {
  vantri::testing::FakeHub hub;
  vantri::testing::FakeLLM llm;
  ASSERT_TRUE(llm.Start());
  // Every four customers (81 rows), each with a cell of 100,000 characters.
  llm.SetDefault("/chat/completions", [](const vantri::testing::CapturedRequest&) {
    const std::string ten = "'xxxxxxxxxx'";
    std::string wide = ten;
    // Each round turns every x into ten, so four rounds take the text from 10 characters to 100,
    // 1,000, 10,000 and 100,000. The model's reply stays short, since the database builds the long
    // text.
    for (int i = 0; i < 4; ++i) wide = "replace(" + wide + ", 'x', " + ten + ")";
    // Three customers joined four times give 3 x 3 x 3 x 3 = 81 rows, more than 8 million
    // characters per question before any cut.
    return vantri::testing::FakeLLM::ChatReply("<SQL>SELECT " + wide +
                                                " || a.customer_name AS note FROM customers a, customers b, customers c, customers d</SQL>"
                                               "<EXPLANATION>宽结果</EXPLANATION>");
  });
  // Rate limiting is off and only one question runs at a time against four slots, so neither limit
  // should refuse a question before the backlog does.
  start("  as_user: \"admin\"\n  max_concurrent: 4\n  client_key: \"ck-wide\"\n  hub_url: \"" + hub.URL() + "\"\n",
        "llm:\n  rate_limit:\n    enabled: false\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" +
            llm.BaseURL() + "\"\n");
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  // Taken before the answers pile up, as the base for the peak printed later; neither figure is
  // asserted.
  const int64_t at_start = PeakMiB(proc.Pid());
  // From here the hub takes nothing off the connection, so finished answers have to wait inside
  // the program.
  hub.PauseReading(true);
  // No response can be seen at the hub while it is paused, so progress is read from two log texts:
  // one for a finished question and one for a refusal.
  const std::string busy = "Tandrel Hub 应答积压，新请求按繁忙拒绝", done = "NLQ query completed";
  int sent = 0;
  // One question at a time, each answered before the next is sent.
  while (Occurrences(proc.Log(), busy) == 0 && sent < 40) {
    const std::string id = std::to_string(sent);
    if (!hub.Send(R"({"type":"rpc_request","request_id":"w)" + id + R"(","message":{"jsonrpc":"2.0","id":)" + id +
                  R"(,"method":"tools/call","params":{"name":"nlq_chat","arguments":{"query":"宽结果"}}}})")) {
      ADD_FAILURE() << "the hub's connection ended after " << sent << " questions";
      break;
    }
    ++sent;
    ASSERT_TRUE(vantri::testing::Eventually(
        [&] {
          // One reading of the log serves both counts. A finished question raises done to sent,
          // while a refused one is not run and ends the wait through busy instead.
          const std::string log = proc.Log();
          return Occurrences(log, done) >= static_cast<size_t>(sent) || Occurrences(log, busy) > 0;
        },
        60s));
  }
  std::cout << "questions " << sent << ", peak resident memory " << at_start << " MiB at the start, "
            << PeakMiB(proc.Pid()) << " MiB after them\n";
  EXPECT_EQ(Occurrences(proc.Log(), busy), 1u);
  hub.PauseReading(false);
  // Each question needs its response once reading resumes, the refused one included; a lost answer
  // would leave the count below sent.
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == sent; }, 60s));
  int refused = 0;
  for (const auto& r : hub.Frames()) {
    if (r.frame.value("type", "") != "rpc_response") continue;
    const Json& m = r.frame["message"];
    if (m.contains("error")) {
      EXPECT_EQ(m["error"]["code"], -32000) << r.text.substr(0, 300);
      ++refused;
      continue;
    }
    const std::string text = m["result"]["content"][0]["text"].get<std::string>();
    // The size is that of the decoded text, not of the frame, which is longer through its envelope
    // and JSON escapes.
    EXPECT_LE(text.size(), tandrel::kMaxChatAnswerBytes);
    // The answer must still be valid JSON after the cut. A failed parse gives an empty Json, whose
    // truncated member is not true.
    EXPECT_EQ(json::Parse(text).value_or(Json())["truncated"], true) << text.substr(0, 300);
  }
  EXPECT_EQ(refused, 1);
}

// The local endpoint bound to an account without a role: the question
// tool and the workflow run tool refuse, as chat and the run route do,
// before any model call.
TEST_F(TandrelE2E, AnAccountWithoutARoleAsksNoModelThroughTheTool) {
  vantri::testing::FakeLLM llm;
  ASSERT_TRUE(llm.Start());
  // The model is ready to answer, so an empty request list later means that nobody asked it, not
  // that asking failed.
  llm.SetDefault("/chat/completions",
                 [](const vantri::testing::CapturedRequest&) { return vantri::testing::FakeLLM::ChatReply("SELECT 1"); });
  const std::string model_section =
      "llm:\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" + llm.BaseURL() + "\"\n";
  // In this first launch as_user names an account that does not exist yet; the run serves to
  // register it and to prepare the workflow.
  start("  as_user: \"tandrel_stranger\"\n", model_section);
  http::Client client;
  // Returns the status with the parsed body. A failed request is recorded and gives status 0 with
  // a null body, so the status checks of the callers fail as well.
  auto post = [&](const std::string& path, const Json& body, const std::string& bearer = "") {
    http::Request req{.method = "POST", .url = proc.BaseURL() + path, .headers = {{"Content-Type", "application/json"}},
                      .body = json::Write(body)};
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << path;
    return res ? std::make_pair(res->status, json::Parse(res->body).value_or(Json())) : std::make_pair(0, Json());
  };
  auto reg = post("/api/v1/auth/register", Json{{"username", "tandrel_stranger"}, {"password", "Strange-pass-1"}});
  ASSERT_EQ(reg.first, 201) << reg.second;
  // A published workflow with a model node.
  auto login = post("/api/v1/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}});
  ASSERT_EQ(login.first, 200) << login.second;
  const std::string admin = login.second["token"];
  auto made = post("/api/v1/workflows",
                   Json{{"name", "spender"},
                        {"definition",
                         {{"nodes", {{{"id", "g"}, {"type", "ai_generate"}, {"config", {{"prompt_template", "写一段话"}}}}}}}}},
                   admin);
  ASSERT_EQ(made.first, 201) << made.second;
  const std::string wf = made.second["data"]["id"];
  ASSERT_EQ(post("/api/v1/workflows/" + wf + "/publish", Json::object(), admin).first, 200);
  // The endpoint binds its user at start.
  ASSERT_EQ(proc.Terminate(), 0);
  // Since start waits only until this file exists, a leftover would satisfy it at once, and the
  // address and token of the first run could be read in place of the new ones.
  std::filesystem::remove(proc.WorkDir() / "data" / "tandrel_endpoint");
  // The second launch works in the same folder, so the account and the published workflow from the
  // first run are there, and as_user now names a real account without a role.
  start("  as_user: \"tandrel_stranger\"\n", model_section);
  const std::string answer = Post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nlq_chat","arguments":{"query":"各城市销售额"}}})");
  EXPECT_NE(answer.find("未被授予任何角色"), std::string::npos) << answer;
  EXPECT_TRUE(llm.Requests().empty()) << answer;
  const std::string ran = Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"workflow_run","arguments":{"workflow_id":")" +
                               wf + R"("}}})");
  EXPECT_NE(ran.find("未被授予任何角色"), std::string::npos) << ran;
  EXPECT_TRUE(llm.Requests().empty()) << ran;
  EXPECT_EQ(proc.Terminate(), 0);
}

// A test that names no address still gets a tool endpoint of its own: on
// a free loopback port, never on an installation's 18080-18085.
TEST(TandrelE2EPorts, ALaunchWithoutAnAddressListensOnAFreePort) {
  OstrelProcess proc;
  // Neither the environment nor the configuration names an address here, so OstrelProcess::Start
  // picks the port and passes it through kToolListenEnv.
  auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
  ASSERT_TRUE(started) << started.error()->Error();
  const auto file = proc.WorkDir() / "data" / "tandrel_endpoint";
  ASSERT_TRUE(vantri::testing::Eventually([&] { return std::filesystem::exists(file); }, 20s)) << proc.LogTail();
  std::string endpoint;
  std::getline(std::ifstream(file), endpoint);
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
  // The conversion stops at the slash after the port, so the path and token behind it do no harm.
  const int port = std::stoi(endpoint.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_TRUE(port < 18080 || port > 18085) << endpoint;
  // The tool endpoint needs a listener of its own, apart from the port of the main HTTP server.
  EXPECT_NE(port, proc.Port());
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
