// Adapters between the server and the live-update endpoint: the websocket
// hub, the handler with its token parser and subscription check, the bridge
// of every "alert.created" event to all connections, and GET "/ws".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/brennic/collab/hub.h"
#include "products/brennic/collab/ws_handler.h"
#include "products/brennic/eventbus/eventbus.h"

namespace vantri::brennic::server {

class Server;

// True when the user may read the project (a member in any role).
using ProjectAccess = std::function<bool(const ctx::Context& c, uint64_t project_id, const std::string& user_id)>;

// The hub and the handler, the collaboration service's pushes through the
// hub and its membership as the subscription check (every subscription is
// refused without the service), and the alert bridge on the bus (a failed
// subscription is logged and start-up goes on).
void BuildWebSocket(Server& s);

// The handshake's token as an account stored here (auth::AdmitToken): its
// user id; a token that does not parse, has expired or names no usable
// account is an error.
collab::Handler::UserParser wsTokenParser(Server& s);

// A project id (white space around it aside) that is a positive decimal
// number of a project `access` admits the user to; everything else, an
// empty `access` and any failure of it refuse.
collab::Handler::SubscribeCheck wsSubscribeCheck(ProjectAccess access);

// Pushes {"data": payload, "type": "alert"} to every connection; never fails.
eventbus::Handler alertBridge(std::shared_ptr<collab::Hub> hub);

// GET "/ws" on the "/api/v1" group, outside the token group.
void RegisterWebSocketRoutes(Server& s, http::RouterGroup& api);

}  // namespace vantri::brennic::server
