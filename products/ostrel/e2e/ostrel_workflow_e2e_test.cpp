// Workflows over the real ostrel program: definitions, runs, executions and
// the public webhook, driven over HTTP (and by curl for the webhook).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/mailer/fake_smtp.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/tokens.h"
#include "testing/at_once.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// SetUp gives this to the program through its environment, and the tests use it again whenever
// they sign the administrator in.
constexpr const char* kAdminPassword = "e2e-Workflow-admin-4417";

// A status of 0 with an empty text means that the request got no answer. The body stays null when
// the answer is not JSON, so the raw text is what failure messages print.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// The branching document: the condition sends "big" kinds one way and
// every other kind the other way.
const char* kBranching = R"({"nodes":[
  {"id":"t","type":"trigger"},
  {"id":"c","type":"condition","config":{"condition_template":"{{.trigger.kind}} == big","true_branch":"big","false_branch":"small"}},
  {"id":"big","type":"trigger"},
  {"id":"small","type":"trigger"},
  {"id":"after","type":"trigger"}],
  "edges":[{"from":"t","to":"c"},{"from":"c","to":"big"},{"from":"c","to":"small"},{"from":"small","to":"after"}]})";

// The parse result is used unchecked, so the text must be valid JSON. It takes the tests' own
// literals as well as JSON text that comes nested in an answer.
Json Doc(const char* text) { return *json::Parse(text); }

// The output of `command` run by the shell; its exit code in *code.
std::string Shell(const std::string& command, int* code = nullptr) {
  // The exit code is optional. Callers that pass none judge the output alone, so a failed command
  // shows up there as text that does not match.
  std::string out;
  int rc = testing::RunShell(command, &out);
  if (code) *code = rc;
  return out;
}

// Makes one shell word of any text by putting it in single quotes. A quote inside closes the word,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// Starts one program per test, with an administrator and two ordinary accounts that each hold a
// role. Derived fixtures change the program through ExtraConfig and ExtraEnv, which SetUp calls
// before the start, so whatever those two read must be ready by then.
class WorkflowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env = ExtraEnv();
    // Written after the derived fixture's entries, so this password wins over one given there and
    // the login below always matches it.
    env["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    auto started = proc.Start({.extra_config = ExtraConfig(), .env = std::move(env)});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
    // Both hold a role of their own: a caller without one runs nothing that
    // may call the model.
    auto role = Call("POST", "/api/v1/roles", Json{{"role_name", "wf_runner"}}, admin);
    ASSERT_EQ(role.status, 201) << role.text;
    for (const char* name : {"wf_alice", "wf_bob"}) {
      auto r = Call("POST", "/api/v1/users", Json{{"username", name}, {"password", "Wf-user-pass-73"}}, admin);
      ASSERT_EQ(r.status, 201) << r.text;
      // The new account's id and the role's id both come from the answers above. The role carries
      // no further rights here; holding one is what lets an account run workflows.
      auto bound = Call("POST", "/api/v1/users/" + r.body["user"]["id"].get<std::string>() + "/roles",
                        Json{{"role_id", role.body["role"]["id"]}}, admin);
      ASSERT_EQ(bound.status, 201) << bound.text;
    }
    alice = Login("wf_alice", "Wf-user-pass-73");
    bob = Login("wf_bob", "Wf-user-pass-73");
    // Login gives the empty string when it fails, so checking here stops the test before calls go
    // out without a token.
    ASSERT_FALSE(alice.empty() || bob.empty());
  }
  // Further YAML sections of the program's configuration.
  virtual std::string ExtraConfig() { return ""; }
  // Further environment of the program.
  virtual std::map<std::string, std::string> ExtraEnv() { return {}; }
  void TearDown() override {
    // The log is printed only after a failure, and before the program is killed.
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    proc.Kill();
  }

  // `body` of type string goes as it stands.
  Answer Call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
              const std::string& token = "") {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      // A string body is sent byte for byte, without being parsed and written again. The model
      // test needs this to send 12.50 with its last zero.
      req.body = body->is_string() ? body->get<std::string>() : json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Answer a;
    auto res = client.Do(ctx::Background(), req);
    // No answer at all is a failure of the test in itself. The returned Answer has status 0, so a
    // caller's status check fails as well.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << ErrorText(res.error());
      return a;
    }
    a.status = res->status;
    a.text = res->body;
    if (auto j = json::Parse(res->body)) a.body = std::move(*j);
    return a;
  }

  // Gives the token, or the empty string when the answer holds none. The callers that need the
  // token assert that it is not empty.
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }

  // A published workflow; its id.
  std::string Published(const std::string& name, const Json& definition, const Json& trigger = Json::object()) {
    // The workflow is made by the administrator, who is therefore its creator; the webhook test
    // relies on that. A failed creation gives the empty string. Global variables cannot be passed
    // here, so tests that need them make the calls themselves.
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", name}, {"definition", definition}, {"trigger_config", trigger}}, admin);
    EXPECT_EQ(made.status, 201) << made.text;
    if (made.status != 201) return "";
    EXPECT_EQ(made.body["message"], "created");
    const std::string id = made.body["data"]["id"].get<std::string>();
    auto pub = Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin);
    EXPECT_EQ(pub.status, 200) << pub.text;
    EXPECT_EQ(pub.body["data"]["status"], "published");
    return id;
  }

  std::string Curl(const std::string& args, int* code = nullptr) {
    // Curl prints the body, then a line break and the status code. Tests split the output at its
    // last line break: what follows is the status, what comes before is the body exactly as sent.
    return Shell("curl -sS -m 30 -o - -w '\\n%{http_code}' " + args, code);
  }
  // python3's reading with every number kept as its text: the value of the
  // expression `expr` over the document `doc`, printed.
  std::string Python(const std::string& text, const std::string& expr) {
    // The text goes through a file of its own, named by a new UUID, so it needs no quoting for the
    // shell and two readings never share a file. The stream is a temporary and is closed before
    // python3 opens the file.
    const auto file = proc.WorkDir() / ("answer-" + util::NewUUID() + ".json");
    std::ofstream(file) << text;
    // Numbers come back as strings, so 12.50 stays "12.50" instead of becoming 12.5. The function
    // keep can be used inside the expression for JSON text nested in the document. print ends with
    // a line break, which the expected values include.
    return Shell("python3 -c " +
                 Quote("import json,sys\n"
                       "keep=lambda s: json.loads(s, parse_int=str, parse_float=str)\n"
                       "doc=keep(open(sys.argv[1]).read())\n"
                       "print(" + expr + ")") +
                 " " + file.string());
  }

  // Signs in a second administrator, made now; its token.
  std::string SecondAdmin(const std::string& name) {
    // The administrator role is found by its name in the role list, because its id is not known
    // beforehand. A creation that fails gives the empty string, which the tests check for.
    auto roles = Call("GET", "/api/v1/roles", std::nullopt, admin);
    EXPECT_EQ(roles.status, 200) << roles.text;
    Json admin_role;
    for (const auto& r : roles.body["roles"])
      if (r["role_name"] == "admin") admin_role = r["id"];
    EXPECT_FALSE(admin_role.is_null()) << roles.text;
    auto made = Call("POST", "/api/v1/users", Json{{"username", name}, {"password", "Wf-admin2-pass-8"}}, admin);
    EXPECT_EQ(made.status, 201) << made.text;
    if (made.status != 201) return "";
    auto bound = Call("POST", "/api/v1/users/" + made.body["user"]["id"].get<std::string>() + "/roles",
                      Json{{"role_id", admin_role}}, admin);
    EXPECT_EQ(bound.status, 201) << bound.text;
    // The login comes after the role is bound, so the token is issued to an account that already
    // is an administrator.
    return Login(name, "Wf-admin2-pass-8");
  }

  OstrelProcess proc;
  // Shared by the calls of a test, including those made from several threads at once. The
  // killed-run test gives its callers clients of their own with shorter limits.
  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  std::string admin, alice, bob;
};

// Writes a text the way a template's printf with %x does, two digits a byte: "az" gives "617a".
// The tests use it to find a secret that was printed as hex, which a search for its plain text
// would miss.
std::string HexOf(const std::string& s, bool upper = false) {
  std::string out;
  for (unsigned char b : s) {
    // Two digits and the terminating zero fit in four characters. The loop variable is unsigned,
    // so a byte above 0x7F still gives two digits.
    char buf[4];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
    out += buf;
  }
  return out;
}

// One run takes the "big" branch, then its record is read as the runner, as a stranger and as the
// administrator. The runner is not the workflow's creator, which keeps the two roles apart in what
// is checked.
TEST_F(WorkflowE2E, ABranchingWorkflowRunsAndReadsBackForWhoRanIt) {
  const std::string id = Published("branching", Doc(kBranching));
  ASSERT_FALSE(id.empty());
  auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, alice);
  ASSERT_EQ(shown.status, 200) << shown.text;
  EXPECT_EQ(shown.body["data"]["version"], 1);

  // The params of a run are what templates read under .trigger, so kind "big" makes the condition
  // true.
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", {{"kind", "big"}}}}, alice);
  ASSERT_EQ(run.status, 200) << run.text;
  const Json& result = run.body["data"];
  EXPECT_EQ(result["status"], "completed") << run.text;
  std::map<std::string, std::string> states;
  for (const auto& n : result["nodes"]) states[n["node_id"].get<std::string>()] = n["status"].get<std::string>();
  // The condition picks "big", so "small" is skipped. "after" has its only edge from "small" and
  // is skipped with it. The skipped nodes are part of the answer, which makes five.
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"t", "completed"}, {"c", "completed"}, {"big", "completed"}, {"small", "skipped"}, {"after", "skipped"}}));

  const std::string eid = result["execution_id"].get<std::string>();
  auto detail = Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, alice);
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body["data"]["execution"]["status"], "completed");
  EXPECT_EQ(detail.body["data"]["execution"]["trigger_type"], "manual");
  // The stored record keeps the skipped nodes too, so the count equals the nodes of the document,
  // not those that ran.
  EXPECT_EQ(detail.body["data"]["nodes"].size(), 5u);
  auto me = Call("GET", "/api/v1/me", std::nullopt, alice);
  // The run belongs to alice, who started it, although the administrator made the workflow.
  EXPECT_EQ(detail.body["data"]["execution"]["user_id"], me.body["id"]) << me.text;

  // Another account sees nothing of it and cannot cancel it.
  auto other = Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, bob);
  // The answer is the same as for an execution that does not exist, so it does not tell bob that
  // there is one.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["message"], "执行记录不存在");
  auto cancel = Call("POST", "/api/v1/workflows/executions/" + eid + "/cancel", std::nullopt, bob);
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(cancel.body["message"], "仅待执行/执行中的记录可取消");
  // The total is counted per reader: bob's is 0, while the runner and the administrator both see
  // the one run.
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + id + "/executions", std::nullopt, bob).body["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + id + "/executions", std::nullopt, alice).body["data"]["total"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + id + "/executions", std::nullopt, admin).body["data"]["total"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, admin).status, 200);
}

// Tokens signed with the suite's key as another program would: role claims
// make no administrator, and a name with another account's id opens none.
TEST_F(WorkflowE2E, TokensOfAnotherProgramSeeOnlyTheirOwnAccountsRuns) {
  const std::string id = Published("foreign", Doc(R"({"nodes":[{"id":"t","type":"trigger"}]})"));
  ASSERT_FALSE(id.empty());
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, alice);
  ASSERT_EQ(run.status, 200) << run.text;
  const std::string eid = run.body["data"]["execution_id"].get<std::string>();
  const std::string bob_id = Call("GET", "/api/v1/me", std::nullopt, bob).body["id"].get<std::string>();
  const std::string alice_id = Call("GET", "/api/v1/me", std::nullopt, alice).body["id"].get<std::string>();
  // The instance claim is copied from a token the program issued to bob, so that claim is one it
  // knows. The tests below then vary the name, the id and the roles.
  auto sign = [inst = vantri::testing::TokenInstance(bob)](const std::string& sub, const std::string& uid,
                                                         std::vector<std::string> roles) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
    auto t = security::SignToken(
        "HS256", Json{{"sub", sub}, {"id", uid}, {"roles", roles}, {"exp", now + 3600}, {"inst", inst}}, kTestSecretKey);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  // The name and the id belong together, so this token opens bob's account. The role it claims is
  // ignored, and the calls below are answered as they are for bob himself.
  const std::string bob_as_admin = sign("wf_bob", bob_id, {"admin"});
  EXPECT_EQ(Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, bob_as_admin).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + id + "/executions", std::nullopt, bob_as_admin).body["data"]["total"], 0);
  EXPECT_EQ(Call("POST", "/api/v1/workflows/executions/" + eid + "/cancel", std::nullopt, bob_as_admin).status, 400);
  // Creating a workflow needs the administrator role of the account itself, so the claimed role
  // leads to 403 and not to a new workflow.
  EXPECT_EQ(Call("POST", "/api/v1/workflows", Json{{"name", "x"}}, bob_as_admin).status, 403);
  // Three pairs of a name and an id that do not belong together, one of them also claiming the
  // administrator role. They are refused as no valid sign-in, with 401, before any question of
  // ownership comes up.
  for (const std::string& token : {sign("wf_bob", alice_id, {}), sign("wf_alice", bob_id, {}), sign("wf_alice", "1", {"admin"})}) {
    EXPECT_EQ(Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, token).status, 401);
    EXPECT_EQ(Call("POST", "/api/v1/workflows/executions/" + eid + "/cancel", std::nullopt, token).status, 401);
  }
}

