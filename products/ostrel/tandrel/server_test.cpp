/*
 * Drives Server::ServeRPC with raw message texts against fake collaborators and checks both the
 * answers and what the fakes recorded. Most tests share a fixture whose server knows one stored
 * user; the last two build their own dependencies. The cases run from the envelope and ids through
 * user admission, error codes, auditing and the slot limit to the argument rules and the size
 * bounds of chat answers. Tests steer a fake first, send a message, then read the answer and the
 * fake's records.
 */
#include "products/ostrel/tandrel/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "products/ostrel/tandrel/tandrel_testing.h"

namespace vantri::ostrel::tandrel {
namespace {

using testing::CallMessage;

// The id must match the caller stored in SetUp, or the tool calls made with this default user are
// refused with -32001.
const UserSession kUser{"u-1", "ana"};

// The fixture is built afresh for each test, so recorded calls and audit events start empty and
// may be counted exactly.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session user, as stored, holds a role.
    auto users = std::make_shared<testing::FakeUsers>();
    users->users.push_back(testing::StoredCaller("u-1", "ana", {"analyst"}));
    Deps deps = fakes.deps();
    // With Users set, the tests go through the directory lookup rather than the branch that takes
    // the session at its word.
    deps.Users = users;
    // Empty name and version select the defaults, which InitializeAndToolList checks by value.
    auto s = NewServer("", "", deps);
    ASSERT_TRUE(s);
    srv = *s;
  }
  // For messages that carry an id: a notification gives an empty text, which is not JSON and would
  // fail the expectation here. The raw answer is printed on failure.
  Json call(const std::string& msg, const UserSession& user = kUser, ctx::Context c = ctx::Background()) {
    std::string out = srv->ServeRPC(c, msg, user);
    auto j = json::Parse(out);
    EXPECT_TRUE(j) << out;
    return j ? *j : Json();
  }
  // The parsed text of a successful tools/call.
  Json toolResult(const Json& answer) {
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // EXPECT does not stop the test, so this return avoids indexing into a result that is not
    // there.
    if (!answer.contains("result")) return nullptr;
    EXPECT_EQ(answer["result"]["isError"], false);
    // The tool's own JSON sits as a string inside the answer, hence a second parse after the one
    // in call().
    return *json::Parse(answer["result"]["content"][0]["text"].get<std::string>());
  }
  // Outlives SetUp so that tests can change a fake's behaviour and read its records after the
  // server has been built.
  testing::Fakes fakes;
  std::shared_ptr<Server> srv;
};

TEST_F(ServerTest, EnvelopeAndIds) {
  // Both fragments begin after the place of the id, so a case can put "id":5 in front or leave the
  // id out.
  const std::string parse_error =
      R"("error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})";
  const std::string invalid =
      R"("error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\"","data":{"http_status":400,"code":"INVALID_REQUEST"}}})";
  // An absent id and a null id differ. Without an id a valid ping gets no answer, while "id":null
  // is answered with null. A message too broken to be accepted is answered even when it has no id.
  // An unknown method sent without an id yields an error in dispatch that ServeRPC then drops. The
  // last case has no params, which reads as an empty tool name; its error has no trace_id because
  // the lookup comes before one is made.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0",)" + parse_error},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", R"({"jsonrpc":"2.0",)" + parse_error},
      {"not json", R"({"jsonrpc":"2.0",)" + parse_error},
      {R"({"jsonrpc":2,"id":5,"method":"ping"})", R"({"jsonrpc":"2.0","id":5,)" + parse_error},
      {R"({"jsonrpc":"2.0","id":null,"method":7})", R"({"jsonrpc":"2.0",)" + parse_error},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,)" + invalid},
      {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,)" + invalid},
      {R"({"method":"ping"})", R"({"jsonrpc":"2.0",)" + invalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\u0041 b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u0041 b","result":{}})"},
      {R"({"jsonrpc":"2.0","id" : 12345678901234567890.50 ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1,"}"]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1,"}"]},"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: Ping","data":{"http_status":404,"code":"METHOD_NOT_FOUND"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32604,"message":"unknown tool: ","data":{"http_status":404,"code":"TOOL_NOT_FOUND"}}})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(srv->ServeRPC(ctx::Background(), tc.in, kUser), tc.out) << tc.in;
}

