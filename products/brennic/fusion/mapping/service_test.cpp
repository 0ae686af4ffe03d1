/*
 * Runs the mapping service against the fixture's fake sources, its database and a graph store. A
 * mapping is saved or inferred for a source, then run into nodes and edges directly, after an
 * ingestion or as a task, and the results are read back from the store. The cases share the svc,
 * store, sources and c of the fixture, and from RunTest on they also start with saved dept and emp
 * mappings. Tests that count edges first map the source whose nodes the edges point at, because an
 * edge without its target node is skipped.
 */
#include "products/brennic/fusion/mapping/service.h"

#include <gtest/gtest.h>

#include "products/brennic/fusion/mapping/mapping_testing.h"
#include "testing/must.h"

namespace vantri::brennic::fusion::mapping {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SaveTest : public MappingTest {};

TEST_F(SaveTest, StoredFormsAndReplacement) {
  // A case changes a valid emp request and checks what is read back. Absent and empty prop_cols
  // must stay apart: the first reads back as null, the second as {}.
  struct Case {
    const char* what;
    std::function<void(GraphMappingRequest&)> change;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"chunk 0", [](auto& r) { r.ChunkSize = 0; }, [](const Json& v) { EXPECT_EQ(v["chunk_size"], 1000); }},
      {"chunk -5", [](auto& r) { r.ChunkSize = -5; }, [](const Json& v) { EXPECT_EQ(v["chunk_size"], 1000); }},
      {"chunk 50000", [](auto& r) { r.ChunkSize = 50000; }, [](const Json& v) { EXPECT_EQ(v["chunk_size"], 50000); }},
      {"enabled absent", [](auto&) {}, [](const Json& v) { EXPECT_EQ(v["enabled"], true); }},
      {"enabled false", [](auto& r) { r.Enabled = false; }, [](const Json& v) { EXPECT_EQ(v["enabled"], false); }},
      {"trimmed names, rules and property names as given",
       [](auto& r) {
         r.TableName = " emp\t";
         r.NodeType = "  person ";
         r.PropCols = std::map<std::string, std::string>{{" full name ", "name"}};
         // at(0) throws on an empty list, so empMapping has to carry at least one edge rule for
         // this case to work.
         r.EdgeRules->at(0).Type = " works in ";
       },
       [](const Json& v) {
         EXPECT_EQ(v["table_name"], "emp");
         EXPECT_EQ(v["node_type"], "person");
         EXPECT_EQ(json::Write(v["prop_cols"]), R"({" full name ":"name"})");
         EXPECT_EQ(v["edge_rules"][0]["type"], " works in ");
       }},
      {"no prop_cols reads back null", [](auto& r) { r.PropCols.reset(); },
       [](const Json& v) { EXPECT_TRUE(v["prop_cols"].is_null()); }},
      {"empty prop_cols reads back empty",
       [](auto& r) { r.PropCols = std::map<std::string, std::string>{}; },
       [](const Json& v) { EXPECT_EQ(json::Write(v["prop_cols"]), "{}"); }},
      {"no edge_rules reads back null", [](auto& r) { r.EdgeRules.reset(); },
       [](const Json& v) { EXPECT_TRUE(v["edge_rules"].is_null()); }},
  };
  // Holds what the first case read back; the later saves must show the same id and created_at,
  // which a delete and insert would change.
  std::optional<Json> first;
  for (const auto& cs : cases) {
    // A fresh request for each case keeps one case's change from leaking into the next.
    auto req = empMapping();
    cs.change(req);
    auto saved = svc->SaveMapping(c, kEmpSource, &req);
    ASSERT_TRUE(saved) << cs.what << ": " << ErrorText(saved.error());
    auto read = Must(svc->GetMapping(c, kEmpSource));
    // What the save returns and what a later read gives are compared as written JSON, so a null in
    // one and a missing member in the other would differ.
    EXPECT_EQ(json::Write(read), json::Write(*saved)) << cs.what;
    cs.check(read);
    // Every save replaces the one row of the source.
    if (!first) first = read;
    EXPECT_EQ(read["id"], (*first)["id"]) << cs.what;
    EXPECT_EQ(read["created_at"], (*first)["created_at"]) << cs.what;
  }
  // Nine saves for one source leave a single row in the whole table.
  EXPECT_EQ(Must(db::Count<GraphMapping>(c, db(), "")), 1);
}

