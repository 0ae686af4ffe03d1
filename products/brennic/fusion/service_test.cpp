#include "products/brennic/fusion/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/task/manager.h"
#include "products/brennic/fusion/entities.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::brennic::fusion {
namespace {

namespace fs = std::filesystem;
using vantri::testing::Eventually;
using vantri::testing::Must;

class RecordingEvents : public EventPublisher {
 public:
  Status Publish(const ctx::Context&, const Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return {};
  }
  std::vector<Event> Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
};

class FakeMapping : public GraphMappingHook {
 public:
  bool HasEnabledMapping(const ctx::Context&, uint64_t) override { return enabled; }
  Result<std::optional<Json>> AfterIngest(const ctx::Context&, uint64_t, uint64_t batch_id,
                                          const Reporter& reporter) override {
    calls.push_back(batch_id);
    if (reporter) reporter(0.5, "half");
    if (fail) return Fail(NewError("no such table: emp"));
    if (!enabled) return std::optional<Json>();
    return std::optional<Json>(Json{{"nodes_imported", 3}, {"edges_created", 2}, {"edges_skipped", 1}});
  }
  bool enabled = true;
  bool fail = false;
  std::vector<uint64_t> calls;
};

// A task manager whose one worker waits until Open(): what is submitted
// meanwhile stays queued.
struct GatedTasks {
  explicit GatedTasks(const db::Database& db) : tasks(task::NewManager(db, "brennic", {}, 1)) {
    auto blocker = tasks->Submit(ctx::Background(), "gate", Json::object(), "test",
                                 [this](const ctx::Context&, const task::Task&,
                                        const task::ReportFunc&) -> Result<std::optional<Json>> {
                                   gate.wait();
                                   return std::optional<Json>();
                                 });
    EXPECT_TRUE(blocker);
  }
  ~GatedTasks() {
    Open();
    tasks->Stop(ctx::Background().WithTimeout(std::chrono::seconds(5)));
  }
  void Open() {
    if (!opened) gate.count_down();
    opened = true;
  }
  std::shared_ptr<task::Manager> tasks;
  std::latch gate{1};
  bool opened = false;
};

class FusionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BRENNIC_IMPORT_DIRS");
    ::unsetenv("BRENNIC_DB_HOSTS");
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    ASSERT_TRUE(task::AutoMigrate(c, db()));
    dir_ = fs::temp_directory_path() / ("brennic-fusion-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The test's files are the import folder.
    ::setenv("BRENNIC_IMPORT_DIRS", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRENNIC_IMPORT_DIRS");
    fs::remove_all(dir_);
  }

  const db::Database& db() const { return tdb_->db(); }

  std::shared_ptr<FusionService> service(FusionOptions o = {}) {
    if (o.master_key.empty() && with_key) o.master_key = crypto::DeriveMasterKey("fusion-test-signing-key-0123");
    return NewFusionService(db(), events, std::move(o));
  }

  static CreateSourceRequest manual(std::string name, int n, MappingConfig m = {.NodeType = "person", .IDField = "id"}) {
    ConnectionConfig conn;
    for (int i = 0; i < n; ++i) conn.Records.push_back(Json{{"id", "p" + std::to_string(i)}, {"name", "n"}});
    return {.Name = std::move(name), .SourceType = "manual", .Connection = conn, .Mapping = m};
  }

  int64_t countEntities(uint64_t source) {
    return Must(db::Count<FusedEntity>(c, db(), "source_id = ?", {source}));
  }

  // Every progress message until the queue closes.
  static std::vector<ProgressEvent> drain(ProgressQueue& q) {
    std::vector<ProgressEvent> out;
    std::stop_source never;
    while (auto ev = q.Pop(never.get_token())) out.push_back(*ev);
    return out;
  }

  IngestionBatch waitDone(FusionService& svc, uint64_t batch) {
    IngestionBatch b;
    EXPECT_TRUE(Eventually([&] {
      b = Must(svc.GetBatch(c, batch));
      return b.Status != "running";
    }));
    return b;
  }

  ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb_;
  fs::path dir_;
  bool with_key = true;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(FusionServiceTest, CreateChecksInOrder) {
  auto svc = service();
  ASSERT_TRUE(svc->CreateSource(c, manual(" taken ", 1)));
  const MappingConfig node{.NodeType = "person", .IDField = "id"};
  const struct {
    CreateSourceRequest req;
    std::string code, detail;
  } cases[] = {
      {{.Name = "  ", .SourceType = "manual"}, "VALIDATION_ERROR", "数据源 name 不能为空"},
      {{.Name = "a", .SourceType = "csv"}, "VALIDATION_ERROR",
       "不支持的 source_type \"csv\"（合法值：file_csv/file_json/database/manual）"},
      {{.Name = "a", .SourceType = "manual", .Connection = ConnectionConfig{}}, "BRENNIC_MAPPING_INVALID",
       "mapping_config 不能为空"},
      {{.Name = "a", .SourceType = "manual", .Mapping = MappingConfig{.EdgeType = "pays", .SourceField = "s"}},
       "BRENNIC_MAPPING_INVALID", "边型映射 edge_type=\"pays\" 需配置 source_field 与 target_field"},
      {{.Name = "a", .SourceType = "manual", .Mapping = MappingConfig{.NodeType = "p"}}, "BRENNIC_MAPPING_INVALID",
       "节点型映射 node_type=\"p\" 需配置 id_field"},
      {{.Name = "a", .SourceType = "manual", .Mapping = node}, "VALIDATION_ERROR", "connection_config 不能为空"},
      {{.Name = "a", .SourceType = "database", .Connection = ConnectionConfig{.Query = "SELECT 1"}, .Mapping = node},
       "VALIDATION_ERROR", "database 源需配置 connection_config.connector_type"},
      {{.Name = "a",
        .SourceType = "database",
        .Connection = ConnectionConfig{.ConnectorType = "sqlite", .Query = "SELECT 1;"},
        .Mapping = node},
       "VALIDATION_ERROR", "database 源 query 不允许多语句（检测到分号）"},
      {{.Name = "a", .SourceType = "file_csv", .Connection = ConnectionConfig{}, .Mapping = node}, "VALIDATION_ERROR",
       "file_csv 源需配置 connection_config.path"},
      {{.Name = "taken", .SourceType = "manual", .Connection = ConnectionConfig{}, .Mapping = node},
       "DUPLICATE_ENTRY", "数据源 \"taken\" 已存在"},
      {{.Name = "a", .SourceType = "manual", .Connection = ConnectionConfig{}, .Mapping = node, .Status = "on"},
       "VALIDATION_ERROR", "不支持的 status \"on\"（合法值：active/disabled）"},
  };
  for (const auto& tc : cases) {
    auto id = svc->CreateSource(c, tc.req);
    ASSERT_FALSE(id) << tc.detail;
    auto q = ierr::AsQuendel(id.error());
    ASSERT_TRUE(q) << ErrorText(id.error());
    EXPECT_EQ(q->Code, tc.code) << tc.detail;
    EXPECT_EQ(q->Detail, tc.detail);
  }
  EXPECT_EQ(Must(svc->ListSources(c)).size(), 1u);
  EXPECT_EQ(Must(svc->ListSources(c))[0].Name, "taken");
}

TEST_F(FusionServiceTest, PasswordsAreSealedMaskedAndKept) {
  std::vector<std::string> passwords_sent;
  auto svc = service({.connector_factory = [&](const domain::DataSource& ds) -> Result<connector::ConnectorPtr> {
    passwords_sent.push_back(ds.ConnectionConfig.Password);
    return Fail(NewError("no server here"));
  }});
  ConnectionConfig conn{.ConnectorType = "postgresql", .Host = "db.example", .Port = 5432, .User = "u",
                        .Password = "s3cret", .Database = "crm", .Query = "SELECT id FROM people"};
  CreateSourceRequest req{.Name = "crm", .SourceType = "database", .Connection = conn,
                          .Mapping = MappingConfig{.NodeType = "person", .IDField = "id"}};
  const uint64_t id = Must(svc->CreateSource(c, req));
  auto stored = [&] { return Must(db::First<IngestionSource>(c, db(), "id = ?", {id}))->ConnectionConfig.String(); };
  auto exec_password = [&] { return Must(svc->GetSourceForExec(c, id)).connection.Password; };
  EXPECT_EQ(stored().find("s3cret"), std::string::npos);
  EXPECT_EQ(exec_password(), "s3cret");
  const Json shown = Must(svc->GetSource(c, id)).ConnectionConfig.Document();
  EXPECT_FALSE(shown.contains("password"));
  EXPECT_EQ(shown["password_set"], true);
  EXPECT_EQ(Must(svc->ListSources(c))[0].ConnectionConfig.Document(), shown);

  // The masked read sent back keeps the password; so does an update
  // without connection settings.
  UpdateSourceRequest back{.Connection = Must(ConnectionConfigFromJson(shown))};
  ASSERT_TRUE(svc->UpdateSource(c, id, back));
  EXPECT_EQ(exec_password(), "s3cret");
  ASSERT_TRUE(svc->UpdateSource(c, id, {.DisplayName = "CRM"}));
  EXPECT_EQ(exec_password(), "s3cret");
  // Kept only for its own server. Settings replace the stored ones
  // whole, so a blank host or port names the connector's default server.
  struct Move {
    std::string host;
    int64_t port;
  } moves[] = {{"elsewhere.example", 5432}, {"db.example", 6543}, {"", 5432}, {"db.example", 0}};
  for (const auto& m : moves) {
    auto moved = Must(ConnectionConfigFromJson(shown));
    moved.Host = m.host;
    moved.Port = m.port;
    auto refused = svc->UpdateSource(c, id, {.Connection = moved});
    ASSERT_FALSE(refused) << m.host << ":" << m.port;
    EXPECT_EQ(ierr::AsQuendel(refused.error())->Status, 422);
    EXPECT_EQ(exec_password(), "s3cret");
    EXPECT_EQ(Must(svc->GetSourceForExec(c, id)).connection.Host, "db.example");
    EXPECT_EQ(Must(svc->GetSourceForExec(c, id)).connection.Port, 5432);
  }
  // The run hands the decrypted password to the connector.
  EXPECT_FALSE(svc->Ingest(c, id, "t"));
  EXPECT_EQ(passwords_sent, std::vector<std::string>{"s3cret"});

  // Settings without a password and without password_set remove it; a
  // blank password is neither sealed nor reported.
  conn.Password = "   ";
  ASSERT_TRUE(svc->UpdateSource(c, id, {.Connection = conn}));
  EXPECT_EQ(exec_password(), "   ");
  EXPECT_FALSE(Must(svc->GetSource(c, id)).ConnectionConfig.Document().contains("password_set"));
  conn.Password.clear();
  ASSERT_TRUE(svc->UpdateSource(c, id, {.Connection = conn}));
  EXPECT_EQ(exec_password(), "");
}

TEST_F(FusionServiceTest, NoUsableKeyRefusesPasswordsAndForeignCiphertextIsNeverSent) {
  CreateSourceRequest req{.Name = "crm",
                          .SourceType = "database",
                          .Connection = ConnectionConfig{.ConnectorType = "postgresql", .Host = "h", .Password = "pw",
                                                         .Query = "SELECT 1 AS id"},
                          .Mapping = MappingConfig{.NodeType = "person", .IDField = "id"}};
  with_key = false;
  auto keyless = service();
  auto refused = keyless->CreateSource(c, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ierr::AsQuendel(refused.error())->Status, 422);
  EXPECT_TRUE(Must(keyless->ListSources(c)).empty());

  with_key = true;
  const uint64_t id = Must(service()->CreateSource(c, req));
  bool connected = false;
  auto other = service({.master_key = crypto::DeriveMasterKey("another-signing-key-456789"),
                        .connector_factory = [&](const domain::DataSource&) -> Result<connector::ConnectorPtr> {
                          connected = true;
                          return Fail(NewError("unreachable"));
                        }});
  auto run = other->Ingest(c, id, "t");
  ASSERT_FALSE(run);
  EXPECT_FALSE(connected);
  auto b = Must(other->ListBatches(c, id))[0];
  EXPECT_EQ(b.Status, "failed");
  EXPECT_NE(b.ErrorLog.String().find("BRENNIC_MAPPING_INVALID: 数据源 \\\"crm\\\" 连接配置: 连接密码无法解密"),
            std::string::npos)
      << b.ErrorLog.String();
}

TEST_F(FusionServiceTest, ThePlatformDatabaseIsNoSource) {
  const std::string platform_file = tdb_->url().substr(std::string("sqlite://").size());
  auto policy = std::make_shared<datasource::TargetPolicy>();
  policy->platform_sqlite_file = fs::canonical(platform_file);
  policy->sqlite_dirs = {fs::canonical(fs::path(platform_file).parent_path()), fs::canonical(dir_)};
  ConnectionConfig conn{.ConnectorType = "sqlite", .Database = platform_file, .Query = "SELECT id FROM users"};
  CreateSourceRequest req{.Name = "self", .SourceType = "database", .Connection = conn,
                          .Mapping = MappingConfig{.NodeType = "user", .IDField = "id"}};
  auto guarded = service({.target_policy = policy});
  auto refused = guarded->CreateSource(c, req);
  ASSERT_FALSE(refused);
  auto q = ierr::AsQuendel(refused.error());
  EXPECT_EQ(q->Code, "VALIDATION_ERROR");
  EXPECT_EQ(q->Status, 422);

  // Stored by a service without the policy, it is refused at update and
  // at the read.
  const uint64_t id = Must(service()->CreateSource(c, req));
  auto update = guarded->UpdateSource(c, id, {.Connection = conn});
  ASSERT_FALSE(update);
  EXPECT_EQ(ierr::AsQuendel(update.error())->Detail, q->Detail);
  ASSERT_FALSE(guarded->Ingest(c, id, "t"));
  EXPECT_EQ(countEntities(id), 0);
  EXPECT_NE(Must(guarded->ListBatches(c, id))[0].ErrorLog.String().find("创建连接器"), std::string::npos);
}

TEST_F(FusionServiceTest, DatabaseQueriesRunReadOnly) {
  const std::string file = (dir_ / "crm.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, nick TEXT);"
                         "INSERT INTO people VALUES (1,'Ann',NULL),(2,'Bo','b'),(3,'Cy','c');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto svc = service();
  auto source = [&](std::string name, std::string query) {
    return Must(svc->CreateSource(
        c, {.Name = std::move(name),
            .SourceType = "database",
            .Connection = ConnectionConfig{.ConnectorType = "sqlite", .Database = file, .Query = std::move(query)},
            .Mapping = MappingConfig{.NodeType = "person", .IDField = "id", .PropertyFields = {"name", "nick"}}}));
  };
  const uint64_t read = source("people", "SELECT id, name, nick FROM people");
  auto batch = Must(svc->Ingest(c, read, "t"));
  EXPECT_EQ(batch.Status, "success");
  EXPECT_EQ(batch.ImportedRecords, 3);
  auto ann = Must(ListFusedEntities(c, db(), {.SourceID = read}))[0];
  EXPECT_EQ(ann.ExternalID, "1");
  EXPECT_EQ(ann.Properties.String(), R"({"name":"Ann","nick":null})");

  // A statement that passes the lexical check but writes fails in the
  // database itself.
  const uint64_t write = source("sneaky", "WITH x AS (SELECT 1) DELETE FROM people");
  ASSERT_FALSE(svc->Ingest(c, write, "t"));
  EXPECT_EQ(Must(svc->ListBatches(c, write))[0].Status, "failed");
  int rows = 0;
  sqlite3_exec(
      raw, "SELECT count(*) FROM people",
      [](void* out, int, char** v, char**) {
        *static_cast<int*>(out) = std::atoi(v[0]);
        return 0;
      },
      &rows, nullptr);
  EXPECT_EQ(rows, 3);

  // The library's pointers stay out of reach of a source's query.
  const uint64_t leak = source("leak", "SELECT hex(fts3_tokenizer('simple')) AS id, 'x' AS name, 'y' AS nick");
  ASSERT_FALSE(svc->Ingest(c, leak, "t"));
  const auto leaked = Must(svc->ListBatches(c, leak))[0];
  EXPECT_EQ(leaked.Status, "failed");
  EXPECT_NE(leaked.ErrorLog.String().find("not authorized"), std::string::npos) << leaked.ErrorLog.String();
  EXPECT_EQ(countEntities(leak), 0);
  sqlite3_close(raw);
}

TEST_F(FusionServiceTest, BackgroundRunReportsEachChunkAndAgainAddsNothing) {
  GatedTasks gated(db());
  auto svc = service({.task_manager = gated.tasks});
  const uint64_t id = Must(svc->CreateSource(c, manual("people", 1200)));
  auto first = Must(svc->IngestAsync(c, id, "u-1"));
  EXPECT_EQ(first.Status, "running");
  auto q = Must(svc->SubscribeProgress(c, first.ID));
  gated.Open();
  const std::vector<ProgressEvent> want = {
      {first.ID, 500, 1200, "running"},
      {first.ID, 1000, 1200, "running"},
      {first.ID, 1200, 1200, "running"},
      {first.ID, 1200, 1200, "completed"},
  };
  EXPECT_EQ(drain(*q), want);
  auto done = waitDone(*svc, first.ID);
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.CreatedBy, "u-1");
  EXPECT_EQ(done.ResumeOffset, 1200);
  EXPECT_EQ(countEntities(id), 1200);
  auto t = Must(gated.tasks->List(c, "", 10, 0));
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].Type, "fusion_ingest");
  EXPECT_TRUE(Eventually([&] { return Must(gated.tasks->Get(c, t[0].ID)).Status == "success"; }));

