// The GitOps part of the program as NewServer builds it.
#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/server/handler_testing.h"

namespace vantri::dorvane::server {
namespace {

class GitOpsWiringTest : public testing::ServerTest {};

TEST_P(GitOpsWiringTest, SyncingRoutesRunOffTheRequestThreadsAndTheSchedulerRuns) {
  std::map<std::string, const http::Route*> routes;
  for (const auto& r : server->Handler().Routes()) routes[r.method + " " + r.pattern] = &r;
  for (const char* key : {"POST /api/v1/git-repos/:id/test-connection", "POST /api/v1/git-repos/:id/refresh",
                          "POST /api/v1/sync-targets/:id/sync", "POST /api/v1/sync-targets/:id/rollback",
                          "POST /api/v1/webhooks/git/:repo_id"}) {
    ASSERT_TRUE(routes.contains(key)) << key;
    EXPECT_TRUE(routes[key]->blocking) << key;
  }
  EXPECT_FALSE(routes["GET /api/v1/sync-targets/:id"]->blocking);
  // Room for a body past the signed mebibyte, so that it is cut, not refused.
  EXPECT_GT(routes["POST /api/v1/webhooks/git/:repo_id"]->body_limit, size_t{1} << 20);
  EXPECT_TRUE(server->gitScheduler);
  EXPECT_TRUE(server->gitopsEngine->ScheduledTargets().empty());
}

VT_INSTANTIATE_DIALECTS(GitOpsWiringTest);

}  // namespace
}  // namespace vantri::dorvane::server
