// Every route of the program, as NewServer builds the router, with the
// group it must be in: its own guards are run for an anonymous caller, a
// signed-in user and an administrator.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "products/ostrel/server/bootstrap.h"
#include "products/ostrel/server/server.h"
#include "testing/route_table.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;
using vantri::testing::Access;

// Signs the test tokens and is also the server's configured secret. The two must be equal, or the
// server would refuse each token as invalid.
constexpr const char* kKey = "route-access-test-signing-key";

// The access rules of the ostrel program.
const std::vector<vantri::testing::RouteAccess>& OstrelRouteTable() {
  // P rows have no guard in front of the handler, S rows need a valid token, and A rows need a
  // token whose user is an administrator. Moving a route to another group in setupRouter means
  // changing its letter here as well.
  constexpr Access P = Access::kPublic, S = Access::kSignedIn, A = Access::kAdmin;
  // Built once and shared by the tests through a const reference. A test that wants to alter rows
  // has to take a copy first.
  static const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health", P},
      {"GET", "/health/live", P},
      {"GET", "/health/ready", P},
      {"GET", "/api/health", P},
      {"GET", "/metrics", P},
      {"GET", "/api/docs", P},
      {"GET", "/api/docs/ui", P},
      {"GET", "/api/docs/ui/assets/*file", P},
      {"POST", "/api/v1/auth/login", P},
      {"POST", "/api/v1/auth/register", P},
      // Public: the handler checks the token itself.
      {"POST", "/api/v1/admin/shutdown", P},

      {"GET", "/api/v1/datasources", S},
      {"POST", "/api/v1/datasources", A},
      {"GET", "/api/v1/datasources/:id", S},
      {"PUT", "/api/v1/datasources/:id", A},
      {"DELETE", "/api/v1/datasources/:id", A},
      {"POST", "/api/v1/datasources/:id/test", A},
      {"POST", "/api/v1/datasources/:id/import-metadata", A},
      {"GET", "/api/v1/me", S},
      {"POST", "/api/v1/chat", S},
      {"GET", "/api/v1/scheduler/jobs", S},
      {"GET", "/api/v1/scheduler/jobs/:name/runs", S},
      {"GET", "/api/v1/audit/logs", A},
      {"GET", "/api/v1/ai-audit", A},
      {"POST", "/api/v1/dsl/generate", S},
      {"POST", "/api/v1/dsl/recommend-chart", S},
      {"GET", "/api/v1/chat/sessions", S},
      {"GET", "/api/v1/chat/sessions/:sid/memory", S},
      {"DELETE", "/api/v1/chat/sessions/:sid/memory", S},
      {"POST", "/api/v1/rag/retrieve", S},
      {"GET", "/api/v1/rag/channels", S},
      {"PUT", "/api/v1/rag/channels", A},
      {"POST", "/api/v1/rag/index/rebuild", A},

      {"GET", "/api/v1/users", A},
      {"POST", "/api/v1/users", A},
      {"GET", "/api/v1/users/:id", A},
      {"PUT", "/api/v1/users/:id", A},
      {"DELETE", "/api/v1/users/:id", A},
      {"GET", "/api/v1/users/:id/roles", A},
      {"POST", "/api/v1/users/:id/roles", A},
      {"DELETE", "/api/v1/users/:id/roles/:roleId", A},
      {"POST", "/api/v1/users/:id/password", A},
      {"PUT", "/api/v1/users/:id/lock", A},
      {"GET", "/api/v1/roles", A},
      {"POST", "/api/v1/roles", A},
      {"GET", "/api/v1/roles/:id", A},
      {"PUT", "/api/v1/roles/:id", A},
      {"DELETE", "/api/v1/roles/:id", A},
      {"GET", "/api/v1/roles/:id/permissions", A},
      {"PUT", "/api/v1/roles/:id/permissions", A},
      {"GET", "/api/v1/permissions", A},
      {"GET", "/api/v1/settings", A},
      {"PUT", "/api/v1/settings", A},
      {"GET", "/api/v1/settings/:key", A},
      {"DELETE", "/api/v1/settings/:key", A},
      {"GET", "/api/v1/feishu/status", A},
      {"POST", "/api/v1/feishu/push", A},
      {"GET", "/api/v1/feishu/bindings", A},
      {"PUT", "/api/v1/feishu/bindings/:open_id", A},
      {"DELETE", "/api/v1/feishu/bindings/:open_id", A},
      {"GET", "/api/v1/email/status", A},
      {"POST", "/api/v1/email/test", A},
      {"POST", "/api/v1/shutdown-products", A},
      {"GET", "/api/v1/oag/actions/runs/:id", S},
      {"POST", "/api/v1/oag/actions/:name/validate", A},
      {"POST", "/api/v1/oag/actions/:name/execute", A},

      {"GET", "/api/v1/cdc/watchers", S},
      {"POST", "/api/v1/cdc/watchers", A},
      {"PUT", "/api/v1/cdc/watchers/:id", A},
      {"DELETE", "/api/v1/cdc/watchers/:id", A},
      {"POST", "/api/v1/cdc/watchers/:id/poll", A},
      {"GET", "/api/v1/cdc/events", A},

      // Runs read the data source's rows and call the model.
      {"POST", "/api/v1/datasources/:id/infer-relationships", A},
      {"GET", "/api/v1/datasources/:id/relationships", S},
      {"GET", "/api/v1/datasources/:id/annotations", S},
      {"POST", "/api/v1/schemaai/relationships/:id/confirm", S},
      {"POST", "/api/v1/schemaai/relationships/:id/reject", S},
      {"POST", "/api/v1/schemaai/annotations/:id/confirm", S},
      {"POST", "/api/v1/knowledge/documents/:id/extract", A},
      {"GET", "/api/v1/knowledge/documents/:id/graph", S},
      {"GET", "/api/v1/entities", S},
      {"GET", "/api/v1/relations", S},
      {"POST", "/api/v1/entities/:id/confirm", A},
      {"POST", "/api/v1/entities/:id/reject", A},
      {"GET", "/api/v1/extract_runs", S},

      // Evidence answers: each user's own.
      {"POST", "/api/v1/decision/answer", S},
      {"GET", "/api/v1/decision/answers", S},
      {"GET", "/api/v1/decision/answers/:id", S},

      // Evaluation: administrators.
      {"GET", "/api/v1/evaluation/test-cases", A},
      {"POST", "/api/v1/evaluation/test-cases", A},
      {"GET", "/api/v1/evaluation/test-cases/export", A},
      {"PUT", "/api/v1/evaluation/test-cases/:id", A},
      {"DELETE", "/api/v1/evaluation/test-cases/:id", A},
      {"POST", "/api/v1/evaluation/runs", A},
      {"GET", "/api/v1/evaluation/runs", A},
      {"GET", "/api/v1/evaluation/runs/:id", A},
      {"GET", "/api/v1/evaluation/reports", A},
      // Query figures for every signed-in user; ratings submitted by any,
      // read back by administrators.
      {"GET", "/api/v1/monitoring/metrics", S},
      {"GET", "/api/v1/monitoring/history", S},
      {"POST", "/api/v1/feedback", S},
      {"GET", "/api/v1/feedback/stats", A},
      {"GET", "/api/v1/feedback/trend", A},

      {"GET", "/api/v1/tasks", S},
      {"GET", "/api/v1/tasks/:id", S},
      {"POST", "/api/v1/tasks/:id/cancel", S},
      {"GET", "/api/v1/audit/archive-config", S},
      {"PUT", "/api/v1/audit/archive-config", S},
      {"GET", "/api/v1/notify/channels", A},
      {"POST", "/api/v1/notify/send", A},

      {"GET", "/api/v1/knowledge/directories", S},
      {"POST", "/api/v1/knowledge/directories", A},
      {"GET", "/api/v1/knowledge/documents", S},
      {"POST", "/api/v1/knowledge/documents", S},
      {"GET", "/api/v1/knowledge/documents/:id", S},
      {"PUT", "/api/v1/knowledge/documents/:id", A},
      {"DELETE", "/api/v1/knowledge/documents/:id", A},
      {"GET", "/api/v1/knowledge/documents/:id/versions", S},
      {"POST", "/api/v1/knowledge/documents/:id/versions/:v/restore", A},
      {"GET", "/api/v1/knowledge/documents/:id/outline", S},
      {"POST", "/api/v1/knowledge/search", S},
      {"GET", "/api/v1/knowledge/tags", S},
      {"GET", "/api/v1/ontology/objects", S},
      {"GET", "/api/v1/ontology/objects/:id", S},
      {"GET", "/api/v1/ontology/properties", S},
      {"GET", "/api/v1/ontology/properties/:id", S},
      {"GET", "/api/v1/ontology/links", S},
      {"GET", "/api/v1/ontology/links/:id", S},
      {"GET", "/api/v1/ontology/graph", S},
      {"POST", "/api/v1/ontology/objects", A},
      {"PUT", "/api/v1/ontology/objects/:id", A},
      {"DELETE", "/api/v1/ontology/objects/:id", A},
      {"POST", "/api/v1/ontology/properties", A},
      {"PUT", "/api/v1/ontology/properties/:id", A},
      {"DELETE", "/api/v1/ontology/properties/:id", A},
      {"POST", "/api/v1/ontology/links", A},
      {"PUT", "/api/v1/ontology/links/:id", A},
      {"DELETE", "/api/v1/ontology/links/:id", A},
      {"GET", "/api/v1/security/sensitive-columns", S},
      {"GET", "/api/v1/security/sensitive-columns/:id", S},
      {"POST", "/api/v1/security/sensitive-columns", A},
      {"PUT", "/api/v1/security/sensitive-columns/:id", A},
      {"DELETE", "/api/v1/security/sensitive-columns/:id", A},
      {"GET", "/api/v1/security/guardrails", S},
      {"PUT", "/api/v1/security/guardrails", A},
      {"GET", "/api/v1/security/overview", S},

      {"POST", "/api/v1/llm/chat", S},
      {"GET", "/api/v1/llm/usage", S},
      {"GET", "/api/v1/llm/providers", S},
      {"POST", "/api/v1/llm/stream", S},
      {"GET", "/api/v1/llm/routes", A},
      {"POST", "/api/v1/llm/routes", A},
      {"PUT", "/api/v1/llm/routes/:id", A},
      {"DELETE", "/api/v1/llm/routes/:id", A},
      {"POST", "/api/v1/llm/providers", A},
      {"PUT", "/api/v1/llm/providers/:id", A},

      // Who may run which tool is the pipeline's permission check.
      {"GET", "/api/v1/tools", S},
      {"GET", "/api/v1/tools/:name", S},
      {"POST", "/api/v1/tools/:name/execute", S},
      {"PUT", "/api/v1/tools", A},
      {"PUT", "/api/v1/tools/:name", A},
      {"PUT", "/api/v1/tools/:name/enable", A},
      // Each user sees their own agent tasks.
      {"POST", "/api/v1/agents/tasks", S},
      {"GET", "/api/v1/agents/tasks", S},
      {"GET", "/api/v1/agents/tasks/:id", S},
      {"GET", "/api/v1/prompts/templates", A},
      {"POST", "/api/v1/prompts/templates", A},
      {"GET", "/api/v1/prompts/templates/:name", A},
      {"PUT", "/api/v1/prompts/templates/:name", A},
      {"DELETE", "/api/v1/prompts/templates/:name", A},
      {"GET", "/api/v1/prompts/templates/:name/versions", A},
      {"DELETE", "/api/v1/prompts/templates/:name/versions/:v", A},
      {"POST", "/api/v1/prompts/templates/:name/versions/:v/rollback", A},
      {"POST", "/api/v1/prompts/compile", A},
      {"GET", "/api/v1/workflows", S},
      {"GET", "/api/v1/workflows/node-types", S},
      {"GET", "/api/v1/workflows/:id", S},
      {"GET", "/api/v1/workflows/:id/executions", S},
      {"GET", "/api/v1/workflows/executions/:eid", S},
      {"POST", "/api/v1/workflows/:id/run", S},
      {"POST", "/api/v1/workflows/executions/:eid/cancel", S},
      {"POST", "/api/v1/workflows", A},
      {"PUT", "/api/v1/workflows/:id", A},
      {"DELETE", "/api/v1/workflows/:id", A},
      {"POST", "/api/v1/workflows/:id/publish", A},
      {"POST", "/api/v1/workflows/:id/unpublish", A},
      // Public: the handler checks the workflow's secret.
      {"POST", "/api/v1/webhooks/:name", P},

      {"POST", "/api/v1/orchestrations", S},
      {"GET", "/api/v1/orchestrations", S},
      {"GET", "/api/v1/orchestrations/agents", S},
      {"GET", "/api/v1/orchestrations/:id", S},
      {"GET", "/api/v1/orchestrations/:id/result", S},
      {"POST", "/api/v1/orchestrations/:id/cancel", S},
      {"POST", "/api/v1/orchestrations/agents", A},
      {"PUT", "/api/v1/orchestrations/agents/:id", A},
      {"DELETE", "/api/v1/orchestrations/agents/:id", A},
      {"GET", "/api/v1/orchestrations/agents/export", A},
  };
  return table;
}