  auto second = Must(svc->IngestAsync(c, id, "u-1"));
  EXPECT_EQ(waitDone(*svc, second.ID).Status, "success");
  EXPECT_EQ(countEntities(id), 1200);
  EXPECT_EQ(Must(db::Count<FusedEntity>(c, db(), "batch_id = ? AND status = ?", {second.ID, "pending"})), 1200);
  // The completion event follows the batch's final save.
  std::vector<Event> evs;
  EXPECT_TRUE(Eventually([&] {
    evs = events->Snapshot();
    return evs.size() >= 2;
  }));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Topic, "ingestion.batch.completed");
  EXPECT_EQ(evs[0].Payload, (Json{{"batch_id", first.ID}, {"source_id", id}, {"source_name", "people"},
                                  {"status", "success"}, {"total_records", 1200}, {"imported_records", 1200},
                                  {"failed_records", 0}}));
}

TEST_F(FusionServiceTest, OneRunPerSourceAndAnUnstartedTaskLetsGo) {
  GatedTasks gated(db());
  auto svc = service({.task_manager = gated.tasks});
  const uint64_t id = Must(svc->CreateSource(c, manual("people", 3)));
  auto first = Must(svc->IngestAsync(c, id, "u"));
  auto busy = svc->IngestAsync(c, id, "u");
  ASSERT_FALSE(busy);
  EXPECT_EQ(ierr::AsQuendel(busy.error())->Code, "BRENNIC_INGESTION_BUSY");
  EXPECT_EQ(ierr::AsQuendel(busy.error())->Detail, "同一数据源并发导入中");

  // The queued task is cancelled before its runner starts: the source is
  // free again and its batch failed.
  auto queued = Must(gated.tasks->List(c, "queued", 10, 0));
  std::erase_if(queued, [](const task::Task& t) { return t.Type != "fusion_ingest"; });
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(gated.tasks->Cancel(c, queued[0].ID));
  auto again = svc->IngestAsync(c, id, "u");
  ASSERT_TRUE(again) << ErrorText(again.error());
  auto stale = Must(svc->GetBatch(c, first.ID));
  EXPECT_EQ(stale.Status, "failed");
  EXPECT_NE(stale.ErrorLog.String().find("导入任务未执行即结束"), std::string::npos);
  gated.Open();
  EXPECT_EQ(waitDone(*svc, again->ID).Status, "success");
}

