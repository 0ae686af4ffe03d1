/*
 * Drives the CDC routes over real HTTP: a server on a local port, a Detector on a temporary SQLite
 * file and a scheduler that merely records jobs. Since no job ever runs, a table is polled only
 * when a test asks for it, which makes counts and events predictable. The tests send requests
 * through Call and check the answers, the recorded schedules and the defaults and limits applied
 * on the way.
 */
#include <gtest/gtest.h>

#include "platform/cdc/cdc.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/testdb.h"

namespace vantri::cdc {
namespace {

// Keeps the schedule under the job's name and drops the function. Registering a name again
// replaces its schedule, so an update shows up as a new value under the same key.
class FakeScheduler final : public SchedulerIface {
 public:
  Status Register(const std::string& name, const std::string& spec, JobFunc) override {
    std::lock_guard lock(mu);
    jobs[name] = spec;
    return {};
  }
  Status Unregister(const std::string& name) override {
    std::lock_guard lock(mu);
    jobs.erase(name);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> jobs;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    db = tdb->db();
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE items (id integer PRIMARY KEY, name text)"));
    // Two rows, which is the count that the first poll takes as its baseline.
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')"));
    // The part after "://" is the file's path; the 3 skips those characters.
    std::string path = tdb->url().substr(tdb->url().find("://") + 3);
    // Datasource "1" is the test's own database file, so the watched table lies beside the CDC
    // tables. Any other id names a path that cannot be opened, which gives a connection failure on
    // demand.
    det.emplace(db, std::make_shared<EventBus>(db), [path](const std::string& id) -> Result<connector::ConnectorPtr> {
      domain::DataSource ds;
      ds.Name = id;
      ds.Type = "sqlite";
      ds.ConnectionConfig.Database = id == "1" ? path : "/proc/no-such-dir/x.db";
      return connector::CreateConnector(ds);
    }, sched);
    auto& api = router.Group("/api/v1");
    // One group stands for both signed-in users and administrators, so access rights play no part
    // in these tests.
    RegisterRoutes(api, api, *det);
    // Port 0 lets the system choose a free port, so the base address can be built only after the
    // start.
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
    base = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1";
  }
  void TearDown() override {
    // The server is missing if SetUp stopped early, hence the check.
    if (server) (void)server->Stop();
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  // Expects JSON in every answer, errors included. If the request itself fails, the answer keeps
  // status 0, which no test expects.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req{.method = method, .url = base + path, .body = body};
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto res = client.Do(ctx, req);
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return {};
    auto j = json::Parse(res->body);
    EXPECT_TRUE(j) << res->body;
    return {res->status, j ? *j : Json()};
  }
  std::string Create(const std::string& body) {
    auto a = Call("POST", "/cdc/watchers", body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"].value("id", "");
  }

  // Members are destroyed in reverse order: the server goes before the router and the Detector its
  // handlers use, and the database file outlives them all.
  ctx::Context ctx = ctx::Background();
  std::optional<testing::TestDB> tdb;
  db::Database db;
  std::shared_ptr<FakeScheduler> sched = std::make_shared<FakeScheduler>();
  std::optional<Detector> det;
  http::Router router;
  std::optional<http::Server> server;
  http::Client client;
  std::string base;
};

TEST_F(ApiTest, CreatesWithDefaultsAndRefusesBadInput) {
  // The unknown key "x" must be ignored, and the key column, interval and enabled flag are left
  // out to show their defaults.
  auto a = Call("POST", "/cdc/watchers", R"({"name":"w","datasource_id":"1","table_name":"items","x":1})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["code"], 0);
  const Json& w = a.body["data"];
  EXPECT_EQ(w["pk_col"], "id");
  EXPECT_EQ(w["interval_seconds"], 30);
  EXPECT_EQ(w["enabled"], true);
  EXPECT_EQ(w["last_count"], nullptr);
  EXPECT_EQ(w["last_watermark"], nullptr);
  EXPECT_EQ(sched->jobs["cdc:watcher:" + w["id"].get<std::string>()], "@every 30s");

  struct Case {
    std::string body;
    int status;
    std::string code, detail_prefix;
  };
  // These run while the watcher "w" exists, so the last body fails only because its name is taken.
  // "a.b.c" has one dot too many for a table name. Details are compared by their beginning, as the
  // parser's own words may follow.
  for (const auto& c : std::vector<Case>{
           {"", 400, "CDC_WATCHER_INVALID", "请求体解析失败: "},
           {R"({"name":1})", 400, "CDC_WATCHER_INVALID", "请求体解析失败: "},
           {R"({"name":"   ","datasource_id":"1","table_name":"t"})", 400, "CDC_WATCHER_INVALID",
            "name/datasource_id/table_name 均不能为空"},
           {R"({"name":"x","datasource_id":"1"})", 400, "CDC_WATCHER_INVALID", "name/datasource_id/table_name 均不能为空"},
           {R"({"name":"x","datasource_id":"1","table_name":"a.b.c"})", 400, "CDC_WATCHER_INVALID",
            "table_name 仅允许"},
           {R"({"name":"w","datasource_id":"1","table_name":"items"})", 409, "CDC_WATCHER_EXISTS", "同名 watcher 已存在"},
       }) {
    auto r = Call("POST", "/cdc/watchers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["code"], c.code) << c.body;
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(c.detail_prefix)) << r.body.dump();
  }

  auto off = Call("POST", "/cdc/watchers",
                  R"({"name":"off","datasource_id":"1","table_name":"main.items","interval_seconds":3,"enabled":false})");
  ASSERT_EQ(off.status, 200);
  // The requested 3 seconds are raised to the minimum of 5.
  EXPECT_EQ(off.body["data"]["interval_seconds"], 5);
  EXPECT_EQ(sched->jobs.size(), 1u);  // none for the disabled one, which still polls by hand
  auto poll = Call("POST", "/cdc/watchers/" + off.body["data"]["id"].get<std::string>() + "/poll");
  EXPECT_EQ(poll.status, 200) << poll.body.dump();

  auto list = Call("GET", "/cdc/watchers");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 2u);
  EXPECT_EQ(list.body["data"][0]["name"], "w");
}

TEST_F(ApiTest, UpdatesDeletesAndPolls) {
  std::string id = Create(R"({"name":"w","datasource_id":"1","table_name":"items"})");

  // Id and body are both wrong; the missing watcher has to win over the malformed body.
  auto missing = Call("PUT", "/cdc/watchers/nope", "{bad");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["code"], "CDC_WATCHER_NOT_FOUND");

