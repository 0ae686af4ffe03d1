/*
 * Drives the GitOps handler over HTTP against a migrated test database and a temporary folder that
 * stands for the repository. Each test starts from the fixture's SetUp, which creates two
 * projects, makes "u1" a member of one of them and serves the guarded routes and the webhook on
 * one router. The tests build their records through the same routes they check, then compare the
 * answers with what the repositories stored. Audit calls land in a shared list, so a check of its
 * last element belongs directly after the request that caused it.
 */
#include "products/dorvane/gitops/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/gitops/gitops_testing.h"
#include "products/dorvane/scope/scope_testing.h"

namespace vantri::dorvane::gitops {
namespace {

using scope::testing::PrincipalServer;
using testing::Declaration;

constexpr const char* kSecretKey = "gitops-handler-test-key";

// The routes and the webhook on a served router (no permission checks: the
// server's), with "u1" a member of project `mine` and nobody of `theirs`.
class HandlerTest : public testing::GitOpsDBTest {
 protected:
  // One captured audit call. The http context is dropped, since the tests compare only what the
  // handler reports: type, reference, result and details.
  struct Event {
    std::string type, ref, result;
    Json details;
  };

  // The order matters: the tables must exist before the rows, and the handler before the server
  // that mounts its routes. The ASSERT macros end SetUp at the first failure, and googletest then
  // does not run the test body.
  void SetUp() override {
    GitOpsDBTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // code below would go on with a fixture that was not prepared.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<access::Project>(ctx, db));
    ASSERT_TRUE(db::Migrate<access::ProjectMember>(ctx, db));
    // Iterating over pointers lets each generated id land in its own member. The comparison with
    // &mine picks the name for the first pass.
    for (uint64_t* id : {&mine, &theirs}) {
      access::Project p{.Name = id == &mine ? "mine" : "theirs"};
      ASSERT_TRUE(db::Insert(ctx, db, p));
      *id = p.ID;
    }
    // This is the only membership row, so a request of "u1" to a record of `theirs` has to fail on
    // the project check.
    access::ProjectMember m{.ProjectID = mine, .UserID = "u1", .RoleID = 1};
    ASSERT_TRUE(db::Insert(ctx, db, m));
    // Clears the engine's gate before any test syncs, so the results below depend on the
    // declarations and the state of the target alone.
    engine->SetSecurityGate(nullptr);
    // The audit lambda holds `this` and appends to `events`, so the handler may only be called
    // while the fixture is alive.
    handler = NewHandler({.db = db,
                          .repos = repos,
                          .targets = targets,
                          .history = history,
                          .engine = engine,
                          .drift = hub::NewDriftEventRepository(db),
                          .master_key = key,
                          .audit = [this](http::Context&, const std::string& type, const std::string& ref,
                                          const std::string& result,
                                          const Json& details) { events.push_back({type, ref, result, details}); },
                          .logger = log::Logger(sink)});
    // Guarded routes and webhook share one group and r.Perm is not consulted. A 403 seen in these
    // tests therefore comes from the handler's own checks, not from a permission in front of it.
    srv = std::make_unique<PrincipalServer>([this](http::RouterGroup& g) {
      for (const auto& r : handler->Routes()) g.Handle(r.Method, r.Path, r.Handle);
      handler->RegisterWebhook(g);
    });
    ASSERT_TRUE(srv->Started());
  }

