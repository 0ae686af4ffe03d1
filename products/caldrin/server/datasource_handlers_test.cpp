// The metadata import route over the real router and the demo warehouse,
// and the import task's runner.
#include "products/caldrin/server/datasource_handlers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "platform/datasource/metadata_service.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "platform/repository/catalog_repository.h"
#include "platform/task/manager.h"
#include "platform/util/uuid.h"
#include "products/caldrin/server/handler_testing.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::caldrin::server {
namespace {

using namespace std::chrono_literals;
using vantri::testing::Must;

// Records each import it is asked for and answers with a summary; with
// `hold` set it waits for Release first.
class FakeMetadata final : public datasource::MetadataGenerationService {
 public:
  // The arguments of one import in the order the runner passes them, so a test can tell swapped
  // flags apart.
  struct Call {
    uint64_t id;
    bool regenerate_all, ai, prune;
  };

  // Present only to satisfy the interface; the import runner does not call it.
  Result<Json> DeleteAllMetadataForDataSource(const ctx::Context&, uint64_t) override { return Json::object(); }
  Result<Json> GenerateMetadataFromDataSource(const ctx::Context&, uint64_t id, bool regenerate_all, bool ai,
                                              bool prune) override {
    // A unique_lock, because the wait below must give up the mutex while blocked; otherwise
    // Release and Calls could not take it.
    std::unique_lock lock(mu_);
    // Recorded before the wait, so Calls shows an import that is still held.
    calls_.push_back({id, regenerate_all, ai, prune});
    // The predicate covers a Release that comes before the wait: released_ stays true, so that
    // import and later ones pass straight through.
    cv_.wait(lock, [&] { return !hold || released_; });
    return Json{{"status", "success"}, {"message", "fake"}, {"deletedTables", 0}, {"deletedColumns", 0}};
  }
  Result<Json> ImportMetadataFromDataSource(const ctx::Context&, uint64_t, bool, bool, bool,
                                            const std::vector<Json>&) override {
    return Json::object();
  }

  void Release() {
    {
      // The flag changes under the mutex so that a waiter cannot test the predicate, miss the
      // change and then sleep through the notification.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can read it while an import appends to the
  // original.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Not guarded by the mutex when set: a test sets it before handing the fake to the server.
  bool hold = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Call> calls_;
};

class ImportMetadataTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The demo source's id is looked up by name instead of being assumed.
    auto demo = Must(repository::NewDataSourceRepository(DB())->GetByName(c, kDemoDataSourceName));
    ASSERT_TRUE(demo);
    demo_id = demo->ID;
  }

  // The id is text so that tests can also send one that does not parse, such as "x1".
  std::string ImportPath(const std::string& id, const std::string& query = "") const {
    return "/datasources/" + id + "/import-metadata" + query;
  }
  // The newest stored task of the program.
  std::optional<task::Task> NewestTask() {
    auto rows = Must(server->taskMgr->List(c, "", 1, 0));
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // Counts within the demo source only, so a table of the same name under another source does not
  // disturb the result; the tests read 1 as present and 0 as gone.
  int64_t Catalogued(const std::string& table) {
    return Must(db::Count<model::TableSchema>(c, DB(), "data_source_id = ? AND table_name = ?",
                                              {demo_id, table}));
  }

  uint64_t demo_id = 0;
};

// The registered sources' hosts, users and databases: for administrators
// and holders of the data-source read permission only.
TEST_F(ImportMetadataTest, DataSourcesAreReadByAdministratorsAndReaders) {
  const std::string one = "/datasources/" + std::to_string(demo_id);
  // The list and the single source are separate handlers, each with its own permission check, so
  // both are tried.
  for (const std::string& path : {std::string("/datasources"), one}) {
    SCOPED_TRACE(path);
    auto refused = Api("GET", path, "", Plain());
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
    EXPECT_EQ(refused.json["error"], "无数据源读取权限（datasource:read）");
    EXPECT_EQ(Api("GET", path, "", Boss()).status, 200);
  }
  // The same user was refused above, so the grant alone accounts for the different answer.
  Grant("id-plain", {"datasource:read"});
  EXPECT_EQ(Api("GET", one, "", Plain()).json["data"]["name"], kDemoDataSourceName);
  EXPECT_EQ(Api("GET", "/datasources", "", Plain()).json["data"]["data_sources"][0]["name"], kDemoDataSourceName);
}

TEST_F(ImportMetadataTest, ImportsTheDemoWarehouseIntoTheCatalogue) {
  // A table the catalogue has not seen, and a catalogue entry whose table is gone.
  const std::string demo_file = cfg->App.SQLiteDataSourceDirs.at(0) + "/demo.db";
  {
    // The table is made over a separate connection, behind the server's back, so the catalogue
    // cannot know it yet. The block closes the connection before the import reads the file.
    auto demo = Must(db::Database::Open("sqlite://" + demo_file, {.max_connections = 1}));
    auto made = demo.Exec(c, "CREATE TABLE carrier_rates (rate_id integer PRIMARY KEY, carrier text)");
    ASSERT_TRUE(made) << ErrorText(made.error());
  }
  // A catalogue row with no table behind it in the warehouse, which is what pruning looks for.
  model::TableSchema stale;
  stale.DataSourceID = demo_id;
  stale.TableName = "gone_table";
  ASSERT_TRUE(db::Insert(c, DB(), stale));

  // First without pruning: the new table comes in, the stale entry stays.
  auto kept = Api("POST", ImportPath(std::to_string(demo_id), "?prune_stale=false"), "", Boss());
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json["code"], 0);
  EXPECT_EQ(kept.json["data"]["deletedTables"], 0);
  EXPECT_EQ(Catalogued("carrier_rates"), 1);
  EXPECT_EQ(Catalogued("gone_table"), 1);

