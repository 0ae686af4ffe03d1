// The server and the stream rules: one rule service over the program's
// change-capture bus, its collaborators (the action executor, the sync and
// quality services, the audit service, a notification hub with the in-app
// channel "internal" and the channel "email"), the write-back identity (the
// rule's stored creator, refused when gone or locked), and the routes: the
// change-capture routes as their package registers them and the
// "/stream/rules" routes for administrators.
#pragma once

#include <memory>

#include "platform/cdc/cdc.h"
#include "platform/http/router.h"
#include "products/caldrin/stream/stream.h"

namespace vantri::caldrin::server {

class Server;

// Built after the change capture; Start failures are logged and ignored
// (rules subscribe as they are created or updated).
std::shared_ptr<stream::Service> BuildStreamService(Server& s, std::shared_ptr<cdc::EventBus> bus);

// The user a bus-driven write-back of the rule runs as.
Result<stream::WritebackIdentity> resolveWritebackIdentity(Server& s, const ctx::Context& c,
                                                           const stream::StreamRule& rule);

void RegisterStreamWiring(http::RouterGroup& authed, http::RouterGroup& admin, Server& s);

}  // namespace vantri::caldrin::server
