/*
 * Tests the task service against real databases, from RunSync through the rule agent and the tool
 * executor down to the stored rows. The fixture's fake tools return results that a test can
 * replace before the run, and they record what they were given, so a test can check both ends of
 * the pipeline. Authorizer and audit are fakes as well, which lets tests grant permissions and
 * count events. The last test needs no database and feeds step results straight to
 * buildResultSummary.
 */
#include "products/ostrel/agent/service.h"

#include <gtest/gtest.h>

#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/tools/tools_testing.h"
#include <set>

#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::agent {
namespace {

using tools::testing::FakeTool;
using vantri::testing::Must;

// Two columns and two rows, with the first row different from the second, so that a summary
// quoting the wrong row would show.
const Json kRows = Json{{"columns", {"city", "n"}}, {"rows", Json::array({Json::array({"上海", 2}), Json::array({"北京", 1})})}};

// The rule agent over two fake tools in a real pipeline, on every dialect.
class AgentTasks : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // The base SetUp can skip or fail for a dialect, and returning from it does not stop this
    // method. Without the check the migrations would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::AgentTask>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::AgentStepLog>(ctx, db));
    // The fakes read nlq_result and query_result when they are called, so a test may assign new
    // ones after SetUp, provided it does so before RunSync.
    nlq = std::make_shared<FakeTool>("nlq_to_sql", std::nullopt,
                                     [this](const ctx::Context&, const Json& p) -> Result<tools::ToolResult> {
                                       std::lock_guard lock(mu);
                                       question = p.value("question", "");
                                       return nlq_result;
                                     });
    query = std::make_shared<FakeTool>("query_data", std::nullopt,
                                       [this](const ctx::Context& c, const Json& p) -> Result<tools::ToolResult> {
                                         std::lock_guard lock(mu);
                                         sql = p.value("sql", "");
                                         // Shows that the user id RunSync put into the context has
                                         // reached the tool.
                                         tool_user = tools::UserIDFromCtx(c);
                                         return query_result;
                                       });
    ASSERT_TRUE(registry->Register(nlq));
    ASSERT_TRUE(registry->Register(query));
    // Only u1 and u2 may run the two tools; the permission test relies on u3 having no grant.
    for (auto u : {"u1", "u2"}) {
      authz->grants.insert({u, "tool:nlq_to_sql:execute"});
      authz->grants.insert({u, "tool:query_data:execute"});
    }
  }
  // Builds a new service over the current value of registry, so a test that swaps the registry
  // must do so before calling this. Database, authorizer and audit are shared by the services of
  // one test.
  std::shared_ptr<Service> svc() {
    return NewService(db, NewRuleAgent(tools::NewExecutor(registry, authz, nullptr, log::Logger()), {}), audit, {});
  }
  // Reads the table directly, so the rows are seen as stored and not as the service returns them.
  std::vector<model::AgentStepLog> stepRows(const std::string& task_id) {
    auto rows = Must(db::Find<model::AgentStepLog>(ctx, db, "task_id = ?", {task_id}));
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Order < b.Order; });
    return rows;
  }

  std::shared_ptr<tools::ToolRegistry> registry = tools::NewToolRegistry();
  std::shared_ptr<tools::testing::FakeAuthorizer> authz = std::make_shared<tools::testing::FakeAuthorizer>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  std::shared_ptr<FakeTool> nlq, query;
  // The keys are given in the order sql, explanation, so the stored text can show that they get
  // sorted.
  tools::ToolResult nlq_result{.Success = true, .Data = Json{{"sql", "SELECT city, n FROM t"}, {"explanation", "e"}}};
  tools::ToolResult query_result{.Success = true, .Data = kRows};
  std::mutex mu;  // the fake tools run on several threads at once
  std::string question, sql, tool_user;
};

