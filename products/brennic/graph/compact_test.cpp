#include "products/brennic/graph/compact.h"

#include <gtest/gtest.h>

#include "platform/config/testenv.h"
#include "products/brennic/graph/disk.h"

namespace vantri::brennic::graph {
namespace {

using config::testing::TempDir;

ctx::Context C() { return ctx::Background(); }

GraphNode Node(std::string id, std::string label = "") {
  return {.ID = std::move(id), .Type = "t", .Label = std::move(label)};
}

GraphEdge Edge(std::string src, std::string dst, std::string direction = "directed", std::string id = "") {
  return {.ID = std::move(id), .Type = "r", .SourceID = std::move(src), .TargetID = std::move(dst),
          .Direction = std::move(direction)};
}

// Row u of the form as "id>" successors and "<" predecessors, each arc
// written as the neighbour's id, with a "'" for a way back.
std::string Rows(const CompactGraph& g, int32_t u) {
  std::string s(g.ID(u));
  s += " >";
  auto out = g.Out(u);
  for (size_t k = 0; k < out.size(); ++k) {
    s += " " + std::string(g.ID(out[k]));
    if (g.OutBack(g.out_start[u] + k)) s += "'";
  }
  s += " <";
  auto in = g.In(u);
  for (size_t k = 0; k < in.size(); ++k) {
    s += " " + std::string(g.ID(in[k]));
    if (g.InBack(g.in_start[u] + k)) s += "'";
  }
  s += " loops " + std::to_string(g.Loops(u));
  return s;
}

TEST(CompactGraph, NumbersRowsMarksAndLoops) {
  // Nodes out of order and one twice; edges of every kind, one to an id
  // that names no node.
  std::vector<GraphNode> nodes{Node("c", "Cee"), Node("a", "Ay"), Node("b"), Node("a", "again")};
  std::vector<GraphEdge> edges{Edge("a", "b"),          Edge("a", "b"),
                               Edge("c", "a", "bidirectional"), Edge("b", "b"),
                               Edge("c", "c", "bidirectional"), Edge("b", "zz"),
                               Edge("b", "a")};
  auto g = BuildCompactGraph(nodes, edges);
  ASSERT_EQ(g->listed, 3u);
  ASSERT_EQ(g->size(), 4u);
  EXPECT_EQ(g->ID(0), "a");
  EXPECT_EQ(g->ID(3), "zz");
  EXPECT_EQ(g->Label(0), "Ay");  // the first record of a repeated id
  EXPECT_EQ(g->Label(1), "");
  EXPECT_EQ(g->Label(3), "");
  EXPECT_EQ(g->arcs(), 6u);
  const char* want[] = {
      "a > b b c' < b c loops 0",
      "b > a zz < a a loops 1",
      "c > a < a' loops 2",
      "zz > < b loops 0",
  };
  for (int32_t u = 0; u < 4; ++u) EXPECT_EQ(Rows(*g, u), want[u]);
  struct Case {
    std::string id;
    int32_t want;
  } cases[] = {{"a", 0}, {"b", 1}, {"c", 2}, {"zz", 3}, {"", -1}, {"bb", -1}, {"zzz", -1}};
  for (const auto& k : cases) EXPECT_EQ(g->Find(k.id), k.want) << k.id;
  EXPECT_GT(g->Bytes(), g->id_chars.size() + g->arcs() * 8);
}

TEST(CompactGraph, EmptyGraph) {
  auto g = BuildCompactGraph(std::vector<GraphNode>{}, std::vector<GraphEdge>{});
  EXPECT_EQ(g->listed, 0u);
  EXPECT_EQ(g->size(), 0u);
  EXPECT_EQ(g->Find("a"), -1);
}

TEST(CompactGraph, FileStoreKeepsOneFormPerRevision) {
  TempDir dir;
  auto opened = NewDiskGraphStore(dir.path() + "/g.json");
  ASSERT_TRUE(opened);
  GraphStore& s = **opened;
  ASSERT_TRUE(s.UpsertNode(C(), Node("a")));
  ASSERT_TRUE(s.UpsertNode(C(), Node("b")));
  ASSERT_TRUE(s.UpsertEdge(C(), Edge("a", "b")));
  auto first = s.Compact(C());
  ASSERT_TRUE(first);
  EXPECT_EQ(s.Compact(C()), first);  // kept while nothing is written
  EXPECT_EQ(Rows(*first, 0), "a > b < loops 0");

  // Every kind of write gives a new form that shows it.
  ASSERT_TRUE(s.UpsertEdge(C(), Edge("b", "a", "bidirectional")));
  auto second = s.Compact(C());
  ASSERT_NE(second, first);
  EXPECT_EQ(Rows(*second, 0), "a > b b' < b loops 0");
  EXPECT_EQ(Rows(*first, 0), "a > b < loops 0");  // a form handed out stays as it was

  ASSERT_TRUE(s.UpsertNode(C(), Node("c", "See")));
  auto third = s.Compact(C());
  ASSERT_EQ(third->listed, 3u);
  EXPECT_EQ(third->Label(2), "See");

  ASSERT_TRUE(s.MergeNode(C(), "a", {"c"}));
  ASSERT_TRUE(s.DeleteNode(C(), "b"));
  auto last = s.Compact(C());
  ASSERT_EQ(last->listed, 1u);
  EXPECT_EQ(Rows(*last, 0), "a > < loops 0");
  EXPECT_EQ(s.Compact(C()), last);
}

}  // namespace
}  // namespace vantri::brennic::graph