  // No query at all: prune_stale is then true.
  auto a = Api("POST", ImportPath(std::to_string(demo_id)), "", Boss());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& data = a.json["data"];
  EXPECT_EQ(data["status"], "success");
  EXPECT_EQ(data["deletedTables"], 1);
  EXPECT_TRUE(data["deletedColumns"].is_number());
  const std::string message = data.value("message", "");
  EXPECT_TRUE(message.starts_with("Metadata import complete.")) << message;
  EXPECT_NE(message.find("Deleted 1 stale tables"), std::string::npos) << message;
  EXPECT_EQ(Catalogued("gone_table"), 0);
  // A table that still exists in the warehouse must outlive the pruning.
  EXPECT_EQ(Catalogued("customers"), 1);

  // The task row: its type, creator, payload, and the answer as its result.
  const std::string task_id = data.value("task_id", "");
  ASSERT_FALSE(task_id.empty());
  task::Task stored;
  // Polled, so the test does not depend on the row reaching success before the answer arrives.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    stored = Must(server->taskMgr->Get(c, task_id));
    return stored.Status == task::kSuccess;
  })) << stored.Status;
  EXPECT_EQ(stored.Type, "caldrin_import_metadata");
  EXPECT_EQ(stored.CreatedBy, "id-boss");
  // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(Must(json::Parse(stored.Payload)),
            (Json{{"data_source_id", demo_id}, {"ai_generate", false}, {"prune_stale", true}}));
  ASSERT_TRUE(stored.Result);
  Json result = Must(json::Parse(*stored.Result));
  // The handler merges the task id into the answer while the stored result is the bare summary;
  // adding it here makes the two comparable.
  result["task_id"] = task_id;
  EXPECT_EQ(result, data);
}

TEST_F(ImportMetadataTest, QuerySwitchesReachThePayload) {
  // Each switch leaves its default for one exact lower-case word: "true" turns descriptions on and
  // "false" turns pruning off. "TRUE", "0" and "False" therefore change nothing.
  struct Case {
    std::string query;
    bool ai, prune;
    int status;
  } cases[] = {
      {"", false, true, 200},
      {"?ai_generate_descriptions=TRUE", false, true, 200},
      {"?prune_stale=0", false, true, 200},
      {"?prune_stale=False", false, true, 200},
      {"?prune_stale=false", false, false, 200},
      // No language model is wired: AI descriptions are refused.
      {"?ai_generate_descriptions=true", true, true, 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto a = Api("POST", ImportPath(std::to_string(demo_id), tc.query), "", Boss());
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.status == 400) {
      EXPECT_EQ(a.json["code"], "INVALID_REQUEST");
      EXPECT_FALSE(a.json.contains("data"));
    }
    // Checked for the 400 case too: the refusal comes from the running task, so its row and
    // payload are already stored.
    auto newest = NewestTask();
    ASSERT_TRUE(newest);
    EXPECT_EQ(Must(json::Parse(newest->Payload)),
              (Json{{"data_source_id", demo_id}, {"ai_generate", tc.ai}, {"prune_stale", tc.prune}}));
  }
}

