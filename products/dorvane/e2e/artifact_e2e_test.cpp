// Artifacts over the real dorvane program: registration by an
// administrator and a developer member, the clean-up run by the
// administrator, refusals of the others, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto/base64.h"
#include "products/dorvane/e2e/e2e_program.h"
#include "testing/testdb.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

class ArtifactE2E : public DatabaseE2E {
 protected:
  // The program on this test's database.
  ProgramLaunch Program() const { return LaunchOnDB(); }
};

// `sha256sum` of the stored file: its digest, or the tool's complaint.
std::string Sha256Sum(const std::filesystem::path& file) {
  const std::string out = Shell("sha256sum '" + file.string() + "'");
  return out.substr(0, out.find(' '));
}

TEST_P(ArtifactE2E, MembersRegisterAndTheAdministratorCleansUp) {
  auto proc = NewProcess();
  auto started = proc.Start(Program());
  ASSERT_TRUE(started) << ErrorText(started.error());
  if (GetParam() == db::Dialect::Postgres) {
    ASSERT_NE(proc.Log().find("Dorvane platform database connected"), std::string::npos) << proc.LogTail();
  }
  Caller api(proc);
  const std::string admin = api.Login("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());

  // dev1 is a member of the shop; dev2 holds the same role but is no member.
  const DeveloperProject shop = NewDeveloperProject(api, admin, "shop");
  ASSERT_FALSE(shop.member.empty() || shop.outsider.empty());
  const std::string& project = shop.path;
  const std::string& dev = shop.member;
  const std::string& outsider = shop.outsider;

  // The member registers twelve versions of "web", the administrator one
  // of "tool"; each stored file is what was sent, its digest the stored one.
  auto body = [](const std::string& name, const std::string& version, const std::string& data) {
    return Json{{"name", name},
                {"version", version},
                {"file_name", name + ".tgz"},
                {"file_data", crypto::EncodeBase64(data)},
                {"created_by", "somebody-else"}};
  };
  std::vector<Json> web;
  for (int i = 1; i <= 12; ++i) {
    auto a = api.Do("POST", project + "/artifacts", body("web", "1." + std::to_string(i), "web build " + std::to_string(i)),
                    Bearer(dev));
    ASSERT_EQ(a.status, 201) << a.body;
    web.push_back(a.json["data"]);
  }
  auto tool = api.Do("POST", project + "/artifacts", body("tool", "0.1", std::string(4096, 'x')), Bearer(admin));
  ASSERT_EQ(tool.status, 201) << tool.body;
  struct Stored {
    Json artifact;
    std::string user;
  };
  for (const auto& s : {Stored{web.front(), "dev1"}, Stored{web.back(), "dev1"}, Stored{tool.json["data"], "admin"}}) {
    const auto file = proc.WorkDir() / "data/artifacts" / s.artifact["storage_path"].get<std::string>();
    EXPECT_EQ(Sha256Sum(file), s.artifact["sha256"]) << file;
    EXPECT_EQ(s.artifact["created_by"], s.user);
  }
  EXPECT_EQ(web.front()["storage_path"], project.substr(project.rfind('/') + 1) + "/web/1.1/web.tgz");
  EXPECT_EQ(tool.json["data"]["size_bytes"], 4096);

  auto dup = api.Do("POST", project + "/artifacts", body("web", "1.1", "again"), Bearer(dev));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["code"], "ARTIFACT_CONFLICT");

  // LIKE follows the database: SQLite ignores ASCII case, PostgreSQL not.
  auto upper = api.Do("GET", project + "/artifacts/search?q=WEB", nullptr, Bearer(dev));
  ASSERT_EQ(upper.status, 200);
  EXPECT_EQ(upper.json["data"].size(), GetParam() == db::Dialect::SQLite ? 12u : 0u);

  // Not a member: refused on every route of the project and its artifacts.
  const std::string artifact = "/api/v1/artifacts/" + std::to_string(web.front()["id"].get<uint64_t>());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", project + "/artifacts"}, {"POST", project + "/artifacts"}, {"GET", artifact},
           {"DELETE", artifact}, {"POST", project + "/cleanup-policies"}}) {
    auto a = api.Do(method, path, method == "POST" ? body("web", "9", "x") : Json(nullptr), Bearer(outsider));
    EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
    EXPECT_EQ(a.json["code"], 40301);
  }

  // The clean-up needs "artifact:execute", which only "*:*" grants.
  auto refused = api.Do("POST", project + "/cleanup/run", nullptr, Bearer(dev));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["message"], "无权限执行该操作");
  auto run = api.Do("POST", project + "/cleanup/run", nullptr, Bearer(admin));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["data"]["scanned"], 13);
  EXPECT_EQ(run.json["data"]["deleted_artifacts"], 2);
  EXPECT_EQ(run.json["data"]["policy_used"], "project");
  for (size_t i = 0; i < web.size(); ++i) {
    const auto file = proc.WorkDir() / "data/artifacts" / web[i]["storage_path"].get<std::string>();
    EXPECT_EQ(std::filesystem::exists(file), i >= 2) << file;
  }
  auto versions = api.Do("GET", project + "/artifacts/versions?name=web", nullptr, Bearer(dev));
  ASSERT_EQ(versions.json["data"]["versions"].size(), 10u);
  EXPECT_EQ(versions.json["data"]["versions"][0], "1.3");

  // The default policy exists now: a second one of the scope is the
  // database's unique-key error.
  auto policies = api.Do("GET", project + "/cleanup-policies", nullptr, Bearer(dev));
  ASSERT_EQ(policies.json["data"].size(), 1u);
  EXPECT_EQ(policies.json["data"][0]["keep_count"], 10);
  auto second = api.Do("POST", project + "/cleanup-policies", {{"scope", "project"}}, Bearer(dev));
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.json["code"], 50001);

  // The member deletes an artifact: row and file go.
  const auto last = proc.WorkDir() / "data/artifacts" / web.back()["storage_path"].get<std::string>();
  const std::string last_path = "/api/v1/artifacts/" + std::to_string(web.back()["id"].get<uint64_t>());
  EXPECT_EQ(api.Do("DELETE", last_path, nullptr, Bearer(dev)).status, 200);
  EXPECT_FALSE(std::filesystem::exists(last));
  EXPECT_EQ(api.Do("GET", last_path, nullptr, Bearer(dev)).status, 404);
  EXPECT_EQ(proc.Terminate(20s, SIGTERM), 0) << proc.LogTail();

  // The platform's trail holds one event per registration, the run and the
  // deletion (written out by the stop; the writers store them in any order).
  if (GetParam() == db::Dialect::SQLite) {
    const std::string project_id = project.substr(project.rfind('/') + 1);
    EXPECT_EQ(SQLite(proc, "SELECT COUNT(*) FROM dorvane_audit_log WHERE event_type = 'ARTIFACT_CREATE'"), "13\n");
    EXPECT_EQ(SQLite(proc, "SELECT event_type, ref_id, json_extract(action_details, '$.deleted') FROM dorvane_audit_log "
                           "WHERE event_type IN ('ARTIFACT_CLEANUP_RUN', 'ARTIFACT_DELETE') ORDER BY event_type"),
              "ARTIFACT_CLEANUP_RUN|" + project_id + "|2\nARTIFACT_DELETE|" +
                  std::to_string(web.back()["id"].get<uint64_t>()) + "|\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArtifactE2E, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::dorvane
