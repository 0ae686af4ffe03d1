// Every route of the program, as NewServer builds the router, with the group
// it must be in: its own guards run for an anonymous caller, a signed-in
// user and an administrator.
#include "products/brennic/server/handler_testing.h"
#include "testing/route_table.h"

namespace vantri::brennic::server {
namespace {

using vantri::testing::Access;

const std::vector<vantri::testing::RouteAccess>& BrennicRouteTable() {
  constexpr Access P = Access::kPublic, S = Access::kSignedIn, A = Access::kAdmin;
  static const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health", P},
      {"GET", "/api/health", P},
      {"GET", "/metrics", P},
      {"GET", "/api/docs", P},
      {"GET", "/api/docs/ui", P},
      {"GET", "/api/docs/ui/assets/*file", P},
      {"POST", "/api/v1/auth/login", P},
      {"POST", "/api/v1/auth/register", P},
      {"POST", "/api/v1/auth/refresh", P},
      // Public: the handler checks the administrator token itself.
      {"POST", "/api/v1/admin/shutdown", P},

      {"POST", "/api/v1/auth/logout", S},
      {"GET", "/api/v1/auth/me", S},
      {"GET", "/api/v1/audit/verify", S},
      {"GET", "/api/v1/graph/nodes", S},
      {"POST", "/api/v1/graph/nodes", S},
      {"GET", "/api/v1/graph/nodes/:id", S},
      {"DELETE", "/api/v1/graph/nodes/:id", S},
      {"POST", "/api/v1/graph/edges", S},
      {"DELETE", "/api/v1/graph/edges/:id", S},
      {"GET", "/api/v1/graph/stats", S},
      {"GET", "/api/v1/graph/nodes/:id/neighbors", S},
      {"POST", "/api/v1/graph/nodes/merge", S},
      {"GET", "/api/v1/graph/subgraph", S},

      {"GET", "/api/v1/analysis/graph/expand", A},
      {"GET", "/api/v1/analysis/graph/path", A},
      {"GET", "/api/v1/analysis/graph/centrality", A},
      {"GET", "/api/v1/analysis/graph/community", A},
      {"GET", "/api/v1/analysis/graph/pagerank", A},
      {"GET", "/api/v1/analysis/graph/closeness", A},
      {"GET", "/api/v1/analysis/graph/label-propagation", A},
      {"GET", "/api/v1/analysis/graph/scc", A},
      {"GET", "/api/v1/analysis/graph/subgraph", A},
      {"GET", "/api/v1/analysis/graph/stats", A},
      {"POST", "/api/v1/analysis/graph/partition", A},
      {"GET", "/api/v1/analysis/graph/partitions", A},
      {"POST", "/api/v1/analysis/graph/temporal/subgraph", A},
      {"POST", "/api/v1/analysis/graph/temporal/trend", A},
      {"POST", "/api/v1/analysis/graph/temporal/path", A},

      // The task routes answer each caller their own tasks.
      {"GET", "/api/v1/tasks", S},
      {"GET", "/api/v1/tasks/:id", S},
      {"POST", "/api/v1/tasks/:id/cancel", S},

      {"GET", "/api/v1/access-policies", S},
      {"GET", "/api/v1/access-policies/:id", S},
      {"POST", "/api/v1/access-policies/evaluate", S},
      {"GET", "/api/v1/access-policies/traces", S},
      {"POST", "/api/v1/access-policies", A},
      {"PUT", "/api/v1/access-policies/:id", A},
      {"DELETE", "/api/v1/access-policies/:id", A},

      {"GET", "/api/v1/ops/health", S},
      {"GET", "/api/v1/ops/backups", S},
      // A backup copies the whole database (every user's rows, password
      // hashes): running one and setting the schedule are for administrators.
      {"POST", "/api/v1/ops/backups", A},
      {"GET", "/api/v1/ops/backups/:id", S},
      {"GET", "/api/v1/ops/schedule", S},
      {"PUT", "/api/v1/ops/schedule", A},

      {"GET", "/api/v1/cdc/watchers", S},
      {"POST", "/api/v1/cdc/watchers", A},
      {"PUT", "/api/v1/cdc/watchers/:id", A},
      {"DELETE", "/api/v1/cdc/watchers/:id", A},
      {"POST", "/api/v1/cdc/watchers/:id/poll", A},
      // Change events carry rows of the sources: administrators, as the
      // platform's change-capture routes register them.
      {"GET", "/api/v1/cdc/events", A},

      // Sources make the server open files and connect to databases: they
      // and the batch controls are for administrators.
      {"GET", "/api/v1/ingestion/sources", A},
      {"POST", "/api/v1/ingestion/sources", A},
      {"GET", "/api/v1/ingestion/sources/:id", A},
      {"PUT", "/api/v1/ingestion/sources/:id", A},
      {"DELETE", "/api/v1/ingestion/sources/:id", A},
      {"POST", "/api/v1/ingestion/sources/:id/run", A},
      {"POST", "/api/v1/ingestion/batches/:id/pause", A},
      {"POST", "/api/v1/ingestion/batches/:id/resume", A},
      // What the sources read in: administrators and holders of the
      // ingestion read permission.
      {"GET", "/api/v1/ingestion/batches", A},
      {"GET", "/api/v1/ingestion/batches/:id", A},
      {"GET", "/api/v1/ingestion/batches/:id/progress", A},
      {"GET", "/api/v1/ingestion/entities", A},

      // Graph mappings: the reads for every signed-in user; suggest, save
      // and map-to-graph connect to the source database (map-to-graph can
      // also run an ingestion): administrators.
      {"GET", "/api/v1/ingestion/graph-mappings", S},
      {"GET", "/api/v1/ingestion/sources/:id/graph-mapping", S},
      {"PUT", "/api/v1/ingestion/sources/:id/graph-mapping", A},
      {"POST", "/api/v1/ingestion/sources/:id/map-to-graph", A},
      {"GET", "/api/v1/ingestion/sources/:id/mapping-suggest", A},

      // Entity resolution: signed-in users; writes carry the access-policy
      // checks, review actions the read filter of the entities they name.
      {"POST", "/api/v1/resolution/jobs", S},
      {"POST", "/api/v1/resolution/jobs/:id/run", S},
      {"GET", "/api/v1/resolution/jobs", S},
      {"GET", "/api/v1/resolution/jobs/:id", S},
      {"GET", "/api/v1/resolution/jobs/:id/clusters", S},
      {"GET", "/api/v1/resolution/jobs/:id/pairs", S},
      {"GET", "/api/v1/resolution/jobs/:id/stats", S},
      {"GET", "/api/v1/resolution/reviews", S},
      {"POST", "/api/v1/resolution/reviews/:id/confirm", S},
      {"POST", "/api/v1/resolution/reviews/:id/reject", S},
      {"POST", "/api/v1/resolution/reviews/:id/split", S},

      // The event log names nodes, sources and entities whatever a
      // reader's policies hide: administrators.
      {"GET", "/api/v1/event-log", A},

      // Timeline and map: signed-in users; writes carry the access-policy
      // checks of "timeline.event", "geo.feature" and "geo.layer".
      {"GET", "/api/v1/timeline/events", S},
      {"POST", "/api/v1/timeline/events", S},
      {"GET", "/api/v1/timeline/events/range", S},
      {"GET", "/api/v1/timeline/events/:id", S},
      {"PUT", "/api/v1/timeline/events/:id", S},
      {"DELETE", "/api/v1/timeline/events/:id", S},
      {"GET", "/api/v1/timeline/aggregate", S},
      {"GET", "/api/v1/timeline/forecast", S},
      {"GET", "/api/v1/timeline/periods", S},
      {"GET", "/api/v1/timeline/compare", S},
      {"GET", "/api/v1/map/features", S},
      {"POST", "/api/v1/map/features", S},
      {"GET", "/api/v1/map/features/bbox", S},
      {"GET", "/api/v1/map/features/radius", S},
      {"GET", "/api/v1/map/features/:id", S},
      {"PUT", "/api/v1/map/features/:id", S},
      {"DELETE", "/api/v1/map/features/:id", S},
      {"GET", "/api/v1/map/aggregate/regions", S},
      {"GET", "/api/v1/map/heatmap", S},
      {"GET", "/api/v1/map/trajectory/:entity_id", S},
      {"GET", "/api/v1/map/layers", S},
      {"POST", "/api/v1/map/layers", S},
      {"GET", "/api/v1/map/layers/:id", S},
      {"PUT", "/api/v1/map/layers/:id", S},
      {"DELETE", "/api/v1/map/layers/:id", S},
      // Pattern detection: signed-in users; writes carry the access-policy
      // checks.
      {"GET", "/api/v1/patterns/rules", S},
      {"POST", "/api/v1/patterns/rules", S},
      {"GET", "/api/v1/patterns/rules/:id", S},
      {"PUT", "/api/v1/patterns/rules/:id", S},
      {"DELETE", "/api/v1/patterns/rules/:id", S},
      {"POST", "/api/v1/patterns/rules/:id/evaluate", S},
      {"POST", "/api/v1/patterns/rules/:id/test", S},
      {"POST", "/api/v1/patterns/rules/:id/transition", S},
      {"POST", "/api/v1/patterns/rules/:id/toggle", S},
      {"POST", "/api/v1/patterns/evaluate-all", S},
      {"GET", "/api/v1/patterns/hits", S},
      {"POST", "/api/v1/patterns/hits/:id/acknowledge", S},
      {"POST", "/api/v1/patterns/hits/:id/resolve", S},
      {"GET", "/api/v1/patterns/alerts", S},
      {"POST", "/api/v1/patterns/alerts/:id/acknowledge", S},
      {"POST", "/api/v1/patterns/alerts/:id/resolve", S},
      // Intelligence reports: writes behind the check of "report".
      {"GET", "/api/v1/reports", S},
      {"POST", "/api/v1/reports", S},
      {"GET", "/api/v1/reports/templates", S},
      {"POST", "/api/v1/reports/generate", S},
      {"POST", "/api/v1/reports/from-template", S},
      {"GET", "/api/v1/reports/:id", S},
      {"PUT", "/api/v1/reports/:id", S},
      {"DELETE", "/api/v1/reports/:id", S},
      {"POST", "/api/v1/reports/:id/publish", S},
      {"POST", "/api/v1/reports/:id/archive", S},
      {"GET", "/api/v1/reports/:id/html", S},
      {"GET", "/api/v1/reports/:id/pdf", S},
      {"GET", "/api/v1/reports/:id/docx", S},
      {"POST", "/api/v1/reports/:id/duplicate", S},
      {"GET", "/api/v1/reports/:id/objects", S},
      {"POST", "/api/v1/reports/:id/objects", S},
      {"DELETE", "/api/v1/reports/:id/objects/:object_id", S},
      {"POST", "/api/v1/reports/:id/objects/refresh", S},
      {"GET", "/api/v1/reports/:id/versions", S},
      {"POST", "/api/v1/reports/:id/versions/:version/restore", S},
      // Collaboration: membership checked by the service; writes also pass
      // the check of "collab.project".
      {"GET", "/api/v1/collab/projects", S},
      {"POST", "/api/v1/collab/projects", S},
      {"GET", "/api/v1/collab/projects/:id", S},
      {"PUT", "/api/v1/collab/projects/:id", S},
      {"DELETE", "/api/v1/collab/projects/:id", S},
      {"POST", "/api/v1/collab/projects/:id/archive", S},
      {"GET", "/api/v1/collab/projects/:id/members", S},
      {"POST", "/api/v1/collab/projects/:id/members", S},
      {"PUT", "/api/v1/collab/projects/:id/members/:user_id", S},
      {"DELETE", "/api/v1/collab/projects/:id/members/:user_id", S},
      {"GET", "/api/v1/collab/projects/:id/tasks", S},
      {"POST", "/api/v1/collab/projects/:id/tasks", S},
      {"GET", "/api/v1/collab/tasks/:id", S},
      {"PUT", "/api/v1/collab/tasks/:id", S},
      {"DELETE", "/api/v1/collab/tasks/:id", S},
      {"POST", "/api/v1/collab/tasks/:id/transition", S},
      {"GET", "/api/v1/collab/projects/:id/comments", S},
      {"POST", "/api/v1/collab/projects/:id/comments", S},
      {"DELETE", "/api/v1/collab/comments/:id", S},
      {"GET", "/api/v1/collab/projects/:id/activities", S},
      {"GET", "/api/v1/collab/notifications", S},
      {"POST", "/api/v1/collab/notifications/:id/read", S},
      {"POST", "/api/v1/collab/notifications/read-all", S},
      {"GET", "/api/v1/collab/projects/:id/shared-views", S},
      {"POST", "/api/v1/collab/projects/:id/shared-views", S},
      {"GET", "/api/v1/collab/shared-views/:id", S},
      {"DELETE", "/api/v1/collab/shared-views/:id", S},
      // Live updates: outside the token group, with a token rule of its own.
      {"GET", "/api/v1/ws", S},
      // Linked views (writes behind their checks) and global search.
      {"GET", "/api/v1/views/sessions", S},
      {"POST", "/api/v1/views/sessions", S},
      {"GET", "/api/v1/views/sessions/:id", S},
      {"PUT", "/api/v1/views/sessions/:id", S},
      {"DELETE", "/api/v1/views/sessions/:id", S},
      {"POST", "/api/v1/views/sessions/:id/filter", S},
      {"DELETE", "/api/v1/views/sessions/:id/filter", S},
      {"GET", "/api/v1/views/sessions/:id/linked", S},
      {"POST", "/api/v1/views/links", S},
      {"GET", "/api/v1/views/links", S},
      {"DELETE", "/api/v1/views/links/:id", S},
      {"GET", "/api/v1/search", S},
  };
  return table;
}

class RouteAccessTest : public testing::ServerTest {};

TEST_F(RouteAccessTest, EveryRouteIsInItsGroup) {
  vantri::testing::ExpectRouteAccess(server->Handler(), BrennicRouteTable(),
                                     {.user = "Bearer " + user_token, .admin = "Bearer " + admin_token});
}

}  // namespace
}  // namespace vantri::brennic::server
