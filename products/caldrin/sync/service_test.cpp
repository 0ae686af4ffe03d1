/*
 * Tests the sync service end to end: a target copies rows from a data source into a dataset's row
 * table, in full or above a stored watermark. The fixture holds two temporary SQLite databases,
 * one for the platform's tables and one as the source, and the fakes around the service record
 * what it hands out or step in while a call is under way. RunSync answers on two levels: a refused
 * start, as of a disabled target, fails the outer Result, while a run that began and failed comes
 * back as a value with its error set, so many tests check both.
 */
#include "products/caldrin/sync/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/connector/connector_testing.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/sync/routes.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::sync {
namespace {

using vantri::testing::Must;

// Keeps jobs in a map instead of running them on a clock, so a test fires one by calling the
// stored function. Registering a name again replaces its job, and unregistering a name that is
// absent still succeeds. The spec is not parsed: the text "bad" alone is refused, which lets a
// test reach the path of an invalid schedule.
class fakeScheduler final : public SchedulerLike {
 public:
  Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) override {
    if (spec == "bad") return Fail(ierr::NewInvalidRequestError("invalid cron expression"));
    jobs[name] = std::move(fn);
    return {};
  }
  Status Unregister(const std::string& name) override {
    jobs.erase(name);
    return {};
  }
  std::map<std::string, scheduler::JobFunc> jobs;
};

class recordingLineage final : public LineageRecorder {
 public:
  Status RecordFieldMapping(const ctx::Context&, const std::string& up_type, const std::string& up_id,
                            const std::string& down_type, const std::string& down_id,
                            const std::optional<std::map<std::string, std::string>>&) override {
    std::lock_guard lock(mu);
    // One string holds the whole edge, such as datasource:7->dataset:ri.ds1, so a test compares it
    // in a single check. The optional details of the mapping are dropped.
    edges.push_back(up_type + ":" + up_id + "->" + down_type + ":" + down_id);
    return {};
  }
  // Runs record at once; read edges only after they ended.
  std::mutex mu;
  std::vector<std::string> edges;
};

class SyncServiceTest : public ::testing::Test {
 protected:
  // Builds the parts in the order they depend on each other: both databases, then the provider
  // that opens the source, then the dataset service, and last the sync service that takes them
  // all. The tables must be migrated before the dataset row is inserted at the end.
  void SetUp() override {
    platform = Must(vantri::testing::TempSQLite());
    db = platform->db();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(dataset::AutoMigrate(ctx, db));
    source = Must(vantri::testing::TempSQLite());
    ASSERT_TRUE(source->db().Exec(ctx, "CREATE TABLE orders (id INTEGER, amount REAL, note TEXT)"));
    const std::string path = source->url().substr(std::string("sqlite://").size());
    // Captures the path by value, since the lambda outlives this function inside the services. It
    // opens a connector of its own on each call, and knows the one source id "7" that Target()
    // puts in its requests.
    provider = [path](const ctx::Context&, const std::string& ds_id) -> Result<connector::ConnectorPtr> {
      if (ds_id != "7") return Fail(ierr::NewNotFoundError("data source " + ds_id + " not found"));
      domain::ConnectionConfigSchema cfg;
      cfg.Database = path;
      return connector::NewSQLiteConnector(cfg);
    };
    datasets = dataset::NewDatasetService(db, provider, {});
    sched = std::make_shared<fakeScheduler>();
    svc = NewSyncService(db, datasets, provider, sched);
    lineage = std::make_shared<recordingLineage>();
    svc->SetLineage(lineage);
    // Dataset ds1 declares the same three columns as the source's orders table, so its default
    // query needs no field map. Its row table is not made here; it comes into being with a run
    // that writes to it.
    dataset::Dataset d{.ID = "ds1", .RID = "ri.ds1", .URI = dataset::DatasetURI("ri.ds1"), .Name = "orders",
                       .SourceType = "platform_ds",
                       .SchemaJSON = dataset::encodeColumnsJSON(
                           {{.Name = "id", .Type = "number"}, {.Name = "amount", .Type = "number"},
                            {.Name = "note", .Type = "text"}}),
                       .Owner = "u1"};
    ASSERT_TRUE(db::Insert(ctx, db, d));
  }

  // Both ends are included: AddOrders(6, 8) adds three rows, and AddOrders(4, 4) adds one. Row 2
  // holds amount 3.0 and note n2. The ids rise with each call in a test, which is what makes later
  // rows lie above an id watermark.
  void AddOrders(int from, int to) {
    for (int i = from; i <= to; ++i)
      ASSERT_TRUE(source->db().Exec(ctx, "INSERT INTO orders VALUES (?, ?, ?)", {i, i * 1.5, "n" + std::to_string(i)}));
  }

  // A valid request for ds1 with the mode left to the caller. The name carries blanks on purpose,
  // so that a test can see them trimmed. The body goes through the real parser and must pass it,
  // so a value meant to be refused has to be one that CreateTarget refuses.
  CreateTargetRequest Target(std::string mode, Json extra = Json::object()) {
    Json body{{"name", " orders copy "}, {"dataset_id", "ds1"}, {"source_type", "platform_ds"}, {"mode", mode},
              {"source_ref", {{"ds_id", "7"}, {"query", "SELECT id, amount, note FROM orders"}, {"watermark_col", "id"}}}};
    // An extra key replaces the whole top-level value and is not merged into it: a test that
    // changes one part of source_ref has to give ds_id, query and watermark_col again.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return Must(ParseCreateTargetRequest(body));
  }