TEST_F(FusionServiceTest, StrictCleaningFailureKeepsTheCommittedChunks) {
  auto svc = service();
  auto req = manual("people", 1200);
  req.Connection->Records[700]["f"] = "x";
  CleaningRule bad{.Type = "regex_replace", .Field = "f", .Pattern = "("};
  req.Cleaning = CleaningConfig{.Rules = {bad}, .ErrorStrategy = "strict"};
  const uint64_t id = Must(svc->CreateSource(c, req));
  ASSERT_FALSE(svc->Ingest(c, id, "t"));
  auto b = Must(svc->ListBatches(c, id))[0];
  EXPECT_EQ(b.Status, "failed");
  EXPECT_EQ(b.ResumeOffset, 500);
  EXPECT_EQ(b.ImportedRecords, 500);
  EXPECT_EQ(b.ErrorLog.Document(),
            Json::array({"清洗规则[0](regex_replace) 失败: 正则 \"(\" 编译失败: missing ): ("}));
  EXPECT_EQ(countEntities(id), 500);
  EXPECT_TRUE(events->Snapshot().empty());
}

TEST_F(FusionServiceTest, PauseKeepsCountsAndResumeFinishes) {
  // 1,500 good rows and 3 that do not parse; two records fail to map.
  std::ofstream csv(dir_ / "people.csv");
  csv << "id,name\n";
  for (int i = 0; i < 1500; ++i) {
    csv << (i == 10 || i == 600 ? "" : "p" + std::to_string(i)) << ",n\n";
    if (i == 20 || i == 900 || i == 1400) csv << "x,\"broken\"tail\n";
  }
  csv.close();
  std::shared_ptr<FusionService> svc;
  svc = service({.after_chunk = [&svc, this](uint64_t batch, int64_t offset) {
    if (offset == 1000) {
      EXPECT_TRUE(svc->PauseBatch(c, batch));
    }
  }});
  CleaningRule trim{.Type = "trim", .Field = "name"};
  CleaningRule unknown{.Type = "shout", .Field = "name"};
  const uint64_t id = Must(svc->CreateSource(
      c, {.Name = "people",
          .SourceType = "file_csv",
          .Connection = ConnectionConfig{.Path = (dir_ / "people.csv").string()},
          .Mapping = MappingConfig{.NodeType = "person", .IDField = "id"},
          .Cleaning = CleaningConfig{.Rules = {trim, unknown}, .ErrorStrategy = "tolerant"}}));
  auto batch = Must(svc->IngestAsync(c, id, "u"));
  auto paused = waitDone(*svc, batch.ID);
  ASSERT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.ResumeOffset, 1000);
  EXPECT_EQ(paused.ImportedRecords, 998);
  EXPECT_TRUE(paused.PausedAt);

  auto blocked = svc->IngestAsync(c, id, "u");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(ierr::AsQuendel(blocked.error())->Detail,
            "数据源 \"people\" 存在 paused 批次，请先恢复（resume）完成后再运行");
  auto again = svc->PauseBatch(c, batch.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(ierr::AsQuendel(again.error())->Detail,
            fmt::format("批次 {} 当前状态 paused，仅 running 可暂停", batch.ID));

  ASSERT_TRUE(svc->ResumeBatch(c, batch.ID));
  auto done = waitDone(*svc, batch.ID);
  EXPECT_EQ(done.Status, "partial");
  EXPECT_EQ(done.TotalRecords, 1503);
  EXPECT_EQ(done.ImportedRecords, 1498);
  EXPECT_EQ(done.FailedRecords, 5);  // the bad rows once, and the two records
  EXPECT_FALSE(done.PausedAt);
  EXPECT_EQ(done.ErrorLog.Document(),
            Json::array({"3 条坏行（解析失败）", "record[10] 映射失败: 节点映射 id_field=\"id\" 为空",
                         "record[100] 映射失败: 节点映射 id_field=\"id\" 为空", "1500 条清洗警告（tolerant 策略）"}));
  EXPECT_EQ(countEntities(id), 1498);
  auto resume = svc->ResumeBatch(c, batch.ID);
  ASSERT_FALSE(resume);
  EXPECT_EQ(ierr::AsQuendel(resume.error())->Status, 400);
}

