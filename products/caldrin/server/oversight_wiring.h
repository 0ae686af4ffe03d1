// The attribute-based policy and audit routes over the server's security
// and audit services, with the server's administrator check.
#pragma once

#include "platform/http/router.h"

namespace vantri::caldrin::server {

class Server;

void RegisterOversightWiring(http::RouterGroup& authed, Server& s);

}  // namespace vantri::caldrin::server
