/*
 * Drives the configuration routes through a served router and checks statuses, messages, bodies
 * and audit events. The fixture builds the tables, two projects and a handler with a local key
 * service, then mounts the handler's routes on a test server. Tests send requests through Call as
 * "u1" unless they name another user. The audit callback appends to the fixture's event list, so a
 * test can compare what was recorded with what was answered. Steps within a test build on each
 * other: later requests use ids and rows that earlier ones made.
 */
#include "products/dorvane/configmgr/handler.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/scope/scope_testing.h"
#include "testing/testdb.h"

namespace vantri::dorvane::configmgr {
namespace {

using scope::testing::PrincipalServer;

// The routes on a served router (no permission checks: the server's), with
// "u1" a member of project `mine` and nobody a member of `theirs`.
class ConfigHandlerTest : public vantri::testing::DialectTest {
 protected:
  // One audit call as the handler made it, without its request context. The details are copied, so
  // they can be compared after the request has ended.
  struct Event {
    std::string type, ref, result;
    Json details;
  };

  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(gitops::AutoMigrate(ctx, db));
    ASSERT_TRUE(envmgr::AutoMigrate(ctx, db));
    auto projects = scope::testing::MakeTwoProjects(ctx, db);
    ASSERT_TRUE(projects) << ErrorText(projects.error());
    mine = projects->mine;
    theirs = projects->theirs;
    auto git = gitops::NewGitRepositoryRepository(db);
    // A repository of the other project. Its id exists, so naming it from `mine` reaches the
    // ownership refusal (400) and not the unknown id one (404).
    gitops::GitRepository other{.ProjectID = theirs, .Name = "r", .URL = "/tmp"};
    ASSERT_TRUE(git->Create(ctx, other));
    their_repo = other.ID;
    auto repos = NewConfigRepos(db);
    auto secrets = NewSecretManager(db, repos, NewLocalKMS(repos.Encryption, Bytes(32, 7), log::Default()),
                                    log::Default());
    // The callback captures the fixture, so `events` must live as long as the handler can be
    // called.
    handler = NewHandler({.db = db,
                          .repos = repos,
                          .git_repos = git,
                          .render = NewRenderService(db, repos, git, envmgr::NewEnvironmentRepository(db),
                                                     log::Default()),
                          .secrets = secrets,
                          .audit = [this](http::Context&, const std::string& type, const std::string& ref,
                                          const std::string& result, const Json& details) {
                            events.push_back({type, ref, result, details});
                          }});
    srv = std::make_unique<PrincipalServer>([this](http::RouterGroup& g) {
      for (const auto& r : handler->Routes()) g.Handle(r.Method, r.Path, r.Handle);
    });
    ASSERT_TRUE(srv->Started());
  }

  std::string P(uint64_t id) const { return "/projects/" + std::to_string(id); }
  // The default user is a member of `mine` only; requests that must succeed in `theirs` pass
  // "super".
  PrincipalServer::Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& user = "u1") {
    return srv->Call(method, path, body, user);
  }
  // Gives "" when the answer has no message, so a comparison fails readably.
  static std::string Message(const PrincipalServer::Answer& a) { return a.json.value("message", ""); }

  uint64_t mine = 0, theirs = 0, their_repo = 0;
  std::vector<Event> events;
  std::shared_ptr<Handler> handler;
  // Declared last and so destroyed first, before the handler and the event list that its routes
  // use.
  std::unique_ptr<PrincipalServer> srv;
};

