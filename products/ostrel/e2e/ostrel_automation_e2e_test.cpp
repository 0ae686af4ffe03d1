// The copilot beside the real ostrel program: the program creates its two
// tables and logs its product API clients at start; no "/automation" route
// is served yet, so a turn runs through the copilot service over the
// program's own database file, against the fake model and the fake data
// platform, as the server wires it.
#include <gtest/gtest.h>
#include <stdio.h>

#include <iostream>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/llm/client.h"
#include "platform/repository/identity_version.h"
#include "platform/security/jwt.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "products/ostrel/oag/client.h"
#include "testing/fake_caldrin.h"
#include "testing/fake_llm.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;
using vantri::testing::FakeLLM;

// One long test uses the running program from two sides: over HTTP for users, roles and sign-in,
// and through its SQLite file, which a copilot service inside the test process opens as well. The
// fakes for the model and the data platform start first, because their addresses go into the
// program's configuration. The steps build on each other: the user made at the start owns the
// session, the second turn continues the first one's session, and the program is stopped last.
constexpr const char* kAdminPassword = "e2e-Copilot-admin-7741";

// status stays 0 when no answer came, and body stays null when the answer is not JSON.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

Reply Call(const std::string& base, const std::string& method, const std::string& path,
           const std::optional<Json>& body, const std::string& token) {
  // Built on the first call and shared by the later ones; the base address is passed in per call,
  // so the client is tied to no one process.
  static http::Client client(http::ClientOptions{.timeout = 30s, .connect_timeout = 5s});
  http::Request req{.method = method, .url = base + path};
  if (body) {
    req.body = json::Write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  Reply out;
  auto res = client.Do(ctx::Background(), req);
  if (!res) {
    // A missing answer fails the test here, and the caller still gets a Reply with status 0 to
    // compare.
    ADD_FAILURE() << method << " " << path << ": " << ErrorText(res.error());
    return out;
  }
  out.status = res->status;
  out.text = res->body;
  if (auto j = json::Parse(res->body)) out.body = std::move(*j);
  return out;
}

// What the sqlite3 program prints for sql over the file.
std::string SQLite(const std::filesystem::path& file, const std::string& sql) {
  // The program has the file open too, so sqlite3 waits up to 10000 ms for a lock. Error output is
  // merged into the result, so a failed query shows its message in the comparison that follows.
  // The SQL goes in double quotes and must contain none itself.
  const std::string cmd = "sqlite3 -cmd '.timeout 10000' '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  // If the command cannot be started, the result is an empty string, which none of the comparisons
  // below accept.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The fakes are declared before the process, so they are destroyed after it and outlast its last
// calls to them.
class OstrelAutomationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.Start());
    ASSERT_TRUE(caldrin.Start());
    // Both addresses are known only once the fakes are running. The indentation inside the string
    // is YAML structure and has to stay.
    const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" + model.BaseURL() +
                              "\"\ncaldrin:\n  oag:\n    enabled: true\n    base_url: \"" + caldrin.BaseURL() +
                              "\"\n";
    auto st = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(st) << ErrorText(st.error());
    auto login = Call(proc.BaseURL(), "POST", "/api/v1/auth/login",
                      Json{{"username", "admin"}, {"password", kAdminPassword}}, "");
    ASSERT_EQ(login.status, 200) << login.text;
    admin = login.body["token"].get<std::string>();
  }
  void TearDown() override {
    // The log's tail is printed for failed tests, where it shows the program's side of the
    // failure.
    if (HasFailure()) std::cout << proc.LogTail(8000) << "\n";
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "platform.db"; }

  FakeLLM model;
  vantri::testing::FakeCaldrin caldrin;
  OstrelProcess proc;
  std::string admin;
};

