/*
 * Builds the collaboration service over the server's database and registers its routes on a router
 * group, giving them the server's access-policy check as a callback.
 */
#include "products/brennic/server/collab_wiring.h"

#include "products/brennic/collab/routes.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

std::shared_ptr<collab::CollabService> BuildCollab(Server& s) { return collab::NewCollabService(s.db); }

void RegisterCollabRoutes(Server& s, http::RouterGroup& tok) {
  // Without a service no collaboration route is registered, so collabSvc must be set before this
  // call.
  if (!s.collabSvc) return;
  collab::RegisterRoutes(tok, s.collabSvc,
                         {.guard = [&s](std::string resource, std::string action) {
                           return s.abacPEP(std::move(resource), std::move(action));
                         }});
}

}  // namespace vantri::brennic::server
