// The route table of the brennic program: the engine-wide middleware, the
// public, token and administrator groups, and the routes of every service
// that exists.
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/cdc/cdc.h"
#include "platform/http/request_log.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/log/trace.h"
#include "platform/rbac/rbac.h"
#include "platform/task/routes.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/server/fusion_wiring.h"
#include "products/brennic/server/mapping_wiring.h"
#include "products/brennic/server/resolution_wiring.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/server/timeline_wiring.h"
#include "products/brennic/server/geo_wiring.h"
#include "products/brennic/server/pattern_wiring.h"
#include "products/brennic/server/report_wiring.h"
#include "products/brennic/server/collab_wiring.h"
#include "products/brennic/server/ws_wiring.h"
#include "products/brennic/server/views_wiring.h"
#include "products/brennic/server/search_wiring.h"
#include "products/brennic/server/metrics.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

// Takes the caller's X-Request-ID, trimmed, or makes a new ID when it is missing or blank. The
// same value goes into the context and back in the response header, so a client can match its
// request to the trace.
void traceMiddleware(http::Context& c) {
  std::string id(text::TrimSpace(c.Header("X-Request-ID")));
  if (id.empty()) id = log::NewTraceID();
  c.Set(std::string(ctx::kTraceID), id);
  c.SetHeader("X-Request-ID", id);
}

void healthReply(http::Context& c) { c.JSON(200, Json{{"status", "ok"}, {"service", "vantri-action-brennic"}}); }

// Aborts the request as well as answering it, so later handlers do not run. The void result lets a
// middleware write `return refuse(...)` as its last step.
void refuse(http::Context& c, int status, const char* code, const char* message) {
  c.AbortWithJSON(status, Json{{"code", code}, {"error", message}});
}

}  // namespace

// Falls back to "admin" when there is no configuration or the configured name is empty, so the
// role compared in isAdmin is never blank.
std::string Server::adminRoleName() const {
  return config && !config->App.AdminRoleName.empty() ? config->App.AdminRoleName : "admin";
}

// The token's user as stored now (auth::ResolveCaller): a user of another
// program, a deleted or a locked user is refused; the roles are the stored
// ones, only the suite's service token keeps its signed claims.
void Server::authMiddleware(http::Context& c) {
  const std::string header = c.Header("Authorization");
  // The prefix is matched with its exact case and is 7 characters long. A header of just "Bearer "
  // is refused here, so the substr(7) below always yields at least one character.
  if (!header.starts_with("Bearer ") || header.size() == 7)
    return refuse(c, 401, "AUTH_ERROR", "missing authorization header");
  auto caller = auth::AdmitToken(c, *securityService, *userStates, std::string_view(header).substr(7));
  // The result has two layers: an error means the user could not be read and answers 500, while a
  // success holding no caller means the token was refused and answers 401. The error must be
  // tested first, since only a success may be dereferenced.
  if (!caller) {
    logger.Error(c, "Failed to read the token's user", {{"error", ErrorText(caller.error())}});
    return refuse(c, 500, "INTERNAL_SERVER_ERROR", "Internal server error");
  }
  if (!*caller) return refuse(c, 401, "AUTH_ERROR", "invalid token");
  // From here on CurrentCaller finds the user. isAdmin depends on it, so this middleware has to
  // run before any administrator gate.
  auth::SetCaller(c, std::move(**caller));
}

// Answers false when no caller is set, so an unauthenticated request is never an administrator.
bool Server::isAdmin(const ctx::Context& c) const {
  const auth::Caller* caller = auth::CurrentCaller(c);
  if (!caller) return false;
  // The service token, and a caller without stored state, are judged by the Admin flag. Everyone
  // else is judged by the stored roles, so a role taken away counts even if the token is older.
  if (caller->Service || !caller->State) return caller->Admin;
  return caller->State->HasRole(adminRoleName());
}

// With no caller set this answers 403 and not 401, so it belongs behind authMiddleware.
void Server::adminMiddleware(http::Context& c) {
  if (!isAdmin(c)) return refuse(c, 403, "AUTHZ_ERROR", "admin role required");
}