// Two resumes of one paused batch: one runs it, the other is refused,
// whichever order they reach the service in.
TEST_F(FusionServiceTest, TwoResumesRunTheBatchOnce) {
  std::mutex mu;
  std::map<uint64_t, int> finishing;  // runs of the last chunk, by batch
  std::atomic<bool> pause{false};
  std::shared_ptr<FusionService> svc;
  svc = service({.after_chunk = [&](uint64_t batch, int64_t offset) {
    if (offset == 500 && pause.exchange(false)) {
      EXPECT_TRUE(svc->PauseBatch(c, batch));
    }
    std::lock_guard lock(mu);
    if (offset == 1000) ++finishing[batch];
  }});
  for (int round = 0; round < 8; ++round) {
    const uint64_t id = Must(svc->CreateSource(c, manual("twice" + std::to_string(round), 1000)));
    pause = true;
    auto batch = Must(svc->IngestAsync(c, id, "u"));
    ASSERT_EQ(waitDone(*svc, batch.ID).Status, "paused");
    std::latch start(2);
    Status got[2];
    std::thread resumes[2];
    for (int k = 0; k < 2; ++k) {
      resumes[k] = std::thread([&, k] {
        start.arrive_and_wait();
        got[k] = svc->ResumeBatch(c, batch.ID);
      });
    }
    for (auto& t : resumes) t.join();
    EXPECT_NE(static_cast<bool>(got[0]), static_cast<bool>(got[1])) << round;
    EXPECT_EQ(waitDone(*svc, batch.ID).Status, "success");
    // A second run, had there been one, ends before the source is free.
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(svc->Ingest(c, id, "u")); }));
    std::lock_guard lock(mu);
    EXPECT_EQ(finishing[batch.ID], 1) << round;
  }
}