// Builds a complete server over a temporary database with three users: boss is an administrator,
// plain has an ordinary role and none has no role. Tests take the router from srv and tokens from
// Bearer, which needs srv to exist because it reads the server's instance value.
class RouteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is checked before it is moved from. The fixture then keeps the database for the
    // whole test, since the server and the repositories work on tdb_->db().
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    const auto c = ctx::Background();
    // Creates the tables that the user, role and link rows below go into.
    ASSERT_TRUE(AutoMigrate(c, tdb_->db()));
    // The process id keeps test processes that run at the same time apart: process 4711 works in
    // ostrel-route-access-4711 under the temporary directory. Tests within one process run one
    // after another and can share the name, because TearDown removes the directory.
    dir = fs::temp_directory_path() / ("ostrel-route-access-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The same key Bearer signs with.
    cfg->Security.SecretKey = kKey;
    cfg->Database.Type = "SQLite";
    cfg->VectorStore.Backend = "disk";
    // The vector file lies inside dir, so TearDown removes it together with the directory.
    cfg->VectorStore.DiskPath = (dir / "vectors.json").string();
    // NewServer builds the router, so the tests look at the guards that the program itself sets up
    // and not at a copy of them. The memory sink keeps log lines away from the test output.
    auto built = NewServer(cfg, log::Logger(std::make_shared<log::MemorySink>()), tdb_->db());
    ASSERT_TRUE(built) << ErrorText(built.error());
    srv = std::move(*built);

    // Users and roles are written through the repositories and not over HTTP, since the routes
    // that create them ask for an administrator who does not exist yet.
    auto users = repository::NewUserRepository(tdb_->db());
    auto roles = repository::NewRoleRepository(tdb_->db());
    auto links = repository::NewUserRoleRepository(tdb_->db());
    model::Role admin_role;
    // Holding this stored role is what makes boss an administrator. The analyst role below only
    // serves to give plain a role that carries no administrator rights.
    admin_role.RoleName = "admin";
    ASSERT_TRUE(roles->Create(c, admin_role));
    model::Role analyst;
    analyst.RoleName = "analyst";
    ASSERT_TRUE(roles->Create(c, analyst));
    // plain holds a role of its own, none holds no role at all.
    for (const char* name : {"plain", "boss", "none"}) {
      model::User u;
      // The ids follow from the names, as in "id-plain", and the tests pass the same strings to
      // Bearer as the token's id.
      u.ID = std::string("id-") + name;
      u.Username = name;
      // A placeholder is enough here, because no test logs in with a password: the tokens are
      // signed directly.
      u.HashedPassword = "no-hash";
      ASSERT_TRUE(users->Create(c, u));
    }
    // The links need the ids of both users and roles, so they come last. The user none is left out
    // on purpose and stays without a role.
    ASSERT_TRUE(links->AssignRoleToUser(c, "id-boss", admin_role.ID));
    ASSERT_TRUE(links->AssignRoleToUser(c, "id-plain", analyst.ID));
  }
  void TearDown() override {
    // srv is still null when SetUp stopped at a failed assertion, as TearDown runs even then. The
    // server is stopped before its directory is deleted, so that it is no longer using the files
    // in it.
    if (srv) srv->Stop();
    fs::remove_all(dir);
  }

  // The plain user's token claims "admin": only the stored roles count.
  std::string Bearer(const std::string& id, const std::string& name) {
    // The exp claim counts seconds since the epoch. One hour ahead is 3600 more than now, long
    // enough for a test to finish.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (text::Now() + std::chrono::hours(1)).time_since_epoch())
                         .count();
    // The inst claim is read from the running server, which ties the token to this instance. The
    // roles claim says admin for each user, so a guard that believed the claims would let plain
    // into the administrator routes and the table test would fail.
    auto t = security::SignToken("HS256",
                                 Json{{"sub", name}, {"id", id}, {"roles", Json::array({"admin"})}, {"exp", exp},
                                      {"inst", srv->userStates->Instance()}},
                                 kKey);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a signing failure is
    // recorded here and the test goes on with an empty token.
    EXPECT_TRUE(t);
    return "Bearer " + (t ? *t : std::string());
  }

  // Starts from the defaults of Config. SetUp overrides just the settings the test depends on
  // before NewServer reads them.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<Server> srv;
  fs::path dir;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(RouteAccessTest, EveryRouteIsInItsGroup) {
  // The signed-in caller is plain and not none, because some signed-in routes also demand a role
  // and would turn none away.
  vantri::testing::ExpectRouteAccess(srv->Handler(), OstrelRouteTable(),
                                     {.user = Bearer("id-plain", "plain"), .admin = Bearer("id-boss", "boss")});
}