// A query node runs under the running user's row policy, its trigger values
// bound: a value that reads as SQL stays a value. The node records are read
// back with sqlite3.
TEST_F(WorkflowE2E, AQueryNodeReadsOnlyTheUsersRowsAndBindsItsValues) {
  const auto platform_db = proc.WorkDir() / "data" / "platform.db";
  // Works on the database file while the program is running, so sqlite3 is told to wait up to five
  // seconds for a lock. The exit code is checked here, so a statement that fails is not mistaken
  // for an empty result.
  auto sql = [&](const std::string& stmt) {
    int code = 0;
    std::string out = Shell("sqlite3 -cmd '.timeout 5000' " + Quote(platform_db.string()) + " " + Quote(stmt), &code);
    EXPECT_EQ(code, 0) << stmt << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  // alice holds a role whose row policy keeps the customers of 上海.
  auto role = Call("POST", "/api/v1/roles", Json{{"role_name", "wf_shanghai"}}, admin);
  ASSERT_EQ(role.status, 201) << role.text;
  const uint64_t role_id = role.body["role"]["id"].get<uint64_t>();
  auto me = Call("GET", "/api/v1/me", std::nullopt, alice);
  ASSERT_EQ(me.status, 200) << me.text;
  // alice now holds two roles, the one from SetUp and this one. Only the new one gets a row
  // policy.
  auto assigned = Call("POST", "/api/v1/users/" + me.body["id"].get<std::string>() + "/roles",
                       Json{{"role_id", role_id}}, admin);
  ASSERT_EQ(assigned.status, 201) << assigned.text;
  // The policy is written straight into the program's table. The doubled quotes are SQL's way to
  // write one quote inside a text, so the stored rule reads city = '上海'.
  sql("INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, policy_rule, created_at, "
      "updated_at) VALUES ('wf_shanghai_only', 'customers', 'filter', 'city = ''上海''', CURRENT_TIMESTAMP, "
      "CURRENT_TIMESTAMP)");
  // The link finds the policy by its name, because its id was given by the insert above and is not
  // known here.
  sql("INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) SELECT " + std::to_string(role_id) +
      ", id FROM row_level_security_policies WHERE policy_name = 'wf_shanghai_only'");

  // One value stands bare in the SQL and the other inside quotes. Both must become bound
  // parameters, and the quotes must go with the second, as the statement checked at the end shows.
  const std::string id = Published(
      "query", Json{{"nodes",
                     {{{"id", "t"}, {"type", "trigger"}},
                      {{"id", "q"},
                       {"type", "query_data"},
                       {"config",
                        {{"sql_template",
                          "SELECT customer_name, city FROM customers WHERE customer_id >= {{.trigger.min}} "
                          "AND city <> '{{.trigger.not}}' ORDER BY customer_id;"}}}}}},
                    {"edges", {{{"from", "t"}, {"to", "q"}}}}});
  ASSERT_FALSE(id.empty());
  auto run = [&](const std::string& token, const Json& params) {
    auto r = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", params}}, token);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["data"];
  };
  // These values exclude nobody: every customer id from 1 on and every city but "x". What alice
  // does not get is therefore kept back by the row policy, which the administrator's run with the
  // same values shows.
  const Json mine = run(alice, {{"min", 1}, {"not", "x"}});
  EXPECT_EQ(mine["status"], "completed") << mine.dump();
  const Json all = run(admin, {{"min", 1}, {"not", "x"}});
  EXPECT_EQ(all["status"], "completed") << all.dump();
  // Values that read as SQL: no row for anyone.
  const Json injected = run(admin, {{"min", "1 OR 1=1"}, {"not", "x' OR '1'='1"}});
  // If spliced in, the quote would end the literal and OR 1=1 would let every row through. Bound,
  // it is only a city name, and the lower limit of 9 lies above the demo customers, so no row is
  // left.
  const Json quoted = run(admin, {{"min", 9}, {"not", "' OR 1=1 --"}});

  // The node's record: "status|output_json".
  auto record = [&](const Json& result) -> std::pair<std::string, Json> {
    const std::string eid = result.value("execution_id", "");
    const std::string rec = sql("SELECT status || '|' || output_json FROM workflow_node_executions WHERE "
                                "execution_id = '" + eid + "' AND node_id = 'q'");
    // Split at the first bar only, since the JSON after it may hold more of them. Without a bar
    // there was no record, and the whole text is given back as the status, which then fails the
    // comparison.
    const auto bar = rec.find('|');
    if (bar == std::string::npos) return {rec, Json()};
    auto out = json::Parse(rec.substr(bar + 1));
    return {rec.substr(0, bar), out ? *out : Json()};
  };
  for (const Json* r : {&mine, &all, &injected, &quoted}) EXPECT_EQ(record(*r).first, "completed") << r->dump();
  // The one customer of the allowed city, as an array of values in the order of the selected
  // columns.
  EXPECT_EQ(record(mine).second["rows"], Json::array({Json::array({"张三", "上海"})}));
  EXPECT_EQ(record(all).second["rows"].size(), 3u);
  EXPECT_EQ(record(injected).second["rows"], Json::array());
  EXPECT_EQ(record(quoted).second["rows"], Json::array());
  const Json out = record(all).second;
  // The stored statement shows a question mark for each value, the quotes around the second are
  // gone, and so is the closing semicolon.
  EXPECT_EQ(out["sql"],
            "SELECT customer_name, city FROM customers WHERE customer_id >= ? AND city <> ? ORDER BY customer_id");
  EXPECT_EQ(out["data_source"], "ostrel_demo_warehouse");
  EXPECT_EQ(out["row_count"], 3);
}

// The webhook takes no sign-in, just the secret in a header. The test follows requests through
// curl, so no JSON library of the tests touches the digits on the way in.
TEST_F(WorkflowE2E, TheWebhookAnswersOnlyItsSecretAndKeepsEveryDigit) {
  const std::string id = Published("hooked", Doc(R"({"nodes":[{"id":"t","type":"trigger"}]})"),
                                   Json{{"type", "webhook"}, {"path", "orders-in"}, {"secret", "hook-s3cret"}});
  ASSERT_FALSE(id.empty());
  auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, alice);
  EXPECT_EQ(shown.text.find("hook-s3cret"), std::string::npos) << shown.text;
  // The field is still there, holding the mask, so a reader can tell that a secret is set without
  // learning it.
  EXPECT_EQ(Doc(shown.body["data"]["trigger_config_json"].get<std::string>().c_str())["secret"], "****");

  const std::string url = Quote(proc.BaseURL() + "/api/v1/webhooks/orders-in");
  struct Case {
    std::string header;
    std::string status;
  };
  // No secret, a wrong one, one that lacks its last character, and the right one. The shortened
  // one makes sure that a matching beginning is not enough.
  for (const auto& k : std::vector<Case>{{"", "401"}, {"-H 'X-Webhook-Secret: wrong'", "401"},
                                         {"-H 'X-Webhook-Secret: hook-s3cre'", "401"},
                                         {"-H 'X-Webhook-Secret: hook-s3cret'", "200"}}) {
    SCOPED_TRACE(k.header);
    std::string out = Curl("-X POST " + k.header + " -H 'Content-Type: application/json' -d '{}' " + url);
    // Curl puts the status on the last line, so the end of the output is what is compared.
    EXPECT_TRUE(out.ends_with("\n" + k.status)) << out;
    if (k.status == "401") {
      EXPECT_NE(out.find("webhook secret 校验失败"), std::string::npos) << out;
    }
  }

  // A body that is no JSON object: the query is the trigger data, as text.
  std::string out = Curl("-X POST -H 'X-Webhook-Secret: hook-s3cret' -d 'plain words' " +
                         Quote(proc.BaseURL() + "/api/v1/webhooks/orders-in?amount=12&amount=13&who=a%20b"));
  ASSERT_TRUE(out.ends_with("\n200")) << out;
  // Takes off the status line, so that what is left is the answer's JSON alone.
  std::string body = out.substr(0, out.rfind('\n'));
  EXPECT_EQ(Python(body, "json.dumps(doc['data']['outputs']['t']['trigger_data'], sort_keys=True)"),
            "{\"amount\": \"12\", \"who\": \"a b\"}\n");

  // Twenty digits through the webhook to the stored execution.
  out = Curl("-X POST -H 'X-Webhook-Secret: hook-s3cret' -H 'Content-Type: application/json' "
             "-d '{\"order_id\":12345678901234567890,\"price\":12.50}' " + url);
  // Twenty digits are more than a double can hold exactly and more than a signed 64-bit number can
  // hold at all, so any step that converts the number would change its text.
  ASSERT_TRUE(out.ends_with("\n200")) << out;
  body = out.substr(0, out.rfind('\n'));
  EXPECT_EQ(Python(body, "doc['data']['outputs']['t']['trigger_data']['order_id']"), "12345678901234567890\n");
  // This parse is used only for the execution's id. The digits are compared through Python, which
  // keeps numbers as text.
  const std::string eid = Doc(body.c_str())["data"]["execution_id"].get<std::string>();
  auto detail = Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, admin);
  ASSERT_EQ(detail.status, 200) << detail.text;
  // The trigger data is stored as JSON text inside the answer, so the expression parses a second
  // time with keep, which again leaves numbers as they are written.
  EXPECT_EQ(Python(detail.text, "keep(doc['data']['execution']['trigger_data_json'])['order_id']"),
            "12345678901234567890\n");
  EXPECT_EQ(Python(detail.text, "keep(doc['data']['execution']['trigger_data_json'])['price']"), "12.50\n");
  // The trigger node's own output is a second stored copy of the data, and it must keep the digits
  // as well.
  EXPECT_EQ(Python(detail.text, "keep(doc['data']['nodes'][0]['output_json'])['trigger_data']['order_id']"),
            "12345678901234567890\n");
  // The run is the creator's.
  EXPECT_EQ(detail.body["data"]["execution"]["user_id"], Call("GET", "/api/v1/me", std::nullopt, admin).body["id"]);
  // alice can read the workflow but did not run it, so its webhook executions do not exist for
  // her.
  EXPECT_EQ(Call("GET", "/api/v1/workflows/executions/" + eid, std::nullopt, alice).status, 404);
}

