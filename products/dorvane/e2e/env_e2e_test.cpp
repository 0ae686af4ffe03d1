// Environments and agents over the real program: an agent registered with
// its one-time token pulls and reports with curl, the report brings its
// environment online, revocation shuts it out, and an unregistered agent is
// refused unless the strict switch is turned off. On SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/db/db.h"
#include "products/dorvane/e2e/e2e_program.h"

namespace vantri::dorvane::e2e {
namespace {

struct CurlAnswer {
  int status = 0;
  Json json;
  std::string body;
};

// curl's answer: the body, then the status on a line of its own.
CurlAnswer Curl(const std::string& args) {
  const std::string out = Shell("curl -s -w '\\n%{http_code}' " + args);
  CurlAnswer a;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  a.json = Json::parse(a.body, nullptr, false);
  return a;
}

class EnvE2E : public DatabaseE2E {
 protected:
  // One statement on the program's database.
  void Exec(const ProgramProcess& proc, const std::string& sql) const {
    if (pg()) {
      ASSERT_TRUE(pg()->db().Exec(ctx::Background(), sql));
    } else {
      EXPECT_EQ(SQLite(proc, sql), "");
    }
  }
};

TEST_P(EnvE2E, AnAgentPullsReportsAndIsShutOutWhenRevoked) {
  auto proc = NewProcess();
  ASSERT_TRUE(proc.Start(LaunchOnDB()));
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  DeveloperProject project = NewDeveloperProject(api, admin, "envs");

  auto env = api.Do("POST", project.path + "/environments", {{"name", " prod "}, {"type", "edge"}}, Bearer(admin));
  ASSERT_EQ(env.status, 201) << env.body;
  EXPECT_EQ(env.json["data"]["name"], "prod");
  EXPECT_EQ(env.json["data"]["status"], "registering");
  const std::string env_path = "/api/v1/environments/" + std::to_string(env.json["data"]["id"].get<uint64_t>());

  auto made = api.Do("POST", env_path + "/agents", {{"name", " "}, {"agent_name", "edge-1"}}, Bearer(admin));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = made.json["data"]["bootstrap_token"];
  ASSERT_EQ(token.size(), 37u);
  const uint64_t agent_id = made.json["data"]["agent"]["id"];
  const std::string agent_path = "/api/v1/agents/" + std::to_string(agent_id);
  auto read_back = api.Do("GET", agent_path, nullptr, Bearer(project.member));
  ASSERT_EQ(read_back.status, 200) << read_back.body;
  EXPECT_EQ(read_back.body.find(token), std::string::npos);
  EXPECT_EQ(read_back.body.find("token"), std::string::npos) << read_back.body;
  EXPECT_EQ(api.Do("GET", agent_path, nullptr, Bearer(project.outsider)).status, 403);

  const std::string base = proc.BaseURL() + "/api/v1";
  auto by_query = Curl("'" + base + "/agent/pull?agent=edge-1&token=" + token + "'");
  ASSERT_EQ(by_query.status, 200) << by_query.body;
  EXPECT_EQ(by_query.json["name"], "demo-app");
  EXPECT_EQ(by_query.json["status"], "active");
  EXPECT_FALSE(by_query.json.contains("code")) << "plain JSON, no envelope";
  EXPECT_EQ(Curl("-H 'Authorization: Bearer " + token + " ' '" + base + "/agent/pull?agent=edge-1'").status, 200);

  struct Refusal {
    std::string args;
    int code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"'" + base + "/agent/pull?agent=edge-1&token=" + token + "%20'", 40101, "agent token 校验失败"},
      {"-H 'Authorization: bearer " + token + "' '" + base + "/agent/pull?agent=edge-1'", 40301, "agent token 缺失"},
      {"'" + base + "/agent/pull?agent=ghost'", 40301, "agent 未登记，拒绝访问（AGENT_AUTH_STRICT 严格模式）"},
      {"-X POST -H 'Content-Type: application/json' -d '{\"agent_name\":\"edge-1\",\"status\":\"online\"}' "
       "-H 'Authorization: Bearer wrong' '" + base + "/agent/report'",
       40301, "agent token 校验失败"},
      {"-X POST -H 'Content-Type: application/json' -d '{\"agent_name\":\"ghost\",\"status\":\"online\"}' '" + base +
           "/agent/report'",
       40301, "agent 未登记，拒绝上报（AGENT_AUTH_STRICT 严格模式）"},
  };
  for (const auto& r : refusals) {
    auto a = Curl(r.args);
    EXPECT_EQ(a.status, 401) << r.args << "\n" << a.body;
    EXPECT_EQ(a.json.value("code", 0), r.code) << r.args;
    EXPECT_EQ(a.json.value("message", ""), r.message) << r.args;
  }
  EXPECT_EQ(Curl("'" + base + "/agent/pull?agent=%20'").status, 400);

