/*
 * Builds the MCP server over the program's services and puts it on the "/mcp" route. The build
 * gives null when the server is disabled or cannot start, and registration then adds no route, so
 * the rest of the program runs without it.
 */
#include "products/caldrin/server/mcp_wiring.h"

#include "platform/audit/audit_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/http/context.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<mcp::Server> BuildMCP(const config::Config& cfg, const Server& s) {
  mcp::Deps deps{.Ontology = mcp::OntologyOf(s.ontologySvc),
                 .Semantic = mcp::QuerierOf(s.semanticSvc),
                 .Search = mcp::SearcherOf(s.searchSvc),
                 .Metrics = mcp::MetricsOf(s.metricSvc),
                 .Executor = mcp::ExecutorOf(s.executor),
                 .Datasets = mcp::DatasetsOf(s.datasetSvc),
                 .Audit = s.auditService,
                 .Logger = s.logger};
  auto srv = mcp::NewServer({.Enabled = cfg.Caldrin.MCP.Enabled, .UserID = cfg.Caldrin.MCP.ServiceUser,
                             .Name = "", .Version = ""},
                            std::move(deps));
  if (!srv) {
    // Being disabled is a normal setting and is logged as information; any other failure is a
    // warning. Both return null and not an error.
    if (srv.error() == mcp::ErrDisabled) {
      s.logger.Info("Caldrin MCP Server 未启用（caldrin.mcp.enabled=false，路由 404）");
    } else {
      s.logger.Warn("Caldrin MCP Server 初始化失败（不阻断启动）", {{"error", ErrorText(srv.error())}});
    }
    return nullptr;
  }
  s.logger.Info("Caldrin MCP Server 已启用（HTTP /api/v1/mcp）");
  return std::move(*srv);
}

void RegisterMCPWiring(http::RouterGroup& authed, std::shared_ptr<mcp::Server> srv) {
  if (!srv) return;
  // The session is worked out from the request's context, so the tools see the signed-in caller of
  // that request.
  auto handler = srv->Handler([](const http::Context& c) {
    const auth::Caller* caller = currentCaller(c);
    return mcp::UserSession{.UserID = c.GetString(ctx::kUserID),
                            .Username = permissionUsername(c),
                            .Admin = caller && caller->Admin};
  });
  // A group of its own keeps the message size limit on these routes.
  auto& group = authed.Group("").SetBodyLimit(mcp::kMaxMessage);
  // Capturing srv keeps the server alive as long as the route exists.
  group.POST("/mcp", [srv, handler](http::Context& c) {
    if (c.GetString(ctx::kUserID).empty())
      return c.JSON(401, Json{{"code", "AUTH_ERROR"}, {"error", "unauthorized: missing user (JWT 鉴权)"}});
    handler(c);
  });
  // No event stream over the route.
  group.GET("/mcp", [](http::Context& c) {
    c.SetHeader("Allow", "POST");
    c.String(405, "method not allowed\n");
  });
}

}  // namespace vantri::caldrin::server
