#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/memstore.h"
#include "products/brennic/analysis/test_helpers.h"

namespace vantri::brennic::analysis {
namespace {

const ctx::Context c = ctx::Background();

MemoryStore Chain(int n) {
  MemoryStore s;
  for (int i = 0; i < n; ++i) s.Node("n" + std::to_string(i));
  for (int i = 0; i + 1 < n; ++i) s.Edge("n" + std::to_string(i), "n" + std::to_string(i + 1));
  return s;
}

TEST(Expand, RefusesBadArgumentsInOrder) {
  MemoryStore s;
  s.Node("a");
  struct Case {
    int64_t depth, limit;
    const char* code;
    const char* detail;
  } cases[] = {
      {0, 10, "VALIDATION_ERROR", "depth 取值须为 1-3（当前 0）"},
      {4, 10, "VALIDATION_ERROR", "depth 取值须为 1-3（当前 4）"},
      {-1, 0, "VALIDATION_ERROR", "depth 取值须为 1-3（当前 -1）"},
      {1, 0, "VALIDATION_ERROR", "limit 须大于 0（当前 0）"},
      {1, -3, "VALIDATION_ERROR", "limit 须大于 0（当前 -3）"},
      {1, 1001, "BRENNIC_EXPAND_LIMIT_EXCEEDED", "展开 limit=1001 超过硬上限 1000"},
  };
  for (const auto& k : cases)
    EXPECT_TRUE(Coded(Expand(c, s, "a", k.depth, k.limit), k.code, 422, k.detail)) << k.depth << " " << k.limit;
  EXPECT_TRUE(Expand(c, s, "a", 3, 1000));
  EXPECT_TRUE(Coded(Expand(c, s, "zz", 1, 10), "NOT_FOUND", 404, "图节点不存在: zz"));
}

TEST(Expand, LoneNodeAndLimitCountsTheStart) {
  MemoryStore s;
  s.Node("a").Node("b").Node("lone").Edge("a", "b");
  auto v = Expand(c, s, "lone", 1, 1);
  ASSERT_TRUE(v);
  Json j = ToJson(*v);
  EXPECT_EQ(j["nodes"].size(), 1u);
  EXPECT_EQ(JsonText(j["edges"]), "[]");
  EXPECT_EQ(JsonText(j["levels"]), R"({"lone":0})");
  EXPECT_EQ(j["center"]["id"], "lone");
  EXPECT_TRUE(Coded(Expand(c, s, "a", 1, 1), "BRENNIC_EXPAND_LIMIT_EXCEEDED", 422, "展开节点数超过 limit 硬上限 1"));
}

TEST(Expand, TriangleByDepth) {
  MemoryStore s;
  s.Node("A").Node("B").Node("C");
  s.Edge("A", "B", nullptr, "directed", "ab").Edge("B", "C", nullptr, "directed", "bc");
  s.Edge("C", "A", nullptr, "directed", "ca");  // stored towards A, followed from A all the same
  auto d1 = Expand(c, s, "A", 1, 10);
  ASSERT_TRUE(d1);
  EXPECT_EQ(Ids(d1->Nodes), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(d1->Levels, (std::map<std::string, int64_t>{{"A", 0}, {"B", 1}, {"C", 1}}));
  EXPECT_EQ(EdgeIds(d1->Edges), (std::vector<std::string>{"ab", "ca"}));
  auto d2 = Expand(c, s, "A", 2, 10);
  ASSERT_TRUE(d2);
  EXPECT_EQ(EdgeIds(d2->Edges), (std::vector<std::string>{"ab", "ca", "bc"}));
  EXPECT_EQ(d2->Levels.size(), 3u);
}

TEST(Expand, StarOfFiftyLeavesNeedsLimitFiftyOne) {
  MemoryStore s;
  s.Node("hub");
  for (int i = 0; i < 50; ++i) {
    std::string leaf = "l" + std::to_string(i);
    s.Node(leaf);
    if (i % 2) {
      s.Edge("hub", leaf);
    } else {
      s.Edge(leaf, "hub");
    }
  }
  auto ok = Expand(c, s, "hub", 1, 51);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Nodes.size(), 51u);
  EXPECT_EQ(ok->Edges.size(), 50u);
  EXPECT_TRUE(Coded(Expand(c, s, "hub", 1, 50), "BRENNIC_EXPAND_LIMIT_EXCEEDED", 422, "展开节点数超过 limit 硬上限 50"));
}

TEST(ShortestPath, SameNodeMissingEndsAndChainCap) {
  MemoryStore s = Chain(3);
  auto self = ShortestPath(c, s, "n1", "n1");
  ASSERT_TRUE(self);
  EXPECT_EQ(JsonText(ToJson(*self)).find(R"("path":["n1"])"), 1u);
  EXPECT_TRUE(ToJson(*self)["edges"].is_null());
  EXPECT_EQ(self->Distance, 0);

  auto none = ShortestPath(c, s, "n0", "ghost");
  ASSERT_TRUE(none);
  EXPECT_EQ(JsonText(ToJson(*none)),
            R"({"path":null,"nodes":null,"edges":null,"distance":-1,"hint":"目标节点不可达（无路径）"})");
  EXPECT_TRUE(Coded(ShortestPath(c, s, "ghost", "n0"), "NOT_FOUND", 404, "图节点不存在: ghost"));

  MemoryStore hundred = Chain(100);
  auto p = ShortestPath(c, hundred, "n0", "n99");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Distance, 99);
  EXPECT_EQ(p->Path->size(), 100u);
  EXPECT_EQ(p->Edges->size(), 99u);
  MemoryStore long_chain = Chain(101);
  EXPECT_TRUE(Coded(ShortestPath(c, long_chain, "n0", "n100"), "BRENNIC_PATH_LIMIT_EXCEEDED", 422,
                    "最短路径节点数超过 max 硬上限 100"));
  EXPECT_TRUE(Coded(ShortestPathWeighted(c, long_chain, "n0", "n100"), "BRENNIC_PATH_LIMIT_EXCEEDED", 422,
                    "最短路径节点数超过 max 硬上限 100"));
}

TEST(ShortestPath, FewestHopsAndFirstEdgeOfAPair) {
  MemoryStore s;
  s.Node("a").Node("b").Node("c").Node("d");
  s.Edge("a", "b", nullptr, "directed", "ab").Edge("b", "a", nullptr, "directed", "ba");
  s.Edge("b", "c", nullptr, "directed", "bc").Edge("c", "d", nullptr, "directed", "cd");
  s.Edge("d", "a", nullptr, "directed", "da");
  auto p = ShortestPath(c, s, "a", "c");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->Path, (std::vector<std::string>{"a", "b", "c"}));
  // a lists ab (outgoing) before ba (incoming).
  EXPECT_EQ(EdgeIds(*p->Edges), (std::vector<std::string>{"ab", "bc"}));
  EXPECT_EQ(Ids(*p->Nodes), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ShortestPathWeighted, LighterDetourAndTruncatedDistance) {
  struct Case {
    Json ab, bc;
    int64_t distance;
  } cases[] = {{1, 1, 2}, {1.5, 1.4, 2}, {"1.5", "2", 3}};
  for (const auto& k : cases) {
    MemoryStore s;
    s.Node("A").Node("B").Node("C");
    s.Edge("A", "B", Json{{"weight", k.ab}}).Edge("B", "C", Json{{"weight", k.bc}});
    s.Edge("A", "C", Json{{"weight", 5}});
    auto p = ShortestPathWeighted(c, s, "A", "C");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->Path, (std::vector<std::string>{"A", "B", "C"})) << k.ab;
    EXPECT_EQ(p->Distance, k.distance) << k.ab;
  }
  MemoryStore s;
  s.Node("A").Node("B").Node("C").Edge("A", "B");
  auto none = ShortestPathWeighted(c, s, "A", "C");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Distance, -1);
  EXPECT_EQ(none->Hint, kUnreachableHint);
  EXPECT_TRUE(Coded(ShortestPathWeighted(c, s, "X", "A"), "NOT_FOUND", 404, "图节点不存在: X"));
  auto self = ShortestPathWeighted(c, s, "A", "A");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Distance, 0);
}

