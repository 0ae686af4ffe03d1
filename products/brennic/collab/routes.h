// The 27 collaboration routes under "/collab" for signed-in users: reads
// rely on the service's membership checks, writes also pass the
// access-policy check of resource "collab.project".
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/collab/service.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::collab {

struct RouteOptions {
  // The check of a writing route (resource, action); empty: none.
  envelope::GuardFactory guard{};
};

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<CollabService> svc, RouteOptions options);

}  // namespace vantri::brennic::collab