// Follows one template from creation to deletion, with the refusals tried while it exists. The
// blanks around " app " are deliberate: create refuses a name of blanks alone but does not trim a
// good one.
TEST_P(ConfigHandlerTest, Templates) {
  auto made = Call("POST", P(mine) + "/config-templates", R"({"name":" app ","git_repo_id":0})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["data"]["name"], " app ") << "stored as sent";
  EXPECT_EQ(made.json["data"]["type"], "raw_yaml");
  const std::string path = "/config-templates/" + std::to_string(made.json["data"]["id"].get<uint64_t>());

  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // The rows tell apart refusals that look alike: another project's repository is 400, an unknown
  // one 404. Template 999 does not exist, yet render without environment_id answers 400, so the
  // query is checked before the template is looked up.
  const std::vector<Case> cases = {
      {"POST", P(mine) + "/config-templates", R"({"name":"  "})", 400, "name 不能为空"},
      {"POST", P(mine) + "/config-templates", R"({"name":"x","git_repo_id":)" + std::to_string(their_repo) + "}", 400,
       "git repository " + std::to_string(their_repo) + " 不属于项目 " + std::to_string(mine)},
      {"POST", P(mine) + "/config-templates", R"({"name":"x","git_repo_id":999})", 404, "git repository 999 not found"},
      {"POST", "/projects/999/config-templates", R"({"name":"x"})", 404, "项目 999 不存在"},
      {"PUT", path, R"({"git_repo_id":)" + std::to_string(their_repo) + "}", 400,
       "git repository " + std::to_string(their_repo) + " 不属于项目 " + std::to_string(mine)},
      {"POST", "/config-templates/999/render", "", 400, "environment_id 查询参数不能为空"},
      {"POST", path + "/render?environment_id=0", "", 400, "invalid environment_id: 0"},
      {"POST", path + "/diff?env_a=1", "", 400, "env_a 与 env_b 查询参数不能为空"},
      {"GET", "/config-templates/999", "", 404, "config template not found: 999"},
  };
  for (const auto& tc : cases) {
    auto a = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path << " " << a.body;
    EXPECT_EQ(Message(a), tc.message) << tc.path;
  }
  // The name must repeat the stored one with its blanks to collide within the project. A duplicate
  // template answers 500 with code 50001, while a duplicate secret answers 409.
  auto dup = Call("POST", P(mine) + "/config-templates", R"({"name":" app "})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.json["code"], 50001);

  // An update writes a field that is present even when it is empty, so "" replaces the name here
  // although create refuses a blank one.
  auto updated = Call("PUT", path, R"({"name":"","schema":{"required":["a"]}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["data"]["name"], "");
  EXPECT_EQ(updated.json["data"]["schema"]["required"][0], "a");
  // An explicit null clears the schema, and an empty schema is left out of the answer rather than
  // written as null.
  auto cleared = Call("PUT", path, R"({"schema":null})");
  EXPECT_FALSE(cleared.json["data"].contains("schema"));

  // A template that exists in a project the caller is no member of answers 403, where an unknown
  // id answers 404.
  auto theirs_tpl = Call("POST", P(theirs) + "/config-templates", R"({"name":"t"})", "super");
  ASSERT_EQ(theirs_tpl.status, 201);
  const std::string other = "/config-templates/" + std::to_string(theirs_tpl.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Call("GET", other).status, 403);
  EXPECT_EQ(Call("DELETE", other).status, 403);
  EXPECT_EQ(Call("DELETE", path).json["data"]["deleted"], made.json["data"]["id"]);
}

// Takes a secret through create, update, decrypt, rotate and delete. Between these, refused calls
// on another project's secret check that denials are audited too.
TEST_P(ConfigHandlerTest, SecretsAndTheirAuditEvents) {
  auto made = Call("POST", P(mine) + "/secrets", R"({"name":"db","plaintext":"pw-1","description":"d"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["data"]["created_by"], "name-u1");
  EXPECT_EQ(made.json["data"]["description"], "d");
  EXPECT_FALSE(made.json["data"].contains("project_id"));
  // Searches the raw body, so the value would be found under any field name.
  EXPECT_EQ(made.body.find("pw-1"), std::string::npos);
  const uint64_t id = made.json["data"]["id"];
  const std::string path = "/secrets/" + std::to_string(id);
  auto dup = Call("POST", P(mine) + "/secrets", R"({"name":"db","plaintext":"x"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json["code"], 40901);

  // An absent description keeps the old one, while an empty string clears it.
  EXPECT_EQ(Call("PUT", path, "{}").json["data"]["description"], "d");
  EXPECT_EQ(Call("PUT", path, R"({"description":""})").json["data"]["description"], "");
  auto plain = Call("POST", path + "/decrypt");
  EXPECT_EQ(plain.json["data"]["plaintext"], "pw-1");

  auto theirs_secret = Call("POST", P(theirs) + "/secrets", R"({"name":"t","plaintext":"x"})", "super");
  ASSERT_EQ(theirs_secret.status, 201);
  const uint64_t other = theirs_secret.json["data"]["id"];
  // Drops the events of the calls above, so that indexes 0 to 2 stand for the three refused calls
  // below, in order.
  events.clear();
  EXPECT_EQ(Call("POST", "/secrets/" + std::to_string(other) + "/decrypt").status, 403);
  EXPECT_EQ(Call("POST", "/secrets/" + std::to_string(other) + "/rotate").status, 403);
  auto missing = Call("POST", "/secrets/999/decrypt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Message(missing), "secret not found: 999");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "CONFIG_SECRET_DECRYPT");
  EXPECT_EQ(events[0].result, "denied");
  EXPECT_EQ(events[0].details["project_id"], theirs);
  EXPECT_EQ(events[0].details["name"], "t");
  EXPECT_EQ(events[0].details["reason"],
            "AUTHZ_ERROR: 无权访问项目 " + std::to_string(theirs) + " 的资源（非项目成员）");
  EXPECT_EQ(events[1].type, "CONFIG_SECRET_ROTATE");
  EXPECT_EQ(events[1].result, "denied");
  // With no row found there is no project or name to report, so the whole details object holds the
  // reason alone.
  EXPECT_EQ(events[2].details, Json({{"reason", "secret not found"}}));

  auto rotated = Call("POST", path + "/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // Rotation must move the secret to another key generation, which shows as a changed key_id.
  EXPECT_NE(rotated.json["data"]["key_id"], made.json["data"]["key_id"]);
  auto sealed = Call("GET", path + "/sealed-yaml");
  EXPECT_EQ(sealed.json["data"]["filename"], "sealed-secret.yaml");
  // `mine` holds one secret and the second belongs to `theirs`, so a total of 1 also shows that
  // the batch stays within its project.
  auto batch = Call("POST", P(mine) + "/secrets/rotate-batch");
  EXPECT_EQ(batch.json["data"]["rotated"], 1);
  // Read from the back, so the number of events recorded since the clear does not matter.
  EXPECT_EQ(events.back().type, "CONFIG_SECRET_ROTATE_BATCH");
  EXPECT_EQ(events.back().details, Json({{"project_id", mine}, {"total", 1}, {"rotated", 1}, {"failed", 0}}));
  EXPECT_EQ(Call("DELETE", path).json["data"]["deleted"], id);
  EXPECT_EQ(Call("GET", path).status, 404);
}

// The order of requests matters: the first GET must run while the project has no settings row,
// which shows that reading does not create one.
TEST_P(ConfigHandlerTest, EncryptionSettings) {
  auto none = Call("GET", P(mine) + "/encryption-config");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Message(none), "项目加密主密钥未初始化，请先调用 PUT /projects/:id/encryption-config");
  // The broken body is refused, but the key is made all the same: the GET before it answered 404
  // and the one after it answers 200 with the default provider.
  auto bad = Call("PUT", P(mine) + "/encryption-config", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Message(bad).starts_with("invalid JSON body: ")) << bad.body;
  auto made = Call("GET", P(mine) + "/encryption-config");
  ASSERT_EQ(made.status, 200) << "the refused body left the key made";
  EXPECT_EQ(made.json["data"]["provider"], "aes256_gcm");
  // Provider and description are trimmed before they are stored; a provider of blanks alone, as in
  // the next request, falls back to the default.
  auto named = Call("PUT", P(mine) + "/encryption-config", R"({"provider":" vault ","description":" d "})");
  EXPECT_EQ(named.json["data"]["provider"], "vault");
  EXPECT_EQ(named.json["data"]["description"], "d");
  auto blank = Call("PUT", P(mine) + "/encryption-config", R"({"provider":"   "})");
  EXPECT_EQ(blank.json["data"]["provider"], "aes256_gcm");
  EXPECT_EQ(blank.body.find("key_material"), std::string::npos);
  EXPECT_EQ(Call("PUT", "/projects/999/encryption-config").status, 404);
}

// Runs the parameterised tests once per dialect. GoogleTest reports a parameterised suite that is
// never instantiated as a failure.
VT_INSTANTIATE_DIALECTS(ConfigHandlerTest);

}  // namespace
}  // namespace vantri::dorvane::configmgr
