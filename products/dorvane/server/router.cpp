// The route table of the dorvane program: the middleware chain, the health
// and public routes, and the guarded routes of the authenticated group.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>

#include "platform/crypto/hex.h"
#include "platform/http/context.h"
#include "platform/http/request_log.h"
#include "platform/http/router.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/audit.h"
#include "products/dorvane/artifact/handler.h"
#include "products/dorvane/configmgr/handler.h"
#include "products/dorvane/pipeline/handler.h"
#include "products/dorvane/security/handler.h"
#include "products/dorvane/scope/scope.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"
#include "products/dorvane/server/alert_wiring.h"
#include "products/dorvane/server/monitoring_wiring.h"

namespace vantri::dorvane::server {

namespace {

// Upper bound on how much of an error response httpAuditMiddleware searches for a message: of a
// 10000-byte body, the first 4096 bytes are passed on.
constexpr size_t kKeptAnswerBytes = 4096;

// An X-Request-ID sent by the caller is kept unchanged. Otherwise the id is built from the wall
// clock in milliseconds plus two random bytes in hex: 1700000000000 with bytes 0x12 0x34 gives
// "req_17000000000001234". If RAND_bytes fails the suffix is left out, and two requests in the
// same millisecond then get the same id.
void requestIDMiddleware(http::Context& c) {
  std::string id = c.Header("X-Request-ID");
  if (id.empty()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    id = "req_" + std::to_string(ms);
    unsigned char rnd[2];
    if (RAND_bytes(rnd, sizeof rnd) == 1) id += crypto::EncodeHex(std::span<const std::uint8_t>(rnd, sizeof rnd));
  }
  // Stored before Next so that later handlers can read it and the response header is set before
  // they answer. The key must stay equal to the request_id_key given to RequestLogger in
  // setupRouter.
  c.Set("request_id", id);
  c.SetHeader("X-Request-ID", id);
  c.Next();
}

void health(http::Context& c) { c.JSON(200, Json{{"service", "vantri-action-dorvane"}, {"status", "ok"}}); }

}  // namespace

// Folds "the path names no project" into 0, which the guard below takes as nothing to check and
// the audit record stores as its ProjectID.
uint64_t parseProjectScopeID(std::string_view path) { return scope::parseProjectScopeID(path).value_or(0); }

// Runs behind Authn in the authenticated group. Returning without Next lets the request go on;
// only Abort stops the handlers that follow, so a refusal has to write its answer and then abort.
void Server::projectScopeAccessGuard(http::Context& c) {
  const uint64_t project_id = parseProjectScopeID(c.Path());
  if (project_id == 0) return;
  if (auto st = scope::checkProjectAccessible(c, db, project_id); !st) {
    fail(c, st.error());
    return c.Abort();
  }
}

// Writes one audit record per request, after the rest of the chain has run, because the status,
// the response body and whatever inner handlers put in the context exist only then. It uses
// httpAudit without a check, so it may be installed only when that is set, as setupRouter does.
void Server::httpAuditMiddleware(http::Context& c) {
  const std::string path = c.Path();
  // Exact matches on the path: these requests leave no audit record and continue down the chain
  // without Next.
  if (path == "/health" || path == "/api/health" || path == "/api/v1/docs") return;
  // Whole microseconds: what every database keeps.
  const auto arrival = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The steady clock measures the duration, so a change of the system time during the request
  // can't distort it; the system clock serves only for the timestamp.
  const auto start = std::chrono::steady_clock::now();
  c.Next();
  access::DorvaneAuditLog e;
  e.Timestamp = arrival;
  e.UserID = c.GetString(ctx::kUserID);
  e.Username = c.GetString(ctx::kUsername);
  e.ClientIP = c.ClientIP();
  e.UserAgent = c.Header("User-Agent");
  e.Method = c.Method();
  e.Path = path;
  e.QueryParams = access::RedactQuery(c.RawQuery());
  // Three cases: an auditable type is cut to the body limit and then redacted, any other non-empty
  // body is recorded by its length alone, and an empty one leaves RequestBody at its default.
  if (access::isAuditableContentType(c.Header("Content-Type")))
    e.RequestBody = access::RedactBody(std::string_view(c.Body()).substr(0, http::kDefaultBodyLimit));
  else if (!c.Body().empty())
    e.RequestBody = access::BodyLengthOnly(c.Body().size());
  e.StatusCode = c.ResponseStatus();
  e.Action = e.Method + " " + path;
  e.ResourceType = access::auditResourceType(path);
  // The ":id" part of the matched route, so DELETE /api/v1/users/42/roles/7 records "42", not the
  // role.
  e.ResourceID = c.Param("id");
  e.ProjectID = parseProjectScopeID(path);
  e.Result = access::auditResultForStatus(static_cast<int>(e.StatusCode));
  if (e.StatusCode >= 400) {
    const std::string& body = c.ResponseBody();
    e.ErrorMessage = access::auditErrorMessageFromBody(
        static_cast<int>(e.StatusCode), std::string_view(body).substr(0, std::min(body.size(), kKeptAnswerBytes)));
  }
  e.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  httpAudit->Record(c, e);
}

// Gives each route its own empty-prefix group, so the path stays the same while the permission
// check applies to that route alone. The list in guarded_ gets the full path, prefix included.
// Call it after setupRouter has cleared guarded_, or the entry is lost.
void Server::mountRoutes(http::RouterGroup& group, const std::vector<envelope::Route>& routes) {
  for (const auto& route : routes) {
    group.Group("", {access::RequirePerm(accessSvc, route.Perm)}).Handle(route.Method, route.Path, route.Handle);
    guarded_.push_back({route.Method, group.Prefix() + route.Path, route.Perm});
  }
}

// The handlers registered here capture the raw Server pointer, so the Server must outlive the
// returned router.
std::unique_ptr<http::Router> Server::setupRouter() {
  auto r = std::make_unique<http::Router>();
  // Middleware runs in the order of these calls: the request id is assigned before the audit step
  // starts, and both run inside the logger.
  r->Use(http::RequestLogger(logger, http::RequestLogOptions{.request_id_key = "request_id"}));
  r->Use(requestIDMiddleware);
  if (httpAudit) r->Use([this](http::Context& c) { httpAuditMiddleware(c); });

  r->GET("/health", health);
  r->GET("/api/health", health);

  auto bind = [this](void (Server::*h)(http::Context&)) { return [this, h](http::Context& c) { (this->*h)(c); }; };
  auto& api = r->Group("/api/v1");
  // Login and registration are mounted on api rather than authed, since their callers have no
  // credentials to present yet.
  api.POST("/auth/login", bind(&Server::handleLogin));
  api.POST("/auth/register", bind(&Server::handleRegister));
  api.POST("/admin/shutdown", bind(&Server::handleShutdown));
  api.GET("/docs", bind(&Server::handleAPIDocs));

  // Authn comes first so that the project check runs for a caller who is already identified.
  // Routes added to this group get both checks.
  auto& authed = api.Group("", {access::Authn(accessSvc), [this](http::Context& c) { projectScopeAccessGuard(c); }});
  authed.GET("/me", bind(&Server::handleMe));

  struct guarded {
    const char* method;
    const char* path;
    const char* perm;
    void (Server::*handler)(http::Context&);
  };
  // Reading routes ask for a ":read" permission and changing ones for ":write". Giving a user a
  // role or taking it away needs role:write, not user:write, although the path starts with /users.
  static constexpr guarded kRoutes[] = {
      {"GET", "/users", "user:read", &Server::handleListUsers},
      {"POST", "/users", "user:write", &Server::handleCreateUser},
      {"GET", "/users/:id", "user:read", &Server::handleGetUser},
      {"POST", "/users/:id/roles", "role:write", &Server::handleAssignRoleToUser},
      {"DELETE", "/users/:id/roles/:roleId", "role:write", &Server::handleRemoveRoleFromUser},
      {"GET", "/roles", "role:read", &Server::handleListRoles},
      {"POST", "/roles", "role:write", &Server::handleCreateRole},
      {"GET", "/roles/:id", "role:read", &Server::handleGetRole},
      {"GET", "/api-keys", "apikey:read", &Server::handleListAPIKeys},
      {"POST", "/api-keys", "apikey:write", &Server::handleCreateAPIKey},
      {"DELETE", "/api-keys/:id", "apikey:write", &Server::handleDeleteAPIKey},
      {"GET", "/projects", "project:read", &Server::handleListProjects},
      {"POST", "/projects", "project:write", &Server::handleCreateProject},
      {"GET", "/projects/:id/members", "project:read", &Server::handleListProjectMembers},
      {"POST", "/projects/:id/members", "project:write", &Server::handleAddProjectMember},
      {"DELETE", "/projects/:id/members/:memberId", "project:write", &Server::handleRemoveProjectMember},
      {"GET", "/audit-logs", "audit:read", &Server::handleListAuditLogs},
      {"GET", "/audit-logs/summary", "audit:read", &Server::handleAuditSummary},
  };
  // Each route's permission is captured by its own guard, in front of its
  // handler, and kept for the API document.
  guarded_.clear();
  for (const auto& g : kRoutes) {
    authed.Group("", {access::RequirePerm(accessSvc, g.perm)}).Handle(g.method, g.path, bind(g.handler));
    // The prefix is written out here and must match the api group's, or the recorded path would
    // differ from the one served.
    guarded_.push_back({g.method, std::string("/api/v1") + g.path, g.perm});
  }
  // A module whose pointer is null is skipped, so its paths are never registered. The mount
  // functions that also take the router or api can place routes outside the authenticated group.
  if (artifactRoutes) mountRoutes(authed, artifactRoutes->Routes());
  if (gitopsRoutes) mountGitOps(*this, *r, api, authed);
  if (securityRoutes) mountRoutes(authed, securityRoutes->Routes());
  if (pipelineRoutes) mountRoutes(authed, pipelineRoutes->Routes());
  if (alertRoutes) mountAlerts(*this, *r, api, authed);
  if (monitoringRoutes) mountMonitoring(*this, *r, api, authed);
  if (configRoutes) mountRoutes(authed, configRoutes->Routes());
  if (envRoutes) mountEnvironments(*this, api, authed);
  return r;
}

}  // namespace vantri::dorvane::server
