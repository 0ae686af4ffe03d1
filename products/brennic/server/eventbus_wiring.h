// Adapters between the server and the event bus: the one bus of the
// process with the event log subscribed to the ten domain topics, the
// ingestion and resolution publishers over it, and GET "/event-log".
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::server {

class Server;

// The bus; with a database, the persistence handler subscribed to each
// domain topic in order (a failed subscription is logged and skipped).
std::shared_ptr<eventbus::Bus> BuildEventBus(Server& s);

// The ingestion package's publisher over the bus (type = topic); none
// without a bus.
std::shared_ptr<fusion::EventPublisher> FusionPublisher(const std::shared_ptr<eventbus::Bus>& bus);

// Publishes a graph route's event (source "graph"); without a bus nothing
// happens; a failure is logged as a warning and not returned.
void publishGraphEvent(Server& s, const ctx::Context& c, const std::string& topic, Json payload);

// GET "/event-log" for administrators.
void RegisterEventLogRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
