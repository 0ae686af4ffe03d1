/*
 * Carries a frame along a route by transmitting it on one link per node, stopping at the first
 * failure. Links are created on demand and kept, so later frames continue a link's random sequence
 * instead of replaying it from the seed.
 */
#include "products/pellory/sspm/relay.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace vantri::pellory::sspm {

std::string HopError::Error() const {
  return fmt::format("sspm: 第 {} 跳 {} 转发失败: {}", HopIndex + 1, text::Quote(HopNode), ErrorText(Err));
}

ISL::ISL(std::shared_ptr<sspm::Topology> topo, ISLConfig cfg, Waiter wait)
    : Topology(std::move(topo)), cfg_(cfg), wait_(std::move(wait)) {}

std::shared_ptr<ISL> NewISL(std::shared_ptr<Topology> topo, ISLConfig cfg, Waiter wait) {
  if (cfg.MaxHops <= 0) cfg.MaxHops = defaultMaxHops;
  if (cfg.HopLossRate < 0) cfg.HopLossRate = 0;
  if (cfg.HopLossRate > 1) cfg.HopLossRate = 1;
  return std::make_shared<ISL>(std::move(topo), cfg, std::move(wait));
}

std::shared_ptr<Link> ISL::LinkFor(std::string_view node) {
  // Held across lookup and insertion, so two callers asking for a new node get the same link.
  std::lock_guard lock(mu_);
  auto it = links_.find(node);
  if (it != links_.end()) return it->second;
  LinkConfig lc{.MinLatencyMs = cfg_.MinLatencyMs > 0 ? cfg_.MinLatencyMs : defaultMinLatencyMs,
                .MaxLatencyMs = cfg_.MaxLatencyMs > 0 ? cfg_.MaxLatencyMs : defaultMaxLatencyMs,
                .LossRate = cfg_.HopLossRate,
                .Offline = false};
  auto link = NewLink(lc, wait_);
  links_.emplace(std::string(node), link);
  return link;
}

Result<Received> ISL::Send(const ctx::Context& c, const message::LinkFrame* frame,
                           const std::vector<std::string>& route) {
  // Must come first: an empty route would count as -1 hops, pass the limit and return an empty
  // Received as a success.
  if (route.empty()) return Fail(NewError("sspm: 路由为空"));
  // Four nodes make three hops and fit the default limit, though the frame is transmitted four
  // times.
  const int hops = static_cast<int>(route.size()) - 1;
  if (hops > cfg_.MaxHops) {
    return Fail(NewError(fmt::format("sspm: 路由跳数 {} 超过最大跳数 {}", hops, cfg_.MaxHops)));
  }
  Received last;
  for (std::size_t i = 0; i < route.size(); ++i) {
    auto r = LinkFor(route[i])->Transmit(c, frame);
    if (!r) return Fail(std::make_shared<HopError>(static_cast<int>(i), route[i], r.error()));
    last = *r;
  }
  // Its latency and sequence belong to the last link alone, not to the whole route.
  return last;
}

}  // namespace vantri::pellory::sspm
