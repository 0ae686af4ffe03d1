// The built-in tools of the real ostrel program beside the real caldrin
// program, both under one signing key: the action-reference check of a
// write tool against the data platform (strict, and lenient while it is
// down), the data-platform action run with the caller's own token, the
// documentation tool over a documentation tree on disk, and a workflow's
// action node run by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/tools/builtin.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start hands this to the program through DEFAULT_ADMIN_PASSWORD and then logs in with it, so both
// uses must stay the same constant.
constexpr const char* kAdminPassword = "e2e-Admin-pass-7731";

// One HTTP answer. A status of 0 means that no response arrived, body stays null when the response
// was not JSON, and text keeps the raw bytes for failure messages.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// Sends one request to either program. The prefix /api/v1 is added here, so callers pass paths
// such as "/tools". A null body sends no body and no Content-Type, and an empty token sends no
// Authorization header.
Reply Call(const std::string& base, const std::string& method, const std::string& path, const Json& body,
           const std::string& token) {
  // One client serves every call in the process. Its 40 second limit has to cover the slowest
  // request made through this helper.
  static http::Client client(http::ClientOptions{.timeout = 40s, .connect_timeout = 5s});
  http::Request req{.method = method, .url = base + "/api/v1" + path};
  if (!body.is_null()) {
    req.body = json::Write(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto res = client.Do(ctx::Background(), req);
  // A transport error is recorded without stopping the test, and the empty Reply with status 0
  // then fails the caller's own status check.
  EXPECT_TRUE(res) << method << " " << path;
  if (!res) return {};
  Reply r{res->status, nullptr, res->body};
  if (auto j = json::Parse(res->body)) r.body = std::move(*j);
  return r;
}

// The suite's service identity, signed with the shared key.
std::string ServiceToken() {
  // The expiry claim of a JWT counts seconds since the epoch, hence the cast before adding an
  // hour.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  // StartCaldrin writes the same key into caldrin's configuration, so caldrin can verify this
  // token without any login.
  auto t = security::SignToken(
      "HS256", Json{{"sub", "admin"}, {"id", "service-account"}, {"roles", {"admin"}}, {"exp", now + 3600}},
      kTestSecretKey);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// Returns null after recording the failure, so callers must assert the pointer before they ask for
// BaseURL.
std::unique_ptr<testing::ProgramProcess> StartCaldrin() {
  auto p = std::make_unique<testing::ProgramProcess>(
      testing::ProgramInfo{.name = "caldrin", .binary = CALDRIN_BINARY, .listening_line = "Caldrin server listening",
                           .lost_port_line = "Server failed"});
  auto st = p->Start({.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                      .prepare = [](const fs::path& work, int port) -> Status {
                        // The port is handed in rather than chosen here, and it goes into the
                        // configuration together with the shared key. Truncation replaces a file
                        // left by an earlier call as a whole.
                        std::ofstream(work / "config.yaml", std::ios::trunc)
                            << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kTestSecretKey
                            << "\"\n";
                        return {};
                      },
                      .retry_lost_port = true});
  // The streamed text is evaluated only when the expectation fails, so error() is not read on a
  // successful start.
  EXPECT_TRUE(st) << ErrorText(st.error());
  return st ? std::move(p) : nullptr;
}

class ToolsE2E : public ::testing::Test {
 protected:
  // Starts ostrel against the given data platform and keeps the administrator's token for the
  // helpers below. Tests that need a running caldrin must start it first, because its address goes
  // into the configuration here. The env map is taken by value so that the password can be added
  // to it.
  void Start(const std::string& caldrin_url, bool lenient, std::map<std::string, std::string> env = {}) {
    env["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    // action_validator_lenient is the switch under test: false refuses a save whose action cannot
    // be confirmed, true lets it pass while the data platform is unreachable.
    auto st = ostrel.Start({.extra_config = "caldrin:\n  base_url: \"" + caldrin_url +
                                            "\"\n  action_validator_lenient: " + (lenient ? "true" : "false") +
                                            "\n  oag:\n    enabled: true\n",
                            .env = env});
    ASSERT_TRUE(st) << ErrorText(st.error());
    auto login = Call(ostrel.BaseURL(), "POST", "/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}},
                      "");
    ASSERT_EQ(login.status, 200) << login.text;
    // ostrel answers a login with the token at the top level, while caldrin puts it under "data".
    admin = login.body["token"].get<std::string>();
  }
  void TearDown() override {
    if (HasFailure()) std::cout << ostrel.LogTail(8000) << "\n";
  }
  // An empty token stands for the administrator, so this helper cannot send an anonymous request.
  // Use Call for that.
  Reply Ostrel(const std::string& method, const std::string& path, const Json& body = nullptr,
               const std::string& token = "") {
    return Call(ostrel.BaseURL(), method, path, body, token.empty() ? admin : token);
  }
  // Each save uses the same tool name and changes only action_ref, so a different answer can only
  // come from the reference or from the state of the data platform.
  Reply SaveWriteTool(const std::string& ref) {
    return Ostrel("PUT", "/tools",
                  Json{{"name", "purchase_writer"}, {"description", "writes purchase requests"}, {"is_write", true},
                       {"action_ref", ref}});
  }

  OstrelProcess ostrel;
  std::string admin;
};

TEST_F(ToolsE2E, StrictActionCheckAndTheCallersTokenAgainstTheDataPlatform) {
  auto caldrin = StartCaldrin();
  ASSERT_TRUE(caldrin);
  // The second argument is the lenient flag, so false here means the strict check.
  Start(caldrin->BaseURL(), false);
  const std::string service = ServiceToken();
  auto type = Call(caldrin->BaseURL(), "GET", "/ontology/objects/purchase_request", nullptr, service);
  ASSERT_EQ(type.status, 200) << type.text;
  // The id is read from caldrin instead of being written into the test, because the action call
  // below needs the id this instance really uses.
  const Json type_id = type.body["data"]["object_type"]["id"];

  // A reference is the object type, a dot and the action, here with a version suffix "@v1", which
  // the check must accept although the action itself is named without it.
  auto saved = SaveWriteTool("purchase_request.create_purchase_request@v1");
  EXPECT_EQ(saved.status, 200) << saved.text;
  // The object type exists and only the action does not, so this reaches the lookup of actions.
  // The save after it fails one step earlier, on the type.
  auto unknown = SaveWriteTool("purchase_request.no_such_action");
  EXPECT_EQ(unknown.status, 422) << unknown.text;
  EXPECT_EQ(unknown.body["error_code"], "ACTION_REF_VALIDATION_FAILED");
  EXPECT_EQ(unknown.body["message"],
            "工具 \"purchase_writer\" Action 强一致校验失败: Caldrin ontology_actions 中不存在 Action "
            "\"purchase_request.no_such_action\"");
  auto no_type = SaveWriteTool("nothing_here.create_purchase_request");
  EXPECT_EQ(no_type.status, 422) << no_type.text;

  // The action runs with the caller's token. ostrel's administrator is no
  // account of the data platform: its token is refused there, so no other
  // token took its place.
  const Json run{{"action_name", "create_purchase_request"},
                 {"object_type_id", type_id},
                 {"mode", "VALIDATE"},
                 {"params", {{"product_id", 1}, {"quantity", 2}}}};
  // The tool's own arguments sit under "params", and that object in turn has a "params" member for
  // the action.
  auto refused = Ostrel("POST", "/tools/execute_caldrin_action/execute", Json{{"params", run}});
  EXPECT_NE(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body.value("error_code", ""), "TOOL_EXECUTION_FAILED") << refused.text;
  // The status inside the message shows that the call reached caldrin and was refused there, not
  // that the tool failed before sending it.
  EXPECT_NE(refused.body.value("message", "").find("HTTP 401"), std::string::npos) << refused.text;
  // A data-platform user's own token passes, whatever the service token.
  auto login = Call(caldrin->BaseURL(), "POST", "/auth/login", Json{{"username", "admin"}, {"password", "gnomz4"}}, "");
  ASSERT_EQ(login.status, 200) << login.text;
  const std::string caldrin_user = login.body["data"]["token"].get<std::string>();
  // The service token function returns a string that is no valid token. A successful run below
  // therefore proves that the caller's token was sent and not this one.
  auto client = oag::NewClient(caldrin->BaseURL(), 5s, {oag::WithServiceTokenFunc([] { return std::string("not-a-token"); })});
  auto registry = tools::NewToolRegistry();
  ASSERT_TRUE(tools::RegisterBuiltins({.OAGClient = client}, *registry));
  auto tool = registry->Get("execute_caldrin_action");
  ASSERT_TRUE(tool);
  // The tool is run in this process, without ostrel's HTTP layer, so the test itself places the
  // user id and the token in the context.
  const ctx::Context as_caller =
      tools::WithUserID(ctx::Background(), "u1").WithValue(std::string(oag::TokenCtxKey), caldrin_user);
  // There are two levels of failure: the outer result says whether the tool could be run, and
  // Success says whether the action went through.
  auto ran = (*tool)->Execute(as_caller, run);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->Success) << ran->Error;
  EXPECT_EQ(ran->Data["code"], 0) << ran->Data.dump();
  // The same user id without a token in the context must not succeed, so the id alone grants
  // nothing.
  auto anonymous = (*tool)->Execute(tools::WithUserID(ctx::Background(), "u1"), run);
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->Success);
  // A token of the data platform opens no account in ostrel.
  EXPECT_EQ(Ostrel("GET", "/tools", nullptr, caldrin_user).status, 401);

  // Strict mode with the data platform stopped refuses the save.
  EXPECT_EQ(caldrin->Terminate(), 0);
  auto down = SaveWriteTool("purchase_request.create_purchase_request");
  EXPECT_EQ(down.status, 422) << down.text;
  EXPECT_NE(down.body.value("message", "").find("获取 Caldrin 对象类型列表失败: "), std::string::npos) << down.text;
}

TEST_F(ToolsE2E, LenientCheckPassesWhileTheDataPlatformIsDown) {
  // The port was found free and no caldrin is started on it, so the check has nothing to talk to.
  Start("http://127.0.0.1:" + std::to_string(*FreePort()), true);
  auto saved = SaveWriteTool("purchase_request.create_purchase_request");
  EXPECT_EQ(saved.status, 200) << saved.text;
  // The action part after the dot is empty. That can be judged from the text alone, so leniency
  // about an unreachable platform does not excuse it.
  auto malformed = SaveWriteTool("purchase_request.");
  EXPECT_EQ(malformed.status, 422) << malformed.text;
  // The refused save must not have removed the tool stored by the first one.
  auto listed = Ostrel("GET", "/tools/purchase_writer");
  EXPECT_EQ(listed.status, 200) << listed.text;
}

TEST_F(ToolsE2E, DocumentationToolReadsOnlyInsideItsTree) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/ostrel-docs-e2e.XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  fs::create_directories(base / "story/ostrel");
  fs::create_directories(base / "manuals");
  std::ofstream(base / "story/ostrel/workflow.md") << "# 工作流场景\n\n定时触发与审批。\n";
  std::ofstream(base / "manuals/analyst.md") << "# 分析师手册\n\n提问与图表。\n";
  // This file lies in the parent of both configured directories, and its marker text must not
  // appear in a reply.
  std::ofstream(base / "private.md") << "# private\n\nNOT-FOR-READERS\n";
  // The link has an ordinary name inside the manuals tree but its target is outside, so a check of
  // the path text alone would let it through.
  fs::create_symlink(base / "private.md", base / "manuals/private.md");
  Start("http://127.0.0.1:" + std::to_string(*FreePort()), true,
        {{"VANTRI_ACTION_STORY_DIR", (base / "story").string()},
         {"VANTRI_ACTION_MANUALS_DIR", (base / "manuals").string()}});
  auto page = Ostrel("POST", "/tools/get_doc/execute", Json{{"params", {{"product", "ostrel"}, {"name", "workflow"}}}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_NE(page.body["data"]["result"].get<std::string>().find("定时触发与审批"), std::string::npos) << page.text;
  // The names try three ways out: the symbolic link, one step up from manuals, and two steps up
  // from story/ostrel. By path arithmetic each of them ends at the private.md in the base
  // directory.
  for (const char* name : {"private", "../private", "../../private.md"}) {
    auto r = Ostrel("POST", "/tools/get_doc/execute", Json{{"params", {{"name", name}}}});
    // A page that cannot be read is still answered with 200, so the status proves little and the
    // absence of the marker is the real check.
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.text.find("NOT-FOR-READERS"), std::string::npos) << name;
  }
  // An unknown product is an invalid argument and gives 400, unlike the unreadable pages above.
  auto bad = Ostrel("POST", "/tools/get_doc/execute", Json{{"params", {{"product", "elsewhere"}}}});
  EXPECT_EQ(bad.status, 400) << bad.text;
  // remove_all deletes the symbolic link itself and does not follow it.
  fs::remove_all(base);
}

// A manual run's action node acts with the caller's token: once per key,
// the second run with the same key answered "replayed"; an ostrel account
// the data platform does not know is refused there, never replaced by the
// service token.
TEST_F(ToolsE2E, AWorkflowActionNodeRunsOncePerKeyWithTheCallersToken) {
  auto caldrin = StartCaldrin();
  ASSERT_TRUE(caldrin);
  Start(caldrin->BaseURL(), false);
  const std::string service = ServiceToken();
  auto type = Call(caldrin->BaseURL(), "GET", "/ontology/objects/purchase_request", nullptr, service);
  ASSERT_EQ(type.status, 200) << type.text;
  // The id is written as JSON text because it travels as a string parameter: an id of 7 becomes
  // "7", which the template then puts into object_type_id.
  const std::string type_id = json::Write(type.body["data"]["object_type"]["id"]);
  // The trigger node carries the run's parameters, and the second node reads them through
  // {{.trigger.…}} templates. One stored workflow can so be run with different keys and callers.
  auto doc = json::Parse(R"({"nodes":[{"id":"t","type":"trigger"},
    {"id":"buy","type":"execute_caldrin_action","config":{"action_name":"create_purchase_request",
     "object_type_id":"{{.trigger.type}}","idempotency_key":"{{.trigger.key}}",
     "params":{"product_id":"{{.trigger.product}}","quantity":"{{.trigger.qty}}"}}}],
    "edges":[{"from":"t","to":"buy"}]})");
  ASSERT_TRUE(doc);
  auto made = Ostrel("POST", "/workflows", Json{{"name", "buyer"}, {"definition", *doc}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string id = made.body["data"]["id"].get<std::string>();
  // Runs the stored workflow and returns its "data" object. Only the token and the key vary. The
  // product is sent as a string and the quantity as a number, so both forms pass through the
  // templates.
  auto run = [&](const std::string& token, const std::string& key) {
    auto r = Ostrel("POST", "/workflows/" + id + "/run",
                    Json{{"params", {{"type", type_id}, {"key", key}, {"product", "1"}, {"qty", 2}}}}, token);
    // A run whose node fails is still answered with 200, so callers must look at "status" in the
    // returned object.
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["data"];
  };

  // The suite's service identity is an account of both programs.
  const Json first = run(service, "e2e-buy-1");
  ASSERT_EQ(first["status"], "completed") << first.dump();
  const Json& out = first["outputs"]["buy"];
  EXPECT_EQ(out["replayed"], false) << first.dump();
  EXPECT_EQ(out["idempotency_key"], "e2e-buy-1");
  EXPECT_EQ(first["replayed"], false);
  const Json second = run(service, "e2e-buy-1");
  ASSERT_EQ(second["status"], "completed") << second.dump();
  // The same key and the same caller as before: the node completes again but reports the earlier
  // result instead of a new one.
  EXPECT_EQ(second["outputs"]["buy"]["replayed"], true) << second.dump();
  EXPECT_EQ(second["outputs"]["buy"]["status"], "replayed") << second.dump();
  EXPECT_FALSE(second["outputs"]["buy"].value("replayed_from_run_id", "").empty()) << second.dump();
  EXPECT_EQ(second["replayed"], true);
  // The run repeats at its top level what its node reports, so both must name the same earlier
  // run.
  EXPECT_EQ(second["replayed_from_run_id"], second["outputs"]["buy"]["replayed_from_run_id"]);
  // Without a key of its own each execution has its own.
  const Json fresh = run(service, "");
  EXPECT_EQ(fresh["outputs"]["buy"]["replayed"], false) << fresh.dump();
  // An empty key is replaced by one built from the execution and the node: execution "abc" and
  // node "buy" give "wf_abc_buy". Two executions therefore do not share a key.
  EXPECT_EQ(fresh["outputs"]["buy"]["idempotency_key"], "wf_" + fresh["execution_id"].get<std::string>() + "_buy");

  // ostrel's own administrator is no account of the data platform.
  const Json refused = run(admin, "e2e-buy-2");
  EXPECT_EQ(refused["status"], "failed") << refused.dump();
  Json node;
  // The node is looked up by its id, so the test does not depend on the order of the list.
  for (const auto& n : refused["nodes"])
    if (n["node_id"] == "buy") node = n;
  EXPECT_EQ(node["status"], "error") << refused.dump();
  // The two searches check different things: the prefix comes from the action step, and the status
  // shows that the data platform refused the token.
  EXPECT_NE(node.value("error", "").find("执行 Caldrin 动作失败: "), std::string::npos) << refused.dump();
  EXPECT_NE(node.value("error", "").find("HTTP 401"), std::string::npos) << refused.dump();
  // The refused key was never used: the service identity runs it afresh.
  EXPECT_EQ(run(service, "e2e-buy-2")["outputs"]["buy"]["replayed"], false);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
