// Pipeline runs through the real caldrin program's routes over its demo
// warehouse: a quick run answered with its task, a slow one followed
// through the task routes to its end, a cancelled one stopped. The sqlite3
// program reads the run and task rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/poll.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Each test drives its own server process over HTTP, while the rows it writes are read straight
// from the platform database as a second view of the same run. A pipeline holds one SELECT; its id
// links the run route to pipeline_runs, and the task_id in the answer links to tasks. How long a
// run lasts is set by the counting statement, either calibrated to this machine or so large that
// it will not end by itself. The server must be up and the administrator signed in before a
// pipeline can be made.
constexpr const char* kKey = "e2e-signing-key-5b2e8d1f4a7c9e3b6d0f2a5c8e1b4d7f";

// A select step that counts to n.
std::string countTo(long long n) {
  // The recursion starts at 1 and adds a row while n is below the limit, so countTo(3) walks 1, 2,
  // 3 and answers 3. The work grows with n but the result is one row, which is why a slow run
  // later reports rows_in 1.
  return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + std::to_string(n) +
         ") SELECT count(*) FROM r";
}

// How far the sqlite3 program counts in about `target` on this machine.
long long countFor(std::chrono::seconds target) {
  constexpr long long probe = 3'000'000;
  // The statement holds no double quotes, so it can stand inside them; they keep the shell from
  // reading its < and * itself.
  const std::string cmd = "sqlite3 :memory: \"" + countTo(probe) + "\" > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  // A nonzero exit, such as sqlite3 not being installed, gives 0, which the caller must reject.
  if (std::system(cmd.c_str()) != 0) return 0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Scales the probe linearly: if 3,000,000 took 0.5 s, a target of 25 s gives 3,000,000 * 50 =
  // 150,000,000. The floor of 0.01 s keeps a tiny measurement from blowing up the quotient.
  return static_cast<long long>(probe * (static_cast<double>(target.count()) / std::max(secs, 0.01)));
}

class CaldrinPipelineRoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
    platform = proc.WorkDir() / "data" / "caldrin_platform.db";
    // The id is kept as text. Make converts it with stoull, which throws on an empty string, so
    // the check below has to come first.
    source = Sqlite3Lines(platform, "SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'");
    ASSERT_FALSE(source.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }

  // Builds a client for each call, so a request waiting on another thread shares none with the
  // test's own calls. The 60 s timeout outlasts the run route's 15 s wait. An empty auth means the
  // administrator.
  Answer Api(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& auth = "") {
    http::Client c(http::ClientOptions{.timeout = 60s});
    return Call(c, proc.BaseURL(), method, path, body, auth.empty() ? admin : auth);
  }
  // Returns the new pipeline's id as text, ready for paths and SQL. A fatal assertion cannot be
  // used in a function that returns a value, so a refused creation is recorded as a failure and
  // answered with "0".
  std::string Make(const std::string& name, const std::string& sql) {
    auto a = Api("POST", "/pipelines",
                 Json{{"name", name},
                      {"source_connector_id", std::stoull(source)},
                      {"sql_steps", {{{"name", "read"}, {"sql", sql}, {"transform_type", "select"}}}}});
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? std::to_string(a.json["data"]["id"].get<uint64_t>()) : "0";
  }
  // Callers glue columns with '|' to compare a row as one string. In SQL a NULL in any part makes
  // the whole string NULL, so a missing value cannot pass for a filled one.
  std::string Row(const std::string& sql) { return Sqlite3Lines(platform, sql); }

  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin, source;
  std::filesystem::path platform;
};