TEST_P(AgentTasks, ACompletedTaskRecordsBothStepsTheSummaryAndTheAudit) {
  // The empty mode must turn into "plan_execute", and the leading space of the goal must survive
  // up to the tool.
  auto task = svc()->RunSync(ctx, "", " 各城市客户数", "u1");
  ASSERT_TRUE(task) << task.error()->Error();
  EXPECT_EQ(task->Status, "completed") << task->Error;
  EXPECT_EQ(task->Mode, "plan_execute");
  EXPECT_EQ(task->CreatedBy, "u1");
  EXPECT_TRUE(task->CompletedAt.has_value());
  EXPECT_EQ(question, " 各城市客户数");
  // The planned input of step 2 holds {{step1.sql}}, so this text can only have come from the
  // output of step 1.
  EXPECT_EQ(sql, "SELECT city, n FROM t");
  EXPECT_EQ(tool_user, "u1");
  EXPECT_EQ(task->ResultSummary, "查询成功，返回 2 行数据。字段: city, n。首行数据: [\"上海\",2]。");
  EXPECT_EQ(task->ResultJSON, R"({"columns":["city","n"],"rows":[["上海",2],["北京",1]]})");

  ASSERT_EQ(task->Steps.size(), 2u);
  const auto& one = task->Steps[0];
  const auto& two = task->Steps[1];
  EXPECT_EQ(one.Order, 1);
  EXPECT_EQ(one.ToolName, "nlq_to_sql");
  EXPECT_EQ(one.Status, "succeeded");
  EXPECT_EQ(one.ToolInputJSON, R"({"question":" 各城市客户数"})");
  EXPECT_EQ(one.ResultJSON, R"({"explanation":"e","sql":"SELECT city, n FROM t"})");
  EXPECT_EQ(two.ToolName, "query_data");
  EXPECT_EQ(two.Status, "succeeded");
  // As planned: the placeholder, not its value.
  EXPECT_EQ(two.ToolInputJSON, R"({"sql":"{{step1.sql}}"})");
  EXPECT_EQ(two.Description, "执行生成的 SQL 并返回查询结果");

  // One run, one event: neither the steps nor the final read may add another.
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "AGENT_TASK");
  EXPECT_EQ(events[0].user_id, "u1");
  EXPECT_EQ(events[0].result, "SUCCESS");
  EXPECT_EQ(events[0].details, (Json{{"task_id", task->ID}, {"mode", "plan_execute"}, {"goal", " 各城市客户数"},
                                     {"status", "completed"}, {"steps", 2}}));
  // What is answered is what is stored.
  auto stored = Must(Must(db::First<model::AgentTask>(ctx, db, "id = ?", {task->ID})));
  EXPECT_EQ(stored.Status, "completed");
  EXPECT_EQ(stored.ResultSummary, task->ResultSummary);
}

// The default retry decision of the rule agent is at work here: one try and three retries make
// four calls, and the second tool is never reached.
TEST_P(AgentTasks, AStepThatKeepsFailingRunsFourTimesAndEndsTheTask) {
  nlq_result = tools::ToolResult{.Error = "SQL 生成失败: model down"};
  auto task = Must(svc()->RunSync(ctx, "react", "各城市客户数", "u1"));
  EXPECT_EQ(nlq->calls.load(), 4);
  EXPECT_EQ(query->calls.load(), 0);
  EXPECT_EQ(task.Status, "failed");
  EXPECT_EQ(task.Mode, "react");
  EXPECT_EQ(task.Error, "TOOL_EXECUTION_FAILED: SQL 生成失败: model down");
  EXPECT_EQ(task.ResultSummary, "");
  ASSERT_EQ(task.Steps.size(), 1u);
  EXPECT_EQ(task.Steps[0].Status, "failed");
  EXPECT_EQ(task.Steps[0].Error, task.Error);
  // A failed step carries no output, so the result column stays empty.
  EXPECT_EQ(task.Steps[0].ResultJSON, "");
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, "FAILURE");
  // The plan had two steps although one row exists, since the event reports the planned number.
  EXPECT_EQ(events[0].details["steps"], 2);
  EXPECT_EQ(events[0].details["status"], "failed");
}

