// GitOps over the real dorvane program: an administrator registers a
// repository folder, a developer member defines a target on it, syncs,
// rolls back, pauses and resumes; pushes are announced by webhook bodies
// signed with `openssl dgst -sha256 -hmac`; a scheduled target runs by
// itself. On SQLite, `sqlite3` reads desired_states and sync_history.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "products/dorvane/e2e/e2e_program.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr const char* kHookKey = "e2e-hook-key";

class GitOpsE2E : public RepoFolderE2E {
 protected:
  // The program on this test's database; snapshots of at most 64 KiB.
  ProgramLaunch Program() const {
    std::map<std::string, std::string> env{{"DORVANE_GITOPS_SNAPSHOT_MAX_BYTES", "65536"}};
    return LaunchOnDB(env);
  }
  static std::string Declaration(const std::string& name, const std::string& version) {
    return "kind: DesiredState\nname: " + name + "\napp: " + name + "\nversion: \"" + version +
           "\"\ncomponents:\n  - name: web\n    kind: binary\n";
  }
  // The hex HMAC of `body` under `key`, as openssl writes it.
  std::string OpensslSign(const std::string& key, const std::string& body) const {
    const auto file = repo_.parent_path() / (repo_.filename().string() + ".body");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    std::string out = Shell("openssl dgst -sha256 -hmac '" + key + "' < '" + file.string() + "'");
    std::filesystem::remove(file);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.rfind(' ') + 1);
  }
  Answer Webhook(const ProgramProcess& proc, uint64_t repo, const std::string& body, const std::string& signature) {
    http::Request req{.method = "POST",
                      .url = proc.BaseURL() + "/api/v1/webhooks/git/" + std::to_string(repo),
                      .headers = {{"Content-Type", "application/json"}, {"X-Meravoy-Signature", signature}},
                      .body = body};
    auto res = http::Client().Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

};