  // Counts the stored rows straight from the platform database, past the service's own counters,
  // so the two can be checked against each other. It looks at the table of ri.ds1 whatever dataset
  // a target writes to.
  int64_t RowTableCount() {
    auto row = Must(db.QueryRow(ctx, "SELECT COUNT(*) FROM \"" + dataset::RowTableName(dataset::DatasetURI("ri.ds1")) + "\""));
    return Must(db::ToInt(row[0]));
  }

  ctx::Context ctx = ctx::Background();
  // Optional because they are opened in SetUp, not in the constructor. Members are destroyed in
  // reverse order, so both databases, declared ahead of the services, outlive them.
  std::optional<vantri::testing::TestDB> platform, source;
  db::Database db;
  dataset::ConnectorProvider provider;
  std::shared_ptr<dataset::DatasetService> datasets;
  std::shared_ptr<fakeScheduler> sched;
  std::shared_ptr<recordingLineage> lineage;
  std::shared_ptr<SyncService> svc;
};

// Gives code, status and text in one string, such as "NOT_FOUND 404 数据集不存在: nope", so one
// comparison pins all three. An error of another kind falls back to its plain text.
std::string Detail(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : ErrorText(e);
}

// Three runs over one target. The first has no mark and takes rows 1 to 5, leaving the mark at
// "5"; the second takes 6 to 8 and moves it to "8"; the third finds nothing and must leave "8" in
// place rather than clear it.
TEST_F(SyncServiceTest, FullThenIncrementalAboveTheWatermark) {
  AddOrders(1, 5);
  auto t = Must(svc->CreateTarget(ctx, Target("incremental", {{"field_map", {{"id", "id"}}}}), "admin-1"));
  EXPECT_EQ(t.Name, "orders copy");
  auto first = Must(svc->RunSync(ctx, t.ID, "u-admin"));
  ASSERT_FALSE(first.error) << Detail(first.error);
  EXPECT_EQ(first.run.Status, "success");
  EXPECT_EQ(first.run.RowsSynced, 5);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "5");
  AddOrders(6, 8);
  // A row at or below the watermark that changed is not fetched again.
  ASSERT_TRUE(source->db().Exec(ctx, "UPDATE orders SET note = 'changed' WHERE id = 2"));
  // An empty trigger name is stored as "manual", which the check below relies on.
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  EXPECT_EQ(second.run.RowsSynced, 3);
  EXPECT_EQ(second.run.TriggeredBy, "manual");
  EXPECT_EQ(RowTableCount(), 8);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "8");
  auto third = Must(svc->RunSync(ctx, t.ID, "u"));
  EXPECT_EQ(third.run.RowsSynced, 0);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "8");
  auto ds = Must(datasets->Get(ctx, "ds1"));
  // The dataset's own counters follow the table: 8 is the total after 5 and 3 rows, not the size
  // of the last batch.
  EXPECT_EQ(ds.RowCount, 8);
  EXPECT_GT(ds.SizeBytes, 0);
  // Each run records its edge, the empty third one included, hence three edges for three runs.
  ASSERT_EQ(lineage->edges.size(), 3u);
  EXPECT_EQ(lineage->edges[0], "datasource:7->dataset:ri.ds1");
  auto runs = Must(svc->ListRuns(ctx, t.ID, 0, 0));
  EXPECT_EQ(runs.size(), 3u);
}

// The watermark column is note, a text column, and both the stored mark and the comparison must
// stay text. The rows share the id and amount 1, so the code is all that tells them apart.
TEST_F(SyncServiceTest, ZeroPaddedCodesAreATextWatermark) {
  // As numbers the mark would be 99, and the text 0100 lies below it.
  for (const char* code : {"0098", "0099"})
    ASSERT_TRUE(source->db().Exec(ctx, "INSERT INTO orders VALUES (1, 1, ?)", {code}));
  Json ref{{"ds_id", "7"}, {"query", "SELECT id, amount, note FROM orders"}, {"watermark_col", "note"}};
  auto t = Must(svc->CreateTarget(ctx, Target("incremental", {{"source_ref", ref}}), ""));
  ASSERT_FALSE(Must(svc->RunSync(ctx, t.ID, "")).error);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "0099");
  ASSERT_TRUE(source->db().Exec(ctx, "INSERT INTO orders VALUES (1, 1, '0100')"));
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  EXPECT_EQ(second.run.RowsSynced, 1);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "0100");
}

// Two names are in play for one column: the request gives the target name id as watermark_col,
// while the query yields src_id. The service has to go back through the field map to find the name
// that the source understands.
TEST_F(SyncServiceTest, ARenamedWatermarkColumnFiltersOnItsSource) {
  // The mark is taken from src_id, which the map turns into id; the next
  // fetch filters on src_id too, the source having no id.
  AddOrders(1, 3);
  Json ref{{"ds_id", "7"}, {"query", "SELECT id AS src_id, amount, note FROM orders"}, {"watermark_col", "id"}};
  auto t = Must(svc->CreateTarget(
      ctx, Target("incremental", {{"source_ref", ref}, {"field_map", {{"src_id", "id"}, {"amount", "amount"}}}}), ""));
  ASSERT_FALSE(Must(svc->RunSync(ctx, t.ID, "")).error);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "3");
  AddOrders(4, 5);
  // A changed row below the mark is not read again (SQLite would read a
  // double-quoted name it lacks as a text, and every row with it).
  ASSERT_TRUE(source->db().Exec(ctx, "UPDATE orders SET amount = 99 WHERE id = 2"));
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  // Only rows 4 and 5 lie above the mark of 3, so two are written and the table holds 3 + 2 = 5.
  EXPECT_EQ(second.run.RowsSynced, 2);
  EXPECT_EQ(RowTableCount(), 5);
}

