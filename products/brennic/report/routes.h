// The twenty report routes under "/reports": signed-in callers see, export,
// change and delete the reports MayOpenReport opens to them (another's
// answers as a missing one), snapshots as their own read filter shows them;
// writes also behind the access-policy check of resource "report".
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
  // The caller's read filter of graph nodes and of the entities that map
  // features and timeline events name; empty: none.
  std::function<ReaderView(http::Context&)> view{};
  // Whether the caller is an administrator; empty: nobody is.
  std::function<bool(http::Context&)> is_admin{};
};

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ReportService> svc, RouteOptions options);

}  // namespace vantri::brennic::report
