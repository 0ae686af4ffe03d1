// Every route of the program with the group it must be in, checked against
// the real router.
#include <gtest/gtest.h>

#include "products/pellory/server/handler_testing.h"
#include "testing/route_table.h"

namespace vantri::pellory::server {
namespace {

using vantri::testing::Access;

class RouteAccessTest : public testing::ServerTest {};

TEST_F(RouteAccessTest, EveryRouteIsInItsGroup) {
  const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health", Access::kPublic},
      {"GET", "/api/health", Access::kPublic},
      {"GET", "/metrics", Access::kPublic},
      {"POST", "/api/v1/auth/login", Access::kPublic},
      {"POST", "/api/v1/auth/register", Access::kPublic},
      {"POST", "/api/v1/auth/refresh", Access::kPublic},
      // No guard: the handler checks its own token (ShutdownTest).
      {"POST", "/api/v1/admin/shutdown", Access::kPublic},
      {"POST", "/api/v1/auth/logout", Access::kSignedIn},
      {"GET", "/api/v1/auth/me", Access::kSignedIn},
      {"GET", "/api/v1/messages/types", Access::kSignedIn},
      {"POST", "/api/v1/messages/generate", Access::kSignedIn},
      {"POST", "/api/v1/messages/parse", Access::kSignedIn},
      {"POST", "/api/v1/messages/validate", Access::kSignedIn},
      {"POST", "/api/v1/messages/sign", Access::kSignedIn},
      {"POST", "/api/v1/messages/verify", Access::kSignedIn},
      {"GET", "/api/v1/messages/:id", Access::kSignedIn},
      {"POST", "/api/v1/payments", Access::kSignedIn},
      {"GET", "/api/v1/payments", Access::kSignedIn},
      {"GET", "/api/v1/payments/:id", Access::kSignedIn},
      {"POST", "/api/v1/payments/:id/ack", Access::kAdmin},
      {"GET", "/api/v1/network/topology", Access::kAdmin},
      {"POST", "/api/v1/network/link/:dest_area/offline", Access::kAdmin},
      {"POST", "/api/v1/network/config", Access::kAdmin},
      {"POST", "/api/v1/security/tamper-test", Access::kAdmin},
      {"GET", "/api/v1/admin/accounts", Access::kAdmin},
      {"POST", "/api/v1/admin/accounts", Access::kAdmin},
      {"GET", "/api/v1/admin/settlements", Access::kAdmin},
      {"GET", "/api/v1/admin/journal", Access::kAdmin},
      {"POST", "/api/v1/admin/balance/validate", Access::kAdmin},
      {"GET", "/api/v1/admin/reconciliation", Access::kAdmin},
      {"GET", "/api/v1/admin/audit", Access::kAdmin},
      {"POST", "/api/v1/demo/run", Access::kAdmin},
      {"GET", "/api/v1/demo/status", Access::kAdmin},
  };
  vantri::testing::ExpectRouteAccess(server->Handler(), table, {.user = "Bearer " + user, .admin = "Bearer " + admin});
}

}  // namespace
}  // namespace vantri::pellory::server