TEST_P(AgentTasks, AStepSucceedingOnItsLastRetryCompletesTheTask) {
  std::atomic<int> n{0};
  ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("flaky", std::nullopt, [&](const ctx::Context&, const Json&) {
    // Calls 1 to 3 answer "busy" and call 4 succeeds, which is the last attempt the service makes.
    // One more failure would end the task as failed.
    return Result<tools::ToolResult>(++n < 4 ? tools::ToolResult{.Error = "busy"}
                                             : tools::ToolResult{.Success = true, .Data = "done"});
  })));
  // A one-step agent over that tool.
  class oneStep final : public Agent {
   public:
    // Only the plan is replaced. Execute and Reflect go to the rule agent, so the executor, the
    // permission check and the retry decision stay the real ones.
    explicit oneStep(std::shared_ptr<Agent> rule) : rule_(std::move(rule)) {}
    std::pair<StepResult, Error> Execute(const ctx::Context& c, const PlanStep& s, const StepResults& r) const override {
      return rule_->Execute(c, s, r);
    }
    Result<std::vector<PlanStep>> Plan(const ctx::Context&, const std::string&) const override {
      return std::vector<PlanStep>{{.ID = "x", .Order = 1, .ToolName = "flaky"}};
    }
    Result<NextAction> Reflect(const ctx::Context& c, const std::string& g, const PlanStep& s,
                               const Error& e) const override {
      return rule_->Reflect(c, g, s, e);
    }
    std::shared_ptr<Agent> rule_;
  };
  // The flaky tool is unknown to SetUp, so its permission must be granted here or the executor
  // would refuse it.
  authz->grants.insert({"u1", "tool:flaky:execute"});
  Service s(db, std::make_shared<oneStep>(NewRuleAgent(tools::NewExecutor(registry, authz, nullptr, {}), {})), audit,
            {});
  auto task = Must(s.RunSync(ctx, "", "g", "u1"));
  EXPECT_EQ(n.load(), 4);
  EXPECT_EQ(task.Status, "completed");
  EXPECT_EQ(task.ResultSummary, "任务执行完成，输出见 result 字段");
  // The output is a text and not an object, so the summary points to the result, which is stored
  // as a JSON text with its quotes.
  EXPECT_EQ(task.ResultJSON, "\"done\"");
  ASSERT_EQ(task.Steps.size(), 1u);
  // The plan gives no tool input, which is stored as an empty text.
  EXPECT_EQ(task.Steps[0].ToolInputJSON, "");
}

TEST_P(AgentTasks, ABlankGoalIsAFailedTaskWithoutSteps) {
  auto task = Must(svc()->RunSync(ctx, "", "   ", "u1"));
  EXPECT_EQ(task.Status, "failed");
  EXPECT_EQ(task.Error, "任务目标不能为空");
  EXPECT_TRUE(task.Steps.empty());
  EXPECT_TRUE(task.CompletedAt.has_value());
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 1u);
  // Planning failed before there was a step count, so the details have no "steps" key, unlike
  // those of a run with a plan.
  EXPECT_EQ(events[0].details, (Json{{"task_id", task.ID}, {"mode", "plan_execute"}, {"goal", "   "}, {"status", "failed"}}));
  EXPECT_EQ(events[0].result, "FAILURE");
}

TEST_P(AgentTasks, AUserWithoutToolPermissionGetsAFailedTaskAndNoToolRuns) {
  auto task = Must(svc()->RunSync(ctx, "", "各城市客户数", "u3"));
  EXPECT_EQ(task.Status, "failed");
  EXPECT_EQ(task.Error, "TOOL_PERMISSION_DENIED: 用户无权限执行工具 \"nlq_to_sql\"（所需权限点 tool:nlq_to_sql:execute）");
  // The refusal comes before the tool is called, and it ends the task as a stored failure, not as
  // an error of RunSync.
  EXPECT_EQ(nlq->calls.load(), 0);
}

