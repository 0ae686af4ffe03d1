/*
 * Checks degree, betweenness, closeness and PageRank on in-memory graphs in three ways. Small
 * graphs built by hand are compared with literal scores, seeded random graphs with plain
 * recomputations over the store's listings, and a last set of seeded graphs with igraph's results
 * for the same arcs. Each test fills its own stores and shares only the background context, so the
 * tests do not depend on their order. Where the library draws its sample from an unpredictable
 * generator, the tests assert bounds instead of exact values.
 */
#include <igraph/igraph.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/test_helpers.h"

namespace vantri::brennic::analysis {
namespace {

const ctx::Context c = ctx::Background();

// Keeps the entries in their given order, so comparing the result with a Ranking checks the tie
// order as well as the scores. It fits any entry type with NodeID and Score.
template <class Entry>
std::vector<std::pair<std::string, double>> Scores(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : entries) out.push_back({e.NodeID, e.Score});
  return out;
}

using Ranking = std::vector<std::pair<std::string, double>>;

// Links each id to the next with a one-way edge. The bound is written i + 1 < size because size()
// - 1 would wrap around on an empty list.
MemoryStore Path(std::vector<std::string> ids) {
  MemoryStore s;
  for (const auto& id : ids) s.Node(id);
  for (size_t i = 0; i + 1 < ids.size(); ++i) s.Edge(ids[i], ids[i + 1]);
  return s;
}

TEST(Centrality, EmptyGraphAnswersWithoutListingEdges) {
  MemoryStore s;
  // Any attempt to list edges now ends in an error, so the successful answers below show that an
  // empty node list returns first. For the same reason the filter id "ghost" is not reported as
  // missing here, while it would be on a graph that has nodes.
  s.fail_list_edges = true;
  auto deg = Centrality(c, s, {"ghost"}, "degree");
  ASSERT_TRUE(deg);
  EXPECT_EQ(JsonText(ToJson(*deg)), R"({"kind":"degree","top_k":0})");
  auto bet = Centrality(c, s, {}, "betweenness");
  ASSERT_TRUE(bet);
  EXPECT_EQ(JsonText(ToJson(*bet)), R"({"kind":"betweenness","top_k":0})");
  auto pr = PageRank(c, s, 0, 0, 0);
  ASSERT_TRUE(pr);
  // iterations reports the default of 100 although there was nothing to rank, and top_k reports
  // the 0 entries returned, not the default of 20.
  EXPECT_EQ(JsonText(ToJson(*pr)), R"({"entries":null,"top_k":0,"iterations":100})");
  auto cl = Closeness(c, s, 0);
  ASSERT_TRUE(cl);
  EXPECT_EQ(JsonText(ToJson(*cl)), R"({"entries":null,"top_k":0,"sampled":0})");
}

TEST(Centrality, ListingFailuresAndBadArguments) {
  MemoryStore nodes_fail;
  nodes_fail.fail_list_nodes = true;
  MemoryStore edges_fail;
  // The store needs one node: with none, the calls would answer before they reach the failing edge
  // listing.
  edges_fail.Node("a");
  edges_fail.fail_list_edges = true;
  for (auto* s : {&nodes_fail, &edges_fail}) {
    const char* detail = s == &nodes_fail ? "枚举图节点失败" : "枚举图边失败";
    EXPECT_TRUE(Coded(Centrality(c, *s, {}, "degree"), "INTERNAL_SERVER_ERROR", 500, detail));
    EXPECT_TRUE(Coded(Centrality(c, *s, {}, "betweenness"), "INTERNAL_SERVER_ERROR", 500, detail));
    EXPECT_TRUE(Coded(PageRank(c, *s, 1, 1, 0.5), "INTERNAL_SERVER_ERROR", 500, detail));
    EXPECT_TRUE(Coded(Closeness(c, *s, 1), "INTERNAL_SERVER_ERROR", 500, detail));
  }
  MemoryStore s;
  s.Node("a");
  // The match on kind is exact, so a capital letter or an empty string is refused too.
  for (const char* kind : {"Degree", "pagerank", ""})
    EXPECT_TRUE(Coded(Centrality(c, s, {}, kind), "VALIDATION_ERROR", 422,
                      std::string("kind 仅支持 degree/betweenness（当前 ") + kind + "）"));
  struct {
    double damping;
    const char* text;
  } bad[] = {{1, "1"}, {-0.1, "-0.1"}, {1.5, "1.5"}, {NAN, "NaN"}};
  // The range is half open, so 1 itself is refused. 0 is not in this table because it selects the
  // default 0.85. NaN compares false with every bound, so a check that merely looks for values
  // below 0 or from 1 upward would let it through.
  for (const auto& b : bad)
    EXPECT_TRUE(Coded(PageRank(c, s, 1, 1, b.damping), "VALIDATION_ERROR", 422,
                      std::string("damping 须在 [0,1) 区间（当前 ") + b.text + "）"));
}

TEST(Degree, DirectionsFiltersAndSelfLoops) {
  MemoryStore s;
  s.Node("A").Node("B").Node("C").Node("D");
  // A bidirectional edge adds one in and one out at both ends. A self-loop adds one of each to its
  // node, so D has 1 in from C plus 1 in and 1 out from itself, 3 in all. The edge to "ghost"
  // still counts in C's out-degree, but "ghost" gets no entry.
  s.Edge("A", "B", nullptr, "bidirectional").Edge("C", "D").Edge("D", "D").Edge("C", "ghost");
  auto r = Centrality(c, s, {}, "degree");
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonText(ToJson(*r)),
            R"({"kind":"degree","degree":[)"
            R"({"node_id":"D","degree":3,"in_degree":2,"out_degree":1},)"
            R"({"node_id":"A","degree":2,"in_degree":1,"out_degree":1},)"
            R"({"node_id":"B","degree":2,"in_degree":1,"out_degree":1},)"
            R"({"node_id":"C","degree":2,"in_degree":0,"out_degree":2}],"top_k":4})");
  // An id repeated in the filter gives one entry, and its degree is not doubled.
  auto one = Centrality(c, s, {"C", "C"}, "degree");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Degree.size(), 1u);
  EXPECT_EQ(one->Degree[0].OutDegree, 2);
  // One unknown id fails the whole call; there is no partial answer for "A".
  EXPECT_TRUE(Coded(Centrality(c, s, {"A", "ghost"}, "degree"), "NOT_FOUND", 404, "图节点不存在: ghost"));
}