TEST_F(ServerTest, InitializeAndToolList) {
  // The client asks for protocol version "x" and still gets the server's own version, since
  // dispatch does not look at the params of initialize.
  Json init = call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})");
  EXPECT_EQ(init["result"], Json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},
    "serverInfo":{"name":"vantri-ostrel-tandrel-mcp","version":"v5-p1-local"},
    "instructions":"Vantri OSTREL Tandrel 本地 MCP：数据源/NLQ 查数/工作流。"})"));
  Json list = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"];
  // Filled in step, so names[i] and required[i] describe the same tool; the expected lists below
  // must keep that order.
  std::vector<std::string> names, required;
  for (const auto& t : list) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    for (const auto& [key, p] : t["inputSchema"]["properties"].items()) EXPECT_TRUE(p.contains("description")) << key;
    // A dash marks a schema without a required list, which keeps it apart from one with an empty
    // list.
    required.push_back(t["inputSchema"].contains("required") ? t["inputSchema"]["required"].dump() : "-");
  }
  // Tools come out in name order, so a new tool belongs at its sorted place here and in the list
  // below.
  EXPECT_EQ(names, (std::vector<std::string>{"datasource_list", "nlq_chat", "workflow_execution_detail",
                                             "workflow_executions", "workflow_list", "workflow_run"}));
  EXPECT_EQ(required, (std::vector<std::string>{"-", R"(["query"])", R"(["execution_id"])", "-", "-",
                                                R"(["workflow_id"])"}));
}

// The cases follow the order of checks in handleToolsCall: the shape of the params, then the tool
// name, then the user. The last one has both a padded name and no user; getting the user error
// shows that the name was trimmed and found first.
TEST_F(ServerTest, CallParamsAndUser) {
  struct Case {
    std::string params;
    UserSession user;
    int code;
    std::string message;
  } cases[] = {
      {R"({"name":5})", kUser, -32602, "invalid params: name must be a string"},
      {R"({"name":"datasource_list","arguments":[1]})", kUser, -32602, "invalid params: arguments must be an object"},
      {R"({"name":"nope"})", kUser, -32604, "unknown tool: nope"},
      {R"({"name":" datasource_list "})", {}, -32001,
       "缺少会话用户（本地 MCP 需绑定 as_user；Hub 转发需注入 Tandrel 用户）"},
  };
  for (const auto& tc : cases) {
    Json a = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + tc.params + "}", tc.user);
    EXPECT_EQ(a["error"]["code"], tc.code) << tc.params;
    EXPECT_EQ(a["error"]["message"], tc.message) << tc.params;
  }
  // Unlike the unknown-tool error, this refusal comes after the trace id has been made, so it
  // carries one.
  Json refused = call(CallMessage("datasource_list", nullptr), {});
  EXPECT_EQ(refused["error"]["data"]["http_status"], 401);
  EXPECT_TRUE(refused["error"]["data"]["trace_id"].get<std::string>().starts_with("tdl_"));
  // White space around the name is trimmed.
  Json ok = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":" datasource_list "}})");
  EXPECT_EQ(toolResult(ok), Json::parse(R"({"count":0,"items":[]})"));
}

