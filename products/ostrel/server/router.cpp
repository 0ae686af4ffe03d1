// The route table of the ostrel program: middleware, the public,
// authenticated and administrator groups, the server's own routes and the
// routes of the domain packages.
#include <utility>

#include "platform/audit/archive_job.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/cdc/cdc.h"
#include "platform/http/context.h"
#include "platform/http/request_log.h"
#include "platform/http/router.h"
#include "platform/llm/handlers.h"
#include "platform/notify/notify.h"
#include "platform/rbac/rbac.h"
#include "platform/task/routes.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/entityextract/service.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/knowledge/handler.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/monitoring/prometheus.h"
#include "products/ostrel/monitoring/service.h"
#include "products/ostrel/feedback/service.h"
#include "products/ostrel/feishu/bindings.h"
#include "products/ostrel/nlq/chart.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/ontology/service.h"
#include "products/ostrel/orchestration/handler.h"
#include "products/ostrel/prompt/handler.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/tools/handler.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/agent/handler.h"
#include "products/ostrel/workflow/handler.h"

namespace vantri::ostrel::server {

namespace {

// Writes the answer and aborts, so that neither later guards nor the handler run. It returns void,
// which lets the middleware below leave with "return replyAuthError(...)" in one statement.
void replyAuthError(http::Context& c, int status, const char* code, const char* message) {
  c.AbortWithJSON(status, Json{{"code", code}, {"error", message}});
}

}  // namespace

// Has three outcomes that callers must keep apart: an error when the check itself failed, an empty
// optional when the token is not admitted, and the caller otherwise. A server without its security
// service or user states admits nobody.
Result<std::optional<auth::Caller>> Server::tokenCaller(const ctx::Context& c, const std::string& token) {
  if (!securityService || !userStates) return std::optional<auth::Caller>();
  return auth::AdmitToken(c, *securityService, *userStates, token);
}

// The token's user as stored now decides: a deleted or locked user is
// refused, and the stored roles (not the token's claims) go into the
// request, so every later administrator decision reads them.
void Server::authMiddleware(http::Context& c) {
  const std::string header = c.Header("Authorization");
  if (header.empty()) return replyAuthError(c, 401, "AUTH_ERROR", "missing authorization header");
  // The prefix is matched exactly and is seven characters long with its blank: "Bearer abc" gives
  // "abc". A header without the prefix is taken whole as the token.
  const std::string token = header.starts_with("Bearer ") ? header.substr(7) : header;
  auto caller = tokenCaller(c, token);
  // A failed check answers 500 and not 401, since it says nothing about the token and the client
  // should not discard it. The cause goes to the log, and the client gets a fixed text.
  if (!caller) {
    logger.Error(c, "Failed to read the token's user", {{"error", ErrorText(caller.error())}});
    return replyAuthError(c, 500, "INTERNAL_SERVER_ERROR", "Internal server error");
  }
  // The first level of caller is the Result, checked above. This second one is the optional, empty
  // for a token that was not admitted.
  if (!*caller) return replyAuthError(c, 401, "AUTH_ERROR", "invalid token");
  // The caller is moved into one shared, constant object. The request keeps it alive, so the raw
  // pointer from currentCaller stays valid while the request is handled.
  auto admitted = std::make_shared<const auth::Caller>(std::move(**caller));
  c.Set(std::string(ctx::kUserID), admitted->UserID);
  c.Set(std::string(ctx::kUsername), admitted->Username);
  c.Set(std::string(ctx::kRoles), admitted->Roles);
  // The type is spelled out because std::any gives a value back only under the exact type it was
  // stored with, and currentCaller asks for shared_ptr<const auth::Caller>.
  c.Set(std::string(kCallerKey), std::shared_ptr<const auth::Caller>(admitted));
}

// Must run after authMiddleware, which stores the caller. Without a stored caller the answer is
// 403, the same as for a user who is no administrator.
void Server::adminMiddleware(http::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  if (!caller || !caller->Admin) return replyAuthError(c, 403, "AUTHZ_ERROR", "admin role required");
}

// Builds the whole router in one pass: middleware first, then the groups with their guards, the
// server's own routes, the domain packages and last the marks for slow routes. Most packages
// depend on an optional service, and when that is null their routes are not registered at all.
std::unique_ptr<http::Router> Server::setupRouter() {
  auto r = std::make_unique<http::Router>();
  // The callback supplies a 500 answer with a fixed text, so no inner error detail reaches the
  // client that way.
  r->Use(http::RequestLogger(logger, [](http::Context& c) {
    c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", "internal server error"}});
  }));
  if (promRegistry) r->Use(promRegistry->Middleware());

  if (healthChecker) {
    // Health and metrics routes sit on the router itself and not in a guarded group, so that
    // monitoring can call them without a token.
    r->GET("/health", healthChecker->Handle());
    r->GET("/health/live", healthChecker->Live());
    r->GET("/health/ready", healthChecker->Ready());
    r->GET("/api/health", healthChecker->Handle());
  }
  if (promRegistry) r->GET("/metrics", promRegistry->Handler());

  // These closures, like those from bind, hold the bare this pointer. The server must therefore
  // outlive the router returned here.
  auto auth = [this](http::Context& c) { authMiddleware(c); };
  auto admin_only = [this](http::Context& c) { adminMiddleware(c); };
  auto& api = r->Group("/api/v1");
  auto& authed = api.Group("", {auth});
  // The order of the guards matters: adminMiddleware reads the caller that authMiddleware stores.
  // Turned around, it would find none and answer 403 even to administrators. The empty path adds
  // guards without changing the prefix.
  auto& admin = api.Group("", {auth, admin_only});
  // Turns a member function of Server into a route handler. The pointer h is captured by value,
  // because the parameter is gone once bind returns.
  auto bind = [this](void (Server::*h)(http::Context&)) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };

