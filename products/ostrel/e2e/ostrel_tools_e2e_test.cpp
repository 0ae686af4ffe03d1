// The tools of the real ostrel program: listed to signed-in users, run
// through the checked pipeline under the caller's own permission and row
// policies, switched off by the administrator (also across a restart), and
// every run recorded as a TOOL_EXECUTE audit row that sqlite3 reads back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/security/jwt.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/tokens.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "e2e-Tools-admin-3318";
constexpr const char* kUserPassword = "Tools-pass-4471";

// The status stays 0 when no response arrived, and body stays null when the response is not JSON;
// text keeps the raw body for failure messages.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// Writes to a database that the running program uses too, so the statement waits up to 5 seconds
// for a lock before it fails. A failed statement is recorded without leaving the function, so the
// message is still freed and the connection closed.
void Exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
  sqlite3_free(err);
  sqlite3_close(conn);
}

// The TOOL_EXECUTE rows as the sqlite3 program reads them, oldest first
// (by the time of the call: the audit writers may insert them in another
// order): {"user_id","result","action_details"} with the details parsed.
Json AuditRows(const std::filesystem::path& file) {
  std::string out;
  const std::string cmd = "sqlite3 -readonly -json '" + file.string() +
                          "' \"SELECT user_id, result, action_details FROM ostrel_audit_log WHERE event_type = "
                          "'TOOL_EXECUTE' ORDER BY timestamp, id\"";
  // A failed command counts as a test failure even inside a polling loop, so the table has to
  // exist before polling begins.
  if (testing::RunShell(cmd, &out) != 0) {
    ADD_FAILURE() << cmd << ": " << out;
    return Json::array();
  }
  // With -json, sqlite3 prints nothing for an empty result, and that is not valid JSON; blank
  // output therefore becomes an empty array.
  if (out.find_first_not_of(" \n") == std::string::npos) return Json::array();
  auto rows = json::Parse(out);
  if (!rows) {
    ADD_FAILURE() << out;
    return Json::array();
  }
  // The details column holds JSON as text, so it is parsed in place; text that does not parse
  // becomes null.
  for (auto& r : *rows) r["action_details"] = json::Parse(r["action_details"].get<std::string>()).value_or(Json());
  return *rows;
}