// A caller who holds no role is signed in, but the routes that call the
// model or read a data source for the caller keep chat's role rule.
TEST_F(RouteAccessTest, ARolelessCallerIsKeptFromEveryModelRoute) {
  vantri::testing::GuardProbe probe(srv->Handler());
  // Both tokens claim the admin role and both users exist, so the difference that counts between
  // them is the stored role of plain.
  const std::string none = Bearer("id-none", "none"), plain = Bearer("id-plain", "plain");
  // These two routes show that authentication alone lets a user without roles through. The
  // refusals below therefore come from the role rule and not from the token.
  EXPECT_TRUE(probe.Passes("GET", "/api/v1/me", none));
  EXPECT_TRUE(probe.Passes("GET", "/api/v1/orchestrations", none));
  // POST on /api/v1/orchestrations is refused where GET on the same path passed above: the rule is
  // set for each method and route, not for a path.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/orchestrations"}, {"POST", "/api/v1/agents/tasks"}, {"POST", "/api/v1/decision/answer"},
           {"POST", "/api/v1/workflows/:id/run"}}) {
    EXPECT_FALSE(probe.Passes(method, pattern, none)) << method << " " << pattern;
    // The counter-check with plain shows that the route is open to a caller with a role. Without
    // it, a route closed to everyone would pass the test as well.
    EXPECT_TRUE(probe.Passes(method, pattern, plain)) << method << " " << pattern;
  }
}

