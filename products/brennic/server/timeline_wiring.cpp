#include "products/brennic/server/timeline_wiring.h"

#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

std::shared_ptr<timeline::TimelineService> BuildTimeline(Server& s) { return timeline::NewTimelineService(s.db); }

void RegisterTimelineRoutes(Server&, http::RouterGroup&) {}

}  // namespace vantri::brennic::server