TEST_F(CaldrinPipelineRoutesE2E, AQuickRunAnswersWithItsTaskAndAUserIsRefused) {
  const std::string id = Make("customers", "SELECT * FROM customers");
  auto a = Api("POST", "/pipelines/" + id + "/run");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["data"]["status"], "success");
  EXPECT_EQ(a.json["data"]["rows_in"], 3);
  const std::string task = a.json["data"]["task_id"].get<std::string>();
  ASSERT_FALSE(task.empty());
  // triggered_by holds the user's id, not the name, so the expected value is looked up in users.
  EXPECT_EQ(Row("SELECT status || '|' || rows_in || '|' || triggered_by FROM pipeline_runs WHERE pipeline_id = " + id),
            "success|3|" + Row("SELECT id FROM users WHERE username = 'admin'"));
  // The answer comes as the run ends; the task row is finished just after.
  const std::string task_row = "SELECT type || '|' || status || '|' || json_extract(payload, '$.pipeline_id') || '|' || "
                               "json_extract(result, '$.status') FROM tasks WHERE id = '" + task + "'";
  // For pipeline 7 the awaited text is "pipeline_run|success|7|success".
  EXPECT_TRUE(testing::Eventually([&] { return Row(task_row) == "pipeline_run|success|" + id + "|success"; }))
      << Row(task_row);

  ASSERT_EQ(Call(client, proc.BaseURL(), "POST", "/auth/register", Json{{"username", "ulla"}, {"password", "ulla-pass-1"}})
                .status,
            201);
  const std::string ulla = SignIn(client, proc.BaseURL(), "ulla", "ulla-pass-1");
  auto refused = Api("POST", "/pipelines/" + id + "/run", nullptr, ulla);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "需要 admin 权限");
  // The task exists, yet another user gets 404 here where the run route gave 403, so a 404 does
  // not prove that a task was never created.
  EXPECT_EQ(Api("GET", "/system/tasks/" + task, nullptr, ulla).status, 404);
  EXPECT_EQ(proc.Terminate(), 0);
}

TEST_F(CaldrinPipelineRoutesE2E, ASlowRunAnswers202AndIsFollowedToItsEnd) {
  // About 25 s of counting, past the route's 15 s wait; a run that still
  // ended within the wait (a busy machine calibrates slow) is tried again
  // three times longer.
  long long n = countFor(25s);
  ASSERT_GT(n, 0);
  std::string id;
  Answer a;
  // Each attempt makes a pipeline of its own, so the id that remains has exactly one run for the
  // query below. The target grows from about 25 s to 75 s and 225 s.
  for (int attempt = 0; attempt < 3 && a.status != 202; ++attempt, n *= 3) {
    id = Make("slow " + std::to_string(attempt), countTo(n));
    a = Api("POST", "/pipelines/" + id + "/run");
    ASSERT_TRUE(a.status == 200 || a.status == 202) << a.body;
  }
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string task = a.json["data"]["task_id"].get<std::string>();
  // Compares the whole object, so any further member in the 202 answer fails the test.
  EXPECT_EQ(a.json["data"], Json({{"task_id", task}, {"status", "running"}, {"type", "pipeline_run"}}));
  Json followed;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        followed = Api("GET", "/system/tasks/" + task).json["data"];
        // Queued counts as unfinished too. An answer without a status ends the wait and then fails
        // the checks below.
        return followed["status"] != "running" && followed["status"] != "queued";
      },
      120s));
  EXPECT_EQ(followed["status"], "success") << followed;
  EXPECT_EQ(followed["result"]["status"], "success") << followed;
  EXPECT_EQ(followed["result"]["rows_in"], 1) << followed;
  EXPECT_EQ(Row("SELECT status || '|' || rows_in FROM pipeline_runs WHERE pipeline_id = " + id), "success|1");
  EXPECT_EQ(Row("SELECT status || '|' || message FROM tasks WHERE id = '" + task + "'"), "success|任务完成");
  EXPECT_EQ(proc.Terminate(), 0);
}

