// Environments and agents over the real program: an agent registered with
// its one-time token pulls and reports with curl, the report brings its
// environment online, revocation shuts it out, and an unregistered agent is
// refused unless the strict switch is turned off; readers see no secret of
// an environment or a notification channel. On SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/db/db.h"
#include "products/dorvane/e2e/e2e_program.h"
#include "testing/poll.h"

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
  // The request bodies of the HTTP audit, one a line, once one holds `awaited`
  // (the trail is written behind the answer).
  std::string AuditedBodiesWith(const ProgramProcess& proc, const std::string& awaited) const {
    const std::string sql = "SELECT request_body FROM dorvane_audit_logs WHERE request_body <> '' ORDER BY id";
    std::string bodies;
    auto read = [&] {
      bodies.clear();
      if (!pg()) {
        bodies = SQLite(proc, sql);
      } else if (auto rows = pg()->db().Query(ctx::Background(), sql)) {
        for (const auto& row : *rows) bodies += std::string(row.Text(0)) + "\n";
      }
      return bodies.find(awaited) != std::string::npos;
    };
    EXPECT_TRUE(vantri::testing::Eventually(read, std::chrono::seconds(10))) << bodies;
    return bodies;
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

// An environment's settings (a kubeconfig, cloud credentials) are answered
// masked to members who may read but not change them, and stored masked in
// the HTTP audit trail, for every name that holds a credential.
TEST_P(EnvE2E, SettingsAreMaskedForReadersAndInTheAudit) {
  auto proc = NewProcess();
  ASSERT_TRUE(proc.Start(LaunchOnDB()));
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  DeveloperProject project = NewDeveloperProject(api, admin, "masked");
  const Json config = {
      {"kubeconfig", "apiVersion: v1\nusers:\n- name: ci\n  user:\n    token: kube-token-51c\n"},
      {"credentials", {{"access_key_id", "AK-credential-9"}}},
      {"notes", "host: db.internal\ndb_pass: yaml-pass-3\n"},
      {"region_hint", "r1"}};
  auto made = api.Do("POST", project.path + "/environments", {{"name", "prod"}, {"config", config}}, Bearer(admin));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find("kube-token-51c"), std::string::npos) << "a writer sees what was stored";
  const std::string env_path = "/api/v1/environments/" + made.json["data"]["id"].dump();
  const char* secrets[] = {"kube-token-51c", "AK-credential-9", "yaml-pass-3"};
  for (const std::string& path : {env_path, project.path + "/environments", env_path + "/resources"}) {
    auto read = api.Do("GET", path, nullptr, Bearer(project.member));
    ASSERT_EQ(read.status, 200) << path << ": " << read.body;
    for (const char* secret : secrets) EXPECT_EQ(read.body.find(secret), std::string::npos) << path << ": " << read.body;
    EXPECT_NE(read.body.find("db.internal"), std::string::npos) << read.body;
    EXPECT_NE(read.body.find("\"region_hint\":\"r1\""), std::string::npos) << read.body;
  }
  EXPECT_NE(api.Do("GET", env_path, nullptr, Bearer(admin)).body.find("kube-token-51c"), std::string::npos);

  const Json more = {{"db_pass", "audit-db-1"},   {"passphrase", "audit-pp-2"}, {"auth", "audit-auth-3"},
                     {"cookie", "audit-ck-4"},    {"pin", "audit-pin-5"},       {"otp", "audit-otp-6"},
                     {"mfa_code", "audit-mfa-7"}, {"yaml", "token: audit-yaml-8\nname: kept"}};
  ASSERT_EQ(api.Do("PUT", env_path, {{"config", more}}, Bearer(admin)).status, 200);
  const std::string bodies = AuditedBodiesWith(proc, "name: kept");
  for (const char* secret : {"kube-token-51c", "AK-credential-9", "yaml-pass-3", "audit-db-1", "audit-pp-2",
                             "audit-auth-3", "audit-ck-4", "audit-pin-5", "audit-otp-6", "audit-mfa-7", "audit-yaml-8"})
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret << " in:\n" << bodies;
}