TEST_F(FusionServiceTest, GraphMappingFollowsTheBatch) {
  for (bool fail : {false, true}) {
    GatedTasks gated(db());
    auto mapping = std::make_shared<FakeMapping>();
    mapping->fail = fail;
    auto svc = service({.task_manager = gated.tasks});
    svc->SetGraphMapping(mapping);
    const uint64_t id = Must(svc->CreateSource(c, manual(fail ? "b" : "a", 600)));
    auto batch = Must(svc->IngestAsync(c, id, "u"));
    auto q = Must(svc->SubscribeProgress(c, batch.ID));
    gated.Open();
    // The final message waits for the mapping and tells its outcome.
    const std::vector<ProgressEvent> want = {
        {batch.ID, 500, 600, "running"},
        {batch.ID, 600, 600, "running"},
        {batch.ID, 600, 600, fail ? "failed" : "completed"},
    };
    EXPECT_EQ(drain(*q), want) << fail;
    auto done = waitDone(*svc, batch.ID);
    EXPECT_EQ(mapping->calls, std::vector<uint64_t>{batch.ID});
    EXPECT_EQ(countEntities(id), 600);
    auto tasks = Must(gated.tasks->List(c, "", 10, 0));
    ASSERT_EQ(tasks[0].Type, "fusion_ingest");
    ASSERT_TRUE(Eventually([&] { return Must(gated.tasks->Get(c, tasks[0].ID)).FinishedAt.has_value(); }));
    auto t = Must(gated.tasks->Get(c, tasks[0].ID));
    if (fail) {
      EXPECT_EQ(done.Status, "failed");
      EXPECT_EQ(done.ErrorLog.Document(),
                Json::array({"图谱化失败（导入数据已保留，可修复映射后经 map-to-graph 重跑）: no such table: emp"}));
      EXPECT_EQ(t.Status, "failed");
    } else {
      EXPECT_EQ(done.Status, "success");
      EXPECT_EQ(t.Status, "success");
      auto result = Must(json::Parse(*t.Result));
      EXPECT_EQ(result["graph_mapping"]["edges_created"], 2);
      EXPECT_EQ(result["imported"], 600);
      EXPECT_EQ(result["triggered_by"], "u");
    }
  }
  // The completed event went out before each mapping, with the status then.
  auto evs = events->Snapshot();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Payload["status"], "success");
}