// Three tasks, two of u1 and one of u2, are enough to tell the caller's own list from the
// administrator's.
TEST_P(AgentTasks, OnlyTheOwnerAndAdministratorsSeeATask) {
  auto s = svc();
  auto mine = Must(s->RunSync(ctx, "", "a", "u1"));
  Must(s->RunSync(ctx, "", "b", "u1"));
  Must(s->RunSync(ctx, "", "c", "u2"));

  auto own = Must(s->GetTask(ctx, mine.ID, "u1", false));
  EXPECT_EQ(own.Steps.size(), 2u);
  auto other = s->GetTask(ctx, mine.ID, "u2", false);
  auto missing = s->GetTask(ctx, "no-such-task", "u2", false);
  // Another user's task and an unknown id go through the same checks, because a caller must not be
  // able to tell them apart.
  for (auto* r : {&other, &missing}) {
    ASSERT_FALSE(*r);
    auto q = ierr::AsQuendel(r->error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status, 404);
    EXPECT_EQ(q->Code, "NOT_FOUND");
  }
  EXPECT_EQ(ierr::AsQuendel(other.error())->Detail, "Agent 任务 \"" + mine.ID + "\" 不存在");
  EXPECT_TRUE(s->GetTask(ctx, mine.ID, "u2", true));

  auto u1 = Must(s->ListTasks(ctx, 1, 20, "u1", false));
  EXPECT_EQ(u1.Total, 2);
  ASSERT_EQ(u1.Items.size(), 2u);
  for (const auto& t : u1.Items) EXPECT_EQ(t.CreatedBy, "u1");
  // Lists leave the steps out although this task has two stored; GetTask is the call that loads
  // them.
  EXPECT_TRUE(u1.Items[0].Steps.empty());
  auto all = Must(s->ListTasks(ctx, 1, 20, "u2", true));
  EXPECT_EQ(all.Total, 3);
  // Page 2 of size 2 starts at offset 2, which leaves one of the three tasks. The user "x" owns
  // none, so the admin flag alone decides what is listed.
  auto page2 = Must(s->ListTasks(ctx, 2, 2, "x", true));
  EXPECT_EQ(page2.Total, 3);
  EXPECT_EQ(page2.Items.size(), 1u);
  // The offset for this page does not fit into 64 bits; the answer must be an empty page with the
  // right total, not a failed query.
  auto far = Must(s->ListTasks(ctx, INT64_MAX, 20, "u1", false));
  EXPECT_TRUE(far.Items.empty());
  EXPECT_EQ(far.Total, 2);
}

TEST_P(AgentTasks, ARequestThatEndsMidStepLeavesAFailedTaskNotARunningOne) {
  auto c = ctx.WithCancel();
  // The first step cancels the request and then fails as a cancelled call would.
  registry = tools::NewToolRegistry();
  // SetUp has already registered a tool of this name, so the test starts from a new registry and
  // adds the query tool again. The svc() call below then picks up this registry.
  ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>(
      "nlq_to_sql", std::nullopt, [c](const ctx::Context& call, const Json&) -> Result<tools::ToolResult> {
        // The context given to the tool derives from c, so cancelling c ends the call as well.
        c.Cancel();
        if (call.Done()) return Fail(call.Err());
        return tools::ToolResult{.Success = true, .Data = Json{{"sql", "S"}}};
      })));
  ASSERT_TRUE(registry->Register(query));
  // RunSync itself succeeds: its closing writes and the last read do not depend on the cancelled
  // request.
  auto task = Must(svc()->RunSync(c, "", "g", "u1"));
  EXPECT_EQ(task.Status, "failed");
  EXPECT_EQ(task.Error, "context canceled");
  auto stored = Must(Must(db::First<model::AgentTask>(ctx, db, "id = ?", {task.ID})));
  EXPECT_EQ(stored.Status, "failed");
  // The plan stops at the first step, so there is one row, and it is closed too.
  ASSERT_EQ(stepRows(task.ID).size(), 1u);
  EXPECT_EQ(stepRows(task.ID)[0].Status, "failed");
}

