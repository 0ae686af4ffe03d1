/*
 * Connects the ingestion service to the graph store through a mapping service and registers its
 * routes. Registration reads s.graphMappingSvc, so that has to be set first, or no route is added.
 */
#include "products/brennic/server/mapping_wiring.h"

#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

std::shared_ptr<fusion::mapping::GraphMappingService> BuildGraphMapping(Server& s) {
  if (!s.fusionSvc) return nullptr;
  auto svc = fusion::mapping::NewGraphMappingService(s.db, fusion::mapping::SourcesOf(s.fusionSvc), s.graphStore,
                                                     s.logger);
  // The same shared object goes to the ingestion service and to the caller.
  s.fusionSvc->SetGraphMapping(svc);
  return svc;
}

void RegisterMappingRoutes(Server& s, http::RouterGroup& tok, http::RouterGroup& admin_only) {
  if (!s.graphMappingSvc) return;
  fusion::mapping::RegisterGraphMappingRoutes(
      tok, admin_only, s.graphMappingSvc,
      {s.abacPEP("graph_mapping", "execute:write"), s.abacPEP("graph_mapping", "execute:run")});
}

}  // namespace vantri::brennic::server
