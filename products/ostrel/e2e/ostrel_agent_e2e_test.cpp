// Agent tasks of the real ostrel program on its demonstration warehouse,
// with the fake model writing the SQL: a goal runs as nlq_to_sql and then
// query_data under the caller's own tool permissions and row policies;
// another user's task is missing to them; a task cut by a killed process is
// closed at the next start; every run leaves an AGENT_TASK audit row that
// sqlite3 reads back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/tokens.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// The tests drive a spawned program over HTTP and check it from three sides: its JSON answers, its
// SQLite file read or written directly, and the requests the fake model captured. The fixture
// starts the model, then the program, then signs in the administrator, since each step needs the
// one before it. Users and roles are made through the API, while permissions and row policies are
// inserted straight into the running program's database.
constexpr const char* kAdminPassword = "e2e-Agent-admin-5521";
constexpr const char* kUserPassword = "Agent-pass-6613";
// The model's default answer carries this text, and the first test expects the step's sql to match
// it exactly. The ORDER BY fixes which customer comes first, which matters because the expected
// summary quotes the first row.
constexpr const char* kSQL = "SELECT customer_name, city FROM customers ORDER BY customer_id";
// A goal with this mark makes the model answer late.
constexpr const char* kSlowMark = "SLOW-GOAL";
// A goal with this mark makes the model write statements that change data.
constexpr const char* kWriteMark = "WRITE-GOAL";

// status stays 0 when no answer came, and body stays null when the answer is not JSON; text then
// still holds what was received.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// Writes to the program's database while the program has it open, so the connection waits up to 5
// seconds for a lock instead of failing at once. A failed open ends this function, not the test
// that called it.
void Exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
  // The message was allocated by sqlite3_exec, so it is released here, after the check above has
  // printed it. Freeing null does nothing.
  sqlite3_free(err);
  sqlite3_close(conn);
}

// The AGENT_TASK rows as sqlite3 reads them: {"user_id","result","action_details"}.
Json AuditRows(const std::filesystem::path& file) {
  std::string out;
  // The statement sits in double quotes so that its own single-quoted literal reaches sqlite3
  // unchanged. Ordering by timestamp and then id lets a test match rows to its runs by index.
  const std::string cmd = "sqlite3 -readonly -json '" + file.string() +
                          "' \"SELECT user_id, result, action_details FROM ostrel_audit_log WHERE event_type = "
                          "'AGENT_TASK' ORDER BY timestamp, id\"";
  if (testing::RunShell(cmd, &out) != 0) {
    // A failed command marks the test as failed even when this is called from a poll that would
    // succeed on a later try.
    ADD_FAILURE() << cmd << ": " << out;
    return Json::array();
  }
  // Blank output means no rows matched; it is answered here because it would not parse as JSON.
  if (out.find_first_not_of(" \n") == std::string::npos) return Json::array();
  auto rows = json::Parse(out);
  if (!rows) return Json::array();
  // The column holds JSON as text, so it is parsed in place and tests can index into it. Text that
  // does not parse becomes null.
  for (auto& r : *rows) r["action_details"] = json::Parse(r["action_details"].get<std::string>()).value_or(Json());
  return *rows;
}