// The first two cases carry two faults at once, so the error shows which check runs first: the
// source exists, it is a database source, a request is given, the request is valid.
TEST_F(SaveTest, RefusalsComeInOrder) {
  GraphMappingRequest blank;
  struct Case {
    const char* what;
    uint64_t source;
    const GraphMappingRequest* req;
    const char* want;
  } cases[] = {
      {"unknown source", 9, &blank, "BRENNIC_INGESTION_SOURCE_NOT_FOUND 数据源 9 不存在"},
      {"file source before the request's own faults", kFileSource, nullptr,
       "BRENNIC_GRAPH_MAPPING_INVALID 行级图谱化仅支持 database 源，当前 source_type=file_csv"},
      {"no request", kEmpSource, nullptr, "BRENNIC_GRAPH_MAPPING_INVALID 图谱映射配置不能为空"},
      {"invalid request", kEmpSource, &blank, "BRENNIC_GRAPH_MAPPING_INVALID 需配置 table_name（源表名）"},
  };
  for (const auto& cs : cases) {
    auto r = svc->SaveMapping(c, cs.source, cs.req);
    ASSERT_FALSE(r) << cs.what;
    EXPECT_EQ(codeAndDetail(r.error()), cs.want) << cs.what;
  }
  // None of the refused saves may leave a row behind, so source 1 still reads as not configured.
  EXPECT_EQ(codeAndDetail(::vantri::testing::MustFail(svc->GetMapping(c, kEmpSource))),
            "BRENNIC_GRAPH_MAPPING_NOT_FOUND 数据源 1 未配置图谱映射");
}

TEST_F(SaveTest, ListingStartsFromTheSources) {
  auto req = deptMapping();
  ASSERT_TRUE(svc->SaveMapping(c, kDeptSource, &req));
  // No ids means no filter: both unmapped sources are listed, the file source 2 among them. With
  // ids the answer covers just those, so {3, 1} gives hr-dept as mapped and 1 as unconfigured, and
  // the unknown 99 is dropped without an error.
  struct Case {
    std::vector<uint64_t> ids;
    const char* mapped;        // source names of "mappings"
    const char* unconfigured;  // ids
  } cases[] = {
      {{}, R"(["hr-dept"])", "[1,2]"},
      {{3, 1}, R"(["hr-dept"])", "[1]"},
      {{2}, "[]", "[2]"},
      {{99}, "[]", "[]"},
  };
  for (const auto& cs : cases) {
    auto out = Must(svc->ListMappings(c, cs.ids));
    // The names are gathered into an array so that one comparison checks both which mappings are
    // listed and how many.
    Json names = Json::array();
    for (const auto& m : out["mappings"]) {
      names.push_back(m["source_name"]);
      EXPECT_EQ(m["configured"], true);
      EXPECT_EQ(m["table_name"], "dept");
    }
    EXPECT_EQ(json::Write(names), cs.mapped);
    EXPECT_EQ(json::Write(out["unconfigured_source_ids"]), cs.unconfigured);
  }
}

class InferTest : public MappingTest {};

TEST_F(InferTest, ProposalFromTheSourceDatabase) {
  auto s = Must(svc->InferMapping(c, kEmpSource, "emp"));
  // The whole proposal is compared as text, so a change in a single guessed column or rule fails
  // here.
  EXPECT_EQ(json::Write(ToJson(s)), kEmpSuggestion);
}

// The source is checked before the table name, as source 9 with an empty name shows. A blank name
// counts as missing, but other names are matched exactly: "EMP" and "emp " are both unknown, and
// the message quotes the name untrimmed.
TEST_F(InferTest, Refusals) {
  struct Case {
    uint64_t source;
    const char* table;
    const char* want;
  } cases[] = {
      {9, "", "BRENNIC_INGESTION_SOURCE_NOT_FOUND 数据源 9 不存在"},
      {kFileSource, "emp", "BRENNIC_GRAPH_MAPPING_INVALID 行级图谱化仅支持 database 源，当前 source_type=file_csv"},
      {kEmpSource, " ", "BRENNIC_GRAPH_MAPPING_INVALID 需指定 table（?table=表名）"},
      {kEmpSource, "EMP", "NOT_FOUND 源表 \"EMP\" 不存在（可选表：dept, emp）"},
      {kEmpSource, "emp ", "NOT_FOUND 源表 \"emp \" 不存在（可选表：dept, emp）"},
  };
  for (const auto& cs : cases) {
    auto r = svc->InferMapping(c, cs.source, cs.table);
    ASSERT_FALSE(r) << cs.table;
    EXPECT_EQ(codeAndDetail(r.error()), cs.want);
  }
}