  auto poll = Call("POST", "/cdc/watchers/" + id + "/poll");
  ASSERT_EQ(poll.status, 200) << poll.body.dump();
  EXPECT_EQ(poll.body["data"], Json({{"polled", true}, {"watcher_id", id}}));

  // An empty key column falls back to "id", and sending the watcher's own name again is no
  // conflict. The table name was not sent and must stay.
  auto up = Call("PUT", "/cdc/watchers/" + id, R"({"name":"w","pk_col":"","interval_seconds":60})");
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["data"]["pk_col"], "id");
  EXPECT_EQ(up.body["data"]["interval_seconds"], 60);
  EXPECT_EQ(up.body["data"]["last_count"], 2);  // baseline kept
  EXPECT_EQ(up.body["data"]["table_name"], "items");
  EXPECT_EQ(sched->jobs["cdc:watcher:" + id], "@every 60s");

  // The update succeeds although datasource 2 cannot be opened, because only a poll connects to
  // it.
  auto bad = Call("PUT", "/cdc/watchers/" + id, R"({"datasource_id":"2"})");
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["data"]["last_count"], nullptr);  // new target, new baseline
  auto unreachable = Call("POST", "/cdc/watchers/" + id + "/poll");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(unreachable.body["code"], "CDC_CONNECT_ERROR");
  EXPECT_EQ(unreachable.body["error"], "连接数据源 2 失败");

  auto del = Call("DELETE", "/cdc/watchers/" + id);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body["data"], Json({{"deleted", true}, {"id", id}}));
  EXPECT_TRUE(sched->jobs.empty());
  // Deleting twice is reported as not found, not as a second success.
  EXPECT_EQ(Call("DELETE", "/cdc/watchers/" + id).status, 404);

  // The encoded spaces around the id are trimmed. One event is expected: the first poll wrote the
  // baseline and the failed poll wrote nothing.
  auto evs = Call("GET", "/cdc/events?watcher_id=%20" + id + "%20");
  ASSERT_EQ(evs.status, 200);
  ASSERT_EQ(evs.body["data"].size(), 1u);  // events outlive their watcher
  const Json& e = evs.body["data"][0];
  EXPECT_EQ(e["change_type"], "snapshot");
  EXPECT_EQ(e["payload"], Json({{"count", 2}, {"note", "首次轮询建立基线"}}));
  EXPECT_EQ(e["delivered_at"], nullptr);
  EXPECT_EQ(e["occurred_at"].get<std::string>().size(), 20u);  // whole seconds, "Z"
}

TEST_F(ApiTest, ListsEventsNewestFirstWithinTheLimits) {
  std::vector<CDCEvent> evs;
  Time t0 = *text::ParseRFC3339("2024-01-01T00:00:00Z");
  // 1005 events exceed the largest page of 1000. All share one occurrence time and differ by a
  // second in creation time, so the order can come only from the latter. The newest is e01004, and
  // the newest odd one is e01003.
  for (int i = 0; i < 1005; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%05d", i);
    evs.push_back({.ID = id, .WatcherID = i % 2 ? "odd" : "even", .ChangeType = "insert",
                   .Payload = i == 1 ? "plain text" : "", .OccurredAt = t0, .CreatedAt = t0 + std::chrono::seconds(i)});
  }
  ASSERT_TRUE(db::InsertMany(ctx, db, evs));
  struct Case {
    std::string query;
    size_t n;
    std::string first;
  };
  // A limit of 5000 is cut to 1000 and "abc" falls back to 100. %2B3 decodes to "+3", which counts
  // as 3, and %E3%80%80 is the ideographic space, trimmed like a plain one.
  for (const auto& c : std::vector<Case>{{"", 100, "e01004"},
                                         {"?limit=5000", 1000, "e01004"},
                                         {"?limit=abc", 100, "e01004"},
                                         {"?limit=%2B3", 3, "e01004"},
                                         {"?limit=3&watcher_id=odd", 3, "e01003"},
                                         {"?limit=3&watcher_id=%E3%80%80odd%E3%80%80", 3, "e01003"}}) {
    auto a = Call("GET", "/cdc/events" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body["data"].size(), c.n) << c.query;
    EXPECT_EQ(a.body["data"][0]["id"], c.first) << c.query;
  }
  // The odd numbers from 1 to 1003 make 502 events, fewer than a full page, so the oldest, e00001,
  // comes last.
  auto a = Call("GET", "/cdc/events?limit=2000&watcher_id=odd");
  const Json& last = a.body["data"].back();
  EXPECT_EQ(last["id"], "e00001");
  EXPECT_EQ(last["payload"], "plain text");
  EXPECT_EQ(last["created_at"], "2024-01-01T00:00:01Z");
  EXPECT_EQ(a.body["data"][0]["payload"], nullptr);
}

}  // namespace
}  // namespace vantri::cdc