// The map gets 2100 alias entries and the real note entry, all ending in note, beside id. The
// aliases name columns the query does not return, and the runs must still succeed.
TEST_F(SyncServiceTest, ColludingFieldMapEntriesGiveOneKeyColumn) {
  // Thousands of sources onto one target: one key column, not thousands.
  AddOrders(1, 3);
  Json fm{{"id", "id"}};
  for (int i = 0; i < 2100; ++i) fm["alias_" + std::to_string(i)] = "note";
  fm["note"] = "note";
  auto t = Must(svc->CreateTarget(ctx, Target("incremental", {{"field_map", fm}}), ""));
  auto first = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(first.error) << Detail(first.error);
  // The second run is the one that matters: the table now has rows, so the stored keys are read
  // back with the key columns in the SELECT. Repeating note for every alias would make that
  // statement thousands of columns wide.
  AddOrders(4, 4);
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  EXPECT_EQ(second.run.RowsSynced, 1);
  EXPECT_EQ(RowTableCount(), 4);
}

// 9007199254740993 has no double of its own and would round to 9007199254740992, the mark already
// stored. The comparison "greater than the mark" would then fail for the new row, so the digits
// must pass from source to stored text and back without a float between.
TEST_F(SyncServiceTest, LargeIntegerWatermarkIsExact) {
  // 2^53 + 1 and its neighbour: a float watermark would lose the last row.
  ASSERT_TRUE(source->db().Exec(ctx, "INSERT INTO orders VALUES (9007199254740992, 1, 'a')"));
  auto t = Must(svc->CreateTarget(ctx, Target("incremental"), ""));
  ASSERT_FALSE(Must(svc->RunSync(ctx, t.ID, "")).error);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "9007199254740992");
  ASSERT_TRUE(source->db().Exec(ctx, "INSERT INTO orders VALUES (9007199254740993, 2, 'b')"));
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  EXPECT_EQ(second.run.RowsSynced, 1);
  EXPECT_EQ(Must(svc->GetTarget(ctx, t.ID)).WatermarkValue, "9007199254740993");
}

// The first run writes 4 rows and the second, after ids 3 and 4 are gone from the source, writes
// 2. The table must then hold 2: a full run drops what the source no longer has, and RowsSynced
// counts rows written, not rows changed.
TEST_F(SyncServiceTest, FullRunReplacesTheRows) {
  AddOrders(1, 4);
  auto t = Must(svc->CreateTarget(ctx, Target("full"), ""));
  EXPECT_EQ(Must(svc->RunSync(ctx, t.ID, "")).run.RowsSynced, 4);
  ASSERT_TRUE(source->db().Exec(ctx, "DELETE FROM orders WHERE id > 2"));
  EXPECT_EQ(Must(svc->RunSync(ctx, t.ID, "")).run.RowsSynced, 2);
  EXPECT_EQ(RowTableCount(), 2);
}

TEST_F(SyncServiceTest, SourceQueriesOnlyRead) {
  // The guard refuses a writing statement at create; a query that passes it
  // but would write still fails inside the read-only transaction.
  auto write = Target("full");
  // The query is set on the request after parsing, so the refusal is known to come from
  // CreateTarget.
  write.source_ref.Query = "DELETE FROM orders";
  auto refused = svc->CreateTarget(ctx, write, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ierr::AsQuendel(refused.error())->Code, "VALIDATION_ERROR");
}