// The source's connection passes the host allow-list and names its
// connector type each time the mapping opens it, not only when it was saved.
TEST_F(InferTest, ConnectionRefusedBeforeConnecting) {
  // The variable belongs to the whole process. The destructor clears it even when an ASSERT leaves
  // the test early, so the allow-list does not reach later tests.
  struct HostList {
    HostList() { ::setenv("BRENNIC_DB_HOSTS", "db.allowed", 1); }
    ~HostList() { ::unsetenv("BRENNIC_DB_HOSTS"); }
  } hosts;
  // Both configs are copies of the working emp connection with only the target or the connector
  // type changed, so the refusal can come from nothing else.
  ConnectionConfig outside = sources->sources[kEmpSource].connection;
  outside.Host = "10.0.0.9";
  outside.Port = 5432;
  ConnectionConfig untyped = sources->sources[kEmpSource].connection;
  untyped.ConnectorType = "";
  sources->Add(7, "database", "moved-away", outside);
  sources->Add(8, "database", "untyped", untyped);
  auto dept = deptMapping();
  const struct {
    uint64_t source;
    const char* want;
  } cases[] = {
      {7, "VALIDATION_ERROR database 源目标 10.0.0.9:5432 不在主机白名单内（BRENNIC_DB_HOSTS）"},
      {8, "BRENNIC_GRAPH_MAPPING_INVALID database 源缺少 connector_type"},
  };
  // Inference and a run both open the source, so both must refuse it with the same text.
  for (const auto& cs : cases) {
    auto inferred = svc->InferMapping(c, cs.source, "dept");
    ASSERT_FALSE(inferred) << cs.source;
    EXPECT_EQ(codeAndDetail(inferred.error()), cs.want);
    // Saving succeeds for these sources: it does not check the connection, which is why the run
    // has to.
    ASSERT_TRUE(svc->SaveMapping(c, cs.source, &dept));
    auto run = svc->MapRowsToGraph(c, cs.source, 0);
    ASSERT_FALSE(run) << cs.source;
    EXPECT_EQ(codeAndDetail(run.error()), cs.want);
  }
  // The refused runs must not have written a single node.
  EXPECT_TRUE(Must(store->ListNodes(c)).empty());
}

// Starts each test with a dept and an emp mapping saved but not yet run, so the graph is still
// empty.
class RunTest : public MappingTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the saves below need its service and sources.
    MappingTest::SetUp();
    auto dept = deptMapping(), emp = empMapping();
    // A page size below the five emp rows makes the run cross page borders.
    emp.ChunkSize = 2;
    ASSERT_TRUE(svc->SaveMapping(c, kDeptSource, &dept));
    ASSERT_TRUE(svc->SaveMapping(c, kEmpSource, &emp));
  }
};

