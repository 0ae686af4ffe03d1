// The route table of the pellory program: the middleware chain, the health
// and metrics routes, the three tiers of "/api/v1", the envelope and the
// request helpers, and the administrators' shutdown route.
#include <chrono>
#include <exception>

#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/rbac/rbac.h"
#include "platform/security/token.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/pellory/server/metrics.h"
#include "products/pellory/server/server.h"

namespace vantri::pellory::server {

namespace {

// One line per request (never its query or body); an exception of a later
// step is logged and answered 500.
http::Handler requestLogger(log::Logger logger) {
  return [logger = std::move(logger)](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    try {
      c.Next();
    } catch (const std::exception& e) {
      logger.Error(c, "panic recovered", {{"method", c.Method()}, {"path", c.Path()}, {"error", e.what()}});
      if (!c.Written()) c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", "internal server error"}});
      c.Abort();
    } catch (...) {
      logger.Error(c, "panic recovered", {{"method", c.Method()}, {"path", c.Path()}});
      if (!c.Written()) c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", "internal server error"}});
      c.Abort();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger.Info(c, "HTTP request", {{"method", c.Method()},
                                    {"path", c.Path()},
                                    {"status", c.ResponseStatus()},
                                    {"latency_ms", ms},
                                    {"client_ip", c.ClientIP()}});
  };
}

// X-Request-ID trimmed, or a new UUID: the request's trace id, echoed.
void traceMiddleware(http::Context& c) {
  std::string id(text::TrimUnicodeSpace(c.Header("X-Request-ID")));
  if (id.empty()) id = util::NewUUID();
  c.Set(std::string(ctx::kTraceID), id);
  c.SetHeader("X-Request-ID", id);
}

constexpr size_t kBodyLimit = size_t{1} << 20;
constexpr size_t kReadLimit = kBodyLimit * 2;

void refuse(http::Context& c, int status, const char* code, const char* message) {
  c.AbortWithJSON(status, Json{{"code", code}, {"error", message}});
}

void health(http::Context& c) { c.JSON(200, Json{{"status", "ok"}, {"service", "vantri-action-pellory"}}); }

}  // namespace

void errorResponse(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

Result<Json> decodeJSON(const http::Context& c) {
  // The transport reads up to kReadLimit, so that a larger body gets this
  // coded answer rather than the transport's refusal.
  if (c.Body().size() > kBodyLimit) return Fail(ierr::NewInvalidRequestError("invalid JSON body: http: request body too large"));
  auto j = c.BodyJson();
  if (!j) {
    if (std::dynamic_pointer_cast<const ierr::QuendelError>(j.error())) return Fail(j.error());
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(j.error()), {j.error()}));
  }
  return j;
}

void success(http::Context& c, Json data, int status) { c.JSON(status, Json{{"code", 0}, {"data", std::move(data)}}); }

std::string currentUserID(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kUserID)) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "anonymous";
}

std::vector<std::string> currentRoles(const http::Context& c) {
  if (const std::any* v = c.Get(ctx::kRoles)) {
    if (const auto* r = std::any_cast<std::vector<std::string>>(v)) return *r;
  }
  return {};
}

// The token's user as stored now (auth::ResolveCaller): a user of another
// program, a deleted or a locked user is refused; the roles are the stored
// ones, only the suite's service token keeps its signed claims.
void Server::authMiddleware(http::Context& c) {
  const std::string header = c.Header("Authorization");
  if (header.empty()) return refuse(c, 401, "AUTH_ERROR", "missing authorization header");
  const std::string token = header.starts_with("Bearer ") ? header.substr(7) : header;
  if (!securityService || !userStates) return refuse(c, 401, "AUTH_ERROR", "invalid token");
  auto caller = auth::AdmitToken(c, *securityService, *userStates, token);
  if (!caller) {
    logger.Error(c, "Failed to read the token's user", {{"error", ErrorText(caller.error())}});
    return refuse(c, 500, "INTERNAL_SERVER_ERROR", "Internal server error");
  }
  if (!*caller) return refuse(c, 401, "AUTH_ERROR", "invalid token");
  auth::SetCaller(c, std::move(**caller));
}

// The role "admin" (or the configured name) of the admitted user as stored;
// the service token by its signed claims.
bool Server::isAdminCaller(const http::Context& c) const {
  std::string role = config ? config->App.AdminRoleName : std::string();
  if (role.empty()) role = "admin";
  const auth::Caller* caller = auth::CurrentCaller(c.Ctx());
  return caller && (caller->State ? caller->State->HasRole(role) : caller->Admin);
}

