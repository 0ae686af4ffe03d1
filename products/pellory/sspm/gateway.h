// The ground gateway: forwards frames over the relay into an inbox, drops
// duplicates, and caches frames for an area marked offline until it returns.
//
//   auto gw = NewGateway(NewDemoTopology(), {}, {});
//   Status st = gw->SendFrame(c, &frame, "PRIMARY");   // Is(st.error(), ErrLinkDown): cached
//   VT_TRY(message::LinkFrame f, gw->Receive(c));       // ErrTimeout when c ends first
//
// No thread is started: sends, retries and resends wait in the caller's
// thread, and no lock is held while waiting.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/util/queue.h"
#include "products/pellory/message/message.h"
#include "products/pellory/sspm/link.h"
#include "products/pellory/sspm/relay.h"
#include "products/pellory/sspm/router.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::sspm {

inline constexpr int gatewayMaxRetries = 2;  // after the first attempt
inline constexpr std::chrono::milliseconds gatewayRetryInterval{10};
inline constexpr std::size_t gatewayInboxBuffer = 64;
// Bound of each cached frame's resend when its area comes back online.
inline constexpr std::chrono::milliseconds gatewayResendTimeout{15000};
// Delivered frames remembered per source for the duplicate filter: a full
// turn of the 16-bit sequence.
inline constexpr std::size_t gatewayDedupWindow = 65536;

struct GatewayOptions {
  Waiter Wait;  // every simulated wait; sleeps on the context when empty
  std::chrono::milliseconds ResendTimeout = gatewayResendTimeout;
};

class Gateway {
 public:
  Gateway(std::shared_ptr<sspm::Topology> topo, LinkConfig link_cfg, ISLConfig isl_cfg, GatewayOptions opts);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::shared_ptr<sspm::Topology> Topology;
  std::shared_ptr<sspm::Router> Router;
  std::shared_ptr<sspm::ISL> ISL;

  // Sends the frame towards dest_area (which, when not empty, overwrites
  // the frame's DestID). A frame failing VerifyFrame travels rebuilt with a
  // correct length and CRC. For an area marked offline the frame is cached
  // and the result wraps ErrLinkDown. Otherwise up to three relay attempts;
  // a delivered frame goes into the inbox unless it is a duplicate (same
  // source, sequence and payload), which counts as sent.
  Status SendFrame(const ctx::Context& c, message::LinkFrame* frame, std::string_view dest_area);
  // The next frame of the inbox; ErrTimeout when c ends first.
  Result<message::LinkFrame> Receive(const ctx::Context& c);
  // Marks an area offline or online; going online resends its cached frames
  // in order in this thread, each bounded by the resend timeout. A frame that
  // fails again is cached again.
  void SetLinkOffline(std::string_view dest_area, bool offline);
  // Frames cached for the area.
  int PendingCount(std::string_view dest_area) const;
  // Removes and returns every cached frame, per area in caching order (for a
  // gateway that replaces this one).
  std::map<std::string, std::vector<message::LinkFrame>, std::less<>> TakePending();
  // Appends frames to the cache of their areas, in the given order; they are
  // resent when their area is next marked online.
  void AdoptPending(std::map<std::string, std::vector<message::LinkFrame>, std::less<>> frames);
  // Removes and returns the frames waiting in the inbox, oldest first (for a
  // gateway that replaces this one).
  std::vector<message::LinkFrame> TakeInbox();
  // Appends frames to the inbox in order, each waiting for room while c
  // lasts; false when c ended first (the frames left are dropped).
  bool AdoptInbox(const ctx::Context& c, std::vector<message::LinkFrame> frames);
  // Keys the duplicate filter holds, over all sources.
  std::size_t RememberedKeys() const;

 private:
  Status forward(const ctx::Context& c, const message::LinkFrame& frame);

  const Waiter wait_;
  const std::chrono::milliseconds resend_timeout_;
  mutable std::mutex mu_;
  util::BoundedQueue<message::LinkFrame> inbox_{gatewayInboxBuffer};
  // The keys of the most recent frames delivered from one source, at most
  // gatewayDedupWindow, oldest first in order; keys holds as well those of
  // frames being delivered.
  struct RecentKeys {
    std::unordered_set<std::string> keys;
    std::deque<std::string> order;
  };
  // Per source: sequence and SM3 of the payload, so that a 16-bit sequence
  // that wraps around is no duplicate.
  std::map<std::string, RecentKeys, std::less<>> delivered_;
  std::map<std::string, std::vector<message::LinkFrame>, std::less<>> pending_;
  std::map<std::string, bool, std::less<>> offline_;
};

std::shared_ptr<Gateway> NewGateway(std::shared_ptr<Topology> topo, LinkConfig link_cfg, ISLConfig isl_cfg,
                                    GatewayOptions opts = {});

}  // namespace vantri::pellory::sspm