TEST_F(RunTest, RowsBecomeNodesAndForeignKeysEdges) {
  // Departments go first: the emp edges point at their nodes, and with none in the store all would
  // be skipped.
  auto dept = Must(svc->MapRowsToGraph(c, kDeptSource, 0));
  EXPECT_EQ(dept.NodesImported, 2);
  std::vector<std::pair<double, std::string>> reports;
  auto after = Must(svc->AfterIngest(c, kEmpSource, 7, [&](double f, std::string_view m) {
    reports.emplace_back(f, std::string(m));
  }));
  ASSERT_TRUE(after);
  Json r = *after;
  EXPECT_EQ(r["source_id"], kEmpSource);
  EXPECT_EQ(r["batch_id"], 7);
  EXPECT_EQ(r["table"], "emp");
  EXPECT_EQ(r["nodes_imported"], 5);
  EXPECT_EQ(r["edges_created"], 3);  // Ann, Di and Ed; Bo's dept 99 does not exist, a null dept makes none
  // Only a key that names a missing node counts as skipped. The row with a null key counts
  // nowhere, so created and skipped add up to 4 for five rows.
  EXPECT_EQ(r["edges_skipped"], 1);
  EXPECT_EQ(r["pages"], 3);  // 2 + 2 + 1 rows
  // Exactly three reports are expected: nodes are reported once after the last page, not page by
  // page, and end at 0.55; edges take the rest up to 1.0.
  EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{
                         {0.05, "数据源 1 已配置图谱映射，开始行级图谱化"},
                         {0.55, "节点已导入 5（失败 0）"},
                         {1.0, "图谱化完成：节点 5，边 3（跳过 1，失败 0）"}}));

  // A node's ID is its type, a colon and the row's key.
  auto ann = Must(store->GetNode(c, "emp:1"));
  EXPECT_EQ(ann.Type, "emp");
  EXPECT_EQ(ann.Label, "Ann");
  // The node holds the mapped columns and two members naming its origin. The foreign key is not
  // among them; it lives on in the edge.
  EXPECT_EQ(json::WriteSorted(ann.Properties),
            R"({"_source_table":"emp","_source_type":"row_import","name":"Ann","note":"lead"})");
  EXPECT_EQ(Must(store->GetNode(c, "emp:3")).Label, "3");  // empty name: the key

  // Keyed by source node, two edges from one employee would fall into one entry; the store's own
  // edge count at the end catches that.
  std::map<std::string, graph::GraphEdge> by_source;
  for (auto& e : Must(store->ListEdges(c))) by_source[e.SourceID] = e;
  ASSERT_EQ(by_source.size(), 3u);
  const auto& e = by_source["emp:1"];
  EXPECT_EQ(e.TargetID, "dept:1");
  EXPECT_EQ(e.Type, "references_dept");
  EXPECT_EQ(e.Direction, "directed");
  EXPECT_EQ(e.DataSourceID, "1");
  EXPECT_EQ(json::WriteSorted(e.Properties),
            R"({"confidence":1,"fk_column":"dept_id","occurrence_time":"2024-03-05T14:30:00Z"})");
  EXPECT_EQ(by_source["emp:5"].Properties["occurrence_time"], "2024-03-06T00:00:00Z");

  // Again: the same nodes and edges, updated in place.
  auto again = Must(svc->MapRowsToGraph(c, kEmpSource, 0));
  // The second run again reports 3 edges created although none is new, so this number counts edges
  // written, not edges added.
  EXPECT_EQ(again.EdgesCreated, 3);
  auto count = store->Count(c);
  // Two departments and five employees.
  EXPECT_EQ(count.Nodes, 7);
  EXPECT_EQ(count.Edges, 3);
}

// Of three rows only 'a-1' has a usable key. The NULL and the empty key both count as failed
// nodes, and their owners get no edge.
TEST_F(RunTest, NullKeysAreFailedNodesWithoutEdges) {
  exec("CREATE TABLE acct (code TEXT, owner INTEGER)");
  exec("INSERT INTO acct VALUES (NULL, 1), ('a-1', 1), ('', 2)");
  GraphMappingRequest req{.TableName = "acct",
                          .NodeIDCol = "code",
                          .NodeType = "acct",
                          .EdgeRules = std::vector<EdgeRule>{{.Type = "held_by", .FromCol = "owner", .ToNodeType = "emp"}}};
  // This replaces the dept mapping of that source, so no department nodes exist in this test.
  ASSERT_TRUE(svc->SaveMapping(c, kDeptSource, &req));
  // The emp nodes have to exist first as targets. Their own edges are skipped for want of
  // departments, which leaves the acct edge as the only one at emp:1.
  ASSERT_TRUE(svc->MapRowsToGraph(c, kEmpSource, 0));
  std::vector<std::string> reports;
  auto r = Must(svc->AfterIngest(c, kDeptSource, 0, [&](double, std::string_view m) { reports.emplace_back(m); }));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["nodes_imported"], 1);
  EXPECT_EQ((*r)["edges_created"], 1);
  // The second report carries the node counts: 1 imported and 2 failed make the three rows.
  EXPECT_EQ(reports.at(1), "节点已导入 1（失败 2）");
  auto edges = Must(store->GetNeighborsWithEdges(c, "emp:1"));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].SourceID, "acct:a-1");
}

