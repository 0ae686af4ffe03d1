// Routes that wait on outside systems run on the HTTP server's pool for
// them; the others stay on the I/O threads.
#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/notify/notify.h"
#include "products/ostrel/agent/service.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {
namespace {

TEST(WaitingRoutesTest, RoutesThatWaitOnOutsideSystemsAreMarkedBlocking) {
  Server srv;
  log::Logger quiet(std::make_shared<log::MemorySink>());
  srv.logger = quiet;
  srv.notifyHub = notify::NewHub(quiet);
  srv.decisionService = decision::NewDecisionService({}, nullptr, nullptr, nullptr, nullptr, quiet);
  srv.agentService = agent::NewService({}, nullptr, nullptr, quiet);
  auto router = srv.setupRouter();
  ASSERT_FALSE(router->Err());

  struct Case {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {
      {"POST", "/api/v1/datasources/7/test", true},
      {"POST", "/api/v1/datasources/7/import-metadata", true},
      {"POST", "/api/v1/email/test", true},
      {"POST", "/api/v1/feishu/push", true},
      {"POST", "/api/v1/shutdown-products", true},
      {"POST", "/api/v1/notify/send", true},
      {"GET", "/api/v1/datasources", false},
      {"GET", "/api/v1/datasources/7", false},
      {"GET", "/api/v1/me", false},
      {"POST", "/api/v1/auth/login", false},
      {"GET", "/api/v1/email/status", false},
      {"POST", "/api/v1/decision/answer", true},
      {"GET", "/api/v1/decision/answers", false},
      {"POST", "/api/v1/agents/tasks", true},
      {"GET", "/api/v1/agents/tasks", false},
  };
  for (const auto& c : cases) {
    http::RouteMatch m = router->Find(c.method, c.path, c.path, "");
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << c.method << " " << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vantri::ostrel::server