// Secrets under harmless member names are known by their shape: a viewer
// of the project reads none of an environment's or a channel's (a channel's
// headers and secret are "****" to him), the audit keeps none, and "****"
// sent back by a writer keeps what was stored.
TEST_P(EnvE2E, AViewerReadsNoSecretOfAnEnvironmentOrAChannel) {
  auto proc = NewProcess();
  ASSERT_TRUE(proc.Start(LaunchOnDB()));
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  DeveloperProject project = NewDeveloperProject(api, admin, "shapes");
  uint64_t viewer_role = 0;
  const auto roles = api.Do("GET", "/api/v1/roles", nullptr, Bearer(admin));
  for (const auto& r : roles.json["data"])
    if (r["role_name"] == "viewer") viewer_role = r["id"];
  ASSERT_NE(viewer_role, 0u);
  auto u = api.Do("POST", "/api/v1/users", {{"username", "eve"}, {"password", "eve-password"}}, Bearer(admin));
  ASSERT_EQ(u.status, 201) << u.body;
  const std::string eve_id = u.json["data"]["id"];
  ASSERT_EQ(api.Do("POST", "/api/v1/users/" + eve_id + "/roles", {{"role_id", viewer_role}}, Bearer(admin)).status, 200);
  ASSERT_EQ(api.Do("POST", project.path + "/members", {{"user_id", eve_id}, {"role_id", viewer_role}}, Bearer(admin)).status,
            201);
  const std::string eve = api.Login("eve", "eve-password");

  const Json config = {
      {"database", "postgres://app:pg-pass-71@db.internal:5432/app"},
      {"dsn", "host=db.internal user=app password=dsn-pass-72"},
      {"mail", "smtp://mailer:smtp-pass-73@mail.internal:587"},
      {"upstream", "Bearer bearer-tok-74"},
      {"signing", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"},
      {"cloud", "wJalrXUtnFEMI75K7MDENGbPxRfiCYEXAMPLEKEY"},
      {"hook", "https://hooks.internal/x?access_token=query-tok-76&team=ops"},
      {"session", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3NyJ9.c2lnbmF0dXJlLTc3LXh5eg"}};
  const char* env_secrets[] = {"pg-pass-71",   "dsn-pass-72",   "smtp-pass-73",
                               "bearer-tok-74", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
                               "wJalrXUtnFEMI75K7MDENGbPxRfiCYEXAMPLEKEY", "query-tok-76", "eyJzdWIiOiI3NyJ9"};
  auto env = api.Do("POST", project.path + "/environments", {{"name", "prod"}, {"config", config}}, Bearer(admin));
  ASSERT_EQ(env.status, 201) << env.body;
  const std::string env_path = "/api/v1/environments/" + env.json["data"]["id"].dump();
  for (const std::string& token : {eve, project.member}) {
    auto read = api.Do("GET", env_path, nullptr, Bearer(token));
    ASSERT_EQ(read.status, 200) << read.body;
    for (const char* secret : env_secrets) EXPECT_EQ(read.body.find(secret), std::string::npos) << secret << ": " << read.body;
    EXPECT_NE(read.body.find("app:****@db.internal"), std::string::npos) << read.body;
    EXPECT_NE(read.body.find("team=ops"), std::string::npos) << read.body;
  }

  const Json channel = {{"name", "ops"},
                        {"type", "webhook"},
                        {"config",
                         {{"url", "https://hooks.internal/in?token=url-tok-81"},
                          {"headers", {{"Authorization", "Basic aGVhZGVyLTgy"}, {"X-Api-Key", "hdr-key-83"}, {"X-Team", "ops-84"}}},
                          {"secret", "chan-secret-85"}}}};
  auto ch = api.Do("POST", project.path + "/notification-channels", channel, Bearer(admin));
  ASSERT_EQ(ch.status, 201) << ch.body;
  const std::string ch_path = "/api/v1/notification-channels/" + ch.json["data"]["id"].dump();
  const char* channel_secrets[] = {"url-tok-81", "aGVhZGVyLTgy", "hdr-key-83", "ops-84", "chan-secret-85"};
  for (const std::string& path : {ch_path, project.path + "/notification-channels"}) {
    auto read = api.Do("GET", path, nullptr, Bearer(eve));
    ASSERT_EQ(read.status, 200) << path << ": " << read.body;
    for (const char* secret : channel_secrets)
      EXPECT_EQ(read.body.find(secret), std::string::npos) << secret << ": " << read.body;
    EXPECT_NE(read.body.find("hooks.internal"), std::string::npos) << read.body;
  }
  // "****" sent back by a writer keeps the stored values.
  Json masked = channel["config"];
  masked["headers"]["Authorization"] = "****";
  masked["secret"] = "****";
  masked["headers"]["X-Team"] = "ops-86";
  auto put = api.Do("PUT", ch_path, {{"config", masked}}, Bearer(admin));
  ASSERT_EQ(put.status, 200) << put.body;
  const Json stored = api.Do("GET", ch_path, nullptr, Bearer(admin)).json["data"]["config"];
  EXPECT_EQ(stored["headers"]["Authorization"], "Basic aGVhZGVyLTgy") << stored;
  EXPECT_EQ(stored["secret"], "chan-secret-85") << stored;
  EXPECT_EQ(stored["headers"]["X-Team"], "ops-86") << stored;

  const std::string bodies = AuditedBodiesWith(proc, "ops-86");
  for (const char* secret : env_secrets) EXPECT_EQ(bodies.find(secret), std::string::npos) << secret << " in:\n" << bodies;
  for (const char* secret : {"url-tok-81", "aGVhZGVyLTgy", "hdr-key-83", "chan-secret-85"})
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret << " in:\n" << bodies;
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
