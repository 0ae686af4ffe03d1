// The route table over a hand-built Server: groups, middleware, health,
// metrics and the registered routes.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/auth/security_service.h"
#include "platform/config/config.h"
#include "platform/graceful/shutdown.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/model/migrate.h"
#include "platform/notify/notify.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/repository.h"
#include "platform/security/jwt.h"
#include "platform/task/manager.h"
#include "platform/task/task.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/monitoring/prometheus.h"
#include "products/ostrel/server/server.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

using namespace std::chrono_literals;

// Runs the route table of a Server filled in field by field over a temporary SQLite database, with
// real HTTP requests over loopback. SetUp builds the access services, two health checks, metrics,
// tasks and notifications, takes the table from setupRouter and starts listening. A test stores
// users with AddUser, signs a token for the returned id with Token and sends it through Call,
// which hands back status, body and parsed JSON. This key is both the configured SecretKey and
// Token's default, which is why the server accepts those tokens; a test passes another key to get
// a refusal.
constexpr const char* kKey = "router-test-signing-key";

// googletest builds a new fixture per test, so the database, the port, the stored users and
// vector_down start afresh and the tests may run in any order.
class RouterTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp early; googletest then skips the test body but still calls
  // TearDown, which is why TearDown checks what was built.
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    // Taken from the moved-in tdb_, not from the local result, so the reference stays good for the
    // rest of SetUp.
    const db::Database& db = tdb_->db();
    ASSERT_TRUE(model::MigratePlatformTables(c, db, {.audit_table = "ostrel_audit_log"}));
    ASSERT_TRUE(task::AutoMigrate(c, db));
    users = repository::NewUserRepository(db);
    roles = repository::NewRoleRepository(db);
    links = repository::NewUserRoleRepository(db);
    auto cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = kKey;
    cfg->Database.Type = "SQLite";
    log::Logger quiet(sink);
    srv.config = cfg;
    srv.logger = quiet;
    srv.db = db;
    // The same function NewServer calls, so token and role checks here run on the production
    // wiring; the last argument leaves the role service without an audit service.
    auto access = buildAccessServices(db, cfg, quiet, repository::NewSettingRepository(db), nullptr);
    srv.securityService = access.security;
    srv.rbacService = access.rbac;
    srv.userStates = access.userStates;
    srv.healthChecker = monitoring::NewChecker(quiet);
    srv.healthChecker->Register("database", [](const ctx::Context&) -> Status { return {}; });
    // Reads the flag when the check runs, so a test can turn the vector store bad after the server
    // has started.
    srv.healthChecker->Register("vector", [this](const ctx::Context&) -> Status {
      if (vector_down) return Fail(NewError("vector store down"));
      return {};
    });
    srv.promRegistry = monitoring::NewPrometheusRegistry(std::nullopt, quiet);
    srv.taskMgr = task::NewManager(db, "ostrel", quiet, 1);
    srv.notifyHub = notify::NewHub(quiet);
    srv.shutdown = std::make_unique<graceful::Shutdown>();
    // Called once the services are in place, in the order NewServer keeps: the table depends on
    // which services exist, as the evaluation routes show.
    srv.router = srv.setupRouter();
    srv.router->GET("/boom", [](http::Context&) { throw std::runtime_error("boom"); });
    // Port 0 lets the system pick a free port, so parallel runs don't collide; Call asks Port()
    // for the number that was chosen.
    http_.emplace(*srv.router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(http_->Start());
  }
  // The HTTP server stops first, so requests no longer come in while the task manager is given its
  // five seconds to finish.
  void TearDown() override {
    if (http_) (void)http_->Stop();
    if (srv.taskMgr) srv.taskMgr->Stop(ctx::Background().WithTimeout(5s));
  }

  // Signs a token that expires in an hour, exp being in Unix seconds. An id from AddUser gives
  // back the stored name: "id-u1" yields the subject "u1". Another id, such as "ghost", yields
  // "name-ghost" and matches no stored user. A signing failure is recorded and gives an empty
  // string.
  std::string Token(const std::string& user_id, const Json& roles_claim, const std::string& key = kKey) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>((text::Now() + 1h).time_since_epoch()).count();
    // The subject is the stored name of AddUser's users ("id-<name>").
    const std::string sub = user_id.starts_with("id-") ? user_id.substr(3) : "name-" + user_id;
    auto t = security::SignToken("HS256", Json{{"sub", sub}, {"id", user_id}, {"roles", roles_claim},
                                               {"exp", exp}},
                                 key);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }

  // A stored user, linked to the stored role "admin" when asked.
  std::string AddUser(const std::string& name, bool admin) {
    model::User u;
    u.ID = "id-" + name;
    u.Username = name;
    u.HashedPassword = "no-hash";
    EXPECT_TRUE(users->Create(c, u));
    if (admin) {
      // Zero means the role isn't stored yet. The first administrator of a test creates it and
      // keeps its id, read after Create has filled it in; later ones are linked to the same role.
      if (admin_role_id == 0) {
        model::Role r;
        r.RoleName = "admin";
        EXPECT_TRUE(roles->Create(c, r));
        admin_role_id = r.ID;
      }
      EXPECT_TRUE(links->AssignRoleToUser(c, u.ID, admin_role_id));
    }
    return u.ID;
  }

  struct Answer {
    int status = 0;
    std::string body;
    Json json;
    std::string content_type;
  };
  // Sends auth as the whole Authorization value, so the caller writes "Bearer " itself and can
  // also leave it out or misspell it. An empty auth sends no header.
  Answer Call(const std::string& method, const std::string& path, const std::string& auth = "") {
    http::Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(http_->Port()) + path};
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client.Do(c, req);
    EXPECT_TRUE(res);
    // A request that got no response returns the default Answer, whose status 0 equals no status
    // the tests expect.
    if (!res) return {};
    Answer a{res->status, res->body, nullptr, std::string(res->Header("Content-Type"))};
    // json stays null when the body doesn't parse, as with the plain text of /metrics.
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<repository::userRepositoryImpl> users;
  std::shared_ptr<repository::roleRepositoryImpl> roles;
  std::shared_ptr<repository::userRoleRepositoryImpl> links;
  uint64_t admin_role_id = 0;
  // Atomic because the test thread writes it while the server's handlers may read it.
  std::atomic<bool> vector_down{false};
  Server srv;
  http::Client client;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  // Declared after srv and tdb_, so it is destroyed before the router it was built on and before
  // the database.
  std::optional<http::Server> http_;
};

