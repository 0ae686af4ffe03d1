// The fifteen monitoring routes of the delivery server, under "/api/v1":
// an environment's monitoring settings, health checks (create, list, read,
// edit, delete, enable, disable, probe now, results), the latest status of
// an environment's checks, and a project's dashboards.
//
//   auto h = monitoring::NewHandler({.db = db, .svc = svc});
//   server.mountRoutes(authed, h->Routes());   // each behind RequirePerm(r.Perm)
//
// Project routes rely on the server's project-scope guard; routes addressed
// by a check or dashboard id load it and check the caller's access to its
// project. A check that runs a command or tests a path ("exec", "file")
// names what the server runs or opens: creating one, or changing a check to
// such a type or its settings, needs the administrator.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/monitoring/service.h"

namespace vantri::dorvane::monitoring {

struct HandlerDeps {
  db::Database db;
  std::shared_ptr<MonitoringService> svc;
};

class Handler {
 public:
  explicit Handler(HandlerDeps deps) : d_(std::move(deps)) {}

  // The routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;
  // The routes that wait on a probe: (method, path relative to "/api/v1").
  static std::vector<std::pair<std::string, std::string>> BlockingRoutes();

  void handleGetMonitoringConfig(http::Context& c) const;
  void handleUpdateMonitoringConfig(http::Context& c) const;
  void handleCreateHealthCheck(http::Context& c) const;
  void handleListHealthChecks(http::Context& c) const;
  void handleGetHealthCheck(http::Context& c) const;
  void handleUpdateHealthCheck(http::Context& c) const;
  void handleDeleteHealthCheck(http::Context& c) const;
  void handleEnableHealthCheck(http::Context& c) const;
  void handleDisableHealthCheck(http::Context& c) const;
  void handleProbeHealthCheck(http::Context& c) const;
  void handleListHealthCheckResults(http::Context& c) const;
  void handleHealthStatus(http::Context& c) const;
  void handleListDashboards(http::Context& c) const;
  void handleCreateDashboard(http::Context& c) const;
  void handleDeleteDashboard(http::Context& c) const;

 private:
  // The check of the path's id, once the caller may access its project.
  Result<HealthCheck> accessibleCheck(http::Context& c, uint64_t id) const;
  // The same for the path's id (parsed first).
  Result<HealthCheck> checkOfPath(http::Context& c) const;
  Status checkDashboardAccessible(http::Context& c, uint64_t id) const;
  void handleSetHealthCheckEnabled(http::Context& c, bool enabled) const;

  HandlerDeps d_;
};

std::shared_ptr<Handler> NewHandler(HandlerDeps deps);

// The query parameter "environment_id": a positive decimal, else 400.
Result<uint64_t> parseEnvIDQuery(const http::Context& c);

}  // namespace vantri::dorvane::monitoring
