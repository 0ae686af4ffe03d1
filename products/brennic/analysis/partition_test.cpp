/*
 * Runs the partition on small graphs whose communities can be worked out by hand, on one larger
 * generated graph, and through the cache. Many results are compared as JSON text, which covers
 * numbering, order and null against empty in one check. The injected store failures also show in
 * which order the steps run. The cache is tried with a closed database first, then with a real
 * table in each dialect.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/partition.h"
#include "products/brennic/analysis/test_helpers.h"
#include "testing/testdb.h"

namespace vantri::brennic::analysis {
namespace {

// Seven edges: two triangles joined by c to d, with g unlinked. Only a, b and c have labels, two
// of them equal, so the summary shows both the counting and the fall-back to the ID.
MemoryStore TwoTrianglesAndLoner() {
  MemoryStore s;
  s.Node("a", "", "Alice").Node("b", "", "Bob").Node("c", "", "Bob");
  for (const char* id : {"d", "e", "f", "g"}) s.Node(id);
  s.Edge("a", "b").Edge("b", "c").Edge("c", "a").Edge("d", "e").Edge("e", "f").Edge("f", "d").Edge("c", "d");
  return s;
}

template <class T>
std::string ListText(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& l : items) out.push_back(ToJson(l));
  return JsonText(out);
}

// Numbers start at 100 so that the ids of up to 900 pairs sort as text in the order they were
// made.
MemoryStore Pairs(int n) {
  MemoryStore s;
  for (int i = 0; i < n; ++i) {
    std::string a = "p" + std::to_string(100 + i) + "a", b = "p" + std::to_string(100 + i) + "b";
    s.Node(a).Node(b).Edge(a, b);
  }
  return s;
}

TEST(Partition, EmptyGraphAndRefusedOptions) {
  MemoryStore empty;
  // With no nodes listed, the edge failure must not surface.
  empty.fail_list_edges = true;
  auto r = DetectPartition(empty, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonText(ToJson(*r)),
            R"({"communities":{},"modularity":0,"levels":[],"compressed":{"nodes":null,"edges":null}})");
  MemoryStore unread;
  // Listing nodes would fail, so getting the validation error shows that the options are checked
  // before the store is read.
  unread.fail_list_nodes = true;
  for (PartitionOptions o : {PartitionOptions{-1, 0, 0}, PartitionOptions{0, -1, 0}, PartitionOptions{0, 0, -1}})
    EXPECT_TRUE(Coded(DetectPartition(unread, o), "VALIDATION_ERROR", 422,
                      "分区参数 Levels/MinCommunitySize/Parallel 不能为负"));
  EXPECT_TRUE(Coded(DetectPartition(unread, {}), "INTERNAL_SERVER_ERROR", 500, "枚举图节点失败"));
  MemoryStore edges_fail;
  edges_fail.Node("a").fail_list_edges = true;
  EXPECT_TRUE(Coded(DetectPartition(edges_fail, {}), "INTERNAL_SERVER_ERROR", 500, "枚举图边失败"));
}

TEST(Partition, TwoTrianglesAndAnIsolatedNode) {
  MemoryStore s = TwoTrianglesAndLoner();
  for (int64_t parallel : {0, 1, 8}) {
    auto r = DetectPartition(s, {0, 0, parallel});
    ASSERT_TRUE(r);
    // Each triangle holds 3 of the 7 edges and a degree sum of 7 out of 14, so modularity is 2 *
    // (3/7 - 1/4) = 0.3571. The second level finds nothing to merge but is still listed. Node g is
    // below the minimum size of 3 and stays alone because it has no link.
    EXPECT_EQ(JsonText(ToJson(*r)),
              R"({"communities":{"a":0,"b":0,"c":0,"d":1,"e":1,"f":1,"g":2},"modularity":0.3571,)"
              R"("levels":[{"level":0,"communities":3,"modularity":0.3571},)"
              R"({"level":1,"communities":3,"modularity":0.3571}],)"
              R"("compressed":{"nodes":[{"community_id":"c0","size":3,"top_labels":["Bob","Alice"]},)"
              R"({"community_id":"c1","size":3,"top_labels":["d","e","f"]},)"
              R"({"community_id":"c2","size":1,"top_labels":["g"]}],)"
              R"("edges":[{"from":"c0","to":"c1","weight":1}]}})")
        << parallel;
  }
  auto one_level = DetectPartition(s, {1, 0, 0});
  ASSERT_TRUE(one_level);
  EXPECT_EQ(one_level->Levels.size(), 1u);
  // The triangles join up, the isolated node stays on its own.
  auto big = DetectPartition(s, {0, 10, 0});
  ASSERT_TRUE(big);
  // g is picked first and frozen. The triangles then merge into six nodes, still below 10 but with
  // no link left to follow, so the merge ends with two communities.
  EXPECT_EQ(big->Communities, (std::map<std::string, int64_t>{
                                  {"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}, {"g", 1}}));
}

TEST(Partition, SmallCommunityJoinsItsNeighbour) {
  MemoryStore s;
  for (const char* id : {"a", "b", "x", "y", "z"}) s.Node(id);
  s.Edge("a", "b").Edge("x", "y").Edge("y", "z").Edge("z", "x").Edge("b", "x");
  auto r = DetectPartition(s, {0, 3, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Levels[0].Communities, 2);
  // Louvain separates the pair from the triangle: 1/5 - (3/10)^2 + 3/5 - (7/10)^2 = 0.22. The pair
  // has fewer than 3 members and joins the triangle through b and x, and one community over
  // everything scores 0.
  EXPECT_EQ(r->Levels[0].Modularity, 0.22);
  EXPECT_EQ(r->Modularity, 0);
  EXPECT_EQ(JsonText(ToJson(r->Compressed)),
            R"({"nodes":[{"community_id":"c0","size":5,"top_labels":["a","b","x","y","z"]}],"edges":[]})");
}

TEST(Partition, ParallelMovesOfPairsDoNotUndoEachOther) {
  // Both ends of every pair propose to join the other against the start of
  // the pass; applied blindly they would only swap (64 communities,
  // modularity -0.0156). Re-checked against the current assignment, the
  // second move of each pair no longer gains and the pairs merge at once.
  MemoryStore s = Pairs(32);
  auto par = DetectPartition(s, {});
  ASSERT_TRUE(par);
  // 32 equal pairs without links between them score 1 - 1/32 = 0.96875.
  EXPECT_EQ(ListText(par->Levels),
            R"([{"level":0,"communities":32,"modularity":0.9688},{"level":1,"communities":32,"modularity":0.9688}])");
  EXPECT_EQ(par->Modularity, 0.9688);
  EXPECT_EQ(par->Compressed.Nodes->size(), 32u);
  // Numbers follow the smallest member, so pair i has number i.
  EXPECT_EQ(par->Communities["p100a"], 0);
  EXPECT_EQ(par->Communities["p100b"], 0);
  EXPECT_EQ(par->Communities["p131b"], 31);
  auto seq = DetectPartition(s, {0, 0, 1});
  ASSERT_TRUE(seq);
  EXPECT_EQ(ListText(seq->Levels),
            R"([{"level":0,"communities":32,"modularity":0.9688},{"level":1,"communities":32,"modularity":0.9688}])");
  EXPECT_EQ(seq->Communities, par->Communities);
  EXPECT_EQ(seq->Modularity, 0.9688);
  // Any worker count from 2 up gives the same answer, the largest as well.
  for (int64_t parallel : {int64_t{2}, int64_t{64}, std::numeric_limits<int64_t>::max()}) {
    auto r = DetectPartition(s, {0, 0, parallel});
    ASSERT_TRUE(r);
    EXPECT_EQ(JsonText(ToJson(*r)), JsonText(ToJson(*par))) << parallel;
  }
}

TEST(Partition, ParallelWorkersKeepTheSequentialQuality) {
  // Planted blocks of 25 nodes: dense inside, a few links between blocks.
  MemoryStore s;
  uint64_t seed = 7;
  // Advances the seed and returns its upper 31 bits, which fit an int; the low bits of such a
  // generator repeat in short cycles. The fixed start gives the same numbers in every run.
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  constexpr int kBlocks = 40, kSize = 25;
  auto id = [](int i) { return "n" + std::to_string(1000 + i); };
  for (int i = 0; i < kBlocks * kSize; ++i) s.Node(id(i));
  for (int b = 0; b < kBlocks; ++b)
    for (int k = 0; k < kSize * 4; ++k) {
      // 100 draws per block, with u == v dropped. Each of these edges gets its own type because k
      // stays below 1000, so a pair drawn twice differs in type.
      int u = b * kSize + static_cast<int>(next() % kSize), v = b * kSize + static_cast<int>(next() % kSize);
      if (u != v) s.Edge(id(u), id(v), nullptr, "directed", "", "in" + std::to_string(b * 1000 + k));
    }
  for (int k = 0; k < kBlocks * 4; ++k)
    s.Edge(id(static_cast<int>(next() % (kBlocks * kSize))), id(static_cast<int>(next() % (kBlocks * kSize))), nullptr,
           "directed", "", "out" + std::to_string(k));
  auto seq = DetectPartition(s, {0, 0, 1});
  ASSERT_TRUE(seq);
  // Makes sure the planted blocks were found; otherwise two equally poor partitions would pass the
  // comparison below.
  ASSERT_GT(seq->Modularity, 0.8);
  for (int64_t parallel : {2, 4, 16}) {
    auto par = DetectPartition(s, {0, 0, parallel});
    ASSERT_TRUE(par);
    EXPECT_NEAR(par->Modularity, seq->Modularity, 0.02) << parallel;
  }
}

TEST(Partition, OnlySelfLoops) {
  // Self-loops are no links: every node stays on its own and nothing can
  // be merged into a neighbour.
  MemoryStore s;
  s.Node("b").Node("a").Node("c").Edge("a", "a").Edge("b", "b", nullptr, "bidirectional");
  s.Edge("c", "c").Edge("c", "c", nullptr, "directed", "", "again");
  for (int64_t parallel : {int64_t{1}, int64_t{4}, std::numeric_limits<int64_t>::max()}) {
    auto r = DetectPartition(s, {0, 0, parallel});
    ASSERT_TRUE(r);
    // The first level merges nothing, so there is no second one. Node b was inserted before a, yet
    // a has community 0: numbers follow the order of the ids.
    EXPECT_EQ(JsonText(ToJson(*r)),
              R"({"communities":{"a":0,"b":1,"c":2},"modularity":0,)"
              R"("levels":[{"level":0,"communities":3,"modularity":0}],)"
              R"("compressed":{"nodes":[{"community_id":"c0","size":1,"top_labels":["a"]},)"
              R"({"community_id":"c1","size":1,"top_labels":["b"]},)"
              R"({"community_id":"c2","size":1,"top_labels":["c"]}],"edges":[]}})")
        << parallel;
  }
}

TEST(Partition, SummaryEdgesInTextOrderOfTheirKeys) {
  // Zero-padded so that n02 sorts before n10 and node i keeps index i in the graph.
  std::vector<GraphNode> nodes(11);
  for (int i = 0; i < 11; ++i) nodes[i].ID = "n" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  auto edge = [&](int a, int b) {
    GraphEdge e;
    e.SourceID = nodes[a].ID;
    e.TargetID = nodes[b].ID;
    return e;
  };
  std::vector<GraphEdge> edges{edge(10, 2), edge(1, 2), edge(1, 10), edge(2, 1), edge(3, 3)};
  WeightedGraph g = buildWeightedAdj(nodes, edges);
  std::vector<int32_t> assign(11);
  for (int i = 0; i < 11; ++i) assign[i] = i;
  auto sum = aggregateCommunitySummary(assign, g, nodes, edges);
  // The keys are 1|10, 1|2 and 2|10, so c10 precedes c2. Edges 1 to 2 and 2 to 1 add up to weight
  // 2, 10 to 2 is turned round, and the loop on 3 is left out.
  EXPECT_EQ(ListText(*sum.Edges),
            R"([{"from":"c1","to":"c10","weight":1},{"from":"c1","to":"c2","weight":2},)"
            R"({"from":"c2","to":"c10","weight":1}])");
  // Six keys for five places: a and b lead with count 2, the ties follow by name, and x falls off.
  EXPECT_EQ(topLabels({{"x", 1}, {"b", 2}, {"a", 2}, {"c", 1}, {"d", 1}, {"e", 1}}),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(PartitionCacheKey, NormalisedOptionsAndRevision) {
  EXPECT_EQ(PartitionCacheKey({0, 0, 0}, 7), PartitionCacheKey({2, 3, 4}, 7));
  EXPECT_NE(PartitionCacheKey({2, 3, 4}, 7), PartitionCacheKey({2, 3, 4}, 8));
  EXPECT_NE(PartitionCacheKey({2, 3, 5}, 7), PartitionCacheKey({2, 3, 4}, 7));
  std::string key = PartitionCacheKey({}, 1);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Refused options still give a key, from the options as given.
  EXPECT_NE(PartitionCacheKey({-1, 0, 0}, 1), PartitionCacheKey({0, 0, 0}, 1));
}

TEST(PartitionCache, WithoutDatabaseNothingIsStored) {
  db::Database closed;
  PartitionResult r;
  EXPECT_TRUE(SavePartitionCache(closed, 1, {}, r));
  auto hit = LoadPartitionCache(closed, 1, {});
  // The lookup itself succeeds; only the optional inside is empty.
  ASSERT_TRUE(hit);
  EXPECT_FALSE(*hit);
}

class PartitionCacheDB : public vantri::testing::DialectTest {};

TEST_P(PartitionCacheDB, StoresOneRowPerOptionsAndRevision) {
  ASSERT_TRUE(db::Migrate<PartitionCache>(ctx, db));
  MemoryStore s = TwoTrianglesAndLoner();
  uint64_t rev = s.Revision();
  auto miss = LoadPartitionCache(db, rev, {});
  ASSERT_TRUE(miss) << ErrorText(miss.error());
  EXPECT_FALSE(*miss);

  auto computed = DetectPartition(s, {});
  ASSERT_TRUE(computed);
  // Saved under zeros and looked up under the written-out defaults, which tests that both sides
  // normalise.
  ASSERT_TRUE(SavePartitionCache(db, rev, {0, 0, 0}, *computed));
  auto hit = LoadPartitionCache(db, rev, {2, 3, 4});
  ASSERT_TRUE(hit) << ErrorText(hit.error());
  ASSERT_TRUE(*hit);
  EXPECT_EQ(JsonText(ToJson(**hit)), JsonText(ToJson(*computed)));

  auto first = db::First<PartitionCache>(ctx, db, "id = ?", {PartitionCacheKey({}, rev)});
  ASSERT_TRUE(first && *first);
  PartitionResult changed = *computed;
  changed.Modularity = 0.5;
  ASSERT_TRUE(SavePartitionCache(db, rev, {2, 3, 4}, changed));
  auto rows = db::Find<PartitionCache>(ctx, db, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const PartitionCache& row = (*rows)[0];
  EXPECT_EQ(row.Modularity, 0.5);
  EXPECT_EQ(row.CreatedAt, (*first)->CreatedAt);
  auto params = json::Parse(row.Params);
  ASSERT_TRUE(params);
  // A jsonb column may return the text with other spacing or key order, so it is parsed and
  // written sorted before comparing.
  EXPECT_EQ(json::WriteSorted(*params), R"({"levels":2,"min_community_size":3,"parallel":4})");
  auto listed = ToJson(row);
  ASSERT_TRUE(listed);
  // Works only because the row's texts are embedded as values, not as strings.
  EXPECT_EQ((*listed)["result"]["modularity"], 0.5);
  EXPECT_EQ((*listed)["params"]["parallel"], 4);

  // A write to the graph advances the revision: the old row is not served.
  s.Edge("a", "g");
  auto after_write = LoadPartitionCache(db, s.Revision(), {});
  ASSERT_TRUE(after_write);
  EXPECT_FALSE(*after_write);
}

TEST_P(PartitionCacheDB, UnreadableRowsAndDatabaseFailures) {
  // The table does not exist yet, so the query fails. Only the prefix of the detail is checked, as
  // the rest comes from the database error.
  auto no_table = LoadPartitionCache(db, 1, {});
  ASSERT_FALSE(no_table);
  auto q = ierr::AsQuendel(no_table.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(q->Detail.rfind("查询分区缓存失败: ", 0), 0u) << q->Detail;
  EXPECT_FALSE(SavePartitionCache(db, 1, {}, PartitionResult{}));

  ASSERT_TRUE(db::Migrate<PartitionCache>(ctx, db));
  PartitionCache bad;
  bad.ID = PartitionCacheKey({}, 1);
  bad.Params = "{}";
  // Valid JSON with a string where a number belongs: parsing passes and the typed read in
  // PartitionResultFromJson fails, which must come back as an error and not as an exception.
  bad.Result = R"({"communities": {"a": "zero"}})";
  ASSERT_TRUE(db::Insert(ctx, db, bad));
  auto unreadable = LoadPartitionCache(db, 1, {});
  ASSERT_FALSE(unreadable);
  q = ierr::AsQuendel(unreadable.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Status, 500);
  EXPECT_EQ(q->Detail.rfind("解析分区缓存结果失败: ", 0), 0u) << q->Detail;
}

VT_INSTANTIATE_DIALECTS(PartitionCacheDB);

}  // namespace
}  // namespace vantri::brennic::analysis