  // A null body is sent as no text at all, while Json::object() is sent as "{}". Tests that need a
  // parsable but empty body must pass the object. Without a user the call is made as "super".
  PrincipalServer::Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& user = "super") {
    return srv->Call(method, path, body.is_null() ? "" : body.dump(), user);
  }
  std::string P(uint64_t id) const { return "/projects/" + std::to_string(id); }
  // A repository registered by the administrator in `project`; its id.
  uint64_t Repo(uint64_t project, const std::string& name, Json extra = Json::object()) {
    // `extra` is a copy, so the caller's object stays as it was. The name argument wins over a
    // "name" in `extra`, but a "url" in `extra` is kept and the fixture's folder is only the
    // fallback.
    extra["name"] = name;
    if (!extra.contains("url")) extra["url"] = folder.path.string();
    auto a = Call("POST", P(project) + "/git-repos", extra);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"].value("id", uint64_t{0});
  }
  // Runs as "super", so it works in both projects. The policy matters to later calls: a webhook
  // picks auto and scheduled targets, whereas a refresh takes manual ones too.
  uint64_t NewTarget(uint64_t project, uint64_t repo_id, const std::string& path, const std::string& policy = "auto") {
    auto a = Call("POST", P(project) + "/sync-targets", {{"git_repo_id", repo_id}, {"git_path", path}, {"sync_policy", policy}});
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"].value("id", uint64_t{0});
  }
  // An empty signature leaves the header out, which is a different case from a header holding
  // blanks. The user is empty because the route sits before authentication.
  PrincipalServer::Answer Webhook(uint64_t repo_id, const std::string& body, const std::string& signature) {
    http::Headers h;
    if (!signature.empty()) h.push_back({kSignatureHeader, signature});
    return srv->Call("POST", "/webhooks/git/" + std::to_string(repo_id), body, "", std::move(h));
  }
  // The secret's raw bytes are the HMAC key and the result is hex text, the exact form the handler
  // compares with. The cast only turns chars into the byte span the digest function takes.
  static std::string Sign(const std::string& secret, std::string_view body) {
    return crypto::HmacSha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()),
                                                               secret.size()),
                                 body);
  }

  // The same key goes into the handler's deps, which is what lets the tests open stored values
  // with DecryptSecret. Being a member initialiser, it is ready before SetUp runs.
  crypto::Bytes key = crypto::DeriveMasterKey(kSecretKey);
  uint64_t mine = 0, theirs = 0;
  std::shared_ptr<Handler> handler;
  // Declared after `handler`, so it is destroyed first and the server goes away before the fixture
  // releases the handler behind its routes.
  std::unique_ptr<PrincipalServer> srv;
  // Grows with every audited call, including those made by the helpers, for example
  // SYNC_TARGET_CREATE from NewTarget.
  std::vector<Event> events;
};