  // Registered on api and not on authed, so no guard runs before these three handlers. Login and
  // registration have to work for callers who have no token yet.
  api.POST("/auth/login", bind(&Server::handleLogin));
  api.POST("/auth/register", bind(&Server::handleRegister));
  api.POST("/admin/shutdown", bind(&Server::handleShutdown));

  authed.GET("/datasources", bind(&Server::handleListDataSources));
  // The server connects to a host or opens a file of the caller's choosing:
  // administrators only.
  admin.POST("/datasources", bind(&Server::handleCreateDataSource));
  authed.GET("/datasources/:id", bind(&Server::handleGetDataSource));
  admin.PUT("/datasources/:id", bind(&Server::handleUpdateDataSource));
  admin.DELETE("/datasources/:id", bind(&Server::handleDeleteDataSource));
  admin.POST("/datasources/:id/test", bind(&Server::handleTestDataSource));
  // It connects to the data source and rewrites the catalogue every
  // user's questions read: the data source write rule.
  admin.POST("/datasources/:id/import-metadata", bind(&Server::handleImportMetadata));
  authed.GET("/me", bind(&Server::handleMe));
  authed.POST("/chat", bind(&Server::handleChat));
  authed.GET("/scheduler/jobs", bind(&Server::handleListSchedulerJobs));
  authed.GET("/scheduler/jobs/:name/runs", bind(&Server::handleListSchedulerRuns));
  admin.GET("/audit/logs", bind(&Server::handleAuditLogs));
  admin.GET("/ai-audit", bind(&Server::handleAIDecisionAudit));

  admin.GET("/users", bind(&Server::handleListUsers));
  admin.POST("/users", bind(&Server::handleCreateUser));
  admin.GET("/users/:id", bind(&Server::handleGetUser));
  admin.PUT("/users/:id", bind(&Server::handleUpdateUser));
  admin.DELETE("/users/:id", bind(&Server::handleDeleteUser));
  admin.GET("/users/:id/roles", bind(&Server::handleGetUserRoles));
  admin.POST("/users/:id/roles", bind(&Server::handleAssignUserRole));
  admin.DELETE("/users/:id/roles/:roleId", bind(&Server::handleRemoveUserRole));
  admin.POST("/users/:id/password", bind(&Server::handleResetPassword));
  admin.PUT("/users/:id/lock", bind(&Server::handleSetUserLock));
  admin.GET("/roles", bind(&Server::handleListRoles));
  admin.POST("/roles", bind(&Server::handleCreateRole));
  admin.GET("/roles/:id", bind(&Server::handleGetRole));
  admin.PUT("/roles/:id", bind(&Server::handleUpdateRole));
  admin.DELETE("/roles/:id", bind(&Server::handleDeleteRole));
  admin.GET("/roles/:id/permissions", bind(&Server::handleGetRolePermissions));
  admin.PUT("/roles/:id/permissions", bind(&Server::handleUpdateRolePermissions));
  admin.GET("/permissions", bind(&Server::handleListPermissions));
  admin.GET("/settings", bind(&Server::handleListSettings));
  admin.PUT("/settings", bind(&Server::handleUpsertSetting));
  admin.GET("/settings/:key", bind(&Server::handleGetSetting));
  admin.DELETE("/settings/:key", bind(&Server::handleDeleteSetting));
  admin.GET("/feishu/status", bind(&Server::handleFeishuStatus));
  admin.POST("/feishu/push", bind(&Server::handleFeishuPush));
  admin.GET("/email/status", bind(&Server::handleEmailStatus));
  admin.POST("/email/test", bind(&Server::handleEmailTest));
  admin.POST("/shutdown-products", bind(&Server::handleShutdownProducts));
  authed.GET("/oag/actions/runs/:id", bind(&Server::handleOAGActionRunStatus));
  admin.POST("/oag/actions/:name/validate", bind(&Server::handleOAGActionValidate));
  admin.POST("/oag/actions/:name/execute", bind(&Server::handleOAGActionExecute));

