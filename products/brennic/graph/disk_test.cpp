#include "products/brennic/graph/disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/config/testenv.h"
#include "products/brennic/graph/compact.h"
#include "testing/must.h"

namespace vantri::brennic::graph {
namespace {

namespace fs = std::filesystem;
using config::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Detail(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Detail : ErrorText(err);
}

ctx::Context C() { return ctx::Background(); }

std::shared_ptr<GraphStore> Open(const std::string& path) {
  auto store = NewDiskGraphStore(path);
  EXPECT_TRUE(store) << ErrorText(store ? nullptr : store.error());
  return store ? *store : nullptr;
}

GraphNode Node(std::string id, Json props = nullptr) {
  return {.ID = std::move(id), .Type = "person", .Label = "L", .Properties = std::move(props)};
}

GraphEdge Edge(std::string id, std::string src, std::string dst, std::string type = "knows",
               std::string direction = "directed") {
  return {.ID = std::move(id), .Type = std::move(type), .SourceID = std::move(src), .TargetID = std::move(dst),
          .Direction = std::move(direction)};
}

// A snapshot as the store writes it, up to its own "updated_at".
constexpr std::string_view kGolden = R"({
  "nodes": {
    "a": {
      "id": "a",
      "type": "person",
      "label": "张三",
      "properties": {
        "age": 30,
        "empty": [],
        "score": 2.5,
        "tags": [
          "x",
          "\u003cb\u003e \u0026"
        ],
        "zone": {
          "city": "京",
          "code": null
        }
      },
      "created_at": "2024-05-01T08:30:00.5Z",
      "updated_at": "2024-05-01T08:30:00Z"
    },
    "b": {
      "id": "b",
      "type": "org",
      "label": "",
      "created_at": "2024-05-02T00:00:00Z",
      "updated_at": "2024-05-02T00:00:00.123456789Z"
    }
  },
  "edges": {
    "e_1": {
      "id": "e_1",
      "type": "works_at",
      "source": "a",
      "target": "b",
      "direction": "bidirectional",
      "properties": {
        "weight": 1
      },
      "source_id": "ds-1",
      "created_at": "2024-05-03T00:00:00Z"
    }
  },
  "updated_at": ")";

TEST(DiskStore, RewritesTheSnapshotByteForByte) {
  TempDir dir;
  std::string path = dir.Write("g/graph.json", std::string(kGolden) + "2020-01-01T00:00:00Z\"\n}");
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(C()).Nodes, 2);
  ASSERT_TRUE(store->Flush(C()));
  std::string written = ReadFile(path);
  ASSERT_TRUE(written.starts_with(kGolden)) << written;
  std::string tail = written.substr(kGolden.size());
  // The write's own time, in UTC, and no newline at the end.
  ASSERT_TRUE(tail.ends_with("Z\"\n}")) << tail;
  EXPECT_TRUE(text::ParseRFC3339(tail.substr(0, tail.size() - 3)));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(DiskStore, WritesNodesInByteOrder) {
  TempDir dir;
  std::string path = dir.path() + "/sub/dir/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/sub/dir"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(store->UpsertNode(C(), Node("b")));
  EXPECT_TRUE(fs::exists(path));  // the first change writes the snapshot
  ASSERT_TRUE(store->UpsertNode(C(), Node("a")));
  ASSERT_TRUE(store->Flush(C()));
  std::string text = ReadFile(path);
  EXPECT_LT(text.find("\n    \"a\": {"), text.find("\n    \"b\": {"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Reopening gives the same graph.
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Count(C()).Nodes, 2);
  EXPECT_EQ(vantri::testing::Must(again->GetNode(C(), "a")).CreatedAt, vantri::testing::Must(store->GetNode(C(), "a")).CreatedAt);
}

TEST(DiskStore, OpeningFailures) {
  TempDir dir;
  std::string blocker = dir.Write("file", "x");
  struct Case {
    std::string name, path, detail;
  } cases[] = {
      {"empty file", dir.Write("empty.json", ""), "图存储文件解析失败"},
      {"not json", dir.Write("bad.json", "{\"nodes\": "), "图存储文件解析失败"},
      {"node of wrong shape", dir.Write("shape.json", R"({"nodes":{"a":{"id":1}}})"), "图存储文件解析失败"},
      {"path is a folder", dir.path(), "读取图存储文件失败"},
      {"folder cannot be made", blocker + "/sub/graph.json", "创建图存储目录失败"},
  };
  for (const auto& c : cases) {
    auto store = NewDiskGraphStore(c.path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(IsCode(store.error(), ErrPersistence)) << c.name;
    EXPECT_EQ(Detail(store.error()), c.detail) << c.name;
    EXPECT_TRUE(vantri::testing::Must(ierr::AsQuendel(store.error())).Cause) << c.name;
  }
}

TEST(DiskStore, LoadsNullSectionsAndRepairsHandEditedEntries) {
  TempDir dir;
  auto store = Open(dir.Write("a.json", R"({"nodes": null, "edges": null})"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Count(C()).Nodes, 0);
  EXPECT_TRUE(vantri::testing::Must(store->ListNodes(C())).empty());

  // An entry filed under another key than its id, two edges with one
  // canonical key, and an edge to a node that is not there.
  auto edited = Open(dir.Write("b.json", R"({"nodes": {"x": {"id": "y", "type": "t"}, "z": null, "w": {"id": "w"}},
    "edges": {"e1": {"id": "e1", "type": "k", "source": "x", "target": "w", "direction": "directed"},
              "e2": {"id": "e2", "type": "k", "source": "x", "target": "w", "direction": "directed"},
              "e3": {"id": "e3", "type": "k", "source": "x", "target": "gone", "direction": "directed"}}})"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(vantri::testing::Must(edited->GetNode(C(), "x")).ID, "x");
  EXPECT_EQ(edited->Count(C()).Nodes, 2);
  EXPECT_EQ(edited->Count(C()).Edges, 2);
  EXPECT_FALSE(edited->GetEdge(C(), "e1"));
  ASSERT_TRUE(edited->DeleteNode(C(), "x"));
  EXPECT_EQ(edited->Count(C()).Edges, 0);
}

TEST(DiskStore, HandEditedSnapshotFeedsTheCompactForm) {
  using namespace std::string_literals;
  // An empty id, ids with a NUL or differing by case only, edges whose ends
  // name no node (one a self-loop), and an edge with a direction of its own.
  TempDir dir;
  auto store = Open(dir.Write("g.json", R"({"nodes": {"": {"id": ""}, "a\u0000b": {"id": "x"}, "a": {}, "A": {}},
    "edges": {"e1": {"type": "k", "source": "", "target": "a\u0000b"},
              "e2": {"type": "k", "source": "gone", "target": "gone"},
              "e3": {"type": "k", "source": "lost", "target": "a"},
              "e4": {"type": "k", "source": "A", "target": "a", "direction": "BIDIRECTIONAL"},
              "e5": {"type": "k", "source": "a", "target": "A", "direction": "bidirectional"}}})"));
  ASSERT_TRUE(store);
  auto g = store->Compact(C());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->listed, 4u);
  ASSERT_EQ(g->size(), 6u);
  const std::string ids[] = {"", "A", "a", "a\0b"s, "gone", "lost"};
  for (int32_t u = 0; u < 6; ++u) {
    EXPECT_EQ(g->ID(u), ids[u]) << u;
    EXPECT_EQ(g->Find(ids[u]), u) << u;
  }
  EXPECT_EQ(g->Find("a\0"s), -1);
  EXPECT_EQ(g->Out(0).size(), 1u);
  EXPECT_EQ(g->Out(0)[0], 3);
  EXPECT_EQ(g->Loops(4), 1u);  // a directed loop on an end that names no node
  // "BIDIRECTIONAL" is not the bidirectional direction: one arc A->a; the
  // bidirectional edge a->A adds a->A and its way back A->a.
  EXPECT_EQ(g->Out(1).size(), 2u);
  EXPECT_EQ(g->Out(2).size(), 1u);
  EXPECT_EQ(g->In(2).size(), 3u);  // A, A (way back), lost
  EXPECT_EQ(g->arcs(), 5u);
  // Deleting the node a leaves no arc that names it.
  ASSERT_TRUE(store->DeleteNode(C(), "a"));
  auto after = store->Compact(C());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->listed, 3u);
  EXPECT_EQ(after->Find("a"), -1);
  EXPECT_EQ(after->arcs(), 1u);
  EXPECT_EQ(g->arcs(), 5u);  // the earlier form is unchanged
}

// The walk keeps up with nodes that come and go under edges that stay: an
// edge end that names no node is passed through and not listed, and listed
// once a node takes its id.
TEST(DiskStore, TheWalkFollowsNodesThatComeAndGoUnderTheirEdges) {
  TempDir dir;
  const std::string path = dir.Write("g.json", R"({"nodes": {"x": {}, "y": {}, "z": {}},
    "edges": {"e1": {"type": "k", "source": "x", "target": "gone"},
              "e2": {"type": "k", "source": "gone", "target": "y"},
              "e3": {"type": "k", "source": "z", "target": "x", "direction": "bidirectional"}}})");
  using Ids = std::vector<std::string>;
  auto ids = [](GraphStore& store, int depth) {
    Ids listed, visited;
    for (const auto& n : vantri::testing::Must(store.GetNeighbors(C(), "x", depth))) listed.push_back(n.ID);
    EXPECT_TRUE(store.VisitNeighbors(C(), "x", depth, nullptr,
                                     [&](const GraphNode& n, std::string_view) { visited.push_back(n.ID); }));
    EXPECT_EQ(visited, listed);
    return listed;
  };
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(ids(*store, 1), Ids{"z"});
  EXPECT_EQ(ids(*store, 2), (Ids{"z", "y"}));
  ASSERT_TRUE(store->UpsertNode(C(), Node("gone")));
  EXPECT_EQ(ids(*store, 2), (Ids{"gone", "z", "y"}));
  // A journal line that removes the node alone, its edges left in place.
  std::ofstream(JournalPath(path), std::ios::app) << R"({"ops":[{"del_node":"gone"}]})" << "\n";
  store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->GetNode(C(), "gone"));
  EXPECT_EQ(ids(*store, 2), (Ids{"z", "y"}));
  ASSERT_TRUE(store->MergeNode(C(), "z", {"y"}));
  EXPECT_EQ(ids(*store, 3), Ids{"z"});
  ASSERT_TRUE(store->UpsertNode(C(), Node("gone")));
  EXPECT_EQ(ids(*store, 1), (Ids{"gone", "z"}));
}

// The texts the walk keeps are its nodes' as they are now, written with the
// given replacement: a write of a node, or of anything else, is seen at once.
TEST(DiskStore, TheWalkTextsFollowWritesAndTheReplacement) {
  TempDir dir;
  auto store = Open(dir.path() + "/graph.json");
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->UpsertNode(C(), Node(id, Json{{"k", "v"}})));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("ab", "a", "b")));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("bc", "b", "c")));
  PropertyText hidden = [](std::string_view, const std::string&, std::string& out) {
    out = "*";
    return true;
  };
  auto texts = [&](PropertyText shown) {
    std::vector<std::string> visited, want;
    EXPECT_TRUE(store->VisitNeighbors(C(), "a", 2, shown, [&](const GraphNode& n, std::string_view json) {
      visited.emplace_back(json);
      AppendJson(want.emplace_back(), n, shown);
    }));
    EXPECT_EQ(visited, want);
    return visited;
  };
  for (int round = 0; round < 2; ++round) {  // made, then kept
    const auto plain = texts(nullptr);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NE(plain[0].find(R"("k":"v")"), std::string::npos) << plain[0];
    const auto masked = texts(hidden);
    ASSERT_EQ(masked.size(), 2u);
    EXPECT_NE(masked[1].find(R"("k":"*")"), std::string::npos) << masked[1];
  }
  ASSERT_TRUE(store->UpsertNode(C(), GraphNode{.ID = "b", .Label = "new"}));
  EXPECT_NE(texts(nullptr)[0].find(R"("label":"new")"), std::string::npos);
  ASSERT_TRUE(store->SetNodeProperty(C(), "c", "k", "w"));
  EXPECT_NE(texts(nullptr)[1].find(R"("k":"w")"), std::string::npos);
  ASSERT_TRUE(store->MergeNode(C(), "c", {"b"}));
  const auto merged = texts(nullptr);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_NE(merged[0].find(R"("merged":true)"), std::string::npos) << merged[0];
  ASSERT_TRUE(store->DeleteNode(C(), "c"));
  EXPECT_TRUE(texts(nullptr).empty());
}

