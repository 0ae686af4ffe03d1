/*
 * Runs schema inference end to end on throwaway databases: the platform database holds the
 * catalogue and the saved results, and a SQLite warehouse holds the rows that get sampled. Prepare
 * builds both, New then wires a service to them with a fresh recording audit, and the tests call
 * InferDataSource and read the outcome back through the list calls, the audit or the HTTP routes.
 * Prepare has to come before New, because New takes the platform session and the warehouse as they
 * are at that moment. Expected counts throughout derive from the three catalogued tables and the
 * six inserted rows.
 */
#include "products/ostrel/schemaai/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "platform/model/migrate.h"
#include "products/ostrel/ontology/route_testing.h"
#include "products/ostrel/schemaai/schemaai_testing.h"
#include "testing/testdb.h"

namespace vantri::ostrel::schemaai {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedLLM;

// Keeps every event as one JSON object, so that a test can compare a single field or the whole
// details object. The lock is there because a submitted run may log from a task worker; the tests
// read events without it, after calls on their own thread have returned.
class RecordingAudit : public AuditRecorder {
 public:
  Status LogEventRef(const ctx::Context&, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    std::lock_guard lock(mu);
    events.push_back({{"user_id", user_id}, {"event_type", event_type}, {"ref_type", ref_type}, {"ref_id", ref_id},
                      {"step_type", step_type}, {"details", details}, {"result", result}});
    return {};
  }
  std::mutex mu;
  std::vector<Json> events;
};

// A small warehouse (orders -> customers, orders -> products) and its catalogue as data source 1.
class SchemaAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p);
    // A fatal failure in SetUp or in a function it calls keeps the test body from running, so the
    // tests can use platform and warehouse without checking them.
    Prepare(std::move(*p));
  }
  // The platform tables and the catalogue of data source 1 on `p`, over a
  // fresh warehouse.
  void Prepare(vantri::testing::TestDB p) {
    // emplace destroys the database held before. A service made by New before this call belongs to
    // the old one, so New is called again after Prepare.
    platform.emplace(std::move(p));
    ASSERT_TRUE(model::MigratePlatformTables(c, platform->db(), {}));
    auto w = vantri::testing::TempSQLite();
    ASSERT_TRUE(w);
    warehouse.emplace(std::move(*w));
    // The rows fix the sampled overlaps: both customer ids in orders exist (2 of 2), while order
    // 101 names product 99, which has no row (1 of 2). No foreign key is declared, so that insert
    // is accepted.
    for (const char* sql : {
             "CREATE TABLE customers (customer_id INTEGER PRIMARY KEY, customer_name TEXT, city TEXT)",
             "CREATE TABLE products (product_id INTEGER PRIMARY KEY, product_name TEXT, unit_price REAL)",
             "CREATE TABLE orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER, product_id INTEGER, "
             "order_date DATETIME, sales_amount REAL)",
             "INSERT INTO customers VALUES (1, '张三', '北京'), (2, 'Bob', 'Shanghai')",
             "INSERT INTO products VALUES (10, 'pen', 1.5), (11, 'ink', 3)",
             "INSERT INTO orders VALUES (100, 1, 10, '2026-01-02', 1.5), (101, 2, 99, '2026-01-03', 3)",
         })
      ASSERT_TRUE(warehouse->db().Exec(c, sql)) << sql;
    // The catalogue is written by hand and has to repeat the names and types of the CREATE TABLE
    // statements above. It holds 3 + 3 + 5 = 11 columns, the number of annotations a full rule run
    // is expected to save.
    Catalogue(1, "customers", {{"customer_id", "INTEGER", true}, {"customer_name", "TEXT", false}, {"city", "TEXT", false}});
    Catalogue(1, "products", {{"product_id", "INTEGER", true}, {"product_name", "TEXT", false}, {"unit_price", "REAL", false}});
    Catalogue(1, "orders", {{"order_id", "INTEGER", true}, {"customer_id", "INTEGER", false},
                            {"product_id", "INTEGER", false}, {"order_date", "DATETIME", false},
                            {"sales_amount", "REAL", false}});
  }
  struct Col {
    std::string name, type;
    bool pk;
  };
  // The table row goes in first, since its ID exists only after the insert and every column row
  // refers to it.
  void Catalogue(uint64_t ds, const std::string& table, const std::vector<Col>& cols) {
    model::TableSchema t;
    t.DataSourceID = ds;
    t.TableName = table;
    ASSERT_TRUE(db::Insert(c, platform->db(), t));
    for (const auto& col : cols) {
      model::ColumnSchema s;
      s.TableSchemaID = t.ID;
      s.ColumnName = col.name;
      s.DataType = col.type;
      s.IsPrimaryKey = col.pk;
      ASSERT_TRUE(db::Insert(c, platform->db(), s));
    }
  }
  // The provider captures the fixture, so a service using it must not outlive the test. It counts
  // its calls, which lets a test see whether a run opens one connection or one for each table.
  ConnectorProvider Warehouse() {
    return [this](const ctx::Context&, const std::string&) -> Result<connector::ConnectorPtr> {
      ++connections;
      domain::ConnectionConfigSchema cfg;
      cfg.Database = warehouse->url().substr(warehouse->url().find(':') + 3);
      return connector::NewSQLiteConnector(cfg);
    };
  }
  // A null llm gives a service that works by rules only. Without tasks the tests call
  // InferDataSource directly and get the result on their own thread.
  std::shared_ptr<Service> New(std::shared_ptr<llm::LLMService> llm, std::shared_ptr<task::Manager> tasks = nullptr) {
    auto svc = NewSchemaAIService(platform->db(), nullptr, std::move(llm), Warehouse(), std::move(tasks), {});
    // Each service gets its own recorder, so audit holds only the events of the service made last.
    audit = std::make_shared<RecordingAudit>();
    svc->SetAudit(audit);
    return svc;
  }

  ctx::Context c = ctx::Background();
  // Optional, so that Prepare can fill them after construction and replace them in the middle of a
  // test.
  std::optional<vantri::testing::TestDB> platform, warehouse;
  std::shared_ptr<RecordingAudit> audit;
  int connections = 0;
};

