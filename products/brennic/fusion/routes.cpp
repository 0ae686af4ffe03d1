#include "products/brennic/fusion/routes.h"

#include "platform/http/context.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::fusion {

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<FusionService> svc, RouteOptions options) {
  (void)api;
  (void)svc;
  (void)options;
}

}  // namespace vantri::brennic::fusion