// The API document lists only what the router serves.
TEST_F(RouteAccessTest, EveryDocumentedOperationIsServed) {
  // A pattern with each parameter as a bare ":" ({id} and :id alike).
  auto shape = [](const std::string& path) {
    std::string out;
    // The leading slash is cut off first, or Split would begin with an empty part.
    // "/api/v1/users/{id}/roles" becomes "/api/v1/users/:/roles", and so does the router's
    // "/api/v1/users/:id/roles".
    for (const auto& part : text::Split(path.substr(1), "/"))
      out += "/" + (part.starts_with("{") || part.starts_with(":") ? std::string(":") : part);
    return out;
  };
  // Counts the operations compared, because a loop over an empty document would pass without
  // checking anything.
  size_t checked = 0;
  const Json spec = OpenAPISpec();
  for (const auto& [path, item] : spec["paths"].items()) {
    // The document's paths are relative to /api/v1, while the router keeps full patterns, so the
    // prefix is added before comparing.
    const std::string pattern = shape("/api/v1" + path);
    for (const auto& [method, op] : item.items()) {
      // The document writes methods as lower-case keys and the router in capitals: "get" has to
      // become "GET" to match.
      const std::string upper = text::ToUpper(method);
      // Both sides go through shape, so a parameter may have a different name in the document and
      // in the router. Its position in the path and the method must still agree.
      const bool served = std::any_of(srv->Handler().Routes().begin(), srv->Handler().Routes().end(),
                                      [&](const auto& r) { return r.method == upper && shape(r.pattern) == pattern; });
      // Only this direction is checked. A route that is served but not documented goes unreported
      // here.
      EXPECT_TRUE(served) << upper << " " << pattern;
      ++checked;
    }
  }
  // A floor and not the exact number, so that adding operations to the document does not break the
  // test.
  EXPECT_GT(checked, 30u);
}

