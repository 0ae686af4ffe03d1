/*
 * Builds the marking service and mounts the marking and governance routes on the signed-in group,
 * handing both the same administrator check.
 */
#include "products/caldrin/server/governance_wiring.h"

#include "platform/http/context.h"
#include "products/caldrin/governance/routes.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<governance::markingService> BuildMarkingService(db::Database db) {
  return governance::NewMarkingService(std::move(db));
}

void RegisterGovernanceWiring(http::RouterGroup& authed, Server& s) {
  // Holds the server by reference, as does the user name callback below, so the server must
  // outlive the routes.
  auto admin = [&s](http::Context& c) { (void)s.requireAdmin(c); };
  governance::RegisterMarkingRoutes(authed, s.markingSvc, s.rbacService, admin);
  // An API key's request names its owner, never "apikey".
  governance::RegisterGovernanceRoutes(authed, s.db, admin,
                                       [](const http::Context& c) { return permissionUsername(c); });
}

}  // namespace vantri::caldrin::server