// Each case changes an otherwise valid full target and names the complete error expected, so a
// change of wording, code or status in the service shows up here. Mode "Full" is refused for its
// capital letter alone, and the last case gets its text from fakeScheduler, passed on unchanged.
TEST_F(SyncServiceTest, TargetRefusalsTable) {
  struct Case {
    Json extra;
    std::string want;
  };
  const Case cases[] = {
      {{{"name", " "}}, "INVALID_REQUEST 400 同步目标名称 name 不能为空"},
      {{{"dataset_id", ""}}, "INVALID_REQUEST 400 dataset_id 不能为空"},
      {{{"dataset_id", "nope"}}, "NOT_FOUND 404 数据集不存在: nope"},
      {{{"source_type", "file"}}, "INVALID_REQUEST 400 不支持的 source_type: file（platform_ds|object）"},
      {{{"mode", "Full"}}, "INVALID_REQUEST 400 不支持的 mode: Full（full|incremental）"},
      {{{"mode", "incremental"}, {"source_ref", {{"ds_id", "7"}, {"query", "SELECT 1"}, {"watermark_col", "Upd"}}}},
       "VALIDATION_ERROR 422 增量模式 watermark_col 非法: 列名 \"Upd\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
      {{{"field_map", {{"a", "B"}}}},
       "VALIDATION_ERROR 422 field_map 目标列非法: 列名 \"B\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"},
      {{{"field_map", {{"", "b"}}}}, "VALIDATION_ERROR 422 field_map 源列非法: 列名不能为空"},
      {{{"schedule", "bad"}}, "INVALID_REQUEST 400 invalid cron expression"},
  };
  for (const auto& c : cases) {
    auto r = svc->CreateTarget(ctx, Target("full", c.extra), "");
    ASSERT_FALSE(r) << json::Write(c.extra);
    EXPECT_EQ(Detail(r.error()), c.want) << json::Write(c.extra);
  }
  // The refused schedule left no target behind.
  EXPECT_TRUE(Must(svc->ListTargets(ctx, "", 0, 0)).empty());
}

// Walks one schedule through its whole life: registered on create under "sync:" and the target id,
// taken away on disable, back after a restart, and removed on delete.
TEST_F(SyncServiceTest, ScheduleFollowsTheTarget) {
  auto t = Must(svc->CreateTarget(ctx, Target("full", {{"schedule", "*/5 * * * *"}}), ""));
  ASSERT_TRUE(sched->jobs.contains("sync:" + t.ID));
  // The patch names one field, and those left out keep their values, so the schedule is still on
  // the row when the target is enabled again.
  ASSERT_TRUE(svc->UpdateTarget(ctx, t.ID, {.enabled = false}));
  EXPECT_FALSE(sched->jobs.contains("sync:" + t.ID));
  auto disabled = svc->RunSync(ctx, t.ID, "");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(Detail(disabled.error()), "INVALID_REQUEST 400 同步目标已停用，不可运行: orders copy");
  // The refusal comes before a run row is written, so a disabled target gathers no failed runs in
  // its history.
  EXPECT_TRUE(Must(svc->ListRuns(ctx, t.ID, 0, 0)).empty());
  ASSERT_TRUE(svc->UpdateTarget(ctx, t.ID, {.enabled = true}));
  // A restart: the scheduler's jobs are gone and come back from the rows.
  sched->jobs.clear();
  svc->RestoreSchedules(ctx);
  ASSERT_TRUE(sched->jobs.contains("sync:" + t.ID));
  AddOrders(1, 2);
  // Fires the job as the scheduler would. The run it leaves is marked "cron", which tells it from
  // one started by hand.
  ASSERT_TRUE(sched->jobs["sync:" + t.ID](ctx, "run-1"));
  auto runs = Must(svc->ListRuns(ctx, t.ID, 0, 0));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TriggeredBy, "cron");
  ASSERT_TRUE(svc->DeleteTarget(ctx, t.ID));
  EXPECT_FALSE(sched->jobs.contains("sync:" + t.ID));
  // Deleting a target removes its job but keeps its history: the cron run can still be listed by
  // the old target id.
  EXPECT_EQ(Must(svc->ListRuns(ctx, t.ID, 0, 0)).size(), 1u);
}

// The watermark says how far this dataset has been filled, so it has no meaning for another one.
// Were "3" kept after the move to ds2, rows 1 to 3 would never reach the new dataset.
TEST_F(SyncServiceTest, DatasetChangeClearsTheWatermark) {
  AddOrders(1, 3);
  auto t = Must(svc->CreateTarget(ctx, Target("incremental"), ""));
  ASSERT_FALSE(Must(svc->RunSync(ctx, t.ID, "")).error);
  // The id is trimmed before it is compared, so " ds1 " counts as no change and the mark stays.
  ASSERT_EQ(Must(svc->UpdateTarget(ctx, t.ID, {.dataset_id = " ds1 "})).WatermarkValue, "3");
  dataset::Dataset other{.ID = "ds2", .RID = "ri.ds2", .URI = dataset::DatasetURI("ri.ds2"), .Name = "o"};
  ASSERT_TRUE(db::Insert(ctx, db, other));
  auto moved = Must(svc->UpdateTarget(ctx, t.ID, {.dataset_id = "ds2"}));
  EXPECT_EQ(moved.DatasetID, "ds2");
  EXPECT_EQ(moved.WatermarkValue, "");
}

// Runs a sync of the target the first time the source's read check is
// asked, as a run finishing while an update of the target is under way.
class runDuringCheck final : public DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceRead(const ctx::Context& c, const std::string&) override {
    if (!job) return {};
    auto run = std::move(job);
    // A moved-from std::function is left in an unspecified state, so it is emptied by hand. This
    // has to happen before the call below, because the run asks the same check again and would
    // otherwise start itself once more.
    job = nullptr;
    return run(c, "run-during-update");
  }
  scheduler::JobFunc job;
};

// An update reads the target, asks the source check and then writes. Here a whole run finishes in
// the middle and stores watermark 3 and its time. The update must write just the name it was
// given; saving the full row it read earlier would put the empty watermark back.
TEST_F(SyncServiceTest, AnUpdateKeepsWhatARunWroteMeanwhile) {
  AddOrders(1, 3);
  auto t = Must(svc->CreateTarget(ctx, Target("incremental", {{"schedule", "*/5 * * * *"}}), ""));
  auto check = std::make_shared<runDuringCheck>();
  // Set after the target is created, so that creating it cannot use up the one armed run.
  svc->SetDataSourceAuthorizer(check);
  // Takes the job the service registered itself, so the run in the middle follows the same path as
  // a scheduled one.
  check->job = sched->jobs["sync:" + t.ID];
  auto renamed = Must(svc->UpdateTarget(ctx, t.ID, {.name = "renamed"}));
  EXPECT_EQ(renamed.Name, "renamed");
  ASSERT_EQ(Must(svc->ListRuns(ctx, t.ID, 0, 0)).size(), 1u);
  EXPECT_EQ(renamed.WatermarkValue, "3");
  EXPECT_TRUE(renamed.LastRunAt.has_value());
  // The next run only reads what lies above the kept watermark.
  AddOrders(4, 4);
  auto next = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(next.error) << Detail(next.error);
  EXPECT_EQ(next.run.RowsSynced, 1);
  EXPECT_EQ(RowTableCount(), 4);
}