// Runs the same call with a different failure from the workflow fake each time. The JSON-RPC code
// follows the HTTP status, while the status and the data code pass through unchanged. The wrapped
// case must answer "inner", not "outer: inner", because the message is the detail of the error
// found inside. The plain error has no status of its own and becomes 500.
TEST_F(ServerTest, ToolErrorsMapToCodes) {
  struct Case {
    Error err;
    int code, status;
    std::string message, data_code;
  } cases[] = {
      {ierr::New(ierr::ErrAuthentication, "who"), -32001, 401, "who", "AUTH_ERROR"},
      {ierr::New(ierr::ErrAuthorization, "no"), -32001, 403, "no", "AUTHZ_ERROR"},
      {ierr::New(ierr::ErrNotFound, "gone"), -32004, 404, "gone", "NOT_FOUND"},
      {ierr::New(ierr::ErrDuplicateEntry, "twice"), -32003, 409, "twice", "DUPLICATE_ENTRY"},
      {ierr::New(ierr::ErrInvalidRequest, "bad"), -32002, 400, "bad", "INVALID_REQUEST"},
      {ierr::New(ierr::ErrValidation, "bad"), -32002, 422, "bad", "VALIDATION_ERROR"},
      {ierr::New(ierr::ErrRateLimitExceeded, "slow"), -32000, 429, "slow", "RATE_LIMIT_EXCEEDED"},
      {ierr::New(ierr::ErrServiceUnavailable, "down"), -32603, 503, "down", "SERVICE_UNAVAILABLE"},
      {Wrap("outer: ", ierr::New(ierr::ErrNotFound, "inner")), -32004, 404, "inner", "NOT_FOUND"},
      {NewError("boom"), -32603, 500, "boom", "INTERNAL_SERVER_ERROR"},
  };
  for (const auto& tc : cases) {
    // Replaced on each pass, so one server and one audit fake serve the whole table.
    fakes.workflow->run_error = tc.err;
    Json a = call(CallMessage("workflow_run", Json{{"workflow_id", "wf"}}));
    EXPECT_EQ(a["error"]["code"], tc.code) << tc.message;
    EXPECT_EQ(a["error"]["message"], tc.message);
    EXPECT_EQ(a["error"]["data"]["http_status"], tc.status);
    EXPECT_EQ(a["error"]["data"]["code"], tc.data_code);
    EXPECT_TRUE(a["error"]["data"]["trace_id"].get<std::string>().starts_with("tdl_"));
  }
  auto events = fakes.audit->Events();
  // One event per failed call: ten cases, ten events. The tool ran and failed, so the audit must
  // show it.
  ASSERT_EQ(events.size(), std::size(cases));
  EXPECT_EQ(events[0].result, "error");
}

TEST_F(ServerTest, AuditMasksSecretsAtEveryDepth) {
  // Mixes plain, capitalised and embedded key names, at the top level, in an object and in an
  // object inside a list. "keep" and the bare "x" must survive, so masking too much fails as well.
  Json args = Json::parse(R"({"workflow_id":"wf","api_key":"k1","Token":"t1",
    "params":{"password":"p1","keep":"v","list":[{"client_SECRET":"s"},"x"]}})");
  Json a = call(CallMessage("workflow_run", args));
  EXPECT_EQ(toolResult(a)["execution_id"], "ex-1");
  auto events = fakes.audit->Events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.user_id, "u-1");
  EXPECT_EQ(e.event_type, "TDL_MCP_TOOL_CALL");
  EXPECT_EQ(e.ref_type, "workflow_run");
  EXPECT_TRUE(e.ref_id.starts_with("tdl_"));
  EXPECT_EQ(e.step_type, "TANDREL_MCP");
  EXPECT_EQ(e.result, "success");
  EXPECT_EQ(e.details["channel"], "local");
  // The record's reference id and the trace id in its details must agree, or a record could not be
  // matched to its call.
  EXPECT_EQ(e.details["trace_id"], e.ref_id);
  EXPECT_EQ(e.details["arguments"], Json::parse(R"({"workflow_id":"wf","api_key":"***","Token":"***",
    "params":{"password":"***","keep":"v","list":[{"client_SECRET":"***"},"x"]}})"));
  // The tool got the arguments unmasked.
  EXPECT_EQ(fakes.workflow->runs.at(0).second["password"], "p1");
  // An empty object is audited as null, the same as no arguments.
  EXPECT_TRUE(maskArgs(Json::object()).is_null());
}