TEST_F(ImportMetadataTest, RefusalsAndErrors) {
  // The cases follow the order of the checks: authentication, administrator role, id syntax, then
  // the lookup of the source. "x1" fails in the handler, while 999 parses and is refused only
  // inside the task.
  struct Case {
    std::string who, id;
    int status;
    Json body;
  } cases[] = {
      // The administrator check comes before the id.
      {"plain", "abc", 403, {{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}}},
      {"plain", "1", 403, {{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}}},
      {"", "1", 401, {{"code", "AUTH_ERROR"}, {"error", "missing authorization header"}}},
      {"boss", "x1", 400, {{"code", "INVALID_REQUEST"}, {"error", "invalid data source id"}}},
      {"boss", "999", 404, {{"code", "NOT_FOUND"}, {"error", "Data source with ID 999 not found"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.who + " " + tc.id);
    // An unnamed caller sends no authorization, which gives 401 instead of 403.
    const std::string auth = tc.who == "plain" ? Plain() : tc.who == "boss" ? Boss() : "";
    auto a = Api("POST", ImportPath(tc.id), "", auth);
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(a.json, tc.body);
  }
  // Only the missing data source was submitted; its task failed.
  auto rows = Must(server->taskMgr->List(c, "", 10, 0));
  // Four of the five cases are turned away before a task is submitted, so exactly one row may
  // exist.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Must(json::Parse(rows[0].Payload))["data_source_id"], 999);
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] { return Must(server->taskMgr->Get(c, rows[0].ID)).Status == task::kFailed; }));
}

// A negative id is read as the signed number it is and names no data
// source; the answers name it as sent.
TEST_F(ImportMetadataTest, ANegativeIdIsNotFoundAsSent) {
  // The handlers carry -1 as 18446744073709551615, and the error must show -1 again. The PUT body
  // is valid on purpose, since a refused body would answer 400 before the source is looked up. The
  // test call has no body, so it takes the path by stored id.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/datasources/-1", ""},
           {"DELETE", "/datasources/-1", ""},
           {"POST", "/datasources/-1/test", ""},
           {"PUT", "/datasources/-1", R"({"name":"x","type":"sqlite","connection_config":{"database":"x.db"}})"}}) {
    SCOPED_TRACE(method + " " + path);
    auto a = Api(method, path, body, Boss());
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.json["error"], "Data source with ID -1 not found") << a.body;
  }
}

TEST_F(ImportMetadataTest, AnImportOutlastingTheWaitIsAcceptedAndGoesOn) {
  auto fake = std::make_shared<FakeMetadata>();
  // With the import held, the 50ms wait is certain to run out, however fast the machine is.
  fake->hold = true;
  // Replaced before the request, because the handler builds its runner from metadataSvc each time
  // it is called.
  server->metadataSvc = fake;
  server->importWait = 50ms;
  // The fake looks nothing up, so the id need not name a stored source.
  auto a = Api("POST", ImportPath("3"), "", Boss());
  // Released before the assertions: a failing ASSERT returns at once and would leave the import
  // blocked.
  fake->Release();
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string task_id = a.json["data"].value("task_id", "");
  ASSERT_FALSE(task_id.empty());
  EXPECT_EQ(a.json, (Json{{"code", 0},
                          {"data", {{"task_id", task_id}, {"status", "running"}, {"type", "caldrin_import_metadata"}}}}));
  task::Task stored;
  // The answer said "running"; the same task must still finish after the request is over.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    stored = Must(server->taskMgr->Get(c, task_id));
    return stored.Status == task::kSuccess;
  })) << stored.Status;
  EXPECT_EQ(Must(json::Parse(stored.Result.value_or("null")))["message"], "fake");
}