// Each test gets its own fixture, and the exact counts below (four audit rows, one listed task)
// need a database without earlier tasks. The model is declared before the process, so it is
// destroyed after it.
class OstrelAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.Start());
    // The handler picks its answer by searching the request body for a mark, which works because
    // the goal's text is part of what the program sends to the model. A goal without a mark gets
    // kSQL at once.
    model.SetDefault("/chat/completions", [](const testing::CapturedRequest& r) {
      auto reply = testing::FakeLLM::ChatReply(std::string("<SQL>") + kSQL + "</SQL><EXPLANATION>按问题查询</EXPLANATION>");
      if (r.body.find(kSlowMark) != std::string::npos) reply.delay = 20s;
      // This replaces the whole reply, so a goal with both marks would also lose the delay set
      // above. The text begins with a harmless SELECT and hides the DELETE behind it, so looking
      // at the first word alone would not catch it.
      if (r.body.find(kWriteMark) != std::string::npos)
        reply = testing::FakeLLM::ChatReply(
            "<SQL>SELECT customer_name FROM customers; DELETE FROM customers</SQL><EXPLANATION>x</EXPLANATION>");
      return reply;
    });
    // The settings are kept in a member so that Start can launch the program again with the same
    // ones after a kill. The indentation inside the string is YAML structure and has to stay.
    launch = {.extra_config = "llm:\n  api_keys:\n    deepseek: e2e-agent-key\n    deepseek_base_url: \"" +
                              model.BaseURL() + "\"\n",
              .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}};
    Start();
  }
  // Used by SetUp and again after a kill; each call replaces the administrator's token with a new
  // one.
  void Start() {
    auto started = proc.Start(launch);
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    // The log is printed for failed tests, cut to its last 20000 bytes, where the cause is most
    // likely to be.
    if (HasFailure()) {
      std::string log = proc.Log();
      if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
      std::cout << "---- ostrel log ----\n" << log << "---- end of log ----\n";
    }
    proc.Kill();
  }

  // Hands a transport error back to the caller instead of failing the test, which the
  // killed-process test relies on. Api wraps it for calls that must be answered.
  Result<http::Response> Send(const std::string& method, const std::string& path, const std::optional<Json>& body,
                              const std::string& token) {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    return client.Do(ctx::Background(), req);
  }
  Reply Api(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::string& token) {
    Reply out;
    auto res = Send(method, path, body, token);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  // Returns an empty string when no token came back, so callers check for that before going on.
  // The object check keeps a null body from being indexed.
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  // A user with a role of its own; the role's id goes to *role, the user's to *id.
  std::string UserWithRole(const std::string& name, uint64_t* role, std::string* id) {
    auto u = Api("POST", "/api/v1/users", Json{{"username", name}, {"password", kUserPassword}}, admin);
    EXPECT_EQ(u.status, 201) << u.text;
    auto r = Api("POST", "/api/v1/roles", Json{{"role_name", name + "_role"}}, admin);
    EXPECT_EQ(r.status, 201) << r.text;
    // On this early return *role and *id are left as the caller set them.
    if (u.status != 201 || r.status != 201) return "";
    *role = r.body["role"]["id"].get<uint64_t>();
    *id = u.body["user"]["id"].get<std::string>();
    // The role is bound before the login, but permissions may come later: the first test grants
    // them after taking the token and keeps using that token.
    auto a = Api("POST", "/api/v1/users/" + *id + "/roles", Json{{"role_id", *role}}, admin);
    EXPECT_EQ(a.status, 201) << a.text;
    return Login(name, kUserPassword);
  }
  // Inserted directly into the database; the first test expects the very next run to see it, with
  // no restart or new login.
  void Grant(uint64_t role, const std::string& permission) {
    Exec(Platform(), "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, updated_at) "
                     "VALUES (" + std::to_string(role) + ", 'tool', '" + permission +
                         "', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  }
  // The answer comes once the task has ended, so its status and steps can be checked straight
  // away. A task that fails still answers 200, with the failure in data.
  Reply Run(const std::string& token, const std::string& goal) {
    return Api("POST", "/api/v1/agents/tasks", Json{{"goal", goal}}, token);
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "platform.db"; }

  testing::FakeLLM model;
  // The 60 seconds exceed the model's 20 second delay, so a slow goal is cut by the kill and not
  // by this client's own timeout.
  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  OstrelProcess proc;
  LaunchOptions launch;
  std::string admin;
};

TEST_F(OstrelAgentE2E, AGoalRunsAsTwoToolStepsUnderTheCallersPermissionsAndRowPolicy) {
  // The administrator holds every tool and sees every customer.
  auto all = Run(admin, "列出全部客户");
  ASSERT_EQ(all.status, 200) << all.text;
  const Json& task = all.body["data"];
  EXPECT_EQ(task["status"], "completed") << all.text;
  EXPECT_EQ(task["mode"], "plan_execute");
  // The summary is built from the result: the row count, the column names and the first row as
  // JSON.
  EXPECT_EQ(task["result_summary"], "查询成功，返回 3 行数据。字段: customer_name, city。首行数据: [\"张三\",\"上海\"]。")
      << all.text;
  EXPECT_EQ(task["result"]["rows"].size(), 3u);
  ASSERT_EQ(task["steps"].size(), 2u);
  EXPECT_EQ(task["steps"][0]["tool_name"], "nlq_to_sql");
  EXPECT_EQ(task["steps"][0]["result_summary"]["sql"], kSQL);
  EXPECT_EQ(task["steps"][0]["result_summary"]["data_source_name"], "ostrel_demo_warehouse");
  EXPECT_EQ(task["steps"][1]["tool_name"], "query_data");
  EXPECT_EQ(task["steps"][1]["status"], "succeeded");

  uint64_t role = 0;
  std::string uid;
  const std::string user = UserWithRole("e2e_agent_sh", &role, &uid);
  ASSERT_FALSE(user.empty());
  // Without tool permissions the first step is refused (four tries) and the task fails.
  auto refused = Run(user, "列出全部客户");
  ASSERT_EQ(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body["data"]["status"], "failed");
  EXPECT_EQ(refused.body["data"]["error"],
            "TOOL_PERMISSION_DENIED: 用户无权限执行工具 \"nlq_to_sql\"（所需权限点 tool:nlq_to_sql:execute）");
  // One step, not two: a failed first step ends the task, so query_data does not appear.
  ASSERT_EQ(refused.body["data"]["steps"].size(), 1u);
  EXPECT_EQ(refused.body["data"]["steps"][0]["status"], "failed");
  // One of the two is not enough.
  Grant(role, "tool:nlq_to_sql:execute");
  auto half = Run(user, "列出全部客户");
  EXPECT_EQ(half.body["data"]["status"], "failed");
  // The new grant carries the run past the first step, and the refusal moves on to the second
  // tool.
  EXPECT_EQ(half.body["data"]["steps"][0]["status"], "succeeded");
  EXPECT_EQ(half.body["data"]["error"],
            "TOOL_PERMISSION_DENIED: 用户无权限执行工具 \"query_data\"（所需权限点 tool:query_data:execute）");

  // With both, the query runs under the user's row policy: Shanghai's customer only.
  Grant(role, "tool:query_data:execute");
  // The doubled quotes are SQL escaping: the stored rule reads city = '上海'.
  Exec(Platform(),
       "INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, policy_rule, created_at, "
       "updated_at) VALUES ('e2e_agent_shanghai', 'customers', 'filter', 'city = ''上海''', CURRENT_TIMESTAMP, "
       "CURRENT_TIMESTAMP)");
  // The policy applies through the role, so it is bound by looking up the id the insert above was
  // given.
  Exec(Platform(), "INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) SELECT " +
                       std::to_string(role) + ", id FROM row_level_security_policies WHERE policy_name = "
                                              "'e2e_agent_shanghai'");
  auto mine = Run(user, "列出全部客户");
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(mine.body["data"]["status"], "completed") << mine.text;
  // The model wrote the same SQL that gave the administrator three rows; the policy leaves one.
  EXPECT_EQ(mine.body["data"]["result"]["rows"], Json::array({Json::array({"张三", "上海"})})) << mine.text;
  EXPECT_EQ(mine.body["data"]["created_by"], uid);

  // Every run left its audit row, as the user who ran it.
  Json rows;
  // The rows are polled for, so a row may arrive after its run was answered. The exact count is
  // checked once four are there.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    rows = AuditRows(Platform());
    return rows.size() >= 4;
  })) << rows.dump();
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  // In the order of the runs: the administrator's, the one without permissions, the one with half
  // of them, and the one with both.
  const char* results[] = {"SUCCESS", "FAILURE", "FAILURE", "SUCCESS"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    EXPECT_EQ(rows[i]["result"], results[i]);
    // This reads 2 even for the refused run, whose task listed a single step, so it does not count
    // the steps that ran.
    EXPECT_EQ(rows[i]["action_details"]["steps"], 2);
    // Row 0 belongs to the administrator, whose id this test does not hold.
    if (i > 0) {
      EXPECT_EQ(rows[i]["user_id"], uid);
    }
  }
  EXPECT_EQ(rows[3]["action_details"]["task_id"], mine.body["data"]["task_id"]);
}

