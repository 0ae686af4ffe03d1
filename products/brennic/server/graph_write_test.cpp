// The graph routes under the read filter: writes that name a node the caller
// may not read, the comparison of classifications, subgraph filters on
// masked properties, and the edge a write answers.
#include <cctype>
#include <cstdio>

#include "products/brennic/graph/graph.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

// The refusal cases below name this node as the node written, as a merge member and as an edge
// end. It has to exist in the seeded graph, or their 404s would only show that a missing node is
// missing.
constexpr const char* kHidden = "graph:org:huachen";  // seeded "secret"

// Every byte but letters and digits as %XX.
std::string Escape(std::string_view s) {
  // Works byte by byte, so a multi-byte UTF-8 character gives one escape per byte: "华" is E5 8D 8E
  // and becomes %E5%8D%8E.
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // may hold for bytes from 0x80 up.
  for (unsigned char ch : s) {
    if (std::isalnum(ch)) {
      out.push_back(static_cast<char>(ch));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero; '{' is 0x7B and gives
      // "%7B".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

class GraphWriteTest : public testing::ServerTest {
 protected:
  // The base set-up comes first because the policy is posted to the running server with
  // admin_token, and both exist only after it.
  void SetUp() override {
    testing::ServerTest::SetUp();
    DenySecretToUsers();
  }

  // Creates as the administrator, whom the policy for the role User does not cover, so a test can
  // also store nodes the user will not see. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  void Post(const std::string& path, const Json& body) {
    auto a = Call("POST", path, body.dump(), admin_token);
    ASSERT_EQ(a.status, 201) << a.body;
  }
};

// Each refused call must give the same status, code and text as for an absent id, so that the
// answer does not reveal that the node exists. Afterwards the stored data is compared to show that
// the refusals wrote nothing.
TEST_F(GraphWriteTest, WritesNamingAHiddenNodeAnswerAsAMissingOne) {
  Post("/api/v1/graph/nodes", {{"id", "mine"}, {"type", "person"}});
  Post("/api/v1/graph/nodes", {{"id", "mine2"}, {"type", "person"}});
  // Edge ids are derived from source, type, target and direction, so the id of the seeded edge can
  // be computed here without reading it first.
  const std::string hidden_edge = graph::DeriveEdgeID("graph:person:zhangwei", "member_of", kHidden, "directed");
  // Taken as the administrator, since the user would get a 404; it is the reference for the
  // comparison after the loop.
  auto before = Call("GET", std::string("/api/v1/graph/nodes/") + kHidden, "", admin_token);
  ASSERT_EQ(before.status, 200);
  struct Case {
    std::string method, path;
    Json body;
    std::string code, error;
  } cases[] = {
      {"POST", "/api/v1/graph/nodes", {{"id", kHidden}, {"type", "org"}, {"properties", Json::object()}},
       "BRENNIC_GRAPH_NODE_NOT_FOUND", "图节点不存在"},
      {"DELETE", std::string("/api/v1/graph/nodes/") + kHidden, nullptr, "BRENNIC_GRAPH_NODE_NOT_FOUND", "图节点不存在"},
      {"POST", "/api/v1/graph/nodes/merge", {{"primary_id", "mine"}, {"secondary_ids", {"mine2", kHidden}}},
       "BRENNIC_GRAPH_NODE_NOT_FOUND", std::string("待合并次节点不存在: ") + kHidden},
      {"POST", "/api/v1/graph/nodes/merge", {{"primary_id", kHidden}, {"secondary_ids", {"mine"}}},
       "BRENNIC_GRAPH_NODE_NOT_FOUND", std::string("合并目标主节点不存在: ") + kHidden},
      {"POST", "/api/v1/graph/edges", {{"source", "mine"}, {"target", kHidden}, {"type", "knows"}},
       "BRENNIC_GRAPH_NODE_NOT_FOUND", "图节点不存在"},
      {"POST", "/api/v1/graph/edges", {{"source", kHidden}, {"target", "mine"}, {"type", "knows"}},
       "BRENNIC_GRAPH_NODE_NOT_FOUND", "图节点不存在"},
      // The id of a stored edge with a hidden end would move that edge.
      {"POST", "/api/v1/graph/edges", {{"id", hidden_edge}, {"source", "mine"}, {"target", "mine2"}, {"type", "t"}},
       "BRENNIC_GRAPH_EDGE_NOT_FOUND", "图边不存在"},
      {"DELETE", "/api/v1/graph/edges/" + hidden_edge, nullptr, "BRENNIC_GRAPH_EDGE_NOT_FOUND", "图边不存在"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body.dump());
    // A null body is sent as an empty string; dumping it would send the text "null" with a JSON
    // content type.
    auto a = Call(tc.method, tc.path, tc.body.is_null() ? "" : tc.body.dump(), user_token);
    EXPECT_EQ(a.status, 404) << a.body;
    // Compares the whole object, so an extra member that told a hidden node from a missing one
    // would fail too.
    EXPECT_EQ(a.json, (Json{{"code", tc.code}, {"error", tc.error}}));
  }
  // Nothing changed: the hidden node, its edge and the caller's own nodes.
  auto after = Call("GET", std::string("/api/v1/graph/nodes/") + kHidden, "", admin_token);
  EXPECT_EQ(after.json["data"], before.json["data"]);
  // Depth 1 from the hidden node brings in its direct edges, among them the one that the cases
  // tried to move and to delete.
  auto edges = Call("GET", std::string("/api/v1/graph/subgraph?depth=1&root_ids=") + kHidden, "", admin_token);
  bool edge_kept = false;
  for (const auto& e : edges.json["data"]["edges"]) edge_kept = edge_kept || e["id"] == hidden_edge;
  EXPECT_TRUE(edge_kept) << edges.body;
  // The refused merge listed mine2 before the hidden node; finding mine2 still there shows that
  // the merge was not applied in part.
  EXPECT_EQ(Call("GET", "/api/v1/graph/nodes/mine2", "", user_token).status, 200);
  // What the caller may read they still change.
  auto merged = Call("POST", "/api/v1/graph/nodes/merge", R"({"primary_id":"mine","secondary_ids":["mine2"]})",
                     user_token);
  EXPECT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(Call("DELETE", "/api/v1/graph/nodes/mine", "", user_token).status, 200);
}

// The stored value and the policy value are both normalised before they are compared: outer blanks
// go, including the ideographic space U+3000, and case is folded. In a list, one denied value is
// enough to hide the node; a value of blanks alone matches nothing.
TEST_F(GraphWriteTest, ClassificationsCompareTrimmedFoldedAndEachValueOfAList) {
  struct Case {
    std::string id;
    Json classification;
    bool visible;
  } cases[] = {
      {"c-upper", "SECRET", false},
      {"c-blank", "secret\u3000", false},
      {"c-mixed", " Secret ", false},
      {"c-list", {"internal", "secret"}, false},
      {"c-list-case", {"SECRET"}, false},
      {"c-internal", "internal", true},
      {"c-list-open", {"internal", "public"}, true},
      {"c-unicode-blank", "\u3000", true},
  };
  for (const auto& tc : cases)
    Post("/api/v1/graph/nodes",
         {{"id", tc.id}, {"type", "doc"}, {"properties", {{"classification", tc.classification}}}});
  auto list = Call("GET", "/api/v1/graph/nodes", "", user_token);
  ASSERT_EQ(list.status, 200);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    bool listed = false;
    // The list and the single read are checked against the same expectation, so a rule applied to
    // just one of the two routes shows up here.
    for (const auto& n : list.json["data"]) listed = listed || n["id"] == tc.id;
    EXPECT_EQ(listed, tc.visible);
    EXPECT_EQ(Call("GET", "/api/v1/graph/nodes/" + tc.id, "", user_token).status, tc.visible ? 200 : 404);
  }
  // A policy written in capitals denies the folded value as well.
  ASSERT_EQ(Call("POST", "/api/v1/access-policies",
                 R"({"name":"no-internal","effect":"deny","subject_attrs":{"role":"User"},
                     "resource_attrs":{"classification":" INTERNAL"},"action":"read"})",
                 admin_token)
                .status,
            201);
  // This node was readable in the loop above; only the new policy, whose " INTERNAL" has to be
  // trimmed and folded to match, turns the answer into 404.
  EXPECT_EQ(Call("GET", "/api/v1/graph/nodes/c-internal", "", user_token).status, 404);
}

