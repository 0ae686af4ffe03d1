// The ten timeline routes under "/timeline": signed-in reads; the three
// writes behind the access-policy checks of "timeline.event".
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::timeline {

struct RouteOptions {
  // The check of a writing route (resource, action); empty: none.
  envelope::GuardFactory guard{};
  // The read filter of an event's entity; empty: every event is shown.
  // Events of hidden entities are left out of lists and comparisons and
  // read (and written) as missing ones; properties are masked for every
  // caller.
  envelope::EntityFilter entity_visible{};
};

// The most entity IDs one comparison takes.
inline constexpr size_t kMaxCompareEntities = 50;

// Mounts the routes on `api` (the signed-in "/api/v1" group); the created
// event's created_by is the caller's user ID.
void RegisterRoutes(http::RouterGroup& api, std::shared_ptr<TimelineService> svc, RouteOptions options);

}  // namespace vantri::brennic::timeline
