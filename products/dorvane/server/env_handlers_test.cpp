// The environment and agent routes through the real router: path ids,
// bodies, the access guards, the views' counts and the audit events.
#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/dorvane/server/handler_testing.h"

namespace vantri::dorvane::server {
namespace {

// Drives the environment and agent routes over HTTP and checks both the answers and what they
// leave in the database. SetUp creates one project and one environment as the admin, and the tests
// build their paths from these two. Since each test gets a fresh database, exact counts can be
// asserted. The tests cover the refusals, then the counts in the views, then the guards together
// with the audit rows. The last of them stops the server before it reads the audit table, because
// the rows are stored in the background.
class EnvHandlersTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip or a fatal failure in ServerTest::SetUp returns from that function alone. Without
    // this check the calls below would use a server that was never built.
    if (IsSkipped() || HasFatalFailure()) return;
    admin = Bearer(AdminToken());
    auto p = Call("POST", "/projects", R"({"name":"envs"})", admin);
    ASSERT_EQ(p.status, 201) << p.body;
    // Kept without "/api/v1", which Call puts in front: id 1 gives "/projects/1".
    project = "/projects/" + std::to_string(p.json["data"]["id"].get<uint64_t>());
    auto e = Call("POST", project + "/environments", R"({"name":"prod","labels":{"tier":"web"}})", admin);
    ASSERT_EQ(e.status, 201) << e.body;
    env = "/environments/" + std::to_string(e.json["data"]["id"].get<uint64_t>());
  }
  http::Headers admin;
  std::string project, env;
};

TEST_P(EnvHandlersTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // a prefix
  };
  // Id 0 is answered differently by route: the two GET lists under a project refuse it as invalid
  // with 400, while the POST there and GET /environments/0 answer 404 as for any unknown id.
  const std::vector<Case> cases = {
      {"GET", "/projects/0/environments", "", 400, "invalid project id"},
      {"GET", "/projects/0/environments/summary", "", 400, "invalid project id"},
      {"GET", "/projects/abc/environments", "", 400, "invalid project id"},
      {"POST", "/projects/abc/environments", R"({"name":"x"})", 400, "invalid project id"},
      {"POST", "/projects/0/environments", R"({"name":"x"})", 404, "项目 0 不存在"},
      {"POST", project + "/environments", R"({"name":"   "})", 400, "name 不能为空"},
      {"POST", project + "/environments", R"({"name":"x","labels":{"n":1}})", 400, "invalid JSON body: "},
      {"POST", project + "/environments", R"({"name":"prod"})", 409, "项目 "},
      {"GET", "/environments/abc", "", 400, "invalid environment id"},
      {"GET", "/environments/0", "", 404, "environment 0 not found"},
      {"PUT", env, "", 400, "invalid JSON body: "},
      {"PUT", env, R"({"status":"paused"})", 409, "非法状态转移 registering → paused"},
      {"POST", env + "/agents", R"({"name":" ","agent_name":""})", 400, "name 不能为空"},
      {"GET", "/agents/x", "", 400, "invalid agent id"},
      {"GET", "/agents/999", "", 404, "agent 999 not found"},
      {"POST", "/agents/999/upgrade", "", 400, "invalid JSON body: "},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body, admin);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    // Compared by prefix because some texts go on with details the table leaves out, such as
    // whatever follows "invalid JSON body: ".
    EXPECT_TRUE(a.json.value("message", "").starts_with(c.message)) << c.method << " " << c.path << " " << a.body;
  }
}

TEST_P(EnvHandlersTest, ViewsCountAgentsByStatus) {
  auto empty = Call("GET", env + "/resources", "", admin);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A missing key would read as null and fail the comparison, so an environment without agents has
  // to report explicit zeros.
  for (const char* k : {"agent_count", "agent_active", "agent_disconnected", "agent_inactive"})
    EXPECT_EQ(empty.json["data"][k], 0) << k;
  uint64_t first = 0;
  for (const char* name : {"a1", "a2", "a3"}) {
    auto a = Call("POST", env + "/agents", std::string(R"({"name":")") + name + "\"}", admin);
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.json["data"]["note"], "bootstrap_token 仅返回一次，请立即下发并妥善保存");
    // Keeps the id of a1 alone; 0 stands for "not set yet".
    if (!first) first = a.json["data"]["agent"]["id"];
  }
  ASSERT_EQ(Call("POST", "/agents/" + std::to_string(first) + "/revoke", "", admin).status, 200);
  // No agent connects in this test, so the disconnected state is written straight into the table.
  ASSERT_TRUE(db_.Exec(c, "UPDATE env_agents SET status = 'disconnected' WHERE name = 'a3'"));
  auto r = Call("GET", env + "/resources", "", admin);
  EXPECT_EQ(r.json["data"]["agent_count"], 3);
  EXPECT_EQ(r.json["data"]["agent_active"], 0);
  EXPECT_EQ(r.json["data"]["agent_disconnected"], 1);
  // a1 is revoked and a2 is still as registered, and both count as inactive: 0 active + 1
  // disconnected + 2 inactive make the 3 of agent_count.
  EXPECT_EQ(r.json["data"]["agent_inactive"], 2);
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(r.json["data"]["environment"]["labels"], (Json{{"tier", "web"}}));
  auto apps = Call("GET", env + "/applications", "", admin);
  ASSERT_EQ(apps.status, 200);
  EXPECT_EQ(apps.json["data"]["environment_name"], "prod");
  ASSERT_EQ(apps.json["data"]["applications"].size(), 3u);
  // Searches the raw body, so the name is found at whatever depth it might appear.
  EXPECT_EQ(apps.body.find("token_hash"), std::string::npos);
  auto summary = Call("GET", project + "/environments/summary", "", admin);
  // SetUp named neither a type nor a status, so these counts also pin the defaults, kubernetes and
  // registering.
  EXPECT_EQ(summary.json["data"]["summary"], Json::parse(R"({"total":1,"by_type":{"kubernetes":1},"by_status":{"registering":1}})"));
}

