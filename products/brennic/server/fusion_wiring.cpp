#include "products/brennic/server/fusion_wiring.h"

#include "platform/http/context.h"
#include "products/brennic/fusion/routes.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

Result<std::shared_ptr<fusion::FusionService>> BuildFusion(const ctx::Context& bg, Server& s) {
  VT_CHECK(fusion::AutoMigrate(bg, s.db));
  fusion::FusionOptions options;
  options.logger = s.logger;
  auto svc = fusion::NewFusionService(s.db, nullptr, std::move(options));
  if (auto st = svc->FailInterruptedBatches(bg); !st)
    s.logger.Warn("ingestion batches left running could not be closed", {{"error", ErrorText(st.error())}});
  return svc;
}

void RegisterFusionRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.fusionSvc) return;
  fusion::RouteOptions options;
  options.guard = [&s](std::string resource, std::string action) {
    return s.abacPEP(std::move(resource), std::move(action));
  };
  options.admin_gate = [&s](http::Context& c) { s.adminMiddleware(c); };
  options.read_allowed = [&s](http::Context& c, const std::string& resource, const std::string& classification) {
    return s.classificationAllowed(c, resource, classification);
  };
  options.logger = s.logger;
  fusion::RegisterRoutes(tok, s.fusionSvc, std::move(options));
}

}  // namespace vantri::brennic::server