TEST_F(FusionServiceTest, OutcomesOfSmallRuns) {
  auto svc = service();
  const uint64_t empty = Must(svc->CreateSource(c, manual("empty", 0)));
  auto e = Must(svc->Ingest(c, empty, ""));
  EXPECT_EQ(e.Status, "success");
  EXPECT_EQ(e.TotalRecords, 0);
  EXPECT_TRUE(e.Quality.Empty());
  EXPECT_EQ(e.CreatedBy, "manual");

  auto req = manual("unmappable", 3, {.NodeType = "person", .IDField = "missing"});
  const uint64_t none = Must(svc->CreateSource(c, req));
  auto n = Must(svc->Ingest(c, none, "t"));
  EXPECT_EQ(n.Status, "failed");
  EXPECT_EQ(n.FailedRecords, 3);
  EXPECT_EQ(ToJson(n)["quality"]["detail"][0]["column"], "id");
  ASSERT_EQ(events->Snapshot().size(), 1u);  // the empty run only

  ASSERT_TRUE(svc->EnableDisable(c, empty, false));
  auto off = svc->Ingest(c, empty, "t");
  ASSERT_FALSE(off);
  EXPECT_EQ(ierr::AsQuendel(off.error())->Detail, "数据源 \"empty\" 已停用，无法导入");
  auto gone = svc->Ingest(c, 999, "t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ierr::AsQuendel(gone.error())->Detail, "数据源 999 不存在");
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->GetBatch(c, 999)))->Detail, "批次 999 不存在");
}

