// Adapters between the server and the global search: the service over the
// database, the graph store and the collaboration tables, and GET "/search"
// with the administrator check and the read filter of nodes and entities.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/search/search.h"

namespace vantri::brennic::server {

class Server;

std::shared_ptr<search::SearchService> BuildSearch(Server& s);
void RegisterSearchRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
