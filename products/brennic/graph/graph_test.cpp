/*
 * Exercises the pure helpers of the graph package without opening a store: edge ids, JSON forms,
 * property comparison, filtering, statistics and adjacency. N and E build small records, and Ids
 * reduces lists to sorted ids so that results compare regardless of order. The AppendJson tests
 * take json::Write over ToJson as the reference, so a change to the written form has to be made in
 * both writers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "products/brennic/graph/graph.h"
#include "testing/must.h"

namespace vantri::brennic::graph {
namespace {

// Label and times stay at their defaults; null properties mean no map, which differs from an empty
// object in memory though both are left out of the JSON.
GraphNode N(std::string id, std::string type = "person", Json props = nullptr) {
  return GraphNode{.ID = std::move(id), .Type = std::move(type), .Properties = std::move(props)};
}

GraphEdge E(std::string src, std::string dst, std::string type = "knows") {
  GraphEdge e;
  // Built before src and dst are moved from below. E("a", "b") gets the readable id "a-b", not the
  // hashed one of DeriveEdgeID.
  e.ID = src + "-" + dst;
  e.Type = std::move(type);
  e.SourceID = std::move(src);
  e.TargetID = std::move(dst);
  e.Direction = "directed";
  return e;
}

std::vector<std::string> Ids(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Ids(const std::vector<GraphEdge>& edges) {
  std::vector<std::string> ids;
  for (const auto& e : edges) ids.push_back(e.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The literal pins the hash input and its truncation: edges already stored under derived ids would
// get different ids for the same parts if it changed.
TEST(DeriveEdgeID, KnownValueAndJoining) {
  EXPECT_EQ(DeriveEdgeID("a", "knows", "b", "directed"), "e_5a4c038722ec7c90");
  EXPECT_NE(DeriveEdgeID("a", "knows", "b", "directed"), DeriveEdgeID("a", "knows", "b", "bidirectional"));
  // Parts are joined with "|" unescaped.
  EXPECT_EQ(DeriveEdgeID("a|b", "t", "c", "directed"), DeriveEdgeID("a", "b|t", "c", "directed"));
}

TEST(GraphJson, NodeAndEdgeKeysInFieldOrder) {
  GraphNode n = N("p1", "person", Json{{"zeta", 1}, {"alpha", Json{{"y", 2}, {"x", "<&>"}}}});
  n.Label = "Ann";
  n.CreatedAt = *text::ParseRFC3339("2024-05-01T08:30:00.5Z");
  n.UpdatedAt = *text::ParseRFC3339("2024-05-01T08:30:01Z");
  EXPECT_EQ(json::Write(ToJson(n)),
            R"({"id":"p1","type":"person","label":"Ann","properties":{"alpha":{"x":"\u003c\u0026\u003e","y":2},)"
            R"("zeta":1},"created_at":"2024-05-01T08:30:00.5Z","updated_at":"2024-05-01T08:30:01Z"})");

  GraphEdge e = E("a", "b");
  // An empty map is left out just like a missing one. Note the key names: SourceID is written as
  // "source", while "source_id" carries DataSourceID. The unset time appears as year 1.
  e.Properties = Json::object();
  e.DataSourceID = "ds";
  EXPECT_EQ(json::Write(ToJson(e)),
            R"({"id":"a-b","type":"knows","source":"a","target":"b","direction":"directed","source_id":"ds",)"
            R"("created_at":"0001-01-01T00:00:00Z"})");

  auto back = EdgeFromJson(ToJson(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SourceID, "a");
  EXPECT_EQ(back->DataSourceID, "ds");
  auto node = NodeFromJson(ToJson(n));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->CreatedAt, n.CreatedAt);
  EXPECT_TRUE(propertyEqual(node->Properties, n.Properties));
}

// The written form is the value's: properties absent, empty, nested and
// unsorted, texts that need escapes, a time that is set.
TEST(GraphJson, AppendJsonWritesTheValue) {
  GraphNode timed = N("t<1>", "org\"", Json{{"z", 1}, {"a", Json{{"y", Json::array({Json{{"b", 2}, {"a", 1}}})}, {"x", nullptr}}}});
  timed.Label = "\u2028line\nbreak";
  timed.CreatedAt = text::ParseRFC3339("2026-01-02T03:04:05.5Z").value();
  const GraphNode nodes[] = {N("a"), N("b", "person", Json::object()), N("c", "", Json::array({1})), timed,
                             N("d", "x", Json{{"phone", "138****5678"}, {"Name", "\xff"}})};
  for (const auto& n : nodes) {
    // Starts non-empty, so a writer that overwrites the buffer instead of appending to it fails
    // the comparison.
    std::string out = "[";
    AppendJson(out, n);
    EXPECT_EQ(out, "[" + json::Write(ToJson(n))) << n.ID;
  }
  // Many nodes in a row, texts repeated and not, short and long, so that
  // texts written before are written again.
  std::vector<GraphNode> row;
  // Keys repeat every 11 nodes, so k0 returns at 0, 11, 22 and 33, while the value grows by three
  // letters a node, from none to 117. Types and the two time formats repeat at other intervals,
  // which mixes texts seen before with new ones.
  for (int i = 0; i < 40; ++i) {
    const std::string k = "k" + std::to_string(i % 11);
    GraphNode n = N("r" + std::to_string(i), i % 3 ? "person" : "t&" + std::to_string(i % 13),
                    Json{{k, std::string(static_cast<size_t>(i * 3), 'v') + "<"}, {"classification", "internal"}});
    n.CreatedAt = text::ParseRFC3339(i % 2 ? "2026-01-02T03:04:05Z" : "2026-01-02T03:04:05.25Z").value();
    row.push_back(std::move(n));
  }
  // In the second pass every text has been written before, so a remembered form must equal a
  // freshly made one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& n : row) {
      std::string out;
      AppendJson(out, n);
      EXPECT_EQ(out, json::Write(ToJson(n))) << n.ID;
    }
  }
}

// With a hook, each text at the top of the property map is written as the
// hook says; nested texts and other values stay as they are.
TEST(GraphJson, AppendJsonShowsPropertyTexts) {
  // Captures nothing, so that +shout below converts to the plain function pointer PropertyText.
  auto shout = [](std::string_view key, const std::string& value, std::string& replacement) {
    if (key != "secret") return false;
    replacement = "<" + value + ">";
    return true;
  };
  const GraphNode nodes[] = {
      N("a", "person", Json{{"secret", "x"}, {"open", "y"}, {"deep", Json{{"secret", "z"}}}, {"n", 2}}),
      N("b", "person", Json{{"secret", 5}}),
      N("c", "person", Json{{"open", "secret"}}),
      N("d"),
  };
  for (const auto& n : nodes) {
    GraphNode shown = n;
    // Does by hand what the hook should do. The number 5 under "secret" in node b and the nested
    // "secret" in node a are left alone.
    if (shown.Properties.is_object() && shown.Properties.contains("secret") && shown.Properties["secret"].is_string())
      shown.Properties["secret"] = "<" + shown.Properties["secret"].get<std::string>() + ">";
    std::string out;
    AppendJson(out, n, +shout);
    EXPECT_EQ(out, json::Write(ToJson(shown))) << n.ID;
  }
}

TEST(GraphJson, ReadersRefuseWrongTypes) {
  EXPECT_FALSE(NodeFromJson(Json{{"id", 5}}));
  EXPECT_FALSE(NodeFromJson(Json{{"properties", Json::array({1})}}));
  EXPECT_FALSE(EdgeFromJson(Json{{"created_at", "yesterday"}}));
  EXPECT_FALSE(NodeFromJson(Json::array()));
  // Unknown keys and missing fields are accepted, and an explicit null reads as no map.
  auto ok = NodeFromJson(Json{{"extra", 1}, {"id", "x"}, {"properties", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Properties.is_null());
}

// Numbers compare by value across integer and float kinds, but a bool is no number: true and 1
// differ. Array order counts, object key order does not, and an extra key makes objects unequal.
TEST(PropertyEqual, Table) {
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {30, 30.0, true},
      {30, Json(30.0f), true},
      {std::uint64_t{30}, std::int64_t{30}, true},
      {30, "30", false},
      {nullptr, nullptr, true},
      {nullptr, false, false},
      {Json::array({1, "a"}), Json::array({1.0, "a"}), true},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, true},
      {Json{{"a", 1}}, Json{{"a", 1}, {"b", 2}}, false},
      {"x", "x", true},
      {true, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(propertyEqual(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
  }
}

// Type names match by exact case. A filter value of null needs the key to be present with null:
// "nick" matches, the absent "missing" does not.
TEST(MatchesNodeFilter, TypesAndProperties) {
  GraphNode n = N("p", "Person", Json{{"age", 30}, {"nick", nullptr}});
  EXPECT_TRUE(matchesNodeFilter(n, {}, nullptr));
  EXPECT_TRUE(matchesNodeFilter(n, {"Org", "Person"}, Json::object()));
  EXPECT_FALSE(matchesNodeFilter(n, {"person"}, nullptr));
  EXPECT_TRUE(matchesNodeFilter(n, {}, Json{{"age", 30.0}}));
  EXPECT_FALSE(matchesNodeFilter(n, {}, Json{{"age", "30"}}));
  EXPECT_TRUE(matchesNodeFilter(n, {}, Json{{"nick", nullptr}}));
  EXPECT_FALSE(matchesNodeFilter(n, {}, Json{{"missing", nullptr}}));
  EXPECT_FALSE(matchesNodeFilter(N("q"), {}, Json{{"age", 30}}));
}

TEST(ApplySubgraphFilter, SelectionAndExpansion) {
  // x - a - b - c, where b does not match; x has a self-loop; d is alone.
  std::vector<GraphNode> nodes = {N("x"), N("a"), N("b", "org"), N("c"), N("d")};
  // "ghost" is no node in the list, so the edge a-ghost must drop out even when no filter is set,
  // whereas the self-loop x-x stays.
  std::vector<GraphEdge> edges = {E("x", "x"), E("x", "a"), E("a", "b"), E("b", "c"), E("a", "ghost")};
  SubgraphFilterOptions keep_persons{.Types = {"person"}};

  auto all = ApplySubgraphFilter(nodes, edges, {});
  ASSERT_TRUE(all && all->Nodes && all->Edges);
  EXPECT_EQ(all->Nodes->size(), 5u);
  EXPECT_EQ(Ids(*all->Edges), (std::vector<std::string>{"a-b", "b-c", "x-a", "x-x"}));

  // MaxDepth is still 0 here, so the root is not expanded and only the edge with both ends in the
  // selection, x-x, remains.
  auto root = keep_persons;
  root.RootIDs = {"x"};
  auto alone = ApplySubgraphFilter(nodes, edges, root);
  ASSERT_TRUE(alone && alone->Nodes);
  EXPECT_EQ(Ids(*alone->Nodes), std::vector<std::string>{"x"});
  EXPECT_EQ(Ids(*alone->Edges), std::vector<std::string>{"x-x"});

  // Three hops would be enough for x-a-b-c, so the depth limit is not what keeps c out.
  root.MaxDepth = 3;
  auto expanded = ApplySubgraphFilter(nodes, edges, root);
  ASSERT_TRUE(expanded && expanded->Nodes);
  // c is only reachable through the non-matching b.
  EXPECT_EQ(Ids(*expanded->Nodes), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(Ids(*expanded->Edges), (std::vector<std::string>{"x-a", "x-x"}));

  auto unknown = keep_persons;
  unknown.RootIDs = {"x", "nope"};
  auto err = ApplySubgraphFilter(nodes, edges, unknown);
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsCode(err.error(), ErrNodeNotFound));
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(err.error())).Detail, "子图根节点不存在: nope");

  // Nothing matches: no lists and no error, even with an unknown root.
  auto none = ApplySubgraphFilter(nodes, edges, {.Types = {"robot"}, .RootIDs = {"nope"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Nodes.has_value());
  EXPECT_FALSE(none->Edges.has_value());

  // A root that exists but does not match selects nothing.
  auto dropped = ApplySubgraphFilter(nodes, edges, {.Types = {"person"}, .RootIDs = {"b"}});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->Nodes.has_value());
}

TEST(ComputeStats, CountsAndRoundedDegree) {
  // Edges are counted even without nodes, the average is 0 instead of a division by zero, and an
  // edge without a type is counted under the empty key.
  auto s = ComputeStats({}, {E("a", "b"), E("b", "c", "")});
  EXPECT_EQ(json::Write(ToJson(s)),
            R"({"nodes":0,"edges":2,"node_types":{},"edge_types":{"":1,"knows":1},"avg_degree":0})");
  // Each edge adds to the degree of two nodes: 2 * 1 / 3 = 0.666..., rounded to 0.67.
  EXPECT_DOUBLE_EQ(ComputeStats({N("a"), N("b"), N("c")}, {E("a", "b")}).AvgDegree, 0.67);
  std::vector<GraphNode> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(N(std::to_string(i)));
  // 2 * 1 / 16 = 0.125 lies exactly between two results, so this fixes that halves round up to
  // 0.13.
  EXPECT_DOUBLE_EQ(ComputeStats(sixteen, {E("0", "1")}).AvgDegree, 0.13);
}

TEST(BuildUndirectedAdjacency, FirstAppearanceWithoutSelfLoops) {
  // a-b and b-a name the same pair, so b is listed once for a. The self-loop on c adds nothing; c
  // gets its entry from a-c.
  auto adj = buildUndirectedAdjacency({E("a", "b"), E("b", "a"), E("c", "c"), E("a", "c")});
  EXPECT_EQ(adj["a"], (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(adj["b"], std::vector<std::string>{"a"});
  EXPECT_EQ(adj["c"], std::vector<std::string>{"a"});
  // A node with nothing but a self-loop has no entry at all, so callers must allow for a missing
  // key.
  EXPECT_FALSE(buildUndirectedAdjacency({E("s", "s")}).contains("s"));
}

TEST(IsCode, LooksAtTheErrorItself) {
  EXPECT_TRUE(IsCode(ierr::New(ErrNodeNotFound, "x"), ErrNodeNotFound));
  EXPECT_FALSE(IsCode(ErrEdgeNotFound, ErrNodeNotFound));
  EXPECT_FALSE(IsCode(Wrap("outer: ", ErrNodeNotFound), ErrNodeNotFound));
  EXPECT_FALSE(IsCode(nullptr, ErrNodeNotFound));
}

TEST(EncodeProperties, SortedCompactAndFinite) {
  EXPECT_EQ(vantri::testing::Must(EncodeProperties(Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}})), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(vantri::testing::Must(EncodeProperties(nullptr)), "null");
  // The NaN sits inside an array, which shows that the check descends into nested values.
  EXPECT_FALSE(EncodeProperties(Json{{"x", Json::array({std::nan("")})}}));
}

}  // namespace
}  // namespace vantri::brennic::graph