TEST_F(RouterTest, AuthenticatedGroupChecksTheToken) {
  ASSERT_EQ(AddUser("u1", false), "id-u1");
  const Json missing{{"code", "AUTH_ERROR"}, {"error", "missing authorization header"}};
  const Json invalid{{"code", "AUTH_ERROR"}, {"error", "invalid token"}};
  EXPECT_EQ(Call("GET", "/api/v1/tasks").json, missing);
  EXPECT_EQ(Call("GET", "/api/v1/tasks").status, 401);
  // Three refusals with one answer: a string that is no token, a token signed with another key,
  // and a good token behind a lower-case "bearer". The last lines of the test show the same kind
  // of token accepted with "Bearer " and with no prefix at all.
  for (const std::string& auth : {std::string("Bearer forged.token.here"), "Bearer " + Token("u1", {}, "other-key"),
                                  "bearer " + Token("id-u1", Json::array())}) {
    auto a = Call("GET", "/api/v1/tasks", auth);
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.json, invalid) << auth;
  }
  EXPECT_EQ(Call("GET", "/api/v1/tasks", "Bearer " + Token("id-u1", Json::array())).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/tasks", Token("id-u1", Json::array())).status, 200);
}

TEST_F(RouterTest, AdministratorGroupTrustsStoredRolesOnly) {
  const std::string admin = AddUser("boss", true);
  const std::string plain = AddUser("clerk", false);
  // The claim and the stored link are set against each other: boss has the link and an empty claim
  // and gets 200, clerk claims "admin" without the link and gets 403.
  EXPECT_EQ(Call("GET", "/api/v1/notify/channels", "Bearer " + Token(admin, Json::array())).status, 200);
  auto refused = Call("GET", "/api/v1/notify/channels", "Bearer " + Token(plain, Json::array({"admin"})));
  EXPECT_EQ(refused.status, 403);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(refused.json, (Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}}));

  // A token whose id names no stored user is refused everywhere.
  const Json invalid{{"code", "AUTH_ERROR"}, {"error", "invalid token"}};
  for (const std::string path : {"/api/v1/notify/channels", "/api/v1/tasks"}) {
    auto ghost = Call("GET", path, "Bearer " + Token("ghost", Json::array({"admin"})));
    EXPECT_EQ(ghost.status, 401) << path;
    EXPECT_EQ(ghost.json, invalid) << path;
  }
  EXPECT_EQ(Call("GET", "/api/v1/notify/channels").status, 401);
}