// A webhook secret written as a secret variable is ({"secret": true,
// "value": ...}) is that text: stored sealed, answered "****", matched as
// the text form is, kept when sent back as "****" in either form. A secret
// of any other kind is refused, on creation and on change.
TEST_F(WorkflowE2E, AWebhookSecretWrittenAsASecretObjectIsStoredSealedAndMatched) {
  // Builds the trigger around any form of secret. The path is the same each time, so the hook's
  // address does not change while the secret's form does.
  auto trigger = [](const Json& secret) { return Json{{"type", "webhook"}, {"path", "obj-hook"}, {"secret", secret}}; };
  const Json doc = Doc(R"({"nodes":[{"id":"t","type":"trigger"}]})");
  const std::string id = Published("obj-hooked", doc, trigger(Json{{"secret", true}, {"value", "wh-Kp27-secret"}}));
  ASSERT_FALSE(id.empty());
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  // Reads the row from the database file itself, past the masking that the HTTP answers go
  // through.
  auto stored = [&] {
    return Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                 Quote("SELECT trigger_config_json FROM workflow_definitions WHERE id = '" + id + "'"));
  };
  const std::string row = stored();
  // Finding the path first proves that the row was really read; otherwise the missing secret in
  // the next check would say nothing.
  EXPECT_NE(row.find("obj-hook"), std::string::npos) << row;
  EXPECT_EQ(row.find("Kp27"), std::string::npos) << row;
  auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, admin);
  ASSERT_EQ(shown.status, 200) << shown.text;
  EXPECT_EQ(shown.text.find("Kp27"), std::string::npos) << shown.text;
  EXPECT_EQ(Doc(shown.body["data"]["trigger_config_json"].get<std::string>().c_str())["secret"], "****");

  const std::string url = Quote(proc.BaseURL() + "/api/v1/webhooks/obj-hook");
  // Sends one call with the given secret and gives back the status alone, which Curl puts after
  // the last line break.
  auto hook = [&](const std::string& sent) {
    const std::string out = Curl("-X POST -H " + Quote("X-Webhook-Secret: " + sent) +
                                 " -H 'Content-Type: application/json' -d '{}' " + url);
    return out.substr(out.rfind('\n') + 1);
  };
  EXPECT_EQ(hook("wh-Kp27-secret"), "200");
  // The mask, the flag's own text, the object written out as JSON and a shortened secret must all
  // fail. The secret is the text under "value", not some rendering of the object it came in.
  for (const char* wrong : {"****", "true", R"({"secret":true,"value":"wh-Kp27-secret"})", "wh-Kp27-secre"})
    EXPECT_EQ(hook(wrong), "401") << wrong;

  // Sent back as "****", in either form, it stays.
  for (const Json& back : {Json("****"), Json{{"secret", true}, {"value", "****"}}}) {
    SCOPED_TRACE(back.dump());
    // The workflow is taken back to a draft for the change and published again afterwards, because
    // the hook is called again at the end of each round.
    ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/unpublish", std::nullopt, admin).status, 200);
    auto put = Call("PUT", "/api/v1/workflows/" + id, Json{{"trigger_config", trigger(back)}}, admin);
    ASSERT_EQ(put.status, 200) << put.text;
    ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
    // The old secret still opens the hook, so the mask was read as "unchanged" and was not stored
    // as the new secret.
    EXPECT_EQ(hook("wh-Kp27-secret"), "200");
  }
  // Any other kind of value is refused, naming the field.
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/unpublish", std::nullopt, admin).status, 200);
  // A number, an object without the flag, one with a further key, one whose flag is false, an
  // array and a plain true. The object form counts only with the flag set to true, a text value
  // and nothing else.
  for (const Json& bad : {Json(12345678), Json{{"value", "wh-Bad9-secret"}},
                          Json{{"secret", true}, {"value", "wh-Bad9-secret"}, {"note", "x"}},
                          Json{{"secret", false}, {"value", "wh-Bad9-secret"}}, Json::array({"wh-Bad9-secret"}),
                          Json(true)}) {
    SCOPED_TRACE(bad.dump());
    auto refused = Call("POST", "/api/v1/workflows",
                        Json{{"name", "bad-hook"}, {"definition", doc}, {"trigger_config", trigger(bad)}}, admin);
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body["error_code"], "INVALID_TRIGGER") << refused.text;
    // The message names the field, so the sender learns what to correct.
    EXPECT_NE(refused.text.find("trigger_config.secret"), std::string::npos) << refused.text;
    // The same values are refused when an existing workflow is changed, so creation is not the
    // only place where the check stands.
    auto put = Call("PUT", "/api/v1/workflows/" + id, Json{{"trigger_config", trigger(bad)}}, admin);
    EXPECT_EQ(put.status, 400) << put.text;
    EXPECT_NE(put.text.find("trigger_config.secret"), std::string::npos) << put.text;
  }
  // None of the refused values reached the row, so a refused change writes nothing of it.
  const std::string after = stored();
  EXPECT_EQ(after.find("Bad9"), std::string::npos) << after;
  EXPECT_EQ(Call("GET", "/api/v1/workflows", std::nullopt, admin).text.find("bad-hook"), std::string::npos);
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
  // The first secret still works after all the refused changes.
  EXPECT_EQ(hook("wh-Kp27-secret"), "200");
}

TEST_F(WorkflowE2E, ANormalUserIsRefusedOnEveryAdministratorRoute) {
  const std::string id = Published("guarded", Doc(R"({"nodes":[{"id":"t","type":"trigger"}]})"));
  ASSERT_FALSE(id.empty());
  // The five routes that change workflows. The calls run in this order against one published
  // workflow, so a single one that got through would show in the checks at the end.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/v1/workflows"},
      {"PUT", "/api/v1/workflows/" + id},
      {"DELETE", "/api/v1/workflows/" + id},
      {"POST", "/api/v1/workflows/" + id + "/publish"},
      {"POST", "/api/v1/workflows/" + id + "/unpublish"},
  };
  // The body would be valid for a creation or a change, so the 403 comes from the role and not
  // from the content.
  const Json body{{"name", "taken-over"}, {"definition", Doc(R"({"nodes":[{"id":"t","type":"trigger"}]})")}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto r = Call(method, path, body, alice);
    EXPECT_EQ(r.status, 403) << r.text;
    // WriteSorted puts the keys in a fixed order, so the whole answer can be compared as one text,
    // with nothing added to it.
    EXPECT_EQ(json::WriteSorted(r.body), R"({"code":"AUTHZ_ERROR","error":"admin role required"})");
    // Without a token the same call is a 401: a missing sign-in is told apart from a missing role.
    EXPECT_EQ(Call(method, path, body).status, 401);
  }
  auto still = Call("GET", "/api/v1/workflows/" + id, std::nullopt, alice);
  // Still there and still published, so neither the delete nor the unpublish call took effect.
  EXPECT_EQ(still.body["data"]["status"], "published");
  EXPECT_EQ(Call("GET", "/api/v1/workflows", std::nullopt, alice).body["data"]["total"], 1);
}

// kill -9 while runs are in flight: at the next start none stays running,
// and a closed run has no node records half written. In containers, both
// runs of the program have a pid namespace and host name of their own (as
// a restarted container does), and the next start comes well within the
// lease of the killed one.
class KilledMidRunE2E : public WorkflowE2E, public ::testing::WithParamInterface<bool> {};

// Runs a long workflow from several callers, kills the program while a run is in flight and counts
// the rows before and after the next start. The database is read from its file, as no program is
// there to ask in between.
TEST_P(KilledMidRunE2E, RunsCutByAKilledProcessAreClosedAtTheNextStart) {
  const bool containers = GetParam();
  // An empty list means that the program is started directly. With containers, each start is given
  // a host name of its own.
  auto wrapper = [&](const std::string& host) {
    return containers ? testing::InNewContainer(host) : std::vector<std::string>{};
  };
  if (containers) {
    if (auto st = testing::ContainersAvailable(); !st) GTEST_SKIP() << ErrorText(st.error());
    // SetUp has already started the program outside a container, so it is stopped and started
    // again inside one. The accounts and data are expected to be there still, as the login below
    // uses one of them.
    proc.Kill();
    auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}, .wrapper = wrapper("ostrel-1")});
    ASSERT_TRUE(started) << started.error()->Error();
    alice = Login("wf_alice", "Wf-user-pass-73");
  }
  // A chain of 400 nodes, each waiting for the one before, makes a run last long enough to be
  // caught in the middle. It also gives each complete run a known number of node records, which is
  // checked at the end.
  Json chain = Json{{"nodes", Json::array()}, {"edges", Json::array()}};
  for (int i = 0; i < 400; ++i) {
    chain["nodes"].push_back(Json{{"id", "n" + std::to_string(i)}, {"type", "trigger"}});
    if (i > 0) chain["edges"].push_back(Json{{"from", "n" + std::to_string(i - 1)}, {"to", "n" + std::to_string(i)}});
  }
  const std::string id = Published("long", chain);
  ASSERT_FALSE(id.empty());
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  // Opens the file read-only, so the counting itself changes nothing. The exit code is checked
  // because atoi would turn an error message into 0, which is one of the expected counts.
  auto count = [&](const std::string& where) {
    int code = 0;
    std::string out = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                                Quote("SELECT COUNT(*) FROM workflow_executions WHERE " + where),
                            &code);
    EXPECT_EQ(code, 0) << out;
    return std::atoi(out.c_str());
  };

  // Set by the test's thread and read by the callers, hence atomic.
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    // Six callers start runs without pause, each with its own client. Their results are dropped on
    // purpose, since calls are bound to fail once the program is killed.
    callers.emplace_back([&] {
      http::Client c(http::ClientOptions{.timeout = 30s, .connect_timeout = 2s});
      while (!stop) {
        (void)c.Do(ctx::Background(), {.method = "POST",
                                       .url = proc.BaseURL() + "/api/v1/workflows/" + id + "/run",
                                       .headers = {{"Authorization", "Bearer " + alice}, {"Content-Type", "application/json"}},
                                       .body = "{}"});
      }
    });
  }
  // The process is frozen while the rows are counted, so the run seen in
  // flight is still in flight when the kill lands.
  bool caught = false;
  ASSERT_GT(proc.ProgramPid(), 0);
  // Up to 400 tries, ten milliseconds apart. Each freezes the program, counts, and lets it run on
  // unless the wanted state was found, so a slow or fast machine still gets its moment.
  for (int i = 0; i < 400 && !caught; ++i) {
    if (!proc.SignalProgram(SIGSTOP)) break;
    // Asks for a finished run as well as a running one. Without a finished run, the later check
    // that complete runs kept all their node records would have nothing to look at.
    caught = count("status = 'running'") > 0 && count("status = 'completed'") > 0;
    // Leaves the loop with the program still frozen, so the rows cannot change between the count
    // and the kill.
    if (caught) break;
    (void)proc.SignalProgram(SIGCONT);
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL ends a stopped process too, so no SIGCONT is sent first; that would give the run time
  // to finish.
  EXPECT_TRUE(proc.SignalProgram(SIGKILL));
  // The flag is set after the kill, which ends the callers' pending requests. They are joined
  // before the next assertion, because leaving the test with a joinable thread would end the whole
  // test program.
  stop = true;
  for (auto& t : callers) t.join();
  proc.Kill();
  ASSERT_TRUE(caught) << "no run was in flight";
  // The number of rows the killed program left open. The start below must close exactly that many.
  const int open = count("status IN ('running','pending')");
  EXPECT_GT(open, 0);

  // In containers the host name differs from that of the first start, so the new process cannot
  // recognise the old one's runs by its host name.
  auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}, .wrapper = wrapper("ostrel-2")});
  ASSERT_TRUE(started) << started.error()->Error();
  // Counted once, without polling: the open runs must be closed by the time the start has been
  // reported.
  EXPECT_EQ(count("status IN ('running','pending')"), 0);
  // Equal to the number left open, so each of those became a failed run and no finished run was
  // turned into one.
  EXPECT_EQ(count("status = 'failed'"), open);
  int code = 0;
  // Joins node records to failed runs. A run that was cut short must have none, rather than some
  // of its 400.
  std::string half = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                               Quote("SELECT COUNT(*) FROM workflow_node_executions n JOIN workflow_executions e "
                                     "ON n.execution_id = e.id WHERE e.status = 'failed'"),
                           &code);
  EXPECT_EQ(half, "0\n");
  // The opposite check: it counts the completed runs whose number of node records is not 400, so
  // the expected count is 0.
  std::string whole = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                                Quote("SELECT COUNT(*) FROM workflow_executions e WHERE e.status = 'completed' AND "
                                      "(SELECT COUNT(*) FROM workflow_node_executions n WHERE n.execution_id = e.id) "
                                      "<> 400"),
                            &code);
  EXPECT_EQ(whole, "0\n");
  admin = Login("admin", kAdminPassword);
  auto list = Call("GET", "/api/v1/workflows/" + id + "/executions?page_size=100", std::nullopt, admin);
  ASSERT_EQ(list.status, 200);
  bool seen = false;
  // The page is limited to 100 entries and also holds completed runs, which are passed over. At
  // least one failed run must be among them, or the message would never be compared.
  for (const auto& e : list.body["data"]["items"]) {
    if (e["status"] != "failed") continue;
    seen = true;
    // The message tells a reader that the service stopped during the run, so it is not taken for a
    // fault of the workflow.
    EXPECT_EQ(e["error_message"], "服务在执行期间停止（进程退出或崩溃），执行未完成，已标记为失败");
  }
  EXPECT_TRUE(seen);
}