TEST_P(HandlerTest, TheFolderOfARepositoryIsTheAdministratorsChoice) {
  // "u1" is a member of `mine`, so the 403 comes from the rule about folders and not from the
  // project check.
  auto refused = Call("POST", P(mine) + "/git-repos", {{"name", "r"}, {"url", "/etc"}}, "u1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["code"], 40301);

  const uint64_t id = Repo(mine, "shop-config",
                           {{"auth_type", "token"}, {"auth_config", {{"token", "t0ken"}}}, {"webhook_secret", "s3cret"}});
  auto got = Call("GET", "/git-repos/" + std::to_string(id), nullptr, "u1");
  ASSERT_EQ(got.status, 200);
  const Json& data = got.json["data"];
  EXPECT_EQ(data["auth_type"], "token");
  EXPECT_EQ(data["default_branch"], "main");
  EXPECT_EQ(data["status"], "active");
  // The keys must be absent, not merely blank. The search through the raw body below would also
  // catch the secret under some other key.
  EXPECT_FALSE(data.contains("auth_config"));
  EXPECT_FALSE(data.contains("webhook_secret"));
  EXPECT_EQ(got.body.find("s3cret"), std::string::npos);
  // Both secrets are stored sealed.
  auto stored = repos->GetByID(ctx, id).value().value();
  EXPECT_EQ(crypto::DecryptSecret(stored.WebhookSecret, key).value(), "s3cret");
  // auth_config is sealed as its compact JSON text, so the decrypted value is compared as a
  // string, with no spaces after the colon.
  EXPECT_EQ(crypto::DecryptSecret(stored.AuthConfig, key).value(), R"({"token":"t0ken"})");
  EXPECT_EQ(stored.AuthConfig.find("t0ken"), std::string::npos);

  const std::string path = "/git-repos/" + std::to_string(id);
  struct Case {
    std::string user;
    Json body;
    int status;
  };
  // The rows run in order on one repository and build on each other. In the second, "u1" sends the
  // current folder with a blank on either side; trimmed, it equals the stored url, so it is no
  // change of folder and the member's new name and status go through. The third changes the url as
  // administrator.
  const Case cases[] = {
      {"u1", {{"url", "/var/lib"}}, 403},
      {"u1", {{"url", " " + folder.path.string() + " "}, {"name", " renamed "}, {"status", "disabled"}}, 200},
      {"super", {{"url", "/srv/elsewhere"}}, 200},
  };
  for (const auto& tc : cases) {
    auto a = Call("PUT", path, tc.body, tc.user);
    EXPECT_EQ(a.status, tc.status) << tc.body.dump() << " " << a.body;
  }
  // auth_config is an object: any other type is refused, on create and on
  // update, and the stored one stays.
  for (const Json& bad : {Json("token"), Json(5), Json::array({"t"}), Json(true)}) {
    // Uses a new name, "r2", because a name already taken in the project would fail with 500 and
    // hide the check of the type.
    auto created = Call("POST", P(mine) + "/git-repos", {{"name", "r2"}, {"url", folder.path.string()}, {"auth_config", bad}},
                        "super");
    EXPECT_EQ(created.status, 400) << bad.dump() << " " << created.body;
    auto updated = Call("PUT", path, {{"auth_config", bad}}, "super");
    EXPECT_EQ(updated.status, 400) << bad.dump() << " " << updated.body;
    EXPECT_EQ(updated.json["message"], "invalid JSON body: \"auth_config\" must be an object") << updated.body;
  }
  // Read again after all updates: the refused ones left no trace, and webhook_secret, which no
  // update mentioned, still decrypts to its first value.
  stored = repos->GetByID(ctx, id).value().value();
  EXPECT_EQ(crypto::DecryptSecret(stored.AuthConfig, key).value(), R"({"token":"t0ken"})");
  EXPECT_EQ(stored.Name, "renamed");
  EXPECT_EQ(stored.Status, "disabled");
  EXPECT_EQ(stored.URL, "/srv/elsewhere");
  EXPECT_EQ(crypto::DecryptSecret(stored.WebhookSecret, key).value(), "s3cret");
}

TEST_P(HandlerTest, RegistrationRefusals) {
  // Takes the name beforehand, so that the last row runs into the unique index.
  Repo(mine, "taken");
  struct Case {
    uint64_t project;
    Json body;
    int status, code;
    std::string message;
  };
  // A row without a message compares only status and code, for errors whose text comes from the
  // JSON parser or the database. The row for project 999 has a valid body, so what it meets is the
  // missing project.
  const Case cases[] = {
      {mine, {{"name", " "}, {"url", "/x"}}, 400, 40001, "name 不能为空"},
      {mine, {{"name", "n"}}, 400, 40001, "url 不能为空"},
      {mine, {{"name", "n"}, {"url", "/x"}, {"sync_interval_seconds", "ten"}}, 400, 40001, ""},
      {999, {{"name", "n"}, {"url", "/x"}}, 404, 40401, "项目 999 不存在"},
      // The unique index answers as the database reports it.
      {mine, {{"name", "taken"}, {"url", "/x"}}, 500, 50001, ""},
  };
  for (const auto& tc : cases) {
    auto a = Call("POST", P(tc.project) + "/git-repos", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body.dump() << " " << a.body;
    EXPECT_EQ(a.json["code"], tc.code);
    if (!tc.message.empty()) {
      EXPECT_EQ(a.json["message"], tc.message);
    }
  }
  // The same name in another project is allowed.
  Repo(theirs, "taken");
}

TEST_P(HandlerTest, RecordsOfAnotherProjectAreRefused) {
  // The records are set up as "super", since "u1" could not create them in `theirs`.
  const uint64_t r = Repo(theirs, "private");
  const uint64_t t = NewTarget(theirs, r, "d");
  // Nothing was written under "d", yet the sync is answered with 200 and leaves a history entry.
  // Its id is needed for the /sync-history route in the table.
  auto sync = Call("POST", "/sync-targets/" + std::to_string(t) + "/sync");
  ASSERT_EQ(sync.status, 200) << sync.body;
  const uint64_t h = sync.json["data"]["sync_history"]["id"];
  const std::string R = "/git-repos/" + std::to_string(r), T = "/sync-targets/" + std::to_string(t);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", R},           {"PUT", R},           {"DELETE", R},        {"POST", R + "/test-connection"},
      {"POST", R + "/refresh"}, {"GET", T},       {"PUT", T},           {"DELETE", T},
      {"POST", T + "/sync"},    {"POST", T + "/rollback"}, {"POST", T + "/pause"}, {"POST", T + "/resume"},
      {"GET", T + "/history"},  {"GET", T + "/drift"},    {"GET", "/sync-history/" + std::to_string(h)},
  };
  for (const auto& [method, path] : routes) {
    // PUT gets an empty object so that the request has a valid body and the refusal can only be
    // about the project.
    auto a = Call(method, path, method == "PUT" ? Json::object() : Json(nullptr), "u1");
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["message"], fmt::format("无权访问项目 {} 的资源（非项目成员）", theirs));
  }
  // Missing and malformed ids.
  const std::tuple<std::string, std::string, int, std::string> missing[] = {
      {"GET", "/git-repos/999", 404, "git repository 999 not found"},
      {"POST", "/sync-targets/999/pause", 404, "sync target 999 not found"},
      {"GET", "/sync-history/999", 404, "sync history 999 not found"},
      {"GET", "/sync-targets/x", 400, "invalid id: x"},
      {"GET", "/git-repos/0", 400, "invalid id: 0"},
  };
  // These calls run as "super", so access plays no part. A well-formed id without a record gives
  // 404, while "x" and 0 are no ids at all and give 400.
  for (const auto& [method, path, status, message] : missing) {
    auto a = Call(method, path);
    EXPECT_EQ(a.status, status) << path;
    EXPECT_EQ(a.json["message"], message);
  }
  // Nothing changed for the refused caller.
  EXPECT_EQ(targets->GetByID(ctx, t).value()->Status, "active");
}