// Moves the target to another dataset the first time the source's read
// check is asked, as an update landing while a run reads its source.
class moveDuringCheck final : public DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceRead(const ctx::Context&, const std::string&) override {
    if (!move) return {};
    auto run = std::move(move);
    // Emptied before the call, as the update made in it may ask this check again and must then
    // pass straight through.
    move = nullptr;
    return run();
  }
  std::function<Status()> move;
};

// A run that ends after its target moved to another dataset leaves the
// new dataset's watermark alone: the next run copies every row into it.
TEST_F(SyncServiceTest, ARunEndingAfterTheDatasetMovedKeepsTheClearedWatermark) {
  AddOrders(1, 3);
  auto t = Must(svc->CreateTarget(ctx, Target("incremental", {{"field_map", {{"id", "id"}}}}), ""));
  dataset::Dataset other{.ID = "ds2", .RID = "ri.ds2", .URI = dataset::DatasetURI("ri.ds2"), .Name = "o",
                         .SchemaJSON = dataset::encodeColumnsJSON({{.Name = "id", .Type = "number"}})};
  ASSERT_TRUE(db::Insert(ctx, db, other));
  auto check = std::make_shared<moveDuringCheck>();
  svc->SetDataSourceAuthorizer(check);
  // Captures by reference, which holds because the function is called from RunSync below, while t
  // is still in scope.
  check->move = [&]() -> Status {
    auto moved = svc->UpdateTarget(ctx, t.ID, {.dataset_id = "ds2"});
    if (!moved) return Fail(moved.error());
    return {};
  };
  auto run = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(run.error) << Detail(run.error);
  auto now = Must(svc->GetTarget(ctx, t.ID));
  EXPECT_EQ(now.DatasetID, "ds2");
  EXPECT_EQ(now.WatermarkValue, "");
  auto next = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(next.error) << Detail(next.error);
  // With the mark empty, the next run reads from the start and all 3 rows are written.
  EXPECT_EQ(next.run.RowsSynced, 3);
}

// Without a predicate every run still marked "running" counts as cut off. The call returns how
// many it closed, here 1, and gives each an end time and a fixed error text; the finished r2 is
// left as it was.
TEST_F(SyncServiceTest, InterruptedRunsFailAtStart) {
  SyncRun left{.ID = "r1", .TargetID = "t1", .Status = "running", .StartedAt = text::Now()};
  SyncRun done{.ID = "r2", .TargetID = "t1", .Status = "success", .StartedAt = text::Now()};
  ASSERT_TRUE(db::Insert(ctx, db, left));
  ASSERT_TRUE(db::Insert(ctx, db, done));
  EXPECT_EQ(Must(svc->FailInterruptedRuns(ctx)), 1);
  auto r1 = Must(svc->getRun(ctx, "r1"));
  EXPECT_EQ(r1.Status, "failed");
  EXPECT_EQ(r1.Error, "服务重启中断");
  EXPECT_TRUE(r1.FinishedAt.has_value());
  EXPECT_EQ(Must(svc->getRun(ctx, "r2")).Status, "success");
}

TEST_F(SyncServiceTest, RunsOfRestoredTasksAreNotClosedAtStart) {
  // A restored queued task will carry its run on; a run whose task is gone
  // or never recorded is closed.
  SyncRun queued{.ID = "r1", .TargetID = "t1", .TaskID = "task-queued", .Status = "running", .StartedAt = text::Now()};
  SyncRun gone{.ID = "r2", .TargetID = "t1", .TaskID = "task-gone", .Status = "running", .StartedAt = text::Now()};
  SyncRun bare{.ID = "r3", .TargetID = "t1", .Status = "running", .StartedAt = text::Now()};
  // The three rows cover the possible answers: a task that is still open, one that the predicate
  // does not know, and no task id at all. The last two are closed, hence the count of 2.
  for (auto* r : {&queued, &gone, &bare}) ASSERT_TRUE(db::Insert(ctx, db, *r));
  auto open = [](const std::string& task_id) { return task_id == "task-queued"; };
  EXPECT_EQ(Must(svc->FailInterruptedRuns(ctx, open)), 2);
  EXPECT_EQ(Must(svc->getRun(ctx, "r1")).Status, "running");
  EXPECT_EQ(Must(svc->getRun(ctx, "r2")).Status, "failed");
  EXPECT_EQ(Must(svc->getRun(ctx, "r3")).Error, "服务重启中断");
}