// One task was left running with a step, the other had finished; closing must change the first and
// leave the second as it is.
TEST_P(AgentTasks, TasksLeftRunningByAStoppedProcessAreClosedAtStart) {
  model::AgentTask running{.ID = "t-run", .Goal = "g", .Status = "running", .CreatedBy = "u1"};
  model::AgentTask done{.ID = "t-done", .Goal = "g", .Status = "completed", .CreatedBy = "u1"};
  ASSERT_TRUE(db::Insert(ctx, db, running));
  ASSERT_TRUE(db::Insert(ctx, db, done));
  model::AgentStepLog step{.TaskID = "t-run", .Order = 1, .ToolName = "nlq_to_sql", .Status = "running"};
  ASSERT_TRUE(db::Insert(ctx, db, step));

  // The count covers tasks only, so the step closed along with t-run does not add to it.
  EXPECT_EQ(Must(svc()->CloseInterruptedTasks(ctx)), 1);
  auto closed = Must(svc()->GetTask(ctx, "t-run", "u1", false));
  EXPECT_EQ(closed.Status, "failed");
  EXPECT_FALSE(closed.Error.empty());
  EXPECT_TRUE(closed.CompletedAt.has_value());
  ASSERT_EQ(closed.Steps.size(), 1u);
  EXPECT_EQ(closed.Steps[0].Status, "failed");
  EXPECT_EQ(Must(svc()->GetTask(ctx, "t-done", "u1", false)).Status, "completed");
  // A second pass finds nothing in "running", so repeating the call does no harm.
  EXPECT_EQ(Must(svc()->CloseInterruptedTasks(ctx)), 0);
}

TEST_P(AgentTasks, TasksRunAtOnceKeepTheirOwnStepsAndResults) {
  auto s = svc();
  constexpr int kTasks = 8;
  // The slots start out as failures, so a run that never wrote its result would fail the check
  // below.
  std::vector<Result<model::AgentTask>> done(kTasks, Fail(NewError("not run")));
  vantri::testing::AtOnce(kTasks, [&](int i) {
    // Each thread writes to its own slot, so the vector needs no lock. Odd numbers run as u1 and
    // even ones as u2, which gives each user four of the eight tasks.
    done[static_cast<size_t>(i)] = s->RunSync(ctx, "", "goal " + std::to_string(i), i % 2 ? "u1" : "u2");
  });
  std::set<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    const auto& t = done[static_cast<size_t>(i)];
    ASSERT_TRUE(t) << t.error()->Error();
    EXPECT_EQ(t->Status, "completed") << t->Error;
    EXPECT_EQ(t->Goal, "goal " + std::to_string(i));
    ASSERT_EQ(t->Steps.size(), 2u);
    // The runs share one service, so a step filed under another run's task would show up here.
    for (const auto& st : t->Steps) EXPECT_EQ(st.TaskID, t->ID);
    ids.insert(t->ID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Must(s->ListTasks(ctx, 1, 100, "u1", false)).Total, kTasks / 2);
  EXPECT_EQ(audit->Events().size(), static_cast<size_t>(kTasks));
}

