/*
 * Runs the evaluation handler and its task body on a database, with fakes in place of SQL
 * generation, execution and the catalog. Without a task manager the run happens inside the request
 * and the task id is empty; with one it is stored as a task that the request waits for. A test
 * that needs something to evaluate calls AddCase first. The tests also follow the user id through
 * to the executor, since a run must act as its caller or as the task's creator.
 */
#include <gtest/gtest.h>

#include "platform/task/manager.h"
#include "platform/task/task.h"
#include "products/ostrel/evaluation/test_util.h"
#include "products/ostrel/server/handler_testing.h"

namespace vantri::ostrel::server {
namespace {

using evaluation::testing::FakeCatalog;
using evaluation::testing::FakeExecutor;
using evaluation::testing::FakeText2SQL;

class RunEvaluationTest : public testing::HandlerTest {
 protected:
  void Mount(http::RouterGroup& api) override {
    api.POST("/evaluation/runs", [this](http::Context& c) { server.handleRunEvaluation(c); });
  }
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(model::MigrateAIProductTables(c, server.db));
    ASSERT_TRUE(task::AutoMigrate(c, server.db));
    // The service gets the same fake objects that the fixture holds, so answers that AddCase sets
    // later still reach it, and the tests can read the recorded calls.
    server.evaluationService = evaluation::NewService(server.db, text2sql, executor, catalog, server.logger);
    caller = "admin-7";
  }
  void TearDown() override {
    // The manager stops before the base class tears down, so no run is left using what that
    // releases. It is null in tests that never set one.
    if (server.taskMgr) server.taskMgr->Stop(c.WithTimeout(std::chrono::seconds(5)));
    HandlerTest::TearDown();
  }
  void AddCase() {
    model::EvalTestCase tc{.ID = "case-1", .Category = "join", .Question = "q", .ExpectedSQL = "SELECT 1",
                           .DataSource = "ds"};
    ASSERT_TRUE(db::Insert(c, server.db, tc));
    // The generated SQL equals the expected SQL, and the executor knows a result for it, so this
    // case passes.
    text2sql->answers = {{"q", "SELECT 1"}};
    executor->results = {{"SELECT 1", evaluation::testing::Result2({"a"}, Json::parse(R"([["1"]])"))}};
  }

  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeText2SQL> text2sql = std::make_shared<FakeText2SQL>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
};

TEST_F(RunEvaluationTest, NoCasesFailsWithinTheWaitWithoutACode) {
  // AddCase is not called, so there is nothing to evaluate. The handler submits no payload, so the
  // body sent here has no effect.
  auto a = Call("POST", "/evaluation/runs", R"({"ignored":true})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.json["code"], 500);
  EXPECT_EQ(a.json["message"], evaluation::kNoCases);
  EXPECT_FALSE(a.json.contains("error_code"));
  EXPECT_TRUE(a.json["trace_id"].is_string());
}

TEST_F(RunEvaluationTest, InTheRequestWithoutATaskManager) {
  AddCase();
  auto a = Call("POST", "/evaluation/runs");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["message"], "ok");
  EXPECT_EQ(a.json["data"]["task_id"], "");
  EXPECT_EQ(a.json["data"]["passed_cases"], 1);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(executor->calls.empty());
  for (const auto& call : executor->calls) EXPECT_EQ(call.user, "admin-7");
}

TEST_F(RunEvaluationTest, AsATaskCreatedAndRunByTheCaller) {
  AddCase();
  // Setting the manager is what moves the run from the request into a stored task.
  server.taskMgr = task::NewManager(server.db, "ostrel", server.logger, 1);
  auto a = Call("POST", "/evaluation/runs");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.json["data"]["task_id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a.json["data"]["status"], "completed");
  auto t = server.taskMgr->Get(c, id);
  ASSERT_TRUE(t) << ErrorText(t.error());
  EXPECT_EQ(t->Type, "evaluation_run");
  EXPECT_EQ(t->CreatedBy, "admin-7");
  EXPECT_EQ(t->Payload, "");
  for (const auto& call : executor->calls) EXPECT_EQ(call.user, "admin-7");
}

// A task restored after a restart runs as the user who created it.
TEST_F(RunEvaluationTest, ARestoredTaskRunsAsItsCreator) {
  AddCase();
  // The creator differs from the fixture's caller, so the check at the end shows whose id was
  // used.
  task::Task t{.ID = "t-1", .Type = "evaluation_run", .CreatedBy = "admin-9"};
  int reports = 0;
  auto out = server.runEvaluationTask(c, t, [&](double, std::string_view) { ++reports; });
  ASSERT_TRUE(out) << ErrorText(out.error());
  // One report at the start (0.1) and one at the end (1.0).
  EXPECT_EQ(reports, 2);
  EXPECT_EQ((**out)["total_cases"], 1);
  // The id is merged in by the handler, so the bare task result does not have it.
  EXPECT_FALSE((**out).contains("task_id"));
  ASSERT_FALSE(executor->calls.empty());
  for (const auto& call : executor->calls) EXPECT_EQ(call.user, "admin-9");
}

}  // namespace
}  // namespace vantri::ostrel::server