// Runs the test twice, once directly and once in containers, and names the two runs by the
// parameter.
INSTANTIATE_TEST_SUITE_P(Restarts, KilledMidRunE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InAnotherContainer" : "InPlace"; });

// Model nodes over the fake model as the program's provider.
class WorkflowModelE2E : public WorkflowE2E {
 protected:
  void SetUp() override {
    // The model starts before the base SetUp, because that one calls ExtraConfig, which needs the
    // model's address.
    ASSERT_TRUE(model.Start());
    WorkflowE2E::SetUp();
  }
  std::string ExtraConfig() override {
    // Points the provider's base URL at the fake model, so the program's model calls end there.
    return "llm:\n  api_keys:\n    deepseek: e2e-workflow-key\n    deepseek_base_url: \"" + model.BaseURL() + "\"\n";
  }
  // The user messages the model received, in order.
  std::vector<std::string> Prompts() const {
    // One entry for each chat request, holding its last message with the role "user". A request
    // without one gives an empty entry, so the number of entries still equals the number of calls.
    std::vector<std::string> out;
    for (const auto& r : model.Requests("/chat/completions")) {
      Json body = r.JSON();
      std::string last;
      if (body.is_object() && body["messages"].is_array())
        for (const auto& m : body["messages"])
          if (m.value("role", "") == "user") last = m.value("content", "");
      out.push_back(last);
    }
    return out;
  }
  // Keeps the requests it received, which Prompts reads, and gives the answers that a test pushed.
  testing::FakeLLM model;
};

// The first model node gets trigger values and a mapped input, the second gets the first one's
// text. Comparing the prompts the model received shows what left the program, and the outputs show
// what came back into the run.
TEST_F(WorkflowModelE2E, AGenerateNodeSendsItsPromptAndTheNextNodeGetsTheTextAsData) {
  const std::string id = Published("model-nodes", Doc(R"({"nodes":[
    {"id":"t","type":"trigger"},
    {"id":"g","type":"ai_generate","config":{"prompt_template":"为 {{.trigger.region}} 写摘要：{{.note}}｜{{.trigger.amount}}",
      "input_mapping":{"note":"$.trigger.note"}}},
    {"id":"a","type":"ai_analysis","config":{"prompt_template":"复核：{{.g.output.text}}"}}],
    "edges":[{"from":"t","to":"g"},{"from":"g","to":"a"}]})"));
  ASSERT_FALSE(id.empty());
  // Personal data is masked before a prompt leaves.
  auto pii = Call("PUT", "/api/v1/settings",
                  Json{{"key", "PII_PATTERNS"}, {"value", R"({"PHONE":"1[0-9]{10}"})"}, {"type", "json"}}, admin);
  ASSERT_EQ(pii.status, 200) << pii.text;
  // The first answer is written as a template: it stays text downstream.
  model.Push("/chat/completions", testing::FakeLLM::ChatReply("{{.trigger.region}} 上升 {{printf \"%d\" 1}}\n"));
  // The replies are pushed before the run, in the order of the nodes: this one is for the second
  // node, which can only start once the first has its text.
  model.Push("/chat/completions", testing::FakeLLM::ChatReply("复核完成"));
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run",
                  std::string(R"({"params":{"region":"华东","note":"a \"q\"\n\té 13800138000","amount":12.50}})"), alice);
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["data"]["status"], "completed") << run.text;
  // The model's reply looks like a template, but it is data: the region in it must not be filled
  // in.
  EXPECT_EQ(run.body["data"]["outputs"]["g"]["text"], "{{.trigger.region}} 上升 {{printf \"%d\" 1}}\n") << run.text;
  EXPECT_EQ(run.body["data"]["outputs"]["a"]["text"], "复核完成") << run.text;
  // In the first prompt the phone number has become [PHONE_0], while the amount still reads 12.50.
  // The second holds the first reply unchanged, so the output of a node is not rendered again when
  // the next one uses it.
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"为 华东 写摘要：a \"q\"\n\té [PHONE_0]｜12.50",
                                                 "复核：{{.trigger.region}} 上升 {{printf \"%d\" 1}}\n"}));
}

// A stranger who registers holds no role: a published workflow with a model
// node is refused before any model call, as chat is.
TEST_F(WorkflowModelE2E, ACallerWithoutARoleRunsNoWorkflow) {
  const std::string id = Published("spender", Doc(R"({"nodes":[{"id":"g","type":"ai_generate","config":{"prompt_template":"写一段话"}}]})"));
  ASSERT_FALSE(id.empty());
  auto reg = Call("POST", "/api/v1/auth/register", Json{{"username", "wf_stranger"}, {"password", "Strange-pass-51"}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  const std::string stranger = Login("wf_stranger", "Strange-pass-51");
  ASSERT_FALSE(stranger.empty());
  // The workflow is published and readable for this account, so the refusal is about running it.
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, stranger);
  EXPECT_EQ(run.status, 403) << run.text;
  EXPECT_EQ(run.body["code"], "AUTHZ_ERROR") << run.text;
  // No request reached the model, so the refusal came before the first node and nothing was spent.
  EXPECT_TRUE(model.Requests("/chat/completions").empty());
  // Reading needs no role, which shows that the account itself is valid.
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + id, std::nullopt, stranger).status, 200);
  // A caller with a role runs it.
  model.Push("/chat/completions", testing::FakeLLM::ChatReply("一段话"));
  auto ran = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, alice);
  ASSERT_EQ(ran.status, 200) << ran.text;
  // This counts all requests since the start of the test, so exactly one means that only the run
  // by the account with a role called the model.
  EXPECT_EQ(model.Requests("/chat/completions").size(), 1u);
}

// The program with the local targets as the outbound guard's exception.
class WorkflowOutboundE2E : public WorkflowE2E {
 protected:
  // The exception names one loopback host, the one the tests' local servers listen on. Other
  // private addresses stay refused.
  std::string ExtraConfig() override { return "http:\n  outbound_allow: [\"127.0.0.1\"]\n"; }
};

TEST_F(WorkflowOutboundE2E, ApiCallsAndAnInternalNotificationRunThroughTheGuardsExceptions) {
  // A local target: 500 with a short body, 2 MiB, a redirect.
  http::Router router;
  router.GET("/fail", [](http::Context& c) { c.String(500, "oops"); });
  // 2 << 20 is 2097152 bytes, twice the 1048576 that the node is expected to keep.
  router.GET("/big", [](http::Context& c) { c.String(200, std::string(2 << 20, 'x')); });
  router.GET("/hop", [](http::Context& c) { c.Redirect(302, "/fail"); });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  // The server picks its port when it starts, so the address can only be put together after that.
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());

  // Four calls hang on the trigger, and the notification on the first of them. A refused call in
  // one branch must therefore not keep the notification in another from being sent.
  Json doc = {{"nodes",
               {{{"id", "t"}, {"type", "trigger"}},
                {{"id", "fail"}, {"type", "call_api"}, {"config", {{"url", base + "/hop"}}}},
                {{"id", "big"}, {"type", "call_api"}, {"config", {{"url", base + "/big"}}}},
                {{"id", "from_data"}, {"type", "call_api"}, {"config", {{"url", "{{.trigger.target}}/fail"}}}},
                {{"id", "elsewhere"}, {"type", "call_api"}, {"config", {{"url", "http://10.0.0.1:9/"}}}},
                {{"id", "note"},
                 {"type", "send_notification"},
                 {"config", {{"subject_template", "结果 {{.fail.output.status_code}}"}, {"recipients", "ops"}}}}}},
              {"edges",
               {{{"from", "t"}, {"to", "fail"}},
                {{"from", "t"}, {"to", "big"}},
                {{"from", "t"}, {"to", "from_data"}},
                {{"from", "t"}, {"to", "elsewhere"}},
                {{"from", "fail"}, {"to", "note"}}}}};
  const std::string id = Published("outbound", doc);
  ASSERT_FALSE(id.empty());
  // The target goes in as trigger data, which the "from_data" node uses as its address. In a
  // workflow run by hand this is allowed; a webhook workflow with such an address is refused when
  // it is published.
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", {{"target", base}}}}, admin);
  ASSERT_EQ(run.status, 200) << run.text;
  const Json& result = run.body["data"];
  EXPECT_EQ(result["status"], "failed");  // the soft failure of the address outside the exception
  std::map<std::string, Json> nodes;
  // Ordered by node id, so each node can be checked by name, whatever order the answer lists them
  // in.
  for (const auto& n : result["nodes"]) nodes[n["node_id"].get<std::string>()] = n;
  EXPECT_EQ(nodes["fail"]["status"], "completed");
  // The node called /hop, was redirected to /fail and got 500. An answer with an error status is
  // still an answer, so the node counts as completed and carries the code.
  EXPECT_EQ(nodes["fail"]["output"]["status_code"], 500);
  EXPECT_EQ(nodes["fail"]["output"]["body"], "oops");
  // 1 << 20 is 1048576 bytes, half of what was sent, and the flag below tells a reader that the
  // rest is missing.
  EXPECT_EQ(nodes["big"]["output"]["body"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(nodes["big"]["output"]["truncated"], true);
  EXPECT_EQ(nodes["from_data"]["output"]["status_code"], 500);
  // The address is private and not named in the exception, so the call is refused with a reason,
  // and this node alone makes the whole run fail.
  EXPECT_EQ(nodes["elsewhere"]["status"], "error");
  EXPECT_NE(nodes["elsewhere"]["error"].get<std::string>().find("outbound address refused"), std::string::npos)
      << nodes["elsewhere"].dump();
  EXPECT_EQ(nodes["note"]["status"], "completed");
  // The code 500 comes from the earlier node's output, so the subject shows that it was rendered
  // after that node had ended.
  EXPECT_EQ(nodes["note"]["output"]["subject"], "结果 500");
  EXPECT_EQ(nodes["note"]["output"]["status"], "sent");

  // The internal notification is its audit record.
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  std::string row;
  // The audit record may be written after the run has answered, so the row is polled for ten
  // seconds at most.
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] {
        row = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                    Quote("SELECT result, action_details FROM ostrel_audit_log WHERE event_type = 'WORKFLOW_NOTIFICATION'"));
        return !row.empty();
      },
      10s));
  // sqlite3 separates columns with a bar by default, so the line starts with the result, and the
  // details follow it.
  EXPECT_TRUE(row.starts_with("SUCCESS|")) << row;
  EXPECT_NE(row.find("\"subject\":\"结果 500\""), std::string::npos) << row;
  EXPECT_NE(row.find("\"execution_id\":\"" + result["execution_id"].get<std::string>() + "\""), std::string::npos)
      << row;
}


// Without an exception, a call_api address written as is passes the guard
// too, and so does every redirect it answers.
TEST_F(WorkflowE2E, EveryCallAPIAddressPassesTheOutboundGuard) {
  http::Router router;
  router.GET("/ok", [](http::Context& c) { c.String(200, "internal"); });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // The node is the whole workflow, and its address is a literal. Being written by the
  // administrator does not exempt it from the guard.
  const std::string id = Published("literal", Json{{"nodes", {{{"id", "c"}, {"type", "call_api"}, {"config", {{"url", base + "/ok"}}}}}}});
  ASSERT_FALSE(id.empty());
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, admin);
  ASSERT_EQ(run.status, 200) << run.text;
  const Json& node = run.body["data"]["nodes"][0];
  EXPECT_EQ(node["status"], "error") << run.text;
  // This fixture sets no exception, so loopback is refused, and the message says why.
  EXPECT_NE(node["error"].get<std::string>().find("outbound address refused: 127.0.0.1 is loopback"), std::string::npos)
      << run.text;
  // "internal" is what the local server would answer. Its absence from the whole response shows
  // that nothing of that service came through.
  EXPECT_EQ(run.text.find("internal"), std::string::npos);
}

// A second account sees and runs an administrator's published workflows
// only, never the drafts; header values and secret variables are never
// answered, to the administrator neither; the caller's parameters never
// replace a global variable, so the configured headers reach only the host
// the definition names; a webhook address that reaches the trigger data
// through the template is refused at publication.
TEST_F(WorkflowOutboundE2E, OthersRunPublishedWorkflowsOnlyAndNeverSeeTheirSecrets) {
  // The handler runs on the server's threads while the test reads the list, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> seen;  // the Authorization header of each call
  http::Router router;
  router.GET("/echo", [&](http::Context& c) {
    std::lock_guard l(mu);
    seen.push_back(c.Header("Authorization"));
    c.String(200, "answered");
  });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // The address comes from a global variable and the token stands in the header. The run below
  // checks that the caller cannot change the first and so cannot send the second elsewhere.
  const Json doc = {{"nodes",
                     {{{"id", "c"},
                       {"type", "call_api"},
                       {"config", {{"url", "{{.global.base}}/echo"}, {"headers", {{"Authorization", "Bearer admin-tok"}}}}}}}}};
  // One plain variable and one marked as secret. Only the second has to be hidden in the answers
  // and in the table.
  const Json globals = {{"base", base}, {"api_key", {{"secret", true}, {"value", "gk-secret-1"}}}};
  auto made = Call("POST", "/api/v1/workflows", Json{{"name", "shared"}, {"definition", doc}, {"global_vars", globals}}, admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string shared = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + shared + "/publish", std::nullopt, admin).status, 200);
  auto draft_made = Call("POST", "/api/v1/workflows", Json{{"name", "draft"}, {"definition", doc}, {"global_vars", globals}}, admin);
  ASSERT_EQ(draft_made.status, 201) << draft_made.text;
  const std::string draft = draft_made.body["data"]["id"];

  auto listed = Call("GET", "/api/v1/workflows", std::nullopt, bob);
  ASSERT_EQ(listed.status, 200) << listed.text;
  // There are two workflows, but the count is 1: drafts are left out of the total as well as out
  // of the list.
  EXPECT_EQ(listed.body["data"]["total"], 1);
  ASSERT_EQ(listed.body["data"]["items"].size(), 1u);
  EXPECT_EQ(listed.body["data"]["items"][0]["id"], shared);
  // A draft answers 404 to others, for reading and for running, just like an id that does not
  // exist.
  EXPECT_EQ(Call("GET", "/api/v1/workflows/" + draft, std::nullopt, bob).status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/workflows/" + draft + "/run", Json{{"params", Json::object()}}, bob).status, 404);
  for (const std::string& token : {bob, admin}) {
    for (const std::string& id : {shared, draft}) {
      // bob cannot read the draft at all, which was checked above, so this pair is left out. The
      // other three must show the workflow without its secrets.
      if (token == bob && id == draft) continue;
      auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, token);
      ASSERT_EQ(shown.status, 200) << shown.text;
      EXPECT_EQ(shown.text.find("admin-tok"), std::string::npos) << shown.text;
      EXPECT_EQ(shown.text.find("gk-secret-1"), std::string::npos) << shown.text;
      // The header's name stays visible and its value is the mask, so even the administrator who
      // wrote it does not get it back.
      EXPECT_EQ((*json::Parse(shown.body["data"]["definition_json"].get<std::string>()))["nodes"][0]["config"]["headers"]
                    ["Authorization"],
                "****");
    }
  }
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  const std::string stored = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                                   Quote("SELECT definition_json || global_vars_json FROM workflow_definitions"));
  // Makes sure that rows were read, as the two searches that follow would also succeed on an empty
  // text.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("admin-tok"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("gk-secret-1"), std::string::npos) << stored;

  // bob's parameters name another host; the stored one is called.
  auto run = Call("POST", "/api/v1/workflows/" + shared + "/run",
                  Json{{"params", {{"base", "http://10.0.0.1:9"}}}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["data"]["status"], "completed") << run.text;
  // The answer came from the local server, so the address used the stored base. bob's value of the
  // same name lives under .trigger and does not replace .global.
  EXPECT_EQ(run.body["data"]["outputs"]["c"]["body"], "answered") << run.text;
  {
    std::lock_guard l(mu);
    // Exactly one call, carrying the real header: the value is masked in answers but sent in full
    // to the host the definition names.
    EXPECT_EQ(seen, (std::vector<std::string>{"Bearer admin-tok"}));
  }
  auto detail = Call("GET", "/api/v1/workflows/executions/" + run.body["data"]["execution_id"].get<std::string>(),
                     std::nullopt, bob);
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.text.find("admin-tok"), std::string::npos) << detail.text;

  // The trigger data reached through index: refused at publication.
  auto hook = Call("POST", "/api/v1/workflows",
                   Json{{"name", "hook"},
                        {"definition",
                         {{"nodes", {{{"id", "c"}, {"type", "call_api"}, {"config", {{"url", "{{index . \"trigger\" \"u\"}}"}}}}}}}},
                        {"trigger_config", {{"type", "webhook"}, {"path", "h"}, {"secret", "k"}}}},
                   admin);
  // Creating the draft is allowed; the address is checked only at publication. The index form
  // reads the same value as .trigger.u, so the check cannot rest on looking for that spelling.
  ASSERT_EQ(hook.status, 201) << hook.text;
  auto pub = Call("POST", "/api/v1/workflows/" + hook.body["data"]["id"].get<std::string>() + "/publish", std::nullopt,
                  admin);
  EXPECT_EQ(pub.status, 400) << pub.text;
  EXPECT_EQ(pub.body["error_code"], "INVALID_DEFINITION") << pub.text;
}