TEST_F(CaldrinPipelineRoutesE2E, ACancelledRunStops) {
  // 2^60 is about 1.15e18; even at a billion rows a second the count would take some 36 years, so
  // only a cancel or a kill ends it here.
  const std::string id = Make("endless", countTo(1LL << 60));
  // The POST blocks while the run goes on, so it needs its own thread. The future's destructor
  // waits for that thread, which keeps the captured id alive even if an assertion leaves the test
  // early.
  auto waiting = std::async(std::launch::async, [&] { return Api("POST", "/pipelines/" + id + "/run"); });
  std::string task;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        // The answer with the task_id is still outstanding, so the id has to come from the table.
        task = Row("SELECT id FROM tasks WHERE type = 'pipeline_run' AND status = 'running'");
        return !task.empty();
      },
      10s));
  auto cancel = Api("POST", "/system/tasks/" + task + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The waiting request has the stopped run well before its 15 s are over.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto a = waiting.get();
  EXPECT_EQ(a.status, 200) << a.body;
  // The run reads failed while its task reads cancelled: the two tables use different words for
  // the same stop.
  EXPECT_EQ(a.json["data"]["status"], "failed") << a.body;
  EXPECT_EQ(a.json["data"]["task_id"], task);
  EXPECT_TRUE(testing::Eventually([&] { return Row("SELECT status FROM tasks WHERE id = '" + task + "'") == "cancelled"; }));
  EXPECT_EQ(Row("SELECT status || '|' || (finished_at IS NOT NULL) FROM pipeline_runs WHERE pipeline_id = " + id),
            "failed|1");
  EXPECT_EQ(proc.Terminate(), 0);
}

// kill -9 with five runs going and one queued behind them: after the
// restart the five runs and their tasks read failed, and the queued task
// runs again as the server's own work, still cancellable.
TEST_F(CaldrinPipelineRoutesE2E, AKilledServerLeavesNoRunRunning) {
  const std::string id = Make("endless", countTo(1LL << 60));
  // Their connections die with the server.
  std::vector<std::future<bool>> waiting;
  // The threads read admin and proc by reference, so they must all have ended before the server is
  // restarted and admin is assigned again.
  for (int i = 0; i < 6; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      http::Request req{.method = "POST", .url = proc.BaseURL() + "/api/v1/pipelines/" + id + "/run"};
      req.headers.push_back({"Authorization", admin});
      return http::Client(http::ClientOptions{.timeout = 60s}).Do(ctx::Background(), req).has_value();
    }));
  const std::string count = "SELECT COUNT(*) FROM tasks WHERE type = 'pipeline_run' AND status = ";
  // Waits for the run rows as well as the task rows, so the kill finds all five runs recorded.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Row(count + "'running'") == "5" && Row(count + "'queued'") == "1" &&
                   Row("SELECT COUNT(*) FROM pipeline_runs WHERE status = 'running'") == "5"; },
      20s));
  // Noted before the kill, because the same task row is expected to be picked up again after the
  // restart.
  const std::string queued = Row("SELECT id FROM tasks WHERE status = 'queued'");
  proc.Kill();
  for (auto& w : waiting) w.wait();
  ASSERT_TRUE(proc.Start(SQLiteLaunch(kKey)));
  admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  EXPECT_EQ(Row("SELECT COUNT(*) || '|' || MIN(error) FROM tasks WHERE status = 'failed'"), "5|服务重启中断");
  ASSERT_TRUE(testing::Eventually([&] { return Row("SELECT status FROM tasks WHERE id = '" + queued + "'") == "running"; }));
  // MIN over the 0/1 test is 1 only if every failed run has an end time.
  EXPECT_EQ(Row("SELECT COUNT(*) || '|' || MIN(error) || '|' || MIN(finished_at IS NOT NULL) FROM pipeline_runs "
                "WHERE status = 'failed'"),
            "5|服务重启中断|1");
  ASSERT_TRUE(testing::Eventually([&] { return Row("SELECT COUNT(*) FROM pipeline_runs WHERE status = 'running'") == "1"; }));
  // The check above left a single running row, so this reads one id. The run still belongs to the
  // administrator although no request is waiting for it.
  EXPECT_EQ(Row("SELECT triggered_by FROM pipeline_runs WHERE status = 'running'"),
            Row("SELECT id FROM users WHERE username = 'admin'"));
  // The resumed count is endless, so it is cancelled before the server is asked to stop.
  EXPECT_EQ(Api("POST", "/system/tasks/" + queued + "/cancel").status, 200);
  EXPECT_TRUE(testing::Eventually([&] { return Row("SELECT status FROM tasks WHERE id = '" + queued + "'") == "cancelled"; }));
  EXPECT_TRUE(testing::Eventually([&] { return Row("SELECT COUNT(*) FROM pipeline_runs WHERE status = 'running'") == "0"; }));
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
