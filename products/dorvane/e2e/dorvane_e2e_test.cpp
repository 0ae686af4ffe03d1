// The real dorvane program in a temp folder, driven over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/dorvane/e2e/e2e_program.h"
#include "testing/poll.h"
#include "testing/program_process.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using vantri::testing::ProgramProcess;
using namespace e2e;

// Runs the program as a child process and judges it from outside by its HTTP answers, exit codes,
// log text and, in the demo seed test, direct queries on its database. Each test, and each case of
// the first one, takes a fresh process object from NewProcess. Starting the same object again
// keeps the stored data, and the restart tests depend on this, so the order of their starts, stops
// and edits matters. An ASSERT guards steps whose result later lines need, while an EXPECT lets
// the test go on.
TEST(DorvaneE2E, RefusesAWeakSigningKeyOutsideDemoMode) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<int> exit;  // none: it serves
  };
  // A missing key and a short key both end in exit code 1. The third case pairs a short key with a
  // demo value other than 1, and it is refused too. The last has no key at all and serves because
  // DORVANE_DEMO is exactly 1.
  const Case cases[] = {
      {{{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}, 1},
      {{{"SECRET_KEY", "short"}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}, 1},
      {{{"SECRET_KEY", "short"}, {"DORVANE_DEMO", "yes"}}, 1},
      {{{"DORVANE_DEMO", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto proc = NewProcess();
    if (c.exit) {
      // These runs should end by themselves, so the ready limit is zero and the real wait is the
      // one for the exit below.
      ASSERT_TRUE(proc.Start({.env = c.env, .ready_limit = 0ms}));
      EXPECT_EQ(proc.WaitExit(30s), c.exit) << proc.LogTail();
      // Exit code 1 alone could come from some other startup failure; the refusal text in the log
      // ties it to the key check.
      EXPECT_NE(proc.Log().find("拒绝启动"), std::string::npos) << proc.LogTail();
    } else {
      // The demo switch: the fallback configuration listens where
      // SERVER_PORT says (a free port, never 18082).
      ASSERT_TRUE(proc.Start({.env = c.env, .port_env = "SERVER_PORT", .retry_lost_port = true})) << proc.LogTail();
      EXPECT_NE(proc.Log().find("DORVANE_DEMO=1"), std::string::npos);
      EXPECT_EQ(proc.Terminate(), 0);
    }
  }
}

TEST(DorvaneE2E, MainJourney) {
  auto proc = NewProcess();
  auto started = proc.Start(Launch());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);

  const std::string admin = api.Login("admin", kAdminPassword);
  // Every administrator call below carries this token, so going on without it would only produce
  // misleading failures.
  ASSERT_FALSE(admin.empty());
  auto me = api.Do("GET", "/api/v1/me", nullptr, Bearer(admin));
  EXPECT_EQ(me.json["data"]["is_super"], true);

  // A project, a member with the developer role, and a second project.
  auto p1 = api.Do("POST", "/api/v1/projects", {{"name", "shop"}, {"description", "the shop"}}, Bearer(admin));
  // The ids for the paths below are read from these two bodies, so a failed creation has to stop
  // the test here.
  ASSERT_EQ(p1.status, 201) << p1.body;
  auto p2 = api.Do("POST", "/api/v1/projects", {{"name", "bank"}}, Bearer(admin));
  ASSERT_EQ(p2.status, 201);
  const std::string shop = "/api/v1/projects/" + std::to_string(p1.json["data"]["id"].get<uint64_t>());
  const std::string bank = "/api/v1/projects/" + std::to_string(p2.json["data"]["id"].get<uint64_t>());

  auto user = api.Do("POST", "/api/v1/users", {{"username", "dev1"}, {"password", "dev1-password"}}, Bearer(admin));
  ASSERT_EQ(user.status, 201) << user.body;
  // The user id is a JSON string, unlike the numeric project and role ids, so it joins paths
  // without a conversion.
  const std::string dev_id = user.json["data"]["id"];
  auto roles = api.Do("GET", "/api/v1/roles", nullptr, Bearer(admin));
  uint64_t developer = 0, project_reader = 0;
  for (const auto& r : roles.json["data"])
    if (r["role_name"] == "developer") developer = r["id"];
  // Zero marks a role name that was not found in the list.
  ASSERT_NE(developer, 0u);
  auto reader = api.Do("POST", "/api/v1/roles", {{"name", "project-reader"}, {"permissions", {"project:read"}}},
                       Bearer(admin));
  ASSERT_EQ(reader.status, 201);
  project_reader = reader.json["data"]["id"];
  EXPECT_EQ(api.Do("POST", "/api/v1/users/" + dev_id + "/roles", {{"role_id", developer}}, Bearer(admin)).status, 200);
  EXPECT_EQ(api.Do("POST", "/api/v1/users/" + dev_id + "/roles", {{"role_id", project_reader}}, Bearer(admin)).status,
            200);
  // Membership is given on the first project only. The refusal on the second one below depends on
  // that, because the two role bindings above name no project.
  EXPECT_EQ(api.Do("POST", shop + "/members", {{"user_id", dev_id}, {"role_id", developer}}, Bearer(admin)).status, 201);

  // An API key of the member, used in X-API-Key.
  auto key = api.Do("POST", "/api/v1/api-keys", {{"user_id", dev_id}, {"name", "ci"}}, Bearer(admin));
  ASSERT_EQ(key.status, 201);
  const std::string plain = key.json["data"]["key"];
  auto as_key = api.Do("GET", shop + "/members", nullptr, {{"X-API-Key", plain}});
  EXPECT_EQ(as_key.status, 200) << as_key.body;
  // One entry means that only dev1 is listed; the administrator who created the project is not
  // counted as a member.
  EXPECT_EQ(as_key.json["data"].size(), 1u);

  // The member is refused on the other project, by the project scope.
  const std::string dev = api.Login("dev1", "dev1-password");
  auto other = api.Do("GET", bank + "/members", nullptr, Bearer(dev));
  EXPECT_EQ(other.status, 403);
  // The body code matters because a missing permission also answers 403, as the users route shows
  // next.
  EXPECT_EQ(other.json["code"], 40301);
  // A built-in role does not open the administration routes.
  auto users = api.Do("GET", "/api/v1/users", nullptr, Bearer(dev));
  EXPECT_EQ(users.status, 403);
  EXPECT_EQ(users.json["message"], "无权限执行该操作");
  EXPECT_EQ(api.Do("POST", "/api/v1/admin/shutdown", nullptr, Bearer(dev)).status, 403);

  // The audit trail holds each write, with passwords and tokens masked.
  api.Do("GET", "/api/v1/me?token=" + admin + "&page=1", nullptr, Bearer(admin));
  // Rows are written behind the answers: wait for the last one.
  // Two logins, two projects, a user, a role, two bindings, a member, a key
  // and the refused shutdown.
  constexpr int kWrites = 11;
  Answer logs;
  int writes = 0;
  // Each poll fetches the list again, so the counter restarts at zero instead of adding up over
  // polls. The polls are GET requests and cannot raise the count of writes themselves.
  const bool complete = vantri::testing::Eventually([&] {
    logs = api.Do("GET", "/api/v1/audit-logs?page_size=100", nullptr, Bearer(admin));
    writes = 0;
    bool query_row = false;
    for (const auto& row : logs.json["data"]["items"]) {
      if (row["method"] != "GET") ++writes;
      // The journey calls /api/v1/me twice, and only the call with a token in its query has
      // non-empty parameters.
      query_row = query_row || (row["path"] == "/api/v1/me" && !row["query_params"].get<std::string>().empty());
    }
    return query_row && writes >= kWrites;
  });
  EXPECT_TRUE(complete);
  // The poll stops at 11 or more, so this exact check is what catches a write recorded twice, for
  // example 12 rows.
  EXPECT_EQ(writes, kWrites);
  ASSERT_EQ(logs.status, 200);
  // Searching the whole answer as text finds a secret in whichever field it landed, not just in
  // the request body.
  const std::string trail = logs.json.dump();
  EXPECT_EQ(trail.find("dev1-password"), std::string::npos);
  EXPECT_EQ(trail.find(kAdminPassword), std::string::npos);
  EXPECT_EQ(trail.find(admin), std::string::npos);
  EXPECT_EQ(trail.find(plain), std::string::npos);
  for (const auto& row : logs.json["data"]["items"]) {
    if (row["path"] == "/api/v1/users" && row["method"] == "POST") {
      EXPECT_EQ(row["request_body"], R"({"username":"dev1","password":"***"})");
    }
    if (row["path"] == "/api/v1/me" && !row["query_params"].get<std::string>().empty()) {
      // The query is not stored as sent: token came first in the request, yet page is expected
      // first here.
      EXPECT_EQ(row["query_params"], "page=1&token=***");
    }
  }

  // This comes last because it ends the program: the answer must still arrive, and then the
  // process exits with 0 without a signal.
  auto down = api.Do("POST", "/api/v1/admin/shutdown", nullptr, Bearer(admin));
  EXPECT_EQ(down.body, R"({"code":0,"message":"shutdown accepted"})");
  EXPECT_EQ(proc.WaitExit(20s), 0) << proc.LogTail();
}

// Counts occurrences of a text anywhere in the log, not whole lines. The search resumes one
// character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

TEST(DorvaneE2E, DemoSeedOnFirstStartOnlyAndRestoredSigner) {
  auto proc = NewProcess();
  auto first = proc.Start(Launch());
  ASSERT_TRUE(first) << ErrorText(first.error());
  const std::vector<std::string> created = {"Demo desired state created", "Demo desired state activated",
                                            "Demo trusted signer created", "Demo release channel created",
                                            "Demo channel pointed to desired state", "Demo deployment policy created"};
  std::string log = proc.Log();
  for (const auto& line : created) EXPECT_EQ(Count(log, line), 1u) << line << "\n" << proc.LogTail();
  EXPECT_EQ(Count(log, "Dorvane demo seeded"), 1u);
  // The program is stopped before its database is queried or edited, so it cannot change rows in
  // between.
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();

  // Columns are joined by a bar and each row ends in a newline, so comparing the full output also
  // proves there is exactly one row.
  EXPECT_EQ(SQLite(proc, "SELECT name, app, bundle_version, status FROM desired_states"), "demo-app|demo-app|1|active\n");
  // The inner join yields a row only if the channel points to an existing state; a null link would
  // give empty output.
  EXPECT_EQ(SQLite(proc, "SELECT c.name FROM release_channels c JOIN desired_states d ON d.id = c.desired_state_id"),
            "stable\n");
  EXPECT_EQ(SQLite(proc, "SELECT name, public_key_fingerprint, enabled FROM trusted_signers"),
            "demo-signer|demo-fingerprint-placeholder|1\n");
  EXPECT_EQ(SQLite(proc, "SELECT json_extract(rules, '$.reconcile_backoff.max_s') FROM policies WHERE name = 'default'"),
            "300\n");
  EXPECT_EQ(SQLite(proc, "SELECT json_extract(declaration, '$.components[0].depends_on[0]') FROM desired_states"),
            "db\n");
  EXPECT_NE(SQLite(proc, "SELECT sql FROM sqlite_master WHERE name = 'idx_desired_state_app_bundle_version'")
                .find("UNIQUE INDEX"),
            std::string::npos);

  // A second start adds nothing.
  auto second = proc.Start(Launch());
  ASSERT_TRUE(second) << ErrorText(second.error());
  log = proc.Log();
  // Zero here, after one each on the first start, relies on the log covering the current start
  // only.
  for (const auto& line : created) EXPECT_EQ(Count(log, line), 0u) << line;
  // This summary line appears on every start, so it does not show that rows were added.
  EXPECT_EQ(Count(log, "Dorvane demo seeded"), 1u);
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  // In SQL the double bar joins text, so four counts of one read as 1111; a duplicated channel
  // would give 1121.
  EXPECT_EQ(SQLite(proc, "SELECT (SELECT COUNT(*) FROM desired_states) || (SELECT COUNT(*) FROM trusted_signers) || "
                         "(SELECT COUNT(*) FROM release_channels) || (SELECT COUNT(*) FROM policies)"),
            "1111\n");

  // A deleted signer comes back; a deprecated demo state still starts.
  EXPECT_EQ(SQLite(proc, "DELETE FROM trusted_signers; UPDATE desired_states SET status = 'deprecated'; "
                         "UPDATE release_channels SET desired_state_id = NULL"),
            "");
  auto third = proc.Start(Launch());
  ASSERT_TRUE(third) << ErrorText(third.error());
  log = proc.Log();
  EXPECT_EQ(Count(log, "Demo trusted signer created"), 1u) << proc.LogTail();
  // The link was cleared before this start, so the null check at the end can show that the skipped
  // step left it alone.
  EXPECT_EQ(Count(log, "Demo channel step skipped: demo-app is not active"), 1u) << proc.LogTail();
  EXPECT_EQ(Count(log, "Dorvane demo seeded"), 1u);
  Caller api(proc);
  EXPECT_FALSE(api.Login("admin", kAdminPassword).empty());
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  EXPECT_EQ(SQLite(proc, "SELECT name FROM trusted_signers"), "demo-signer\n");
  EXPECT_EQ(SQLite(proc, "SELECT COUNT(*) FROM release_channels WHERE desired_state_id IS NULL"), "1\n");
}

TEST(DorvaneE2E, RestartKeepsTheAdministratorsPasswordAndSIGTERMExitsZero) {
  auto proc = NewProcess();
  auto first = proc.Start(Launch());
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();
  // A new password in the environment does not replace the stored one.
  auto second = proc.Start(Launch({{"DEFAULT_ADMIN_PASSWORD", "another-password"}}));
  ASSERT_TRUE(second) << ErrorText(second.error());
  Caller api(proc);
  // The password from the first start must still work although the environment now holds a
  // different one.
  EXPECT_FALSE(api.Login("admin", kAdminPassword).empty());
  EXPECT_NE(proc.Log().find("默认管理员用户已存在"), std::string::npos);
  // The first stop used SIGTERM; this one uses SIGINT, which must also end in exit code 0.
  EXPECT_EQ(proc.Terminate(20s, SIGINT), 0) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::dorvane