TEST_F(ServerTest, WaitingForASlotEndsWithTheContext) {
  // With a single slot, one held call is enough to make the next one wait.
  srv->SetLimiter(1);
  fakes.workflow->hold = true;
  std::thread first([&] { call(CallMessage("workflow_run", Json{{"workflow_id", "wf"}})); });
  // The first call must be inside the tool before the second starts. Acquire gives a free slot
  // even to an ended context, so without this wait the second call could succeed and the test
  // would depend on timing.
  ASSERT_TRUE(fakes.workflow->WaitRunning(1));
  ctx::Context gone = ctx::Background().WithCancel();
  // Cancelled before the call is made, so the wait for a slot ends at once and no sleep is needed.
  gone.Cancel();
  Json a = call(CallMessage("datasource_list", nullptr), kUser, gone);
  EXPECT_EQ(a["error"]["code"], -32000);
  EXPECT_EQ(a["error"]["message"], "工具调用等待并发槽位被取消");
  EXPECT_EQ(a["error"]["data"]["code"], "CONCURRENCY_TIMEOUT");
  EXPECT_EQ(a["error"]["data"]["http_status"], 503);
  EXPECT_TRUE(a["error"]["data"]["trace_id"].get<std::string>().starts_with("tdl_"));
  // The held call has to be let go before join, which would otherwise wait for a thread that is
  // still blocked in the fake.
  fakes.workflow->Release();
  first.join();
  // The slot came back.
  EXPECT_TRUE(call(CallMessage("datasource_list", nullptr)).contains("result"));
}

TEST_F(ServerTest, ArgumentRules) {
  const std::string long_query(2001 * 3, 'x');
  // Each of these characters takes three bytes in UTF-8, so han2000 is 6000 bytes long. It must be
  // accepted and han2001 refused, which shows that the limit counts characters, not bytes.
  std::string han2000, han2001;
  for (int i = 0; i < 2000; ++i) han2000 += "数";
  han2001 = han2000 + "数";
  // Limits are tried at the edge and one past it: limit 200 passes, 0 and 201 do not. A null page
  // or params counts as not given, but a string such as "5" is not converted. Where both page and
  // page_size are wrong, the page error is the one reported.
  struct Case {
    std::string tool;
    Json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"datasource_list", Json{{"limit", 0}}, "参数 limit 取值需在 1~200 之间"},
      {"datasource_list", Json{{"limit", 201}}, "参数 limit 取值需在 1~200 之间"},
      {"datasource_list", Json{{"skip", -1}}, "参数 skip 不能小于 0"},
      {"datasource_list", Json{{"limit", 200}}, ""},
      {"datasource_list", Json{{"limit", "5"}}, "参数 limit 必须是整数"},
      {"nlq_chat", Json{{"query", han2000}}, ""},
      {"nlq_chat", Json{{"query", han2001}}, "参数 query 过长（最多 2000 字符）"},
      {"nlq_chat", Json{{"query", "   "}}, "参数 query 不能为空（请描述你想查的数据问题）"},
      {"nlq_chat", Json{{"query", 5}}, "参数 query 不能为空（请描述你想查的数据问题）"},
      {"nlq_chat", nullptr, "参数 query 不能为空（请描述你想查的数据问题）"},
      {"workflow_list", Json{{"page", 0}}, "参数 page 不能小于 1"},
      {"workflow_list", Json{{"page_size", 101}}, "参数 page_size 取值需在 1~100 之间"},
      {"workflow_list", Json{{"page", nullptr}}, ""},
      {"workflow_list", Json{{"page", "2"}, {"page_size", 0}}, "参数 page 必须是整数"},
      {"workflow_executions", Json{{"page_size", 0}}, "参数 page_size 取值需在 1~100 之间"},
      {"workflow_execution_detail", Json{{"execution_id", " "}}, "参数 execution_id 不能为空"},
      {"workflow_run", nullptr, "参数 workflow_id 不能为空"},
      {"workflow_run", Json{{"workflow_id", "wf"}, {"params", Json::array()}}, "参数 params 必须是 JSON 对象"},
      {"workflow_run", Json{{"workflow_id", "wf"}, {"params", nullptr}}, ""},
  };
  for (const auto& tc : cases) {
    Json a = call(CallMessage(tc.tool, tc.args));
    if (tc.error.empty()) {
      EXPECT_TRUE(a.contains("result")) << tc.tool << " " << tc.args.dump() << " " << a.dump();
      // Accepted cases have no error member to inspect.
      continue;
    }
    EXPECT_EQ(a["error"]["code"], -32602) << tc.tool << " " << tc.args.dump();
    EXPECT_EQ(a["error"]["message"], tc.error) << tc.tool << " " << tc.args.dump();
    EXPECT_EQ(a["error"]["data"]["code"], "INVALID_PARAMS");
  }
  // Numbers as written: 2.5 and 2e1 are no integers, 20 is.
  for (const auto& [raw, ok] : std::vector<std::pair<std::string, bool>>{{"2.5", false}, {"2e1", false}, {"20", true}}) {
    // The message is put together as text so that 2e1 reaches the server as written; building it
    // from a Json number could change its form before it is sent.
    Json a = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"workflow_list","arguments":{"page":)" +
                  raw + "}}}");
    EXPECT_EQ(a.contains("result"), ok) << raw << " " << a.dump();
  }
  // params absent: an empty object.
  call(CallMessage("workflow_run", Json{{"workflow_id", "wf-9"}}));
  // The fake records the workflow id and the acting user joined by a slash, so this also checks
  // that the session user reached the tool.
  EXPECT_EQ(fakes.workflow->runs.back().first, "wf-9/u-1");
  EXPECT_EQ(fakes.workflow->runs.back().second, Json::object());
}

