#include "products/caldrin/server/apps_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<apps::AppService> BuildApps(db::Database db, std::shared_ptr<writepath::OntologyReader> ontology,
                                            std::shared_ptr<const semantic::SemanticQueryService> objects,
                                            semantic::ExecutionProvider fresh_connector,
                                            std::shared_ptr<const writepath::Executor> executor,
                                            std::shared_ptr<writepath::EventLogger> audit) {
  // Queries run for the route's caller, an administrator as object queries grant it.
  auto caller_of = [](const ctx::Context& c, const std::string& user_id) {
    return semantic::Caller{.UserID = user_id, .IsAdmin = isAdminCaller(c, user_id)};
  };
  apps::Deps deps{
      .Objects = ontology,
      .Actions = ontology,
      .Exec = std::make_shared<apps::SemanticExecutorAdapter>(std::move(objects), std::move(fresh_connector), caller_of),
      .ActionExec = [executor](const ctx::Context& c, writepath::ExecuteRequest req) {
        return executor->Execute(c, std::move(req));
      },
      .Audit = std::move(audit)};
  return std::make_shared<apps::AppService>(std::move(db), std::move(deps));
}

void RegisterAppsWiring(http::RouterGroup& authed, Server& s) {
  apps::RegisterRoutes(authed, s.appsSvc,
                       {.RequireAdmin = [&s](http::Context& c) { return s.requireAdmin(c); },
                        .IsAdmin = [](const http::Context& c) {
                          const auth::Caller* caller = currentCaller(c);
                          return caller && caller->Admin;
                        },
                        .Username = [](const http::Context& c) { return permissionUsername(c); }});
}

}  // namespace vantri::caldrin::server