void Server::adminMiddleware(http::Context& c) {
  if (!isAdminCaller(c)) return refuse(c, 403, "AUTHZ_ERROR", "admin role required");
}

void Server::handleShutdown(http::Context& c) {
  std::string token = c.Header("Authorization");
  if (token.size() > 6 && token.starts_with("Bearer ")) token = token.substr(7);
  const std::string key = config ? config->Security.SecretKey : std::string();
  // The token's user as stored now is an administrator, or the service
  // token carries the role.
  const bool admin = userStates && auth::IsAdminToken(c, *userStates, token, key);
  if (!admin || !shutdown) {
    c.JSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "admin role required"}});
    return;
  }
  logger.Info(c, "收到关闭指令，正在触发优雅退出", {{"source", "http"}, {"client", c.ClientIP()}});
  shutdown->Trigger();
  c.JSON(200, Json{{"code", 0}, {"message", "shutdown accepted"}});
}

std::unique_ptr<http::Router> Server::setupRouter() {
  auto r = std::make_unique<http::Router>();
  r->Use(requestLogger(logger));
  r->Use(traceMiddleware);
  if (metrics) r->Use(metrics->Middleware());

  r->GET("/health", health);
  r->GET("/api/health", health);
  if (metrics) r->GET("/metrics", metrics->Handler());

  auto auth = [this](http::Context& c) { authMiddleware(c); };
  auto admin_only = [this](http::Context& c) { adminMiddleware(c); };
  auto& api = r->Group("/api/v1");
  api.SetBodyLimit(kReadLimit);
  auto& authed = api.Group("", {auth});
  auto& admin = api.Group("", {auth, admin_only});
  auto bind = [this](void (Server::*h)(http::Context&)) {
    return [this, h](http::Context& c) { (this->*h)(c); };
  };

  api.POST("/auth/login", bind(&Server::handleLogin));
  api.POST("/auth/register", bind(&Server::handleRegister));
  api.POST("/auth/refresh", bind(&Server::handleRefresh));
  api.POST("/admin/shutdown", bind(&Server::handleShutdown));

  authed.POST("/auth/logout", bind(&Server::handleLogout));
  authed.GET("/auth/me", bind(&Server::handleMe));
  authed.GET("/messages/types", bind(&Server::handleMessageTypes));
  authed.POST("/messages/generate", bind(&Server::handleMessageGenerate));
  authed.POST("/messages/parse", bind(&Server::handleMessageParse));
  authed.POST("/messages/validate", bind(&Server::handleMessageValidate));
  authed.POST("/messages/sign", bind(&Server::handleMessageSign));
  authed.POST("/messages/verify", bind(&Server::handleMessageVerify));
  authed.GET("/messages/:id", bind(&Server::handleMessageGet));
  authed.POST("/payments", bind(&Server::handleCreatePayment));
  authed.GET("/payments", bind(&Server::handleListPayments));
  authed.GET("/payments/:id", bind(&Server::handleGetPayment));
  // Stands in for the master station's answer: administrators only.
  admin.POST("/payments/:id/ack", bind(&Server::handleAckPayment));

  admin.GET("/network/topology", bind(&Server::handleNetworkTopology));
  admin.POST("/network/link/:dest_area/offline", bind(&Server::handleNetworkLinkOffline));
  admin.POST("/network/config", bind(&Server::handleNetworkConfig));
  admin.POST("/security/tamper-test", bind(&Server::handleTamperTest));
  admin.GET("/admin/accounts", bind(&Server::handleListAccounts));
  admin.POST("/admin/accounts", bind(&Server::handleCreateAccount));
  admin.GET("/admin/settlements", bind(&Server::handleListSettlements));
  admin.GET("/admin/journal", bind(&Server::handleListJournal));
  admin.POST("/admin/balance/validate", bind(&Server::handleBalanceValidate));
  admin.GET("/admin/reconciliation", bind(&Server::handleReconciliation));
  admin.GET("/admin/audit", bind(&Server::handleAuditLogs));
  admin.POST("/demo/run", bind(&Server::handleDemoRun));
  admin.GET("/demo/status", bind(&Server::handleDemoStatus));

  // Routes that wait on the simulated link or the language model run on the
  // server's pool for them.
  static constexpr std::pair<const char*, const char*> kWaitingRoutes[] = {
      {"POST", "/api/v1/payments"},
      {"GET", "/api/v1/network/topology"},
      {"POST", "/api/v1/network/link/:dest_area/offline"},
      {"POST", "/api/v1/demo/run"},
  };
  for (const auto& [method, pattern] : kWaitingRoutes) r->MarkBlocking(method, pattern);
  return r;
}

}  // namespace vantri::pellory::server