TEST_F(ServerTest, ToolResults) {
  for (int i = 1; i <= 3; ++i) {
    domain::DataSourceSchema s;
    s.ID = i;
    s.Name = "src" + std::to_string(i);
    s.Type = "sqlite";
    // Planted to be missed: the exact comparison of the items below fails if the password or other
    // connection settings appear in the answer.
    s.ConnectionConfig.Password = "hunter2";
    fakes.sources->rows.push_back(s);
  }
  Json all = toolResult(call(CallMessage("datasource_list", nullptr)));
  // No arguments were sent, so these are the tool's defaults as they arrive at the data source
  // service.
  EXPECT_EQ(fakes.sources->last_skip, 0);
  EXPECT_EQ(fakes.sources->last_limit, 100);
  EXPECT_EQ(all, Json::parse(R"({"count":3,"items":[{"id":1,"name":"src1","type":"sqlite"},
    {"id":2,"name":"src2","type":"sqlite"},{"id":3,"name":"src3","type":"sqlite"}]})"));
  // Skipping 9 of 3 rows is not an error; it gives an empty list with count 0.
  EXPECT_EQ(toolResult(call(CallMessage("datasource_list", Json{{"skip", 9}}))), Json::parse(R"({"count":0,"items":[]})"));

  // The fake puts the page and size it was given into its item, so the answer shows both what the
  // tool reports and what it passed on.
  Json wf = toolResult(call(CallMessage("workflow_list", Json{{"page", 2}, {"page_size", 5}})));
  EXPECT_EQ(wf, Json::parse(R"({"total":1,"page":2,"page_size":5,"items":[{"id":"wf-1","page":2,"page_size":5}]})"));
  // The padded id must reach the service trimmed, as the query of the chat call below must.
  Json ex = toolResult(call(CallMessage("workflow_executions", Json{{"workflow_id", " wf-2 "}})));
  EXPECT_EQ(ex["items"][0]["workflow_id"], "wf-2");

  // The id is well formed but unknown, so the service's 404 answers with -32004 rather than an
  // argument error.
  Json missing = call(CallMessage("workflow_execution_detail", Json{{"execution_id", "nope"}}));
  EXPECT_EQ(missing["error"]["code"], -32004);
  EXPECT_EQ(missing["error"]["message"], "执行记录不存在");

  Json chat = toolResult(call(CallMessage("nlq_chat", Json{{"query", " 销售额 "}})));
  EXPECT_EQ(chat["message"], "answer: 销售额");
  EXPECT_EQ(fakes.orch->calls.at(0).user_id, "u-1");
}

