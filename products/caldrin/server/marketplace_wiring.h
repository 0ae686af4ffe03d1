// The server and the marketplace: items over the ontology, the dashboards,
// the applications (the server's one application service), the notebooks
// and entity resolution; publishing asks each source's own read rule, and
// the "/marketplace/items" routes.
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/caldrin/marketplace/marketplace.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::server {

class Server;

// `object_read` is the object read check of the program's object queries
// (the caller's id under semantic::CtxUserIDKey).
std::shared_ptr<marketplace::Service> BuildMarketplace(Server& s, semantic::AuthorizeObjectFunc object_read);

void RegisterMarketplaceWiring(http::RouterGroup& authed, std::shared_ptr<marketplace::Service> svc);

}  // namespace vantri::caldrin::server
