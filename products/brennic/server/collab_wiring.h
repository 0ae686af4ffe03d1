// Adapters between the server and the collaboration package: the service
// over the program's database and its 27 routes.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/collab/service.h"

namespace vantri::brennic::server {

class Server;

// Without a notifier until the websocket hub installs itself (SetNotifier).
std::shared_ptr<collab::CollabService> BuildCollab(Server& s);

// The collaboration routes on the signed-in group.
void RegisterCollabRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
