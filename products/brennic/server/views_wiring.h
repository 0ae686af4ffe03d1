// Adapters between the server and the linked views: the service over the
// graph store, the fusion service and the event bus, the read filter of the
// nodes and entities a linked query shows, and the eleven "/views" routes.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/router.h"
#include "products/brennic/server/server.h"
#include "products/brennic/views/service.h"

namespace vantri::brennic::server {

std::shared_ptr<views::ViewService> BuildViews(Server& s);

// The fused entities the caller may read, masked, as the entity list
// shows them: none for a caller who may not read ingestion data.
std::vector<fusion::FusedEntity> visibleEntities(Server& s, http::Context& c, std::vector<fusion::FusedEntity> all);

// The read filter of one request (views::ReadFilter, search::ReadFilter):
// the graph's node filter and the entity list's filter, both masking.
template <class Filter>
Filter readFilter(Server& s, http::Context& c) {
  return {.nodes = [&s, &c](std::vector<graph::GraphNode> n) { return s.visibleNodes(c, std::move(n), nullptr); },
          .entities = [&s, &c](std::vector<fusion::FusedEntity> e) { return visibleEntities(s, c, std::move(e)); }};
}

void RegisterViewRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
