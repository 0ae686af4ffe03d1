/*
 * Checks the time-window operations over small in-memory graphs: reading an edge's time, window
 * bounds, the windowed subgraph, trend buckets, shortest paths and the read-only view. Timeline
 * builds the graph that several tests share, with edges that carry no readable time and one whose
 * target is no node, so there is something to leave out. Coded compares the code, status and
 * detail of a refusal in one go. Expected times are written as UTC text, and id lists are compared
 * in order, so sorting is checked along with content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/temporal.h"
#include "products/brennic/analysis/test_helpers.h"
#include "testing/must.h"

namespace vantri::brennic::analysis {
namespace {

// Passed to the calls on the view; the window operations themselves take no context.
const ctx::Context c = ctx::Background();

// The text must be well formed, since the parse result is dereferenced straight away.
Time At(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

Json When(std::string t) { return Json{{"occurrence_time", std::move(t)}}; }

// Rows with a zone are expected back in UTC: 18:30 at +08:00 is 10:30Z, and 10:00:00.25 at -01:00
// is 11:00:00.25Z. The refused rows sit close to an accepted form: a day that does not exist, hour
// 24, a zone after the form with a space, missing seconds, an offset without its colon. A number,
// a boolean, null and an array give no time either, even where the array holds a readable date.
TEST(EdgeTime, AcceptedFormsAndUnreadableValues) {
  struct Case {
    Json value;
    const char* want;  // null: no edge time
  } cases[] = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T18:30:00+08:00", "2024-03-01T10:30:00Z"},
      {"2024-03-01T10:00:00.25-01:00", "2024-03-01T11:00:00.25Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00.5", "2024-03-01T10:00:00.5Z"},
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {" \t2024-03-01\u3000\u00a0", "2024-03-01T00:00:00Z"},
      {"", nullptr},
      {" \u2003 ", nullptr},
      {"yesterday", nullptr},
      {"2024-02-30", nullptr},
      {"2024-03-01T24:00:00Z", nullptr},
      {"2024-03-01 10:00:00Z", nullptr},
      {"2024-03-01T10:00", nullptr},
      {"2024-03-01T10:00:00+0800", nullptr},
      {"2024-3-01", nullptr},
      {1709287200, nullptr},
      {true, nullptr},
      {nullptr, nullptr},
      {Json::array({"2024-03-01"}), nullptr},
  };
  for (const auto& k : cases) {
    GraphEdge e;
    e.Properties = Json{{"occurrence_time", k.value}};
    auto t = parseEdgeTime(e);
    if (!k.want) {
      EXPECT_FALSE(t) << k.value;
    } else {
      // Stops the test here, because the next line dereferences t.
      ASSERT_TRUE(t) << k.value;
      EXPECT_EQ(text::FormatRFC3339(*t), k.want) << k.value;
    }
  }
  // An edge without the property at all, as opposed to the null value in the table.
  GraphEdge bare;
  EXPECT_FALSE(parseEdgeTime(bare));
}

TEST(TimeWindow, BoundsAreInclusiveInstants) {
  EXPECT_TRUE(Coded(TimeWindow{At("2024-01-01T00:00:01Z"), At("2024-01-01T00:00:00Z")}.Valid(), "VALIDATION_ERROR",
                    422, "时窗 from 不能晚于 to"));
  // Equal bounds are a valid window holding a single instant.
  EXPECT_TRUE((TimeWindow{At("2024-01-01T00:00:00Z"), At("2024-01-01T00:00:00Z")}.Valid()));
  // An open To is the zero time, which lies before From; the order must be checked only when both
  // bounds are set.
  EXPECT_TRUE((TimeWindow{At("2024-01-02T00:00:00Z"), {}}.Valid()));
  // 16:00 UTC on 1 January is midnight of 2 January at +08:00.
  EXPECT_TRUE(inWindow(At("2024-01-01T16:00:00Z"), {At("2024-01-02T00:00:00+08:00"), {}}));
  // One second before the same bound falls outside.
  EXPECT_FALSE(inWindow(At("2024-01-01T15:59:59Z"), {At("2024-01-02T00:00:00+08:00"), {}}));
  EXPECT_TRUE(inWindow(At("1999-01-01T00:00:00Z"), {{}, At("2024-01-01T00:00:00Z")}));
  // A single nanosecond past To is already outside, so the comparison must not round to seconds.
  EXPECT_FALSE(inWindow(At("2024-01-01T00:00:00.000000001Z"), {{}, At("2024-01-01T00:00:00Z")}));
}

// Nodes and edges are added out of id order, so a result in insertion order would fail the sorted
// expectations. e0 has no properties and e4 an unreadable time, so neither belongs to a window,
// and D and lone hang on those two alone. The target of e3 is ghost, which is never added as a
// node.
MemoryStore Timeline() {
  MemoryStore s;
  for (const char* id : {"C", "B", "A", "D", "lone"}) s.Node(id);
  s.Edge("A", "B", When("2024-03-01T09:00:00Z"), "directed", "e2");
  s.Edge("B", "C", When("2024-03-02 12:00:00"), "directed", "e1");
  s.Edge("C", "ghost", When("2024-03-02"), "directed", "e3");
  s.Edge("A", "D", nullptr, "directed", "e0");
  s.Edge("D", "lone", When("not a time"), "directed", "e4");
  return s;
}

TEST(TemporalSubgraph, WindowEdgesAndTheirNodesSorted) {
  MemoryStore s = Timeline();
  // A window open on both sides still asks for a readable time: e0 and e4 drop out, and D and lone
  // with them. e3 stays although ghost, having no node, is missing from the node list.
  auto all = TemporalSubgraph(s, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(all->Nodes), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(EdgeIds(all->Edges), (std::vector<std::string>{"e1", "e2", "e3"}));
  auto exact = TemporalSubgraph(s, {At("2024-03-01T09:00:00Z"), At("2024-03-01T09:00:00Z")});
  ASSERT_TRUE(exact);
  EXPECT_EQ(EdgeIds(exact->Edges), (std::vector<std::string>{"e2"}));
  auto empty = TemporalSubgraph(s, {At("2025-01-01T00:00:00Z"), {}});
  ASSERT_TRUE(empty);
  // No match is a success with empty arrays, not nulls.
  EXPECT_EQ(JsonText(ToJson(*empty)), R"({"nodes":[],"edges":[]})");
  EXPECT_TRUE(Coded(TemporalSubgraph(s, {At("2024-03-02T00:00:00Z"), At("2024-03-01T00:00:00Z")}),
                    "VALIDATION_ERROR", 422, "时窗 from 不能晚于 to"));
}

// On 1 March e2 brings A and B: 2 nodes, 1 edge. On 2 March e3 and e1 bring C and ghost, while B
// was counted the day before: 2 nodes, 2 edges. The trend counts edge ends, so ghost is included
// here, unlike in the subgraph.
TEST(TemporalTrend, BucketsCountEdgesAndFirstSeenNodes) {
  MemoryStore s = Timeline();
  auto days = TemporalTrend(s, {}, "day");
  ASSERT_TRUE(days);
  Json j = Json::array();
  for (const auto& b : *days) j.push_back(ToJson(b));
  EXPECT_EQ(JsonText(j), R"([{"time":"2024-03-01T00:00:00Z","nodes":2,"edges":1},)"
                         R"({"time":"2024-03-02T00:00:00Z","nodes":2,"edges":2}])");
  auto months = TemporalTrend(s, {}, "month");
  ASSERT_TRUE(months);
  ASSERT_EQ(months->size(), 1u);
  // A, B, C and ghost, once each over the whole month.
  EXPECT_EQ((*months)[0].Nodes, 4);
  EXPECT_EQ((*months)[0].Edges, 3);

  // The later edge is added first. Node y is first seen on 1 March by time, leaving just x as new
  // on 3 March; counting in listing order would credit both to 3 March.
  MemoryStore gap;
  gap.Node("x").Node("y");
  gap.Edge("x", "y", When("2024-03-03T08:00:00Z")).Edge("y", "y", When("2024-03-01T23:59:59Z"));
  auto g = TemporalTrend(gap, {}, "day");
  ASSERT_TRUE(g);
  // 2 March has no edge and gets no bucket: gaps are not filled with zeros.
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ(text::FormatRFC3339((*g)[0].Time), "2024-03-01T00:00:00Z");
  EXPECT_EQ((*g)[0].Nodes, 1);  // a self-loop counts its node once
  EXPECT_EQ(text::FormatRFC3339((*g)[1].Time), "2024-03-03T00:00:00Z");
  EXPECT_EQ((*g)[1].Nodes, 1);

  auto none = TemporalTrend(s, {At("2030-01-01T00:00:00Z"), {}}, "week");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TemporalTrend, RefusesBucketKindsAfterTheWindow) {
  MemoryStore s = Timeline();
  // The kind is matched exactly, with no trimming or case folding, and the message quotes it as
  // given.
  for (const char* kind : {"Day", " day", "", "year"})
    EXPECT_TRUE(Coded(TemporalTrend(s, {}, kind), "VALIDATION_ERROR", 422,
                      std::string("bucket 仅支持 day|week|month（当前 ") + kind + "）"));
  // With both arguments wrong, the window is the one reported.
  EXPECT_TRUE(Coded(TemporalTrend(s, {At("2024-03-02T00:00:00Z"), At("2024-03-01T00:00:00Z")}, "Day"),
                    "VALIDATION_ERROR", 422, "时窗 from 不能晚于 to"));
}

// Flooring works on the UTC day: 06:00 on Monday 8 January at +08:00 is 22:00Z on Sunday, so its
// week starts on 1 January. The 1969 row lies before the Unix epoch, where a division rounding
// towards zero would land on 1 January 1970, a day too late.
TEST(FloorBucket, DaysWeeksAndMonths) {
  struct Case {
    const char* t;
    const char* kind;
    const char* want;
  } cases[] = {
      {"2024-01-07T23:00:00Z", "week", "2024-01-01T00:00:00Z"},  // Sunday
      {"2024-01-08T00:00:00Z", "week", "2024-01-08T00:00:00Z"},  // Monday
      {"2024-01-08T06:00:00+08:00", "week", "2024-01-01T00:00:00Z"},
      {"2024-02-29T13:14:15.5Z", "day", "2024-02-29T00:00:00Z"},
      {"2024-02-29T13:14:15Z", "month", "2024-02-01T00:00:00Z"},
      {"1969-12-31T23:00:00Z", "day", "1969-12-31T00:00:00Z"},
  };
  for (const auto& k : cases) EXPECT_EQ(text::FormatRFC3339(floorBucket(At(k.t), k.kind)), k.want) << k.t;
}

// Inside May the route is A-B-C with distance 2 + 2 = 4. The direct edge A-C costs 1 but dates
// from 2023, so it wins only once the window is open.
TEST(PathWithTime, UsesOnlyWindowEdges) {
  MemoryStore s;
  for (const char* id : {"A", "B", "C", "D"}) s.Node(id);
  s.Edge("A", "B", Json{{"occurrence_time", "2024-05-01"}, {"weight", 2}});
  s.Edge("B", "C", Json{{"occurrence_time", "2024-05-02"}, {"weight", 2}});
  s.Edge("A", "C", Json{{"occurrence_time", "2023-01-01"}, {"weight", 1}});
  TimeWindow may{At("2024-05-01T00:00:00Z"), At("2024-05-31T00:00:00Z")};
  auto p = PathWithTime(s, "A", "C", may);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->Path, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(p->Distance, 4);
  auto direct = PathWithTime(s, "A", "C", {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Distance, 1);

  // D is in the store but has no edge in the window; that is a success carrying a hint and
  // distance -1, not an error.
  auto outside = PathWithTime(s, "A", "D", may);
  ASSERT_TRUE(outside);
  EXPECT_EQ(JsonText(ToJson(*outside)),
            R"({"path":null,"nodes":null,"edges":null,"distance":-1,)"
            R"("hint":"起点或终点不在时窗子图内（无命中边或节点不存在）"})");
  // B is an end of window edges, so the path to itself is just B.
  auto self = PathWithTime(s, "B", "B", may);
  ASSERT_TRUE(self);
  EXPECT_EQ(*self->Path, (std::vector<std::string>{"B"}));
  // Blank is judged after trimming, and the ideographic space U+3000 counts as blank.
  for (const char* blank : {"", "  ", "\u3000"})
    EXPECT_TRUE(Coded(PathWithTime(s, blank, "C", may), "VALIDATION_ERROR", 422, "最短路径 from/to 不能为空"));
  // The window is checked before the ends: the blank target goes unreported.
  EXPECT_TRUE(Coded(PathWithTime(s, "A", "", {At("2024-06-01T00:00:00Z"), At("2024-05-01T00:00:00Z")}),
                    "VALIDATION_ERROR", 422, "时窗 from 不能晚于 to"));
}

// Each store fails one of its two listings, which shows which listing an operation depends on.
// Coded also refuses a cause, so the store's own error must not be attached.
TEST(Temporal, ListingFailures) {
  MemoryStore edges_fail = Timeline();
  edges_fail.fail_list_edges = true;
  MemoryStore nodes_fail = Timeline();
  nodes_fail.fail_list_nodes = true;
  EXPECT_TRUE(Coded(TemporalSubgraph(edges_fail, {}), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
  EXPECT_TRUE(Coded(TemporalTrend(edges_fail, {}, "day"), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
  EXPECT_TRUE(Coded(TemporalSubgraph(nodes_fail, {}), "INTERNAL_SERVER_ERROR", 500, "枚举图节点失败"));
  EXPECT_TRUE(Coded(PathWithTime(nodes_fail, "A", "B", {}), "INTERNAL_SERVER_ERROR", 500, "枚举图节点失败"));
  EXPECT_TRUE(TemporalTrend(nodes_fail, {}, "day"));  // the trend lists no nodes
}

// The view holds A, B, C and the edges e1, e2, e3, so e3 still points at ghost, which the view
// does not know.
TEST(TemporalSubStore, ReadOnlyViewOfTheWindow) {
  MemoryStore s = Timeline();
  auto sub = TemporalSubgraph(s, {});
  ASSERT_TRUE(sub);
  auto view = newTemporalSubStore(sub->Nodes, sub->Edges);
  const char* ro = "时序子图为只读快照，不支持写操作";
  EXPECT_TRUE(Coded(view->UpsertNode(c, {}), "INVALID_REQUEST", 400, ro));
  EXPECT_TRUE(Coded(view->UpsertEdge(c, {}), "INVALID_REQUEST", 400, ro));
  EXPECT_TRUE(Coded(view->DeleteNode(c, "A"), "INVALID_REQUEST", 400, ro));
  EXPECT_TRUE(Coded(view->DeleteEdge(c, "e1"), "INVALID_REQUEST", 400, ro));
  EXPECT_TRUE(Coded(view->MergeNode(c, "A", {"B"}), "INVALID_REQUEST", 400, ro));
  EXPECT_EQ(view->Count(c).Nodes, 3);
  EXPECT_EQ(view->Count(c).Edges, 3);
  EXPECT_TRUE(view->Health(c) && view->Flush(c) && view->Close());

  // D and e0 exist in the store but not in the window, and the view must not find them. ghost is
  // the end of an edge, yet asking for its neighbours is still an unknown node.
  EXPECT_TRUE(graph::IsCode(::vantri::testing::MustFail(view->GetNode(c, "D")), graph::ErrNodeNotFound));
  EXPECT_TRUE(graph::IsCode(::vantri::testing::MustFail(view->GetEdge(c, "e0")), graph::ErrEdgeNotFound));
  EXPECT_TRUE(graph::IsCode(::vantri::testing::MustFail(view->GetNeighborsWithEdges(c, "ghost")), graph::ErrNodeNotFound));
  // Both directions count: e2 arrives at B and e1 leaves it.
  auto around_b = view->GetNeighborsWithEdges(c, "B");
  ASSERT_TRUE(around_b);
  EXPECT_EQ(EdgeIds(*around_b), (std::vector<std::string>{"e1", "e2"}));
  // Depth 0 is treated as one step, so A reaches B and not C.
  auto one = view->GetNeighbors(c, "A", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(Ids(*one), (std::vector<std::string>{"B"}));
  auto two = view->GetNeighbors(c, "A", 3);
  ASSERT_TRUE(two);
  EXPECT_EQ(Ids(*two), (std::vector<std::string>{"B", "C"}));  // ghost is no node of the view

  auto stats = view->Stats(c);
  ASSERT_TRUE(stats);
  // The average degree 1.5 equals the six ends of three edges divided by the four distinct ends,
  // ghost included, rather than by the three nodes.
  EXPECT_EQ(JsonText(graph::ToJson(*stats)),
            R"({"nodes":3,"edges":3,"node_types":{"":3},"edge_types":{"rel":3},"avg_degree":1.5})");
}

// p1 holds the age as a number and p2 as text, and both match "30". p4 has another age. Edge e2
// goes because its end p3 is not in the result; an edge needs both ends.
TEST(TemporalSubStore, FilterMatchesPropertiesByTextForm) {
  std::vector<GraphNode> nodes(4);
  nodes[0].ID = "p1", nodes[0].Type = "Person", nodes[0].Properties = Json{{"age", 30}};
  nodes[1].ID = "p2", nodes[1].Type = "Person", nodes[1].Properties = Json{{"age", "30"}};
  nodes[2].ID = "p3", nodes[2].Type = "person", nodes[2].Properties = Json{{"age", 30.0}};
  nodes[3].ID = "p4", nodes[3].Type = "Person", nodes[3].Properties = Json{{"age", 31}, {"x", true}};
  std::vector<GraphEdge> edges(2);
  edges[0].ID = "e1", edges[0].SourceID = "p1", edges[0].TargetID = "p2";
  edges[1].ID = "e2", edges[1].SourceID = "p2", edges[1].TargetID = "p3";
  temporalSubStore view(nodes, edges);
  graph::SubgraphFilterOptions o;
  o.Types = {"Person"};
  o.Properties = Json{{"age", "30"}};
  o.MaxDepth = 3;
  o.RootIDs = {"p4"};  // neither applies to the view
  auto r = view.SubgraphFilter(c, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids(*r->Nodes), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(EdgeIds(*r->Edges), (std::vector<std::string>{"e1"}));

  EXPECT_TRUE(propsMatch(nullptr, nullptr));
  EXPECT_TRUE(propsMatch(Json{{"a", 1}}, Json::object()));
  EXPECT_TRUE(propsMatch(Json{{"a", 2.5}}, Json{{"a", "2.5"}}));
  EXPECT_TRUE(propsMatch(Json{{"a", false}}, Json{{"a", "false"}}));
  // An array is compared by its text form too, with elements separated by spaces and strings
  // unquoted.
  EXPECT_TRUE(propsMatch(Json{{"a", Json::array({1, "x"})}}, Json{{"a", "[1 x]"}}));
  EXPECT_FALSE(propsMatch(Json{{"a", 1}}, Json{{"b", 1}}));
  // Null properties act as an empty set: nothing wanted can be found in them.
  EXPECT_FALSE(propsMatch(nullptr, Json{{"b", 1}}));
}

}  // namespace
}  // namespace vantri::brennic::analysis
