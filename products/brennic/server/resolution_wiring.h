// Adapters between the server and the entity-resolution package: the
// resolver over the platform database and the graph store, with the
// language-model gateway as its classifier when a model key is configured,
// and its routes behind the server's access checks and read filters.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/brennic/resolution/resolver.h"

namespace vantri::brennic::server {

class Server;

// The resolver of the server: its tables migrated; jobs a gone process left
// "running" are closed "failed", at start and at every recovery pass.
Result<std::shared_ptr<resolution::Resolver>> BuildResolution(const ctx::Context& bg, Server& s);

// The resolution routes on the signed-in group.
void RegisterResolutionRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
