// The sixteen pattern routes under "/patterns": rules with their lifecycle
// moves and evaluations, hits, and the same hits listed as alerts. Reads
// are for every signed-in caller; each write runs the access-policy check
// of its route first. A rule's creator is the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/pattern/service.h"

namespace vantri::brennic::pattern {

struct RouteOptions {
  // The access-policy check of one route (resource, action), run before
  // its handler; it aborts the request when it denies. Empty: none.
  envelope::GuardFactory guard{};
  // The read filter of the entities hits and evaluations name; empty: all
  // are shown. A hit of a hidden target is left out; the node and entity
  // ids of hidden entities are left out of evidence; tests and evaluations
  // read only the events, entities, features and nodes it keeps.
  envelope::EntityFilter entity_visible{};
};

// Mounts the routes on `api` (the signed-in "/api/v1" group); the
// evaluations are blocking routes (they run to their end in the request).
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<PatternService> svc, RouteOptions options);

}  // namespace vantri::brennic::pattern
