// Adapters between the server and the timeline package: the service over
// the platform database and its ten routes behind the access-policy checks.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::server {

class Server;

std::shared_ptr<timeline::TimelineService> BuildTimeline(Server& s);

// The timeline routes on the signed-in group.
void RegisterTimelineRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