// The table test itself tells a route moved to the wrong group.
TEST_F(RouteAccessTest, AMovedRouteFailsTheTable) {
  // Each of these is an administrator route in the table, taken from different areas of the
  // program. Each pass through the loop misstates one of them and expects the table check to
  // notice.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/users/:id/password"}, {"POST", "/api/v1/llm/providers"}, {"GET", "/api/v1/cdc/events"}}) {
    // Adds the route to the message of an assertion that fails in this pass, as the same lines run
    // for each route.
    SCOPED_TRACE(method + " " + pattern);
    // Plain auto drops the reference and copies the table. With auto& the shared static table
    // would be the target, and each pass must start from the correct rows.
    auto table = OstrelRouteTable();
    for (auto& row : table) {
      // Only the expectation changes. The router still guards the route for administrators, so
      // plain is refused where the altered row says a signed-in user may pass.
      if (row.method == method && row.pattern == pattern) row.access = Access::kSignedIn;
    }
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      // Failures raised inside this block are collected in the array and do not fail the test. The
      // reporter lives only as long as the block, so the assertions after it count normally again.
      vantri::testing::ExpectRouteAccess(srv->Handler(), table,
                                         {.user = Bearer("id-plain", "plain"), .admin = Bearer("id-boss", "boss")});
    }
    // Exactly one failure means that the altered row was reported once and the correct rows not at
    // all. The assertion also ends the test before index 0 is read from an empty array.
    ASSERT_EQ(failures.size(), 1);
    // The message must name the right route and the group the table asked for, for example
    // "/api/v1/cdc/events must be signed-in".
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(pattern + " must be signed-in"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace vantri::ostrel::server
