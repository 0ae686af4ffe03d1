/*
 * Tests the health checks and their HTTP answers. The route tests start a real server on the
 * loopback address with checks that pass or fail by choice, then compare status codes and JSON
 * bodies. The other tests call RunAll or a single check closure directly, with a fake vector
 * store, a temporary SQLite database or a temporary folder as the dependency.
 */
#include "products/ostrel/monitoring/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/vector/vector.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::monitoring {
namespace {

namespace fs = std::filesystem;

// A store whose Health answers `health`; nothing else is used.
class FakeStore final : public vector::VectorStore {
 public:
  // Default constructed it means success; a test assigns a failure to change the next answer of
  // Health.
  Status health;
  Status Add(const ctx::Context&, const std::string&, const std::string&, std::span<const float>,
             vector::PayloadRef) override {
    return {};
  }
  Status ClearCollection(const ctx::Context&, const std::string&) override { return {}; }
  Result<std::int64_t> Count(const ctx::Context&, const std::string&) override { return 0; }
  Status Delete(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  Status DeleteByDoc(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  Status Health(const ctx::Context&) override { return health; }
  Result<std::vector<vector::Hit>> QueryWithFilter(const ctx::Context&, const std::string&, std::span<const float>, int,
                                                   const vector::Filter&) override {
    return std::vector<vector::Hit>{};
  }
  Result<std::vector<vector::SearchHit>> Search(const ctx::Context&, const std::string&, std::span<const float>,
                                                int) override {
    return std::vector<vector::SearchHit>{};
  }
  Status UpsertBatch(const ctx::Context&, const std::string&, const std::vector<vector::Item>&) override { return {}; }
};

// Makes a check with a fixed outcome; the message matters only when ok is false.
CheckFunc Fixed(bool ok, std::string message = "down") {
  return [ok, message](const ctx::Context&) -> Status {
    if (ok) return {};
    return Fail(NewError(message));
  };
}

// A folder that lives as long as the object. If it cannot be created, path is empty, which the
// tests assert against before they use it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "health_test_XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself, so tmpl is the path to keep on success.
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    fs::remove_all(path, ec);
  }
  std::string path;
};

class HealthRoutesTest : public ::testing::Test {
 protected:
  // Mounts a checker with the four checks passing or failing as given.
  void Serve(bool db, bool vec, bool llm, bool disk) {
    // The test calls Serve once per case. The old server has to stop before the checker and the
    // router are replaced, since its handlers point into that checker and it was built on that
    // router.
    if (server) (void)server->Stop();
    server.reset();
    checker = NewChecker(log::Logger(std::make_shared<log::MemorySink>()));
    checker->Register("database", Fixed(db, "database is down"));
    checker->Register("vector", Fixed(vec));
    checker->Register("llm_gateway", Fixed(llm));
    checker->Register("disk_space", Fixed(disk));
    router = std::make_unique<http::Router>();
    router->GET("/health", checker->Handle());
    router->GET("/api/health", checker->Handle());
    router->GET("/health/live", checker->Live());
    router->GET("/health/ready", checker->Ready());
    // Port 0 lets the system choose a free port; Get asks the server for the one it got.
    server.emplace(*router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    if (server) (void)server->Stop();
  }

  // Returns the status and the parsed body. A failed request is recorded by EXPECT, as ASSERT
  // cannot be used in a function that returns a value, and gives status 0, which matches no
  // expected code.
  std::pair<int, Json> Get(const std::string& path) {
    http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error()->Error());
    if (!res) return {0, nullptr};
    auto j = res->JSON();
    EXPECT_TRUE(j) << res->body;
    return {res->status, j ? *j : Json()};
  }