// Readers with either replacement walk while a writer changes the nodes
// and the edges: each reader is given its nodes' texts as they are then
// (texts another reader made or replaced included).
TEST(DiskStore, ConcurrentWalksGetTheTextsOfTheirRevision) {
  TempDir dir;
  auto store = Open(dir.path() + "/graph.json");
  ASSERT_TRUE(store);
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const auto& id : ids) ASSERT_TRUE(store->UpsertNode(C(), Node(id, Json{{"k", id}})));
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(store->UpsertEdge(C(), Edge("", ids[i - 1], ids[i])));
  PropertyText hidden = [](std::string_view, const std::string&, std::string& out) {
    out = "*";
    return true;
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int walks = 0;
      for (; writing.load() || walks < 20; ++walks) {
        const PropertyText shown = (t + walks) % 2 ? hidden : nullptr;
        EXPECT_TRUE(store->VisitNeighbors(C(), "a", 4, shown, [&](const GraphNode& n, std::string_view json) {
          std::string want;
          AppendJson(want, n, shown);
          EXPECT_EQ(json, want);
        }));
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const std::string& id = ids[1 + i % (ids.size() - 1)];
    ASSERT_TRUE(store->SetNodeProperty(C(), id, "i", i));
    if (i % 8 == 7) {
      ASSERT_TRUE(store->DeleteNode(C(), "e"));
      ASSERT_TRUE(store->UpsertNode(C(), Node("e")));
      ASSERT_TRUE(store->UpsertEdge(C(), Edge("", "d", "e")));
    }
  }
  writing = false;
  for (auto& r : readers) r.join();
}