TEST(ShortestPathWeighted, NegativeTotalTruncatesTowardZero) {
  MemoryStore s;
  s.Node("A").Node("B").Node("C");
  s.Edge("A", "B", Json{{"weight", -1.5}}).Edge("B", "C", Json{{"weight", -1.4}});
  auto p = ShortestPathWeighted(c, s, "A", "C");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Distance, -2);
}

TEST(EdgeWeight, ReadsNumbersAndNumericTexts) {
  struct Case {
    Json props;
    double want;
  } cases[] = {
      {nullptr, 1},
      {Json::object(), 1},
      {Json{{"weight", nullptr}}, 1},
      {Json{{"weight", true}}, 1},
      {Json{{"weight", "abc"}}, 1},
      {Json{{"weight", ""}}, 1},
      {Json{{"weight", " 3"}}, 1},
      {Json{{"weight", Json::array({2})}}, 1},
      {Json{{"weight", "3"}}, 3},
      {Json{{"weight", "+2.5"}}, 2.5},
      {Json{{"weight", "1e2"}}, 100},
      {Json{{"weight", 2.5}}, 2.5},
      {Json{{"weight", -4}}, -4},
      {Json{{"weight", 7u}}, 7},
      {Json{{"weight", 0}}, 0},
  };
  for (const auto& k : cases) {
    GraphEdge e;
    e.Properties = k.props;
    EXPECT_EQ(edgeWeight(e), k.want) << k.props;
  }
}

TEST(PathPQ, EqualDistancesPopInHeapOrder) {
  // Four equal entries stay as pushed; each pop swaps the last to the root,
  // where it stays because no child is strictly less.
  pathPQ q;
  for (const char* id : {"a", "b", "c", "d"}) q.Push({id, 1});
  std::string order;
  while (!q.empty()) order += q.Pop().id;
  EXPECT_EQ(order, "adcb");

  pathPQ mixed;
  for (auto [id, d] : std::vector<std::pair<const char*, double>>{{"x", 3}, {"y", 1}, {"z", 2}, {"w", 1}, {"v", 0}})
    mixed.Push({id, d});
  std::string got;
  while (!mixed.empty()) got += mixed.Pop().id;
  EXPECT_EQ(got, "vwyzx");
}

}  // namespace
}  // namespace vantri::brennic::analysis
