// What the Neo4j store sends and how it reads answers, against the fake
// Bolt server.
#include "products/brennic/graph/neo4j.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "products/brennic/graph/testing/fake_bolt.h"
#include "testing/must.h"

namespace vantri::brennic::graph {
namespace {

using testing::FakeBoltServer;
using namespace std::chrono_literals;

ctx::Context C() { return ctx::Background(); }

std::string Detail(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Detail : ErrorText(err);
}

class Neo4jStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeBoltServer::Start({});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto store = NewNeo4jGraphStore(server_->URI(), "neo4j", "secret");
    ASSERT_TRUE(store) << ErrorText(store ? nullptr : store.error());
    store_ = *store;
  }

  const FakeBoltServer::FakeNode* Entity(const std::string& id) {
    graph_ = server_->Snapshot();
    for (const auto& [_, n] : graph_.nodes) {
      auto it = n.props.find("id");
      if (it != n.props.end() && it->second == bolt::Value(id)) return &n;
    }
    return nullptr;
  }
  std::vector<const FakeBoltServer::FakeRel*> Rels(const std::string& id) {
    graph_ = server_->Snapshot();
    std::vector<const FakeBoltServer::FakeRel*> out;
    for (const auto& [_, r] : graph_.rels) {
      if (r.props.at("id") == bolt::Value(id)) out.push_back(&r);
    }
    return out;
  }

  std::unique_ptr<FakeBoltServer> server_;
  std::shared_ptr<GraphStore> store_;
  FakeBoltServer::Graph graph_;
};

TEST(SanitizeLabel, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"person", "person"},  {"bank account", "bank_account"}, {"2fa", "_2fa"}, {"人物", "__"},
      {"", "_"},             {"a-b.c", "a_b_c"},               {"Entity", "Entity"},
      {"x\xff", "x_"},       {"é1", "_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLabel(c.in), c.out) << c.in;
  EXPECT_EQ(relTypeName("knows", "bidirectional"), "knows__bi");
  EXPECT_EQ(relTypeName("knows", "directed"), "knows");
  EXPECT_EQ(relTypeName("knows", "Bidirectional"), "knows");
}

TEST_F(Neo4jStoreTest, NodesCarryEntityAndTheirTypeLabel) {
  struct Case {
    std::string id, type;
    std::set<std::string> labels;
  } cases[] = {
      {"p", "person", {"Entity", "person"}},
      {"e", "Entity", {"Entity"}},
      {"blank", "", {"Entity", "_"}},
      {"d", "2fa", {"Entity", "_2fa"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->UpsertNode(C(), {.ID = c.id, .Type = c.type}));
    const auto* n = Entity(c.id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->labels, c.labels) << c.type;
  }
  // A changed type adds its label and keeps the old one.
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "p", .Type = "org"}));
  EXPECT_EQ(vantri::testing::Must(Entity("p")).labels, (std::set<std::string>{"Entity", "org", "person"}));
  EXPECT_EQ(vantri::testing::Must(store_->GetNode(C(), "p")).Type, "org");
}

