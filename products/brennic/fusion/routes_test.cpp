#include "products/brennic/fusion/routes.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/task/manager.h"
#include "products/brennic/fusion/entities.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::brennic::fusion {
namespace {

using vantri::testing::Must;

// Signed-in callers name their role in a header; the gate and the guard
// are the server's in miniature.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, db()));
    ASSERT_TRUE(task::AutoMigrate(c, db()));
    tasks = task::NewManager(db(), "brennic", {}, 1);
    svc = NewFusionService(db(), nullptr,
                           {.master_key = crypto::DeriveMasterKey("routes-test-signing-key-01"), .task_manager = tasks});
    auto& api = router.Group("/api/v1", {[](http::Context& ctx) {
                                 if (ctx.Header("X-Role").empty()) ctx.AbortWithJSON(401, Json{{"code", "AUTH_ERROR"}});
                                 ctx.Set(std::string(ctx::kUserID), std::string("u-7"));
                               }});
    RouteOptions opt;
    opt.admin_gate = [](http::Context& ctx) {
      if (ctx.Header("X-Role") != "admin") ctx.AbortWithJSON(403, Json{{"code", "AUTHZ_ERROR"}});
    };
    opt.guard = [](std::string resource, std::string action) -> http::Handler {
      return [resource, action](http::Context& ctx) {
        if (action == "execute:delete") ctx.AbortWithJSON(403, Json{{"code", "ABAC_DENIED"}, {"error", resource}});
      };
    };
    opt.read_allowed = [this](http::Context&, const std::string& resource, const std::string& cls) {
      std::lock_guard lock(mu);
      asked.insert(resource + "|" + cls);
      return cls != "secret";
    };
    RegisterRoutes(api, svc, std::move(opt));
    http_.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(http_->Start());
  }
  void TearDown() override {
    if (http_) (void)http_->Stop();
    tasks->Stop(ctx::Background().WithTimeout(std::chrono::seconds(5)));
  }

  const db::Database& db() const { return tdb_->db(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_->Port()) + path;
  }
  http::Response call(const std::string& method, const std::string& path, const std::string& role,
                      const std::string& body = "") {
    http::Request req{.method = method, .url = url(path), .body = body};
    if (!role.empty()) req.headers.push_back({"X-Role", role});
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    return Must(client.Do(c, req));
  }
  // The events of a stream, as the lines "data: ..." it wrote.
  std::vector<std::string> stream(uint64_t batch, std::latch* opened = nullptr) {
    std::vector<std::string> lines;
    http::Request req{.url = url("/api/v1/ingestion/batches/" + std::to_string(batch) + "/progress")};
    req.headers.push_back({"X-Role", "user"});
    auto res = client.Stream(
        c, req,
        [&](std::string_view line) {
          if (!line.empty()) lines.emplace_back(line);
          return true;
        },
        {.on_status = [opened](int) {
          if (opened) opened->count_down();
        }});
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (res) {
      EXPECT_EQ(res->Header("Content-Type"), "text/event-stream");
      EXPECT_EQ(res->Header("X-Accel-Buffering"), "no");
    }
    return lines;
  }
  static std::string event(uint64_t batch, int64_t processed, int64_t total, const char* status) {
    return "data: " + json::Write(ToJson(ProgressEvent{batch, processed, total, status}));
  }

  ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<task::Manager> tasks;
  std::shared_ptr<FusionService> svc;
  http::Router router;
  std::optional<http::Server> http_;
  http::Client client;
  std::mutex mu;
  std::set<std::string> asked;
};