// Gives each test a running program and an administrator's token. Start is kept apart from SetUp
// so that a test can launch the same process object again, which also renews the token.
class OstrelToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string log = proc.Log();
      // A log of 25,000 bytes loses its first 5,000; the end of the run is kept.
      if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
      std::cout << "---- ostrel log ----\n" << log << "---- end of log ----\n";
    }
    proc.Kill();
  }

  // Sends a string body as it stands and serializes any other value. Without a body there is no
  // content type, and an empty token leaves out the Authorization header. A transport error is
  // recorded and returns status 0, so a later status check fails too.
  Reply Api(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::string& token) {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = body->is_string() ? body->get<std::string>() : json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Reply out;
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  // Returns an empty string when the answer holds no token, which callers check before they go on.
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  // A user with a role of its own; the role's id goes to *role.
  std::string UserWithRole(const std::string& name, uint64_t* role, std::string* id = nullptr) {
    auto u = Api("POST", "/api/v1/users", Json{{"username", name}, {"password", kUserPassword}}, admin);
    EXPECT_EQ(u.status, 201) << u.text;
    auto r = Api("POST", "/api/v1/roles", Json{{"role_name", name + "_role"}}, admin);
    EXPECT_EQ(r.status, 201) << r.text;
    // Both ids are read below, so the function stops unless both the user and the role were
    // created.
    if (u.status != 201 || r.status != 201) return "";
    *role = r.body["role"]["id"].get<uint64_t>();
    if (id) *id = u.body["user"]["id"].get<std::string>();
    auto a = Api("POST", "/api/v1/users/" + u.body["user"]["id"].get<std::string>() + "/roles",
                 Json{{"role_id", *role}}, admin);
    EXPECT_EQ(a.status, 201) << a.text;
    // The login comes after the role was assigned, so the token is issued to a user who already
    // holds it.
    return Login(name, kUserPassword);
  }
  // Adds the grant directly to the platform database while the program runs; the queries that
  // follow expect it to count without a restart. The permission is pasted into the SQL text, so it
  // must not contain a single quote.
  void Grant(uint64_t role, const std::string& permission) {
    Exec(Platform(), "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, updated_at) "
                     "VALUES (" + std::to_string(role) + ", 'tool', '" + permission +
                         "', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  }
  Reply Query(const std::string& token, const std::string& sql) {
    return Api("POST", "/api/v1/tools/query_data/execute", Json{{"params", {{"sql", sql}}}}, token);
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "platform.db"; }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  OstrelProcess proc;
  std::string admin;
};

constexpr const char* kCustomers = "SELECT customer_name, city FROM customers ORDER BY customer_id;\n";

// The audit rows at the end are matched by position, so a Query call that is added, removed or
// moved needs the same change in want and in the expected count.
TEST_F(OstrelToolsE2E, ANormalUserListsTheToolsAndRunsQueryDataUnderItsOwnRowPolicy) {
  uint64_t role = 0;
  std::string uid;
  const std::string user = UserWithRole("e2e_tools_sh", &role, &uid);
  ASSERT_FALSE(user.empty());

  auto list = Api("GET", "/api/v1/tools", std::nullopt, user);
  ASSERT_EQ(list.status, 200) << list.text;
  std::vector<std::string> names;
  for (const auto& t : list.body["data"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["builtin"], true) << t.dump();
    EXPECT_EQ(t["enabled"], true) << t.dump();
    EXPECT_EQ(t["parameters"]["type"], "object") << t.dump();
  }
  // The names are compared in order, so the route has to list the tools alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"execute_caldrin_action", "get_doc", "get_table_schema", "nlq_to_sql",
                                             "query_data"}));
  auto one = Api("GET", "/api/v1/tools/query_data", std::nullopt, user);
  EXPECT_EQ(one.body["data"]["description"], "执行 SQL 查询并返回结构化数据结果，仅支持 SELECT 查询。") << one.text;

  // Without the permission the tool does not run.
  auto refused = Query(user, kCustomers);
  EXPECT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(refused.body["error_code"], "TOOL_PERMISSION_DENIED") << refused.text;
  EXPECT_EQ(refused.body["message"], "用户无权限执行工具 \"query_data\"（所需权限点 tool:query_data:execute）");

  // With it, under the role's row policy: only Shanghai's customer.
  Grant(role, "tool:query_data:execute");
  // The doubled quotes are SQL escapes, so the stored rule reads city = '上海'.
  Exec(Platform(),
       "INSERT INTO row_level_security_policies (policy_name, target_table, policy_type, policy_rule, created_at, "
       "updated_at) VALUES ('e2e_tools_shanghai', 'customers', 'filter', 'city = ''上海''', CURRENT_TIMESTAMP, "
       "CURRENT_TIMESTAMP)");
  // Ties the policy to the role. Its id is looked up by name, because the insert above does not
  // hand one back.
  Exec(Platform(), "INSERT INTO role_rls_policies (role_id, row_level_security_policy_id) SELECT " +
                       std::to_string(role) + ", id FROM row_level_security_policies WHERE policy_name = "
                                              "'e2e_tools_shanghai'");
  // The statement has no WHERE clause, so a single row out of three customers shows that the
  // policy was applied to it.
  auto mine = Query(user, kCustomers);
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(mine.body["data"]["result"]["rows"], Json::array({Json::array({"张三", "上海"})})) << mine.text;
  EXPECT_EQ(mine.body["data"]["result"]["columns"], Json::array({"customer_name", "city"}));
  EXPECT_TRUE(mine.body["data"]["execution_ms"].is_number_integer());
  // The statement cannot leave the policy: a write or a second statement is refused.
  for (const char* sql : {"DELETE FROM customers", "SELECT 1; SELECT customer_name FROM customers"}) {
    auto bad = Query(user, sql);
    // The permission check has passed by now, so the refusal comes from the run itself: 500 with
    // TOOL_EXECUTION_FAILED, not the 403 seen before the grant.
    EXPECT_EQ(bad.status, 500) << sql << bad.text;
    EXPECT_EQ(bad.body["error_code"], "TOOL_EXECUTION_FAILED") << bad.text;
  }
  // The administrator passes without a grant and sees every customer.
  auto all = Query(admin, kCustomers);
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.body["data"]["result"]["rows"].size(), 3u) << all.text;
  // Three customers against max_rows of 2 give two rows and the truncated mark.
  auto two = Api("POST", "/api/v1/tools/query_data/execute", Json{{"params", {{"sql", kCustomers}, {"max_rows", 2}}}},
                 admin);
  EXPECT_EQ(two.body["data"]["result"]["rows"].size(), 2u) << two.text;
  EXPECT_EQ(two.body["data"]["result"]["truncated"], true) << two.text;

  // A token of another program of the suite under the shared signing key
  // opens no account here, whatever roles it claims.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The token is signed with the program's own key and expires 600 seconds from now, so neither
  // signature nor expiry accounts for the 401.
  auto foreign = ::vantri::security::SignToken(
      "HS256", Json{{"sub", "caldrin_user"}, {"id", "caldrin-only-id"}, {"roles", {"admin"}}, {"exp", now.count() + 600}},
      kTestSecretKey);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(Query(*foreign, kCustomers).status, 401);
  // A token for the stored user that claims "admin" still holds the user's roles only.
  auto claims_admin = ::vantri::security::SignToken(
      "HS256", Json{{"sub", "e2e_tools_sh"}, {"id", uid}, {"roles", {"admin"}}, {"exp", now.count() + 600},
           {"inst", vantri::testing::TokenInstance(user)}},
      kTestSecretKey);
  ASSERT_TRUE(claims_admin);
  auto as_user = Query(*claims_admin, kCustomers);
  // One row, not three: the claimed role does not lift the row policy.
  EXPECT_EQ(as_user.body["data"]["result"]["rows"].size(), 1u) << as_user.text;
  EXPECT_EQ(Api("PUT", "/api/v1/tools/query_data/enable", Json{{"enabled", false}}, *claims_admin).status, 403);

  // Every run that passed the lookup left its record, read by sqlite3.
  Json rows;
  // Rows may be written after the response, hence the wait. Seven runs count: the refused one, the
  // one under the policy, two bad statements, two by the administrator and the one claiming admin.
  // The 401 and the refused enable call leave no TOOL_EXECUTE row.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    rows = AuditRows(Platform());
    return rows.size() >= 7;
  })) << rows.dump();
  // An empty user means that the id is not compared, as for the administrator's two runs.
  struct Want {
    std::string user, result, status;
  } want[] = {{uid, "FAILURE", "permission_denied"}, {uid, "SUCCESS", "success"}, {uid, "FAILURE", "failed"},
              {uid, "FAILURE", "failed"},            {"", "SUCCESS", "success"}, {"", "SUCCESS", "success"},
              {uid, "SUCCESS", "success"}};
  // The wait accepts seven or more, so this check catches a surplus row.
  ASSERT_EQ(rows.size(), 7u) << rows.dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    if (!want[i].user.empty()) {
      EXPECT_EQ(rows[i]["user_id"], want[i].user);
    }
    EXPECT_EQ(rows[i]["result"], want[i].result);
    EXPECT_EQ(rows[i]["action_details"]["tool"], "query_data");
    EXPECT_EQ(rows[i]["action_details"]["status"], want[i].status);
  }
  EXPECT_EQ(rows[0]["action_details"]["permission"], "tool:query_data:execute");
  // Row 2 is the DELETE, and its error shows that the SQL check stopped it.
  EXPECT_NE(rows[2]["action_details"]["error"].get<std::string>().find("SQL 校验未通过"), std::string::npos);
  EXPECT_NE(rows[4]["user_id"], uid);
}

