#include "products/brennic/graph/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <set>
#include <thread>
#include <tuple>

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

TEST(CompactGraph, LimitsOfTheForm) {
  // Node numbers are doubled in the rows, offsets and arena ends are 32
  // bits: past these a form would wrap.
  constexpr size_t k30 = size_t{1} << 30, k32 = size_t{1} << 32;
  struct Case {
    size_t nodes, arcs, id_bytes, label_bytes;
    bool fits;
  } cases[] = {
      {0, 0, 0, 0, true},
      {k30 - 1, k32 - 1, k32 - 1, k32 - 1, true},
      {k30, 0, 0, 0, false},
      {1, k32, 0, 0, false},
      {1, 0, k32, 0, false},
      {1, 0, 0, k32, false},
      {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(FitsCompactForm(k.nodes, k.arcs, k.id_bytes, k.label_bytes), k.fits)
        << k.nodes << " " << k.arcs << " " << k.id_bytes << " " << k.label_bytes;
}

TEST(CompactGraph, HostileIdsKeepEveryByte) {
  using namespace std::string_literals;
  const std::string nul = "a\0b"s, longer(1 << 20, 'x'), composed = "\xc3\xa9", decomposed = "e\xcc\x81";
  // Ids that differ only by case, by normalisation, by a NUL or by their
  // length are different nodes; the empty id is a node like any other.
  std::vector<GraphNode> nodes{Node(""),        Node(nul),           Node("a"),        Node("A"),
                               Node(composed),  Node(decomposed),    Node(longer),     Node(longer + "x"),
                               Node(nul, "2nd")};
  std::vector<GraphEdge> edges{Edge("", nul),  Edge(nul, "a\0"s),          Edge("m1", "m2"),
                               Edge("m3", "m3"), Edge("m4", "m4", "bidirectional"), Edge(longer, longer + "x"),
                               Edge(composed, decomposed, "bidirectional")};
  auto g = BuildCompactGraph(nodes, edges);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->listed, 8u);
  ASSERT_EQ(g->size(), 13u);
  std::vector<std::string> got;
  for (size_t u = 0; u < g->size(); ++u) got.emplace_back(g->ID(static_cast<int32_t>(u)));
  std::vector<std::string> order{"", "A", "a", nul, "e\xcc\x81", longer, longer + "x", "\xc3\xa9",
                                 "a\0"s, "m1", "m2", "m3", "m4"};
  EXPECT_EQ(got, order);
  for (size_t u = 0; u < order.size(); ++u) EXPECT_EQ(g->Find(order[u]), static_cast<int32_t>(u)) << u;
  for (const std::string& absent : {"a\0b\0"s, "\0"s, "m"s, longer.substr(1)}) EXPECT_EQ(g->Find(absent), -1);
  EXPECT_EQ(g->Label(g->Find(nul)), "");  // the first record of the id
  EXPECT_EQ(Rows(*g, g->Find("")), std::string(" > ") + nul + " < loops 0");
  EXPECT_EQ(Rows(*g, g->Find("m1")), "m1 > m2 < loops 0");
  EXPECT_EQ(Rows(*g, g->Find("m3")), "m3 > < loops 1");
  EXPECT_EQ(Rows(*g, g->Find("m4")), "m4 > < loops 2");
  EXPECT_EQ(g->Out(g->Find(composed)).size(), 1u);
  EXPECT_EQ(g->In(g->Find(composed)).size(), 1u);
  EXPECT_EQ(g->Out(g->Find(longer)).size(), 1u);
  EXPECT_EQ(g->arcs(), 6u);
}

TEST(CompactGraph, AMillionParallelEdgesAndAHubOfAMillionLeaves) {
  // Edges come from the visitor one at a time; the leaves are ends that
  // name no node, so the edges are read twice.
  constexpr int kMany = 1 << 20;
  std::vector<GraphNode> nodes{Node("a"), Node("b"), Node("hub")};
  std::vector<const GraphNode*> ptrs{&nodes[0], &nodes[1], &nodes[2]};
  auto leaf = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "leaf%07d", i);
    return std::string(buf);
  };
  auto edges = [&](const std::function<void(const GraphEdge&)>& f) {
    GraphEdge e = Edge("a", "b", "bidirectional");
    for (int i = 0; i < kMany; ++i) f(e);
    e = Edge("hub", "");
    for (int i = 0; i < kMany; ++i) {
      e.TargetID = leaf(i);
      f(e);
    }
  };
  auto g = BuildCompactGraph(std::move(ptrs), edges, 2 * kMany);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 3u + kMany);
  EXPECT_EQ(g->arcs(), 3u * kMany);
  // Every edge a->b once each way at each end, the way back marked.
  for (int32_t u : {0, 1}) {
    ASSERT_EQ(g->Out(u).size(), static_cast<size_t>(kMany)) << u;
    ASSERT_EQ(g->In(u).size(), static_cast<size_t>(kMany)) << u;
    EXPECT_EQ(g->Out(u)[kMany - 1], 1 - u);
    EXPECT_EQ(g->OutBack(g->out_start[u] + kMany - 1), u == 1);
    EXPECT_EQ(g->InBack(g->in_start[u]), u == 0);
  }
  auto hub = g->Out(2);
  ASSERT_EQ(hub.size(), static_cast<size_t>(kMany));
  for (int i = 0; i < kMany; i += 4099) {
    EXPECT_EQ(hub[i], 3 + i);
    EXPECT_EQ(g->ID(3 + i), leaf(i));
    ASSERT_EQ(g->In(3 + i).size(), 1u);
    EXPECT_EQ(g->In(3 + i)[0], 2);
  }
  EXPECT_EQ(g->Find(leaf(kMany - 1)), 3 + kMany - 1);
  EXPECT_TRUE(std::is_sorted(hub.begin(), hub.end()));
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