TEST_F(Neo4jStoreTest, StatementsAndAccessModes) {
  server_->ClearCalls();
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "person", .Label = "A"}));
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "b", .Type = "Entity"}));
  ASSERT_TRUE(store_->UpsertEdge(C(), {.ID = "e", .Type = "knows", .SourceID = "a", .TargetID = "b",
                                       .Direction = "bidirectional", .DataSourceID = "ds"}));
  auto calls = server_->Calls();
  ASSERT_EQ(calls.size(), 8u);
  using bolt::AccessMode;
  EXPECT_EQ(calls[0].query, "MATCH (n:Entity {id:$id}) RETURN n");
  EXPECT_EQ(calls[0].mode, AccessMode::kRead);
  EXPECT_EQ(calls[1].query,
            "MERGE (n:Entity {id:$id}) SET n.type=$type, n.label=$label, n.properties=$properties, "
            "n.created_at=$created_at, n.updated_at=$updated_at SET n:`person`");
  EXPECT_EQ(calls[1].mode, AccessMode::kWrite);
  EXPECT_EQ(calls[1].params.at("properties"), bolt::Value("null"));
  EXPECT_EQ(calls[3].query,
            "MERGE (n:Entity {id:$id}) SET n.type=$type, n.label=$label, n.properties=$properties, "
            "n.created_at=$created_at, n.updated_at=$updated_at");
  // The edge: both ends read, then the replacement and the upsert in one transaction.
  EXPECT_EQ(calls[4].mode, AccessMode::kRead);
  EXPECT_EQ(calls[5].mode, AccessMode::kRead);
  EXPECT_TRUE(calls[6].in_tx);
  EXPECT_EQ(calls[6].query,
            "MATCH (a)-[r]->(b) WHERE r.id=$id AND (type(r)<>$rel_type OR a.id<>$src OR b.id<>$dst) DELETE r");
  EXPECT_TRUE(calls[7].in_tx);
  EXPECT_EQ(calls[7].query,
            "MERGE (a:Entity {id:$src}) MERGE (b:Entity {id:$dst}) MERGE (a)-[r:`knows__bi` {id:$id}]->(b) "
            "SET r.type=$type, r.direction=$direction, r.data_source_id=$data_source, r.src_node=$src_node, "
            "r.tgt_node=$tgt_node, r.properties=$properties, r.created_at=$created_at");
  EXPECT_EQ(calls[7].params.at("data_source"), bolt::Value("ds"));
  EXPECT_EQ(calls[7].params.at("tgt_node"), bolt::Value("b"));

  auto rels = Rels("e");
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0]->type, "knows__bi");
  auto e = store_->GetEdge(C(), "e");
  EXPECT_EQ(e->Type, "knows");
  EXPECT_EQ(e->Direction, "bidirectional");

  server_->ClearCalls();
  (void)store_->ListNodes(C());
  (void)store_->ListEdges(C());
  (void)store_->Count(C());
  (void)store_->GetNeighbors(C(), "a", 1);
  (void)store_->GetNeighborsWithEdges(C(), "a");
  std::vector<std::string> reads;
  for (const auto& call : server_->Calls()) {
    EXPECT_EQ(call.mode, AccessMode::kRead) << call.query;
    reads.push_back(call.query);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "MATCH (n:Entity) RETURN n", "MATCH ()-[r]->() RETURN DISTINCT r",
                       "MATCH (n:Entity) RETURN count(n)", "MATCH ()-[r]->() RETURN count(r)",
                       "MATCH (n:Entity {id:$id}) RETURN n",
                       "MATCH (n:Entity {id:$id})-[r]-(nb:Entity) RETURN DISTINCT nb.id AS nid",
                       "MATCH (n:Entity {id:$id}) RETURN n", "MATCH (n:Entity {id:$id}) RETURN n",
                       "MATCH (n:Entity {id:$id})-[r]-(x:Entity) RETURN DISTINCT r"}));

  server_->ClearCalls();
  ASSERT_TRUE(store_->DeleteEdge(C(), "e"));
  ASSERT_TRUE(store_->DeleteNode(C(), "b"));
  calls = server_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, "MATCH ()-[r]->() WHERE r.id=$id DELETE r RETURN count(r) AS deleted");
  EXPECT_EQ(calls[1].query, "MATCH (n:Entity {id:$id}) DETACH DELETE n RETURN count(n) AS deleted");
  EXPECT_EQ(calls[1].mode, AccessMode::kWrite);
}