TEST_F(SyncServiceTest, ATaskOfAClosedRunWritesNothing) {
  // The task of a run closed at start, restored afterwards, leaves the run
  // as it was closed and the rows untouched.
  AddOrders(1, 2);
  auto t = Must(svc->CreateTarget(ctx, Target("full"), ""));
  SyncRun closed{.ID = "r-closed", .TargetID = t.ID, .Status = "running", .StartedAt = text::Now()};
  ASSERT_TRUE(db::Insert(ctx, db, closed));
  ASSERT_EQ(Must(svc->FailInterruptedRuns(ctx)), 1);
  // The payload carries the three fields the runner needs to go on with a run row that already
  // exists: target, run and who started it.
  task::Task job{.ID = "task-1", .Type = kSyncRunTask,
                 .Payload = json::Write(Json{{"target_id", t.ID}, {"run_id", "r-closed"}, {"triggered_by", "u"}})};
  auto out = svc->TaskRunner()(ctx, job, [](double, std::string_view) {});
  EXPECT_FALSE(out);
  auto run = Must(svc->getRun(ctx, "r-closed"));
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Error, "服务重启中断");
  // The row table was never created, so the runner stopped before any step that writes to the
  // dataset, not merely before the last one.
  EXPECT_FALSE(Must(dataset::rowTableExists(ctx, db, dataset::RowTableName(dataset::DatasetURI("ri.ds1")))));
}

// Every run empties and refills the same table. If two of them mixed, the table could end with
// more than the 200 source rows, up to 16 × 200 = 3200, or a run could fail on a lock; neither may
// happen, and the dataset's counter must also end at 200.
TEST_F(SyncServiceTest, SixteenFullRunsAtOnce) {
  AddOrders(1, 200);
  auto t = Must(svc->CreateTarget(ctx, Target("full"), ""));
  std::vector<std::thread> runs;
  std::mutex mu;
  std::vector<std::string> errors;
  for (int i = 0; i < 16; ++i)
    runs.emplace_back([&] {
      // Called outside the lock, so the runs really overlap; the mutex guards only the shared list
      // of errors.
      auto out = svc->RunSync(ctx, t.ID, "");
      std::lock_guard lock(mu);
      if (!out) errors.push_back(ErrorText(out.error()));
      else if (out->error) errors.push_back(ErrorText(out->error));
    });
  for (auto& r : runs) r.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << ": " << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(RowTableCount(), 200);
  for (const auto& r : Must(svc->ListRuns(ctx, t.ID, 0, 0))) EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(Must(datasets->Get(ctx, "ds1")).RowCount, 200);
}

// The order is the point: the run row is written, the target is deleted, and only then does the
// runner start. It has to close the run before it gives up, although it can no longer load the
// target.
TEST_F(SyncServiceTest, ATaskWhoseTargetIsGoneEndsItsRun) {
  // Deleted while its task waited in the queue: the run ends failed rather
  // than staying "running".
  auto t = Must(svc->CreateTarget(ctx, Target("full"), ""));
  SyncRun queued{.ID = "r-queued", .TargetID = t.ID, .Status = "running", .StartedAt = text::Now()};
  ASSERT_TRUE(db::Insert(ctx, db, queued));
  ASSERT_TRUE(svc->DeleteTarget(ctx, t.ID));
  task::Task job{.ID = "task-1", .Type = kSyncRunTask,
                 .Payload = json::Write(Json{{"target_id", t.ID}, {"run_id", "r-queued"}, {"triggered_by", "u"}})};
  auto out = svc->TaskRunner()(ctx, job, [](double, std::string_view) {});
  ASSERT_FALSE(out);
  auto run = Must(svc->getRun(ctx, "r-queued"));
  EXPECT_EQ(run.Status, "failed");
  // The stored text is the same as the one the runner returns, so the history and the task tell
  // the same story.
  EXPECT_EQ(run.Error, ErrorText(out.error()));
  EXPECT_TRUE(run.FinishedAt.has_value());
}

TEST_F(SyncServiceTest, AFailedRunIsStoredWithItsError) {
  auto t = Must(svc->CreateTarget(ctx, Target("full"), ""));
  // Dropping the table after the target was accepted moves the failure into the run itself. The
  // outer Result then succeeds and the error sits in out.error, with a failed run stored under
  // out.run.ID.
  ASSERT_TRUE(source->db().Exec(ctx, "DROP TABLE orders"));
  auto out = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_TRUE(out.error);
  auto run = Must(svc->getRun(ctx, out.run.ID));
  EXPECT_EQ(run.Status, "failed");
  EXPECT_FALSE(run.Error.empty());
}


// Notes the dataset id before it fails, so a test can tell a check that ran and failed from one
// that was never asked.
class failingQuality final : public QualityRunner {
 public:
  Status RunProfileByDataset(const ctx::Context&, const std::string& id) override {
    calls.push_back(id);
    return Fail(ierr::NewInvalidRequestError("profile broke"));
  }
  std::vector<std::string> calls;
};

