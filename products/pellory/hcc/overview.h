// The network overview of the master station: satellites, ground stations,
// a probe path to each station with its simulated latency, and transaction
// statistics supplied by the caller.
//
//   auto overview = NewOverview(topology, router);
//   overview->SetTxStats(counters);
//   Snapshot s = overview->Snapshot();   // slow: every probe travels the links
//
// Topology and router belong to the link network and keep their own locks;
// the overview owns only its statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/pellory/sspm/router.h"
#include "products/pellory/sspm/topology.h"

namespace vantri::pellory::hcc {

struct TxStats {
  std::int64_t TxCount = 0;
  std::int64_t TxAmount = 0;  // minor units
  std::int64_t SettledCount = 0;
  std::int64_t PendingCount = 0;

  bool operator==(const TxStats&) const = default;
};

struct StationStatus {
  std::string ID;
  bool Online = false;  // the station's own flag in the topology

  bool operator==(const StationStatus&) const = default;
};

struct LinkStatus {
  std::string From;  // first node of the probe path
  std::string To;    // the station
  int LatencyMs = 0;  // latency of the whole path

  bool operator==(const LinkStatus&) const = default;
};

struct Snapshot {
  std::vector<std::string> Sats;  // ascending
  std::vector<StationStatus> Stations;
  std::vector<LinkStatus> Links;
  TxStats Tx;
  Time GeneratedAt{};
};

Json ToJson(const TxStats& t);
Json ToJson(const StationStatus& s);
Json ToJson(const LinkStatus& l);
// The three lists are always arrays.
Json ToJson(const Snapshot& s);

class Overview {
 public:
  // Either may be null.
  Overview(std::shared_ptr<sspm::Topology> topo, std::shared_ptr<sspm::Router> router);

  // Replaces the statistics as a whole.
  void SetTxStats(const TxStats& stats);
  // Without a topology the three lists are empty; without a router only
  // Sats is filled. Each station is probed with an empty frame from
  // "OVERVIEW" traced through the router; a station whose probe fails (no
  // route, a lost or offline hop) has no link.
  hcc::Snapshot Snapshot() const;

 private:
  std::shared_ptr<sspm::Topology> topo_;
  std::shared_ptr<sspm::Router> router_;
  mutable std::mutex mu_;
  TxStats tx_;
};

std::shared_ptr<Overview> NewOverview(std::shared_ptr<sspm::Topology> topo, std::shared_ptr<sspm::Router> router);

}  // namespace vantri::pellory::hcc