TEST(DiskStore, FailedWriteLeavesTheOldFileAndKeepsTheChange) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), Node("a")));
  // A journal that cannot be written: the change goes into a new snapshot.
  fs::remove(JournalPath(path));
  fs::create_directory(JournalPath(path));
  ASSERT_TRUE(store->UpsertNode(C(), Node("x")));
  EXPECT_NE(ReadFile(path).find("\"x\": {"), std::string::npos);
  std::string before = ReadFile(path);
  std::uint64_t rev = store->Revision();

  // Neither the journal nor a temporary snapshot can be written.
  fs::create_directory(path + ".tmp");
  for (const char* id : {"b", "c"}) {
    auto st = store->UpsertNode(C(), Node(id));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCode(st.error(), ErrPersistence));
    EXPECT_EQ(Detail(st.error()), "图数据写盘失败");
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_TRUE(store->GetNode(C(), id));
  }
  EXPECT_NE(store->Revision(), rev);

  fs::remove(path + ".tmp");
  fs::remove(JournalPath(path));
  ASSERT_TRUE(store->UpsertNode(C(), Node("d")));  // a snapshot again, with b and c
  for (const char* id : {"\"b\": {", "\"c\": {", "\"d\": {"}) EXPECT_NE(ReadFile(path).find(id), std::string::npos);
}

