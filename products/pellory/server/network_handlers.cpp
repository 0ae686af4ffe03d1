// The simulated network: snapshot, taking an area offline and back, and
// rebuilding the gateway; the accessors of the current gateway.
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/pellory/server/request.h"
#include "products/pellory/server/server.h"
#include "products/pellory/sspm/gateway.h"
#include "products/pellory/sspm/receiver.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::server {

// Hands out shared ownership, so a caller can keep using this gateway after a rebuild has replaced
// it. Code that sends through it then calls followReplacedGateway to move on whatever was left
// behind.
std::shared_ptr<sspm::Gateway> Server::gateway() {
  std::lock_guard lock(netMu);
  return gw;
}

std::shared_ptr<hcc::Overview> Server::currentOverview() {
  std::lock_guard lock(netMu);
  return overview;
}

// The lock is already released when PendingCount runs; with no gateway the count is 0.
int Server::gwPending(const std::string& area) {
  auto g = gateway();
  return g ? g->PendingCount(area) : 0;
}

// An area without an entry counts as online.
bool Server::areaOffline(const std::string& area) {
  std::lock_guard lock(netMu);
  auto it = offlineAreas.find(area);
  return it != offlineAreas.end() && it->second;
}

// Recovery erases the entry instead of storing false. handleNetworkConfig depends on this, as it
// takes each remaining entry as offline without reading its value.
void Server::setAreaOffline(const std::string& area, bool offline) {
  std::lock_guard lock(netMu);
  if (offline)
    offlineAreas[area] = true;
  else
    offlineAreas.erase(area);
}

// The caller holds netMu and passes a non-null gateway. Gateway, overview and receiver are
// replaced together, so no reader under the lock sees a mixed set.
void Server::installGatewayLocked(std::shared_ptr<sspm::Gateway> g) {
  // The old receiver ends first; the frames it had not taken yet move to the
  // new inbox, which is empty and as large, so nothing waits here.
  if (gwReceiver) gwReceiver->Stop();
  // Skipped on the first install, when there is nothing to carry over.
  if (gw) {
    g->AdoptPending(gw->TakePending());
    (void)g->AdoptInbox(ctx::Background(), gw->TakeInbox());
  }
  gw = std::move(g);
  // Reads the router through gw, because g is empty after the move above.
  overview = hcc::NewOverview(topo, gw->Router);
  gwReceiver = std::make_unique<sspm::InboxReceiver>(gw);
}

// Takes the gateway the caller worked with and carries its leftover frames to the present one. The
// call at the end repeats this for the gateway just filled, and the recursion stops once that one
// is still current or has nothing left.
void Server::followReplacedGateway(const std::shared_ptr<sspm::Gateway>& used) {
  std::shared_ptr<sspm::Gateway> current;
  std::vector<std::string> online;
  std::vector<message::LinkFrame> delivered;
  {
    std::lock_guard lock(netMu);
    // Comparing and adopting under one lock means gw cannot change between the two.
    if (!used || !gw || used == gw) return;
    // Delivered after the rebuild stopped its receiver: no one takes them there.
    delivered = used->TakeInbox();
    auto frames = used->TakePending();
    if (frames.empty() && delivered.empty()) return;
    // Areas are collected before the frames are moved away. Only online ones get a resend below;
    // frames for an offline area stay pending until its link is recovered.
    for (const auto& [area, list] : frames) {
      auto it = offlineAreas.find(area);
      if (it == offlineAreas.end() || !it->second) online.push_back(area);
    }
    gw->AdoptPending(std::move(frames));
    current = gw;
  }
  // Both wait (for the current receiver to make room, on the link for the
  // resends): outside the lock, as the offline route does.
  if (!delivered.empty())
    (void)current->AdoptInbox(ctx::Background().WithTimeout(sspm::gatewayResendTimeout), std::move(delivered));
  // Setting an online link to online again is what starts the resend of the adopted frames.
  for (const auto& area : online) current->SetLinkOffline(area, false);
  // A rebuild meanwhile: what just went to `current` moves on again.
  followReplacedGateway(current);
}

// Each area's flag and pending count are read under separate locks, so the two may come from
// slightly different moments.
void Server::handleNetworkTopology(http::Context& c) {
  hcc::Snapshot snap = refreshOverviewStats();
  Json areas = Json::object();
  for (const auto& st : topo->Stations)
    areas[st->ID] = Json{{"offline", areaOffline(st->ID)}, {"pending", gwPending(st->ID)}};
  Json stations = Json::array(), links = Json::array();
  for (const auto& st : snap.Stations) stations.push_back(hcc::ToJson(st));
  for (const auto& l : snap.Links) links.push_back(hcc::ToJson(l));
  success(c, Json{{"snapshot",
                   {{"sats", snap.Sats},
                    {"stations", std::move(stations)},
                    {"links", std::move(links)},
                    {"tx", hcc::ToJson(snap.Tx)},
                    {"generated_at", text::FormatRFC3339(snap.GeneratedAt)}}},
                  {"areas", std::move(areas)}});
}