TEST_F(RoutesTest, SourcesAreForAdministratorsAndKeepTheirDigits) {
  const std::string body =
      R"({"name":"ledger","source_type":"manual","connection_config":{"records":[{"id":"a","amount":12.50}]},)"
      R"("mapping_config":{"node_type":"account","id_field":"id","property_fields":["amount"]}})";
  const struct {
    std::string method, path, role;
    int status;
  } refused[] = {
      {"GET", "/api/v1/ingestion/sources", "", 401},
      {"GET", "/api/v1/ingestion/sources", "user", 403},
      {"POST", "/api/v1/ingestion/sources", "user", 403},
      {"POST", "/api/v1/ingestion/sources/1/run", "user", 403},
      {"POST", "/api/v1/ingestion/batches/1/pause", "user", 403},
      {"POST", "/api/v1/ingestion/batches/1/resume", "user", 403},
      {"DELETE", "/api/v1/ingestion/sources/1", "admin", 403},  // the access policy
      {"GET", "/api/v1/ingestion/sources/x", "admin", 400},
  };
  for (const auto& tc : refused)
    EXPECT_EQ(call(tc.method, tc.path, tc.role, tc.method == "POST" ? body : "").status, tc.status)
        << tc.method << " " << tc.path << " " << tc.role;

  auto created = call("POST", "/api/v1/ingestion/sources", "admin", body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Must(created.JSON()), (Json{{"code", 0}, {"data", {{"id", 1}}}}));
  auto run = call("POST", "/api/v1/ingestion/sources/1/run", "admin");
  ASSERT_EQ(run.status, 200) << run.body;
  const uint64_t batch = Must(run.JSON())["data"]["id"].get<uint64_t>();
  EXPECT_EQ(Must(run.JSON())["data"]["created_by"], "u-7");
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    return Must(call("GET", "/api/v1/ingestion/batches/" + std::to_string(batch), "user").JSON())["data"]["status"] ==
           "success";
  }));
  auto list = call("GET", "/api/v1/ingestion/entities?source_id=1", "user");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("properties":{"amount":12.50})"), std::string::npos) << list.body;
  auto batches = call("GET", "/api/v1/ingestion/batches?source_id=x", "user");
  EXPECT_EQ(Must(batches.JSON())["data"].size(), 1u);
  auto shown = call("GET", "/api/v1/ingestion/sources/1", "admin");
  EXPECT_NE(shown.body.find(R"("records":[{"id":"a","amount":12.50}])"), std::string::npos) << shown.body;
  auto updated = call("PUT", "/api/v1/ingestion/sources/1", "admin", R"({"display_name":"Ledger"})");
  EXPECT_EQ(Must(updated.JSON()), (Json{{"code", 0}, {"data", {{"id", 1}}}}));
  EXPECT_EQ(call("PUT", "/api/v1/ingestion/sources/1", "admin", R"({"enabled":"yes"})").status, 400);
}

TEST_F(RoutesTest, FusedEntitiesPassTheReadFilterAndAreMasked) {
  int n = 0;
  auto put = [&](std::string props) {
    FusedEntity e{.SourceID = 1, .BatchID = 1, .ExternalID = "x", .EntityType = "person",
                  .Properties = JSON(props), .Raw = JSON(props), .Fingerprint = "f" + std::to_string(++n)};
    ASSERT_TRUE(db::Insert(c, db(), e));
  };
  put(R"({"classification":"secret","phone":"13800138000"})");
  put(R"({"classification":"internal","phone":"13800138000","email":"ann@example.com"})");
  put(R"({"classification":5,"phone":"12345"})");
  put("");
  auto res = call("GET", "/api/v1/ingestion/entities?limit=10", "user");
  ASSERT_EQ(res.status, 200);
  auto data = Must(res.JSON())["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["properties"],
            (Json{{"classification", "internal"}, {"email", "a***@example.com"}, {"phone", "138****8000"}}));
  EXPECT_EQ(data[0]["raw"], data[0]["properties"]);
  EXPECT_EQ(data[1]["properties"]["phone"], "12345");
  EXPECT_TRUE(data[2]["properties"].is_null());
  EXPECT_EQ(asked, (std::set<std::string>{"ingestion.entity|secret", "ingestion.entity|internal",
                                          "ingestion.entity|unclassified"}));
  // The stored rows are unchanged.
  EXPECT_EQ(Must(GetFusedEntity(c, db(), 2)).Properties.String().find("****"), std::string::npos);
}