TEST_F(OstrelAutomationE2E, TablesStartLinesAndATurnOverTheProgramsDatabase) {
  // A signed-in user, created by the administrator.
  auto made = Call(proc.BaseURL(), "POST", "/api/v1/users", Json{{"username", "dana"}, {"password", "Dana-pass-31"}},
                   admin);
  ASSERT_EQ(made.status, 201) << made.text;
  // The id, not the name, is what the copilot takes as the caller and stores as the session's
  // owner.
  const std::string dana = made.body["user"]["id"].get<std::string>();
  // dana holds a role: the copilot refuses a user without one.
  auto role = Call(proc.BaseURL(), "POST", "/api/v1/roles", Json{{"role_name", "copilot_user"}}, admin);
  ASSERT_EQ(role.status, 201) << role.text;
  auto bound = Call(proc.BaseURL(), "POST", "/api/v1/users/" + dana + "/roles", Json{{"role_id", role.body["role"]["id"]}},
                    admin);
  ASSERT_EQ(bound.status, 201) << bound.text;
  auto login = Call(proc.BaseURL(), "POST", "/api/v1/auth/login",
                    Json{{"username", "dana"}, {"password", "Dana-pass-31"}}, "");
  ASSERT_EQ(login.status, 200) << login.text;

  // The product API clients of the four products, as the start logs them.
  const std::string log = proc.Log();
  EXPECT_NE(log.find("通用 API 客户端装配"), std::string::npos);
  // The fake's address in the log shows that the configured base_url was taken over.
  EXPECT_NE(log.find(caldrin.BaseURL()), std::string::npos);
  EXPECT_NE(log.find("通用API客户端已装配产品"), std::string::npos);
  EXPECT_NE(log.find("[brennic caldrin dorvane ostrel]"), std::string::npos);
  // This line would mean that the client was left out, which must not happen with oag enabled in
  // the configuration.
  EXPECT_EQ(log.find("caldrin API client 未创建"), std::string::npos);

  // No copilot route is served.
  EXPECT_EQ(Call(proc.BaseURL(), "GET", "/api/v1/automation/sessions", std::nullopt,
                 login.body["token"].get<std::string>())
                .status,
            404);

  // Both tables, as sqlite3 reads them.
  EXPECT_EQ(SQLite(Platform(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'automation_%' "
                               "ORDER BY name"),
            "automation_messages\nautomation_sessions\n");
  // The names are joined in table order, so moving a column fails this check just as renaming one
  // does.
  EXPECT_EQ(SQLite(Platform(), "SELECT group_concat(name, ',') FROM pragma_table_info('automation_messages')"),
            "id,session_id,seq,role,content,reasoning_content,tool_calls_json,tool_call_id,tool_name,created_at\n");
  EXPECT_EQ(SQLite(Platform(), "SELECT group_concat(name, ',') FROM pragma_table_info('automation_sessions')"),
            "id,owner_id,title,status,created_at,updated_at\n");

  // A turn over the program's database while it runs: a tool call, then
  // the answer.
  auto db = db::Database::Open("sqlite://" + Platform().string());
  ASSERT_TRUE(db) << ErrorText(db.error());
  // Read from the same database the service uses and handed to the token issuer below, so the
  // tokens it signs are tied to this database.
  auto instance = repository::DatabaseInstance(ctx::Background(), *db);
  ASSERT_TRUE(instance) << ErrorText(instance.error());
  auto client = llm::NewOpenAICompatibleClient(model.BaseURL(), "e2e-key", "deepseek-chat", nullptr, "");
  // The service is given two ways to authenticate to the data platform, a fixed service token and
  // an issuer of per-user tokens signed with the test key. The check on the captured request below
  // tells which one was used.
  auto svc = automation::NewService(
      *db, automation::NewToolChat(client), nullptr,
      oag::NewClient(caldrin.BaseURL(), 5s, {oag::WithServiceToken("service-token")}), nullptr, log::Logger(), "",
      {}, {}, nullptr, {.owner_tokens = automation::NewOwnerTokenIssuer(*db, kTestSecretKey, *instance)});
  caldrin.SetSearchItems(Json::array({{{"type", "object_type"}, {"id", "1"}, {"name", "customer"}}}));
  // The queued replies are served in order: the first makes the service run query_objects, and the
  // second, asked for with the tool's result at hand, ends the turn.
  model.Push("/chat/completions", FakeLLM::ToolCallReply({{"call_1", "query_objects", R"({"query":"客户"})"}}));
  model.Push("/chat/completions", FakeLLM::ChatReply("找到对象类型 customer。"));
  std::vector<std::string> types;
  std::string tokens;
  // The empty session id opens a new session, whose id comes back in res. The callback runs for
  // each event, and its empty Status lets the turn go on.
  auto res = svc->Chat(ctx::Background(), dana, "", "有哪些客户对象？", [&](const automation::Event& e) -> Status {
    types.push_back(e.Type);
    if (e.Type == "token") tokens += e.Data.at("content").get<std::string>();
    // A failed tool call would still produce a tool_result event, so the event's type alone proves
    // nothing and its success flag is checked too.
    if (e.Type == "tool_result") {
      EXPECT_EQ(e.Data.at("success"), true) << json::Write(e.Data.at("error"));
    }
    return {};
  });
  ASSERT_TRUE(res) << ErrorText(res.error());
  // The single final reply arrives as two token events, which is why the callback joins the pieces
  // before the text is compared.
  EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "tool_result", "token", "token", "done"}));
  EXPECT_EQ(tokens, "找到对象类型 customer。");
  // The inner query sorts by seq before the roles are joined. The four rows are the question, the
  // model's tool call, the tool's result and the final answer.
  EXPECT_EQ(SQLite(Platform(), "SELECT group_concat(role, ',') FROM (SELECT role FROM automation_messages WHERE "
                               "session_id = '" + res->SessionID + "' ORDER BY seq)"),
            "user,assistant,tool,assistant\n");
  // The title is the first question. With no WHERE, the single line also shows that the database
  // holds one session.
  EXPECT_EQ(SQLite(Platform(), "SELECT owner_id || '|' || title FROM automation_sessions"),
            dana + "|有哪些客户对象？\n");

  // The data platform saw dana's own token, never the service token.
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string bearer = seen[0].Header("Authorization");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  // The first 7 characters, "Bearer " with its space, are dropped to leave the token. Verifying it
  // with the test key shows that the issuer above signed it, which a plain text like the service
  // token could not pass.
  auto verified = security::VerifyToken(bearer.substr(7), {.key_for = [](const std::string&) -> Result<std::string> {
                                                             return std::string(kTestSecretKey);
                                                           }});
  ASSERT_TRUE(verified) << ErrorText(verified.error());
  EXPECT_EQ(verified->claims["sub"], "dana");
  EXPECT_EQ(verified->claims["id"], dana);

  // A model that never stops calling tools: the 51st pass fails.
  model.SetDefault("/chat/completions", [](const vantri::testing::CapturedRequest&) {
    return FakeLLM::ToolCallReply({{"call_n", "list_change_events", "{}"}});
  });
  // Without this the two requests of the first turn would be counted as well, giving 52 instead of
  // 50.
  model.ClearRequests();
  // Continues the first turn's session, and passes no callback because the events do not matter
  // here.
  auto loop = svc->Chat(ctx::Background(), dana, res->SessionID, "一直查", nullptr);
  ASSERT_FALSE(loop);
  EXPECT_EQ(ierr::AsQuendel(loop.error())->Code, "TOO_MANY_ROUNDS");
  // Fifty passes reach the model; the limit stops the turn before a 51st request is sent.
  EXPECT_EQ(model.Requests("/chat/completions").size(), 50u);

  // The program still answers and stops cleanly.
  EXPECT_EQ(Call(proc.BaseURL(), "GET", "/health/live", std::nullopt, "").status, 200);
  // An exit code of 0 means the program shut down by itself when asked, although this test still
  // holds its database open.
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::ostrel::e2e