// Body and area are both checked before any state changes, so a refused request leaves the link as
// it was.
void Server::handleNetworkLinkOffline(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const bool offline = r.Bool("offline");
  if (r.Err()) return errorResponse(c, r.Err());
  const std::string area = c.Param("dest_area");
  if (!topo->StationByName(area))
    return errorResponse(c, ierr::NewInvalidRequestError("目标区域不存在（PRIMARY / REG-CN / REG-EU）: " + area));
  // The link is switched without holding netMu, since recovery can wait on resends and would block
  // everyone who needs the gateway. Without a gateway only the flag is recorded, and the next
  // rebuild applies it.
  if (auto g = gateway()) {
    g->SetLinkOffline(area, offline);
    followReplacedGateway(g);
  }
  setAreaOffline(area, offline);
  audit(c, currentUserID(c), "pellory.network.link", "pellory_network", area, offline ? "LINK_OFFLINE" : "LINK_RECOVER",
        Json{{"offline", offline}, {"pending", gwPending(area)}}, offline ? "offline" : "recovered");
  success(c, Json{{"dest_area", area}, {"offline", offline}, {"pending", gwPending(area)}});
}

void Server::handleNetworkConfig(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  fieldReader r(*body);
  const std::int64_t min_latency = r.Int("min_latency_ms");
  const std::int64_t max_latency = r.Int("max_latency_ms");
  const double loss = r.Number("loss_rate");
  const std::int64_t isl_min = r.Int("isl_min_latency_ms");
  const std::int64_t isl_max = r.Int("isl_max_latency_ms");
  const double isl_loss = r.Number("isl_hop_loss_rate");
  // One check after all six reads covers them together.
  if (r.Err()) return errorResponse(c, r.Err());
  // Negated range tests also refuse NaN, for which both comparisons are false; a plain loss < 0 ||
  // loss > 1 would let it through.
  if (!(loss >= 0 && loss <= 1) || !(isl_loss >= 0 && isl_loss <= 1))
    return errorResponse(c, ierr::NewInvalidRequestError("loss_rate / isl_hop_loss_rate 须在 [0,1] 范围"));
  if (min_latency < 0 || max_latency < 0 || isl_min < 0 || isl_max < 0)
    return errorResponse(c, ierr::NewInvalidRequestError("延迟参数不能为负"));
  // Latencies beyond an int are clamped by the links to their maximum.
  auto ms = [](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, 1'000'000)); };
  {
    // Held from building to installing, so an area cannot change its offline flag after it was
    // copied to the new gateway.
    std::lock_guard lock(netMu);
    // A latency of 5,000,000 is passed on as 1,000,000.
    auto next = sspm::NewGateway(
        topo, {.MinLatencyMs = ms(min_latency), .MaxLatencyMs = ms(max_latency), .LossRate = loss, .Offline = false},
        {.MaxHops = 0, .HopLossRate = isl_loss, .MinLatencyMs = ms(isl_min), .MaxLatencyMs = ms(isl_max)});
    // The new links start online, so recorded outages are applied before the gateway is installed.
    // Entries whose station the topology does not know are dropped; erase returns the next
    // position, so only the other branch advances.
    for (auto it = offlineAreas.begin(); it != offlineAreas.end();) {
      if (topo->StationByName(it->first)) {
        next->SetLinkOffline(it->first, true);
        ++it;
      } else {
        it = offlineAreas.erase(it);
      }
    }
    installGatewayLocked(std::move(next));
  }
  // Runs after netMu is released, and records the latencies as requested, before the cap.
  audit(c, currentUserID(c), "pellory.network.config", "pellory_network", "GLOBAL", "NETWORK_CONFIG",
        Json{{"min_latency_ms", min_latency},
             {"max_latency_ms", max_latency},
             {"loss_rate", loss},
             {"isl_hop_loss", isl_loss},
             {"isl_min_latency_ms", isl_min},
             {"isl_max_latency_ms", isl_max}},
        "success");
  success(c, Json{{"applied", true},
                  {"link_cfg", {{"min_latency_ms", min_latency}, {"max_latency_ms", max_latency}, {"loss_rate", loss}}},
                  {"isl_cfg", {{"min_latency_ms", isl_min}, {"max_latency_ms", isl_max}, {"hop_loss_rate", isl_loss}}},
                  {"message", "链路仿真参数已更新（丢包率/延迟），网关与态势已重建"}});
}

}  // namespace vantri::pellory::server
