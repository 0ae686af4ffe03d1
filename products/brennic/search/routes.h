// GET "/search" of the signed-in group: one keyword over every kind of
// investigation object; tasks and projects only of the caller's projects
// unless the caller is an administrator.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "products/brennic/search/search.h"

namespace vantri::brennic::search {

struct RouteOptions {
  // Whether the caller is an administrator (sees every project). Empty:
  // nobody is.
  std::function<Result<bool>(http::Context&)> is_admin{};
  // What the caller may see of nodes and fused entities. Empty: everything.
  std::function<ReadFilter(http::Context&)> read_filter{};
};

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<SearchService> svc, RouteOptions options);

}  // namespace vantri::brennic::search