TEST(DiskStore, RenameFailsThreeTimes) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  fs::create_directories(path + "/occupied");  // a folder with content where the file should go
  auto st = store->UpsertNode(C(), Node("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(Detail(st.error()), "图数据落盘失败");
  EXPECT_TRUE(vantri::testing::Must(ierr::AsQuendel(st.error())).Cause);
  EXPECT_NE(ReadFile(path + ".tmp").find("\"a\": {"), std::string::npos);
}

TEST(DiskStore, UnencodableNumberIsASerialisationFailure) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), Node("a")));
  std::string before = ReadFile(path);
  auto st = store->UpsertNode(C(), Node("b", Json{{"x", std::nan("")}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(Detail(st.error()), "图数据序列化失败");
  EXPECT_EQ(ReadFile(path), before);
}

TEST(DiskStore, PartialNodeUpdate) {
  TempDir dir;
  auto store = Open(dir.path() + "/g.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), {.ID = "a", .Type = "person", .Label = "Ann", .Properties = Json{{"k", 1}}}));
  ASSERT_TRUE(store->UpsertNode(C(), {.ID = "a"}));
  auto kept = store->GetNode(C(), "a");
  EXPECT_EQ(kept->Type, "person");
  EXPECT_EQ(kept->Label, "Ann");
  EXPECT_EQ(kept->Properties, (Json{{"k", 1}}));
  ASSERT_TRUE(store->UpsertNode(C(), {.ID = "a", .Properties = Json::object()}));
  EXPECT_TRUE(vantri::testing::Must(store->GetNode(C(), "a")).Properties.empty());

  ASSERT_TRUE(store->UpsertNode(C(), {.Type = "org"}));
  auto nodes = *store->ListNodes(C());
  auto made = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.Type == "org"; });
  ASSERT_NE(made, nodes.end());
  EXPECT_TRUE(made->ID.starts_with("graph:org:"));
  EXPECT_EQ(made->ID.size(), std::string("graph:org:").size() + 36);
}

TEST(DiskStore, EdgeIdentityIsTheCanonicalKey) {
  TempDir dir;
  auto store = Open(dir.path() + "/g.json");
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->UpsertNode(C(), Node(id)));
  GraphEdge first = Edge("e1", "a", "b");
  first.Properties = Json{{"v", 1}};
  ASSERT_TRUE(store->UpsertEdge(C(), first));
  Time created = vantri::testing::Must(store->GetEdge(C(), "e1")).CreatedAt;

  GraphEdge same_key = Edge("other", "a", "b");
  same_key.Properties = Json{{"v", 2}};
  ASSERT_TRUE(store->UpsertEdge(C(), same_key));
  EXPECT_FALSE(store->GetEdge(C(), "other"));
  EXPECT_EQ(vantri::testing::Must(store->GetEdge(C(), "e1")).Properties, (Json{{"v", 2}}));
  EXPECT_EQ(vantri::testing::Must(store->GetEdge(C(), "e1")).CreatedAt, created);

  ASSERT_TRUE(store->UpsertEdge(C(), Edge("e2", "a", "b", "likes")));
  EXPECT_EQ(store->Count(C()).Edges, 2);
}