// Returns a handler that writes an answer only on refusal: the error reply, then Abort. When the
// check passes it leaves the response untouched for the next handler. The handler keeps `this`, so
// the server must outlive the router.
http::Handler Server::abacPEP(std::string resource, std::string action) {
  return [this, resource = std::move(resource), action = std::move(action)](http::Context& c) {
    if (auto st = enforceWrite(c, resource, action); !st) {
      errorResponse(c, st.error());
      c.Abort();
    }
  };
}

std::unique_ptr<http::Router> Server::setupRouter() {
  auto r = std::make_unique<http::Router>();
  // A panic is answered 500 with an empty body.
  r->Use(http::RequestLogger(logger, [](http::Context& c) { c.Data(500, "text/plain; charset=utf-8", ""); }));
  r->Use(traceMiddleware);
  // Without metrics, neither this middleware nor the /metrics route below is registered.
  if (metrics) r->Use([m = metrics](http::Context& c) { m->Middleware(c); });

  r->GET("/health", healthReply);
  r->GET("/api/health", healthReply);
  if (metrics) r->GET("/metrics", [m = metrics](http::Context& c) { m->Expose(c); });

  // Turns a member function into a route handler that calls it on this server.
  auto bind = [this](void (Server::*h)(http::Context&)) { return [this, h](http::Context& c) { (this->*h)(c); }; };
  // Guarded routes: the write guard, then the handler.
  auto guarded = [this, bind](const char* resource, const char* action, void (Server::*h)(http::Context&)) {
    // The guard is called directly here and not as a middleware, so nothing else stops the handler
    // after a refusal: the IsAborted test is what keeps a refused write from running.
    return [pep = abacPEP(resource, action), handler = bind(h)](http::Context& c) {
      pep(c);
      if (!c.IsAborted()) handler(c);
    };
  };
  auto admin_gate = [this](http::Context& c) { adminMiddleware(c); };

  auto& api = r->Group("/api/v1");
  // 2 << 20 is 2 MiB, twice what decodeJSON accepts. A body of 1.5 MiB thus still reaches the
  // handler and gets its usual error reply.
  api.SetBodyLimit(2 << 20);  // decodeJSON answers bodies over 1 MiB itself
  api.POST("/auth/login", bind(&Server::handleLogin));
  api.POST("/auth/register", bind(&Server::handleRegister));
  api.POST("/auth/refresh", bind(&Server::handleRefresh));
  // No guard is attached here because the handler checks the administrator token itself.
  api.POST("/admin/shutdown", bind(&Server::handleShutdown));

  // Everything registered on this group, or on a group made from it, passes authMiddleware first.
  // A route that needs a caller must therefore hang from `tok` and not from `api`.
  auto& tok = api.Group("", {[this](http::Context& c) { authMiddleware(c); }});
  tok.POST("/auth/logout", bind(&Server::handleLogout));
  tok.GET("/auth/me", bind(&Server::handleMe));
  tok.GET("/audit/verify", bind(&Server::handleAuditVerify));

  tok.GET("/graph/nodes", bind(&Server::handleListGraphNodes));
  tok.POST("/graph/nodes", guarded("graph.node", "execute:write", &Server::handleCreateGraphNode));
  tok.GET("/graph/nodes/:id", bind(&Server::handleGetGraphNode));
  tok.DELETE("/graph/nodes/:id", guarded("graph.node", "execute:delete", &Server::handleDeleteGraphNode));
  tok.POST("/graph/edges", guarded("graph.edge", "execute:write", &Server::handleCreateGraphEdge));
  tok.DELETE("/graph/edges/:id", guarded("graph.edge", "execute:delete", &Server::handleDeleteGraphEdge));
  tok.GET("/graph/stats", bind(&Server::handleGraphStats));
  tok.GET("/graph/nodes/:id/neighbors", bind(&Server::handleGraphNeighbors));
  tok.POST("/graph/nodes/merge", guarded("graph.node.merge", "execute:merge", &Server::handleGraphMergeNodes));
  tok.GET("/graph/subgraph", bind(&Server::handleGraphSubgraph));

  // The gate runs after the token check inherited from `tok`, so a missing token gives 401 and an
  // ordinary user 403.
  auto& analysis = tok.Group("/analysis", {admin_gate});
  analysis.GET("/graph/expand", bind(&Server::handleGraphExpand));
  analysis.GET("/graph/path", bind(&Server::handleGraphPath));
  analysis.GET("/graph/centrality", bind(&Server::handleGraphCentrality));
  analysis.GET("/graph/community", bind(&Server::handleGraphCommunity));
  analysis.GET("/graph/pagerank", bind(&Server::handleAnalysisPageRank));
  analysis.GET("/graph/closeness", bind(&Server::handleAnalysisCloseness));
  analysis.GET("/graph/label-propagation", bind(&Server::handleAnalysisLabelPropagation));
  analysis.GET("/graph/scc", bind(&Server::handleAnalysisSCC));
  analysis.GET("/graph/subgraph", bind(&Server::handleAnalysisSubgraph));
  analysis.GET("/graph/stats", bind(&Server::handleAnalysisGraphStats));
  analysis.POST("/graph/partition", bind(&Server::handleGraphPartition));
  analysis.GET("/graph/partitions", bind(&Server::handleListGraphPartitions));
  analysis.POST("/graph/temporal/subgraph", bind(&Server::handleTemporalSubgraph));
  analysis.POST("/graph/temporal/trend", bind(&Server::handleTemporalTrend));
  analysis.POST("/graph/temporal/path", bind(&Server::handleTemporalPath));

  if (taskMgr) task::RegisterRoutes(tok, taskMgr);

  tok.GET("/access-policies", bind(&Server::handleListAccessPolicies));
  tok.GET("/access-policies/:id", bind(&Server::handleGetAccessPolicy));
  tok.POST("/access-policies/evaluate", bind(&Server::handleEvaluateAccessPolicy));
  tok.GET("/access-policies/traces", bind(&Server::handleListAccessTraces));

  // Routes of the token group for administrators only.
  auto& admin_only = tok.Group("", {admin_gate});

  // A backup copies the whole database: running one and setting the
  // schedule are for administrators.
  tok.GET("/ops/health", bind(&Server::handleOpsHealth));
  tok.GET("/ops/backups", bind(&Server::handleOpsBackups));
  // Two checks apply: the group's administrator gate, then the write guard for "ops.backup". An
  // administrator can still be refused by the second.
  admin_only.POST("/ops/backups", guarded("ops.backup", "execute:run", &Server::handleOpsRunBackup));
  tok.GET("/ops/backups/:id", bind(&Server::handleOpsGetBackup));
  tok.GET("/ops/schedule", bind(&Server::handleOpsSchedule));
  admin_only.PUT("/ops/schedule", guarded("ops.backup", "execute:write", &Server::handleOpsUpdateSchedule));

  // Watchers make the server connect to a source: their writes and polls
  // are for administrators.
  if (cdcDetector) cdc::RegisterRoutes(tok, admin_only, *cdcDetector);

  // Shares its path with the policy reads registered on `tok` above. Only the writes go through
  // this group, so reading and evaluating policies stay open to signed-in users.
  auto& policies = tok.Group("/access-policies", {admin_gate});
  policies.POST("", bind(&Server::handleCreateAccessPolicy));
  policies.PUT("/:id", bind(&Server::handleUpdateAccessPolicy));
  policies.DELETE("/:id", bind(&Server::handleDeleteAccessPolicy));

  RegisterFusionRoutes(*this, tok);
  // Takes both groups because mapping reads are for signed-in users, while the calls that reach a
  // source database are for administrators.
  RegisterMappingRoutes(*this, tok, admin_only);
  RegisterResolutionRoutes(*this, tok);
  RegisterEventLogRoutes(*this, tok);
  RegisterTimelineRoutes(*this, tok);
  RegisterGeoRoutes(*this, tok);
  RegisterPatternRoutes(*this, tok);
  // Called whether or not the service exists. The report and resolution functions check for a null
  // service themselves and then add no routes.
  RegisterReportRoutes(*this, tok);
  RegisterCollabRoutes(*this, tok);
  // Gets `api` and not `tok`, so authMiddleware does not run for live updates and their own token
  // rule applies.
  RegisterWebSocketRoutes(*this, api);
  RegisterViewRoutes(*this, tok);
  RegisterSearchRoutes(*this, tok);

  // Registered on the router itself, outside /api/v1, so the documentation needs no token.
  RegisterDocsRoutes(*r);
  return r;
}

}  // namespace vantri::brennic::server