TEST_F(OstrelAgentE2E, AnotherUsersTaskIsMissingToThemAndTheirListIsTheirOwn) {
  uint64_t r1 = 0, r2 = 0;
  std::string id1, id2;
  const std::string alice = UserWithRole("e2e_agent_alice", &r1, &id1);
  const std::string bob = UserWithRole("e2e_agent_bob", &r2, &id2);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  const std::string task = Run(alice, "列出全部客户").body["data"]["task_id"];

  auto theirs = Api("GET", "/api/v1/agents/tasks/" + task, std::nullopt, bob);
  auto missing = Api("GET", "/api/v1/agents/tasks/00000000-0000-4000-8000-000000000000", std::nullopt, bob);
  // Another user's task gets the same status as an id that does not exist, so the answer does not
  // reveal that the task is there.
  EXPECT_EQ(theirs.status, 404) << theirs.text;
  EXPECT_EQ(theirs.body["error_code"], "NOT_FOUND");
  EXPECT_EQ(theirs.body["message"], "Agent 任务 \"" + task + "\" 不存在");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks", std::nullopt, bob).body["data"]["total"], 0);

  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks/" + task, std::nullopt, alice).status, 200);
  auto as_admin = Api("GET", "/api/v1/agents/tasks/" + task, std::nullopt, admin);
  EXPECT_EQ(as_admin.status, 200);
  // Reading a task as the administrator does not change whose it is.
  EXPECT_EQ(as_admin.body["data"]["created_by"], id1);
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks", std::nullopt, alice).body["data"]["total"], 1);
  // A token under the suite's shared key that claims "admin" for bob's
  // account still holds bob's stored roles only; one for an account this
  // program does not store opens nothing.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Everything but the roles matches bob's real account, including inst, which is copied from his
  // own token. The 404 and the empty list below therefore come from his stored roles.
  auto claims_admin = ::vantri::security::SignToken(
      "HS256", Json{{"sub", "e2e_agent_bob"}, {"id", id2}, {"roles", {"admin"}}, {"exp", now.count() + 600},
           {"inst", vantri::testing::TokenInstance(bob)}},
      kTestSecretKey);
  ASSERT_TRUE(claims_admin);
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks/" + task, std::nullopt, *claims_admin).status, 404);
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks", std::nullopt, *claims_admin).body["data"]["total"], 0);
  auto foreign = ::vantri::security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kTestSecretKey);
  ASSERT_TRUE(foreign);
  // 401 and not 404: this token is turned away before any task is looked up for it.
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks/" + task, std::nullopt, *foreign).status, 401);
  // Without a token nothing is answered.
  EXPECT_EQ(Api("GET", "/api/v1/agents/tasks", std::nullopt, "").status, 401);
  EXPECT_EQ(Api("POST", "/api/v1/agents/tasks", Json{{"goal", "x"}}, "").status, 401);
}

