// The twelve ingestion routes under "/ingestion": sources and batch control
// for administrators; batch reads, the live progress stream of a batch
// (server-sent events) and the fused-entity list behind the reader gate,
// the list also behind the read filter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::fusion {

// May the caller read resource `resource` of this classification?
using ReadAllowed = std::function<bool(http::Context&, const std::string& resource, const std::string& classification)>;

struct RouteOptions {
  // The access-policy check of one route (resource, action), run before
  // its handler; it aborts the request when it denies. Empty: none.
  std::function<http::Handler(std::string resource, std::string action)> guard{};
  // The administrator gate of the source and batch-control routes.
  http::Handler admin_gate{};
  // The gate of the batch reads, the progress stream and the fused-entity
  // list (what a source has read in), the middleware of their group "/ingestion".
  // Empty: none.
  http::Handler reader_gate{};
  // The read filter of one fused entity: may the caller read resource
  // "ingestion.entity" of this classification (blank: "unclassified")?
  // Empty: every entity is shown.
  ReadAllowed read_allowed{};
  log::Logger logger{};
};

// Mounts the routes on `api` (the signed-in "/api/v1" group); the eight
// source and batch-control routes go to a child group "/ingestion" with
// the administrator gate, the four reads to another with the reader gate.
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<FusionService> svc, RouteOptions options);

// The entities the caller may read, in order, their documents masked: the
// read filter of the entity list, for every path that shows fused entities.
// An empty read_allowed admits every entity.
std::vector<FusedEntity> VisibleEntities(http::Context& c, const ReadAllowed& read_allowed,
                                         std::vector<FusedEntity> entities);

}  // namespace vantri::brennic::fusion
