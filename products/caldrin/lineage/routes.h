// The lineage route, on the signed-in group:
//
//   GET /lineage?type=&id=&direction=&depth=&field=
//
// walks the graph from one node (direction "downstream" when empty, depth
// 10 when absent, unreadable or not positive); with `field`, only the
// edges whose field map names it.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/lineage/lineage.h"

namespace vantri::caldrin::lineage {

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<LineageService> svc);

}  // namespace vantri::caldrin::lineage
