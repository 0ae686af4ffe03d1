/*
 * Checks the snapshot against a small hand-built network and against the demonstration network.
 * The helpers build satellites, stations and a router whose waits return at once and whose latency
 * is fixed, so path latencies can be compared exactly. The cases cover a null topology, a null
 * router, failed probes and the JSON form. The last one runs a writer thread against the reader to
 * show that the statistics change as one unit.
 */
#include "products/pellory/hcc/overview.h"
#include "testing/must.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vantri::pellory::hcc {
namespace {

// Simulated waits pass at once.
const sspm::Waiter kNoWait = [](const ctx::Context&, std::chrono::milliseconds) { return true; };

std::shared_ptr<sspm::Satellite> Sat(std::string id, std::vector<std::string> serves) {
  auto s = std::make_shared<sspm::Satellite>();
  s->ID = std::move(id);
  s->GroundStations = std::move(serves);
  return s;
}

std::shared_ptr<sspm::GroundStation> Station(std::string id, bool online) {
  auto g = std::make_shared<sspm::GroundStation>();
  g->ID = std::move(id);
  g->Online = online;
  return g;
}

// Satellites listed unsorted; ORPHAN is served by no satellite and DARK is
// offline when the router is built, so neither has a route.
std::shared_ptr<sspm::Topology> Topo() {
  auto t = std::make_shared<sspm::Topology>();
  // The null entries here and among the stations check that Snapshot skips them. SAT-5 serves no
  // station, yet it must still be listed.
  t->Sats = {Sat("SAT-3", {"REG-EU"}), nullptr, Sat("SAT-0", {"PRIMARY", "DARK"}), Sat("SAT-5", {})};
  t->Stations = {Station("PRIMARY", true), Station("REG-EU", true), nullptr, Station("ORPHAN", true),
                 Station("DARK", false)};
  return t;
}

std::shared_ptr<sspm::Router> FixedLatencyRouter(std::shared_ptr<sspm::Topology> topo, sspm::LinkConfig cfg = {}) {
  // A config without a minimum gets 10 ms for both limits, which leaves no random spread: a path
  // of two hops takes exactly 20 ms.
  if (cfg.MinLatencyMs == 0) cfg.MinLatencyMs = cfg.MaxLatencyMs = 10;
  return sspm::NewRouterWithConfig(std::move(topo), cfg, kNoWait);
}

// Stations keep the topology's order with the null entry dropped; unlike the satellites they are
// not sorted.
const std::vector<StationStatus> kStations{{"PRIMARY", true}, {"REG-EU", true}, {"ORPHAN", true}, {"DARK", false}};

TEST(Overview, WithoutTopology) {
  // The router has a topology of its own, but Snapshot returns before using it when the overview
  // has none.
  auto o = NewOverview(nullptr, FixedLatencyRouter(Topo()));
  const TxStats stats{.TxCount = 3, .TxAmount = 4500, .SettledCount = 2, .PendingCount = 1};
  o->SetTxStats(stats);
  const Time before = text::Now();
  Snapshot s = o->Snapshot();
  EXPECT_TRUE(s.Sats.empty());
  EXPECT_TRUE(s.Stations.empty());
  EXPECT_TRUE(s.Links.empty());
  EXPECT_EQ(s.Tx, stats);
  EXPECT_GE(s.GeneratedAt, before);
  Json j = ToJson(s);
  EXPECT_EQ(json::Write(j["Sats"]) + json::Write(j["Stations"]) + json::Write(j["Links"]), "[][][]");
  EXPECT_EQ(json::Write(j["Tx"]), R"({"TxCount":3,"TxAmount":4500,"SettledCount":2,"PendingCount":1})");
}

TEST(Overview, WithoutRouterListsOnlySatellites) {
  Snapshot s = NewOverview(Topo(), nullptr)->Snapshot();
  EXPECT_EQ(s.Sats, (std::vector<std::string>{"SAT-0", "SAT-3", "SAT-5"}));
  EXPECT_TRUE(s.Stations.empty());
  EXPECT_TRUE(s.Links.empty());
}

TEST(Overview, ProbesEveryStation) {
  auto topo = Topo();
  auto router = FixedLatencyRouter(topo);
  Snapshot s = NewOverview(topo, router)->Snapshot();
  EXPECT_EQ(s.Sats, (std::vector<std::string>{"SAT-0", "SAT-3", "SAT-5"}));
  EXPECT_EQ(s.Stations, kStations);
  // ORPHAN and DARK have no route and so no link. Each latency is 10 ms to the satellite plus 10
  // ms to the station.
  EXPECT_EQ(s.Links, (std::vector<LinkStatus>{{"SAT-0", "PRIMARY", 20}, {"SAT-3", "REG-EU", 20}}));
  // Probes travel the router's own links.
  EXPECT_EQ(vantri::testing::Must(router->LinkFor("SAT-0")).Counters().Sent, 1);
  EXPECT_EQ(vantri::testing::Must(router->LinkFor("REG-EU")).Counters().Sent, 1);

  EXPECT_EQ(json::Write(ToJson(s.Links[0])), R"({"From":"SAT-0","To":"PRIMARY","LatencyMs":20})");
  EXPECT_EQ(json::Write(ToJson(s.Stations[3])), R"({"ID":"DARK","Online":false})");
}

TEST(Overview, FailedProbesLeaveStationsWithoutLinks) {
  // Both rounds set a minimum latency, so the helper leaves the config as given. The first loses
  // every frame, the second has its links offline.
  for (const auto& cfg : {sspm::LinkConfig{.MinLatencyMs = 10, .MaxLatencyMs = 10, .LossRate = 1, .Offline = false},
                          sspm::LinkConfig{.MinLatencyMs = 10, .MaxLatencyMs = 10, .LossRate = 0, .Offline = true}}) {
    auto topo = Topo();
    Snapshot s = NewOverview(topo, FixedLatencyRouter(topo, cfg))->Snapshot();
    EXPECT_EQ(s.Stations, kStations);
    EXPECT_TRUE(s.Links.empty());
  }
}

TEST(Overview, DemonstrationNetwork) {
  auto topo = sspm::NewDemoTopology();
  Snapshot s = NewOverview(topo, sspm::NewRouterWithConfig(topo, {}, kNoWait))->Snapshot();
  EXPECT_EQ(s.Sats, (std::vector<std::string>{"SAT-0", "SAT-1", "SAT-2", "SAT-3", "SAT-4", "SAT-5"}));
  EXPECT_EQ(s.Stations, (std::vector<StationStatus>{{"PRIMARY", true}, {"REG-CN", true}, {"REG-EU", true}}));
  // Must stop the test on failure, since the loop below indexes three links and three stations.
  ASSERT_EQ(s.Links.size(), 3u);
  const char* first_hops[] = {"SAT-0", "SAT-0", "SAT-3"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Links[i].From, first_hops[i]);
    EXPECT_EQ(s.Links[i].To, s.Stations[i].ID);
    EXPECT_GE(s.Links[i].LatencyMs, 40);  // two hops of 20 to 50 ms
    EXPECT_LE(s.Links[i].LatencyMs, 100);
  }
}

TEST(Overview, StatisticsAreReplacedAndReadAsOneUnit) {
  auto o = NewOverview(nullptr, nullptr);
  std::atomic<bool> torn{false};
  {
    // Each write sets four equal numbers, so a copy mixing two writes would show unequal fields.
    // The initial zeros are equal too, so reading before the first write passes.
    std::jthread writer([&](std::stop_token stop) {
      for (std::int64_t n = 1; !stop.stop_requested(); ++n) o->SetTxStats({n, n, n, n});
    });
    for (int i = 0; i < 2000; ++i) {
      TxStats t = o->Snapshot().Tx;
      if (t.TxCount != t.TxAmount || t.TxAmount != t.SettledCount || t.SettledCount != t.PendingCount) torn = true;
    }
  }
  // The block above has ended by now, and the jthread's destructor has asked the writer to stop
  // and joined it.
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace vantri::pellory::hcc