  // Domain packages, in this order.
  if (dslEngine) nlq::RegisterDSLRoutes(authed, dslEngine, logger, roleGuard);
  // The knowledge handler serves both groups and gets a callback that tells administrators from
  // other users within a route. A request without a caller counts as no administrator.
  if (knowledgeService) {
    auto h = std::make_shared<knowledge::Handler>(knowledgeService, logger, [](const http::Context& c) {
      const auth::Caller* caller = currentCaller(c);
      return caller && caller->Admin;
    });
    // A middleware that does nothing when called. Its purpose is the capture: the copy of the
    // shared pointer stored with each group keeps the handler alive after this block has dropped
    // its own.
    auto keep = [h](http::Context&) {};
    h->RegisterRoutes(authed.Group("", {keep}), admin.Group("", {keep}));
  }
  if (cdcDetector) cdc::RegisterRoutes(authed, admin, *cdcDetector);
  if (schemaaiSvc) schemaai::RegisterRoutes(authed, admin, schemaaiSvc);
  // Routes that call the model or read a data source for the caller keep
  // the role rule of chat (roleGuard).
  if (entityService) entityextract::RegisterRoutes(authed, admin.Group("", {roleGuard}), entityService);
  // Passing roleGuard as an argument leaves it to the package which routes ask for a role.
  // Wrapping a group in it, as for entityService, puts the rule on each route registered there.
  if (decisionService) decision::RegisterRoutes(authed, decisionService, roleGuard);
  // The handler that starts a run is a member of Server and is handed to the package through bind,
  // which otherwise registers its routes below /evaluation.
  if (evaluationService)
    evaluation::RegisterRoutes(admin.Group("/evaluation", {roleGuard}), evaluationService,
                               bind(&Server::handleRunEvaluation));
  if (taskMgr) task::RegisterRoutes(authed, taskMgr);
  if (auditArchiveJob) audit::RegisterRoutes(authed, *auditArchiveJob);
  if (conversationMemory)
    nlq::RegisterMemoryRoutes(authed, conversationMemory, [](const http::Context& c) {
      const auth::Caller* caller = currentCaller(c);
      return caller && caller->Admin;
    });
  if (notifyHub) notify::RegisterRoutes(admin, notifyHub);
  if (ragService) nlq::RegisterRAGRoutes(authed, admin, ragService, dataSourceSvc, logger, roleGuard);
  // The handler is a temporary that is destroyed at the end of this statement. Routes may
  // therefore hold on to the service but never to the handler itself. The same holds for the
  // security handler two lines below.
  if (ontologyService) ontology::Handler(ontologyService).RegisterRoutes(authed, admin);
  // Here the handler is passed as a shared pointer, which the registered routes can hold
  // themselves, so no extra keep middleware is set up.
  if (promptService) prompt::Handler::RegisterRoutes(admin, std::make_shared<prompt::Handler>(promptService, logger));
  if (securitySvc) ostrel::security::Handler(securitySvc, logger).RegisterRoutes(authed, admin);
  if (llmGateway) {
    auto h = llm::NewHandler(llmGateway, llmRepo, db, llmMasterKey, logger);
    // The handler lives as long as its routes: both groups hold it.
    auto keep = [h](http::Context&) {};
    h->RegisterRoutes(authed.Group("", {keep}), admin.Group("", {keep}), roleGuard);
  }
  // Tool routes need the registry as well as the executor; with only one of them none are
  // registered.
  if (toolRegistry && toolExecutor) {
    auto h = std::make_shared<tools::Handler>(db, toolRegistry, toolExecutor, logger, actionRefValidator);
    auto keep = [h](http::Context&) {};
    h->RegisterRoutes(authed.Group("", {keep}), admin.Group("", {keep}));
  }
  if (workflowService) {
    // Takes two callbacks: the first tells administrators, the second supplies the caller's token
    // context for the request.
    auto h = std::make_shared<workflow::Handler>(
        workflowService, logger,
        [](const http::Context& c) {
          const auth::Caller* caller = currentCaller(c);
          return caller && caller->Admin;
        },
        [](const http::Context& c) { return callerTokenContext(c); });
    auto keep = [h](http::Context&) {};
    // The third group is built from api and has no authentication, since the webhook route is
    // called without a user token. It still carries keep, because its route uses the same handler.
    h->RegisterRoutes(authed.Group("", {keep}), admin.Group("", {keep}), api.Group("", {keep}), roleGuard);
  }
  if (automationService) {
    // A local object that is gone at the end of the block, so the routes it registers must not
    // refer back to it.
    automation::Handler h(automationService);
    h.RegisterRoutes(authed.Group("/automation"), admin.Group("/automation"));
  }
  if (agentService) {
    // There is no administrator group for agent tasks. All routes go to authed, and the callback
    // lets the handler recognize an administrator there.
    auto h = agent::NewHandler(agentService, [](const http::Context& c) {
      const auth::Caller* caller = currentCaller(c);
      return caller && caller->Admin;
    }, logger);
    auto keep = [h](http::Context&) {};
    h->RegisterRoutes(authed.Group("", {keep}), roleGuard);
  }
  if (orchestrationService) {
    auto h = std::make_shared<orchestration::Handler>(orchestrationService, logger, [](const http::Context& c) {
      const auth::Caller* caller = currentCaller(c);
      return caller && caller->Admin;
    });
    auto keep = [h](http::Context&) {};
    // The package applies roleGuard to selected routes: starting an orchestration needs a role,
    // while listing them is open to a signed-in caller without one.
    h->RegisterRoutes(authed.Group("", {keep}), admin.Group("", {keep}), roleGuard);
  }
  if (monitoringService)
    monitoring::Handler::RegisterRoutes(
        authed, std::make_shared<monitoring::Handler>(monitoringService, logger, [](const http::Context& c) {
          const auth::Caller* caller = currentCaller(c);
          return caller && caller->Admin;
        }));
  if (feedbackService)
    feedback::Handler::RegisterRoutes(authed, admin, std::make_shared<feedback::Handler>(feedbackService, logger));
  // Feishu users bound to suite users.
  feishu::BindingHandler::RegisterRoutes(admin, std::make_shared<feishu::BindingHandler>(db, logger));
  // Goes on the router itself, outside the guarded groups, so the API document can be read without
  // signing in.
  RegisterDocsRoutes(*r);