TEST_P(HandlerTest, TargetsAreDefinedOnARepositoryOfTheProject) {
  const uint64_t r = Repo(mine, "shop"), other = Repo(theirs, "other");
  struct Case {
    Json body;
    int status;
    std::string message;
  };
  // The last two rows differ in kind: repository 999 does not exist and gives 404, whereas `other`
  // exists in `theirs` and gives 400 on a route of `mine`.
  const Case cases[] = {
      {{{"git_path", "d"}}, 400, "git_repo_id 不能为空"},
      {{{"git_repo_id", r}, {"git_path", "  "}}, 400, "git_path 不能为空"},
      {{{"git_repo_id", 999}, {"git_path", "d"}}, 404, "git repository 999 not found"},
      {{{"git_repo_id", other}, {"git_path", "d"}}, 400, fmt::format("git repository {} 不属于项目 {}", other, mine)},
  };
  for (const auto& tc : cases) {
    auto a = Call("POST", P(mine) + "/sync-targets", tc.body, "u1");
    EXPECT_EQ(a.status, tc.status) << tc.body.dump();
    EXPECT_EQ(a.json["message"], tc.message);
  }
  // Sends only the two required fields, so the values checked below are the handler's defaults.
  // The blanks around the path must be gone in the answer and in the audit details alike.
  auto made = Call("POST", P(mine) + "/sync-targets", {{"git_repo_id", r}, {"git_path", " deploy/prod "}}, "u1");
  ASSERT_EQ(made.status, 201) << made.body;
  const Json& t = made.json["data"];
  EXPECT_EQ(t["git_path"], "deploy/prod");
  EXPECT_EQ(t["config_type"], "k8s_manifest");
  EXPECT_EQ(t["sync_policy"], "auto");
  EXPECT_EQ(t["drift_policy"], "alert");
  EXPECT_EQ(t["status"], "active");
  EXPECT_FALSE(t.contains("sync_cron"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "SYNC_TARGET_CREATE");
  EXPECT_EQ(events.back().details, (Json{{"project_id", mine}, {"git_repo_id", r}, {"git_path", "deploy/prod"}}));

  // A schedule change reloads the jobs at once.
  const std::string path = "/sync-targets/" + t["id"].dump();
  // Started only now, with the target still on policy auto. The job list checked below can
  // therefore only come from the reload that the PUT causes.
  sched = engine->StartScheduler(ctx);
  EXPECT_EQ(Call("PUT", path, {{"sync_policy", "scheduled"}, {"sync_cron", "@hourly"}}, "u1").status, 200);
  EXPECT_EQ(engine->ScheduledTargets(), std::vector<uint64_t>{t["id"].get<uint64_t>()});
  // Pausing has to drop the job as well; otherwise the schedule would keep firing for a target
  // that refuses to sync.
  EXPECT_EQ(Call("POST", path + "/pause", nullptr, "u1").json["data"], (Json{{"id", t["id"]}, {"status", "paused"}}));
  EXPECT_TRUE(engine->ScheduledTargets().empty());
}

TEST_P(HandlerTest, SyncRollbackPauseAndHistory) {
  // The declaration lies one folder below the target's git_path "d", so the sync has to descend to
  // find it.
  folder.Write("d/1/declaration.yaml", Declaration("web"));
  const uint64_t r = Repo(mine, "shop");
  const uint64_t t = NewTarget(mine, r, "d");
  const std::string T = "/sync-targets/" + std::to_string(t);
  // With no sync yet there is nothing to return to, which is a 400 and not a 404, as the target
  // itself exists.
  auto first = Call("POST", T + "/rollback", nullptr, "u1");
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.json["message"], fmt::format("sync target {} 无同步历史可回滚", t));

  auto sync = Call("POST", T + "/sync", nullptr, "u1");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.json["data"]["status"], "success");
  // The history records the principal's name, "name-u1", and not the user id "u1".
  EXPECT_EQ(sync.json["data"]["sync_history"]["triggered_by"], "name-u1");
  EXPECT_EQ(sync.json["data"]["sync_history"]["operation_summary"][0]["status"], "created");
  const uint64_t synced = sync.json["data"]["sync_history"]["id"];
  EXPECT_EQ(events.back().type, "SYNC_TARGET_SYNC");
  EXPECT_EQ(events.back().details["history_id"], synced);

  auto back = Call("POST", T + "/rollback", nullptr, "u1");
  ASSERT_EQ(back.status, 200) << back.body;
  // Only one entry exists at this point, so the rollback is based on it. The rollback itself is
  // written as a new entry of type "rollback".
  EXPECT_EQ(back.json["data"]["based_on_history_id"], synced);
  EXPECT_EQ(back.json["data"]["rollback_history"]["trigger_type"], "rollback");
  const uint64_t rolled = back.json["data"]["rollback_history"]["id"];

  EXPECT_EQ(Call("POST", T + "/pause", nullptr, "u1").status, 200);
  auto paused = Call("POST", T + "/sync", nullptr, "u1");
  EXPECT_EQ(paused.status, 400);
  EXPECT_EQ(paused.json["message"], fmt::format("sync target {} 状态非 active（当前 paused），拒绝同步", t));
  EXPECT_EQ(Call("POST", T + "/resume", nullptr, "u1").json["data"]["status"], "active");

  auto list = Call("GET", T + "/history", nullptr, "u1");
  // Two entries from four attempts: the sync and the rollback. The rollback before any sync and
  // the sync while paused were refused without leaving history.
  ASSERT_EQ(list.json["data"].size(), 2u);
  EXPECT_EQ(list.json["data"][0]["id"], rolled);  // newest first
  EXPECT_EQ(list.json["data"][1]["id"], synced);
  auto one = Call("GET", "/sync-history/" + std::to_string(synced), nullptr, "u1");
  EXPECT_EQ(one.json["data"], list.json["data"][1]);
}