TEST_F(FusionServiceTest, RestartPausesBatchesLeftRunningAtTheirLastChunk) {
  IngestionBatch left{.SourceID = 1,
                      .Status = "running",
                      .ImportedRecords = 500,
                      .ErrorLog = JSON(R"(["1 条坏行（解析失败）"])"),
                      .ResumeOffset = 500};
  IngestionBatch paused{.SourceID = 1, .Status = "paused"};
  ASSERT_TRUE(db::Insert(c, db(), left));
  ASSERT_TRUE(db::Insert(c, db(), paused));
  auto svc = service();
  EXPECT_EQ(Must(svc->PauseInterruptedBatches(c)), std::vector<uint64_t>{left.ID});
  auto b = Must(svc->GetBatch(c, left.ID));
  EXPECT_EQ(b.Status, "paused");
  EXPECT_TRUE(b.PausedAt);
  EXPECT_FALSE(b.FinishedAt);
  EXPECT_EQ(b.ResumeOffset, 500);
  EXPECT_EQ(b.ImportedRecords, 500);
  EXPECT_EQ(b.ErrorLog.Document(), Json::array({"1 条坏行（解析失败）", "服务重启中断"}));
  EXPECT_EQ(Must(svc->GetBatch(c, paused.ID)).Status, "paused");
  EXPECT_EQ(Must(svc->PauseInterruptedBatches(c)), std::vector<uint64_t>{});
}

// At a recovery pass only the batches of a gone process are paused, also
// those it began after this process started; this process's go on.
TEST_F(FusionServiceTest, APassPausesOnlyTheBatchesOfAGoneProcess) {
  auto self = instance::Join(c, db(), "brennic", {}, {.sole = false});
  ASSERT_TRUE(self) << ErrorText(self.error());
  IngestionBatch gone{.SourceID = 1, .Status = "running", .CreatedAt = text::Now(), .Owner = "a-gone-process"};
  IngestionBatch mine{.SourceID = 1, .Status = "running", .CreatedAt = text::Now(), .Owner = (*self)->ID()};
  ASSERT_TRUE(db::Insert(c, db(), gone));
  ASSERT_TRUE(db::Insert(c, db(), mine));
  auto svc = service();
  auto filter = (*self)->GoneOwners(c, "owner", "created_at");
  ASSERT_TRUE(filter) << ErrorText(filter.error());
  EXPECT_EQ(Must(svc->PauseInterruptedBatches(c, *filter)), std::vector<uint64_t>{gone.ID});
  EXPECT_EQ(Must(svc->GetBatch(c, gone.ID)).Status, "paused");
  EXPECT_EQ(Must(svc->GetBatch(c, mine.ID)).Status, "running");
}

}  // namespace
}  // namespace vantri::brennic::fusion