TEST_P(GitOpsE2E, AFolderSyncedByHandByWebhookAndBySchedule) {
  Write("deploy/web/declaration.yaml", Declaration("web", "1.0"));
  Write("deploy/api/app.yaml", Declaration("api", "2.0"));
  Write("docs/readme.yaml", "kind: Notes\n");
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // dev1 is a member of the shop; dev2 holds the same role but is no member.
  const DeveloperProject shop = NewDeveloperProject(api, admin, "shop");
  ASSERT_FALSE(shop.member.empty() || shop.outsider.empty());
  const std::string& project = shop.path;
  const std::string& dev = shop.member;
  const std::string& outsider = shop.outsider;

  // The folder is the administrator's choice; the member defines targets.
  const Json repo_body{{"name", "shop-config"}, {"url", repo_.string()}, {"webhook_secret", kHookKey}};
  EXPECT_EQ(api.Do("POST", project + "/git-repos", repo_body, Bearer(dev)).status, 403);
  auto repo = api.Do("POST", project + "/git-repos", repo_body, Bearer(admin));
  ASSERT_EQ(repo.status, 201) << repo.body;
  EXPECT_EQ(repo.body.find(kHookKey), std::string::npos);
  const uint64_t repo_id = repo.json["data"]["id"];
  const std::string R = "/api/v1/git-repos/" + std::to_string(repo_id);
  EXPECT_EQ(api.Do("PUT", R, {{"url", "/etc"}}, Bearer(dev)).status, 403);
  // Testing the folder is an execute right the developer role lacks.
  EXPECT_EQ(api.Do("POST", R + "/test-connection", nullptr, Bearer(dev)).status, 403);
  EXPECT_EQ(api.Do("POST", R + "/test-connection", nullptr, Bearer(admin)).json["data"]["connected"], true);
  auto target = api.Do("POST", project + "/sync-targets", {{"git_repo_id", repo_id}, {"git_path", "deploy"}}, Bearer(dev));
  ASSERT_EQ(target.status, 201) << target.body;
  const uint64_t target_id = target.json["data"]["id"];
  const std::string T = "/api/v1/sync-targets/" + std::to_string(target_id);
  EXPECT_EQ(api.Do("GET", T, nullptr, Bearer(outsider)).status, 403);
  EXPECT_EQ(api.Do("POST", T + "/sync", nullptr, Bearer(outsider)).status, 403);

  auto sync = api.Do("POST", T + "/sync", nullptr, Bearer(dev));
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.json["data"]["status"], "success");
  EXPECT_EQ(sync.json["data"]["sync_history"]["operation_summary"].size(), 2u);

  // A new version: registered and activated; the unchanged one reused.
  Write("deploy/web/declaration.yaml", "kind: DesiredState\nname: web-v2\napp: web\nversion: \"1.1\"\n"
                                       "components:\n  - name: web\n");
  auto second = api.Do("POST", T + "/sync", nullptr, Bearer(dev));
  ASSERT_EQ(second.status, 200) << second.body;
  auto back = api.Do("POST", T + "/rollback", nullptr, Bearer(dev));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json["data"]["based_on_history_id"], second.json["data"]["sync_history"]["id"]);
  EXPECT_EQ(back.json["data"]["rollback_history"]["status"], "success");

  // Paused, the target is refused and a webhook passes it over.
  ASSERT_EQ(api.Do("POST", T + "/pause", nullptr, Bearer(dev)).status, 200);
  EXPECT_EQ(api.Do("POST", T + "/sync", nullptr, Bearer(dev)).status, 400);
  const std::string push = R"({"ref":"refs/heads/main","after":"0123abc"})";
  auto skipped = Webhook(proc, repo_id, push, OpensslSign(kHookKey, push));
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.json["data"]["triggered"], Json::array());
  ASSERT_EQ(api.Do("POST", T + "/resume", nullptr, Bearer(dev)).status, 200);
  EXPECT_EQ(Webhook(proc, repo_id, push, OpensslSign("not-the-key", push)).status, 401);
  auto hooked = Webhook(proc, repo_id, push, OpensslSign(kHookKey, push));
  ASSERT_EQ(hooked.status, 200) << hooked.body;
  ASSERT_EQ(hooked.json["data"]["triggered"].size(), 1u);
  EXPECT_EQ(hooked.json["data"]["triggered"][0]["target_id"], target_id);

  // A folder over the snapshot budget is refused (400) and recorded.
  Write("deploy/big.bin", std::string(70000, 'x'));
  auto big = api.Do("POST", T + "/sync", nullptr, Bearer(dev));
  EXPECT_EQ(big.status, 400) << big.body;
  std::filesystem::remove(repo_ / "deploy/big.bin");

  // A scheduled target runs on its own.
  auto every = api.Do("POST", project + "/sync-targets",
                      {{"git_repo_id", repo_id}, {"git_path", "deploy/api"}, {"sync_policy", "scheduled"},
                       {"sync_cron", "@every 1s"}},
                      Bearer(dev));
  ASSERT_EQ(every.status, 201) << every.body;
  const std::string E = "/api/v1/sync-targets/" + every.json["data"]["id"].dump();
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] {
        auto h = api.Do("GET", E + "/history", nullptr, Bearer(dev));
        return !h.json["data"].empty() && h.json["data"].back()["triggered_by"] == "scheduler";
      },
      30s));
  ASSERT_EQ(api.Do("POST", E + "/pause", nullptr, Bearer(dev)).status, 200);

  auto history = api.Do("GET", T + "/history", nullptr, Bearer(dev));
  ASSERT_EQ(history.status, 200);
  std::vector<std::string> seen;
  for (const auto& h : history.json["data"])
    seen.push_back(h["trigger_type"].get<std::string>() + ":" + h["status"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"manual:failed", "webhook:success", "rollback:success", "manual:success",
                                            "manual:success"}));
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();

  if (GetParam() != db::Dialect::SQLite) return;
  // Sync order is path order (deploy/api before deploy/web); a rollback's
  // copy takes its app's next bundle version.
  EXPECT_EQ(SQLite(proc, "SELECT name, version, status, created_by, rollback_of IS NOT NULL FROM desired_states "
                         "WHERE app IN ('web', 'api') ORDER BY id"),
            "api|2.0|rolled_back|dev1|0\n"
            "web|1.0|active|dev1|0\n"
            "web-v2|1.1|rolled_back|dev1|0\n"
            "api-rollback-2|2.0|active|dev1|1\n"
            "web-v2-rollback-3|1.1|active|dev1|1\n");
  EXPECT_EQ(SQLite(proc, "SELECT trigger_type, status, triggered_by, json_array_length(operation_summary), "
                         "length(git_commit_sha) FROM sync_history WHERE sync_target_id = " +
                             std::to_string(target_id) + " ORDER BY id"),
            "manual|success|dev1|2|12\n"
            "manual|success|dev1|2|12\n"
            "rollback|success|dev1|2|12\n"
            "webhook|success|webhook|2|12\n"
            "manual|failed|dev1||0\n");
  EXPECT_EQ(SQLite(proc, "SELECT json_extract(operation_summary, '$[0].status') || ',' || "
                         "json_extract(operation_summary, '$[1].status') FROM sync_history WHERE sync_target_id = " +
                             std::to_string(target_id) + " AND trigger_type = 'manual' ORDER BY id LIMIT 1 OFFSET 1"),
            "reused,created\n");
  EXPECT_EQ(SQLite(proc, "SELECT substr(error, 1, 6) FROM sync_history WHERE status = 'failed'"), "仓库快照失败\n");
  EXPECT_EQ(SQLite(proc, "SELECT COUNT(*) FROM git_repositories WHERE webhook_secret LIKE '%" + std::string(kHookKey) +
                             "%'"),
            "0\n");
  EXPECT_EQ(SQLite(proc, "SELECT result FROM dorvane_audit_log WHERE event_type = 'GIT_WEBHOOK' ORDER BY id"),
            "success\nsuccess\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, GitOpsE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::dorvane
