#include "products/caldrin/server/dashboard_wiring.h"

#include "platform/auth/user_state.h"
#include "products/caldrin/dashboard/routes.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<dashboard::DashboardService> BuildDashboardService(
    db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> types,
    std::shared_ptr<auth::SecurityService> security, semantic::AuthorizeObjectFunc object_read,
    semantic::ExecutionProvider connector_for, std::shared_ptr<semantic::EditValueReader> edits,
    std::shared_ptr<lineage::LineageRecorder> lineage, const log::Logger& logger,
    std::shared_ptr<semantic::MarkingColumnChecker> markings) {
  auto platform_security = std::make_shared<semantic::PlatformSecurity>(std::move(security));
  auto svc = dashboard::NewDashboardServiceWithProvider(
      std::move(db), std::move(types), platform_security, std::move(connector_for), logger,
      [&](semantic::SemanticQueryService& q) {
        q.WithObjectAuthorizer(std::move(object_read))
            .WithPropertyPermission(platform_security)
            .WithMarkingChecker(std::move(markings));
      });
  svc->WithEditOverlay(std::move(edits))
      .WithLineage(std::move(lineage));
  return svc;
}

void RegisterDashboardWiring(http::RouterGroup& authed, std::shared_ptr<dashboard::DashboardService> svc) {
  dashboard::RegisterRoutes(authed, std::move(svc), [](const ctx::Context& c) {
    const auth::Caller* caller = currentCaller(c);
    return caller && caller->Admin;
  });
}

}  // namespace vantri::caldrin::server
