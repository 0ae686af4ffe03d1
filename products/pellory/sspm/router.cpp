/*
 * Fixes one satellite per online station at construction and answers routes from that table alone.
 * Trace follows such a route over links that persist between calls, so tracing advances their
 * counters and random draws.
 */
#include "products/pellory/sspm/router.h"

#include <algorithm>

#include "platform/text/text.h"

namespace vantri::pellory::sspm {

bool containsStr(const std::vector<std::string>& list, std::string_view target) {
  return std::find(list.begin(), list.end(), target) != list.end();
}

Router::Router(std::shared_ptr<sspm::Topology> topo, LinkConfig cfg, Waiter wait)
    : Topology(std::move(topo)), link_cfg_(cfg), wait_(std::move(wait)) {
  if (!Topology) return;
  for (const auto& st : Topology->Stations) {
    if (!st || !st->Online) continue;
    for (const auto& sat : Topology->Sats) {
      if (!sat || !containsStr(sat->GroundStations, st->ID)) continue;
      // The loop ends at the first serving satellite even if its id is empty; the station then
      // gets no route, and later satellites are not tried.
      if (!sat->ID.empty()) Table[st->ID] = RouteEntry{st->ID, sat->ID, 1};
      break;
    }
  }
}

std::shared_ptr<Router> NewRouterWithConfig(std::shared_ptr<Topology> topo, LinkConfig cfg, Waiter wait) {
  return std::make_shared<Router>(std::move(topo), cfg, std::move(wait));
}

std::shared_ptr<Link> Router::LinkFor(std::string_view node) {
  std::lock_guard lock(mu_);
  auto it = links_.find(node);
  if (it != links_.end()) return it->second;
  auto link = NewLink(link_cfg_, wait_);
  links_.emplace(std::string(node), link);
  return link;
}

Result<std::vector<std::string>> Router::Route(const ctx::Context& c, const message::LinkFrame* frame) const {
  if (Error err = c.Err()) return Fail(err);
  if (!frame) return Fail(NewError("sspm: 帧为 nil"));
  // Read without the lock, so the table must not be changed while routes are being looked up.
  auto it = Table.find(frame->DestID);
  if (it == Table.end()) {
    return Fail(WrapText(ErrNoRoute->Error() + ": 区域 " + text::Quote(frame->DestID) + " 无可用路由", ErrNoRoute));
  }
  return std::vector<std::string>{it->second.NextHop, it->second.DestArea};
}

TraceResult Router::Trace(const ctx::Context& c, const message::LinkFrame* frame) {
  auto route = Route(c, frame);
  if (!route) return {std::nullopt, route.error()};
  PathTrace trace;
  for (const auto& node : *route) {
    // Added before the transmission, so on failure the last hop listed is also DroppedAt, while
    // the total covers only the hops before it.
    trace.Hops.push_back(node);
    auto r = LinkFor(node)->Transmit(c, frame);
    if (!r) {
      // Set for any failed transmission, including a time-out, so the error is needed to tell a
      // loss from an ended context.
      trace.DroppedAt = node;
      return {std::move(trace), r.error()};
    }
    trace.TotalLatencyMs += r->LatencyMs;
  }
  return {std::move(trace), nullptr};
}

}  // namespace vantri::pellory::sspm
