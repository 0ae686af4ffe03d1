// The server and the metrics layer: the metric service with the same access
// checks as the program's object queries, the demo metric model seeded at
// every start, and the "/metrics" routes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/auth/security_service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/metric/routes.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::server {

// The metric service over the platform database and a fresh connector per
// query. Its queries are translated by the program's one object query
// service `queries` (object read check, row- and column-level security and
// the marking check of the caller), whose edit reader `edits` also lays the
// pending edits over simple metrics. The lineage recorder is set by the
// caller once the lineage graph exists.
std::shared_ptr<metric::MetricService> BuildMetricService(db::Database db,
                                                          std::shared_ptr<semantic::ObjectTypeLoader> types,
                                                          std::shared_ptr<semantic::SemanticQueryService> queries,
                                                          semantic::ExecutionProvider connector_for,
                                                          std::shared_ptr<semantic::EditValueReader> edits);

// The entity "sales" over the object type "order" with its time dimension,
// the measures gmv, count and aov and the metrics total_gmv, aov and
// cumulative_gmv. Each is created when no record of its name exists (a
// metric of that name on another entity stays); the first error is returned.
Status SeedDemoMetrics(const ctx::Context& c, const db::Database& db,
                       std::shared_ptr<ontology::OntologyService> types, uint64_t order_type_id,
                       const log::Logger& logger);

class Server;

// The "/metrics" routes with the program's administrator and the object
// type write right ("ontology:<name>:write").
void RegisterMetricWiring(http::RouterGroup& authed, Server& s);
// The same rule for other paths that create metric records (the
// marketplace's installs).
metric::RouteAccess MetricAccess(Server& s);

}  // namespace vantri::caldrin::server
