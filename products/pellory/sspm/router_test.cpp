#include "products/pellory/sspm/router.h"

#include <vector>

#include <gtest/gtest.h>

#include "products/pellory/sspm/relay.h"
#include "testing/must.h"

namespace vantri::pellory::sspm {
namespace {

using std::chrono::milliseconds;
using Hops = std::vector<std::string>;

Waiter Instant() {
  return [](const ctx::Context& c, milliseconds) { return !c.Done(); };
}

TEST(Topology, Demo) {
  auto t = NewDemoTopology();
  ASSERT_EQ(t->Sats.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const Satellite& s = *t->Sats[i];
    EXPECT_EQ(s.ID, "SAT-" + std::to_string(i));
    EXPECT_EQ(s.OrbitalPlane, i / 3);
    EXPECT_EQ(s.PositionInPlane, i % 3);
    EXPECT_EQ(s.GroundStations, i < 3 ? Hops({"PRIMARY", "REG-CN"}) : Hops({"REG-EU"}));
  }
  ASSERT_EQ(t->Stations.size(), 3u);
  EXPECT_EQ(t->Stations[0]->Name, "HCC 中国主站");
  EXPECT_EQ(t->Stations[1]->Name, "北京 GAC");
  EXPECT_EQ(t->Stations[2]->Region, "EU");

  auto r = NewRouterWithConfig(t, {});
  ASSERT_EQ(r->Table.size(), 3u);
  EXPECT_EQ(r->Table.at("PRIMARY").NextHop, "SAT-0");
  EXPECT_EQ(r->Table.at("REG-CN").NextHop, "SAT-0");
  EXPECT_EQ(r->Table.at("REG-EU").NextHop, "SAT-3");
  EXPECT_EQ(r->Table.at("REG-EU").DestArea, "REG-EU");
  EXPECT_EQ(r->Table.at("REG-EU").Cost, 1);
}

TEST(Topology, StationByName) {
  auto t = NewDemoTopology();
  t->Stations.insert(t->Stations.begin(), nullptr);
  ASSERT_NE(t->StationByName("REG-CN"), nullptr);
  EXPECT_EQ(vantri::testing::Must(t->StationByName("REG-CN")).Name, "北京 GAC");
  EXPECT_EQ(t->StationByName("reg-cn"), nullptr);
  EXPECT_EQ(t->StationByName(" REG-CN"), nullptr);
  EXPECT_EQ(t->StationByName(""), nullptr);
}

TEST(Router, TableSkipsStationsOfflineUnservedOrNull) {
  auto t = NewDemoTopology();
  t->Stations[2]->Online = false;  // REG-EU
  t->Stations.push_back(nullptr);
  t->Stations.push_back(std::make_shared<GroundStation>(GroundStation{"MOON", "月面", "XX", true}));
  t->Stations.push_back(std::make_shared<GroundStation>(GroundStation{"MARS", "火星", "XX", true}));
  t->Sats.insert(t->Sats.begin(), nullptr);
  t->Sats.push_back(std::make_shared<Satellite>(Satellite{"", 2, 0, {"MARS"}}));
  auto r = NewRouterWithConfig(t, {});
  EXPECT_EQ(r->Table.size(), 2u);
  EXPECT_FALSE(r->Table.contains("REG-EU"));
  EXPECT_FALSE(r->Table.contains("MOON"));
  EXPECT_FALSE(r->Table.contains("MARS"));  // its only satellite has no id

  t->Stations[2]->Online = true;  // too late for this router
  auto f = message::BuildFrame("p", "s", "REG-EU", 1).value();
  EXPECT_TRUE(Is(::vantri::testing::MustFail(r->Route(ctx::Background(), &f)), ErrNoRoute));

  EXPECT_TRUE(NewRouterWithConfig(nullptr, {})->Table.empty());
}

TEST(Router, Route) {
  auto r = NewRouterWithConfig(NewDemoTopology(), {});
  auto f = message::BuildFrame("p", "s", "PRIMARY", 1).value();
  auto route = r->Route(ctx::Background(), &f);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, Hops({"SAT-0", "PRIMARY"}));

  f.DestID = "MARS";
  route = r->Route(ctx::Background(), &f);
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error()->Error(), "sspm: 无可用路由: 区域 \"MARS\" 无可用路由");
  EXPECT_TRUE(Is(route.error(), ErrNoRoute));

  EXPECT_EQ(::vantri::testing::MustFail(r->Route(ctx::Background(), nullptr))->Error(), "sspm: 帧为 nil");

  auto c = ctx::Background().WithCancel();
  c.Cancel();
  f.DestID = "PRIMARY";
  EXPECT_EQ(::vantri::testing::MustFail(r->Route(c, &f)), ctx::ErrCanceled());
}

TEST(Router, LinksAreMadeOnceAndApartFromTheRelay) {
  auto topo = NewDemoTopology();
  auto r = NewRouterWithConfig(topo, {.MinLatencyMs = 300, .MaxLatencyMs = 100});
  auto l = r->LinkFor("SAT-0");
  EXPECT_EQ(r->LinkFor("SAT-0"), l);
  EXPECT_NE(r->LinkFor("SAT-1"), l);
  EXPECT_EQ(l->Config().MinLatencyMs, 100);
  EXPECT_EQ(l->Config().MaxLatencyMs, 300);
  auto isl = NewISL(topo, {});
  EXPECT_NE(isl->LinkFor("SAT-0"), l);
  EXPECT_EQ(isl->LinkFor("SAT-0"), isl->LinkFor("SAT-0"));
}