TEST_F(Neo4jStoreTest, UpsertsOverwriteEverythingInWholeSeconds) {
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "person", .Label = "Ann", .Properties = Json{{"k", 1}},
                                       .CreatedAt = *text::ParseRFC3339("2024-05-01T08:30:00.75Z")}));
  EXPECT_EQ(vantri::testing::Must(Entity("a")).props.at("created_at"), bolt::Value("2024-05-01T08:30:00Z"));
  auto a = store_->GetNode(C(), "a");
  EXPECT_EQ(a->CreatedAt, vantri::testing::Must(text::ParseRFC3339("2024-05-01T08:30:00Z")));
  EXPECT_EQ(text::FormatRFC3339(a->UpdatedAt).find('.'), std::string::npos);

  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "person"}));
  a = store_->GetNode(C(), "a");
  EXPECT_EQ(a->Label, "");
  EXPECT_TRUE(a->Properties.is_null());
  EXPECT_EQ(a->CreatedAt, vantri::testing::Must(text::ParseRFC3339("2024-05-01T08:30:00Z")));

  ASSERT_TRUE(store_->UpsertNode(C(), {.Type = "org"}));
  auto nodes = *store_->ListNodes(C());
  auto made = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.Type == "org"; });
  ASSERT_NE(made, nodes.end());
  ASSERT_EQ(made->ID.size(), std::string("graph:org:").size() + 12);
  EXPECT_TRUE(made->ID.starts_with("graph:org:"));
  EXPECT_EQ(made->ID.find_first_not_of("0123456789abcdef", 10), std::string::npos);

  // The edge creation time is written on every upsert.
  ASSERT_TRUE(store_->UpsertEdge(C(), {.ID = "e", .Type = "k", .SourceID = "a", .TargetID = made->ID,
                                       .CreatedAt = *text::ParseRFC3339("2020-01-01T00:00:00Z")}));
  ASSERT_TRUE(store_->UpsertEdge(C(), {.ID = "e", .Type = "k", .SourceID = "a", .TargetID = made->ID,
                                       .CreatedAt = *text::ParseRFC3339("2021-01-01T00:00:00Z")}));
  EXPECT_EQ(vantri::testing::Must(store_->GetEdge(C(), "e")).CreatedAt, vantri::testing::Must(text::ParseRFC3339("2021-01-01T00:00:00Z")));
  EXPECT_EQ(Rels("e").size(), 1u);
}

TEST_F(Neo4jStoreTest, NotFoundDetailsCarryTheId) {
  EXPECT_EQ(Detail(::vantri::testing::MustFail(store_->GetNode(C(), "x"))), "图节点不存在: x");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(store_->DeleteNode(C(), "x"))), "图节点不存在: x");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(store_->GetEdge(C(), "x"))), "图边不存在");
}

TEST_F(Neo4jStoreTest, DatabaseFailuresNameTheStep) {
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "t"}));
  struct Case {
    std::string fragment;
    bool streaming;
    std::function<Error()> call;
    std::string prefix;
  } cases[] = {
      {"RETURN n", false, [&] { return ::vantri::testing::MustFail(store_->GetNode(C(), "a")); }, "Neo4j 查询失败: "},
      {"RETURN n", true, [&] { return ::vantri::testing::MustFail(store_->GetNode(C(), "a")); }, "Neo4j 查询读取失败: "},
      {"DETACH DELETE", false, [&] { return ::vantri::testing::MustFail(store_->DeleteNode(C(), "a")); }, "Neo4j 删除节点失败: "},
      {"DETACH DELETE", true, [&] { return ::vantri::testing::MustFail(store_->DeleteNode(C(), "a")); }, "Neo4j 删除节点读取失败: "},
      {"DELETE r RETURN", false, [&] { return ::vantri::testing::MustFail(store_->DeleteEdge(C(), "e")); }, "Neo4j 删除边失败: "},
      {"DELETE r RETURN", true, [&] { return ::vantri::testing::MustFail(store_->DeleteEdge(C(), "e")); }, "Neo4j 删除边读取失败: "},
      {"nb.id", false, [&] { return ::vantri::testing::MustFail(store_->GetNeighbors(C(), "a", 1)); }, "Neo4j 邻居查询失败: "},
      {"nb.id", true, [&] { return ::vantri::testing::MustFail(store_->GetNeighbors(C(), "a", 1)); }, "Neo4j 邻居查询读取失败: "},
      {"(x:Entity)", false, [&] { return ::vantri::testing::MustFail(store_->GetNeighborsWithEdges(C(), "a")); },
       "Neo4j 关联边查询失败: "},
      {"(x:Entity)", true, [&] { return ::vantri::testing::MustFail(store_->GetNeighborsWithEdges(C(), "a")); },
       "Neo4j 关联边查询读取失败: "},
      {"MATCH (n:Entity) RETURN n", false, [&] { return ::vantri::testing::MustFail(store_->ListNodes(C())); }, "Neo4j 枚举节点失败: "},
      {"MATCH (n:Entity) RETURN n", true, [&] { return ::vantri::testing::MustFail(store_->ListNodes(C())); },
       "Neo4j 枚举节点读取失败: "},
      {"RETURN DISTINCT r", false, [&] { return ::vantri::testing::MustFail(store_->ListEdges(C())); }, "Neo4j 枚举边失败: "},
      {"RETURN DISTINCT r", true, [&] { return ::vantri::testing::MustFail(store_->Stats(C())); }, "Neo4j 枚举边读取失败: "},
      {"MERGE (n:Entity", false, [&] { return ::vantri::testing::MustFail(store_->UpsertNode(C(), {.ID = "a"})); }, "Neo4j 查询失败: "},
  };
  for (const auto& c : cases) {
    server_->FailNext(c.fragment, c.streaming);
    Error err = c.call();
    ASSERT_TRUE(err) << c.prefix;
    auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err);
    ASSERT_TRUE(q) << err->Error();
    EXPECT_EQ(q->Code, "BRENNIC_GRAPH_PERSIST_FAILED");
    EXPECT_EQ(q->Status, 500);
    EXPECT_FALSE(q->Cause);
    EXPECT_TRUE(q->Detail.starts_with(c.prefix + "Neo4jError: Neo.TransientError.General.DatabaseUnavailable"))
        << q->Detail;
  }
  // The store keeps working after each failure.
  EXPECT_TRUE(store_->GetNode(C(), "a"));
}

