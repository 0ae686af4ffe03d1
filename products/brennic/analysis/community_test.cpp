/*
 * Checks the three graph algorithms end to end through a MemoryStore, and the weighted toolkit
 * under them on hand-made and random adjacencies. The store tests build nodes and edges by chained
 * calls, run an algorithm and compare JSON texts, member lists or error codes, so ids, order and
 * rounding count as well. The toolkit tests mostly hold a result against a second computation,
 * such as a gain against the difference of two modularities. Random inputs come from SplitMix64
 * with fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/test_helpers.h"
#include "products/brennic/analysis/weighted.h"

namespace vantri::brennic::analysis {
namespace {

const ctx::Context c = ctx::Background();

using Groups = std::vector<std::vector<std::string>>;

Groups MembersOf(const std::vector<Community>& cs) {
  Groups out;
  for (const auto& x : cs) out.push_back(x.Members);
  return out;
}

MemoryStore TwoTrianglesJoined() {
  MemoryStore s;
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) s.Node(id);
  s.Edge("a", "b").Edge("b", "c").Edge("c", "a").Edge("d", "e").Edge("e", "f").Edge("f", "d").Edge("c", "d");
  return s;
}

// Pads numbers below ten, so that up to n = 100 the ascending id order is also the numeric order:
// p09 sorts before p10.
MemoryStore Isolated(int n) {
  MemoryStore s;
  for (int i = 0; i < n; ++i) s.Node((i < 10 ? "p0" : "p") + std::to_string(i));
  return s;
}

TEST(DetectCommunity, EmptyAndListingFailures) {
  MemoryStore empty;
  // Set to fail on purpose: without nodes the edges are never listed, so the call still succeeds.
  // The flag also keeps the store from handing out its compact form, so the listing path is the
  // one taken.
  empty.fail_list_edges = true;
  auto r = DetectCommunity(c, empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonText(ToJson(*r)), R"({"method":"connected-components+louvain","communities":null,"modularity":0})");
  MemoryStore nodes_fail;
  nodes_fail.fail_list_nodes = true;
  EXPECT_TRUE(Coded(DetectCommunity(c, nodes_fail), "INTERNAL_SERVER_ERROR", 500, "枚举图节点失败"));
  MemoryStore edges_fail;
  edges_fail.Node("a").fail_list_edges = true;
  EXPECT_TRUE(Coded(DetectCommunity(c, edges_fail), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
}

// Nodes are added out of order to show that these groups come out by ascending id. The self-loop
// on a joins nothing, and the three links between x and y all fall inside c4, so modularity is 1 -
// 1 = 0.
TEST(DetectCommunity, IsolatedNodesSelfLoopsAndParallelEdges) {
  MemoryStore s;
  s.Node("d").Node("b").Node("a").Node("c").Node("x").Node("y");
  s.Edge("a", "a");
  s.Edge("x", "y").Edge("y", "x", nullptr, "bidirectional").Edge("x", "y", nullptr, "directed", "", "other");
  auto r = DetectCommunity(c, s);
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonText(ToJson(*r)),
            R"({"method":"connected-components+louvain","communities":[)"
            R"({"id":"c0","members":["a"],"size":1},{"id":"c1","members":["b"],"size":1},)"
            R"({"id":"c2","members":["c"],"size":1},{"id":"c3","members":["d"],"size":1},)"
            R"({"id":"c4","members":["x","y"],"size":2}],"modularity":0})");
}

TEST(DetectCommunity, TwoTrianglesJoinedByOneEdge) {
  MemoryStore s = TwoTrianglesJoined();
  auto r = DetectCommunity(c, s);
  ASSERT_TRUE(r);
  Groups g = MembersOf(*r->Communities);
  std::sort(g.begin(), g.end());
  EXPECT_EQ(g, (Groups{{"a", "b", "c"}, {"d", "e", "f"}}));
  EXPECT_EQ((*r->Communities)[0].ID, "c0");
  EXPECT_EQ((*r->Communities)[1].ID, "c1");
  EXPECT_EQ(r->Modularity, 0.3571);
}

TEST(DetectCommunity, ShrinksToFiftyFoldingTheFirstSmallest) {
  auto r51 = DetectCommunity(c, *std::make_unique<MemoryStore>(Isolated(51)));
  ASSERT_TRUE(r51);
  ASSERT_EQ(r51->Communities->size(), 50u);
  EXPECT_EQ((*r51->Communities)[0].Members, (std::vector<std::string>{"p01", "p00"}));
  EXPECT_EQ((*r51->Communities)[0].Size, 2);
  EXPECT_EQ((*r51->Communities)[1].ID, "c1");
  EXPECT_EQ((*r51->Communities)[1].Members, (std::vector<std::string>{"p02"}));
  EXPECT_EQ((*r51->Communities)[49].Members, (std::vector<std::string>{"p50"}));
  auto r53 = DetectCommunity(c, *std::make_unique<MemoryStore>(Isolated(53)));
  ASSERT_TRUE(r53);
  // Three folds bring 53 down to 50: p00 goes behind p01, and then p02 and p03, each the first
  // group of size one left, join that pair.
  EXPECT_EQ((*r53->Communities)[0].Members, (std::vector<std::string>{"p01", "p00", "p02", "p03"}));
  EXPECT_EQ(r53->Modularity, 0);
}

// The same two components change places when one edge is turned round from a-d to d-a, because the
// union is made from source to target. Callers see this order in the community ids, so it is
// pinned here.
TEST(DetectCommunity, ComponentsFollowTheirUnionFindRoots) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edges;
    Groups want;
  } cases[] = {
      {{{"d", "a"}, {"b", "c"}}, {{"b", "c"}, {"a", "d"}}},
      {{{"a", "d"}, {"b", "c"}}, {{"a", "d"}, {"b", "c"}}},
  };
  for (const auto& k : cases) {
    MemoryStore s;
    s.Node("a").Node("b").Node("c").Node("d");
    for (const auto& [from, to] : k.edges) s.Edge(from, to);
    auto r = DetectCommunity(c, s);
    ASSERT_TRUE(r);
    EXPECT_EQ(MembersOf(*r->Communities), k.want) << k.edges[0].first;
  }
}

TEST(ShrinkCommunities, JoinsTheBestLinkedOutsideNode) {
  std::vector<GraphNode> nodes(5);
  std::vector<std::string> ids{"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < ids.size(); ++i) nodes[i].ID = ids[i];
  auto edge = [](std::string s, std::string t) {
    GraphEdge e;
    e.SourceID = std::move(s);
    e.TargetID = std::move(t);
    return e;
  };
  // a and d are linked twice, a and b once. Shrinking to two groups takes the smallest, {a}, and
  // puts it with d, weight 2 against 1, although b's group comes first; the ids are then numbered
  // anew.
  std::vector<GraphEdge> edges{edge("a", "d"), edge("d", "a"), edge("a", "b"), edge("b", "c"), edge("d", "e")};
  WeightedGraph g = buildWeightedAdj(nodes, edges);
  std::vector<Community> in{{"x", {"b", "c"}, 2}, {"y", {"a"}, 1}, {"z", {"d", "e"}, 2}};
  auto out = shrinkCommunities(g, in, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "c0");
  EXPECT_EQ(out[0].Members, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(out[1].ID, "c1");
  EXPECT_EQ(out[1].Members, (std::vector<std::string>{"d", "e", "a"}));
  EXPECT_EQ(out[1].Size, 3);
  EXPECT_EQ(shrinkCommunities(g, in, 3)[1].ID, "y");  // at most cap: unchanged
}

// ---- The weighted toolkit ----

WeightedAdj RandomAdj(SplitMix64& rng, int n, int links, bool loops) {
  std::vector<WeightedLink> l;
  std::vector<int64_t> self(n, 0);
  for (int k = 0; k < links; ++k) {
    int32_t a = static_cast<int32_t>(rng.Below(n)), b = static_cast<int32_t>(rng.Below(n));
    int64_t w = 1 + rng.Below(3);
    if (a == b) {
      if (loops) self[a] += w;
      continue;
    }
    l.push_back({a, b, w});
    l.push_back({b, a, w});
  }
  return BuildAdj(n, std::move(l), std::move(self));
}

// Ids are sorted, so a is 0, b is 1 and lone is 2. The three a-b edges add 1 each, the
// bidirectional one included, and totalWeight counts the pair's 3 once although it can be read
// from both ends.
TEST(WeightedToolkit, ParallelEdgesAddUpAndSelfLoopsAreLeftOut) {
  std::vector<GraphNode> nodes(3);
  nodes[0].ID = "b";
  nodes[1].ID = "a";
  nodes[2].ID = "lone";
  std::vector<GraphEdge> edges(4);
  edges[0].SourceID = "a", edges[0].TargetID = "b";
  edges[1].SourceID = "b", edges[1].TargetID = "a";
  edges[2].SourceID = "a", edges[2].TargetID = "b", edges[2].Direction = "bidirectional";
  edges[3].SourceID = "lone", edges[3].TargetID = "lone";
  WeightedGraph g = buildWeightedAdj(nodes, edges);
  EXPECT_EQ(g.ids, (std::vector<std::string>{"a", "b", "lone"}));
  EXPECT_EQ(g.adj.Weight(0, 1), 3);
  EXPECT_EQ(g.adj.Weight(1, 0), 3);
  EXPECT_EQ(g.adj.Weight(2, 2), 0);
  EXPECT_EQ(totalWeight(g.adj), 3);
  EXPECT_EQ(weightedDegree(2, g.adj), 0);
  EXPECT_EQ(computeWeightedModularity(g.adj, {0, 0, 1}), 0);
}

TEST(WeightedToolkit, GainEqualsTheChangeOfModularity) {
  SplitMix64 rng{7};
  for (int round = 0; round < 20; ++round) {
    WeightedAdj adj = RandomAdj(rng, 12, 30, round % 2 == 1);
    int64_t w = totalWeight(adj);
    LocalMoves s;
    s.Reset(adj, w);
    for (size_t u = 0; u < adj.size(); ++u) s.comm_of[u] = static_cast<int32_t>(rng.Below(4));
    // comm_of was overwritten by hand, so tot, the sum of degrees per community, has to be rebuilt
    // from it before a gain can be computed.
    s.tot.assign(adj.size(), 0);
    for (size_t u = 0; u < adj.size(); ++u) s.tot[s.comm_of[u]] += s.degree[u];
    int32_t u = static_cast<int32_t>(rng.Below(12)), target = static_cast<int32_t>(rng.Below(4));
    if (s.comm_of[u] == target) continue;
    int64_t k_in_target = 0, k_in_cur = 0;
    auto nb = adj.Neighbours(u);
    auto wt = adj.Weights(u);
    for (size_t i = 0; i < nb.size(); ++i) {
      if (s.comm_of[nb[i]] == target) k_in_target += wt[i];
      if (s.comm_of[nb[i]] == s.comm_of[u]) k_in_cur += wt[i];
    }
    double before = computeWeightedModularity(adj, s.comm_of);
    // Taken from the state before the move: tot still counts u in its present community and not in
    // the target. The result must match the difference of two full evaluations to within 1e-12.
    double gain =
        modularityNetGain(s.degree[u], k_in_target, k_in_cur, s.tot[target], s.tot[s.comm_of[u]], w);
    auto after_assign = s.comm_of;
    after_assign[u] = target;
    EXPECT_NEAR(gain, computeWeightedModularity(adj, after_assign) - before, 1e-12) << round;
  }
}

// Folding turns each community into one super-node. Links inside it must survive as self weight,
// or the total weight and the modularity of the one-node-per-group assignment would change; both
// are compared with the unfolded graph.
TEST(WeightedToolkit, FoldingKeepsWeightAndModularity) {
  SplitMix64 rng{11};
  for (int round = 0; round < 10; ++round) {
    WeightedAdj adj = RandomAdj(rng, 15, 40, true);
    std::vector<int32_t> assign(15);
    for (auto& a : assign) a = static_cast<int32_t>(rng.Below(5));
    std::vector<std::vector<int32_t>> origins(15);
    for (int u = 0; u < 15; ++u) origins[u] = {u};
    Folded f = foldWeighted(adj, assign, origins);
    EXPECT_EQ(totalWeight(f.adj), totalWeight(adj));
    // Super-node i stands for the community of its smallest member.
    std::vector<int32_t> singletons(f.adj.size());
    for (size_t i = 0; i < singletons.size(); ++i) singletons[i] = static_cast<int32_t>(i);
    EXPECT_NEAR(computeWeightedModularity(f.adj, singletons), computeWeightedModularity(adj, assign), 1e-12);
    // origins maps each super-node back to base nodes: their sizes must add up to 15, the nodes of
    // one super-node must share a community, and the smallest must stand in front.
    size_t covered = 0;
    for (size_t i = 0; i < f.origins.size(); ++i) {
      covered += f.origins[i].size();
      for (int32_t b : f.origins[i]) EXPECT_EQ(assign[b], assign[f.origins[i][0]]);
      EXPECT_EQ(*std::min_element(f.origins[i].begin(), f.origins[i].end()), f.origins[i][0]);
    }
    EXPECT_EQ(covered, 15u);
  }
}

TEST(WeightedToolkit, LouvainNeverEndsBelowTheSingletons) {
  SplitMix64 rng{3};
  for (int round = 0; round < 10; ++round) {
    WeightedAdj adj = RandomAdj(rng, 100, 300, false);
    std::vector<int32_t> singletons(adj.size());
    for (size_t i = 0; i < singletons.size(); ++i) singletons[i] = static_cast<int32_t>(i);
    for (int64_t parallel : {1, 4}) {
      auto groups = partitionLouvain(adj, parallel);
      // -1 marks a node not yet seen, so the loop finds a node in two groups and the count below
      // finds one in none.
      std::vector<int32_t> assign(adj.size(), -1);
      for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_TRUE(std::is_sorted(groups[i].begin(), groups[i].end()));
        for (int32_t m : groups[i]) {
          EXPECT_EQ(assign[m], -1) << "node in two groups";
          assign[m] = static_cast<int32_t>(i);
        }
      }
      EXPECT_EQ(std::count(assign.begin(), assign.end(), -1), 0);
      EXPECT_GT(computeWeightedModularity(adj, assign), computeWeightedModularity(adj, singletons) + 0.1);
    }
  }
}

TEST(WeightedToolkit, PassesWithWorkersDoNotDependOnTheirNumber) {
  // Large enough for the chunks to be evaluated on threads; every proposal
  // is made against the assignment at the start of the pass, so any number
  // of workers from 2 up gives the same partition.
  SplitMix64 rng{5};
  WeightedAdj adj = RandomAdj(rng, 12000, 40000, true);
  auto two = partitionLouvain(adj, 2);
  EXPECT_GT(two.size(), 1u);
  for (int64_t parallel : {int64_t{3}, int64_t{4}, int64_t{16}, int64_t{12000}, std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(partitionLouvain(adj, parallel), two) << parallel;
}

TEST(WeightedToolkit, AHugeWorkerCountCutsAPassIntoFewChunks) {
  // Each chunk clears a counter per node: a chunk per node would make a
  // pass quadratic in the nodes.
  struct Case {
    size_t n;
    int64_t parallel;
    size_t want;
  } cases[] = {
      {100, 2, 2},
      {100, 4, 4},
      {70, 100, 64},
      {200000, 200000, kMaxPassChunks},
      {1000000, std::numeric_limits<int64_t>::max(), kMaxPassChunks},
  };
  // A worker count within the limits is used as it stands, 4 giving 4; 70 nodes with 100 workers
  // are cut into 64 chunks, fewer than either number.
  for (const auto& k : cases) EXPECT_EQ(detail::PassChunks(k.n, k.parallel), k.want) << k.n << " " << k.parallel;
}

// ---- The numbered form read in place equals the adjacency built from edges ----

// w(u,v) per the rules of the weighted adjacency, built link by link from
// the listings: each edge between two different listed nodes adds 1 both
// ways, whatever its direction.
WeightedAdj AdjOfListings(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                          const IdList& ids) {
  std::map<std::string, int32_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at[std::string(ids[i])] = static_cast<int32_t>(i);
  auto listed = Ids(nodes);
  EXPECT_EQ(at.size(), std::set<std::string>(listed.begin(), listed.end()).size());
  std::vector<WeightedLink> links;
  for (const auto& e : edges) {
    // Self-loops and edges with an unlisted end, such as the ghost target below, add no weight.
    // Checking contains first also keeps at[] from inserting new ids.
    if (e.SourceID == e.TargetID || !at.contains(e.SourceID) || !at.contains(e.TargetID)) continue;
    links.push_back({at[e.SourceID], at[e.TargetID], 1});
    links.push_back({at[e.TargetID], at[e.SourceID], 1});
  }
  return BuildAdj(ids.size(), std::move(links));
}

// Sums successive entries for the same neighbour, so a form that yields parallel links one by one
// compares equal to one that stores their sum: (5,1), (5,1) becomes (5,2). It relies on parallel
// links coming out side by side.
template <class Adj>
std::vector<std::pair<int32_t, int64_t>> Row(const Adj& adj, int32_t u) {
  std::vector<std::pair<int32_t, int64_t>> row;
  adj.ForEach(u, [&](int32_t v, int64_t w) {
    if (!row.empty() && row.back().first == v) {
      row.back().second += w;
    } else {
      row.push_back({v, w});
    }
  });
  return row;
}

void ExpectSameAdj(const WeightedAdj& a, const WeightedAdj& b) {
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.nbrs, b.nbrs);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.self, b.self);
}

TEST(CompactAdj, ReadsAsTheAdjacencyBuiltFromTheEdges) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SplitMix64 rng{seed};
    std::vector<GraphNode> nodes(120);
    // 37 and 120 share no factor, so i * 37 mod 120 hits every id once, in scrambled order: v0,
    // v37, v74, v111, v28.
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i].ID = "v" + std::to_string((i * 37) % 120);
    std::vector<GraphEdge> edges;
    for (int k = 0; k < 420; ++k) {
      GraphEdge e;
      // Nodes 100..119 only link among themselves: a second component.
      int64_t a = rng.Below(100), b = rng.Below(100);
      if (k % 7 == 0) a = 100 + rng.Below(20), b = 100 + rng.Below(20);
      e.SourceID = "v" + std::to_string(a);
      e.TargetID = rng.Below(40) == 0 ? "ghost" : "v" + std::to_string(b);
      e.Direction = rng.Below(3) == 0 ? "bidirectional" : "directed";
      edges.push_back(e);
      if (rng.Below(10) == 0) edges.push_back(e);
    }
    WeightedGraph g = buildWeightedAdj(nodes, edges);
    WeightedAdj want = AdjOfListings(nodes, edges, g.ids);
    const auto n = static_cast<int32_t>(g.ids.size());
    ASSERT_EQ(g.adj.size(), want.size());
    for (int32_t u = 0; u < n; ++u) {
      EXPECT_EQ(Row(g.adj, u), Row(want, u)) << seed << " " << g.ids[u];
      EXPECT_EQ(weightedDegree(u, g.adj), weightedDegree(u, want));
    }
    EXPECT_EQ(totalWeight(g.adj), totalWeight(want));
    std::vector<int32_t> assign(static_cast<size_t>(n));
    for (auto& a : assign) a = static_cast<int32_t>(rng.Below(6));
    EXPECT_EQ(computeWeightedModularity(g.adj, assign), computeWeightedModularity(want, assign));
    std::vector<int32_t> super_a, super_b;
    bool merged_a = false, merged_b = false;
    ExpectSameAdj(foldCommunities(g.adj, assign, super_a, merged_a), foldCommunities(want, assign, super_b, merged_b));
    EXPECT_EQ(super_a, super_b);
    for (int64_t parallel : {1, 4}) EXPECT_EQ(partitionLouvain(g.adj, parallel), partitionLouvain(want, parallel));

    // Restricted to the second component, renumbered from 0.
    std::vector<int32_t> members, local(static_cast<size_t>(n), -1);
    // Chosen by the number in the id, not by node number: ids are ordered as text, so v100 comes
    // before v11.
    for (int32_t u = 0; u < n; ++u)
      if (std::stoi(std::string(g.ids[u]).substr(1)) >= 100) members.push_back(u);
    for (size_t i = 0; i < members.size(); ++i) local[members[i]] = static_cast<int32_t>(i);
    CompactAdj sub{g.graph.get(), &members, &local};
    std::vector<WeightedLink> links;
    // Each row gives only its own direction; the other comes from the neighbour's row. local[v] is
    // set for every neighbour because these nodes link only among themselves.
    for (size_t i = 0; i < members.size(); ++i)
      for (auto [v, w] : Row(want, members[i])) links.push_back({static_cast<int32_t>(i), local[v], w});
    WeightedAdj want_sub = BuildAdj(members.size(), std::move(links));
    ASSERT_EQ(sub.size(), want_sub.size());
    for (int32_t u = 0; u < static_cast<int32_t>(sub.size()); ++u) EXPECT_EQ(Row(sub, u), Row(want_sub, u));
    EXPECT_EQ(simplifiedLouvain(sub), simplifiedLouvain(want_sub)) << seed;
  }
}

// ---- Label propagation ----

TEST(LabelPropagation, EmptyTrianglesAndPaths) {
  MemoryStore empty;
  empty.fail_list_edges = true;
  auto e = LabelPropagation(c, empty, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(JsonText(ToJson(*e)), R"({"method":"label-propagation","communities":null,"modularity":0})");

  // Nodes go in backwards, yet groups are numbered by ascending label. Each triangle holds 3 of
  // the 6 counted edges and half the edge ends, so modularity is 2 * (1/2 - 1/4) = 0.5; the loop
  // on Z carries no weight.
  MemoryStore tri;
  for (const char* id : {"F", "E", "D", "C", "B", "A", "Z"}) tri.Node(id);
  tri.Edge("A", "B").Edge("B", "C").Edge("C", "A").Edge("D", "E").Edge("E", "F").Edge("F", "D").Edge("Z", "Z");
  auto t = LabelPropagation(c, tri, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(JsonText(ToJson(*t)),
            R"({"method":"label-propagation","communities":[{"id":"c0","members":["A","B","C"],"size":3},)"
            R"({"id":"c1","members":["D","E","F"],"size":3},{"id":"c2","members":["Z"],"size":1}],)"
            R"("modularity":0.5})");

  MemoryStore path;
  path.Node("A").Node("B").Edge("A", "B");
  // One round is enough since B already sees the label A has just taken; with labels changed all
  // at once the two would swap.
  auto p = LabelPropagation(c, path, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(MembersOf(*p->Communities), (Groups{{"A", "B"}}));
}

TEST(LabelPropagation, IterationLimit) {
  // One round leaves b behind; the default rounds carry it over.
  MemoryStore s;
  for (const char* id : {"a", "b", "c", "d", "e"}) s.Node(id);
  // Nodes a to e are numbered 0 to 4. In round one a takes 2 from c, b takes 3 from d, and only
  // afterwards d takes 2 from a and e follows, so b is left with 3. Round two lets b take 2.
  // Limits below 1 mean the default of 20 rounds.
  s.Edge("a", "c").Edge("a", "d").Edge("d", "b").Edge("d", "e").Edge("d", "d");
  struct Case {
    int64_t max_iter;
    Groups want;
  } cases[] = {
      {1, {{"a", "c", "d", "e"}, {"b"}}},
      {2, {{"a", "b", "c", "d", "e"}}},
      {0, {{"a", "b", "c", "d", "e"}}},
      {-5, {{"a", "b", "c", "d", "e"}}},
  };
  for (const auto& k : cases) {
    auto r = LabelPropagation(c, s, k.max_iter);
    ASSERT_TRUE(r);
    EXPECT_EQ(MembersOf(*r->Communities), k.want) << k.max_iter;
  }
}

// 100001 nodes in a row make the component search go that deep from n0, which an explicit stack
// holds on the heap. A directed chain has no cycle, so each node is its own component; ids are
// ordered as text, and n0 and n1 still come first.
TEST(LabelPropagation, LongChainRunsWithoutRecursion) {
  MemoryStore s;
  const int n = 100001;
  for (int i = 0; i < n; ++i) s.Node("n" + std::to_string(i));
  for (int i = 0; i + 1 < n; ++i) s.Edge("n" + std::to_string(i), "n" + std::to_string(i + 1));
  auto lp = LabelPropagation(c, s, 0);
  ASSERT_TRUE(lp);
  int64_t total = 0;
  for (const auto& com : *lp->Communities) total += com.Size;
  EXPECT_EQ(total, n);
  auto scc = StronglyConnectedComponents(c, s);
  ASSERT_TRUE(scc);
  EXPECT_EQ(scc->Count, n);
  EXPECT_EQ((*scc->Components)[0].Members, (std::vector<std::string>{"n0"}));
  EXPECT_EQ((*scc->Components)[1].Members, (std::vector<std::string>{"n1"}));
}

// ---- Strongly connected components ----

TEST(StronglyConnectedComponents, CyclesDirectionsAndLoops) {
  MemoryStore empty;
  empty.fail_list_edges = true;
  auto e = StronglyConnectedComponents(c, empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(JsonText(ToJson(*e)), R"({"components":null,"count":0})");

  MemoryStore cyc;
  cyc.Node("D").Node("C").Node("B").Node("A").Node("L");
  cyc.Edge("A", "B").Edge("B", "C").Edge("C", "A").Edge("C", "D").Edge("L", "L");
  auto r = StronglyConnectedComponents(c, cyc);
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonText(ToJson(*r)),
            R"({"components":[{"id":"scc0","members":["A","B","C"],"size":3},)"
            R"({"id":"scc1","members":["D"],"size":1},{"id":"scc2","members":["L"],"size":1}],"count":3})");

  for (auto [direction, count] : std::vector<std::pair<const char*, int64_t>>{{"bidirectional", 1}, {"directed", 2}}) {
    MemoryStore pair;
    pair.Node("x").Node("y").Edge("x", "y", nullptr, direction);
    auto p = StronglyConnectedComponents(c, pair);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Count, count) << direction;
  }

  MemoryStore dangling;
  // ghost is an end of both edges but not a listed node. It still counts as a member, since the
  // visit from A reaches it and its edge leads back.
  dangling.Node("A").Edge("A", "ghost").Edge("ghost", "A");
  auto d = StronglyConnectedComponents(c, dangling);
  ASSERT_TRUE(d);
  EXPECT_EQ(JsonText(ToJson(*d)), R"({"components":[{"id":"scc0","members":["A","ghost"],"size":2}],"count":1})");

  MemoryStore fail;
  fail.Node("a").fail_list_edges = true;
  EXPECT_TRUE(Coded(StronglyConnectedComponents(c, fail), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
  EXPECT_TRUE(Coded(LabelPropagation(c, fail, 0), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
}

}  // namespace
}  // namespace vantri::brennic::analysis
