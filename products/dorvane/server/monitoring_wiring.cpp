/*
 * Ties the monitoring service, its routes and its periodic probe loop to the server, which owns
 * all three. The wire step comes first: mounting dereferences the handler it creates, and starting
 * does nothing while there is no service. Stopping accepts a loop that was never started.
 */
#include "products/dorvane/server/monitoring_wiring.h"

#include <chrono>

#include "platform/http/router.h"
#include "platform/scheduler/scheduler.h"
#include "products/dorvane/monitoring/handler.h"
#include "products/dorvane/monitoring/service.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireMonitoring(Server& s) {
  s.monitoringSvc = monitoring::NewMonitoringService(s.db, s.logger);
  s.monitoringRoutes = monitoring::NewHandler({.db = s.db, .svc = s.monitoringSvc});
}

void mountMonitoring(Server& s, http::Router& r, http::RouterGroup&, http::RouterGroup& authed) {
  s.mountRoutes(authed, s.monitoringRoutes->Routes());
  // These paths carry no group prefix, so it is added to name the route as the router knows it.
  for (const auto& [method, path] : monitoring::Handler::BlockingRoutes())
    r.MarkBlocking(method, authed.Prefix() + path);
}

void startMonitoring(Server& s) {
  if (!s.monitoringSvc) return;
  s.monitoringLoop = monitoring::NewScheduler(s.monitoringSvc);
  // One probe pass per interval for every instance on the database.
  s.monitoringLoop->SetGate(scheduler::IntervalGate(s.db, "dorvane", "monitoring:probe", std::chrono::seconds(30), s.logger));
  // Start follows SetGate so that the first pass is gated too. Loop and gate use the same 30
  // seconds; change them together.
  s.monitoringLoop->Start(ctx::Background(), std::chrono::seconds(30));
}

void stopMonitoring(Server& s) {
  if (s.monitoringLoop) s.monitoringLoop->Stop();
}

}  // namespace vantri::dorvane::server