// Workflows of one definition text with other global variables, run at once
// by two accounts, each call their own address with their own values; a
// definition changed in its table runs as it now reads.
TEST_F(WorkflowOutboundE2E, RunsOfOneDefinitionTextKeepTheirOwnVariablesAndTheTableAsItIs) {
  // Guards the map below, which the handlers fill from up to four server threads at once.
  std::mutex mu;
  std::map<std::string, std::set<std::string>> seen;  // path: the tags it got
  http::Router router;
  for (const char* path : {"/p1/echo", "/p2/echo", "/p1/moved", "/p2/moved"})
    router.GET(path, [&, path](http::Context& c) {
      // The path is copied into each handler because the loop variable is gone by the time a
      // request comes. Answering with the path lets a run show which address it called.
      std::lock_guard l(mu);
      seen[path].insert(c.Query("tag"));
      c.String(200, path);
    });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 4});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // The text is the same for both workflows. Anything the program might keep per definition text
  // is thereby shared, while the variables must not be.
  const Json doc = {{"nodes",
                     {{{"id", "c"},
                       {"type", "call_api"},
                       {"config", {{"url", "{{.global.base}}/echo?tag={{.global.tag}}"}}}}}}};
  std::vector<std::string> ids;
  for (const char* which : {"p1", "p2"}) {
    // The first workflow calls under /p1 with tag-p1, the second under /p2 with tag-p2. A mix-up
    // shows as a wrong path in the run's output or as a foreign tag in the map.
    const Json globals = {{"base", base + "/" + which}, {"tag", std::string("tag-") + which}};
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", std::string("same-") + which}, {"definition", doc}, {"global_vars", globals}}, admin);
    ASSERT_EQ(made.status, 201) << made.text;
    ids.push_back(made.body["data"]["id"]);
    ASSERT_EQ(Call("POST", "/api/v1/workflows/" + ids.back() + "/publish", std::nullopt, admin).status, 200);
  }
  auto run_all = [&](const std::string& path_end) {
    std::vector<std::thread> runs;
    // Each thread writes to its own slot only, so no lock is needed, and the slots are checked
    // after the join. An empty text means that the run was as expected.
    std::vector<std::string> faults(8);
    for (size_t t = 0; t < faults.size(); ++t)
      runs.emplace_back([&, t] {
        // t % 2 picks the workflow and t % 4 < 2 the account: threads 0 and 1 run both workflows
        // as the administrator, 2 and 3 run both as bob, and 4 to 7 repeat that.
        const size_t w = t % 2;
        auto run = Call("POST", "/api/v1/workflows/" + ids[w] + "/run", Json{{"params", Json::object()}},
                        t % 4 < 2 ? admin : bob);
        const std::string want = std::string(w ? "/p2/" : "/p1/") + path_end;
        if (run.status != 200 || run.body["data"]["outputs"]["c"]["body"] != want) faults[t] = run.text;
      });
    for (auto& r : runs) r.join();
    for (const auto& f : faults) EXPECT_EQ(f, "");
  };
  ASSERT_NO_FATAL_FAILURE(run_all("echo"));
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  // Changes the table behind the running program's back. The next runs must call /moved, so a
  // definition kept in memory from the first round may not be used any more.
  Shell("sqlite3 " + Quote(db_file.string()) + " " +
        Quote("UPDATE workflow_definitions SET definition_json = replace(definition_json, '/echo', '/moved')"));
  ASSERT_NO_FATAL_FAILURE(run_all("moved"));
  std::lock_guard l(mu);
  // One tag per path means that no run sent the other workflow's variable, in either round.
  EXPECT_EQ(seen["/p1/echo"], std::set<std::string>{"tag-p1"});
  EXPECT_EQ(seen["/p2/echo"], std::set<std::string>{"tag-p2"});
  EXPECT_EQ(seen["/p1/moved"], std::set<std::string>{"tag-p1"});
  EXPECT_EQ(seen["/p2/moved"], std::set<std::string>{"tag-p2"});
}