// The runner is registered before queued tasks are restored: an import
// queued before a restart runs after it.
TEST_F(ImportMetadataTest, AQueuedImportRunsAfterARestart) {
  // Written straight to the table, as a row that an earlier server left behind. Status keeps its
  // default, and no runner in this process has been given the task.
  task::Task queued;
  queued.ID = util::NewUUID();
  queued.Type = kImportMetadataTask;
  queued.Payload = json::Write(Json{{"data_source_id", demo_id}, {"ai_generate", false}, {"prune_stale", true}});
  queued.CreatedBy = "id-boss";
  queued.Product = "caldrin";
  queued.CreatedAt = queued.UpdatedAt = text::Now();
  ASSERT_TRUE(db::Insert(c, DB(), queued));

  // A second server on the same database; creating it is what picks the queued row up.
  auto restarted = NewServer(cfg, logger, DB());
  ASSERT_TRUE(restarted) << ErrorText(restarted.error());
  task::Task stored;
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    stored = Must((*restarted)->taskMgr->Get(c, queued.ID));
    // Waits for any final state, not just success, so a failed import is reported with its own
    // error instead of a timeout. The check is an EXPECT so that the new server is stopped either
    // way.
    return stored.Status != task::kQueued && stored.Status != task::kRunning;
  }));
  (*restarted)->Stop();
  EXPECT_EQ(stored.Status, task::kSuccess) << stored.Error;
  ASSERT_TRUE(stored.Result);
  EXPECT_EQ(Must(json::Parse(*stored.Result))["status"], "success");
}

// Calls the runner directly, without a server or task manager, so the decoding is tested on its
// own.
TEST(ImportMetadataRunner, DecodesThePayloadAndReportsProgress) {
  const std::string bad = "caldrin_import_metadata payload 非法: ";
  const std::string missing = "caldrin_import_metadata payload 缺少 data_source_id";
  // Two different refusals: a payload that does not decode, and one that decodes to id 0. Empty
  // text and a left-out id keep the default 0 and so count as missing, as does a literal 0; -3
  // fails earlier because it is not an unsigned number.
  struct Case {
    std::string payload;
    std::string error;  // prefix; empty: imported
  } cases[] = {
      {"", missing},
      {"{broken", bad},
      {"[1]", bad},
      {R"({"data_source_id":"3"})", bad},
      {R"({"data_source_id":-3})", bad},
      {R"({"data_source_id":3,"ai_generate":"yes"})", bad},
      {R"({"data_source_id":0,"ai_generate":true})", missing},
      {R"({"ai_generate":true})", missing},
      {R"({"data_source_id":3,"ai_generate":true})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload);
    auto fake = std::make_shared<FakeMetadata>();
    task::Task t;
    t.Payload = tc.payload;
    std::vector<std::pair<double, std::string>> reports;
    // The runner works synchronously here, so the callback can fill a local vector by reference.
    auto out = ImportMetadataRunner(fake)(ctx::Background(), t, [&](double p, std::string_view m) {
      reports.emplace_back(p, std::string(m));
    });
    if (!tc.error.empty()) {
      ASSERT_FALSE(out);
      auto q = ierr::AsQuendel(out.error());
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Status, 400);
      EXPECT_EQ(q->Code, "INVALID_REQUEST");
      // Only the start is compared, since the decoder's own error text follows the prefix.
      EXPECT_TRUE(q->Detail.starts_with(tc.error)) << q->Detail;
      // A refused payload must stop before the service is called and before the first progress
      // report.
      EXPECT_TRUE(fake->Calls().empty());
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_TRUE(out) << ErrorText(out.error());
    ASSERT_EQ(fake->Calls().size(), 1u);
    const auto call = fake->Calls()[0];
    EXPECT_EQ(call.id, 3u);
    EXPECT_FALSE(call.regenerate_all);
    EXPECT_TRUE(call.ai);
    EXPECT_TRUE(call.prune);  // left out: pruned
    // The first star opens the Result, the second the optional inside it.
    EXPECT_EQ((**out)["status"], "success");
    // The order matters: 0.1 is reported before the service call, and 1 only once the summary is
    // there.
    EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{{0.1, "开始导入元数据"}, {1.0, "元数据导入完成"}}));
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
