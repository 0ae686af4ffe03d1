// Shared by the two route files of the package.
#pragma once

#include <memory>
#include <utility>

#include "products/caldrin/oversight/oversight.h"

namespace vantri::caldrin::oversight {

// limit and offset of a list: a limit of 0 or less (or no number) is
// `fallback`, one above `most` is `most`; a negative offset is 0 and one
// beyond an int the largest int.
std::pair<int, int> listPage(const http::Context& c, int fallback, int most);

// The policy routes on `admin` (the administrators' group inside g), the
// authorization question on g.
void registerABACRoutes(http::RouterGroup& g, http::RouterGroup& admin, std::shared_ptr<const Deps> deps);
// On the administrators' group.
void registerAuditRoutes(http::RouterGroup& admin, std::shared_ptr<const Deps> deps);

}  // namespace vantri::caldrin::oversight