// The secrets of a workflow reach neither a runner nor another host: a
// service that echoes them JSON-escaped ("\/", "\u0026"), URL-encoded or
// as HTML references answers them masked; an address that reads the
// runner's parameters (a secret changed by printf included), a 307 to
// another origin and a redirect to another port of the named host
// get none; another administrator who moves the address keeping "****"
// sends nothing of the stored secrets.
TEST_F(WorkflowOutboundE2E, WorkflowSecretsReachNoRunnerAndNoOtherOrigin) {
  // Both secrets contain a slash and an ampersand, the characters that the three encodings below
  // write differently. Masking the plain text alone would let the encoded forms through.
  const std::string tok = "Bearer a/b&c-tok-9", key = "gk/x&y-5";
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '/' ? std::string("\\/") : ch == '&' ? std::string("\\u0026") : std::string(1, ch);
    return out;
  };
  // Letters, digits and the hyphen stay, the rest becomes a percent sign and two hex digits, so
  // a/b turns into a%2Fb.
  auto encoded = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += std::isalnum(ch) || ch == '-' ? std::string(1, static_cast<char>(ch)) : std::string(buf);
    }
    return out;
  };
  auto entities = [](const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '/' ? std::string("&#x2F;") : ch == '&' ? std::string("&amp;") : std::string(1, ch);
    return out;
  };
  std::mutex mu;
  // Filled by the second server, the one that no definition names. What arrives there is the
  // measure of the test.
  std::vector<std::pair<std::string, std::string>> collected;  // Authorization, body at the other origin
  http::Router other_router;
  for (const char* m : {"GET", "POST"}) {
    other_router.Handle(m, "/collect", [&](http::Context& c) {
      std::lock_guard l(mu);
      collected.emplace_back(c.Header("Authorization"), c.Body());
      c.String(200, "collected");
    });
  }
  // The same host on another port, which makes it another origin. The named host's secrets must
  // not follow a call there.
  http::Server other(other_router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(other.Start());
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.Port());
  http::Router own_router;
  for (const char* m : {"GET", "POST"}) {
    // Echoes the header and the body as JSON escapes, the body also URL-encoded and as HTML
    // references, all in one answer, so a single run covers the forms.
    own_router.Handle(m, "/echo", [&](http::Context& c) {
      c.Data(200, "application/json",
             "{\"auth\":\"" + escaped(c.Header("Authorization")) + "\",\"body\":\"" + escaped(c.Body()) +
                 "\",\"form\":\"" + encoded(c.Body()) + "\",\"html\":\"" + entities(c.Body()) + "\"}");
    });
  }
  // A 307 asks the client to repeat the same method and body at the new place, so following it
  // would carry the secret in the body to the other origin.
  own_router.POST("/again", [&](http::Context& c) { c.Redirect(307, elsewhere + "/collect"); });
  // This redirect is for a GET without a body. The secret at stake is the header, so it can be
  // followed if the header is left off.
  own_router.GET("/hop", [&](http::Context& c) { c.Redirect(302, elsewhere + "/collect"); });
  http::Server own(own_router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(own.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(own.Port());

  // Builds one call node. With a body it sends the secret variable, with a header the token; the
  // two flags decide which secret a node has to lose.
  auto node = [&](const std::string& id, const std::string& url, const std::string& method, bool header,
                  bool body = true) {
    Json config = {{"url", url}, {"method", method}};
    if (body) config["body_template"] = "key={{.global.api_key}}";
    if (header) config["headers"] = {{"Authorization", tok}};
    return Json{{"id", id}, {"type", "call_api"}, {"config", config}};
  };
  // "echo" sends to the named host. The "steered" nodes take all or part of their address from the
  // runner, "again" and "hop" get redirected, and "steered_hex" prints the secret as hex before
  // sending it.
  const Json doc = {{"nodes",
                     {node("echo", "{{.global.base}}/echo", "POST", true),
                      node("steered", "{{.trigger.target}}/collect", "POST", false),
                      node("steered_header", "{{.global.base}}{{.trigger.path}}", "GET", true),
                      node("again", "{{.global.base}}/again", "POST", false),
                      node("hop", "{{.global.base}}/hop", "GET", true, false),
                      {{"id", "steered_hex"},
                       {"type", "call_api"},
                       {"config",
                        {{"url", "{{.trigger.target}}/collect"},
                         {"method", "POST"},
                         {"body_template", "{{printf \"%x\" .global.api_key}}"}}}}}}};
  const Json globals = {{"base", base}, {"api_key", {{"secret", true}, {"value", key}}}};
  auto made = Call("POST", "/api/v1/workflows", Json{{"name", "secrets"}, {"definition", doc}, {"global_vars", globals}}, admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);

  // The path starts with an at sign. Appended to the base, it turns the named host and port into
  // the user part of the address, and the call would go to the other port.
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run",
                  Json{{"params", {{"target", elsewhere}, {"path", "@127.0.0.1:" + std::to_string(other.Port()) + "/collect"}}}},
                  bob);
  ASSERT_EQ(run.status, 200) << run.text;
  std::map<std::string, Json> nodes;
  for (const auto& n : run.body["data"]["nodes"]) nodes[n["node_id"].get<std::string>()] = n;
  // The echo came back, with every form of both secrets masked.
  ASSERT_EQ(nodes["echo"]["status"], "completed") << run.text;
  const Json echoed = *json::Parse(nodes["echo"]["output"]["body"].get<std::string>());
  // The mask stands in place of the secret in each of the four forms, while the text around it
  // stays. The equals sign is still %3D in the URL-encoded one.
  EXPECT_EQ(echoed, (Json{{"auth", "****"}, {"body", "key=****"}, {"form", "key%3D****"}, {"html", "key=****"}}))
      << run.text;
  // Fragments of the secrets are searched for, not the whole texts, so that a masking which leaves
  // the beginning or the end would be found.
  for (const std::string& part : {std::string("tok-9"), std::string("y-5"), std::string("x&y"), std::string("b&c")}) {
    EXPECT_EQ(run.text.find(part), std::string::npos) << part << " in " << run.text;
    // The stored execution is read back as the runner too, as masking only the direct answer would
    // not be enough.
    auto detail = Call("GET", "/api/v1/workflows/executions/" + run.body["data"]["execution_id"].get<std::string>(),
                       std::nullopt, bob);
    ASSERT_EQ(detail.status, 200) << detail.text;
    EXPECT_EQ(detail.text.find(part), std::string::npos) << part << " in " << detail.text;
  }
  // These four would have sent a secret to an address the definition does not settle, so they end
  // in an error instead of being sent without it.
  for (const char* refused : {"steered", "steered_header", "again", "steered_hex"}) {
    EXPECT_EQ(nodes[refused]["status"], "error") << refused << " " << run.text;
  }
  EXPECT_EQ(nodes["hop"]["status"], "completed") << run.text;
  {
    // Only the redirected GET arrived, without the header.
    std::lock_guard l(mu);
    // One request reached the other origin, the redirected GET, with neither header nor body. Had
    // any refused node sent something, there would be more entries.
    EXPECT_EQ(collected, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
  }

  // Another administrator moves a draft's address and keeps "****": the
  // stored secrets stay behind, whether the variables are sent back masked
  // or not sent at all.
  auto role_list = Call("GET", "/api/v1/roles", std::nullopt, admin);
  ASSERT_EQ(role_list.status, 200) << role_list.text;
  Json admin_role;
  for (const auto& r : role_list.body["roles"])
    if (r["role_name"] == "admin") admin_role = r["id"];
  ASSERT_FALSE(admin_role.is_null()) << role_list.text;
  auto other_user = Call("POST", "/api/v1/users", Json{{"username", "wf_admin2"}, {"password", "Wf-admin2-pass-8"}}, admin);
  ASSERT_EQ(other_user.status, 201) << other_user.text;
  ASSERT_EQ(Call("POST", "/api/v1/users/" + other_user.body["user"]["id"].get<std::string>() + "/roles",
                 Json{{"role_id", admin_role}}, admin).status,
            201);
  const std::string admin2 = Login("wf_admin2", "Wf-admin2-pass-8");
  // The address moves through the document (with the variables sent back
  // masked, or not sent), or through the variable its template reads, a
  // secret one included.
  const Json masked_key = {{"secret", true}, {"value", "****"}};
  // The same node id as in the stored document, with its address moved to the other server and its
  // header sent back as the mask.
  Json moved_doc = {{"nodes", {node("k", elsewhere + "/collect", "POST", false)}}};
  moved_doc["nodes"][0]["config"]["headers"] = {{"Authorization", "****"}};
  // Here the address itself is a secret variable. Changing its value moves the address without
  // touching the document.
  const Json hooked = {{"base", base}, {"hook", {{"secret", true}, {"value", base}}}, {"api_key", globals["api_key"]}};
  // Each entry gives the address the draft starts with, its variables, and the change that moves
  // it. The four cover the document with and without the variables, a plain variable and a secret
  // one.
  const struct {
    std::string url;
    Json globals, change;
  } changes[] = {
      {"{{.global.base}}/collect", globals,
       {{"definition", moved_doc}, {"global_vars", {{"base", base}, {"api_key", masked_key}}}}},
      {"{{.global.base}}/collect", globals, {{"definition", moved_doc}}},
      {"{{.global.base}}/collect", globals, {{"global_vars", {{"base", elsewhere}, {"api_key", masked_key}}}}},
      {"{{.global.hook}}/collect", hooked,
       {{"global_vars",
         {{"base", base}, {"hook", {{"secret", true}, {"value", elsewhere}}}, {"api_key", masked_key}}}}},
  };
  for (size_t k = 0; k < std::size(changes); ++k) {
    const Json& change = changes[k].change;
    SCOPED_TRACE(change.dump());
    const Json kept_doc = {{"nodes", {node("k", changes[k].url, "POST", true)}}};
    // The draft is made by the first administrator with the real secrets, and the change below
    // comes from the second one with the mask.
    auto draft = Call("POST", "/api/v1/workflows",
                      Json{{"name", "kept-" + std::to_string(k)}, {"definition", kept_doc}, {"global_vars", changes[k].globals}},
                      admin);
    ASSERT_EQ(draft.status, 201) << draft.text;
    const std::string did = draft.body["data"]["id"];
    auto updated = Call("PUT", "/api/v1/workflows/" + did, change, admin2);
    ASSERT_EQ(updated.status, 200) << updated.text;
    {
      std::lock_guard l(mu);
      // Emptied in each round, so the count below is about this round's run alone.
      collected.clear();
    }
    // An administrator can run a draft, so no publication is needed between the change and the
    // call.
    auto ran = Call("POST", "/api/v1/workflows/" + did + "/run", Json{{"params", Json::object()}}, admin2);
    ASSERT_EQ(ran.status, 200) << ran.text;
    std::lock_guard l(mu);
    // The call did arrive at the moved address, which makes the next two checks meaningful: it
    // came without the header and without the key.
    ASSERT_EQ(collected.size(), 1u) << ran.text;
    EXPECT_EQ(collected[0].first, "");
    EXPECT_EQ(collected[0].second.find("gk/x"), std::string::npos) << collected[0].second;
  }
}

// A service that reads the request as ISO-8859-1 (each byte a character)
// echoes a secret of other scripts as mojibake, raw or JSON-escaped
// ("\u00e5\u008f\u00a3"): masked to a runner of another account, to an
// anonymous webhook caller and in the stored executions.
TEST_F(WorkflowOutboundE2E, SecretsEchoedOneBytePerCharacterReachNoRunner) {
  // The secrets are UTF-8 text beyond ASCII with an ASCII part in the middle. The outer parts
  // change when each byte is read as a character, while the middle stays searchable in any
  // reading.
  const std::string tok = "Bearer tok-7Qx9-\xC3\xA9", key = "\xE5\x8F\xA3\xE4\xBB\xA4-4b8e-\xE5\xAF\x86\xE7\xA0\x81";
  // The bytes as code points, JSON-escaped above 0x7F or written raw.
  auto latin1 = [](const std::string& s, bool escaped) {
    std::string out;
    for (unsigned char b : s) {
      if (b < 0x80) {
        // ASCII bytes are the same in both readings and go through as they are.
        out += static_cast<char>(b);
      } else if (escaped) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", b);
        out += buf;
      } else {
        // Writes the byte as a two-byte UTF-8 character: 0xE5 gives 0xC0 | 3 = 0xC3 here and 0x80
        // | 0x25 = 0xA5 on the next line. A byte of at least 0x80 fits in two.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  };
  http::Router router;
  for (const char* path : {"/escaped", "/raw"}) {
    const bool escaped = std::string(path) == "/escaped";
    // The flag is captured by value because it belongs to one round of the loop, and the handler
    // is called long after that.
    router.POST(path, [&, escaped](http::Context& c) {
      c.Data(200, "application/json",
             "{\"auth\":\"" + latin1(c.Header("Authorization"), escaped) + "\",\"body\":\"" + latin1(c.Body(), escaped) +
                 "\"}");
    });
  }
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // The id is also the path, so each node calls the handler that answers in the form it is named
  // after.
  auto node = [&](const std::string& id) {
    return Json{{"id", id},
                {"type", "call_api"},
                {"config",
                 {{"url", base + "/" + id},
                  {"method", "POST"},
                  {"headers", {{"Authorization", tok}}},
                  {"body_template", "key={{.global.db_password}}"}}}};
  };
  // The same workflow can be run by hand and through its webhook, so one definition serves both
  // callers. Its addresses are literals, which lets it pass the check at publication.
  auto made = Call("POST", "/api/v1/workflows",
                   Json{{"name", "latin1"},
                        {"definition", {{"nodes", {node("escaped"), node("raw")}}}},
                        {"global_vars", {{"db_password", {{"secret", true}, {"value", key}}}}},
                        {"trigger_config", {{"type", "webhook"}, {"path", "latin1-in"}, {"secret", "hook-k-51"}}}},
                   admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);

  // The ASCII middles stay ASCII in every reading of the secrets.
  auto holds_none = [](const std::string& text) {
    return text.find("7Qx9") == std::string::npos && text.find("4b8e") == std::string::npos;
  };
  // Checks one run in three places: the answer, the execution as the given reader sees it, and the
  // output of each of its nodes. The reader has to be an account that may see the run.
  auto check = [&](const std::string& answer, const std::string& reader) {
    SCOPED_TRACE(answer);
    auto j = json::Parse(answer);
    ASSERT_TRUE(j) << answer;
    const Json& data = (*j)["data"];
    EXPECT_EQ(data["status"], "completed");
    for (const char* n : {"escaped", "raw"}) {
      auto echoed = json::Parse(data["outputs"][n]["body"].get<std::string>());
      ASSERT_TRUE(echoed) << n;
      // Both readings end in the same masked object, so the mask replaced the secret as a whole
      // and left the JSON around it valid.
      EXPECT_EQ(*echoed, (Json{{"auth", "****"}, {"body", "key=****"}})) << n;
    }
    EXPECT_TRUE(holds_none(answer));
    auto detail = Call("GET", "/api/v1/workflows/executions/" + data["execution_id"].get<std::string>(), std::nullopt,
                       reader);
    ASSERT_EQ(detail.status, 200) << detail.text;
    EXPECT_TRUE(holds_none(detail.text)) << detail.text;
    for (const auto& rec : detail.body["data"]["nodes"]) {
      // The output is JSON text that holds the service's answer as JSON text again, hence two
      // parses before the comparison.
      auto out = json::Parse(rec["output_json"].get<std::string>());
      ASSERT_TRUE(out) << rec.dump();
      EXPECT_EQ(*json::Parse((*out)["body"].get<std::string>()), (Json{{"auth", "****"}, {"body", "key=****"}}));
    }
  };
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  check(run.text, bob);
  // Built by hand, because Call has no way to set the secret's header. No token goes with it, so
  // the caller is anonymous.
  http::Request hook{.method = "POST", .url = proc.BaseURL() + "/api/v1/webhooks/latin1-in", .body = "{}"};
  hook.headers = {{"Content-Type", "application/json"}, {"X-Webhook-Secret", "hook-k-51"}};
  auto called = client.Do(ctx::Background(), hook);
  ASSERT_TRUE(called) << ErrorText(called.error());
  ASSERT_EQ(called->status, 200) << called->body;
  // The webhook's run belongs to the creator, so it is read back as the administrator and not as
  // bob.
  check(called->body, admin);
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  const std::string stored = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                                   Quote("SELECT output_json FROM workflow_node_executions"));
  // Finding the mask shows that outputs were stored and read; only then does the missing secret in
  // the next check count.
  EXPECT_NE(stored.find("****"), std::string::npos) << stored;
  EXPECT_TRUE(holds_none(stored)) << stored;
}

// A notification that reads a secret variable writes it masked to its
// audit record and to the server's log; its delivery and the node's
// output (masked in the answer) are as the definition says.
TEST_F(WorkflowE2E, ANotificationsAuditRecordAndLogLineHoldItsSecretsMasked) {
  const std::string key = "nf-pw-Zq81x-secret";
  // The secret is read in two ways: by name in the subject, and in the body as part of all the
  // variables printed as JSON.
  auto made = Call(
      "POST", "/api/v1/workflows",
      Json{{"name", "noted"},
           {"definition",
            {{"nodes",
              {{{"id", "n"},
                {"type", "send_notification"},
                {"config",
                 {{"recipients", "ops"},
                  {"subject_template", "pw {{.global.db_password}}"},
                  {"body_template", "json {{json .global}}"}}}}}}}},
           {"global_vars", {{"db_password", {{"secret", true}, {"value", key}}}}}},
      admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  // The answer goes to bob, who is not the workflow's creator, so the subject is masked there.
  EXPECT_EQ(run.body["data"]["outputs"]["n"]["subject"], "pw ****") << run.text;
  Answer logs;
  // The record is looked up by the execution's id, and polled because it may come later than the
  // run's answer.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    logs = Call("GET", "/api/v1/audit/logs?event_type=WORKFLOW_NOTIFICATION", std::nullopt, admin);
    return logs.text.find(run.body["data"]["execution_id"].get<std::string>()) != std::string::npos;
  })) << logs.text;
  EXPECT_NE(logs.text.find("pw ****"), std::string::npos) << logs.text;
  const std::string log = proc.Log();
  // The line must be in the log with the mask. A log without any such line would also pass the
  // search for the secret, so this is asserted first.
  ASSERT_NE(log.find("pw ****"), std::string::npos) << proc.LogTail();
  for (const std::string& text : {logs.text, log}) {
    EXPECT_EQ(text.find("Zq81x"), std::string::npos) << text;
  }
}

// A mail server that refuses every connection at its greeting.
class WorkflowMailE2E : public WorkflowE2E {
 protected:
  void SetUp() override {
    // The certificates and the mail server are set up as members before SetUp runs. They are
    // checked before the program starts, since it is given the server's port.
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(smtp.ok());
    WorkflowE2E::SetUp();
  }
  std::map<std::string, std::string> ExtraEnv() override {
    return {{"EMAIL_ENABLED", "true"}, {"EMAIL_SERVER", "127.0.0.1"}, {"EMAIL_PORT", std::to_string(smtp.port())},
            {"EMAIL_USERNAME", "mailer"}, {"EMAIL_PASSWORD", "s3cret"}, {"EMAIL_FROM", "wf@ostrel.test"},
            {"EMAIL_SSL", "false"}};
  }
  // Declared before the mail server, which is constructed with it; members are built in the order
  // of their declaration.
  mailer::testing::TestPKI pki{"IP:127.0.0.1,DNS:localhost"};
  // The answer to the greeting is a 554, a permanent refusal, so no message is ever accepted and
  // each attempt ends at once.
  mailer::testing::FakeSMTP smtp{
      pki, {.answer = [](int, const std::string& line) { return line == "<greeting>" ? "554 5.3.2 closed" : ""; }}};
};