TEST(DiskStore, MergeKeepsTheReattachedEdgeOnAKeyClash) {
  TempDir dir;
  auto store = Open(dir.path() + "/g.json");
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->UpsertNode(C(), Node(id)));
  GraphEdge from_a = Edge("ea", "a", "c");
  from_a.Properties = Json{{"from", "a"}};
  GraphEdge from_b = Edge("eb", "b", "c");
  from_b.Properties = Json{{"from", "b"}};
  ASSERT_TRUE(store->UpsertEdge(C(), from_a));
  ASSERT_TRUE(store->UpsertEdge(C(), from_b));
  ASSERT_TRUE(store->MergeNode(C(), "a", {"b"}));
  auto edges = *store->ListEdges(C());
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].ID, "eb");
  EXPECT_EQ(edges[0].SourceID, "a");
  EXPECT_EQ(edges[0].Properties, (Json{{"from", "b"}}));
}

TEST(DiskStore, CloseWritesOnceAndWritesGoOnAfterwards) {
  TempDir dir;
  std::string path = dir.path() + "/g.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(fs::exists(path));  // nothing was pending
  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(store->UpsertNode(C(), Node("a")));
  EXPECT_TRUE(fs::exists(path));
}

// The journals kept aside beside the snapshot at `path`.
std::vector<std::string> Aside(const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = JournalPath(path) + ".unapplied-";
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    if (e.path().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

// Every node and edge of a store as JSON, in id order.
Json Dump(GraphStore& store) {
  auto nodes = vantri::testing::Must(store.ListNodes(C()));
  auto edges = vantri::testing::Must(store.ListEdges(C()));
  std::map<std::string, Json> n, e;
  for (const auto& x : nodes) n[x.ID] = ToJson(x);
  for (const auto& x : edges) e[x.ID] = ToJson(x);
  return Json{{"nodes", n}, {"edges", e}};
}

// After the first change writes the snapshot, changes go to the journal
// only; reopening replays them, also a last line cut short by a crash.
TEST(DiskStore, ChangesGoToTheJournalAndAreReplayed) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), Node("a", Json{{"k", 1}})));
  const std::string snapshot = ReadFile(path);
  for (const char* id : {"b", "c", "d"}) ASSERT_TRUE(store->UpsertNode(C(), Node(id, Json{{"k", id}})));
  ASSERT_TRUE(store->UpsertNode(C(), Node("a", Json{{"k", 2}})));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("", "a", "b")));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("other-id", "a", "b")));  // the same key: an update
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("e2", "b", "c", "likes", "bidirectional")));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("e3", "c", "d")));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("e2", "c", "a", "likes")));  // moved
  ASSERT_TRUE(store->DeleteEdge(C(), "e3"));
  ASSERT_TRUE(store->UpsertEdge(C(), Edge("e4", "d", "c")));
  ASSERT_TRUE(store->MergeNode(C(), "a", {"c"}));
  ASSERT_TRUE(store->DeleteNode(C(), "b"));
  EXPECT_EQ(ReadFile(path), snapshot);
  const Json want = Dump(*store);
  EXPECT_EQ(Dump(*Open(path)), want);

  // A line cut before its newline is left out, and the next write drops it.
  std::ofstream(JournalPath(path), std::ios::app) << R"({"ops":[{"del_node":"a"}]})";
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Dump(*reopened), want);
  ASSERT_TRUE(reopened->UpsertNode(C(), Node("z")));
  auto third = Open(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->GetNode(C(), "a"));
  EXPECT_TRUE(third->GetNode(C(), "z"));
  for (const auto& file : {path, JournalPath(path)})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
}

