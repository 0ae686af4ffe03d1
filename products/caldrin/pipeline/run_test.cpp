/*
 * Runs whole pipelines against a real database, once per SQL dialect, and compares the run record,
 * the base table, the quality issues and the lineage edges with fixed expectations. The fixture
 * creates a source table of three rows and a base table with one older row, and most tests build
 * out_c from the source and let the service copy it over. A note column tells rows written by a
 * run from rows that were there before. The later tests cover refusals, the task runner, a final
 * save that fails and two overlapping snapshot writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/db/crud.h"
#include "products/caldrin/pipeline/service.h"
#include "products/caldrin/pipeline/test_util.h"

namespace vantri::caldrin::pipeline {
namespace {

// The drop step lets the same pipeline run again. It is typed "update", so it adds nothing to
// RowsIn. out_c has no note column, so rows copied from it get the base table's default 'n'.
const std::vector<SQLStep> kBuild = {
    {"drop", "DROP TABLE IF EXISTS out_c", "update"},
    {"build", "CREATE TABLE out_c AS SELECT id, name, region FROM src", "create_table_as"},
};

// The services share one database and one in-memory set of object types, which tests change
// through Put to alter the target between runs.
class PipelineRunTest : public PipelineDBTest {
 protected:
  void SetUp() override {
    PipelineDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    types = std::make_shared<memoryObjectTypes>();
    // Type 7 is bound to data source 1, the connector that Make gives each pipeline; a different
    // number would make the sync refuse it.
    types->Put(7, "customer", "customers", "id", 1);
    quality = NewQualityService(db);
    lineage_svc = std::make_shared<lineage::LineageService>(db);
    svc = NewPipelineServiceWithLineage(db, types, Provider(), quality, lineage_svc);
    Exec("CREATE TABLE src (id integer, name varchar(32), region varchar(16))");
    // The NULL region of row 2 is the single violation that the null rules on region find.
    Exec("INSERT INTO src (id, name, region) VALUES (1, 'a', 'east'), (2, 'b', NULL), (3, 'c', 'west')");
    Exec("CREATE TABLE customers (id integer, name varchar(32), region varchar(16), note varchar(8) DEFAULT 'n')");
    // Row 99 shows what happened to the base table: it survives a failed run and is gone after a
    // snapshot.
    Exec("INSERT INTO customers (id, name, region, note) VALUES (99, 'old', 'x', 'kept')");
  }

  uint64_t Make(const std::string& name, std::vector<SQLStep> steps, uint64_t target = 7,
                const std::string& mode = "snapshot_replace") {
    return Must(svc->CreatePipeline(ctx, {.Name = name, .SourceConnectorID = 1, .TargetObjectTypeID = target,
                                          .SQLSteps = std::move(steps), .WriteMode = mode}));
  }
  uint64_t AddRule(uint64_t pipeline, const std::string& rule_type, const std::string& column,
                   const std::string& severity) {
    return Must(quality->CreateRule(ctx, {.Name = column + "-" + severity, .ScopeType = "pipeline",
                                          .ScopeID = pipeline, .RuleType = rule_type, .Config = {.Column = column},
                                          .Severity = severity}));
  }
  // Must accepts a run that ended as "failed"; only a refusal or an unsaved run is an error here.
  PipelineRun Run(uint64_t id) { return Must(svc->RunPipeline(ctx, id, "tester")); }
  // COALESCE puts a row without a key first on each dialect; PostgreSQL would otherwise sort NULL
  // last and SQLite first.
  std::string Base() { return Rows("SELECT id, name, note FROM customers ORDER BY COALESCE(id, -1), name"); }

  std::shared_ptr<memoryObjectTypes> types;
  std::shared_ptr<QualityService> quality;
  std::shared_ptr<lineage::LineageService> lineage_svc;
  std::shared_ptr<PipelineService> svc;
};

TEST_P(PipelineRunTest, SnapshotReplacesTheBaseTableAndRecordsLineage) {
  const uint64_t id = Make("load customers", kBuild);
  auto run = Run(id);
  EXPECT_EQ(run.Status, "success") << run.Error;
  EXPECT_EQ(run.Error, "");
  // The drop step adds nothing and the build step counts the 3 rows of out_c.
  EXPECT_EQ(run.RowsIn, 3);
  EXPECT_EQ(run.RowsOut, 3);
  EXPECT_EQ(run.TriggeredBy, "tester");
  EXPECT_TRUE(run.FinishedAt.has_value());
  // Row 99 is gone, and the three new rows carry the default note.
  EXPECT_EQ(Base(), "1|a|n,2|b|n,3|c|n");
  EXPECT_EQ(Must(svc->GetRun(ctx, run.ID)).Status, "success");

  std::vector<std::string> edges;
  for (const auto& e : Must(lineage_svc->GetUpstream(ctx, "object", "customer")))
    edges.push_back(e.UpstreamType + ":" + e.UpstreamID + ">" + e.DownstreamType + ":" + e.DownstreamID);
  // Sorted so that the comparison does not depend on the order in which edges are returned.
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{"pipeline:load customers>object:customer",
                                             "source:src>pipeline:load customers"}));
  // The created table exists now: run again, the drop step makes room.
  EXPECT_EQ(Run(id).Status, "success");
  EXPECT_EQ(Must(svc->ListRuns(ctx, id, 1, 0)).size(), 1u);
  // A limit of 0 does not mean zero rows: both runs come back.
  EXPECT_EQ(Must(svc->ListRuns(ctx, id, 0, 0)).size(), 2u);
}

// Each case starts from a base table holding key 1 and loads keys 1, 2 and 3. A plain append
// therefore shows key 1 twice, append_only_new keeps only the stored one, and a snapshot keeps
// only the new one. Without a key column append_only_new acts like append, and a stored NULL key
// does not stop 2 and 3 from being added.
TEST_P(PipelineRunTest, WriteModes) {
  struct Case {
    std::string mode, pk, want;
    bool null_key = false;  // the base also holds a row without a key
  } cases[] = {
      {"append", "id", "1|a|n,1|x|kept,2|b|n,3|c|n"},
      {"append_only_new", "id", "1|x|kept,2|b|n,3|c|n"},
      {"append_only_new", "", "1|a|n,1|x|kept,2|b|n,3|c|n"},
      {"append_only_new", "id", "NULL|y|kept,1|x|kept,2|b|n,3|c|n", true},
      {"snapshot_replace_and_remove", "id", "1|a|n,2|b|n,3|c|n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Exec("DELETE FROM customers WHERE 1 = 1");
    Exec("INSERT INTO customers (id, name, region, note) VALUES (1, 'x', 'r', 'kept')");
    if (c.null_key) Exec("INSERT INTO customers (id, name, region, note) VALUES (NULL, 'y', 'r', 'kept')");
    // Put under the same id 7 replaces the type, so only the key column differs between cases.
    types->Put(7, "customer", "customers", c.pk, 1);
    auto run = Run(Make("m" + std::to_string(++n), kBuild, 7, c.mode));
    EXPECT_EQ(run.Status, "success") << c.mode << run.Error;
    EXPECT_EQ(Base(), c.want) << c.mode << " pk=" << c.pk;
  }
}

TEST_P(PipelineRunTest, SnapshotKeepsTheBaseWhenTheInsertFails) {
  // The result has a column the base table lacks: the INSERT fails after the DELETE.
  auto run = Run(Make("wide", {{"drop", "DROP TABLE IF EXISTS out_w", "update"},
                               {"build", "CREATE TABLE out_w AS SELECT id, name AS zzz FROM src", "create_table_as"}}));
  EXPECT_EQ(run.Status, "failed");
  EXPECT_TRUE(run.Error.starts_with("sync target object \"customer\": ")) << run.Error;
  // The result table was counted before the sync, so its 3 rows are reported although none reached
  // the base table.
  EXPECT_EQ(run.RowsOut, 3);
  // The old row is back because DELETE and INSERT share one transaction.
  EXPECT_EQ(Base(), "99|old|kept");
}

TEST_P(PipelineRunTest, ErrorRuleBlocksTheWriteAndWarningDoesNot) {
  const uint64_t id = Make("gate", kBuild);
  // Finds row 2, whose region is NULL.
  const uint64_t rule = AddRule(id, "null", "region", "error");
  const std::string_view blocked =
      "1 quality rule(s) with severity=error violated (target object sync skipped, issues isolated)";
  auto run = Run(id);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Error, blocked);
  EXPECT_EQ(run.RowsIn, 3);
  EXPECT_EQ(run.RowsOut, 3);  // the result table's count
  EXPECT_EQ(Base(), "99|old|kept");
  auto issues = Must(quality->ListIssues(ctx, "open"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].RuleID, rule);
  EXPECT_EQ(issues[0].AffectedTable, "out_c");
  // The sample holds the offending column value, here a null.
  EXPECT_EQ(Must(json::Parse(issues[0].AffectedRows)), (Json{{"count", 1}, {"sample", {nullptr}}}));
  // A failed run records no lineage.
  EXPECT_TRUE(Must(lineage_svc->GetUpstream(ctx, "object", "customer")).empty());

  Must(quality->UpdateRule(ctx, rule, {.Severity = std::string("warning")}));
  run = Run(id);
  EXPECT_EQ(run.Status, "success") << run.Error;
  EXPECT_EQ(Base(), "1|a|n,2|b|n,3|c|n");
  // A warning registers its issue as well, so the second run adds one to the issue left by the
  // first.
  EXPECT_EQ(Must(quality->ListIssues(ctx, "open")).size(), 2u);

  // Disabled rules take no part.
  const uint64_t dup = AddRule(id, "unique", "region", "error");
  ASSERT_TRUE(quality->EnableDisable(ctx, dup, false));
  EXPECT_EQ(Run(id).Status, "success");
}

// The column does not exist, so the rule's query fails instead of finding violations. Under
// "warning" the run goes on to write; under "error" it counts as one violation.
TEST_P(PipelineRunTest, AnUnevaluableRuleHoldsTheWriteOnlyUnderError) {
  const uint64_t id = Make("unevaluable", kBuild);
  AddRule(id, "null", "no_such_column", "warning");
  EXPECT_EQ(Run(id).Status, "success");
  // Emptied so that the blank result checked below shows that the second run wrote nothing.
  Exec("DELETE FROM customers WHERE 1 = 1");
  AddRule(id, "null", "no_such_column", "error");
  auto run = Run(id);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Error, "1 quality rule(s) with severity=error violated (target object sync skipped, issues isolated)");
  EXPECT_EQ(Base(), "");
  // Neither severity registers an issue when there is no check result.
  EXPECT_TRUE(Must(quality->ListIssues(ctx, "")).empty());
}

TEST_P(PipelineRunTest, FailedEndings) {
  // Type 8 uses the same base table but belongs to data source 2, while the pipelines use
  // connector 1.
  types->Put(8, "elsewhere", "customers", "id", 2);
  types->Put(9, "gone", "customers", "id");
  struct Case {
    std::string name;
    std::vector<SQLStep> steps;
    uint64_t target;
    // Only the start is compared, since the rest comes from the database. For the expression
    // column it stops before the column name, because databases name an unnamed "id + 1"
    // differently.
    std::string error_prefix;
    // Shows how far the run got: the bad second step keeps the 3 rows of the first, while the view
    // is refused before it executes and leaves 0.
    int64_t rows_in;
  } cases[] = {
      {"bad step", {{"ok", "SELECT id FROM src", "select"}, {"bad", "SELECT nope FROM src", "select"}}, 7,
       "step 2 \"bad\" failed: ", 3},
      {"view", {{"v", "CREATE VIEW out_v AS SELECT id FROM src", "create_table_as"}}, 7,
       "step 1 \"v\": cannot parse target table from CREATE TABLE AS: \"CREATE VIEW out_v AS SELECT id FROM src\"", 0},
      {"cross source", kBuild, 8,
       "sync target object \"elsewhere\": target object \"elsewhere\" bound to data source 2, but pipeline source "
       "connector is 1 (cross-source sync is not allowed)",
       3},
      {"expression column",
       {{"drop", "DROP TABLE IF EXISTS out_e", "update"},
        {"build", "CREATE TABLE out_e AS SELECT id + 1 FROM src", "create_table_as"}},
       7, "sync target object \"customer\": result table \"out_e\" column ", 3},
      {"target removed", {{"ok", "SELECT id FROM src", "select"}}, 9, "target object type 9 not found", 3},
  };
  for (const auto& c : cases) {
    const uint64_t id = Make(c.name, c.steps, c.target);
    // Removed between creating and running the pipeline, so the run is what finds the target
    // missing.
    if (c.name == "target removed") types->types.erase(9);
    auto run = Run(id);
    EXPECT_EQ(run.Status, "failed") << c.name;
    EXPECT_TRUE(run.Error.starts_with(c.error_prefix)) << c.name << ": " << run.Error;
    EXPECT_EQ(run.RowsIn, c.rows_in) << c.name;
    // Whatever the cause, the base table keeps its old row.
    EXPECT_EQ(Base(), "99|old|kept") << c.name;
  }
}

TEST_P(PipelineRunTest, SuccessWithoutAWrite) {
  // Only select steps and no target: rules see no table.
  const uint64_t id = Make("selects", {{"a", "SELECT id FROM src", "select"}, {"b", "SELECT 1", "select"}}, 0);
  AddRule(id, "null", "region", "error");
  auto run = Run(id);
  EXPECT_EQ(run.Status, "success") << run.Error;
  // Three rows of src plus the one row of SELECT 1. With no result table to count, RowsOut takes
  // the same 4.
  EXPECT_EQ(run.RowsIn, 4);
  EXPECT_EQ(run.RowsOut, 4);
  EXPECT_TRUE(Must(quality->ListIssues(ctx, "")).empty());
  // An insert step writing the base table itself: nothing more to write.
  auto direct = Run(Make("direct", {{"ins", "INSERT INTO customers (id, name) SELECT id, name FROM src", "insert"}}));
  EXPECT_EQ(direct.Status, "success") << direct.Error;
  EXPECT_EQ(direct.RowsIn, 3);
  // The three inserted rows plus row 99: RowsOut is the size of the whole base table.
  EXPECT_EQ(direct.RowsOut, 4);
}

TEST_P(PipelineRunTest, SelectStepsOnlyRead) {
  // PostgreSQL runs a data-changing WITH; the read-only transaction refuses it.
  auto run = Run(Make("sneaky", {{"s", "WITH d AS (DELETE FROM src WHERE id > 0 RETURNING id) SELECT id FROM d",
                                  "select"}},
                      0));
  EXPECT_EQ(run.Status, "failed");
  // Only the prefix is compared, because the databases refuse the statement with different texts.
  EXPECT_TRUE(run.Error.starts_with("step 1 \"s\" failed: ")) << run.Error;
  // No row of src was deleted.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM src"), "3");
  // The trigger text is kept to its column's 64 characters.
  const std::string long_name(70, 'x');
  // Two Chinese characters and 70 x make 72 code points; the cut at 64 leaves 62 x. A cut by bytes
  // would leave fewer.
  EXPECT_EQ(Must(svc->RunPipeline(ctx, Make("named", kBuild), "用户" + long_name)).TriggeredBy,
            "用户" + long_name.substr(0, 62));
}

// Each refusal comes before CreateRun, so the table of runs must still be empty at the end.
TEST_P(PipelineRunTest, RefusalsLeaveNoRun) {
  const uint64_t id = Make("off", kBuild);
  ASSERT_TRUE(svc->EnableDisable(ctx, id, false));
  EXPECT_EQ(Refusal(svc->RunPipeline(ctx, id, "")), "INVALID_REQUEST: pipeline \"off\" is disabled");
  EXPECT_EQ(Refusal(svc->RunPipeline(ctx, 404, "")), "NOT_FOUND: pipeline 404 not found");
  // A stored step that the guard refuses now.
  const uint64_t bad = Make("tampered", kBuild);
  // Written straight into the table, because creating the pipeline through the service would check
  // the SQL first.
  Exec("UPDATE pipeline_definitions SET sql_steps = '[{\"name\":\"t\",\"sql\":\"TRUNCATE TABLE src\","
       "\"transform_type\":\"update\"}]' WHERE id = " + std::to_string(bad));
  EXPECT_TRUE(Refusal(svc->RunPipeline(ctx, bad, "")).starts_with("VALIDATION_ERROR: pipeline \"tampered\" sql step 1 \"t\": "));
  Exec("UPDATE pipeline_definitions SET sql_steps = '[]' WHERE id = " + std::to_string(bad));
  EXPECT_EQ(Refusal(svc->RunPipeline(ctx, bad, "")), "VALIDATION_ERROR: pipeline \"tampered\" sql_steps: sql_steps is empty");
  EXPECT_EQ(Must(db::Count<PipelineRun>(ctx, db, "")), 0);
  // The TRUNCATE step was refused before anything executed.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM src"), "3");
  EXPECT_EQ(Refusal(svc->ListRuns(ctx, 404, 0, 0)), "NOT_FOUND: pipeline 404 not found");
  EXPECT_EQ(Refusal(svc->GetRun(ctx, 404)), "NOT_FOUND: pipeline run 404 not found");
}

TEST_P(PipelineRunTest, InterruptedRunsAndTheTaskRunner) {
  const uint64_t id = Make("task", kBuild);
  // Inserted directly as a row still marked running, as a process that died mid-run would leave
  // it.
  PipelineRun left{.PipelineID = id, .Status = "running"};
  ASSERT_TRUE(db::Insert(ctx, db, left));
  PipelineRun done{.PipelineID = id, .Status = "success"};
  ASSERT_TRUE(db::Insert(ctx, db, done));
  // Only the running row is closed; the finished one next to it is not counted and keeps its
  // status.
  EXPECT_EQ(Must(svc->FailInterruptedRuns(ctx)), 1);
  auto closed = Must(svc->GetRun(ctx, left.ID));
  EXPECT_EQ(closed.Status, "failed");
  EXPECT_EQ(closed.Error, "服务重启中断");
  EXPECT_TRUE(closed.FinishedAt.has_value());
  EXPECT_EQ(Must(svc->GetRun(ctx, done.ID)).Status, "success");

  auto runner = svc->TaskRunner();
  std::vector<std::string> reports;
  auto report = [&](double, std::string_view m) { reports.emplace_back(m); };
  const std::string missing = "INVALID_REQUEST: pipeline_run payload 缺少 pipeline_id";
  const std::string bad = "INVALID_REQUEST: pipeline_run payload 非法: ";
  // The first three payloads parse but give no usable id, 0 included. The last three have the
  // wrong shape, the wrong field type or broken JSON.
  for (const auto& [payload, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"", missing}, {"{\"triggered_by\": \"u\"}", missing}, {"{\"pipeline_id\": 0}", missing},
           {"[1]", bad}, {"{\"pipeline_id\": \"1\"}", bad}, {"{", bad}}) {
    task::Task t{.Type = kPipelineRunTask, .Payload = payload};
    EXPECT_TRUE(Refusal(runner(ctx, t, report)).starts_with(refusal)) << payload << ": " << Refusal(runner(ctx, t, report));
  }
  // Progress is reported only once the payload has been accepted.
  EXPECT_TRUE(reports.empty());
  task::Task t{.Type = kPipelineRunTask,
               .Payload = json::Write(Json{{"pipeline_id", id}, {"triggered_by", "u-7"}})};
  auto result = Must(runner(ctx, t, report));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["status"], "success");
  EXPECT_EQ((*result)["triggered_by"], "u-7");
  EXPECT_EQ(reports, (std::vector<std::string>{"管道执行开始", "管道执行完成"}));
}

// The steps and the write succeed, but both attempts to save the final state fail.
// RunPipelineOutcome must then return the run together with the error.
TEST_P(PipelineRunTest, AFinalSaveThatFailsTwiceIsReturnedWithTheRun) {
  if (dialect() != db::Dialect::SQLite) GTEST_SKIP() << "the failing save is arranged with a SQLite trigger";
  const uint64_t id = Make("unsaved", kBuild);
  const std::string file = test_db().url().substr(std::string("sqlite://").size());
  const std::string cmd = "sqlite3 '" + file +
                          "' \"CREATE TRIGGER no_finish BEFORE UPDATE ON pipeline_runs "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;\"";
  // The trigger is added through the sqlite3 command line tool, which has to be installed. It
  // aborts updates of pipeline_runs but not inserts, so the run can still be created.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto out = svc->RunPipelineOutcome(ctx, id, "");
  ASSERT_TRUE(out.run.has_value());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.run->Status, "success");
  // The stored row never left its first state, although the run itself succeeded.
  EXPECT_EQ(Must(svc->GetRun(ctx, out.run->ID)).Status, "running");
  // RunPipeline has room for one result only, so it gives the error and drops the run.
  EXPECT_FALSE(svc->RunPipeline(ctx, id, ""));
}


TEST_P(PipelineRunTest, OverlappingSnapshotWritesLeaveOneWholeSnapshot) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "SQLite lets one writer in at a time";
  // Created by hand, because the test calls syncToTargetObject directly and no steps run.
  Exec("CREATE TABLE out_c AS SELECT id, name, region FROM src");
  const PipelineDefinition p{.SourceConnectorID = 1, .WriteMode = "snapshot_replace"};
  const ontology::OntologyObjectType type = types->types.at(7);
  // Counts sessions held up by a lock, which tells the first writer that the second has arrived.
  // PostgreSQL exposes lock waits directly; otherwise the blocked DELETE is looked up by its text.
  const std::string waiting = dialect() == db::Dialect::Postgres
                                  ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                  : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'DELETE FROM customers'";
  // The two writers need separate connections, or they could not block each other.
  auto first = Must(Source()->Connect(ctx));
  auto second = Source();
  Result<int64_t> written = int64_t{0};
  std::thread other;
  // A first snapshot write holds its transaction open until the second one waits for it.
  auto held = first.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // On PostgreSQL the lock this DELETE takes on the table conflicts with the LOCK TABLE in
    // syncToTargetObject, so the second writer waits there.
    VT_CHECK(tx.Exec(ctx, "DELETE FROM customers"));
    VT_CHECK(tx.Exec(ctx, "INSERT INTO customers (id, name) VALUES (50, 'first')"));
    other = std::thread([&] { written = svc->syncToTargetObject(ctx, *second, p, type, "out_c"); });
    // Up to 3000 checks 10 ms apart, about 30 seconds of sleeping. Returning success commits and
    // lets the second writer go on; giving up returns an error instead.
    for (int i = 0; i < 3000; ++i) {
      if (Rows(waiting) != "0") return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Fail(NewError("the second write never waited for the first"));
  });
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process. The join also makes written readable here.
  if (other.joinable()) other.join();
  ASSERT_TRUE(held) << ErrorText(held.error());
  ASSERT_TRUE(written) << ErrorText(written.error());
  // Row 50 of the first snapshot is gone: the second writer deleted it after waiting, so the two
  // snapshots are not mixed.
  EXPECT_EQ(Base(), "1|a|n,2|b|n,3|c|n");
}

VT_INSTANTIATE_DIALECTS(PipelineRunTest);

}  // namespace
}  // namespace vantri::caldrin::pipeline
