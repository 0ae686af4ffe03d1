// The eleven linked-view routes under "/views" of the signed-in group:
// views, their filter and linked queries, and links. Writes run the
// access-policy check of their resource first.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/views/service.h"

namespace vantri::brennic::views {

struct RouteOptions {
  // The access-policy check of one writing route. Empty: none.
  envelope::GuardFactory guard{};
  // What the caller may see of the nodes and entities a linked query reads.
  // Empty: everything.
  std::function<ReadFilter(http::Context&)> read_filter{};
};

void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<ViewService> svc, RouteOptions options);

}  // namespace vantri::brennic::views