TEST_P(HandlerTest, DriftOfWhatTheTargetDeployed) {
  folder.Write("d/declaration.yaml", Declaration("web"));
  const uint64_t t = NewTarget(mine, Repo(mine, "shop"), "d");
  const std::string drift = "/sync-targets/" + std::to_string(t) + "/drift";
  // Before the first sync the target has deployed nothing, and the answer is still 200 with an
  // empty array rather than null.
  EXPECT_EQ(Call("GET", drift, nullptr, "u1").json["data"], (Json{{"sync_target_id", t}, {"count", 0}, {"events", Json::array()}}));
  ASSERT_EQ(Call("POST", "/sync-targets/" + std::to_string(t) + "/sync").status, 200);
  auto drifts = hub::NewDriftEventRepository(db);
  // The events are written straight to the database. The first points at the desired state the
  // sync created for "web"; the second uses that id plus 100, which this target did not deploy, so
  // the count must be 1 and not 2.
  hub::DriftEvent mine_event{.DesiredStateID = State("web").ID, .AgentName = "a1", .HasDrift = true};
  hub::DriftEvent other_event{.DesiredStateID = State("web").ID + 100, .AgentName = "a1", .HasDrift = true};
  ASSERT_TRUE(drifts->Create(ctx, mine_event));
  ASSERT_TRUE(drifts->Create(ctx, other_event));
  auto a = Call("GET", drift, nullptr, "u1");
  EXPECT_EQ(a.json["data"]["count"], 1);
  EXPECT_EQ(a.json["data"]["events"][0]["id"], mine_event.ID);
}

