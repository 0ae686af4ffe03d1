/*
 * Builds the timeline service on the server's database and mounts its routes with two callbacks
 * for policy checks and entity visibility. Both callbacks hold the server by reference, so it must
 * outlive the routes.
 */
#include "products/brennic/server/timeline_wiring.h"

#include "products/brennic/server/server.h"
#include "products/brennic/timeline/routes.h"

namespace vantri::brennic::server {

std::shared_ptr<timeline::TimelineService> BuildTimeline(Server& s) { return timeline::NewTimelineService(s.db); }

void RegisterTimelineRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.timelineSvc) return;
  timeline::RegisterRoutes(
      tok, s.timelineSvc,
      {.guard = [&s](std::string resource, std::string action) { return s.abacPEP(std::move(resource), std::move(action)); },
       .entity_visible = [&s](http::Context& c, const std::string& id) { return s.entityVisible(c, id); }});
}

}  // namespace vantri::brennic::server
