#include "products/pellory/hcc/overview.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace vantri::pellory::hcc {
namespace {

class FakeTopology final : public NetworkTopology {
 public:
  std::vector<std::string> sats;
  std::vector<StationStatus> stations;
  std::vector<std::string> SatelliteIDs() const override { return sats; }
  std::vector<StationStatus> GroundStations() const override { return stations; }
};

// Answers each destination from a table; unknown ones have no route.
class FakeRouter final : public ProbeRouter {
 public:
  std::map<std::string, ProbePath> paths;
  std::vector<message::LinkFrame> probes;
  std::vector<bool> had_deadline;

  Result<ProbePath> Trace(const ctx::Context& c, const message::LinkFrame* frame) override {
    probes.push_back(*frame);
    had_deadline.push_back(c.Deadline().has_value());
    auto it = paths.find(frame->DestID);
    if (it == paths.end()) return Fail(NewError("sspm: 无可用路由"));
    return it->second;
  }
};

std::shared_ptr<FakeTopology> Topo() {
  auto t = std::make_shared<FakeTopology>();
  t->sats = {"SAT-3", "SAT-0", "SAT-5", "SAT-1"};
  t->stations = {{"PRIMARY", true}, {"REG-EU", false}, {"LOST", true}, {"EMPTY", true}};
  return t;
}

TEST(Overview, WithoutTopology) {
  auto o = NewOverview(nullptr, std::make_shared<FakeRouter>());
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
  EXPECT_EQ(s.Sats, (std::vector<std::string>{"SAT-0", "SAT-1", "SAT-3", "SAT-5"}));
  EXPECT_TRUE(s.Stations.empty());
  EXPECT_TRUE(s.Links.empty());
}

TEST(Overview, ProbesEveryStation) {
  auto router = std::make_shared<FakeRouter>();
  router->paths = {{"PRIMARY", {{"SAT-0", "PRIMARY"}, 61}}, {"REG-EU", {{"SAT-3", "REG-EU"}, 77}}, {"EMPTY", {{}, 5}}};
  Snapshot s = NewOverview(Topo(), router)->Snapshot();

  EXPECT_EQ(s.Sats, (std::vector<std::string>{"SAT-0", "SAT-1", "SAT-3", "SAT-5"}));
  EXPECT_EQ(s.Stations, (std::vector<StationStatus>{{"PRIMARY", true}, {"REG-EU", false}, {"LOST", true}, {"EMPTY", true}}));
  EXPECT_EQ(s.Links, (std::vector<LinkStatus>{{"SAT-0", "PRIMARY", 61}, {"SAT-3", "REG-EU", 77}}));

  ASSERT_EQ(router->probes.size(), 4u);
  for (std::size_t i = 0; i < router->probes.size(); ++i) {
    const auto& f = router->probes[i];
    EXPECT_EQ(f.SourceID, "OVERVIEW");
    EXPECT_EQ(f.DestID, s.Stations[i].ID);
    EXPECT_EQ(f.FrameSeq, 0);
    EXPECT_TRUE(f.Payload.empty());
    EXPECT_TRUE(message::VerifyFrame(&f));
    EXPECT_FALSE(router->had_deadline[i]);
  }
  EXPECT_EQ(json::Write(ToJson(s.Links[0])), R"({"From":"SAT-0","To":"PRIMARY","LatencyMs":61})");
  EXPECT_EQ(json::Write(ToJson(s.Stations[1])), R"({"ID":"REG-EU","Online":false})");
}

TEST(Overview, StatisticsAreReplacedAndReadAsOneUnit) {
  auto o = NewOverview(nullptr, nullptr);
  std::atomic<bool> torn{false};
  {
    std::jthread writer([&](std::stop_token stop) {
      for (std::int64_t n = 1; !stop.stop_requested(); ++n) o->SetTxStats({n, n, n, n});
    });
    for (int i = 0; i < 2000; ++i) {
      TxStats t = o->Snapshot().Tx;
      if (t.TxCount != t.TxAmount || t.TxAmount != t.SettledCount || t.SettledCount != t.PendingCount) torn = true;
    }
  }
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace vantri::pellory::hcc
