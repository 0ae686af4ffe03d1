/*
 * Checks the orchestration routes against a temporary SQLite database and a real local HTTP
 * server. The fixture builds the database, service, handler, router and server in that order for
 * every test. One test only queries the router for route flags; the other sends bodies over HTTP
 * and then checks that nothing was stored.
 */
#include "products/ostrel/orchestration/handler.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "testing/testdb.h"

namespace vantri::ostrel::orchestration {
namespace {

// The routes over a service without a model, every caller "u1", an
// administrator when the header X-Admin is set.
class OrchestrationHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vantri::testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    const auto c = ctx::Background();
    ASSERT_TRUE(db::Migrate<model::OrchestrationTask>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::OrchestrationSubTask>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::OrchestrationAgent>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::AgentDefinition>(c, tdb->db()));
    // No model and no agent task service are needed, because every body the tests post is refused
    // before a run starts.
    svc = NewService(tdb->db(), nullptr, nullptr, quiet);
    handler = std::make_shared<Handler>(svc, quiet, [](const http::Context& c) { return !c.Header("X-Admin").empty(); });
    auto& api = router.Group("/api/v1", {[](http::Context& c) {
                                // Stored as std::string on purpose: currentUser casts to that
                                // exact type, and a plain literal would make the caller
                                // "anonymous".
                                c.SetCtx(c.Ctx().WithValue(std::string(ctx::kUserID), std::string("u1")));
                                c.Next();
                              }});
    // Both route sets hang under the same group, so nothing here keeps callers off the
    // administrator routes. No model gate is passed, so Create shares the ordinary group.
    handler->RegisterRoutes(api.Group(""), api.Group(""));
    // Port 0 lets the system pick a free port; Post asks the server for the real one.
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the server may not exist yet.
    if (server) (void)server->Stop();
  }

  http::Response Post(const std::string& path, std::string body) {
    http::Request req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(server->Port()) + path};
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("X-Admin", "1");
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    // A transport failure is recorded above and yields a default response, so the calling test
    // continues to its own checks.
    return res ? *res : http::Response{};
  }

  // Members are destroyed in reverse order, so the server goes before the router, handler and
  // database its requests use.
  std::optional<vantri::testing::TestDB> tdb;
  log::Logger quiet{std::make_shared<log::MemorySink>()};
  std::shared_ptr<Service> svc;
  std::shared_ptr<Handler> handler;
  http::Router router;
  std::optional<http::Server> server;
  http::Client client;
};

TEST_F(OrchestrationHandlerTest, CreateRunsInsideTheRequestAndOtherRoutesDoNot) {
  struct Case {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {
      {"POST", "/api/v1/orchestrations", true},
      {"GET", "/api/v1/orchestrations", false},
      {"GET", "/api/v1/orchestrations/agents", false},
      {"GET", "/api/v1/orchestrations/agents/export", false},
      {"POST", "/api/v1/orchestrations/x/cancel", false},
  };
  for (const auto& c : cases) {
    http::RouteMatch m = router.Find(c.method, c.path, c.path, "");
    // Must be fatal, since the next line reads through m.route.
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << c.method << " " << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.method << " " << c.path;
  }
}

// The 413 case wraps 1048576 letters in 18 bytes of JSON, which puts it 18 bytes over the limit.
// The others fail on an empty or missing required field, a wrong type or text that is not JSON.
TEST_F(OrchestrationHandlerTest, BodiesThatDoNotBindAreRefused) {
  struct Case {
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"/api/v1/orchestrations", R"({"description":""})", 400},
      {"/api/v1/orchestrations", R"({"strategy":"parallel"})", 400},
      {"/api/v1/orchestrations", R"({"description":"d","sub_tasks":{}})", 400},
      {"/api/v1/orchestrations", R"({"description":"d","sub_tasks":[{"priority":"1"}]})", 400},
      {"/api/v1/orchestrations", R"({"description":"d","context":[1]})", 400},
      {"/api/v1/orchestrations", "not json", 400},
      {"/api/v1/orchestrations", R"({"description":")" + std::string(size_t{1} << 20, 'x') + R"("})", 413},
      {"/api/v1/orchestrations/agents", R"({"name":"n","display_name":"d"})", 400},
      {"/api/v1/orchestrations/agents", R"({"name":"n","display_name":"d","role":"sales","priority":"high"})", 400},
  };
  for (const auto& c : cases) {
    auto res = Post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80) << ": " << res.body.substr(0, 200);
    // Only the 400 answers come from bind's invalid-request path with its fixed code and message
    // prefix.
    if (c.status == 400) {
      auto j = json::Parse(res.body);
      ASSERT_TRUE(j);
      EXPECT_EQ((*j)["error_code"], "INVALID_REQUEST");
      EXPECT_TRUE((*j)["message"].get<std::string>().starts_with("请求体不合法: ")) << res.body;
    }
  }
  auto n = db::Count<model::OrchestrationTask>(ctx::Background(), tdb->db(), "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // A blank description binds and is refused by the service.
  auto blank = Post("/api/v1/orchestrations", R"({"description":"   "})");
  EXPECT_EQ(blank.status, 400);
  // The status alone would not show which layer refused; this message differs from the prefix that
  // binding errors carry.
  EXPECT_NE(blank.body.find("任务描述不能为空"), std::string::npos) << blank.body;
}

}  // namespace
}  // namespace vantri::ostrel::orchestration
