// Adapters between the server and the ingestion package: the service over
// the platform database with the master key of the accepted signing key,
// and its routes behind the server's gates and read filter.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::server {

class Server;

// The ingestion service of the server: its tables migrated, batches an
// earlier process left "running" closed "failed".
Result<std::shared_ptr<fusion::FusionService>> BuildFusion(const ctx::Context& bg, Server& s);

// The ingestion routes on the signed-in group, with the administrator
// gate, the access-policy checks and the classification read filter.
void RegisterFusionRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
