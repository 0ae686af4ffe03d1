// The twenty report routes under "/reports": signed-in reads and exports;
// writes behind the access-policy check of resource "report".
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::report {

struct RouteOptions {
  // The check of a writing route (resource, action); empty: none.
  envelope::GuardFactory guard{};
  // The caller's read filter of graph nodes; empty: none.
  std::function<NodeView(http::Context&)> view{};
};

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ReportService> svc, RouteOptions options);

}  // namespace vantri::brennic::report
