// The inter-satellite relay: a frame is transmitted hop by hop along a route
// over the relay's own links (never offline, losing HopLossRate of frames).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/link.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::sspm {

inline constexpr int defaultMaxHops = 3;

struct ISLConfig {
  int MaxHops = 0;
  double HopLossRate = 0;
  int MinLatencyMs = 0;
  int MaxLatencyMs = 0;
};

// The failure of one hop: "sspm: 第 %d 跳 %q 转发失败: %v" with the 1-based
// hop number; Unwrap() gives Err, so Is(err, ErrLinkLost) sees through it.
class HopError final : public ErrorNode {
 public:
  HopError(int hop_index, std::string hop_node, vantri::Error err)
      : HopIndex(hop_index), HopNode(std::move(hop_node)), Err(std::move(err)) {}
  int HopIndex;  // 0-based position in the route
  std::string HopNode;
  vantri::Error Err;
  std::string Error() const override;
  const vantri::Error& Unwrap() const override { return Err; }
};

class ISL {
 public:
  // Takes cfg as it is; NewISL normalises it.
  ISL(std::shared_ptr<sspm::Topology> topo, ISLConfig cfg, Waiter wait);
  ISL(const ISL&) = delete;
  ISL& operator=(const ISL&) = delete;

  std::shared_ptr<sspm::Topology> Topology;

  // The relay's link for the node, made on first use from the latency bounds
  // and HopLossRate, never offline.
  std::shared_ptr<Link> LinkFor(std::string_view node);
  // Transmits the frame over each node's link in order; the Received of the
  // last hop, or a HopError for the first failing one. Refuses an empty
  // route and one with more than MaxHops hops (nodes less one).
  Result<Received> Send(const ctx::Context& c, const message::LinkFrame* frame,
                        const std::vector<std::string>& route);

  const ISLConfig& Config() const { return cfg_; }

 private:
  const ISLConfig cfg_;
  const Waiter wait_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Link>, std::less<>> links_;
};

// MaxHops of 0 or less becomes 3 and HopLossRate is clamped to 0..1; the
// latency bounds are kept as they are (links apply the defaults).
std::shared_ptr<ISL> NewISL(std::shared_ptr<Topology> topo, ISLConfig cfg, Waiter wait = {});

}  // namespace vantri::pellory::sspm
