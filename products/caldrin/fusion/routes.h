// The ten "/fusion" routes on a signed-in group.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/fusion/service.h"

namespace vantri::caldrin::fusion {

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::fusion