// A dataset of type pipeline_output may start without a schema and takes over the columns its
// first run infers, in the order of the query: id, amount, note. Later runs keep that schema.
TEST_F(SyncServiceTest, RegisteredDatasetAdoptsTheInferredSchema) {
  AddOrders(1, 2);
  dataset::Dataset reg{.ID = "ds3", .RID = "ri.ds3", .URI = dataset::DatasetURI("ri.ds3"), .Name = "out",
                       .SourceType = "pipeline_output"};
  ASSERT_TRUE(db::Insert(ctx, db, reg));
  auto quality = std::make_shared<failingQuality>();
  svc->SetQualityRunner(quality);
  auto t = Must(svc->CreateTarget(ctx, Target("full", {{"dataset_id", "ds3"}}), ""));
  auto first = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(first.error) << Detail(first.error);
  // The quality failure leaves the run a success.
  EXPECT_EQ(first.run.Status, "success");
  EXPECT_EQ(quality->calls, (std::vector<std::string>{"ds3"}));
  auto adopted = dataset::ParseSchema(Must(datasets->Get(ctx, "ds3")));
  ASSERT_EQ(adopted.size(), 3u);
  EXPECT_EQ(adopted[0].Name, "id");
  AddOrders(3, 3);
  EXPECT_EQ(Must(svc->RunSync(ctx, t.ID, "")).run.RowsSynced, 3);
  EXPECT_EQ(dataset::ParseSchema(Must(datasets->Get(ctx, "ds3"))), adopted);
  // A plain dataset without a schema is a fault, not something to adopt.
  dataset::Dataset plain{.ID = "ds4", .RID = "ri.ds4", .URI = dataset::DatasetURI("ri.ds4"), .Name = "p",
                         .SourceType = "upload"};
  ASSERT_TRUE(db::Insert(ctx, db, plain));
  auto t4 = Must(svc->CreateTarget(ctx, Target("full", {{"dataset_id", "ds4"}}), ""));
  // The same empty schema on an "upload" dataset is refused while the run is under way, so the
  // refusal is in refused.error and a failed run is stored.
  auto refused = Must(svc->RunSync(ctx, t4.ID, ""));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(Detail(refused.error), "INVALID_REQUEST 400 目标数据集 schema 为空，数据异常: ds4");
  EXPECT_EQ(Must(svc->getRun(ctx, refused.run.ID)).Status, "failed");
}

// A time watermark compares in the source's own terms: a row updated an
// hour after the mark is fetched, and the mark's own row is not fetched
// again, whichever database the source is and however it stores times.
class SyncTimeWatermarkTest : public SyncServiceTest, public ::testing::WithParamInterface<db::Dialect> {};

// Three runs per database: the first stores the mark, the second must find the row one hour later,
// and the third must find nothing. The fraction has to survive in the mark: cut to 20:17:32, it
// would lie below its own row at .958585, which would be read again.
TEST_P(SyncTimeWatermarkTest, ARowNewerThanATimeMarkIsFetched) {
  VT_TEST_DB(src, GetParam());
  struct Shape {
    const char* type;
    const char* first;
    const char* later;
  };
  // SQLite keeps the text as written; the others their own time types.
  const Shape shape = GetParam() == db::Dialect::SQLite
                          ? Shape{"DATETIME", "2026-12-29 20:17:32.958585533+00:00", "2026-12-29 21:17:32.958585533+00:00"}
                      : GetParam() == db::Dialect::MySQL
                          ? Shape{"DATETIME(6)", "2026-12-29 20:17:32.958585", "2026-12-29 21:17:32.958585"}
                          : Shape{"timestamptz", "2026-12-29 20:17:32.958585+00", "2026-12-29 21:17:32.958585+00"};
  ASSERT_TRUE(src.db().Exec(ctx, std::string("CREATE TABLE events (id INTEGER, at ") + shape.type + ")"));
  ASSERT_TRUE(src.db().Exec(ctx, std::string("INSERT INTO events VALUES (1, '") + shape.first + "')"));
  const std::string url = src.url();
  const db::Dialect d = GetParam();
  // Replaces the fixture's service with one that reads src and keeps the same datasets and
  // scheduler. The provider does not look at the source id, since src is the only source here.
  svc = NewSyncService(db, datasets,
                       [url, d](const ctx::Context&, const std::string&) -> Result<connector::ConnectorPtr> {
                         return connector::CreateConnector(connector::SourceForTestURL(url, d));
                       },
                       sched);
  auto t = Must(svc->CreateTarget(
      ctx,
      Target("incremental", {{"source_ref", {{"ds_id", "7"}, {"query", "SELECT id, at FROM events"}, {"watermark_col", "at"}}},
                             {"field_map", {{"id", "id"}}}}),
      ""));
  auto first = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(first.error) << Detail(first.error);
  EXPECT_EQ(first.run.RowsSynced, 1);
  const std::string mark = Must(svc->GetTarget(ctx, t.ID)).WatermarkValue;
  EXPECT_FALSE(mark.empty());
  ASSERT_TRUE(src.db().Exec(ctx, std::string("INSERT INTO events VALUES (2, '") + shape.later + "')"));
  auto second = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(second.error) << Detail(second.error);
  EXPECT_EQ(second.run.RowsSynced, 1) << "mark " << mark;
  auto third = Must(svc->RunSync(ctx, t.ID, ""));
  ASSERT_FALSE(third.error) << Detail(third.error);
  EXPECT_EQ(third.run.RowsSynced, 0) << "mark " << Must(svc->GetTarget(ctx, t.ID)).WatermarkValue;
}

VT_INSTANTIATE_DIALECTS(SyncTimeWatermarkTest);