// A filter on a masked property would let a caller test guesses against the value, since a match
// alone confirms it. The refusal depends on the key, trimmed and case-folded, and not on whether
// the guess is right.
TEST_F(GraphWriteTest, SubgraphRefusesFiltersOnMaskedProperties) {
  Post("/api/v1/graph/nodes", {{"id", "p1"}, {"type", "person"}, {"properties", {{"Phone", "13812345678"}}}});
  for (const char* key : {"Phone", " phone", "EMAIL", "bank_card"}) {
    SCOPED_TRACE(key);
    const std::string filter = Json{{key, "13812345678"}}.dump();
    // The filter is JSON inside a query string, so its braces, quotes and colon have to be escaped
    // to arrive intact.
    auto a = Call("GET", "/api/v1/graph/subgraph?properties=" + Escape(filter), "", user_token);
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.json["code"], "VALIDATION_ERROR");
  }
  // The counterpart: a property that is not masked still filters, and must find seeded nodes.
  auto open = Call("GET", "/api/v1/graph/subgraph?properties=" + Escape(R"({"region":"华北"})"), "",
                   user_token);
  EXPECT_EQ(open.status, 200) << open.body;
  EXPECT_FALSE(open.json["data"]["nodes"].empty());
}

TEST_F(GraphWriteTest, AnEdgeIsAnsweredAsStored) {
  Post("/api/v1/graph/nodes", {{"id", "a"}, {"type", "person"}});
  Post("/api/v1/graph/nodes", {{"id", "b"}, {"type", "person"}});
  // Sent without an id or a time, so both have to be filled in by the server.
  auto first = Call("POST", "/api/v1/graph/edges", R"({"source":"a","target":"b","type":"knows"})", user_token);
  ASSERT_EQ(first.status, 201) << first.body;
  const Json stored = first.json["data"];
  // This is the zero time; seeing it would mean that the answer was built from the request and not
  // from the stored edge.
  EXPECT_NE(stored["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(stored["id"], graph::DeriveEdgeID("a", "knows", "b", "directed"));
  // The same source, type, target and direction under another id updates
  // the stored edge: the answer is that edge, with its id and time.
  auto again = Call("POST", "/api/v1/graph/edges",
                    R"({"id":"e-other","source":"a","target":"b","type":"knows","direction":"directed",
                        "properties":{"w":2},"created_at":"2020-01-01T00:00:00Z"})",
                    user_token);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json["data"]["id"], stored["id"]);
  EXPECT_EQ(again.json["data"]["created_at"], stored["created_at"]);
  // The properties are the part that the second write does change, which shows that it was applied
  // and not ignored.
  EXPECT_EQ(again.json["data"]["properties"], (Json{{"w", 2}}));
  // The id sent with the second write was never stored, so nothing can be deleted under it, while
  // the id from the answer works.
  EXPECT_EQ(Call("DELETE", "/api/v1/graph/edges/e-other", "", user_token).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/graph/edges/" + stored["id"].get<std::string>(), "", user_token).status, 200);
}

}  // namespace
}  // namespace vantri::brennic::server