// A question whose result is wide is answered within the endpoint's bound:
// at most so many rows, cells cut, the whole text within the byte bound.
TEST_F(ServerTest, AChatAnswerIsBoundedInRowsAndBytes) {
  // The row and cell limits do not suffice here: 100 rows of 16384 bytes make 1638400, more than
  // the 1048576 allowed, so rows must also be dropped to meet the byte bound.
  fakes.orch->result = testing::WideRows(300, 100u << 10);
  const std::string raw = srv->ServeRPC(ctx::Background(), CallMessage("nlq_chat", Json{{"query", "notes"}}), kUser);
  Json chat = toolResult(*json::Parse(raw));
  const std::string text = json::Write(chat);
  EXPECT_LE(text.size(), kMaxChatAnswerBytes);
  EXPECT_LE(raw.size(), 2 * kMaxChatAnswerBytes);
  EXPECT_EQ(chat["truncated"], true);
  const Json& rows = chat["query_result"]["rows"];
  // Guards the loop below, which would pass without checking a thing if the rows had all been
  // dropped.
  ASSERT_FALSE(rows.empty());
  EXPECT_LE(rows.size(), kMaxChatRows);
  // The count must be that of the rows left after dropping, not the 100 first kept.
  EXPECT_EQ(chat["returned_rows"], rows.size());
  for (const auto& row : rows) EXPECT_LE(row[0].get<std::string>().size(), kMaxChatCellBytes);
  // A small answer is left whole.
  fakes.orch->result = testing::WideRows(3, 10);
  Json small = toolResult(call(CallMessage("nlq_chat", Json{{"query", "notes"}})));
  EXPECT_FALSE(small.contains("truncated"));
  EXPECT_EQ(small["query_result"]["rows"].size(), 3u);
}