TEST_P(HandlerTest, RefreshSyncsEveryActiveTargetAndReportsEach) {
  folder.Write("good/declaration.yaml", Declaration("good"));
  // The list opened with "[" is never closed, so parsing fails when the target syncs, not when it
  // is created.
  folder.Write("bad/declaration.yaml", "name: bad\napp: [\n");
  const uint64_t r = Repo(mine, "shop");
  // The manual policy on `good` shows that a refresh ignores the policy and looks at the status
  // only. `paused` shares the same valid path, so its absence from both lists is due to its
  // status.
  const uint64_t good = NewTarget(mine, r, "good", "manual"), bad = NewTarget(mine, r, "bad");
  const uint64_t paused = NewTarget(mine, r, "good");
  ASSERT_EQ(Call("POST", "/sync-targets/" + std::to_string(paused) + "/pause").status, 200);
  auto a = Call("POST", "/git-repos/" + std::to_string(r) + "/refresh", nullptr, "u1");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["data"]["triggered"].size(), 1u);
  EXPECT_EQ(a.json["data"]["triggered"][0]["target_id"], good);
  EXPECT_EQ(a.json["data"]["triggered"][0]["status"], "success");
  ASSERT_EQ(a.json["data"]["failed"].size(), 1u);
  EXPECT_EQ(a.json["data"]["failed"][0]["target_id"], bad);
  // Only the handler's own prefix is compared, because the rest of the text comes from the parser.
  EXPECT_NE(a.json["data"]["failed"][0]["error"].get<std::string>().find("解析期望状态声明失败: "), std::string::npos);
  EXPECT_TRUE(Entries(paused).empty());
  EXPECT_EQ(events.back().type, "GIT_REPO_REFRESH");
  // One failure among the targets does not turn the audit result into a failure: here 1 was
  // triggered and 1 failed.
  EXPECT_EQ(events.back().result, "success");
  EXPECT_EQ(events.back().details, (Json{{"triggered", 1}, {"failed", 1}}));
}

