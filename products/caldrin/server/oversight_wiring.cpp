/*
 * Hands the server's services to the oversight routes. The administrator check holds the server by
 * reference, so the server must outlive the routes.
 */
#include "products/caldrin/server/oversight_wiring.h"

#include "products/caldrin/oversight/oversight.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

void RegisterOversightWiring(http::RouterGroup& authed, Server& s) {
  oversight::RegisterRoutes(authed, {.security = s.securityService,
                                     .audit = s.auditService,
                                     .requireAdmin = [&s](http::Context& c) { return s.requireAdmin(c); }});
}

}  // namespace vantri::caldrin::server