  // Members are destroyed in reverse order, so the server goes before the router and the checker
  // that it uses.
  std::shared_ptr<Checker> checker;
  std::unique_ptr<http::Router> router;
  std::optional<http::Server> server;
  http::Client client;
};

// Any single failure leaves /health at 200 with "degraded", while /health/ready turns to 503 when
// the database or the vector check fails. LLM and disk failures do not touch readiness.
TEST_F(HealthRoutesTest, OverallStatusAndReadinessFollowTheFailingChecks) {
  struct Case {
    const char* name;
    bool db, vec, llm, disk;
    int health_code;
    const char* health;
    int ready_code;
    const char* ready;
  } cases[] = {
      {"all pass", true, true, true, true, 200, "ok", 200, "ready"},
      {"llm fails", true, true, false, true, 200, "degraded", 200, "ready"},
      {"disk fails", true, true, true, false, 200, "degraded", 200, "ready"},
      {"vector fails", true, false, true, true, 200, "degraded", 503, "not_ready"},
      {"database fails", false, true, true, true, 200, "degraded", 503, "not_ready"},
      {"all fail", false, false, false, false, 503, "unhealthy", 503, "not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.db, c.vec, c.llm, c.disk);
    for (const char* path : {"/health", "/api/health"}) {
      auto [code, body] = Get(path);
      EXPECT_EQ(code, c.health_code) << path;
      EXPECT_EQ(body["status"], c.health) << path;
      EXPECT_EQ(body["checks"].size(), 4u) << path;
    }
    auto [code, body] = Get("/health/ready");
    EXPECT_EQ(code, c.ready_code);
    EXPECT_EQ(body["status"], c.ready);
    EXPECT_EQ(body["checks"]["database"]["status"], c.db ? "ok" : "error");
    EXPECT_TRUE(text::ParseRFC3339(body["timestamp"].get<std::string>()));

    auto [live_code, live] = Get("/health/live");
    EXPECT_EQ(live_code, 200);
    EXPECT_EQ(live["status"], "alive");
    // Just status and timestamp: the liveness answer carries no checks.
    EXPECT_EQ(live.size(), 2u);
    EXPECT_TRUE(text::ParseRFC3339(live["timestamp"].get<std::string>()));
  }
}

TEST_F(HealthRoutesTest, ResultsCarryMessageOnlyOnFailure) {
  Serve(false, true, true, true);
  auto [code, body] = Get("/health");
  EXPECT_EQ(code, 200);
  // Compares the whole object, so an additional key such as latency_ms would fail the test.
  EXPECT_EQ(body["checks"]["database"], Json({{"status", "error"}, {"message", "database is down"}}));
  EXPECT_EQ(body["checks"]["vector"], Json({{"status", "ok"}}));  // fast: no latency_ms
}

TEST(Checker, LatencyIsTheWholeMillisecondsOfTheCheck) {
  Checker checker{log::Logger(std::make_shared<log::MemorySink>())};
  checker.Register("slow", [](const ctx::Context&) -> Status {
    // sleep_for waits at least the given time, so the measured value cut to whole milliseconds is
    // 3 or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return {};
  });
  auto before = text::Now();
  HealthResponse r = checker.RunAll(ctx::Background());
  EXPECT_EQ(r.Status, "ok");
  EXPECT_GE(r.Checks["slow"].LatencyMS, 3);
  // RunAll takes the timestamp when it starts, which is after this test read the clock.
  EXPECT_GE(r.Timestamp, before);
  Json j = ToJson(r);
  EXPECT_EQ(j["checks"]["slow"]["latency_ms"], r.Checks["slow"].LatencyMS);
  EXPECT_EQ(j["timestamp"], text::FormatRFC3339(r.Timestamp));
}

// The one registered check passes, so RunAll says "ok"; readiness is still refused because
// "vector" is absent from the results.
TEST(Checker, ReadinessNeedsBothRegisteredChecks) {
  Checker checker{log::Logger(std::make_shared<log::MemorySink>())};
  checker.Register("database", Fixed(true));  // no "vector" check at all
  http::Router router;
  router.GET("/ready", checker.Ready());
  http::Server server(router, {.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server.Start());
  http::Client client;
  http::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ready";
  auto res = client.Do(ctx::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ((vantri::testing::Must(res->JSON()))["status"], "not_ready");
  (void)server.Stop();
}

TEST(CheckDatabase, PingsTheOpenDatabase) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  EXPECT_TRUE(CheckDatabase(tdb->db())(ctx::Background()));
  // A default constructed Database is not open, so the check answers before it sends any query.
  auto closed = CheckDatabase(db::Database())(ctx::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), db::ErrNotOpen()));
  // Cancelled before the check runs: the database is open, yet the query fails through its
  // context.
  auto cancelled = ctx::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(CheckDatabase(tdb->db())(cancelled));
}

TEST(CheckVector, AnswersTheStoresHealth) {
  auto store = std::make_shared<FakeStore>();
  EXPECT_TRUE(CheckVector(store)(ctx::Background()));
  // The store is shared with the closures, so the change is seen by the next check made from it.
  store->health = Fail(NewError("milvus unreachable"));
  auto st = CheckVector(store)(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "milvus unreachable");
  EXPECT_FALSE(CheckVector(nullptr)(ctx::Background()));
}

// The second case has two failing providers, but neither is watched, so it passes. In the third,
// "local_rule" still works. The last one fails with 4 in its text, since the message counts all
// the reported failures and not just the three watched names.
TEST(CheckLLMGateway, FailsOnlyWhenEveryWatchedProviderFails) {
  const std::vector<std::string> watched = {"deepseek-v4-flash", "qwen", "local_rule"};
  struct Case {
    std::vector<std::string> failing;
    std::string want;  // empty: passes
  } cases[] = {
      {{}, ""},
      {{"openai", "claude"}, ""},
      {{"deepseek-v4-flash", "qwen"}, ""},
      {{"deepseek-v4-flash", "qwen", "local_rule"}, "全部 3 个 Provider 均不可用"},
      {{"deepseek-v4-flash", "qwen", "local_rule", "extra"}, "全部 4 个 Provider 均不可用"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Error> failures;
    for (const auto& name : c.failing) failures[name] = NewError(name + " down");
    // Captures failures by reference, which holds because the check is used within the same loop
    // pass.
    auto check = CheckLLMGateway([&](const ctx::Context&) { return failures; }, watched);
    auto st = check(ctx::Background());
    EXPECT_EQ(st ? "" : st.error()->Error(), c.want) << text::FormatList(c.failing);
  }
  // An empty function stands for a gateway that is not configured, and that is a failure.
  EXPECT_FALSE(CheckLLMGateway(nullptr, watched)(ctx::Background()));
}

TEST(CheckDiskSpace, CreatesTheFolderAndLeavesNoFile) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // Two levels are missing, so both have to be created on the way.
  std::string dir = tmp.path + "/a/temp";
  ASSERT_TRUE(CheckDiskSpace(dir)(ctx::Background()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. The expected 0755 needs a umask that takes nothing from it,
  // such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp.path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(CheckDiskSpace(dir)(ctx::Background()));  // an existing folder is fine
  // The second run found the folder in place and removed its probe file as well.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(CheckDiskSpace, FailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // A plain file stands where the path needs a folder.
  std::ofstream(tmp.path + "/file") << "x";
  auto st = CheckDiskSpace(tmp.path + "/file/temp")(ctx::Background());
  ASSERT_FALSE(st);
  // The error names the part at which the walk stopped, not the full path that was asked for.
  EXPECT_EQ(st.error()->Error(), "mkdir " + tmp.path + "/file: Not a directory");
  // The same holds when the file is the last part of the path.
  EXPECT_FALSE(CheckDiskSpace(tmp.path + "/file")(ctx::Background()));
}

}  // namespace
}  // namespace vantri::ostrel::monitoring