// The suite's service token names no stored user and keeps its claims.
TEST_F(RouterTest, TheServiceTokenKeepsItsClaims) {
  // Signs with id "service-account" and scope "service", and lets the subject and the roles vary.
  // Here the claim decides: "admin" in roles opens the administrator route, an empty list gives
  // 403 there but 200 on tasks, and the subject "someone" is refused with 401.
  auto service = [&](const std::string& sub, const Json& roles) {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>((text::Now() + 1h).time_since_epoch()).count();
    auto t = security::SignToken(
        "HS256", Json{{"sub", sub}, {"id", "service-account"}, {"roles", roles}, {"scope", "service"}, {"exp", exp}},
        kKey);
    return "Bearer " + (t ? *t : std::string());
  };
  EXPECT_EQ(Call("GET", "/api/v1/notify/channels", service("admin", Json::array({"admin"}))).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/notify/channels", service("admin", Json::array())).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/tasks", service("admin", Json::array())).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/tasks", service("someone", Json::array({"admin"}))).status, 401);
}

TEST_F(RouterTest, ShutdownRouteIsPublicAndChecksItsOwnToken) {
  // Without a header the answer is 403, where the authenticated group gives 401: the handler does
  // its own check.
  auto a = Call("POST", "/api/v1/admin/shutdown");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json["code"], "AUTHZ_ERROR");
  // The claim alone is not enough: the stored user decides.
  const std::string plain = AddUser("clerk", false);
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", "Bearer " + Token(plain, Json::array({"admin"}))).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", "Bearer " + Token("x", Json::array({"admin"}))).status, 403);
  // Looked at after three refused calls and before the accepted one, so a refusal that still set
  // off the shutdown would show.
  EXPECT_FALSE(srv.ShutdownRequested().Ready());
  const std::string boss = AddUser("boss", true);
  EXPECT_EQ(Call("POST", "/api/v1/admin/shutdown", "Bearer " + Token(boss, Json::array())).status, 200);
  EXPECT_TRUE(srv.ShutdownRequested().Ready());
}