TEST(Degree, KeepsTwentyHighest) {
  MemoryStore s;
  for (int i = 0; i < 30; ++i) s.Node("n" + std::to_string(100 + i));
  // n100 ends with degree 29 and the other nodes with 1 each. The numbers all have three digits,
  // so id order equals numeric order and the cut after twenty falls at n119.
  for (int i = 1; i < 30; ++i) s.Edge("n100", "n" + std::to_string(100 + i));
  auto r = Centrality(c, s, {}, "degree");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TopK, 20);
  EXPECT_EQ(r->Degree[0].NodeID, "n100");
  EXPECT_EQ(r->Degree[1].NodeID, "n101");  // equal degrees by id
  EXPECT_EQ(r->Degree[19].NodeID, "n119");
}

TEST(Betweenness, ChainStarAndTinyGraphs) {
  MemoryStore chain = Path({"a", "b", "c", "d", "e", "f"});
  auto r = Centrality(c, chain, {}, "betweenness");
  ASSERT_TRUE(r);
  // With six nodes there are 5 * 4 / 2 = 10 pairs that a node can lie between. c separates 2 nodes
  // from 3, so 6 / 10 = 0.6; b separates 1 from 4, so 4 / 10 = 0.4; the ends separate nothing.
  EXPECT_EQ(Scores(r->Between), (Ranking{{"c", 0.6}, {"d", 0.6}, {"b", 0.4}, {"e", 0.4}, {"a", 0}, {"f", 0}}));
  EXPECT_EQ(r->Sampled, 6);
  EXPECT_EQ(r->TopK, 6);

  MemoryStore star;
  star.Node("hub");
  for (const char* leaf : {"l1", "l2", "l3", "l4"}) star.Node(leaf).Edge(leaf, "hub");
  auto st = Centrality(c, star, {}, "betweenness");
  ASSERT_TRUE(st);
  // The edges all point at the hub, so no directed path joins two leaves. A score of 1 holds only
  // because edges are walked in both directions.
  EXPECT_EQ(Scores(st->Between), (Ranking{{"hub", 1}, {"l1", 0}, {"l2", 0}, {"l3", 0}, {"l4", 0}}));

  // For one or two nodes the pair count (n-1)(n-2)/2 is 0, so scaling by it would divide by zero.
  // The scores must be plain 0, and a NaN would fail the comparison.
  for (auto ids : {std::vector<std::string>{"x"}, std::vector<std::string>{"x", "y"}}) {
    MemoryStore tiny = Path(ids);
    auto t = Centrality(c, tiny, {}, "betweenness");
    ASSERT_TRUE(t);
    for (const auto& e : t->Between) EXPECT_EQ(e.Score, 0) << e.NodeID;
  }

  auto filtered = Centrality(c, chain, {"f", "b"}, "betweenness");
  ASSERT_TRUE(filtered);
  // The filter narrows the answer, not the graph: b keeps the 0.4 it has in the full ranking.
  // Order follows the score, not the order of the ids asked for.
  EXPECT_EQ(Scores(filtered->Between), (Ranking{{"b", 0.4}, {"f", 0}}));
  EXPECT_TRUE(Coded(Centrality(c, chain, {"zz"}, "betweenness"), "NOT_FOUND", 404, "图节点不存在: zz"));
}