  auto report = Curl("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                     "' -d '{\"agent_name\":\"edge-1\",\"status\":\"online\"}' '" + base + "/agent/report'");
  ASSERT_EQ(report.status, 200) << report.body;
  auto online = api.Do("GET", env_path, nullptr, Bearer(admin));
  EXPECT_EQ(online.json["data"]["status"], "online") << online.body;
  EXPECT_TRUE(online.json["data"].contains("last_heartbeat_at"));
  auto active = api.Do("GET", agent_path, nullptr, Bearer(admin));
  EXPECT_EQ(active.json["data"]["status"], "active");
  EXPECT_EQ(active.json["data"]["last_ip"], "127.0.0.1");

  auto restart = api.Do("POST", agent_path + "/restart", nullptr, Bearer(admin));
  ASSERT_EQ(restart.status, 200) << restart.body;
  auto upgrade = api.Do("POST", agent_path + "/upgrade", Json::object(), Bearer(admin));
  ASSERT_EQ(upgrade.status, 200) << upgrade.body;
  EXPECT_EQ(upgrade.json["data"]["target_version"], "latest");
  if (!pg()) {
    EXPECT_EQ(SQLite(proc, "SELECT agent_id, task_type, status, priority, error_message FROM agent_tasks ORDER BY id"),
              std::to_string(agent_id) + "|restart|pending|5|\n" + std::to_string(agent_id) + "|upgrade|pending|5|\n");
    EXPECT_EQ(SQLite(proc, "SELECT json_extract(payload, '$.action') || ' ' || json_extract(payload, '$.target_version')"
                           " FROM agent_tasks WHERE task_type = 'upgrade'"),
              "upgrade latest\n");
    EXPECT_EQ(SQLite(proc, "SELECT status FROM spoke_agents WHERE agent_name = 'edge-1'"), "online\n");
  }

  for (int i = 0; i < 2; ++i) {
    auto revoked = api.Do("POST", agent_path + "/revoke", nullptr, Bearer(admin));
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.json["data"]["status"], "revoked");
  }
  auto pull = Curl("'" + base + "/agent/pull?agent=edge-1&token=" + token + "'");
  EXPECT_EQ(pull.status, 401);
  EXPECT_EQ(pull.json.value("message", ""), "agent 已吊销，拒绝访问");
  auto late = Curl("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                   "' -d '{\"agent_name\":\"edge-1\",\"status\":\"online\"}' '" + base + "/agent/report'");
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.json.value("message", ""), "agent 已吊销，拒绝上报");
  EXPECT_EQ(api.Do("GET", agent_path, nullptr, Bearer(admin)).json["data"]["status"], "revoked");
}

TEST_P(EnvE2E, WithStrictModeOffAnUnregisteredAgentPullsAndReports) {
  auto proc = NewProcess();
  ASSERT_TRUE(proc.Start(LaunchOnDB({{"AGENT_AUTH_STRICT", "off"}})));
  const std::string base = proc.BaseURL() + "/api/v1";
  EXPECT_EQ(Curl("'" + base + "/agent/pull?agent=ghost'").status, 200);
  auto report = Curl("-X POST -H 'Content-Type: application/json' -d '{\"agent_name\":\"ghost\",\"status\":\"ready\"}' '" +
                     base + "/agent/report'");
  EXPECT_EQ(report.status, 200) << report.body;
  if (!pg()) {
    EXPECT_EQ(SQLite(proc, "SELECT status FROM spoke_agents WHERE agent_name = 'ghost'"), "ready\n");
  }
  Exec(proc, "UPDATE desired_states SET status = 'deprecated'");
  auto none = Curl("'" + base + "/agent/pull?agent=ghost'");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(none.json.value("code", ""), "NO_ACTIVE_DESIRED_STATE");
}

INSTANTIATE_TEST_SUITE_P(Dialects, EnvE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         [](const auto& info) { return info.param == db::Dialect::SQLite ? "SQLite" : "Postgres"; });

}  // namespace
}  // namespace vantri::dorvane::e2e