// Every text of a chat answer counts as the answer carries it (escapes
// and the tool text's own quoting included) and is cut at a code point:
// the whole JSON-RPC answer stays within the bound.
TEST_F(ServerTest, EveryTextOfAChatAnswerIsCutWithinTheBound) {
  const std::string e_acute = "\xc3\xa9";
  // Appends whole units until the size is reached, so characters are not split and the text may
  // run past the size by less than one unit. The unit must not be empty, or the loop would not
  // end.
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  // Builds n equal rows of one cell, so the total size is simply n times the cell.
  auto rows = [](size_t n, const std::string& cell) {
    domain::QueryResult q;
    q.Columns = {"note"};
    q.Rows.emplace(n, std::vector<Json>{Json(cell)});
    return q;
  };
  struct Case {
    std::string name;
    nlq::SystemResponse answer;
    bool valid_utf8;  // the texts hold no invalid byte, so a cut shows none
  };
  std::vector<Case> cases;
  {
    nlq::SystemResponse r;
    // Even before escaping this is 90 × 12288 = 1105920 bytes, past the 1048576 bound, and
    // escaping makes it larger still.
    r.QueryResult = rows(90, repeat("<\"&", 12u << 10));  // escaped six- and threefold
    cases.push_back({"cells that the writer escapes", r, true});
  }
  {
    nlq::SystemResponse r;
    // The SQL alone is over 2 MiB, twice the bound, so dropping the rows cannot help and the text
    // itself has to be cut. Its two-byte characters would show a cut made in the middle of one.
    r.SQLQuery = "SELECT '" + repeat(e_acute, 2u << 20) + "'";
    r.QueryResult = rows(3, "x");
    cases.push_back({"SQL text past the bound", r, true});
  }
  {
    nlq::SystemResponse r;
    domain::QueryResult q;
    // The names come to more than 120 × 12288 = 1474560 bytes, so the header passes the bound
    // without a single row. The number at the end keeps them distinct.
    for (int i = 0; i < 120; ++i) q.Columns.push_back(repeat(e_acute, 12u << 10) + std::to_string(i));
    // Each row holds 120 cells to match the 120 columns.
    q.Rows.emplace(2, std::vector<Json>(120, Json(1)));
    r.QueryResult = q;
    cases.push_back({"column names past the bound", r, true});
  }
  {
    nlq::SystemResponse r;
    // The byte 0xff does not occur in valid UTF-8, so this checks that the size is still kept when
    // the input text is broken.
    r.QueryResult = rows(90, std::string(16u << 10, '\xff'));
    cases.push_back({"cells of invalid UTF-8", r, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the whole response, where the previous test set just the query result, so the SQL text
    // can be made oversized too.
    fakes.orch->response = c.answer;
    const std::string raw = srv->ServeRPC(ctx::Background(), CallMessage("nlq_chat", Json{{"query", "q"}}), kUser);
    // Measured on the raw answer, since the parsed text has lost the escapes that count towards
    // the bound.
    EXPECT_LE(raw.size(), kMaxChatAnswerBytes);
    Json chat = toolResult(*json::Parse(raw));
    EXPECT_EQ(chat["truncated"], true);
    if (c.valid_utf8) {
      // Searched without its backslash because the tool text is escaped twice and the number of
      // backslashes in front differs. Half of a two-byte character would be written as this
      // replacement.
      EXPECT_EQ(raw.find("ufffd"), std::string::npos) << "a text cut inside a code point";
    }
    // The query result may be missing from a cut answer, so the row count is compared when there
    // is one.
    if (chat.contains("query_result")) {
      EXPECT_EQ(chat["returned_rows"], chat["query_result"]["rows"].size());
    }
  }
}

// A cell counts with the bytes it takes in the answer, where the tool's
// text is itself a JSON string: a cell of characters that the writer
// escapes, within the bound as it stands and far past it as sent, is cut
// to fit as sent.
TEST_F(ServerTest, ACellIsCutByItsSizeAsSent) {
  // Quotes the cell as the tool's JSON does, then quotes that again as the answer does. The two
  // bytes taken off are the outer quotes, which belong to the whole text and not to the cell. A
  // cell ab becomes "ab" with 4 bytes, then 8 bytes with its inner quotes escaped, and counts as
  // 6.
  auto as_sent = [](const std::string& cell) {
    std::string once, twice;
    json::AppendString(once, cell);
    json::AppendString(twice, once);
    return twice.size() - 2;
  };
  // Each cell holds 8192 one-byte characters, half the limit as it stands. A control character
  // such as \x01 takes six bytes once escaped and seven after the second pass, so that cell counts
  // as 8192 × 7 + 4 = 57348.
  struct Case {
    std::string name;
    std::string cell;
  } cases[] = {
      {"angle brackets", std::string(kMaxChatCellBytes / 2, '<')},
      {"quotes and ampersands", [] {
         std::string out;
         while (out.size() < kMaxChatCellBytes / 2) out += "\"&";
         return out;
       }()},
      {"control characters", std::string(kMaxChatCellBytes / 2, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These two check the cases themselves: a cell under the limit in memory but over twice the
    // limit as sent would be left whole by code that counted plain bytes.
    ASSERT_LT(c.cell.size(), kMaxChatCellBytes);
    ASSERT_GT(as_sent(c.cell), 2 * kMaxChatCellBytes);
    nlq::SystemResponse r;
    domain::QueryResult q;
    q.Columns = {"note"};
    q.Rows.emplace(1, std::vector<Json>{Json(c.cell)});
    r.QueryResult = q;
    fakes.orch->response = r;
    const std::string raw = srv->ServeRPC(ctx::Background(), CallMessage("nlq_chat", Json{{"query", "q"}}), kUser);
    Json chat = toolResult(*json::Parse(raw));
    EXPECT_EQ(chat["truncated"], true);
    // Cutting the cell has to be enough; the single row must not be dropped, and the next line
    // reads from it.
    ASSERT_EQ(chat["query_result"]["rows"].size(), 1u);
    const std::string got = chat["query_result"]["rows"][0][0].get<std::string>();
    EXPECT_LT(got.size(), c.cell.size());
    // What is left must be the start of the original, with no marker added and nothing replaced.
    EXPECT_EQ(got, c.cell.substr(0, got.size()));
    EXPECT_LE(as_sent(got), kMaxChatCellBytes);
    // Cut where the next character would pass the bound, not short of it.
    EXPECT_GT(as_sent(c.cell.substr(0, got.size() + 1)), kMaxChatCellBytes);
  }
}

// Built without the fixture because it needs a different stored user and the two token functions.
TEST(ServerUsers, CallsRunAsTheStoredUserWithItsRolesAndToken) {
  testing::Fakes fakes;
  auto users = std::make_shared<testing::FakeUsers>();
  users->users.push_back(testing::StoredCaller("u-7", "bo", {"analyst"}));
  Deps deps = fakes.deps();
  deps.Users = users;
  // Both token sources are set, so the token seen by the orchestrator tells which was chosen: the
  // user's own goes first.
  deps.ServiceTokenFunc = [] { return std::string("service-token"); };
  deps.UserTokenFunc = [](const ctx::Context&, const auth::Caller& c) { return "user-token-of-" + c.UserID; };
  auto srv = *NewServer("", "", deps);
  std::string ok = srv->ServeRPC(ctx::Background(), CallMessage("nlq_chat", Json{{"query", "q"}}), {"u-7", "bo"});
  ASSERT_NE(ok.find("\"result\""), std::string::npos) << ok;
  ASSERT_EQ(fakes.orch->calls.size(), 1u);
  EXPECT_EQ(fakes.orch->calls[0].ctx_user, "u-7");
  // The session carries no roles, so these can have come just from the stored caller.
  EXPECT_EQ(fakes.orch->calls[0].roles, std::vector<std::string>{"analyst"});
  EXPECT_EQ(fakes.orch->calls[0].token, "user-token-of-u-7");
  // An id the directory does not know (deleted or locked since) is refused.
  std::string gone = srv->ServeRPC(ctx::Background(), CallMessage("nlq_chat", Json{{"query", "q"}}), {"u-8", "cy"});
  EXPECT_NE(gone.find("-32001"), std::string::npos) << gone;
  // Still one call: the refusal happened before the tool ran.
  EXPECT_EQ(fakes.orch->calls.size(), 1u);
}

// One missing collaborator is enough to refuse. Deps is passed by value to NewServer, so d can be
// used again for the engine.
TEST(ServerDeps, RequiredCollaborators) {
  testing::Fakes fakes;
  Deps d = fakes.deps();
  d.Workflow = nullptr;
  auto s = NewServer("", "", d);
  ASSERT_FALSE(s);
  // The server's error is a coded one and shows its code in front, while the engine's error below
  // is plain text.
  EXPECT_EQ(ErrorText(s.error()),
            "INTERNAL_SERVER_ERROR: tandrel mcp server deps 未完全装配（Orchestrator/Workflow/DataSources 必填）");
  auto e = New(Config{}, d);
  ASSERT_FALSE(e);
  EXPECT_EQ(ErrorText(e.error()), "tandrel engine deps 未完全装配（Orchestrator/Workflow/DataSources 必填）");
}

}  // namespace
}  // namespace vantri::ostrel::tandrel
