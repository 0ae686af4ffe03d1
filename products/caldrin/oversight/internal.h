// Shared by the two route files of the package.
#pragma once

#include <memory>

#include "products/caldrin/oversight/oversight.h"

namespace vantri::caldrin::oversight {

// The policy routes on `admin` (the administrators' group inside g), the
// authorization question on g.
void registerABACRoutes(http::RouterGroup& g, http::RouterGroup& admin, std::shared_ptr<const Deps> deps);
// On the administrators' group.
void registerAuditRoutes(http::RouterGroup& admin, std::shared_ptr<const Deps> deps);

}  // namespace vantri::caldrin::oversight