TEST_F(Neo4jStoreTest, DecodingOfStoredValues) {
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "t"}));
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "b", .Type = "t"}));
  ASSERT_TRUE(store_->UpsertEdge(C(), {.ID = "e", .Type = "k", .SourceID = "a", .TargetID = "b"}));
  server_->Mutate([](FakeBoltServer::Graph& g) {
    for (auto& [_, r] : g.rels) {
      r.props.erase("direction");
      r.props["created_at"] = "not a time";
    }
  });
  auto e = store_->GetEdge(C(), "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Direction, "directed");
  EXPECT_TRUE(text::IsZero(e->CreatedAt));

  server_->Mutate([](FakeBoltServer::Graph& g) {
    for (auto& [_, n] : g.nodes) n.props["properties"] = "[1]";
    for (auto& [_, r] : g.rels) r.props["properties"] = "{bad";
  });
  EXPECT_TRUE(Detail(::vantri::testing::MustFail(store_->GetNode(C(), "a"))).starts_with("Neo4j 节点属性反序列化失败: "));
  EXPECT_TRUE(Detail(::vantri::testing::MustFail(store_->GetEdge(C(), "e"))).starts_with("Neo4j 边属性反序列化失败: "));
  EXPECT_FALSE(store_->ListNodes(C()));

  EXPECT_TRUE(Detail(::vantri::testing::MustFail(store_->UpsertNode(C(), {.ID = "x", .Properties = Json{{"n", std::nan("")}}})))
                  .starts_with("节点属性序列化失败: "));
}

TEST_F(Neo4jStoreTest, MergeRunsInOneTransaction) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store_->UpsertNode(C(), {.ID = id, .Type = "t"}));
  ASSERT_TRUE(store_->UpsertEdge(C(), {.ID = "bc", .Type = "k", .SourceID = "b", .TargetID = "c"}));
  auto before = server_->Snapshot();

  server_->FailNext("DETACH DELETE");
  auto st = store_->MergeNode(C(), "a", {"b"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Detail(st.error()).starts_with("Neo4j 删除节点失败: "));
  auto after = server_->Snapshot();
  EXPECT_EQ(after.nodes.size(), before.nodes.size());
  ASSERT_EQ(after.rels.size(), 1u);
  EXPECT_EQ(after.rels.begin()->second.props.at("src_node"), bolt::Value("b"));
  EXPECT_EQ(server_->Rollbacks(), 1);

  server_->ClearCalls();
  ASSERT_TRUE(store_->MergeNode(C(), "a", {"b"}));
  for (const auto& call : server_->Calls()) EXPECT_TRUE(call.in_tx) << call.query;
  EXPECT_EQ(vantri::testing::Must(store_->GetEdge(C(), "bc")).SourceID, "a");
}

