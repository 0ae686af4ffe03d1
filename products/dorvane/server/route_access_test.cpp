// Every route of the program, as NewServer builds the router, with the
// group it must be in: its own guards run for an anonymous caller, a
// signed-in user without roles and the administrator.
#include <gtest/gtest.h>

#include "products/dorvane/server/handler_testing.h"
#include "testing/route_table.h"

namespace vantri::dorvane::server {
namespace {

using vantri::testing::Access;

class RouteAccessTest : public testing::ServerTest {};

TEST_P(RouteAccessTest, EveryRouteIsInItsGroup) {
  constexpr Access P = Access::kPublic, S = Access::kSignedIn, A = Access::kAdmin;
  const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health", P},
      {"GET", "/api/health", P},
      {"POST", "/api/v1/auth/login", P},
      {"POST", "/api/v1/auth/register", P},
      // Public: the handler checks the token itself.
      {"POST", "/api/v1/admin/shutdown", P},
      {"GET", "/api/v1/docs", P},
      {"GET", "/api/v1/me", S},
      // Guarded by a permission that only "*:*" among the built-in roles holds.
      {"GET", "/api/v1/users", A},
      {"POST", "/api/v1/users", A},
      {"GET", "/api/v1/users/:id", A},
      {"POST", "/api/v1/users/:id/roles", A},
      {"DELETE", "/api/v1/users/:id/roles/:roleId", A},
      {"GET", "/api/v1/roles", A},
      {"POST", "/api/v1/roles", A},
      {"GET", "/api/v1/roles/:id", A},
      {"GET", "/api/v1/api-keys", A},
      {"POST", "/api/v1/api-keys", A},
      {"DELETE", "/api/v1/api-keys/:id", A},
      {"GET", "/api/v1/projects", A},
      {"POST", "/api/v1/projects", A},
      {"GET", "/api/v1/projects/:id/members", A},
      {"POST", "/api/v1/projects/:id/members", A},
      {"DELETE", "/api/v1/projects/:id/members/:memberId", A},
      {"GET", "/api/v1/audit-logs", A},
      {"GET", "/api/v1/audit-logs/summary", A},
  };
  const std::string user = AddUser("plain");
  vantri::testing::ExpectRouteAccess(server->Handler(), table,
                                     {.user = "Bearer " + Token(user, "plain"), .admin = "Bearer " + AdminToken()});
}

// Each guarded read admits a caller whose one role grants exactly its
// permission, and refuses one whose role grants another.
TEST_P(RouteAccessTest, EachRouteNeedsItsOwnPermission) {
  struct Case {
    std::string path, perm, other;
  };
  const Case cases[] = {
      {"/users", "user:read", "role:read"},       {"/roles", "role:read", "user:read"},
      {"/api-keys", "apikey:read", "user:read"},  {"/projects", "project:read", "project:write"},
      {"/audit-logs", "audit:read", "user:read"}, {"/audit-logs/summary", "audit:read", "audit:write"},
  };
  int n = 0;
  for (const auto& cs : cases) {
    auto caller = [&](const std::string& perm) {
      const std::string name = "u" + std::to_string(++n);
      auto role = server->accessSvc->CreateRole(c, "r" + std::to_string(n), {perm});
      EXPECT_TRUE(role);
      const std::string id = AddUser(name);
      if (role) {
        EXPECT_TRUE(server->accessSvc->AssignRoleToUser(c, id, role->ID));
      }
      return Bearer(Token(id, name));
    };
    EXPECT_EQ(Call("GET", cs.path, "", caller(cs.perm)).status, 200) << cs.path;
    auto refused = Call("GET", cs.path, "", caller(cs.other));
    EXPECT_EQ(refused.status, 403) << cs.path;
    EXPECT_EQ(refused.json["message"], "无权限执行该操作") << cs.path;
  }
}

VT_INSTANTIATE_DIALECTS(RouteAccessTest);

}  // namespace
}  // namespace vantri::dorvane::server