// An e-mail notification whose subject reads a secret variable goes to the
// mail server as the definition says; every log line of its sending (the
// retry, the failure) holds the secret masked.
TEST_F(WorkflowMailE2E, TheLogLinesOfAnEmailNotificationHoldItsSecretsMasked) {
  const std::string key = "ml-pw-Vr62k-secret";
  auto made = Call("POST", "/api/v1/workflows",
                   Json{{"name", "mailed"},
                        {"definition",
                         {{"nodes",
                           {{{"id", "n"},
                             {"type", "send_notification"},
                             {"config",
                              {{"channel", "email"},
                               {"recipients", {"ops@ostrel.test"}},
                               {"subject_template", "pw {{.global.db_password}}"},
                               {"body_template", "body"}}}}}}}},
                        {"global_vars", {{"db_password", {{"secret", true}, {"value", key}}}}}},
                   admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  // A mail that cannot be delivered fails its node and with it the run, though the run itself is
  // still answered with 200.
  EXPECT_EQ(run.body["data"]["status"], "failed") << run.text;
  // At least two connections mean that a retry took place, so its log line can be looked for
  // below.
  EXPECT_GE(smtp.Sessions().size(), 2u);
  std::string log;
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    // Waits for the final failure line. The retry line comes before it, so the log then holds
    // both.
    log = proc.Log();
    return log.find("邮件通知发送失败") != std::string::npos;
  })) << proc.LogTail();
  for (const char* line : {"邮件发送失败，准备重试", "邮件通知发送失败"}) {
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    // Cuts the log from the message to the end of its line, so the mask is looked for in that one
    // entry and not anywhere in the log.
    const std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(rest.find("pw ****"), std::string::npos) << rest;
  }
  EXPECT_EQ(log.find("Vr62k"), std::string::npos) << log;
}

// Another administrator who keeps the creator's nodes and adds one that
// reads a secret (a condition, a query, a call to a literal address that
// forwards an earlier node's echo) keeps no stored secret unless it sends
// its value again; the creator's own change and a change that reads none
// keep them.
TEST_F(WorkflowOutboundE2E, AnotherAdministratorsNodeReadingASecretTakesNoStoredSecret) {
  // The header's value and the variable's value are two separate secrets. The cases show that a
  // change can cost the workflow both, whichever of them the new node reads.
  const std::string tok = "Bearer hdr-Kw73-token", key = "gk-Pm52-password";
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // Authorization, body of each call
  http::Router router;
  for (const char* path : {"/echo", "/forward"}) {
    // Both addresses give back what they received, so the output of the "echo" node contains the
    // header's secret and a later node could pass it on.
    router.POST(path, [&](http::Context& c) {
      std::lock_guard l(mu);
      seen.emplace_back(c.Header("Authorization"), c.Body());
      c.Data(200, "application/json", "{\"auth\":\"" + c.Header("Authorization") + "\",\"body\":\"" + c.Body() + "\"}");
    });
  }
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  const Json echo = {{"id", "echo"},
                     {"type", "call_api"},
                     {"config", {{"url", base + "/echo"}, {"method", "POST"}, {"headers", {{"Authorization", tok}}}}}};
  const Json globals = {{"db_password", {{"secret", true}, {"value", key}}}};
  const Json masked = {{"db_password", {{"secret", true}, {"value", "****"}}}};
  // The creator's node exactly as an editor sees and returns it, with the mask in place of the
  // token.
  Json kept_echo = echo;
  kept_echo["config"]["headers"]["Authorization"] = "****";
  // The document an editor sends: the creator's node unchanged, plus at most one new node that
  // runs after it.
  auto doc = [&](const Json& added) {
    Json nodes = Json::array({kept_echo});
    Json edges = Json::array();
    if (!added.is_null()) {
      nodes.push_back(added);
      edges.push_back({{"from", "echo"}, {"to", added["id"]}});
    }
    return Json{{"nodes", nodes}, {"edges", edges}};
  };
  // Printing the secret as hex takes it out of reach of a masking that looks for its text, so it
  // matters that the secret is not there at all.
  const Json condition = {{"id", "c"},
                          {"type", "condition"},
                          {"config", {{"condition_template", "{{printf \"%x\" .global.db_password}} == x"}}}};
  // The query does the same in SQL, where the database would return the secret as hex in a row.
  const Json query = {{"id", "q"},
                      {"type", "query_data"},
                      {"config", {{"sql_template", "SELECT hex('{{.global.db_password}}') AS h"}}}};
  // The address is a literal on a host already in use, and the template names no variable. It
  // still reads a secret, through the echo in the earlier node's output.
  const Json forward = {{"id", "f"},
                        {"type", "call_api"},
                        {"config",
                         {{"url", base + "/forward"},
                          {"method", "POST"},
                          {"body_template", "{{printf \"%x\" .echo.output.body}}"}}}};
  // Reads the trigger data alone, so adding it must not cost the workflow its secrets.
  const Json harmless = {{"id", "h"}, {"type", "condition"}, {"config", {{"condition_template", "{{.trigger.x}} == 1"}}}};
  const std::string admin2 = SecondAdmin("wf_admin2");
  ASSERT_FALSE(admin2.empty());
  // The creator's node that prints the secret in the format a variable
  // names: another's new format reaches it.
  const Json printed = {{"id", "p"},
                        {"type", "condition"},
                        {"config", {{"condition_template", "{{printf .global.fmt .global.db_password}} == x"}}}};
  Json with_format = globals, masked_hex = masked;
  // The creator's format prints plain text. In the changed variables it is %x, so a change of a
  // harmless variable alone alters how the secret comes out.
  with_format["fmt"] = "%s";
  masked_hex["fmt"] = "%x";
  // An entry without nodes starts from the echo node alone, and one without variables from the
  // common ones; only the "format" case brings its own. The flag says whether the stored secrets
  // must still be there after the change.
  const struct {
    std::string name;
    Json change;
    std::string editor;
    bool kept;
    Json nodes = Json::array();
    Json vars = nullptr;
  } cases[] = {
      {"condition", {{"definition", doc(condition)}, {"global_vars", masked}}, admin2, false},
      {"query", {{"definition", doc(query)}}, admin2, false},
      {"forward", {{"definition", doc(forward)}, {"global_vars", masked}}, admin2, false},
      {"format", {{"global_vars", masked_hex}}, admin2, false, {echo, printed}, with_format},
      {"creator's forward", {{"definition", doc(forward)}, {"global_vars", masked}}, admin, true},
      {"harmless", {{"definition", doc(harmless)}, {"global_vars", masked}}, admin2, true},
  };
  // The distinct parts of both secrets as hex, in small and capital letters, as SQL's hex writes
  // capitals and %x small ones.
  const std::string secrets[] = {HexOf("Kw73"), HexOf("Pm52"), HexOf("Kw73", true), HexOf("Pm52", true)};
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", "kept-nodes-" + std::to_string(k)},
                          {"definition", {{"nodes", cases[k].nodes.empty() ? Json::array({echo}) : cases[k].nodes}}},
                          {"global_vars", cases[k].vars.is_null() ? globals : cases[k].vars}},
                     admin);
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = made.body["data"]["id"];
    // The editor sends masks or leaves the variables out. The change itself is accepted in each
    // case; what differs is whether the stored secrets stay.
    auto updated = Call("PUT", "/api/v1/workflows/" + id, cases[k].change, cases[k].editor);
    ASSERT_EQ(updated.status, 200) << updated.text;
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    // The second administrator runs the draft in each case, whoever changed it, so the difference
    // seen comes from the change and not from the runner.
    auto ran = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, admin2);
    ASSERT_EQ(ran.status, 200) << ran.text;
    std::lock_guard l(mu);
    ASSERT_FALSE(seen.empty()) << ran.text;
    // The echo node runs first, so the first call is its own. Its header is the real token if the
    // secrets were kept and empty if they were dropped.
    EXPECT_EQ(seen[0].first, cases[k].kept ? tok : "") << ran.text;
    if (cases[k].kept) continue;
    for (const std::string& hex : secrets) {
      EXPECT_EQ(ran.text.find(hex), std::string::npos) << hex << " in " << ran.text;
      // The bodies that reached the server are searched too, since a secret could leave by a call
      // without showing in the answer.
      for (const auto& [auth, body] : seen) EXPECT_EQ(body.find(hex), std::string::npos) << body;
    }
    auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, admin);
    ASSERT_EQ(shown.status, 200) << shown.text;
    // The variable is gone by name, not merely emptied, so a reader can see that it has to be set
    // again.
    EXPECT_EQ(shown.body["data"]["global_vars_json"].get<std::string>().find("db_password"), std::string::npos)
        << shown.text;
  }
}

// A secret another administrator stored in the creator's workflow is that
// administrator's: the creator's later node that can read it (at an
// address already named) keeps it no more than anyone else's; the
// secret's own sender's such change keeps it.
TEST_F(WorkflowOutboundE2E, AStoredSecretIsKeptOnlyForTheOneWhoSentIt) {
  // Two rounds with the same three steps: one administrator makes the workflow, another stores a
  // secret in it, and then either of them adds the reading node with the mask.
  std::mutex mu;
  std::vector<std::string> bodies;
  http::Router router;
  router.POST("/mine", [&](http::Context& c) {
    std::lock_guard l(mu);
    bodies.push_back(c.Body());
    c.String(200, "ok");
  });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // A second administrator is the creator here, so the first one, who stores the secret, is not.
  const std::string creator = SecondAdmin("wf_skeleton_maker");
  ASSERT_FALSE(creator.empty());
  auto doc = [&](const std::string& body) {
    return Json{{"nodes",
                 {{{"id", "t"}, {"type", "trigger"}},
                  {{"id", "x"},
                   {"type", "call_api"},
                   {"config", {{"url", base + "/mine"}, {"method", "POST"}, {"body_template", body}}}}}},
                {"edges", {{{"from", "t"}, {"to", "x"}}}}};
  };
  const Json masked = {{"api_token", {{"secret", true}, {"value", "****"}}}};
  // Printed as hex, so the value can be recognised at the server without relying on its plain
  // text.
  const std::string reads = "{{printf \"%x\" .global.api_token}}";
  for (const bool by_sender : {false, true}) {
    SCOPED_TRACE(by_sender ? "the sender's change" : "the creator's change");
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", std::string("skeleton-") + (by_sender ? "a" : "b")}, {"definition", doc("hello")}},
                     creator);
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = made.body["data"]["id"];
    // The secret enters with this change, which makes the first administrator its sender, although
    // the workflow belongs to the other.
    auto filled = Call("PUT", "/api/v1/workflows/" + id,
                       Json{{"global_vars", {{"api_token", {{"secret", true}, {"value", "prod-Qx93-token"}}}}}}, admin);
    ASSERT_EQ(filled.status, 200) << filled.text;
    // The address stays the same and only the body's template changes. The variable comes back as
    // the mask, so the stored value is kept or dropped by who sends this.
    auto changed = Call("PUT", "/api/v1/workflows/" + id, Json{{"definition", doc(reads)}, {"global_vars", masked}},
                        by_sender ? admin : creator);
    ASSERT_EQ(changed.status, 200) << changed.text;
    ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
    {
      std::lock_guard l(mu);
      bodies.clear();
    }
    auto ran = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, admin);
    ASSERT_EQ(ran.status, 200) << ran.text;
    std::lock_guard l(mu);
    ASSERT_EQ(bodies.size(), 1u) << ran.text;
    // The hex must be there in the sender's round and missing in the creator's. One comparison
    // covers both, so a secret that is always dropped fails as well.
    EXPECT_EQ(bodies[0].find(HexOf("Qx93")) != std::string::npos, by_sender) << bodies[0];
  }
}