// One property set in one transaction that locks the node before reading it.
TEST_F(Neo4jStoreTest, SetNodePropertyLocksTheNodeFirst) {
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "t", .Properties = Json{{"merged", true}, {"keep", 1}}}));
  server_->ClearCalls();
  ASSERT_TRUE(store_->SetNodeProperty(C(), "a", "merged", false));
  auto calls = server_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].query, cypher::kLockNode);
  EXPECT_EQ(calls[0].mode, bolt::AccessMode::kWrite);
  for (const auto& call : calls) EXPECT_TRUE(call.in_tx) << call.query;
  EXPECT_EQ(vantri::testing::Must(store_->GetNode(C(), "a")).Properties, (Json{{"keep", 1}, {"merged", false}}));

  const int rollbacks = server_->Rollbacks();
  auto gone = store_->SetNodeProperty(C(), "nobody", "merged", false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsCode(gone.error(), ErrNodeNotFound));
  EXPECT_EQ(server_->Rollbacks(), rollbacks + 1);
  EXPECT_FALSE(store_->GetNode(C(), "nobody"));
}

TEST_F(Neo4jStoreTest, StoppedDatabase) {
  ASSERT_TRUE(store_->UpsertNode(C(), {.ID = "a", .Type = "t"}));
  server_->Stop();
  auto count = store_->Count(C());
  EXPECT_EQ(count.Nodes, 0);
  EXPECT_EQ(count.Edges, 0);
  EXPECT_FALSE(store_->Health(C().WithTimeout(2s)));
  auto err = store_->GetNode(C(), "a");
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsCode(err.error(), ErrPersistence));
  EXPECT_TRUE(store_->Flush(C()));
  EXPECT_TRUE(store_->Close());
}

TEST(Neo4jStoreOpen, Failures) {
  auto blank = NewNeo4jGraphStore("  ", "neo4j", "pw");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(IsCode(blank.error(), ErrPersistence));
  EXPECT_EQ(Detail(blank.error()), "Neo4j 模式需要配置 brennic.graph.uri");

  auto scheme = NewNeo4jGraphStore("http://localhost:7474", "neo4j", "pw");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(Detail(scheme.error()).starts_with("创建 Neo4j 驱动失败: "));

  auto stalled = FakeBoltServer::Start({.stall = true});
  ASSERT_TRUE(stalled);
  auto slow = NewNeo4jGraphStore((*stalled)->URI(), "neo4j", "pw", std::nullopt, {.VerifyTimeout = 150ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(Detail(slow.error()),
            "Neo4j 连通性验证失败（uri=" + (*stalled)->URI() + "）: context deadline exceeded");

  auto server = FakeBoltServer::Start({});
  ASSERT_TRUE(server);
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  std::string with_password = "bolt://neo4j:hunter2@127.0.0.1:" + std::to_string((*server)->Port());
  auto denied = NewNeo4jGraphStore(with_password, "neo4j", "hunter2-wrong");
  ASSERT_FALSE(denied);
  EXPECT_NE(Detail(denied.error()).find("Neo.ClientError.Security.Unauthorized"), std::string::npos);
  EXPECT_EQ(Detail(denied.error()).find("hunter2"), std::string::npos) << Detail(denied.error());

  auto ok = NewNeo4jGraphStore(with_password, "neo4j", "secret");
  ASSERT_TRUE(ok);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Neo4j 图存储已连接"), std::string::npos);
  EXPECT_NE(lines[0].find("logger=brennic.graph.neo4j"), std::string::npos);
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vantri::brennic::graph
