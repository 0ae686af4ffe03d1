// The demonstration case seeded at every start: a small graph of persons,
// companies and vessels and three access policies, each domain guarded so
// that a second start adds nothing.
#pragma once

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::brennic::graph {
class GraphStore;
}

namespace vantri::brennic::server {

// The counts {"graph_nodes","graph_edges","ingestion_sources","fused_entities",
// "geo_features","timeline_events","pattern_rules","reports","policies"}; the
// domains that are not built yet count 0.
Result<Json> DemoSeed(const ctx::Context& c, const db::Database& db, const log::Logger& logger,
                      graph::GraphStore& store);

inline constexpr const char* kDemoGuardNode = "graph:person:zhangwei";

}  // namespace vantri::brennic::server
