// The server and federated search: searchers over the semantic search, the
// metric catalogue and the tables of datasets, dashboards and notebooks,
// each applying its catalogue's read rule for the request's caller, and
// GET "/nexus/search".
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/nexus/nexus.h"

namespace vantri::caldrin::server {

class Server;

// The search service over the services `s` holds (its database counts the
// searches). Object types are shown as the semantic search shows them
// (read permission); datasets and notebooks to their owner and
// administrators; dashboards by their access rule; metrics to everyone.
std::shared_ptr<nexus::Service> BuildNexus(const Server& s);

void RegisterNexusWiring(http::RouterGroup& authed, std::shared_ptr<const nexus::Service> svc);

}  // namespace vantri::caldrin::server