TEST_F(SchemaAITest, RuleOnlyRunSamplesAndSaves) {
  auto svc = New(nullptr);
  // The blanks around the id are deliberate: the run must report the trimmed "1".
  auto res = svc->InferDataSource(c, " 1 ", "u1");
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_TRUE(res->Run);
  const InferRun& run = *res->Run;
  EXPECT_EQ(run.DataSourceID, "1");
  EXPECT_EQ(run.Tables, 3);
  EXPECT_EQ(run.SampledTables, 3);
  EXPECT_EQ(run.Candidates, 2);
  EXPECT_EQ(run.Relationships, 2);
  EXPECT_EQ(run.Annotations, 11);
  EXPECT_EQ(run.Source, "rule_only");
  // One connection serves the sampling of all three tables.
  EXPECT_EQ(connections, 1);
  // Empty filters and a limit of 0 do not restrict the list.
  auto rels = svc->ListRelationships(c, "1", "", "", 0);
  ASSERT_TRUE(rels);
  ASSERT_EQ(rels->size(), 2u);
  // Equal confidence: the later insert first. Product ids 10, 99 against 10, 11 overlap by half.
  EXPECT_EQ((*rels)[0].ToTable, "products");
  EXPECT_EQ((*rels)[0].Confidence, 0.8);
  // Evidence is stored as JSON text, so the test looks for a fragment of it, exact in key order
  // and spacing.
  EXPECT_NE((*rels)[0].Evidence.find(R"("sample_overlap":0.5)"), std::string::npos) << (*rels)[0].Evidence;
  EXPECT_NE((*rels)[1].Evidence.find(R"("sample_overlap":1,"sample_size":2)"), std::string::npos) << (*rels)[1].Evidence;
  auto anns = svc->ListAnnotations(c, "1", "", "currency", 0);
  ASSERT_TRUE(anns);
  ASSERT_EQ(anns->size(), 2u);  // unit_price, sales_amount
  // A finished run leaves a single event, written under the user id given to InferDataSource.
  ASSERT_EQ(audit->events.size(), 1u);
  EXPECT_EQ(audit->events[0]["details"], (Json{{"datasource_id", "1"}, {"step", "done"}}));
  EXPECT_EQ(audit->events[0]["step_type"], "schema_annotation");
  EXPECT_EQ(audit->events[0]["user_id"], "u1");
}