TEST_F(RunTest, DisabledOrMissingMappings) {
  auto off = empMapping();
  off.Enabled = false;
  // Saving over the mapping from SetUp switches it off; the dept mapping stays enabled.
  ASSERT_TRUE(svc->SaveMapping(c, kEmpSource, &off));
  EXPECT_FALSE(svc->HasEnabledMapping(c, kEmpSource));
  EXPECT_TRUE(svc->HasEnabledMapping(c, kDeptSource));
  // After an ingestion a disabled mapping is no error: the call succeeds with an empty result, so
  // the ingestion itself is not made to fail.
  auto none = svc->AfterIngest(c, kEmpSource, 1, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Asked for directly, the same disabled mapping is refused. The file source is refused for
  // having no mapping, not for its type.
  struct Case {
    uint64_t source;
    const char* want;
  } cases[] = {
      {kEmpSource, "BRENNIC_GRAPH_MAPPING_INVALID 图谱映射未启用（enabled=false），请先启用"},
      {kFileSource, "BRENNIC_GRAPH_MAPPING_NOT_FOUND 数据源 2 未配置图谱映射"},
      {8, "BRENNIC_INGESTION_SOURCE_NOT_FOUND 数据源 8 不存在"},
  };
  for (const auto& cs : cases) {
    auto t = svc->MapToGraphAsync(c, cs.source, "u-1", false);
    ASSERT_FALSE(t) << cs.source;
    EXPECT_EQ(codeAndDetail(t.error()), cs.want);
  }
  EXPECT_EQ(store->Count(c).Nodes, 0);
}

// Works on the mappings RunTest saves, but runs them through the task payload.
class TaskTest : public RunTest {};

TEST_F(TaskTest, QueuedTaskMapsTheSource) {
  // Without the department nodes the task would create no edges and the count of 3 below would
  // fail.
  ASSERT_TRUE(svc->MapRowsToGraph(c, kDeptSource, 0));
  auto t = Must(svc->MapToGraphAsync(c, kEmpSource, "u-7", false));
  EXPECT_EQ(t.Type, "brennic_graph_mapping");
  EXPECT_EQ(t.Status, "queued");
  EXPECT_EQ(t.CreatedBy, "u-7");
  // The payload is compared as text; batch_id 0 means that no batch stands behind the run.
  EXPECT_EQ(t.Payload, R"({"source_id":1,"batch_id":0,"triggered_by":"u-7","include_ingest":false})");
  auto done = finished(t.ID);
  ASSERT_EQ(done.Status, "success") << done.Error;
  auto result = Must(json::Parse(done.Result.value_or("")));
  EXPECT_EQ(result["nodes_imported"], 5);
  EXPECT_EQ(result["edges_created"], 3);
  EXPECT_EQ(result["batch_id"], 0);
  // With include_ingest false the task must not start an ingestion.
  EXPECT_TRUE(sources->ingested_by.empty());
}

TEST_F(TaskTest, IncludeIngestRunsTheBatchFirst) {
  std::vector<std::pair<double, std::string>> reports;
  std::mutex mu;
  // Reports come from the watcher while the ingestion is still going on, so the list is shared
  // between threads and guarded by mu.
  auto report = [&](double f, std::string_view m) {
    std::lock_guard lock(mu);
    reports.emplace_back(f, std::string(m));
  };
  // The ingestion goes on until the watcher has reported its running batch.
  sources->during = [&] {
    // Holds the ingestion until the start message and the first running count are in. Otherwise it
    // could end before the watcher looks, and messages[1] would be another text.
    EXPECT_TRUE(vantri::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return reports.size() >= 2;
    }));
  };
  // The task is handed to RunTask directly and names no batch; the ingestion it runs supplies one.
  task::Task t{.Payload = R"({"source_id":1,"triggered_by":"u-7","include_ingest":true})"};
  auto out = Must(svc->RunTask(c, t, report));
  ASSERT_TRUE(out);
  const uint64_t batch = (*out)["batch_id"].get<uint64_t>();
  EXPECT_GT(batch, 0u);
  EXPECT_EQ((*out)["nodes_imported"], 5);
  EXPECT_EQ(sources->ingested_by, std::vector<std::string>{"u-7"});
  std::lock_guard lock(mu);
  std::vector<std::string> messages;
  for (const auto& [f, m] : reports) messages.push_back(m);
  // Stops the test before the indexed reads below if messages are missing.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "开始融合导入（FusedEntity 落库）");
  EXPECT_EQ(messages[1], "融合导入 4/10（成功 4 失败 0）");
  // The ingestion takes the span from 0.05 to 0.35, so 4 of 10 records give 0.05 + 0.30 * 0.4 =
  // 0.17.
  EXPECT_NEAR(reports[1].first, 0.05 + 0.30 * 0.4, 1e-9);
  // Searched for instead of indexed, because the watcher may report more than once before the
  // ingestion ends.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "融合导入完成（batch #" + std::to_string(batch) + "），开始图谱化"),
            messages.end());
  EXPECT_EQ(reports.back().first, 1.0);
  EXPECT_TRUE(sources->marked.empty());
}