// Writers at once: every change is one whole journal line.
TEST(DiskStore, ConcurrentWritesAreAllReplayed) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), Node("hub")));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = "n" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->UpsertNode(C(), Node(id, Json{{"i", i}})));
        EXPECT_TRUE(store->UpsertEdge(C(), Edge("", "hub", id)));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto reopened = Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Count(C()).Nodes, 321);
  EXPECT_EQ(reopened->Count(C()).Edges, 320);
  EXPECT_EQ(Dump(*reopened), Dump(*store));
}

TEST(DiskStore, AJournalOfAnotherSnapshotIsNotAppliedAndABadLineFailsTheLoad) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  {
    auto store = Open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpsertNode(C(), Node("a")));
    ASSERT_TRUE(store->UpsertNode(C(), Node("b")));
  }
  const std::string journal = ReadFile(JournalPath(path));
  // A crash between a new snapshot and its journal: the journal names the
  // older snapshot and is not applied again.
  std::ofstream(JournalPath(path), std::ios::trunc)
      << R"({"base":"2020-01-01T00:00:00Z"})" << "\n" << R"({"ops":[{"del_node":"a"}]})" << "\n";
  auto stale = Open(path);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->GetNode(C(), "a"));
  EXPECT_FALSE(stale->GetNode(C(), "b"));  // only in the journal that was replaced
  EXPECT_EQ(Aside(path).size(), 1u);
  fs::remove(Aside(path).at(0));
  const std::string header = journal.substr(0, journal.find('\n') + 1);
  for (const std::string& bad : {std::string("not json\n"), std::string(R"({"ops":[{"drop":"a"}]})") + "\n"}) {
    std::ofstream(JournalPath(path), std::ios::trunc) << header << bad << R"({"ops":[]})" << "\n";
    auto refused = NewDiskGraphStore(path);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(Detail(refused.error()), "图存储文件解析失败");
  }
}

// Nodes a and b and the edge from a to b: the first write makes the
// snapshot, the others go to the journal.
void TwoLinkedNodes(GraphStore& store, const std::string& edge) {
  ASSERT_TRUE(store.UpsertNode(C(), Node("a")));
  ASSERT_TRUE(store.UpsertNode(C(), Node("b")));
  ASSERT_TRUE(store.UpsertEdge(C(), Edge(edge, "a", "b")));
}

// At an orderly stop the journal is folded in: the snapshot alone, as an
// older reader takes it, holds every change.
TEST(DiskStore, CloseFoldsTheJournalIntoTheSnapshot) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  TwoLinkedNodes(*store, "e");
  ASSERT_EQ(Json::parse(ReadFile(path))["edges"].size(), 0u);  // the edge is in the journal only
  ASSERT_TRUE(store->Close());
  const Json snapshot = Json::parse(ReadFile(path));
  EXPECT_EQ(snapshot["nodes"].size(), 2u);
  EXPECT_TRUE(snapshot["edges"].contains("e"));
  const std::string journal = ReadFile(JournalPath(path));
  EXPECT_EQ(journal, json::Write(Json{{"base", snapshot["updated_at"]}}) + "\n");
  EXPECT_EQ(Dump(*Open(path)), Dump(*store));
  EXPECT_TRUE(Aside(path).empty());
}