TEST_F(SchemaAITest, ModelAnswersAndRetries) {
  // Replies are used up in call order. The first is not JSON and causes one retry, the second is
  // accepted although it is wrapped in a code fence, and the third answers the annotation call.
  // The three tables fit one group, so three prompts are expected in all.
  auto llm = std::make_shared<ScriptedLLM>(std::deque<std::string>{
      "not json",
      "```json\n{\"relationships\":[{\"from_table\":\"orders\",\"from_column\":\"customer_id\",\"to_table\":\"customers\","
      "\"to_column\":\"customer_id\",\"relation_type\":\"FK\",\"confidence\":0.93,\"reason\":\"r\"}]}\n```",
      R"({"annotations":[{"table_name":"customers","column_name":"city","semantic_type":"dimension","description":"城市","confidence":0.9}]})",
  });
  auto svc = New(llm);
  auto res = svc->InferDataSource(c, "1", "u");
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->Run->Source, "llm");
  EXPECT_EQ(res->Run->LLMRetries, 1);
  EXPECT_EQ(res->Run->Relationships, 1);  // only the model's rows
  EXPECT_EQ(res->Run->Annotations, 1);    // the group was answered: no heuristic filling
  ASSERT_EQ(llm->prompts.size(), 3u);
  // The retry prompt ends with the correction that asks for a bare JSON object.
  EXPECT_TRUE(llm->prompts[1].ends_with("\n\n上一次输出不是合法 JSON。请重新回答，只输出一个 JSON 对象，不要任何解释文字、前后缀或代码块标记。"));
  EXPECT_EQ(llm->tasks, (std::vector<std::string>(3, "schema_annotation")));
  EXPECT_NE(llm->prompts[0].find("<sample_data>"), std::string::npos);
  EXPECT_NE(llm->prompts[2].find(R"("samples":["北京","Shanghai"])"), std::string::npos) << llm->prompts[2];
}

TEST_F(SchemaAITest, GroupsOfThreeAndAFailedGroupFallsBack) {
  // The extra tables exist only in the catalogue, not in the warehouse. The run has to succeed all
  // the same, although there is nothing to sample for them.
  for (int i = 0; i < 4; ++i) Catalogue(1, "extra" + std::to_string(i), {{"note", "TEXT", false}});
  // 7 tables: 3 groups; no candidates among the extras, so no relationship call for them.
  auto llm = std::make_shared<ScriptedLLM>(std::deque<std::string>{
      "{}",  // relationships: no valid row -> rules
      R"({"annotations":[{"table_name":"customers","column_name":"city","semantic_type":"text"}]})",
      "",  // group 2 fails
      R"({"annotations":[{"table_name":"extra3","column_name":"note","semantic_type":"text"}]})",
  });
  auto svc = New(llm);
  auto res = svc->InferDataSource(c, "1", "u");
  ASSERT_TRUE(res);
  // One relationship call for the first group and one annotation call for each of the three
  // groups. Neither the "{}" nor the empty reply is asked again.
  EXPECT_EQ(llm->prompts.size(), 4u);
  EXPECT_EQ(res->Run->Source, "llm");
  EXPECT_EQ(res->Run->Relationships, 2);
  // group 1: 1 row; group 2 (extra0..2): 3 heuristic rows; group 3: 1 row.
  EXPECT_EQ(res->Run->Annotations, 5);
  auto rule = svc->ListAnnotations(c, "1", "", "", 0);
  ASSERT_TRUE(rule);
  int heuristic = 0;
  // Source is kept for each row, so heuristic rows can be told apart even in a run whose own
  // source is "llm".
  for (const auto& a : *rule) heuristic += a.Source == "rule_only";
  EXPECT_EQ(heuristic, 3);
}