// Whether the form is whole: offsets within the rows, rows ascending, ids
// of the listed nodes ascending, and every arc met once from each end with
// the same mark.
::testing::AssertionResult Whole(const CompactGraph& g) {
  const size_t n = g.size();
  if (g.out_start.size() != n + 1 || g.in_start.size() != n + 1 || g.loops.size() != n)
    return ::testing::AssertionFailure() << "sizes";
  if (g.out_start[n] != g.out.size() || g.in_start[n] != g.in.size() || g.out.size() != g.in.size())
    return ::testing::AssertionFailure() << "row ends";
  std::multiset<std::tuple<int32_t, int32_t, bool>> from_out, from_in;
  for (size_t u = 0; u < n; ++u) {
    auto x = static_cast<int32_t>(u);
    if (g.out_start[u] > g.out_start[u + 1] || g.in_start[u] > g.in_start[u + 1])
      return ::testing::AssertionFailure() << "offsets of " << u;
    if (!std::is_sorted(g.Out(x).begin(), g.Out(x).end()) || !std::is_sorted(g.In(x).begin(), g.In(x).end()))
      return ::testing::AssertionFailure() << "row of " << u;
    if (u > 0 && u < g.listed && !(g.ID(x - 1) < g.ID(x))) return ::testing::AssertionFailure() << "id order";
    for (size_t k = 0; k < g.Out(x).size(); ++k)
      from_out.insert({x, g.Out(x)[k], g.OutBack(g.out_start[u] + k)});
    for (size_t k = 0; k < g.In(x).size(); ++k) from_in.insert({g.In(x)[k], x, g.InBack(g.in_start[u] + k)});
  }
  if (from_out != from_in) return ::testing::AssertionFailure() << "arcs differ between the ends";
  return ::testing::AssertionSuccess();
}

TEST(CompactGraph, FileStoreReadersWhileAWriterWrites) {
  TempDir dir;
  auto opened = NewDiskGraphStore(dir.path() + "/g.json");
  ASSERT_TRUE(opened);
  GraphStore& s = **opened;
  constexpr int kBase = 10, kWrites = 30, kReaders = 6;
  for (int i = 0; i < kBase; ++i) ASSERT_TRUE(s.UpsertNode(C(), Node("n" + std::to_string(i))));
  for (int i = 1; i < kBase; ++i) ASSERT_TRUE(s.UpsertEdge(C(), Edge("n" + std::to_string(i - 1), "n" + std::to_string(i))));

  // Readers take forms while the writer goes on; a form taken before a
  // write stays whole and unchanged after it.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::shared_ptr<const CompactGraph>> first(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      first[r] = s.Compact(C());
      do {
        auto g = s.Compact(C());
        if (!g || !Whole(*g)) ++bad;
      } while (!done.load());
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    std::string id = "w" + std::to_string(i);
    ASSERT_TRUE(s.UpsertNode(C(), Node(id)));
    ASSERT_TRUE(s.UpsertEdge(C(), Edge(id, "n0", i % 2 ? "bidirectional" : "directed")));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const auto& g : first) {
    ASSERT_TRUE(g);
    EXPECT_TRUE(Whole(*g));
    EXPECT_GE(g->listed, static_cast<uint32_t>(kBase));
    EXPECT_LE(g->listed, static_cast<uint32_t>(kBase + kWrites));
  }

  // Readers arriving at once at one revision share one form.
  std::latch start(kReaders);
  std::vector<std::shared_ptr<const CompactGraph>> got(kReaders);
  readers.clear();
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      got[r] = s.Compact(C());
    });
  }
  for (auto& t : readers) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->listed, static_cast<uint32_t>(kBase + kWrites));
  EXPECT_EQ(got[0]->arcs(), static_cast<size_t>(kBase - 1 + kWrites + kWrites / 2));
  EXPECT_TRUE(Whole(*got[0]));
}

}  // namespace
}  // namespace vantri::brennic::graph
