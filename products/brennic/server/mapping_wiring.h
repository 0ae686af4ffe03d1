// Adapters between the server and the graph-mapping package: the service
// over the ingestion service and the graph store, attached so that a
// batch is followed by its source's mapping, and its five routes.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/fusion/mapping/service.h"

namespace vantri::brennic::server {

class Server;

// The graph mappings of the server's ingestion sources (none without the
// ingestion service), attached to that service.
std::shared_ptr<fusion::mapping::GraphMappingService> BuildGraphMapping(Server& s);

// The two reads for signed-in users; suggest, save and map-to-graph (they
// connect to the source and can run an ingestion) for administrators, save
// and map-to-graph behind the access-policy checks of "graph_mapping".
void RegisterMappingRoutes(Server& s, http::RouterGroup& tok, http::RouterGroup& admin_only);

}  // namespace vantri::brennic::server
