/*
 * Assembles a picture of the satellite network and writes it as JSON. SetTxStats stores the
 * caller's figures under a mutex; Snapshot copies them under the same mutex, then reads the
 * topology and traces one probe per station through the router. The field tables pair JSON keys
 * with members, and the ToJson overloads write from those tables.
 */
#include "products/pellory/hcc/overview.h"

#include <algorithm>

#include "platform/domain/record_json.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::hcc {

namespace {

using domain::detail::Key;

// The tests compare the written JSON as text, so key names and their order here are part of the
// output.
const auto kTxFields = std::tuple{
    Key("TxCount", &TxStats::TxCount),
    Key("TxAmount", &TxStats::TxAmount),
    Key("SettledCount", &TxStats::SettledCount),
    Key("PendingCount", &TxStats::PendingCount),
};
const auto kStationFields = std::tuple{Key("ID", &StationStatus::ID), Key("Online", &StationStatus::Online)};
const auto kLinkFields =
    std::tuple{Key("From", &LinkStatus::From), Key("To", &LinkStatus::To), Key("LatencyMs", &LinkStatus::LatencyMs)};
const auto kSnapshotFields = std::tuple{
    Key("Sats", &Snapshot::Sats),   Key("Stations", &Snapshot::Stations),       Key("Links", &Snapshot::Links),
    Key("Tx", &Snapshot::Tx),       Key("GeneratedAt", &Snapshot::GeneratedAt),
};

}  // namespace

Json ToJson(const TxStats& t) { return domain::detail::WriteFields(t, kTxFields); }
Json ToJson(const StationStatus& s) { return domain::detail::WriteFields(s, kStationFields); }
Json ToJson(const LinkStatus& l) { return domain::detail::WriteFields(l, kLinkFields); }
Json ToJson(const Snapshot& s) { return domain::detail::WriteFields(s, kSnapshotFields); }

Overview::Overview(std::shared_ptr<sspm::Topology> topo, std::shared_ptr<sspm::Router> router)
    : topo_(std::move(topo)), router_(std::move(router)) {}

std::shared_ptr<Overview> NewOverview(std::shared_ptr<sspm::Topology> topo, std::shared_ptr<sspm::Router> router) {
  return std::make_shared<Overview>(std::move(topo), std::move(router));
}

void Overview::SetTxStats(const TxStats& stats) {
  std::lock_guard lock(mu_);
  tx_ = stats;
}

hcc::Snapshot Overview::Snapshot() const {
  hcc::Snapshot s;
  s.GeneratedAt = text::Now();
  {
    // Held just for the copy, so SetTxStats does not wait for the slow probes below.
    std::lock_guard lock(mu_);
    s.Tx = tx_;
  }
  if (!topo_) return s;
  for (const auto& sat : topo_->Sats)
    if (sat) s.Sats.push_back(sat->ID);
  std::sort(s.Sats.begin(), s.Sats.end());
  if (!router_) return s;

  const ctx::Context no_deadline = ctx::Background();
  for (const auto& station : topo_->Stations) {
    if (!station) continue;
    // Listed before the probe, so a station without a frame or a route still appears here.
    s.Stations.push_back({station->ID, station->Online});
    auto probe = message::BuildFrame("", "OVERVIEW", station->ID, 0);
    if (!probe) continue;
    auto traced = router_->Trace(no_deadline, &*probe);
    // The empty check guards front(). A route over SAT-0 to PRIMARY at 10 ms per hop gives {SAT-0,
    // PRIMARY, 20}.
    if (!traced.Err && traced.Trace && !traced.Trace->Hops.empty()) {
      s.Links.push_back({traced.Trace->Hops.front(), station->ID, traced.Trace->TotalLatencyMs});
    }
  }
  return s;
}

}  // namespace vantri::pellory::hcc