TEST_F(SchemaAITest, RerunKeepsUserDecisions) {
  auto svc = New(nullptr);
  ASSERT_TRUE(svc->InferDataSource(c, "1", "u"));
  auto rels = svc->ListRelationships(c, "1", "", "", 0);
  ASSERT_TRUE(rels && rels->size() == 2u);
  auto first = svc->ConfirmRelationship(c, (*rels)[0].ID);
  ASSERT_TRUE(first);
  // Confirming a second time is accepted and leaves the status as it is.
  auto again = svc->ConfirmRelationship(c, (*rels)[0].ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "confirmed");
  ASSERT_TRUE(svc->RejectRelationship(c, (*rels)[1].ID));
  ASSERT_TRUE(db::Delete<InferredRelationship>(c, platform->db(), "1 = 0"));
  auto anns = svc->ListAnnotations(c, "1", "", "", 0);
  ASSERT_TRUE(anns);
  ASSERT_TRUE(svc->ConfirmAnnotation(c, (*anns)[0].ID));
  auto run = svc->InferDataSource(c, "1", "u");
  ASSERT_TRUE(run);
  // Both relationships carry a decision by now, so the re-run saves neither. One of the 11
  // annotations is confirmed, which leaves 10 to save.
  EXPECT_EQ(run->Run->Relationships, 0);
  EXPECT_EQ(run->Run->Annotations, 10);
  // A rejected row stays in the table and can be listed by status; keeping it is what lets a
  // re-run know not to suggest it again.
  auto after = svc->ListRelationships(c, "1", "rejected", "fk", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
  // Still two in total: the re-run added no second row beside a decided one.
  EXPECT_EQ(svc->ListRelationships(c, "1", "", "", 0)->size(), 2u);
}

// A user confirms a suggestion while a re-run is saving: the re-run read
// the row as a suggestion, and its write waits for the confirmation's row
// lock. What the user confirmed stays as confirmed (SQLite writes one
// transaction at a time, so only the servers can interleave them).
TEST_F(SchemaAITest, ARerunLeavesASuggestionConfirmedWhileItSavedAsConfirmed) {
  using namespace std::chrono_literals;
  int ran = 0;
  for (db::Dialect d : {db::Dialect::Postgres, db::Dialect::MySQL}) {
    auto server = vantri::testing::OpenServerDB(d);
    // A server that is not available is passed over; ran tells at the end whether the scenario was
    // tested at all.
    if (!server) continue;
    SCOPED_TRACE(d == db::Dialect::Postgres ? "postgres" : "mysql");
    ++ran;
    // Replaces the SQLite platform database from SetUp by the server's. The warehouse remains
    // SQLite, since only the saving of results is under test.
    Prepare(std::move(*server));
    auto svc = New(nullptr);
    ASSERT_TRUE(svc->InferDataSource(c, "1", "u"));
    auto anns = svc->ListAnnotations(c, "1", "", "", 0);
    ASSERT_TRUE(anns && !anns->empty());
    auto rels = svc->ListRelationships(c, "1", "", "", 0);
    ASSERT_TRUE(rels && !rels->empty());
    const std::string ann = (*anns)[0].ID, rel = (*rels)[0].ID;
    // Suggestions as an earlier run worded them: the re-run words them
    // otherwise.
    ASSERT_TRUE(platform->db().Exec(c, "UPDATE osi_column_annotations SET semantic_type = ?, description = ? WHERE id = ?",
                                    {"user_chosen", "as the user read it", ann}));
    ASSERT_TRUE(platform->db().Exec(c, "UPDATE osi_inferred_relationships SET evidence = ? WHERE id = ?",
                                    {"as the user read it", rel}));
    // Two signals order the threads: locked says that both rows are updated but not yet committed,
    // and release lets the transaction commit.
    std::promise<void> locked, release;
    std::thread confirm([&] {
      auto st = platform->db().Transaction(c, [&](db::Tx& tx) -> Status {
        VT_CHECK(tx.Exec(c, "UPDATE osi_column_annotations SET status = 'confirmed' WHERE id = ?", {ann}));
        VT_CHECK(tx.Exec(c, "UPDATE osi_inferred_relationships SET status = 'rejected' WHERE id = ?", {rel}));
        locked.set_value();
        // Waiting inside the transaction keeps its row locks held, so the re-run's update of the
        // same rows has to queue behind it.
        release.get_future().wait();
        return {};
      });
      EXPECT_TRUE(st) << ErrorText(st.error());
    });
    locked.get_future().wait();
    // Written by the saving thread and read only after its join, so it needs no lock.
    Result<InferResult> rerun = InferResult{};
    std::thread saving([&] { rerun = svc->InferDataSource(c, "1", "u"); });
    // PostgreSQL reports lock waits directly. For MySQL a running UPDATE on these tables is taken
    // as the waiting one, which holds because the confirming thread finished its own updates
    // before it set locked.
    const char* waiting = d == db::Dialect::Postgres
                              ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                              : "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'UPDATE osi_%' "
                                "AND info NOT LIKE '%processlist%'";
    bool blocked = false;
    // Polls for at most about 10 seconds (1000 rounds of 10 ms) and stops at the first sign of a
    // wait.
    for (int i = 0; i < 1000 && !blocked; ++i) {
      auto row = platform->db().QueryRow(c, waiting);
      if (row) {
        // The count is accepted as an integer or as text, whichever form the driver returns.
        auto n = db::ToInt((*row)[0]);
        auto t = db::ToText((*row)[0]);
        blocked = n ? *n > 0 : (t && *t != "0");
      }
      if (!blocked) std::this_thread::sleep_for(10ms);
    }
    // Release and both joins come before the assertions: ASSERT_TRUE returns from the test, and
    // destroying a thread that is still joinable ends the process.
    release.set_value();
    confirm.join();
    saving.join();
    // Had the re-run not waited, the two writes would not have overlapped and the checks below
    // would prove nothing about the race.
    ASSERT_TRUE(blocked) << "the re-run never waited for the confirmation";
    ASSERT_TRUE(rerun) << ErrorText(rerun.error());
    auto a = db::First<ColumnAnnotation>(c, platform->db(), "id = ?", {ann});
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->Status, "confirmed");
    // The changed wording shows more than the status would: a re-run that kept "confirmed" but
    // wrote its own text would be caught here.
    EXPECT_EQ((*a)->SemanticType, "user_chosen") << "the re-run rewrote a confirmed annotation";
    EXPECT_EQ((*a)->Description, "as the user read it");
    auto r = db::First<InferredRelationship>(c, platform->db(), "id = ?", {rel});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Status, "rejected");
    EXPECT_EQ((*r)->Evidence, "as the user read it") << "the re-run rewrote a rejected relationship";
  }
  // In CI a run without any server counts as a failure, so the scenario cannot drop out unnoticed;
  // elsewhere it is skipped.
  if (ran == 0) {
    if (vantri::testing::InCI()) FAIL() << "no database server";
    GTEST_SKIP() << "no database server";
  }
}

