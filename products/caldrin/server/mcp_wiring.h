// The server and the MCP endpoint: built from `caldrin.mcp.*` over the
// program's services, and POST "/mcp" on the signed-in group while it is on.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/mcp/mcp.h"

namespace vantri::config {
struct Config;
}

namespace vantri::caldrin::server {

class Server;

// The MCP server over the services `s` holds, or none while
// `caldrin.mcp.enabled` is off or a service is missing (logged either way;
// start-up goes on).
std::shared_ptr<mcp::Server> BuildMCP(const config::Config& cfg, const Server& s);

// POST "/mcp" (4 MiB bodies) when `srv` exists, and GET "/mcp" answering
// 405 with `Allow: POST`. Tools run as the admitted
// caller; an API key as its owner, with the owner's stored name.
void RegisterMCPWiring(http::RouterGroup& authed, std::shared_ptr<mcp::Server> srv);

}  // namespace vantri::caldrin::server