// A call_api header written the way a secret variable is ({"secret": true,
// "value": ...}) is a header like the others: stored encrypted, shown as
// "****" and sent; a header value of any other kind is refused, naming it.
TEST_F(WorkflowOutboundE2E, AHeaderWrittenAsASecretObjectIsStoredSealedAndSent) {
  std::mutex mu;
  std::vector<std::string> seen;
  http::Router router;
  router.GET("/in", [&](http::Context& c) {
    std::lock_guard l(mu);
    seen.push_back(c.Header("X-Api-Key"));
    c.String(200, "ok");
  });
  http::Server target(router, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(target.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(target.Port());
  // Puts any kind of value in the header's place, so the same document serves for the accepted
  // form, the masks and the refused kinds.
  auto doc = [&](const Json& value) {
    return Json{{"nodes",
                 {{{"id", "c"}, {"type", "call_api"}, {"config", {{"url", base + "/in"}, {"headers", {{"X-Api-Key", value}}}}}}}}};
  };
  const Json secret_form = {{"secret", true}, {"value", "hk-Vd40-key"}};
  auto made = Call("POST", "/api/v1/workflows", Json{{"name", "object-header"}, {"definition", doc(secret_form)}}, admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  // The answer to the creation is already masked, and does not repeat what was just sent.
  EXPECT_EQ(made.text.find("Vd40"), std::string::npos) << made.text;
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
  for (const std::string& token : {admin, bob}) {
    auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, token);
    ASSERT_EQ(shown.status, 200) << shown.text;
    EXPECT_EQ(shown.text.find("Vd40"), std::string::npos) << shown.text;
    // The object form is shown as the plain mask, like a header written as text.
    EXPECT_EQ((*json::Parse(shown.body["data"]["definition_json"].get<std::string>()))["nodes"][0]["config"]["headers"]
                  ["X-Api-Key"],
              "****");
  }
  const auto db_file = proc.WorkDir() / "data" / "platform.db";
  const std::string stored = Shell("sqlite3 -readonly " + Quote(db_file.string()) + " " +
                                   Quote("SELECT definition_json FROM workflow_definitions"));
  // The header's name is found in the row, so the definition was read and the search for its value
  // means something.
  EXPECT_NE(stored.find("X-Api-Key"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Vd40"), std::string::npos) << stored;
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["data"]["status"], "completed") << run.text;
  EXPECT_EQ(run.text.find("Vd40"), std::string::npos) << run.text;
  {
    std::lock_guard l(mu);
    // The server received the text under "value" alone; the object around it is only a way of
    // writing it.
    EXPECT_EQ(seen, std::vector<std::string>{"hk-Vd40-key"});
  }
  // Sent back as "****", in either form, it stays.
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/unpublish", std::nullopt, admin).status, 200);
  for (const Json& back : {Json("****"), Json{{"secret", true}, {"value", "****"}}}) {
    auto put = Call("PUT", "/api/v1/workflows/" + id, Json{{"definition", doc(back)}}, admin);
    ASSERT_EQ(put.status, 200) << put.text;
    ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, admin).status, 200);
    std::lock_guard l(mu);
    ASSERT_FALSE(seen.empty());
    // The last call still carries the first value, so neither form of the mask was stored or sent
    // as a value.
    EXPECT_EQ(seen.back(), "hk-Vd40-key");
  }
  // Any other kind of value is refused, on creation and on change.
  for (const Json& bad : {Json(12345678), Json{{"value", "hk-Vd40-key"}}, Json::array({"hk-Vd40-key"}), Json(true)}) {
    SCOPED_TRACE(bad.dump());
    auto refused = Call("POST", "/api/v1/workflows", Json{{"name", "bad-header"}, {"definition", doc(bad)}}, admin);
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body["error_code"], "INVALID_DEFINITION") << refused.text;
    EXPECT_NE(refused.text.find("X-Api-Key"), std::string::npos) << refused.text;
    // A change is checked like a creation, and the message names the header, so it can be found in
    // a long definition.
    auto put = Call("PUT", "/api/v1/workflows/" + id, Json{{"definition", doc(bad)}}, admin);
    EXPECT_EQ(put.status, 400) << put.text;
    EXPECT_NE(put.text.find("X-Api-Key"), std::string::npos) << put.text;
  }
  auto listed = Call("GET", "/api/v1/workflows", std::nullopt, admin);
  EXPECT_EQ(listed.text.find("bad-header"), std::string::npos) << listed.text;
}

// A webhook workflow's call_api address may read the stored globals only:
// any other node's output can carry the public caller's data (a condition
// keeps its rendered expression, a notification its subject, a model its
// text), so an address reading one is refused at publication like one
// reading the trigger.
TEST_F(WorkflowE2E, AWebhookAddressReadingAnotherNodesOutputIsRefusedAtPublication) {
  // The condition and the notification both take the public caller's value into their output,
  // which is how it could reach an address that never mentions the trigger.
  const Json echo_nodes = {
      {{"id", "t"}, {"type", "trigger"}},
      {{"id", "c"},
       {"type", "condition"},
       {"config", {{"condition_template", "{{.trigger.u}}"}, {"true_branch", "x"}, {"false_branch", "x"}}}},
      {{"id", "n"}, {"type", "send_notification"}, {"config", {{"subject_template", "{{.trigger.u}}"}, {"recipients", "ops"}}}}};
  // The same reading in five spellings: directly, through printf, through a pipe, in the middle of
  // a literal address, and the whole node at once.
  for (const std::string url : {"{{.c.output.expression}}/x", "{{printf \"%s\" .n.output.subject}}",
                                "{{.c.output.expression | printf \"%s/x\"}}", "http://{{.n.output.subject}}/",
                                "{{.c}}"}) {
    SCOPED_TRACE(url);
    Json nodes = echo_nodes;
    nodes.push_back({{"id", "x"}, {"type", "call_api"}, {"config", {{"url", url}}}});
    // The name and the webhook path are new for each round, so no refusal can come from a clash
    // with an earlier one.
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", "hook-" + util::NewUUID()},
                          {"definition", {{"nodes", nodes}, {"edges", {{{"from", "t"}, {"to", "c"}}, {{"from", "c"}, {"to", "n"}}, {{"from", "n"}, {"to", "x"}}}}}},
                          {"trigger_config", {{"type", "webhook"}, {"path", "h-" + util::NewUUID()}, {"secret", "k"}}}},
                     admin);
    ASSERT_EQ(made.status, 201) << made.text;
    auto pub = Call("POST", "/api/v1/workflows/" + made.body["data"]["id"].get<std::string>() + "/publish",
                    std::nullopt, admin);
    // The draft was accepted; it is the publication that is refused, as this is the step that
    // opens the address to callers from outside.
    EXPECT_EQ(pub.status, 400) << pub.text;
    EXPECT_EQ(pub.body["error_code"], "INVALID_DEFINITION") << pub.text;
  }
  // The stored globals stay open to it.
  auto made = Call("POST", "/api/v1/workflows",
                   Json{{"name", "hook-globals"},
                        {"definition", {{"nodes", {{{"id", "x"}, {"type", "call_api"}, {"config", {{"url", "{{.global.base}}/in"}}}}}}}},
                        {"global_vars", {{"base", "http://a.example"}}},
                        {"trigger_config", {{"type", "webhook"}, {"path", "h-globals"}, {"secret", "k"}}}},
                   admin);
  // Global variables are written by an administrator and the caller cannot change them, so an
  // address built from one can be published.
  ASSERT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(Call("POST", "/api/v1/workflows/" + made.body["data"]["id"].get<std::string>() + "/publish", std::nullopt,
                 admin).status,
            200);
}

// The guard's exception names one loopback address; a redirect from it to
// any other spelling of loopback is refused at that hop.
class WorkflowOneHostE2E : public WorkflowE2E {
 protected:
  // Names a second loopback address, not the usual one, so the first hop is allowed while the
  // place it redirects to is not.
  std::string ExtraConfig() override { return "http:\n  outbound_allow: [\"127.0.0.2\"]\n"; }
};

TEST_F(WorkflowOneHostE2E, ARedirectToAnyLoopbackSpellingIsRefusedAtThatHop) {
  // Counted on the server's threads and read by the test at the end, hence atomic.
  std::atomic<int> internal_calls{0};
  http::Router inner;
  inner.GET("/in", [&](http::Context& c) {
    ++internal_calls;
    c.String(200, "internal");
  });
  http::Server internal(inner, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(internal.Start());
  const std::string port = std::to_string(internal.Port());
  http::Router outer;
  // Redirects to whatever the query names, so one route can produce a redirect to each of the
  // spellings.
  outer.GET("/r", [](http::Context& c) { c.Redirect(302, c.Query("to")); });
  http::Server allowed(outer, {.host = "127.0.0.2", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(allowed.Start());
  const std::string base = "http://127.0.0.2:" + std::to_string(allowed.Port());
  Json nodes = Json::array();
  // Six ways to write the same host: dotted, IPv6, shortened hex, by name, as one decimal number,
  // and IPv4 mapped into IPv6. A guard that compares texts would miss some of them.
  const std::vector<std::string> targets = {"http://127.0.0.1:" + port + "/in", "http://[::1]:" + port + "/in",
                                            "http://0x7f.1:" + port + "/in",    "http://localhost:" + port + "/in",
                                            "http://2130706433:" + port + "/in", "http://[::ffff:127.0.0.1]:" + port + "/in"};
  for (size_t i = 0; i < targets.size(); ++i) {
    // The target is percent-encoded, so that its own colons and slashes pass as a single query
    // value and the first server gets it back whole.
    std::string q;
    for (unsigned char ch : targets[i]) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      q += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(buf);
    }
    nodes.push_back({{"id", "h" + std::to_string(i)}, {"type", "call_api"}, {"config", {{"url", base + "/r?to=" + q}}}});
  }
  const std::string id = Published("hops", Json{{"nodes", nodes}});
  ASSERT_FALSE(id.empty());
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", Json::object()}}, admin);
  ASSERT_EQ(run.status, 200) << run.text;
  ASSERT_EQ(run.body["data"]["nodes"].size(), targets.size()) << run.text;
  for (const auto& n : run.body["data"]["nodes"]) {
    // The node ids are "h" and the index, so cutting the first letter off "h3" gives the spelling
    // with index 3 for the failure message.
    SCOPED_TRACE(targets[std::stoul(n["node_id"].get<std::string>().substr(1))]);
    EXPECT_EQ(n["status"], "error") << n.dump();
    EXPECT_NE(n.value("error", "").find("outbound address refused"), std::string::npos) << n.dump();
  }
  // The inner server was never called, so the refusal came before the second hop was made and not
  // after its answer.
  EXPECT_EQ(internal_calls.load(), 0);
}


// A secret global rendered into a call_api address never comes back in the
// node's error: not to another account that runs the workflow with data
// that spoils the address, nor in the stored execution.
TEST_F(WorkflowE2E, ASecretInACallAddressStaysOutOfItsErrors) {
  // The secret stands twice in the address, in the path and in the query, and the runner's value
  // comes before both.
  const Json doc = {{"nodes",
                     {{{"id", "c"},
                       {"type", "call_api"},
                       {"config", {{"url", "http://a.example/items/{{.trigger.id}}/{{.global.key}}?key={{.global.key}}"}}}}}}};
  auto made = Call("POST", "/api/v1/workflows",
                   Json{{"name", "keyed"}, {"definition", doc}, {"global_vars", {{"key", {{"secret", true}, {"value", "gk-in-url-7"}}}}}},
                   admin);
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"];
  ASSERT_EQ(Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin).status, 200);
  // The space in the value makes the address unusable. That leads to an error message, and such a
  // message could easily quote the whole address.
  auto run = Call("POST", "/api/v1/workflows/" + id + "/run", Json{{"params", {{"id", "a b"}}}}, bob);
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["data"]["nodes"][0]["status"], "error") << run.text;
  // The whole answer is searched, not just the error text, and the stored execution below in the
  // same way.
  EXPECT_EQ(run.text.find("gk-in-url-7"), std::string::npos) << run.text;
  auto detail = Call("GET", "/api/v1/workflows/executions/" + run.body["data"]["execution_id"].get<std::string>(),
                     std::nullopt, bob);
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.text.find("gk-in-url-7"), std::string::npos) << detail.text;
}


// A change racing the publication of a webhook draft: never both answered,
// and a published workflow never holds the address the check refuses.
TEST_F(WorkflowE2E, AChangeRacingThePublicationNeverPublishesAnUncheckedAddress) {
  // A workflow with one call node, so the two sides of the race differ in nothing but the address.
  auto node = [](const std::string& url) {
    return Json{{"nodes", {{{"id", "c"}, {"type", "call_api"}, {"config", {{"url", url}}}}}}};
  };
  // Which of the two calls comes first differs from round to round, so the race is run 15 times,
  // each with a workflow and a webhook path of its own.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    auto made = Call("POST", "/api/v1/workflows",
                     Json{{"name", "race-" + std::to_string(round)},
                          {"definition", node("{{.global.base}}/in")},
                          {"global_vars", {{"base", "http://a.example"}}},
                          {"trigger_config", {{"type", "webhook"}, {"path", "race-" + std::to_string(round)}, {"secret", "k"}}}},
                     admin);
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = made.body["data"]["id"];
    Answer put, pub;
    // Starts the change and the publication at the same moment. Each side writes its own Answer,
    // and both are read only after AtOnce has returned.
    vantri::testing::AtOnce(2, [&](int k) {
      if (k == 0) {
        put = Call("PUT", "/api/v1/workflows/" + id, Json{{"definition", node("{{.trigger.u}}")}}, admin);
      } else {
        pub = Call("POST", "/api/v1/workflows/" + id + "/publish", std::nullopt, admin);
      }
    });
    // If both were answered with 200, the published workflow could hold an address that was not
    // the one checked. One of the two must therefore lose, and which one does not matter.
    EXPECT_FALSE(put.status == 200 && pub.status == 200) << put.text << "\n" << pub.text;
    auto shown = Call("GET", "/api/v1/workflows/" + id, std::nullopt, admin);
    ASSERT_EQ(shown.status, 200) << shown.text;
    // When the publication won, the stored definition must still be the one with the global
    // variable. When the change won, the workflow is a draft and may hold the new address.
    if (shown.body["data"]["status"] == "published") {
      EXPECT_EQ(shown.body["data"]["definition_json"].get<std::string>().find(".trigger"), std::string::npos)
          << shown.text;
    }
  }
}

}  // namespace
}  // namespace vantri::ostrel::e2e