TEST_P(AgentTasks, AResultTooLargeToStoreStillEndsTheTaskAndItsStep) {
  // As large as a query may answer: sixteen cells of 1 MiB, more than one
  // statement of MariaDB's default packet holds.
  Json rows = Json::array();
  // Seventeen rows with one cell of 1 MiB each come to 17 MiB before any JSON punctuation.
  for (int i = 0; i < 17; ++i) rows.push_back(Json::array({std::string(size_t{1} << 20, 'x')}));
  query_result = tools::ToolResult{.Success = true, .Data = Json{{"columns", {"big"}}, {"rows", std::move(rows)}}};
  auto task = Must(svc()->RunSync(ctx, "", "g", "u1"));
  EXPECT_NE(task.Status, "running");
  ASSERT_EQ(task.Steps.size(), 2u);
  // When the update with the output is refused, the step is closed by a second statement that
  // leaves the output out.
  for (const auto& st : task.Steps) EXPECT_NE(st.Status, "running") << st.ToolName;
  // Here the task's own update is refused as well, so it is repeated as failed, without the
  // result. The other dialects store the whole output and the task completes.
  if (dialect() == db::Dialect::MySQL) {
    EXPECT_EQ(task.Status, "failed");
    EXPECT_EQ(task.ResultJSON, "");
    EXPECT_TRUE(task.Error.starts_with("保存任务结果失败: ")) << task.Error;
  } else {
    EXPECT_EQ(task.Status, "completed");
  }
  EXPECT_TRUE(task.CompletedAt.has_value());
  // The connection that refused the statement does not stay behind broken.
  EXPECT_EQ(Must(svc()->ListTasks(ctx, 1, 20, "u1", false)).Total, 1);
}

// Runs the TEST_P cases of this fixture on the dialects; the plain TEST below stands outside of
// it.
VT_INSTANTIATE_DIALECTS(AgentTasks);

// Calls the function directly, so it can cover outputs that the two fake tools do not produce.
TEST(ResultSummary, NamesRowsColumnsAndTheFirstRowOfTheLastSuccessfulOutput) {
  auto ok = [](Json out) { return StepResult{.Success = true, .Output = std::move(out)}; };
  struct Case {
    const char* name;
    StepResults results;
    std::string summary, json;
  } cases[] = {
      {"none", {}, "任务执行完成，但无输出数据", "{}"},
      {"only failures", {{1, StepResult{.Success = false, .Output = Json{{"rows", {1}}}}}}, "任务执行完成，但无输出数据",
       "{}"},
      {"last success has no output", {{1, ok(Json{{"rows", {1}}})}, {2, ok(nullptr)}}, "任务执行完成，但无输出数据", "{}"},
      {"highest order wins over a later failure",
       {{1, ok(Json{{"sql", "S"}})}, {2, ok(Json{{"rows", Json::array({Json{{"b", 1}, {"a", "<"}}})}})},
        {3, StepResult{.Success = false}}},
       "查询成功，返回 1 行数据。首行数据: {\"a\":\"\\u003c\",\"b\":1}。", R"({"rows":[{"a":"\u003c","b":1}]})"},
      {"zero rows: no first-row part", {{2, ok(Json{{"columns", {"id"}}, {"rows", Json::array()}})}},
       "查询成功，返回 0 行数据。字段: id。", R"({"columns":["id"],"rows":[]})"},
      {"columns that are not texts", {{1, ok(Json{{"columns", {1, true, nullptr}}})}},
       "查询成功，返回 0 行数据。字段: 1, true, <nil>。", R"({"columns":[1,true,null]})"},
      {"rows that are no list", {{1, ok(Json{{"rows", "many"}})}}, "查询成功，返回 0 行数据。", R"({"rows":"many"})"},
      {"a list output", {{1, ok(Json::array({1, 2}))}}, "任务执行完成，输出见 result 字段", "[1,2]"},
  };
  // The case name goes into the failure message, since the cases share the same two checks.
  for (const auto& tc : cases) {
    auto got = buildResultSummary(tc.results);
    EXPECT_EQ(got.Summary, tc.summary) << tc.name;
    EXPECT_EQ(got.ResultJSON, tc.json) << tc.name;
  }
}

}  // namespace
}  // namespace vantri::ostrel::agent