TEST(Betweenness, SamplesAboveFiveHundredNodes) {
  auto ring = [](int n) {
    MemoryStore s;
    for (int i = 0; i < n; ++i) s.Node("r" + std::to_string(i));
    for (int i = 0; i < n; ++i) s.Edge("r" + std::to_string(i), "r" + std::to_string((i + 1) % n));
    return s;
  };
  MemoryStore five_hundred = ring(500);
  // 500 equals kSampleSize, the largest graph for which every node is still used as a source.
  auto all = Centrality(c, five_hundred, {}, "betweenness");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Sampled, 500);
  // Every node of a ring is alike.
  EXPECT_GT(all->Between[0].Score, 0);
  // Entries are sorted from high to low, so equal first and last scores mean that all twenty are
  // equal.
  EXPECT_EQ(all->Between[0].Score, all->Between[19].Score);
  MemoryStore six_hundred = ring(600);
  auto sampled = Centrality(c, six_hundred, {}, "betweenness");
  ASSERT_TRUE(sampled);
  // Which nodes are drawn changes from run to run and the number of draws is capped, so only the
  // range of Sampled is fixed.
  EXPECT_GT(sampled->Sampled, 0);
  EXPECT_LE(sampled->Sampled, 500);
  EXPECT_EQ(sampled->TopK, 20);

  // More than 500 nodes, none linked: nothing to walk, every score 0.
  MemoryStore isolated;
  for (int i = 0; i < 501; ++i) isolated.Node("i" + std::to_string(i));
  auto none = Centrality(c, isolated, {}, "betweenness");
  ASSERT_TRUE(none);
  // Ids of weight 0 are never drawn, so the sample is empty. The score must still be a real 0 and
  // not the result of dividing by an empty sample.
  EXPECT_EQ(none->Sampled, 0);
  EXPECT_EQ(none->Between[0].Score, 0);
}