TEST(Router, Trace) {
  std::vector<milliseconds> waits;
  Waiter record = [&](const ctx::Context&, milliseconds d) {
    waits.push_back(d);
    return true;
  };
  auto topo = NewDemoTopology();
  auto r = NewRouterWithConfig(topo, {}, record);
  auto f = message::BuildFrame("probe", "HCC", "REG-EU", 0).value();
  TraceResult got = r->Trace(ctx::Background(), &f);
  ASSERT_EQ(got.Err, nullptr) << ErrorText(got.Err);
  ASSERT_TRUE(got.Trace);
  EXPECT_EQ(got.Trace->Hops, Hops({"SAT-3", "REG-EU"}));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(got.Trace->TotalLatencyMs, (waits[0] + waits[1]).count());
  EXPECT_EQ(got.Trace->DroppedAt, "");
  EXPECT_EQ(vantri::testing::Must(r->LinkFor("SAT-3")).Counters().Sent, 1);

  auto down = NewRouterWithConfig(topo, {.Offline = true}, record);
  got = down->Trace(ctx::Background(), &f);
  ASSERT_TRUE(got.Trace);
  EXPECT_EQ(got.Trace->Hops, Hops({"SAT-3"}));
  EXPECT_EQ(got.Trace->DroppedAt, "SAT-3");
  EXPECT_EQ(got.Trace->TotalLatencyMs, 0);
  EXPECT_EQ(got.Err, ErrLinkDown);

  f.DestID = "MARS";
  got = r->Trace(ctx::Background(), &f);
  EXPECT_FALSE(got.Trace);
  EXPECT_TRUE(Is(got.Err, ErrNoRoute));
}

TEST(ISL, NormalisesItsSettingsAndLinks) {
  struct Case {
    ISLConfig in;
    int hops;
    double loss;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{0, 0.5, 0, 0}, 3, 0.5},
           {{-4, 2, 0, 0}, 3, 1},
           {{5, -1, 0, 0}, 5, 0},
       }) {
    auto isl = NewISL(NewDemoTopology(), c.in);
    EXPECT_EQ(isl->Config().MaxHops, c.hops);
    EXPECT_EQ(isl->Config().HopLossRate, c.loss);
    LinkConfig lc = vantri::testing::Must(isl->LinkFor("SAT-0")).Config();
    EXPECT_EQ(lc.LossRate, c.loss);
    EXPECT_FALSE(lc.Offline);
    EXPECT_EQ(lc.MinLatencyMs, 20);
    EXPECT_EQ(lc.MaxLatencyMs, 50);
  }
  auto isl = NewISL(nullptr, {.MinLatencyMs = 300, .MaxLatencyMs = 100});
  EXPECT_EQ(isl->Config().MinLatencyMs, 300);  // stored unchanged
  EXPECT_EQ(vantri::testing::Must(isl->LinkFor("SAT-0")).Config().MinLatencyMs, 100);
  EXPECT_EQ(vantri::testing::Must(isl->LinkFor("SAT-0")).Config().MaxLatencyMs, 300);
}

TEST(ISL, Send) {
  auto isl = NewISL(NewDemoTopology(), {}, Instant());
  auto f = message::BuildFrame("p", "s", "PRIMARY", 1).value();

  EXPECT_EQ(::vantri::testing::MustFail(isl->Send(ctx::Background(), &f, {}))->Error(), "sspm: 路由为空");
  auto r = isl->Send(ctx::Background(), &f, {"A", "B", "C", "D", "E"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "sspm: 路由跳数 4 超过最大跳数 3");
  EXPECT_EQ(vantri::testing::Must(isl->LinkFor("A")).Counters().Seq, 0u);  // nothing transmitted

  r = isl->Send(ctx::Background(), &f, {"A", "B", "C", "D"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Frame, &f);
  EXPECT_EQ(r->Sequence, 1u);
  EXPECT_EQ(r->LatencyMs, vantri::testing::Must(isl->LinkFor("D")).Counters().LatencySumMs);
  for (const char* n : {"A", "B", "C", "D"}) EXPECT_EQ(vantri::testing::Must(isl->LinkFor(n)).Counters().Sent, 1) << n;

  auto lossy = NewISL(nullptr, {.HopLossRate = 1}, Instant());
  r = lossy->Send(ctx::Background(), &f, {"SAT-0", "PRIMARY"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "sspm: 第 1 跳 \"SAT-0\" 转发失败: sspm: 传输丢包");
  EXPECT_TRUE(Is(r.error(), ErrLinkLost));
  auto hop = As<HopError>(r.error());
  ASSERT_NE(hop, nullptr);
  EXPECT_EQ(hop->HopIndex, 0);
  EXPECT_EQ(hop->HopNode, "SAT-0");
  EXPECT_EQ(vantri::testing::Must(lossy->LinkFor("PRIMARY")).Counters().Dropped, 0);  // never reached
  EXPECT_EQ(HopError(1, "PRIMARY", ErrTimeout).Error(), "sspm: 第 2 跳 \"PRIMARY\" 转发失败: sspm: 传输超时");
}

}  // namespace
}  // namespace vantri::pellory::sspm