TEST_F(RouterTest, HealthRoutes) {
  auto health = Call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json["status"], "ok");
  EXPECT_EQ(Call("GET", "/api/health").json["checks"], health.json["checks"]);
  EXPECT_EQ(Call("GET", "/health/ready").status, 200);
  // From here readiness fails with 503, while /health and /health/live keep answering 200.
  vector_down = true;
  auto ready = Call("GET", "/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.json["status"], "not_ready");
  EXPECT_EQ(Call("GET", "/health").status, 200);
  auto live = Call("GET", "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.json["status"], "alive");
}

TEST_F(RouterTest, MetricsCountMatchedRoutesByPattern) {
  const std::string token = "Bearer " + Token(AddUser("u1", false), Json::array());
  // No task "abc" is stored and the answer is ignored; what counts is that the route matched.
  Call("GET", "/api/v1/tasks/abc", token);
  Call("GET", "/no/such/path");
  auto m = Call("GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The label holds the pattern ":id" and not "abc", so requests for many ids share one series,
  // and an unmatched path adds none.
  EXPECT_NE(m.body.find(R"(path="/api/v1/tasks/:id")"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("/no/such/path"), std::string::npos);
  EXPECT_EQ(m.body.find(R"(path="/metrics")"), std::string::npos);
}

TEST_F(RouterTest, AHandlerExceptionIsAnswered500AndServingGoesOn) {
  auto a = Call("GET", "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["code"], "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(Call("GET", "/health/live").status, 200);
}

TEST_F(RouterTest, EveryRouteIsRegistered) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/health"},
      {"GET", "/health/live"},
      {"GET", "/health/ready"},
      {"GET", "/api/health"},
      {"GET", "/metrics"},
      {"POST", "/api/v1/auth/login"},
      {"POST", "/api/v1/auth/register"},
      {"POST", "/api/v1/admin/shutdown"},
      {"GET", "/api/v1/datasources"},
      {"POST", "/api/v1/datasources"},
      {"GET", "/api/v1/datasources/7"},
      {"PUT", "/api/v1/datasources/7"},
      {"DELETE", "/api/v1/datasources/7"},
      {"POST", "/api/v1/datasources/7/test"},
      {"POST", "/api/v1/datasources/7/import-metadata"},
      {"GET", "/api/v1/me"},
      {"GET", "/api/v1/users"},
      {"POST", "/api/v1/users"},
      {"GET", "/api/v1/users/u"},
      {"PUT", "/api/v1/users/u"},
      {"DELETE", "/api/v1/users/u"},
      {"GET", "/api/v1/users/u/roles"},
      {"POST", "/api/v1/users/u/roles"},
      {"DELETE", "/api/v1/users/u/roles/3"},
      {"POST", "/api/v1/users/u/password"},
      {"PUT", "/api/v1/users/u/lock"},
      {"GET", "/api/v1/roles"},
      {"POST", "/api/v1/roles"},
      {"GET", "/api/v1/roles/3"},
      {"PUT", "/api/v1/roles/3"},
      {"DELETE", "/api/v1/roles/3"},
      {"GET", "/api/v1/roles/3/permissions"},
      {"PUT", "/api/v1/roles/3/permissions"},
      {"GET", "/api/v1/permissions"},
      {"GET", "/api/v1/settings"},
      {"PUT", "/api/v1/settings"},
      {"GET", "/api/v1/settings/SECRET_KEY"},
      {"DELETE", "/api/v1/settings/SECRET_KEY"},
      {"GET", "/api/v1/feishu/status"},
      {"POST", "/api/v1/feishu/push"},
      {"GET", "/api/v1/email/status"},
      {"POST", "/api/v1/email/test"},
      {"POST", "/api/v1/shutdown-products"},
      {"GET", "/api/v1/tasks"},
      {"GET", "/api/v1/notify/channels"},
      {"POST", "/api/v1/notify/send"},
      {"GET", "/api/docs"},
      {"POST", "/api/v1/chat"},
      {"GET", "/api/v1/audit/logs"},
      {"GET", "/api/v1/ai-audit"},
      {"GET", "/api/v1/scheduler/jobs/ostrel:memory-cleanup/runs"},
  };
  // Asks the table directly, so no handler or token check runs. The values 7, u and 3 stand in for
  // path parameters, and the scheduler path shows that a value may itself contain a colon.
  for (const auto& [method, path] : routes) {
    auto m = srv.router->Find(method, path, path, "");
    EXPECT_EQ(m.kind, http::RouteMatch::Kind::kFound) << method << " " << path;
  }
  // The evaluation run comes with the evaluation service.
  EXPECT_EQ(srv.router->Find("POST", "/api/v1/evaluation/runs", "/api/v1/evaluation/runs", "").kind,
            http::RouteMatch::Kind::kNotFound);
}

}  // namespace
}  // namespace vantri::ostrel::server