  // Routes that wait on outside systems (databases of data sources, mail,
  // the chat bot, model providers, the other products) run on the server's
  // pool for them, so that health checks and reads keep answering.
  static constexpr std::pair<const char*, const char*> kWaitingRoutes[] = {
      {"POST", "/api/v1/datasources/:id/test"},
      {"POST", "/api/v1/datasources/:id/import-metadata"},
      {"POST", "/api/v1/email/test"},
      {"POST", "/api/v1/feishu/push"},
      {"POST", "/api/v1/shutdown-products"},
      {"POST", "/api/v1/cdc/watchers/:id/poll"},
      {"POST", "/api/v1/notify/send"},
      {"POST", "/api/v1/llm/chat"},
      {"POST", "/api/v1/llm/stream"},
      {"POST", "/api/v1/chat"},
      {"POST", "/api/v1/rag/retrieve"},
      {"POST", "/api/v1/rag/index/rebuild"},
      {"POST", "/api/v1/dsl/generate"},
      {"POST", "/api/v1/datasources/:id/infer-relationships"},
      {"GET", "/api/v1/oag/actions/runs/:id"},
      {"POST", "/api/v1/oag/actions/:name/validate"},
      {"POST", "/api/v1/oag/actions/:name/execute"},
  };
  // Runs after the registrations above. The patterns are full ones, with the group's prefix and
  // the parameter names as registered: "/datasources/:id/test" in the admin group is
  // "/api/v1/datasources/:id/test" here.
  for (const auto& [method, pattern] : kWaitingRoutes) r->MarkBlocking(method, pattern);
  return r;
}

}  // namespace vantri::ostrel::server
