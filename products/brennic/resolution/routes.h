// The eleven resolution routes under "/resolution": jobs with their run,
// pairs, clusters and statistics, and the review queue with its confirm,
// reject and split actions (a confirm publishes "resolution.job.completed"
// and "entity.merged").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/resolution/resolver.h"

namespace vantri::brennic::resolution {

struct RouteOptions {
  // The access-policy check of one route (resource, action), run before
  // its handler; it aborts the request when it denies. Empty: none.
  std::function<http::Handler(std::string resource, std::string action)> guard{};
  // The read filter of fused entities: may the caller read resource
  // "ingestion.entity" of this classification (blank: "unclassified")?
  // Empty: every entity is shown.
  std::function<bool(http::Context&, const std::string& resource, const std::string& classification)>
      read_allowed{};
  // The read filter of graph nodes. Empty: every node is shown.
  std::function<bool(http::Context&, const graph::GraphNode&)> node_visible{};
  // Where the confirm events go; none: nothing is published.
  std::shared_ptr<fusion::EventPublisher> events{};
  log::Logger logger{};
};

// Mounts the routes on `api` (the signed-in "/api/v1" group); the job run
// is a blocking route (it runs to its end inside the request).
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<Resolver> resolver, RouteOptions options);

}  // namespace vantri::brennic::resolution
