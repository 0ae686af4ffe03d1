// The route table from each area to the satellite serving it, and the
// router's own links, which Trace and the network overview use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/link.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::sspm {

struct RouteEntry {
  std::string DestArea;
  std::string NextHop;  // a satellite id
  int Cost = 1;
};

struct PathTrace {
  std::vector<std::string> Hops;  // node ids passed, in order
  int TotalLatencyMs = 0;         // sum over the hops delivered
  std::string DroppedAt;          // the node where the frame was lost; empty when none
};

// Trace answers a trace and an error together: a failed route gives no
// trace, a failed hop the trace up to that hop with the failure.
struct TraceResult {
  std::optional<PathTrace> Trace;
  Error Err;
};

class Router {
 public:
  // Builds the table: each present station that is online now, mapped to the
  // first satellite (in topology order) that serves it. Later changes of a
  // station's Online flag do not change the table.
  Router(std::shared_ptr<sspm::Topology> topo, LinkConfig cfg, Waiter wait);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  std::shared_ptr<sspm::Topology> Topology;
  std::map<std::string, RouteEntry, std::less<>> Table;

  // The router's link for the node, made on first use with NewLink from the
  // router's LinkConfig; links are never removed.
  std::shared_ptr<Link> LinkFor(std::string_view node);
  // (NextHop, DestArea) of the frame's DestID; the context's own error when
  // it has ended, "sspm: 帧为 nil" for no frame, ErrNoRoute for an unknown area.
  Result<std::vector<std::string>> Route(const ctx::Context& c, const message::LinkFrame* frame) const;
  // Routes the frame and transmits it over the router's own link of each hop.
  TraceResult Trace(const ctx::Context& c, const message::LinkFrame* frame);

 private:
  const LinkConfig link_cfg_;
  const Waiter wait_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Link>, std::less<>> links_;
};

// A router over topo (an empty table without one) whose links use cfg.
std::shared_ptr<Router> NewRouterWithConfig(std::shared_ptr<Topology> topo, LinkConfig cfg, Waiter wait = {});

// Exact membership.
bool containsStr(const std::vector<std::string>& list, std::string_view target);

}  // namespace vantri::pellory::sspm
