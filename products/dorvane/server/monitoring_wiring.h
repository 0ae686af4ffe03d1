// Health checks and configuration in the program: the monitoring service
// with its probe loop and routes, and the template renderer, the secret
// manager and their routes.
#pragma once

namespace vantri::http {
class Router;
class RouterGroup;
}  // namespace vantri::http

namespace vantri::dorvane::server {

class Server;

// Builds the monitoring service and its routes' handler.
void wireMonitoring(Server& s);
// Mounts the monitoring routes behind their permissions; the probe route
// waits on the probe.
void mountMonitoring(Server& s, http::Router& r, http::RouterGroup& api, http::RouterGroup& authed);
// Starts the 30-second probe loop; stopMonitoring ends it and waits for the
// pass under way.
void startMonitoring(Server& s);
void stopMonitoring(Server& s);

}  // namespace vantri::dorvane::server