// Switches the tool off, restarts the program on the same work folder and expects the tool to be
// off still, so the switch has to be stored outside the process.
TEST_F(OstrelToolsE2E, ADisabledToolIsRefusedAlsoAfterARestart) {
  uint64_t role = 0;
  const std::string user = UserWithRole("e2e_tools_off", &role);
  ASSERT_FALSE(user.empty());
  // The wildcard grant covers query_data, as the 200 on the next line confirms, so the later
  // refusals are not due to a lacking permission.
  Grant(role, "tool:*");
  ASSERT_EQ(Query(user, kCustomers).status, 200);

  // A normal user cannot switch it off; the administrator can.
  EXPECT_EQ(Api("PUT", "/api/v1/tools/query_data/enable", Json{{"enabled", false}}, user).status, 403);
  auto off = Api("PUT", "/api/v1/tools/query_data/enable", Json{{"enabled", false}}, admin);
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(off.body["data"], Json({{"name", "query_data"}, {"enabled", false}}));
  // The administrator needs no grant to run the tool but is refused as well, so the switch
  // outranks permission.
  for (const auto& token : {user, admin}) {
    auto r = Query(token, kCustomers);
    EXPECT_EQ(r.status, 403) << r.text;
    EXPECT_EQ(r.body["error_code"], "TOOL_DISABLED") << r.text;
  }

  ASSERT_EQ(proc.Terminate(), 0) << proc.Log();
  Start();
  // The user logs in again at the restarted program; the administrator's token was already renewed
  // by Start.
  const std::string again = Login("e2e_tools_off", kUserPassword);
  auto listed = Api("GET", "/api/v1/tools/query_data", std::nullopt, again);
  EXPECT_EQ(listed.body["data"]["enabled"], false) << listed.text;
  auto still = Query(again, kCustomers);
  EXPECT_EQ(still.status, 403) << still.text;
  EXPECT_EQ(still.body["error_code"], "TOOL_DISABLED") << still.text;

  ASSERT_EQ(Api("PUT", "/api/v1/tools/query_data/enable", Json{{"enabled", true}}, admin).status, 200);
  EXPECT_EQ(Query(again, kCustomers).status, 200);
  // A definition saved under a new name is listed, not built-in, and runs nothing.
  auto saved = Api("PUT", "/api/v1/tools", Json{{"name", "e2e_custom"}, {"description", "自定义"}}, admin);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["data"]["builtin"], false);
  // This user holds the wildcard grant, so the 404 is about the tool having nothing to run, not
  // about permission.
  auto run = Api("POST", "/api/v1/tools/e2e_custom/execute", Json::object(), again);
  EXPECT_EQ(run.status, 404) << run.text;
  EXPECT_EQ(run.body["error_code"], "TOOL_NOT_FOUND");
  EXPECT_EQ(proc.Terminate(), 0) << proc.Log();
}

}  // namespace
}  // namespace vantri::ostrel::e2e