TEST(SampleByDegree, KeepsPositiveWeightsAndCaps) {
  std::vector<std::string> ids{"a", "b", "c", "d"};
  // Two positive weights fit under the cap of 5, so both ids come back in list order without any
  // drawing.
  EXPECT_EQ(sampleByDegree(ids, {0, 2, 0, 1}, 5), (std::vector<std::string>{"b", "d"}));
  // Four positive weights exceed the cap of 2, so the choice is random; only the count and the
  // absence of a repeat can be asserted.
  auto two = sampleByDegree(ids, {1, 1, 1, 1}, 2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
  // Only "c" can be drawn: the cap is never reached and draws stop at cap*10.
  std::vector<std::string> many{"a", "b", "c"};
  EXPECT_EQ(sampleByDegree(many, {0, 0, 5}, 0), (std::vector<std::string>{}));
}

TEST(PageRank, SmallGraphs) {
  MemoryStore ab;
  ab.Node("A").Node("B").Edge("A", "B");
  auto one = PageRank(c, ab, 1, 0, 0.85);
  ASSERT_TRUE(one);
  // One round from 0.5 each: both get the base 0.15 / 2 = 0.075 and half of B's damped rank, 0.5 *
  // 0.85 / 2 = 0.2125, since B has no successor. That makes 0.2875 for A; B also receives A's 0.5
  // * 0.85 = 0.425 and reaches 0.7125.
  EXPECT_EQ(Scores(*one->Entries), (Ranking{{"B", 0.7125}, {"A", 0.2875}}));
  auto hundred = PageRank(c, ab, 100, 0, 0);
  ASSERT_TRUE(hundred);
  // At the fixed point A = 0.075 + 0.425 * (1 - A), so A = 0.5 / 1.425 = 0.350877.
  EXPECT_EQ(Scores(*hundred->Entries), (Ranking{{"B", 0.649123}, {"A", 0.350877}}));
  auto defaults = PageRank(c, ab, 0, 0, 0);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Iterations, 100);
  EXPECT_EQ(Scores(*defaults->Entries), Scores(*hundred->Entries));

  MemoryStore tri;
  tri.Node("x").Node("y").Node("z").Edge("x", "y").Edge("y", "z").Edge("z", "x").Edge("z", "z");
  auto t = PageRank(c, tri, 10, 2, 0.5);
  ASSERT_TRUE(t);
  // The self-loop on z is ignored; otherwise z would keep part of its rank and the three would not
  // be equal. top_k 2 then cuts the tie by id.
  EXPECT_EQ(Scores(*t->Entries), (Ranking{{"x", 0.333333}, {"y", 0.333333}}));
  EXPECT_EQ(t->TopK, 2);
}