// A MySQL TIMESTAMP reads in the session's UTC and shows in the machine's
// zone: the mark is bound as the session reads it, whatever that zone is.
TEST_F(SyncServiceTest, AMySQLTimestampMarkIsBoundInTheSessionsZone) {
  VT_TEST_DB(src, db::Dialect::MySQL);
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. From then on old_tz serves
  // only to tell whether TZ was set at all.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Puts the zone back in a destructor because a failed ASSERT returns from the test early, and
  // the zone belongs to the whole process and would leak into the tests that follow.
  struct restore {
    const char* had;
    std::string value;
    ~restore() {
      if (had) setenv("TZ", value.c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } restore_tz{old_tz, saved};
  int id = 0;  // the types write to one dataset
  // A DATETIME keeps its wall clock.
  for (const std::string type : {"TIMESTAMP(6) NULL", "DATETIME(6)"}) {
    ASSERT_TRUE(src.db().Exec(ctx, "DROP TABLE IF EXISTS events"));
    ASSERT_TRUE(src.db().Exec(ctx, "CREATE TABLE events (id INTEGER, at " + type + ")"));
    // The counter runs on across the types: TIMESTAMP gets ids 1 and 2, DATETIME gets 3 and 4, so
    // no row repeats an id already in the dataset.
    ASSERT_TRUE(src.db().Exec(ctx, "INSERT INTO events VALUES (?, '2026-12-29 20:00:00.250000')", {++id}));
    const std::string url = src.url();
    svc = NewSyncService(db, datasets,
                         [url](const ctx::Context&, const std::string&) -> Result<connector::ConnectorPtr> {
                           return connector::CreateConnector(connector::SourceForTestURL(url, db::Dialect::MySQL));
                         },
                         sched);
    auto t = Must(svc->CreateTarget(
        ctx,
        Target("incremental", {{"name", type},
                               {"source_ref", {{"ds_id", "7"}, {"query", "SELECT id, at FROM events"}, {"watermark_col", "at"}}},
                               {"field_map", {{"id", "id"}}}}),
        ""));
    ASSERT_EQ(Must(svc->RunSync(ctx, t.ID, "")).run.RowsSynced, 1);
    ASSERT_TRUE(src.db().Exec(ctx, "INSERT INTO events VALUES (?, '2026-12-29 21:00:00.250000')", {++id}));
    auto second = Must(svc->RunSync(ctx, t.ID, ""));
    ASSERT_FALSE(second.error) << Detail(second.error);
    EXPECT_EQ(second.run.RowsSynced, 1) << type << " mark " << Must(svc->GetTarget(ctx, t.ID)).WatermarkValue;
    auto third = Must(svc->RunSync(ctx, t.ID, ""));
    ASSERT_FALSE(third.error) << Detail(third.error);
    EXPECT_EQ(third.run.RowsSynced, 0) << type << " mark " << Must(svc->GetTarget(ctx, t.ID)).WatermarkValue;
  }
}

// A SQLite source may hold its time texts in several layouts and zones: a
// row later than the mark is fetched whatever layout it and the first
// stored value have, and the mark's own row is not fetched again.
TEST_F(SyncServiceTest, ATimeMarkComparesAsAnInstantOverMixedLayouts) {
  struct Case {
    const char* first;
    const char* later;
  };
  const Case cases[] = {
      {"2026-12-29T20:00:00Z", "2026-12-29 21:00:00+00:00"},
      {"2026-12-29 20:00:00+08:00", "2026-12-29 13:00:00+00:00"},
      {"2026-12-29T20:00:00.5", "2026-12-29 20:00:00.75"},
  };
  int id = 0;  // the cases write to one dataset
  for (const Case& c : cases) {
    // Every case gets a source of its own, so one layout cannot influence how the next is read;
    // the dataset is shared, hence the running ids.
    VT_TEST_DB(src, db::Dialect::SQLite);
    ASSERT_TRUE(src.db().Exec(ctx, "CREATE TABLE events (id INTEGER, at DATETIME)"));
    ASSERT_TRUE(src.db().Exec(ctx, "INSERT INTO events VALUES (?, ?)", {++id, std::string(c.first)}));
    const std::string url = src.url();
    svc = NewSyncService(db, datasets,
                         [url](const ctx::Context&, const std::string&) -> Result<connector::ConnectorPtr> {
                           return connector::CreateConnector(connector::SourceForTestURL(url, db::Dialect::SQLite));
                         },
                         sched);
    auto t = Must(svc->CreateTarget(
        ctx,
        Target("incremental",
               {{"name", std::string("mixed ") + c.later},
                {"source_ref", {{"ds_id", "7"}, {"query", "SELECT id, at FROM events"}, {"watermark_col", "at"}}},
                {"field_map", {{"id", "id"}}}}),
        ""));
    ASSERT_EQ(Must(svc->RunSync(ctx, t.ID, "")).run.RowsSynced, 1) << c.first;
    ASSERT_TRUE(src.db().Exec(ctx, "INSERT INTO events VALUES (?, ?)", {++id, std::string(c.later)}));
    auto second = Must(svc->RunSync(ctx, t.ID, ""));
    ASSERT_FALSE(second.error) << Detail(second.error);
    EXPECT_EQ(second.run.RowsSynced, 1) << c.first << " then " << c.later;
    auto third = Must(svc->RunSync(ctx, t.ID, ""));
    ASSERT_FALSE(third.error) << Detail(third.error);
    EXPECT_EQ(third.run.RowsSynced, 0) << c.first << " then " << c.later << ", mark "
                                       << Must(svc->GetTarget(ctx, t.ID)).WatermarkValue;
  }
}

}  // namespace
}  // namespace vantri::caldrin::sync