TEST_F(SchemaAITest, FailuresAreCodedAndAudited) {
  auto svc = New(nullptr);
  struct Case {
    std::string id, code, detail;
  } cases[] = {
      {" ", "INVALID_REQUEST", "数据源 ID 不能为空"},
      {"abc", "INVALID_REQUEST", "数据源 ID 须为正整数: abc"},
      {"7", "NOT_FOUND", "数据源 7 无已导入元数据，请先执行元数据导入"},
  };
  for (const auto& tc : cases) {
    auto r = svc->InferDataSource(c, tc.id, "u");
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, tc.code);
    EXPECT_EQ(q->Detail, tc.detail);
  }
  // Three failed calls leave two events, so not every refusal is audited. The last event belongs
  // to the failed metadata read of data source 7.
  ASSERT_EQ(audit->events.size(), 2u);
  EXPECT_EQ(audit->events[1]["details"]["step"], "read_metadata");
  EXPECT_EQ(audit->events[1]["result"], "failed");
  auto missing = svc->ConfirmRelationship(c, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "关系推断不存在: nope");
}

TEST_F(SchemaAITest, SubmittedRunsAndRoutes) {
  auto tasks = task::NewManager(platform->db(), "ostrel", {}, 1);
  // The task table must exist before the first request submits a run.
  ASSERT_TRUE(task::AutoMigrate(c, platform->db()));
  auto svc = New(nullptr, tasks);
  ostrel::testing::RouteServer srv([&](http::RouterGroup& a, http::RouterGroup& b) { RegisterRoutes(a, b, svc); });
  auto sub = srv.Call("POST", "/datasources/1/infer-relationships");
  ASSERT_EQ(sub.status, 200) << sub.json.dump();
  EXPECT_EQ(sub.json["code"], 0);
  const std::string id = sub.json["data"]["task_id"];
  EXPECT_EQ(sub.json["data"]["task"]["status"], "queued");
  EXPECT_EQ(sub.json["data"]["task"]["payload"], R"({"datasource_id":"1"})");
  // Waits for a task to end, for at most about 5 seconds (500 rounds of 10 ms). On a timeout it
  // returns the last state seen, so the caller's check fails with that status instead of hanging.
  auto finished = [&](const std::string& task_id) {
    task::Task t;
    for (int i = 0; i < 500; ++i) {
      auto got = tasks->Get(c, task_id);
      EXPECT_TRUE(got);
      if (!got) break;
      t = *got;
      if (t.Status == "success" || t.Status == "failed") break;
      std::this_thread::sleep_for(10ms);
    }
    return t;
  };
  auto t = finished(id);
  EXPECT_EQ(t.Status, "success") << t.Error;
  // The request carries no user, and the task is recorded under this fallback name.
  EXPECT_EQ(t.CreatedBy, "anonymous");
  // A data source without catalogued tables starts no task.
  auto bad = srv.Call("POST", "/datasources/abc/infer-relationships");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json, (Json{{"code", "INVALID_REQUEST"}, {"error", "数据源 ID 须为正整数: abc"}}));
  auto absent = srv.Call("POST", "/datasources/7/infer-relationships");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.json, (Json{{"code", "NOT_FOUND"}, {"error", "数据源 7 无已导入元数据，请先执行元数据导入"}}));
  auto all = tasks->List(c, "", 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  // A limit that is not a number is ignored rather than refused, so both relationships come back.
  auto list = srv.Call("GET", "/datasources/1/relationships?limit=abc");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["data"]["total"], 2);
  auto one = srv.Call("GET", "/datasources/1/annotations?limit=1");
  // total counts the rows returned, not the rows stored: it is 1 here although the run saved more
  // annotations.
  EXPECT_EQ(one.json["data"]["total"], 1);
  const std::string rel = list.json["data"]["relationships"][0]["id"];
  auto confirmed = srv.Call("POST", "/schemaai/relationships/" + rel + "/confirm");
  EXPECT_EQ(confirmed.json["data"]["status"], "confirmed");
  // A decision is not final: a confirmed relationship can still be rejected.
  auto rejected = srv.Call("POST", "/schemaai/relationships/" + rel + "/reject");
  EXPECT_EQ(rejected.json["data"]["status"], "rejected");
  auto missing = srv.Call("POST", "/schemaai/annotations/zzz/confirm");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, (Json{{"code", "NOT_FOUND"}, {"error", "列标注不存在: zzz"}}));
  // Stops the manager while the platform database still exists; the fixture destroys it after the
  // test body.
  tasks->Stop(ctx::Background().WithTimeout(5s));
}

}  // namespace
}  // namespace vantri::ostrel::schemaai
