// The network overview of the master station: satellites, ground stations,
// a probe path to each station with its simulated latency, and transaction
// statistics supplied by the caller.
//
//   auto overview = NewOverview(topology, router);
//   overview->SetTxStats(counters);
//   Snapshot s = overview->Snapshot();   // slow: every probe travels the links
//
// Topology and router belong to the link network and keep their own locks;
// the overview reads them through the two small interfaces below and owns
// only its statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/pellory/message/message.h"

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

// What the overview reads of the link network's topology.
class NetworkTopology {
 public:
  virtual ~NetworkTopology() = default;
  // Satellite ids in topology order.
  virtual std::vector<std::string> SatelliteIDs() const = 0;
  // Ground stations in topology order with their online flags as they are now.
  virtual std::vector<StationStatus> GroundStations() const = 0;
};

// The path a probe frame took.
struct ProbePath {
  std::vector<std::string> Hops;
  int TotalLatencyMs = 0;
};

// What the overview asks of the link network's router.
class ProbeRouter {
 public:
  virtual ~ProbeRouter() = default;
  // Routes the frame and transmits it hop by hop; a lost or offline hop and
  // an area without a route are errors.
  virtual Result<ProbePath> Trace(const ctx::Context& ctx, const message::LinkFrame* frame) = 0;
};

class Overview {
 public:
  // Either may be null.
  Overview(std::shared_ptr<const NetworkTopology> topo, std::shared_ptr<ProbeRouter> router);

  // Replaces the statistics as a whole.
  void SetTxStats(const TxStats& stats);
  // Without a topology the three lists are empty; without a router only
  // Sats is filled. A station whose probe fails has no link.
  hcc::Snapshot Snapshot() const;

 private:
  std::shared_ptr<const NetworkTopology> topo_;
  std::shared_ptr<ProbeRouter> router_;
  mutable std::mutex mu_;
  TxStats tx_;
};

std::shared_ptr<Overview> NewOverview(std::shared_ptr<const NetworkTopology> topo, std::shared_ptr<ProbeRouter> router);

}  // namespace vantri::pellory::hcc