// A snapshot written without the journal (by a release that reads and
// writes the snapshot alone) leaves a journal of another snapshot: it goes
// aside whole, unapplied, with an error logged, and the store goes on.
TEST(DiskStore, AJournalThatDoesNotContinueTheSnapshotIsKeptAside) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  {
    auto store = Open(path);
    ASSERT_TRUE(store);
    TwoLinkedNodes(*store, "lost");
  }
  const std::string journal = ReadFile(JournalPath(path));
  Json older = Json::parse(ReadFile(path));
  older["nodes"]["c"] = ToJson(Node("c"));
  older["updated_at"] = "2031-01-01T00:00:00Z";
  std::ofstream(path, std::ios::trunc) << older.dump(2);

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  auto store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->GetNode(C(), "c"));
  EXPECT_FALSE(store->GetEdge(C(), "lost"));
  auto aside = Aside(path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), journal);
  EXPECT_FALSE(fs::exists(JournalPath(path)));
  bool logged = false;
  for (const auto& line : sink->Lines())
    logged = logged || (line.find("图存储日志未接续当前快照") != std::string::npos && line.find(aside[0]) != std::string::npos);
  EXPECT_TRUE(logged);
  // The next change starts a journal of its own; nothing more goes aside.
  ASSERT_TRUE(store->UpsertNode(C(), Node("d")));
  ASSERT_TRUE(store->UpsertNode(C(), Node("e")));
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Dump(*again), Dump(*store));
  EXPECT_EQ(Aside(path).size(), 1u);
}

// A property set beside a merge into the same node keeps what the merge brought.
TEST(DiskStore, SetNodePropertyKeepsAConcurrentMerge) {
  TempDir dir;
  auto store = Open(dir.path() + "/graph.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertNode(C(), Node("p", Json{{"merged", true}})));
  std::vector<std::string> absorbed;
  for (int i = 0; i < 50; ++i) {
    absorbed.push_back("q" + std::to_string(i));
    ASSERT_TRUE(store->UpsertNode(C(), Node(absorbed.back(), Json{{"from", absorbed.back()}})));
  }
  std::thread merges([&] {
    for (const auto& q : absorbed) EXPECT_TRUE(store->MergeNode(C(), "p", {q}));
  });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(store->SetNodeProperty(C(), "p", "merged", false));
  merges.join();
  auto p = vantri::testing::Must(store->GetNode(C(), "p"));
  EXPECT_EQ(p.Properties["merged_entity_ids"], Json(absorbed));
  EXPECT_EQ(p.Properties["from"], "q49");
  EXPECT_FALSE(store->SetNodeProperty(C(), "gone", "merged", false));
}

// The journal is folded into a new snapshot once it outgrows it, so that
// neither file grows without bound.
TEST(DiskStore, AGrownJournalBecomesANewSnapshot) {
  TempDir dir;
  std::string path = dir.path() + "/graph.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  const Json big{{"text", std::string(60000, 'x')}};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->UpsertNode(C(), Node("n" + std::to_string(i % 3), big)));
  EXPECT_LT(fs::file_size(JournalPath(path)), std::uintmax_t{1} << 21);
  EXPECT_LT(fs::file_size(path), std::uintmax_t{1} << 20);
  EXPECT_EQ(Dump(*Open(path)), Dump(*store));
}

TEST(DiskStore, HealthChecksTheFolder) {
  TempDir dir;
  std::string folder = dir.path() + "/data";
  auto store = Open(folder + "/g.json");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Health(C()));
  fs::remove_all(folder);
  auto st = store->Health(C());
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), ErrPersistence));
  EXPECT_EQ(Detail(st.error()), "图存储目录不可用");
}

TEST(DiskStore, LogsTheLoad) {
  TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  ASSERT_TRUE(NewDiskGraphStore(dir.path() + "/g.json"));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("图存储加载完成"), std::string::npos);
  EXPECT_NE(lines[0].find("logger=brennic.graph"), std::string::npos);
  EXPECT_NE(lines[0].find("nodes=0"), std::string::npos);
}

}  // namespace
}  // namespace vantri::brennic::graph