TEST_F(TaskTest, FailuresOfTheTask) {
  // Only the last case gets as far as the ingestion; the others fail on the payload.
  sources->ingest_error = ierr::New(ierr::ErrInvalidRequest, "数据源 \"hr-emp\" 已停用，无法导入");
  struct Case {
    // An empty payload is not a parse error: it is refused for its missing source_id, just like a
    // payload that has other members only.
    const char* payload;
    const char* want;  // the error's text begins so
  } cases[] = {
      {"{not json", "INVALID_REQUEST: brennic_graph_mapping payload 非法: "},
      {R"({"source_id":"1"})", "INVALID_REQUEST: brennic_graph_mapping payload 非法: json: cannot unmarshal string"},
      {"", "INVALID_REQUEST: brennic_graph_mapping 任务缺少 source_id"},
      {R"({"batch_id":3})", "INVALID_REQUEST: brennic_graph_mapping 任务缺少 source_id"},
      {R"({"source_id":1,"include_ingest":true})", "融合导入失败: INVALID_REQUEST: 数据源 \"hr-emp\" 已停用，无法导入"},
  };
  for (const auto& cs : cases) {
    auto r = svc->RunTask(c, task::Task{.Payload = cs.payload}, [](double, std::string_view) {});
    ASSERT_FALSE(r) << cs.payload;
    EXPECT_TRUE(ErrorText(r.error()).starts_with(cs.want)) << cs.payload << ": " << ErrorText(r.error());
  }
  EXPECT_EQ(store->Count(c).Nodes, 0);  // a failed ingestion maps nothing
  // The ingestion never succeeded, so there is no batch for the task to turn failed.
  EXPECT_TRUE(sources->marked.empty());
}

// A mapping that fails after the task's own ingestion turns that batch
// failed and sends its terminal progress.
TEST_F(TaskTest, MappingFailureAfterIngestMarksTheBatch) {
  auto broken = empMapping();
  // The save accepts a table that does not exist, so the failure appears only when the run reads
  // its first page.
  broken.TableName = "gone";
  ASSERT_TRUE(svc->SaveMapping(c, kEmpSource, &broken));
  auto r = svc->RunTask(c, task::Task{.Payload = R"({"source_id":1,"include_ingest":true})"},
                        [](double, std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_NE(ErrorText(r.error()).find("keyset 分页读取 gone 失败"), std::string::npos) << ErrorText(r.error());
  auto batch = Must(db::First<IngestionBatch>(c, db(), "source_id = ?", {kEmpSource}));
  ASSERT_TRUE(batch);
  // Guards the indexed reads below and shows that the batch is marked once, not at several levels.
  ASSERT_EQ(sources->marked.size(), 1u);
  EXPECT_EQ(sources->marked[0].first, batch->ID);
  EXPECT_EQ(sources->marked[0].second, ErrorText(r.error()));
  EXPECT_EQ(sources->terminal, std::vector<uint64_t>{batch->ID});
}

// A run cancelled after the task's ingestion (the service stopping) still
// turns that batch failed: its data did not reach the graph.
TEST_F(TaskTest, CancelledRunAfterIngestMarksTheBatch) {
  // A child context is cancelled, so c stays usable for the queries after the run.
  auto run = c.WithCancel();
  auto r = svc->RunTask(run, task::Task{.Payload = R"({"source_id":1,"include_ingest":true})"},
                        [&](double, std::string_view message) {
                          // This message comes between the ingestion and the mapping, so the
                          // cancel hits that gap each time without depending on timing.
                          if (message.starts_with("融合导入完成")) run.Cancel();
                        });
  ASSERT_FALSE(r);
  auto batch = Must(db::First<IngestionBatch>(c, db(), "source_id = ?", {kEmpSource}));
  ASSERT_TRUE(batch);
  // The status was written although the run was already cancelled, so marking the batch must not
  // depend on the cancelled context.
  EXPECT_EQ(batch->Status, "failed");
  EXPECT_EQ(sources->marked.size(), 1u);
  EXPECT_EQ(sources->terminal, std::vector<uint64_t>{batch->ID});
}

}  // namespace
}  // namespace vantri::brennic::fusion::mapping
