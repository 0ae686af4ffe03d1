// The fifteen map routes under "/map": signed-in reads; feature and layer
// writes behind the access-policy checks of "geo.feature" and "geo.layer".
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/geo/service.h"

namespace vantri::brennic::geo {

struct RouteOptions {
  // The check of a writing route (resource, action); empty: none.
  envelope::GuardFactory guard{};
  // The read filter of a feature's entity; empty: every feature is shown.
  // Features of hidden entities are left out of lists and read (and
  // written) as missing ones; properties are masked for every caller.
  envelope::EntityFilter entity_visible{};
};

// Mounts the routes on `api` (the signed-in "/api/v1" group); a created
// feature's created_by is the caller's user ID.
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<GeoService> svc, RouteOptions options);

}  // namespace vantri::brennic::geo