TEST_F(RoutesTest, ProgressStreams) {
  IngestionBatch done{.SourceID = 1, .Status = "partial", .TotalRecords = 5, .ImportedRecords = 3};
  IngestionBatch running{.SourceID = 1, .Status = "running", .TotalRecords = 9, .ImportedRecords = 4};
  ASSERT_TRUE(db::Insert(c, db(), done));
  ASSERT_TRUE(db::Insert(c, db(), running));

  // A batch that is over: one event of its stored state.
  EXPECT_EQ(stream(done.ID), std::vector<std::string>{event(done.ID, 3, 5, "completed")});

  // A running batch: the stream waits; a terminal message that matches the
  // stored state ends it at once.
  std::latch opened(1);
  std::vector<std::string> lines;
  std::thread reader([&] { lines = stream(running.ID, &opened); });
  opened.wait();
  running.Status = "failed";
  ASSERT_TRUE(db::Save(c, db(), running));
  svc->PublishBatchTerminal(c, running.ID);
  reader.join();
  EXPECT_EQ(lines, std::vector<std::string>{event(running.ID, 4, 9, "failed")});

  auto missing = call("GET", "/api/v1/ingestion/batches/99/progress", "user");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Must(missing.JSON())["code"], "NOT_FOUND");
}

// Streams that wait hold a thread each: beyond the bound a stream of a
// running batch is refused with 429, while a finished batch still answers.
TEST_F(RoutesTest, WaitingStreamsAreBounded) {
  IngestionBatch done{.SourceID = 1, .Status = "success", .TotalRecords = 1, .ImportedRecords = 1};
  IngestionBatch running{.SourceID = 1, .Status = "running", .TotalRecords = 9, .ImportedRecords = 4};
  ASSERT_TRUE(db::Insert(c, db(), done));
  ASSERT_TRUE(db::Insert(c, db(), running));
  const int bound = RouteOptions{}.max_progress_streams;
  std::latch opened(bound);
  std::vector<std::thread> readers;
  for (int i = 0; i < bound; ++i) readers.emplace_back([&] { (void)stream(running.ID, &opened); });
  opened.wait();
  struct closer {
    std::function<void()> f;
    ~closer() { f(); }
  } close_all{[&] {
    running.Status = "failed";
    EXPECT_TRUE(db::Save(c, db(), running));
    svc->PublishBatchTerminal(c, running.ID);
    for (auto& r : readers) r.join();
  }};

  // One more: its status arrives and the reading stops there.
  auto cc = c.WithCancel();
  int status = 0;
  std::string body;
  http::Request req{.url = url("/api/v1/ingestion/batches/" + std::to_string(running.ID) + "/progress")};
  req.headers.push_back({"X-Role", "user"});
  (void)client.Stream(
      cc, req,
      [&](std::string_view line) {
        body += line;
        return true;
      },
      {.on_status = [&](int s) {
        status = s;
        if (s == 200) cc.Cancel();  // a stream opened: nothing more to wait for
      }});
  EXPECT_EQ(status, 429) << body;
  EXPECT_EQ(stream(done.ID), std::vector<std::string>{event(done.ID, 1, 1, "completed")});
}

TEST_F(RoutesTest, ProgressOfARun) {
  // The one worker waits, so the stream opens before the run begins.
  std::latch gate(1);
  ASSERT_TRUE(tasks->Submit(c, "gate", Json::object(), "t",
                            [&](const ctx::Context&, const task::Task&,
                                const task::ReportFunc&) -> Result<std::optional<Json>> {
                              gate.wait();
                              return std::optional<Json>();
                            }));
  ConnectionConfig conn;
  for (int i = 0; i < 1200; ++i) conn.Records.push_back(Json{{"id", std::to_string(i)}});
  const uint64_t id = Must(svc->CreateSource(
      c, {.Name = "n", .SourceType = "manual", .Connection = conn, .Mapping = MappingConfig{.NodeType = "t", .IDField = "id"}}));
  auto run = call("POST", "/api/v1/ingestion/sources/" + std::to_string(id) + "/run", "admin");
  ASSERT_EQ(run.status, 200) << run.body;
  const uint64_t batch = Must(run.JSON())["data"]["id"].get<uint64_t>();
  std::latch opened(1);
  std::vector<std::string> lines;
  std::thread reader([&] { lines = stream(batch, &opened); });
  opened.wait();
  gate.count_down();
  reader.join();
  EXPECT_EQ(lines, (std::vector<std::string>{event(batch, 500, 1200, "running"), event(batch, 1000, 1200, "running"),
                                             event(batch, 1200, 1200, "running"),
                                             event(batch, 1200, 1200, "completed")}));
}

}  // namespace
}  // namespace vantri::brennic::fusion