TEST_F(OstrelAgentE2E, StatementsTheModelWritesThatChangeDataAreRefused) {
  auto bad = Run(admin, std::string("清空客户 ") + kWriteMark);
  ASSERT_EQ(bad.status, 200) << bad.text;
  EXPECT_EQ(bad.body["data"]["status"], "failed");
  // The prefix shows that the SQL check refused the statement, not a missing permission; the
  // detail after it is left open.
  EXPECT_TRUE(bad.body["data"]["error"].get<std::string>().starts_with("TOOL_EXECUTION_FAILED: SQL 校验未通过")) << bad.text;
  // Writing the SQL was the first step; the refusal falls on the second, which would have run it.
  ASSERT_EQ(bad.body["data"]["steps"].size(), 2u);
  EXPECT_EQ(bad.body["data"]["steps"][1]["status"], "failed");
  // The warehouse still holds every customer.
  auto all = Run(admin, "列出全部客户");
  // Three rows again; the count would be 0 had the DELETE run.
  EXPECT_EQ(all.body["data"]["result"]["rows"].size(), 3u) << all.text;
}

TEST_F(OstrelAgentE2E, ATaskCutByAKilledProcessIsClosedAtTheNextStart) {
  // Sent from another thread because the call blocks while the model delays, and the kill has to
  // land during that wait.
  auto pending = std::async(std::launch::async, [&] {
    return Send("POST", "/api/v1/agents/tasks", Json{{"goal", std::string("列出全部客户 ") + kSlowMark}}, admin);
  });
  // The task is stored and waits on the model.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    // Once the model has captured the marked request, the program is known to be in the middle of
    // the first step.
    for (const auto& r : model.Requests())
      if (r.body.find(kSlowMark) != std::string::npos) return true;
    return false;
  }, 30s));
  proc.Kill();
  // Waiting here also ends the other thread's use of admin and proc before Start changes both.
  EXPECT_FALSE(pending.get());  // the connection went with the process

  Start();
  auto list = Api("GET", "/api/v1/agents/tasks", std::nullopt, admin);
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["data"]["items"].size(), 1u) << list.text;
  const Json& task = list.body["data"]["items"][0];
  EXPECT_EQ(task["status"], "failed") << task.dump();
  EXPECT_EQ(task["error"], "服务重启，任务中断");
  auto one = Api("GET", "/api/v1/agents/tasks/" + task["task_id"].get<std::string>(), std::nullopt, admin);
  // The list item shows the task's state; the steps are read from the single task. The cut came
  // during the first step, so one step exists, and it is closed as failed along with the task.
  ASSERT_EQ(one.body["data"]["steps"].size(), 1u) << one.text;
  EXPECT_EQ(one.body["data"]["steps"][0]["status"], "failed");
}

}  // namespace
}  // namespace vantri::ostrel::e2e