TEST(PageRank, NodesWithoutArcsShareTheirRank) {
  // Nodes without successors (no edges, or only self-loops) hand their
  // rank to every node alike.
  struct Case {
    std::function<void(MemoryStore&)> fill;
    int64_t iterations;
    Ranking want;
  } cases[] = {
      {[](MemoryStore& s) { s.Node("a"); }, 100, {{"a", 1}}},
      {[](MemoryStore& s) { s.Node("a").Edge("a", "a"); }, 3, {{"a", 1}}},
      {[](MemoryStore& s) { s.Node("c").Node("a").Node("b"); }, 100, {{"a", 0.333333}, {"b", 0.333333}, {"c", 0.333333}}},
      {[](MemoryStore& s) { s.Node("a").Node("b").Edge("a", "a").Edge("b", "b", nullptr, "bidirectional"); },
       50,
       {{"a", 0.5}, {"b", 0.5}}},
      {[](MemoryStore& s) { s.Node("a").Node("b").Node("c").Edge("a", "b"); },
       1,
       {{"b", 0.522222}, {"a", 0.238889}, {"c", 0.238889}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStore s;
    cases[i].fill(s);
    // Damping 0 selects 0.85. In the last case b and c have no successors, so each node gets 0.05
    // + (2/3) * 0.85 / 3 = 0.238889, and b also gets a's (1/3) * 0.85 = 0.283333, which makes
    // 0.522222.
    auto r = PageRank(c, s, cases[i].iterations, 0, 0);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(Scores(*r->Entries), cases[i].want) << i;
  }
}

TEST(PageRank, EdgeEndsOutsideTheNodeListGetOnlyTheLastRound) {
  MemoryStore s;
  // Each edge has one end missing from the node list. The missing target gets an entry of its own,
  // the missing source gets none and passes nothing to A. The node count used for the base stays
  // 1.
  s.Node("A").Edge("A", "ghost").Edge("other", "A");
  auto r = PageRank(c, s, 1, 0, 0.5);
  ASSERT_TRUE(r);
  // A: 0.5 base; A sends 1 * 0.5 to ghost; "other" is never a source.
  EXPECT_EQ(Scores(*r->Entries), (Ranking{{"A", 0.5}, {"ghost", 0.5}}));
}

TEST(Closeness, UnscaledPerComponent) {
  MemoryStore s;
  s.Node("a").Node("b").Node("c").Node("x").Node("y").Node("z");
  s.Edge("a", "b").Edge("b", "c").Edge("x", "y");
  auto r = Closeness(c, s, 0);
  ASSERT_TRUE(r);
  // A score is the number of nodes reached divided by the sum of their distances: b has 2 / (1 +
  // 1) = 1, a has 2 / (1 + 2) = 0.6667. It is not scaled by component size, so x in a pair scores
  // as high as b. z reaches nothing and gets 0.
  EXPECT_EQ(Scores(*r->Entries),
            (Ranking{{"b", 1}, {"x", 1}, {"y", 1}, {"a", 0.6667}, {"c", 0.6667}, {"z", 0}}));
  EXPECT_EQ(r->Sampled, 6);
  auto top = Closeness(c, s, 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->TopK, 2);
}

// ---- Over the numbered form, the same as the rounds over the listings ----

// A random graph of every kind of edge: directed and bidirectional, parallel
// ones, self-loops, nodes without edges, and ends that name no node.
MemoryStore RandomGraph(uint64_t seed, int nodes, int edges) {
  // The graph depends on the seed and on the exact sequence of draws below; adding, removing or
  // reordering a draw changes every graph built here.
  SplitMix64 rng{seed};
  MemoryStore s;
  // 100003 is prime, so the ids are distinct for i below it. Node 13 becomes 102947 % 100003 =
  // 2944, for example, which sorts before node 1's "n7919".
  auto id = [](int64_t i) { return "n" + std::to_string(i * 7919 % 100003); };  // ids not in list order
  for (int i = 0; i < nodes; ++i) s.Node(id(i));
  for (int k = 0; k < edges; ++k) {
    int64_t a = rng.Below(nodes), b = rng.Below(10) == 0 ? a : rng.Below(nodes);
    std::string target = rng.Below(50) == 0 ? "ghost" + std::to_string(rng.Below(3)) : id(b);
    std::string source = rng.Below(100) == 0 ? "phantom" : id(a);
    s.Edge(source, target, nullptr, rng.Below(4) == 0 ? "bidirectional" : "directed");
    // The repeat uses the default direction, so it adds a single one-way arc even when the first
    // edge was bidirectional.
    if (rng.Below(20) == 0) s.Edge(source, target);  // a parallel edge
  }
  return s;
}

// PageRank step by step as the rounds are defined, over the listings: out
// lists in edge order, ranks pushed in node list order.
std::map<std::string, double> PageRankOfListings(GraphStore& s, int64_t iterations, double d) {
  auto nodes = *s.ListNodes(c);
  auto edges = *s.ListEdges(c);
  std::map<std::string, size_t> at;
  std::vector<std::string> ids;
  // Numbers ids densely in the order first seen; a known id keeps its number.
  auto number = [&](const std::string& id) {
    auto [it, added] = at.try_emplace(id, ids.size());
    if (added) ids.push_back(id);
    return it->second;
  };
  // Listed nodes are numbered before any edge is read, so they fill 0 to listed - 1, and a number
  // from listed upward marks an end outside the node list.
  for (const auto& n : nodes) number(n.ID);
  const size_t listed = ids.size();
  std::vector<std::vector<size_t>> out;
  for (const auto& e : edges) {
    if (e.SourceID == e.TargetID) continue;
    size_t a = number(e.SourceID), b = number(e.TargetID);
    // Either call to number may have added an id, so out must grow before it is indexed.
    out.resize(ids.size());
    out[a].push_back(b);
    if (e.Direction == "bidirectional") out[b].push_back(a);
  }
  // Without this, out would be too short when no edge got past the self-loop check.
  out.resize(ids.size());
  const double nd = static_cast<double>(listed);
  std::vector<double> rank(ids.size(), 0);
  for (size_t i = 0; i < listed; ++i) rank[i] = 1 / nd;
  for (int64_t r = 0; r < iterations; ++r) {
    std::vector<double> next(ids.size(), 0);
    double dangling = 0;
    // This loop must finish before any rank is pushed: it assigns next[i], which would erase
    // shares already received, and the dangling sum must be complete before it is spread.
    for (size_t i = 0; i < listed; ++i) {
      next[i] = (1 - d) / nd;
      if (out[i].empty()) dangling += rank[i];
    }
    for (size_t i = 0; i < listed; ++i) {
      next[i] += dangling * d / nd;
      // Only listed nodes send. Rank that reaches an unlisted end is therefore gone in the
      // following round, and such an end holds just what the last round gave it.
      for (size_t t : out[i]) next[t] += rank[i] * d / static_cast<double>(out[i].size());
    }
    rank = next;
  }
  std::map<std::string, double> want;
  for (size_t i = 0; i < listed; ++i) {
    want[ids[i]] = RoundTo(rank[i], 6);
    // Adds the unlisted ends that a listed node points to. An unlisted source that nothing listed
    // points to stays out of the answer.
    for (size_t t : out[i]) want[ids[t]] = RoundTo(rank[t], 6);
  }
  return want;
}

TEST(PageRank, EqualsTheRoundsOverTheListings) {
  // The second graph is large enough for the rounds to be shared out over
  // threads.
  struct Case {
    uint64_t seed;
    int nodes, edges;
    int64_t iterations;
    double damping;
  } cases[] = {{1, 60, 150, 100, 0.85}, {2, 300, 200, 7, 0.5}, {3, 40000, 190000, 4, 0.85}};
  for (const auto& k : cases) {
    MemoryStore s = RandomGraph(k.seed, k.nodes, k.edges);
    auto want = PageRankOfListings(s, k.iterations, k.damping);
    // The five spare places keep the limit from hiding an unexpected extra entry, which the map
    // comparison would then report.
    auto r = PageRank(c, s, k.iterations, static_cast<int64_t>(want.size()) + 5, k.damping);
    ASSERT_TRUE(r);
    std::map<std::string, double> got;
    for (const auto& e : *r->Entries) got[e.NodeID] = e.Score;
    EXPECT_EQ(got, want) << k.seed;
  }
}

TEST(PageRank, RoundsAreBoundedAndStopWithTheContext) {
  MemoryStore ab;
  ab.Node("A").Node("B").Edge("A", "B");
  // One round over the limit is refused with 400, unlike a bad damping, which gives 422. The limit
  // itself is accepted just below.
  EXPECT_TRUE(Coded(PageRank(c, ab, kMaxPageRankIterations + 1, 0, 0), "INVALID_REQUEST", 400,
                    "iterations 不能超过 1000"));
  auto most = PageRank(c, ab, kMaxPageRankIterations, 0, 0);
  ASSERT_TRUE(most) << ErrorText(most.error());
  EXPECT_EQ(most->Iterations, kMaxPageRankIterations);
  // A request that has ended: the small graph runs its rounds on one
  // thread, the large one shares them out.
  MemoryStore large = RandomGraph(3, 40000, 190000);
  for (MemoryStore* s : {&ab, &large}) {
    // A derived context is cancelled, so the shared c stays live for the other tests.
    ctx::Context ended = c.WithCancel();
    ended.Cancel();
    auto r = PageRank(ended, *s, kMaxPageRankIterations, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled()));
  }
}

TEST(Degree, EqualsTheCountsOverTheListings) {
  MemoryStore s = RandomGraph(4, 80, 300);
  std::map<std::string, std::pair<int64_t, int64_t>> want;  // in, out
  auto nodes = *s.ListNodes(c);
  auto edges = *s.ListEdges(c);
  // Creates a zero entry for each listed node, so nodes without edges are compared too.
  for (const auto& n : nodes) want[n.ID];
  auto count = [&](const std::string& end, int64_t in, int64_t out) {
    // Uses find because operator[] would add the unlisted ends as if they were nodes.
    if (auto it = want.find(end); it != want.end()) {
      it->second.first += in;
      it->second.second += out;
    }
  };
  for (const auto& e : edges) {
    bool both = e.Direction == "bidirectional";
    // A self-loop passes through both calls for the same node: one in and one out when directed,
    // two of each when bidirectional.
    count(e.SourceID, both ? 1 : 0, 1);
    count(e.TargetID, 1, both ? 1 : 0);
  }
  // Asks for one node at a time, since an unfiltered answer would hold only the twenty highest.
  for (const auto& [id, io] : want) {
    auto d = Centrality(c, s, {id}, "degree");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Degree.size(), 1u);
    EXPECT_EQ(d->Degree[0].InDegree, io.first) << id;
    EXPECT_EQ(d->Degree[0].OutDegree, io.second) << id;
  }
}