TEST_P(HandlerTest, DeletingARepositoryTakesItsTargetsAndHistoryNotItsDesiredStates) {
  folder.Write("d/declaration.yaml", Declaration("kept"));
  const uint64_t r = Repo(mine, "shop"), keep = Repo(mine, "other");
  // Both targets read the same folder and so declare the same desired state "kept", but they
  // belong to different repositories. Deleting `r` must remove the first target only.
  const uint64_t t = NewTarget(mine, r, "d"), kept_target = NewTarget(mine, keep, "d", "manual");
  ASSERT_EQ(Call("POST", "/sync-targets/" + std::to_string(t) + "/sync").status, 200);
  ASSERT_EQ(Call("POST", "/sync-targets/" + std::to_string(kept_target) + "/sync").status, 200);
  auto a = Call("DELETE", "/git-repos/" + std::to_string(r), nullptr, "u1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["data"], (Json{{"id", r}, {"deleted", true}}));
  EXPECT_FALSE(repos->GetByID(ctx, r).value());
  EXPECT_FALSE(targets->GetByID(ctx, t).value());
  EXPECT_TRUE(Entries(t).empty());
  EXPECT_EQ(Entries(kept_target).size(), 1u);
  // The desired state outlives the target that deployed it, so removing a repository does not
  // withdraw what is running.
  EXPECT_EQ(State("kept").Status, "active");

  // An entry left behind by its target answers as the missing target.
  SyncHistory orphan{.SyncTargetID = 4242, .TriggerType = "manual", .Status = "success"};
  // Inserted directly, as the routes do not produce an entry without a target. The access check
  // goes through the target to find the project, hence a 404 that names target 4242 and not the
  // history entry.
  ASSERT_TRUE(history->Create(ctx, orphan));
  auto o = Call("GET", "/sync-history/" + std::to_string(orphan.ID));
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(o.json["message"], "sync target 4242 not found");
}

TEST_P(HandlerTest, TheWebhookNeedsTheRepositorysSignature) {
  folder.Write("d/declaration.yaml", Declaration("hooked"));
  const uint64_t unsigned_repo = Repo(mine, "open");
  const uint64_t r = Repo(mine, "shop", {{"webhook_secret", "hook-key"}});
  const std::string body = R"({"ref":"refs/heads/main"})";
  const std::string good = Sign("hook-key", body);
  std::string upper = good;
  // The cast to unsigned char is required, since std::toupper is undefined for negative char
  // values. The digits stay as they are and only a to f change.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    uint64_t repo;
    std::string body, signature;
    int status;
    std::string message;
  };
  const std::string bad_sig = "webhook 签名校验失败";
  // Each row for `r` departs from the good request in one point: header missing, header blank,
  // other key, upper case, a prefix before the digest, or one more byte in the body. The
  // comparison is thus exact, over the raw bytes, with no normalising of the header beyond
  // treating blanks as missing.
  const Case cases[] = {
      {unsigned_repo, body, Sign("", body), 401,
       "webhook 未配置 webhook_secret，已拒绝匿名回调（GITOPS_WEBHOOK_REQUIRE_SECRET 严格模式）"},
      {r, body, "", 401, "webhook 已配置 webhook_secret，请求必须携带 X-Meravoy-Signature 签名头"},
      {r, body, "  ", 401, "webhook 已配置 webhook_secret，请求必须携带 X-Meravoy-Signature 签名头"},
      {r, body, Sign("other-key", body), 401, bad_sig},
      {r, body, upper, 401, bad_sig},
      {r, body, "sha256=" + good, 401, bad_sig},
      {r, body + " ", good, 401, bad_sig},
      {999, body, good, 404, "git repository 999 not found"},
  };
  for (const auto& tc : cases) {
    auto a = Webhook(tc.repo, tc.body, tc.signature);
    EXPECT_EQ(a.status, tc.status) << tc.signature;
    EXPECT_EQ(a.json["message"], tc.message) << tc.signature;
  }
  EXPECT_FALSE(states->GetByName(ctx, "hooked").value());

  // Whatever the payload, a signed call syncs the active auto and scheduled targets.
  const uint64_t paused_auto = NewTarget(mine, r, "d");
  // Three targets on one repository: an auto one that is paused, an active manual one and an
  // active scheduled one. Only the last passes both the status and the policy filter, so exactly
  // one sync is expected.
  ASSERT_EQ(Call("POST", "/sync-targets/" + std::to_string(paused_auto) + "/pause").status, 200);
  NewTarget(mine, r, "d", "manual");
  const uint64_t scheduled = NewTarget(mine, r, "d", "scheduled");
  // The body is not JSON and is still accepted, because it serves only as the signed text and does
  // not choose a branch or target.
  auto a = Webhook(r, "not json at all", Sign("hook-key", "not json at all"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["data"]["triggered"].size(), 1u);
  EXPECT_EQ(a.json["data"]["triggered"][0]["target_id"], scheduled);
  EXPECT_EQ(a.json["data"]["failed"], Json::array());
  EXPECT_EQ(Entries(scheduled).at(0).TriggeredBy, "webhook");
  EXPECT_EQ(Entries(scheduled).at(0).TriggerType, "webhook");
  EXPECT_EQ(events.back().type, "GIT_WEBHOOK");
  EXPECT_EQ(events.back().result, "success");
}

TEST_P(HandlerTest, TheWebhookSignsTheFirstMebibyteOnly) {
  const uint64_t r = Repo(mine, "shop", {{"webhook_secret", "k"}});
  const std::string exact(kWebhookBodyLimit, 'x');
  const std::string longer = exact + "y";
  // Exactly at the limit, 1048576 bytes, nothing is cut off and the signature matches. The
  // repository has no targets, so 200 here means only that the signature was accepted.
  EXPECT_EQ(Webhook(r, exact, Sign("k", exact)).status, 200);
  // The sender signed 1048577 bytes but the handler computes over the first 1048576, so the two
  // digests differ.
  EXPECT_EQ(Webhook(r, longer, Sign("k", longer)).status, 401);
  // What was read is what is signed over.
  EXPECT_EQ(Webhook(r, longer, Sign("k", exact)).status, 200);
}

TEST_P(HandlerTest, TheWebhookRefusesAStoredSecretThatDoesNotDecrypt) {
  const uint64_t r = Repo(mine, "shop");
  // A value stored in the clear (or under another key) is never the key.
  const auto read = repos->GetByID(ctx, r).value().value();
  auto stored = read;
  stored.WebhookSecret = "plain-secret";
  ASSERT_TRUE(repos->Update(ctx, stored, read));
  // Signed with the very text that is stored, so the call would pass if the handler fell back to
  // using the raw value as key. The answer is the same as for a wrong signature and does not
  // reveal that decryption failed.
  auto a = Webhook(r, "{}", Sign("plain-secret", "{}"));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.json["message"], "webhook 签名校验失败");
}

TEST_P(HandlerTest, AWebhookWhoseEveryTargetFailsAuditsAFailure) {
  folder.Write("d/declaration.yaml", "name: x\napp: [\n");
  const uint64_t r = Repo(mine, "shop", {{"webhook_secret", "k"}});
  const uint64_t t = NewTarget(mine, r, "d");
  auto a = Webhook(r, "{}", Sign("k", "{}"));
  // A correctly signed call is answered with 200 even when no target could sync; the failures are
  // in the body.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["data"]["triggered"], Json::array());
  EXPECT_EQ(a.json["data"]["failed"][0]["target_id"], t);
  EXPECT_EQ(events.back().type, "GIT_WEBHOOK");
  // The result turns to "failed" with 0 triggered and 1 failed, in contrast to the refresh above,
  // where one success among two kept it at "success".
  EXPECT_EQ(events.back().result, "failed");
  EXPECT_EQ(events.back().details, (Json{{"triggered", 0}, {"failed", 1}}));
}

// TEST_P only defines the tests; they run through an instantiation, so without this line none of
// them would execute.
VT_INSTANTIATE_DIALECTS(HandlerTest);

}  // namespace
}  // namespace vantri::dorvane::gitops
