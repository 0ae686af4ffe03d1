// The artifact registry of the program: repositories, registry, clean-up
// and routes, over the files under data/artifacts.
#include "products/dorvane/artifact/cleanup.h"
#include "products/dorvane/artifact/handler.h"
#include "products/dorvane/artifact/registry.h"
#include "products/dorvane/artifact/repository.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireArtifacts(Server& s) {
  s.artifactRepo = artifact::NewArtifactRepository(s.db);
  s.cleanupPolicyRepo = artifact::NewCleanupPolicyRepository(s.db);
  s.artifactSvc = artifact::NewRegistryService(s.db, s.artifactRepo, artifact::kArtifactsDir);
  s.lifecycleSvc = artifact::NewLifecycleService(s.db, s.artifactRepo, s.cleanupPolicyRepo, artifact::kArtifactsDir);
  Server* server = &s;
  s.artifactRoutes = artifact::NewHandler(
      s.db, s.artifactSvc, s.lifecycleSvc, s.artifactRepo, s.cleanupPolicyRepo,
      [server](http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
               const Json& details) { server->recordAudit(c, event, ref, result, details); });
}

}  // namespace vantri::dorvane::server
