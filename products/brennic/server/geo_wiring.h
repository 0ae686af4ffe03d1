// Adapters between the server and the geo package: the service over the
// platform database, the demonstration features, and the fifteen map routes
// behind the access-policy checks.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "products/brennic/geo/service.h"

namespace vantri::brennic::server {

class Server;

std::shared_ptr<geo::GeoService> BuildGeo(Server& s);

// When geo_features holds no row, creates the six demonstration features
// through the service; the first failure is returned. The number of
// features afterwards.
Result<int64_t> seedGeo(const ctx::Context& c, geo::GeoService& svc, const db::Database& db);

// The map routes on the signed-in group.
void RegisterGeoRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