TEST(PageRank, FollowsEveryWrite) {
  MemoryStore s;
  s.Node("a").Node("b").Edge("a", "b");
  // Each step writes, then ranks with one round: the form kept for the
  // previous revision is not used after a write.
  struct Step {
    // The steps write to the same store and build on one another, so their order matters. After
    // "back" is added, each node gets 0.075 + 0.425 = 0.5. After b is deleted, a is the only
    // entry; an edge still pointing at b would have given b an entry too.
    std::function<Status()> write;
    Ranking want;
  } steps[] = {
      {[] { return Status{}; }, {{"b", 0.7125}, {"a", 0.2875}}},
      {[&] { return s.UpsertEdge(c, {.ID = "back", .Type = "rel", .SourceID = "b", .TargetID = "a"}); },
       {{"a", 0.5}, {"b", 0.5}}},
      {[&] { return s.DeleteNode(c, "b"); }, {{"a", 1}}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(steps[i].write());
    auto r = PageRank(c, s, 1, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(Scores(*r->Entries), steps[i].want) << i;
  }
}

// ---- The same measures from igraph on the same graph ----

struct IGraph {
  // Owned by this struct from the constructor's igraph_create to the destructor. The struct must
  // not be copied, since both copies would destroy the same graph.
  igraph_t g;
  IGraph(int n, const std::vector<std::pair<int, int>>& arcs, bool directed) {
    igraph_vector_int_t v;
    igraph_vector_int_init(&v, static_cast<igraph_integer_t>(arcs.size() * 2));
    for (size_t i = 0; i < arcs.size(); ++i) {
      // igraph_create reads a flat list in which places 2i and 2i + 1 are the source and target of
      // arc i. It copies them, so v can be destroyed right after.
      VECTOR(v)[2 * i] = arcs[i].first;
      VECTOR(v)[2 * i + 1] = arcs[i].second;
    }
    igraph_create(&g, &v, n, directed);
    igraph_vector_int_destroy(&v);
  }
  ~IGraph() { igraph_destroy(&g); }
};

std::vector<double> Values(igraph_vector_t* v) {
  std::vector<double> out(static_cast<size_t>(igraph_vector_size(v)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = VECTOR(*v)[i];
  return out;
}

TEST(AgainstIgraph, DegreeBetweennessClosenessPageRank) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SplitMix64 rng{seed};
    // 80 nodes stay below the sampling limit, so betweenness is exact and can be compared with
    // igraph.
    const int n = 80;
    MemoryStore s;
    auto id = [](int i) { return "v" + std::to_string(1000 + i); };
    for (int i = 0; i < n; ++i) s.Node(id(i));
    // Each measure needs its own arcs: degree counts self-loops and parallel edges, PageRank drops
    // only the loops, and betweenness and closeness use an undirected graph without either.
    std::vector<std::pair<int, int>> arcs, arcs_no_loops, undirected;
    for (int k = 0; k < 170; ++k) {
      // Nodes 70..79 stay apart as a second component of their own.
      int a = static_cast<int>(rng.Below(70)), b = static_cast<int>(rng.Below(70));
      if (k >= 160) a = 70 + static_cast<int>(rng.Below(10)), b = 70 + static_cast<int>(rng.Below(10));
      bool both = rng.Below(4) == 0;
      s.Edge(id(a), id(b), nullptr, both ? "bidirectional" : "directed");
      arcs.push_back({a, b});
      if (both) arcs.push_back({b, a});
      if (a != b) {
        arcs_no_loops.push_back({a, b});
        if (both) arcs_no_loops.push_back({b, a});
        undirected.push_back({a, b});
      }
    }
    IGraph directed(n, arcs, true), no_loops(n, arcs_no_loops, true), simple(n, undirected, false);
    // Merges parallel edges and removes loops, so that parallel edges do not count as separate
    // shortest paths.
    igraph_simplify(&simple.g, true, true, nullptr);

    igraph_vector_int_t deg;
    igraph_vector_int_init(&deg, 0);
    // The final true counts a self-loop twice, matching one in plus one out.
    igraph_degree(&directed.g, &deg, igraph_vss_all(), IGRAPH_ALL, true);
    igraph_vector_t bet, clo, pr;
    igraph_vector_init(&bet, 0);
    igraph_vector_init(&clo, 0);
    igraph_vector_init(&pr, 0);
    igraph_betweenness(&simple.g, &bet, igraph_vss_all(), false, nullptr);
    igraph_closeness(&simple.g, &clo, nullptr, nullptr, igraph_vss_all(), IGRAPH_ALL, nullptr, true);
    igraph_real_t value;
    // PRPACK solves for the fixed point directly, while the library runs rounds. After the 200
    // rounds asked for below, the remaining error shrinks with 0.85^200, about 1e-14.
    igraph_pagerank(&no_loops.g, IGRAPH_PAGERANK_ALGO_PRPACK, &pr, &value, igraph_vss_all(), true, 0.85, nullptr,
                    nullptr);
    std::map<std::string, int64_t> want_degree;
    std::map<std::string, double> want_bet, want_clo, want_pr;
    auto b = Values(&bet), cl = Values(&clo), p = Values(&pr);
    for (int i = 0; i < n; ++i) {
      want_degree[id(i)] = VECTOR(deg)[i];
      // igraph counts every unordered pair once over (n-1)(n-2)/2 pairs.
      want_bet[id(i)] = b[i] / ((n - 1.0) * (n - 2.0) / 2);
      // igraph gives NaN for a node that reaches no other, where Closeness answers 0.
      want_clo[id(i)] = std::isnan(cl[i]) ? 0 : cl[i];
      want_pr[id(i)] = p[i];
    }
    igraph_vector_int_destroy(&deg);
    igraph_vector_destroy(&bet);
    igraph_vector_destroy(&clo);
    igraph_vector_destroy(&pr);

    std::vector<std::string> all_ids;
    for (int i = 0; i < n; ++i) all_ids.push_back(id(i));
    // Filters are applied per node so that every node's value is compared.
    for (const auto& node : all_ids) {
      auto d = Centrality(c, s, {node}, "degree");
      ASSERT_TRUE(d);
      EXPECT_EQ(d->Degree[0].Degree, want_degree[node]) << seed << " " << node;
      auto bt = Centrality(c, s, {node}, "betweenness");
      ASSERT_TRUE(bt);
      // The tolerance is half a unit of the fourth decimal, the most that rounding to four digits
      // can shift a value, plus a little for floating-point noise.
      EXPECT_NEAR(bt->Between[0].Score, want_bet[node], 0.00005 + 1e-12) << seed << " " << node;
    }
    // Closeness takes no node filter, so top_k is set to n to get every node.
    auto clr = Closeness(c, s, n);
    ASSERT_TRUE(clr);
    ASSERT_EQ(clr->Entries->size(), static_cast<size_t>(n));
    for (const auto& e : *clr->Entries) EXPECT_NEAR(e.Score, want_clo[e.NodeID], 0.00005 + 1e-12) << e.NodeID;
    auto prr = PageRank(c, s, 200, n, 0.85);
    ASSERT_TRUE(prr);
    ASSERT_EQ(prr->Entries->size(), static_cast<size_t>(n));
    // Rounding to six decimals accounts for 0.0000005 of the tolerance; the rest allows for the
    // two different ways of solving.
    for (const auto& e : *prr->Entries) EXPECT_NEAR(e.Score, want_pr[e.NodeID], 0.0000015) << e.NodeID;
  }
}

}  // namespace
}  // namespace vantri::brennic::analysis