namespace vantri::brennic::fusion {
namespace {

// A database of a version that kept fingerprints and running batches
// without a unique key: the next start merges each source's exact
// duplicates into the lowest ID (which takes a resolution only a duplicate
// had) and gives a batch left running its source back.
TEST_F(FusionServiceTest, AStartMergesStoredDuplicatesAndHoldsLeftBatches) {
  ASSERT_TRUE(db().Exec(c, "DROP INDEX uq_fused_entities_source_fingerprint"));
  struct Row {
    uint64_t source;
    const char* fingerprint;
    const char* resolved;
  };
  const Row rows[] = {{1, "a", ""}, {1, "a", "node-a"}, {1, "a", ""},  // one kept, resolved from the second
                      {1, "b", "node-b"}, {1, "b", "node-x"},          // the first keeps its own
                      {2, "a", ""},                                     // another source's twin stays
                      {1, "c", ""}};
  std::vector<uint64_t> ids;
  for (const auto& r : rows) {
    FusedEntity e{.SourceID = r.source, .BatchID = 1, .EntityType = "person", .Fingerprint = r.fingerprint,
                  .ResolvedEntityID = r.resolved, .Status = *r.resolved ? "resolved" : "pending"};
    ASSERT_TRUE(db::Insert(c, db(), e));
    ids.push_back(e.ID);
  }
  auto svc = service();
  const uint64_t source = Must(svc->CreateSource(c, manual("people", 3)));
  IngestionBatch left{.SourceID = source, .Status = "running", .Owner = "gone"};
  ASSERT_TRUE(db::Insert(c, db(), left));

  ASSERT_TRUE(AutoMigrate(c, db()));
  auto kept = Must(db::Find<FusedEntity>(c, db(), "", {}, {.order_by = "id ASC"}));
  std::vector<std::tuple<uint64_t, uint64_t, std::string, std::string>> got;
  for (const auto& e : kept) got.emplace_back(e.ID, e.SourceID, e.Fingerprint, e.ResolvedEntityID);
  EXPECT_EQ(got, (decltype(got){{ids[0], 1, "a", "node-a"}, {ids[3], 1, "b", "node-b"}, {ids[5], 2, "a", ""},
                                {ids[6], 1, "c", ""}}));
  EXPECT_EQ(Must(db::First<FusedEntity>(c, db(), "id = ?", {ids[0]}))->Status, "resolved");
  FusedEntity twin{.SourceID = 1, .BatchID = 2, .Fingerprint = "c"};
  EXPECT_FALSE(db::Insert(c, db(), twin));
  auto busy = svc->IngestAsync(c, source, "u");
  ASSERT_FALSE(busy);
  EXPECT_EQ(ierr::AsQuendel(busy.error())->Code, "BRENNIC_INGESTION_BUSY");
  EXPECT_EQ(Must(svc->GetBatch(c, left.ID)).Status, "running");
}

}  // namespace
}  // namespace vantri::brennic::fusion

namespace vantri::brennic::fusion {
namespace {

class FusedUpsertTest : public vantri::testing::DialectTest {};

// On every database: a fingerprint written again (also twice in one write)
// updates its one row's record and keeps its resolution; another source's
// twin is a row of its own.
TEST_P(FusedUpsertTest, AFingerprintIsOneRowPerSource) {
  ASSERT_TRUE(AutoMigrate(ctx, db));
  auto entity = [](uint64_t source, uint64_t batch, const char* fp, const char* name) {
    return FusedEntity{.SourceID = source, .BatchID = batch, .ExternalID = fp, .EntityType = "person",
                       .Properties = JSON(Json{{"name", name}}.dump()), .Fingerprint = fp};
  };
  std::vector<FusedEntity> first{entity(1, 1, "a", "A1"), entity(1, 1, "b", "B1"), entity(2, 1, "a", "A")};
  ASSERT_TRUE(UpsertFusedEntities(ctx, db, first));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE fused_entities SET resolved_entity_id = 'n-a', status = 'resolved' "
                           "WHERE source_id = 1 AND fingerprint = 'a'"));
  std::vector<FusedEntity> again{entity(1, 2, "a", "A2"), entity(1, 2, "a", "A3"), entity(1, 2, "c", "C")};
  ASSERT_TRUE(UpsertFusedEntities(ctx, db, again));
  auto rows = Must(db::Find<FusedEntity>(ctx, db, "", {}, {.order_by = "source_id ASC, fingerprint ASC"}));
  std::vector<std::tuple<uint64_t, std::string, uint64_t, std::string, std::string, std::string>> got;
  for (const auto& r : rows)
    got.emplace_back(r.SourceID, r.Fingerprint, r.BatchID, r.Properties.Document().value("name", ""), r.ResolvedEntityID,
                     r.Status);
  EXPECT_EQ(got, (decltype(got){{1, "a", 2, "A3", "n-a", "pending"},
                                {1, "b", 1, "B1", "", "pending"},
                                {1, "c", 2, "C", "", "pending"},
                                {2, "a", 1, "A", "", "pending"}}));
}

VT_INSTANTIATE_DIALECTS(FusedUpsertTest);

}  // namespace
}  // namespace vantri::brennic::fusion
