#include "products/caldrin/server/dashboard_wiring.h"

#include "products/caldrin/semantic/overlay.h"

namespace vantri::caldrin::server {

std::shared_ptr<dashboard::DashboardService> BuildDashboardService(
    db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> types,
    std::shared_ptr<auth::SecurityService> security, semantic::AuthorizeObjectFunc object_read,
    semantic::ExecutionProvider connector_for, std::shared_ptr<ontology::OntologyRepository> edits,
    std::shared_ptr<lineage::LineageRecorder> lineage, const log::Logger& logger) {
  auto platform_security = std::make_shared<semantic::PlatformSecurity>(std::move(security));
  auto svc = dashboard::NewDashboardServiceWithProvider(
      std::move(db), std::move(types), platform_security, std::move(connector_for), logger,
      [&](semantic::SemanticQueryService& q) {
        q.WithObjectAuthorizer(std::move(object_read)).WithPropertyPermission(platform_security);
      });
  svc->WithEditOverlay(std::make_shared<semantic::RepositoryEditReader>(std::move(edits)))
      .WithLineage(std::move(lineage));
  return svc;
}

}  // namespace vantri::caldrin::server