TEST_P(EnvHandlersTest, AnOutsiderChangesNothingAndEveryChangeIsAudited) {
  auto a = Call("POST", env + "/agents", R"({"name":"edge"})", admin);
  ASSERT_EQ(a.status, 201);
  const std::string agent = "/agents/" + std::to_string(a.json["data"]["agent"]["id"].get<uint64_t>());
  // A user whose role grants every permission but who is no member of the project.
  auto role = server->accessSvc->CreateRole(c, "everything-env", {"env:read", "env:write", "env:execute"});
  ASSERT_TRUE(role);
  const std::string id = AddUser("stranger");
  ASSERT_TRUE(server->accessSvc->AssignRoleToUser(c, id, role->ID));
  const auto stranger = Bearer(Token(id, "stranger"));
  // The agent and environment paths carry no project id, so their refusals show that membership is
  // checked there too and not just under /projects.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", agent + "/revoke", ""},
           {"POST", agent + "/restart", ""},
           {"POST", agent + "/upgrade", "{}"},
           {"GET", agent, ""},
           {"DELETE", env, ""},
           {"POST", env + "/test-connection", ""},
           {"GET", project + "/environments", ""}}) {
    auto got = Call(method, path, body, stranger);
    EXPECT_EQ(got.status, 403) << method << " " << path << " " << got.body;
  }
  // A 403 alone would not prove that nothing ran. The agent must still be pending, the environment
  // must still exist, and no restart or upgrade task may be stored.
  EXPECT_EQ(Call("GET", agent, "", admin).json["data"]["status"], "pending");
  EXPECT_EQ(Call("GET", env, "", admin).status, 200);
  auto tasks = db_.Query(c, "SELECT COUNT(*) FROM agent_tasks");
  ASSERT_TRUE(tasks);
  // An unreadable count becomes -1 and fails, instead of passing for 0.
  EXPECT_EQ(db::ToInt((*tasks)[0][0]).value_or(-1), 0);

  // A repeated revoke is answered 200 and audited again, hence the two AGENT_REVOKE entries
  // expected below.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Call("POST", agent + "/revoke", "", admin).status, 200);
  ASSERT_EQ(Call("POST", agent + "/restart", "", admin).status, 200);
  // Lets the queued audit events reach the table; a query made before this could miss some.
  // TearDown calls Stop once more.
  server->Stop(ctx::Background().WithTimeout(std::chrono::seconds(10)));
  // The audit queue's writers store rows side by side, not in the order of
  // their events, so the events are compared as a set.
  auto events = db_.Query(c, "SELECT event_type, ref_id, result FROM dorvane_audit_log WHERE event_type LIKE 'AGENT_%' "
                             "ORDER BY event_type");
  ASSERT_TRUE(events);
  std::vector<std::string> got;
  // The two revoke rows give equal strings, so their order within the type cannot matter. The
  // stranger's refused calls must add no AGENT_ row.
  for (const auto& row : *events) got.push_back(std::string(row.Text(0)) + " " + std::string(row.Text(1)) + " " + std::string(row.Text(2)));
  // ref_id holds the bare id: "/agents/7" gives "7".
  const std::string ref = agent.substr(std::string("/agents/").size());
  EXPECT_EQ(got, (std::vector<std::string>{"AGENT_REGISTER " + ref + " success", "AGENT_RESTART " + ref + " success",
                                           "AGENT_REVOKE " + ref + " success", "AGENT_REVOKE " + ref + " success"}));
}

VT_INSTANTIATE_DIALECTS(EnvHandlersTest);

}  // namespace
}  // namespace vantri::dorvane::server
