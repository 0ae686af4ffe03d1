/*
 * Drives the orchestration service through its public calls and a few of its helpers, over a
 * migrated test database, with a scripted model and a recording audit log in place of the real
 * ones. A test usually sets the model's reply, creates a task, and then compares the returned
 * view, the stored rows, the prompts the model received and the audit events. Reply functions run
 * on the service's own threads, so the fakes lock what they record, and tests that need a certain
 * interleaving hold a reply open with promises or a condition variable. SetUp builds the tables,
 * seeds the agents and then makes the service, and each test starts from that state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "products/ostrel/orchestration/orchestration.h"
#include "testing/testdb.h"
#include "testing/text_model.h"

namespace vantri::ostrel::orchestration {
namespace {

using namespace std::chrono_literals;

// A model answering through `reply`, recording every call and the most
// calls it had in flight at once.
class FakeModel final : public vantri::testing::TextOnlyModel {
 public:
  // By default decomposition fails, so a run without caller sub-tasks falls back to a single
  // general one, and any other model call gets the same fixed text. It is called without the lock,
  // possibly by several threads at once, so a replacement that keeps state must guard it itself.
  std::function<Result<std::string>(const std::string& prompt, const std::string& task)> reply =
      [](const std::string&, const std::string& task) -> Result<std::string> {
    if (task == "orchestration_decompose") return Fail(NewError("no decomposition"));
    return std::string("分析结论");
  };

  // The call is recorded before the reply runs, so `calls` is in order of start, not of finish.
  // The lock is released around `reply`; holding it would run the calls one by one, keep
  // max_in_flight at 1 and block Calls while a reply waits.
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({prompt, task});
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    auto out = reply(prompt, task);
    std::lock_guard lock(mu);
    --in_flight;
    return out;
  }

  // Returns copies of the recorded {prompt, task} pairs for one task name, in order of start.
  // Index 0 is thus the first such call, and `.first` is its prompt.
  std::vector<std::pair<std::string, std::string>> Calls(const std::string& task) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : calls)
      if (c.second == task) out.push_back(c);
    return out;
  }

  // Guards `calls` and both counters, not `reply`. Tests that touch `calls` or `max_in_flight`
  // directly do so only after the run has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  int in_flight = 0;
  int max_in_flight = 0;
};

// One recorded LogEvent call, with its arguments in their order.
struct AuditEvent {
  std::string user, type;
  Json details;
  std::string result;
};

class FakeAudit final : public audit::AuditService {
 public:
  Result<std::vector<domain::AuditLogResponse>> GetAIDecisions(const ctx::Context&, const std::string&, int,
                                                               int) override {
    return std::vector<domain::AuditLogResponse>{};
  }
  Result<std::vector<domain::AuditLogResponse>> GetAuditLogs(const ctx::Context&, const std::vector<std::string>&,
                                                             const std::vector<std::string>&, std::optional<Time>,
                                                             std::optional<Time>, int, int) override {
    return std::vector<domain::AuditLogResponse>{};
  }
  // Succeeds on each call and keeps the event. The lock matters where a cancel on the test's
  // thread and a run on another can both log.
  Status LogEvent(const ctx::Context&, const std::string& user_id, const std::string& event_type, const Json& details,
                  const std::string& result) override {
    std::lock_guard lock(mu);
    events.push_back({user_id, event_type, details, result});
    return {};
  }
  // Accepts the event without recording it, so the counts taken from `events` cover LogEvent calls
  // alone.
  Status LogEventRef(const ctx::Context&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const Json&, const std::string&) override {
    return {};
  }
  std::mutex mu;
  std::vector<AuditEvent> events;
};

// Over every database.
class OrchestrationServiceTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  // The order counts: the tables must exist before SeedAgents writes to them, and the audit log is
  // attached to `svc` only. Services that tests make themselves with NewService are not given this
  // audit log.
  void SetUp() override {
    VT_TEST_DB(t, GetParam());
    // The database exists only once the dialect parameter is known, hence the optional that is
    // filled here rather than in a constructor.
    tdb.emplace(std::move(t));
    ASSERT_TRUE(db::Migrate<model::OrchestrationTask>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::OrchestrationSubTask>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::OrchestrationAgent>(c, tdb->db()));
    ASSERT_TRUE(db::Migrate<model::AgentDefinition>(c, tdb->db()));
    ASSERT_TRUE(SeedAgents(c, tdb->db(), quiet));
    model = std::make_shared<FakeModel>();
    audit = std::make_shared<FakeAudit>();
    svc = NewService(tdb->db(), model, nullptr, quiet);
    svc->WithAudit(audit);
  }

  // Creates a task and waits for its outcome. A failed Create marks the test as failed but lets it
  // go on with an empty view, so tests that must stop there call svc->Create and assert on it
  // themselves.
  TaskView Run(CreateRequest req, const std::string& user = "u1") {
    auto v = svc->Create(c, user, req);
    EXPECT_TRUE(v) << (v ? "" : ErrorText(v.error()));
    return v ? *v : TaskView{};
  }

  // Reads the sub-task rows rather than the view. They come back by creation time, which the tests
  // rely on to match index to input position; the view sorts by priority instead.
  std::vector<OrchestrationSubTask> StoredSubs(const std::string& task_id) {
    auto rows = db::Find<OrchestrationSubTask>(c, tdb->db(), "orchestration_id = ?", {task_id},
                                               {.order_by = "created_at"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<OrchestrationSubTask>{};
  }

  // Members are destroyed in reverse order, so `svc` lets go of the service before the fakes, the
  // logger and the database it was built with. Keep `tdb` above `svc`.
  const ctx::Context c = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb;
  log::Logger quiet{std::make_shared<log::MemorySink>()};
  std::shared_ptr<FakeModel> model;
  std::shared_ptr<FakeAudit> audit;
  std::shared_ptr<Service> svc;
};

// Discards the value and keeps the error, so that operations with different result types fit one
// table of functions returning Status.
template <class T>
Status drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// Joins code, HTTP status and detail into one string to compare, such as "NOT_FOUND 404 编排任务不存在".
// An error that does not carry these parts gives its plain text.
std::string errorCode(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : ErrorText(e);
}

// The first request breaks three rules at once, and the error it gets shows that the description
// is checked first. The strategy is trimmed but case-sensitive: " debate " passes and goes on to
// the count check, "Parallel" is refused, and a blank one means parallel. Sixteen sub-tasks are
// accepted, seventeen are not.
TEST_P(OrchestrationServiceTest, CreateChecksInOrder) {
  std::vector<SubTaskInput> seventeen(17), sixteen(16);
  struct Case {
    CreateRequest req;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {{.Description = "  \t ", .Strategy = "Parallel", .SubTasks = seventeen}, "INVALID_REQUEST 400 任务描述不能为空"},
      {{.Description = "利润", .Strategy = "Parallel"}, "INVALID_REQUEST 400 不支持的编排策略: Parallel"},
      {{.Description = "利润", .Strategy = " debate ", .SubTasks = seventeen},
       "INVALID_REQUEST 400 子任务数量超过上限 16"},
      {{.Description = "利润", .Strategy = "   ", .SubTasks = sixteen}, ""},
  };
  for (auto& cs : cases) {
    auto v = svc->Create(c, "u1", cs.req);
    if (cs.error.empty()) {
      ASSERT_TRUE(v) << ErrorText(v.error());
      EXPECT_EQ(v->Strategy, "parallel");
      EXPECT_EQ(v->SubTasks.size(), 16u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(errorCode(v.error()), cs.error);
    }
  }
  // Four requests but one row: a refused request stores no task.
  auto count = db::Count<OrchestrationTask>(c, tdb->db(), "");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

// Pins how caller input is normalised before it is stored. Descriptions and roles are trimmed, an
// empty description takes the task's own, and priorities 0 and -3 are both raised to 1. For "b",
// the dependencies {"a", "ghost", "a"} become the new ID of "a" twice: the unknown name is
// dropped, the repeat is kept.
TEST_P(OrchestrationServiceTest, CallerSubTasksGetNewIDsAndRemappedDependencies) {
  auto v = Run({.Description = "整体经营分析",
                .SubTasks = {{.ID = "a", .Description = " 看利润 ", .RequiredRole = " legal ", .Priority = 0},
                             {.ID = "b", .Description = "", .RequiredRole = "sales", .Priority = -3,
                              .DependsOn = {"a", "ghost", "a"}},
                             {.ID = "", .Description = "c", .RequiredRole = "", .Priority = 2, .DependsOn = {"a"}},
                             {.ID = "d", .Description = "d", .RequiredRole = std::string(150, 'r')}}});
  auto subs = StoredSubs(v.ID);
  ASSERT_EQ(subs.size(), 4u);
  // Cut to its column's 100 characters, which every database then takes.
  EXPECT_EQ(subs[3].RequiredRole, std::string(100, 'r'));
  // The caller's IDs serve only to link sub-tasks within the request; each row gets a generated
  // 36-character ID.
  for (const auto& st : subs) {
    EXPECT_EQ(st.ID.size(), 36u);
    EXPECT_NE(st.ID, "a");
  }
  EXPECT_EQ(subs[0].Description, "看利润");
  EXPECT_EQ(subs[0].RequiredRole, "legal");  // the caller's role stays
  EXPECT_EQ(subs[0].Priority, 1);
  EXPECT_EQ(subs[1].Description, "整体经营分析");
  EXPECT_EQ(subs[1].Priority, 1);
  EXPECT_EQ(subs[1].DependsOn, jsonArrayStr({subs[0].ID, subs[0].ID}));
  EXPECT_EQ(subs[2].DependsOn, jsonArrayStr({subs[0].ID}));
  EXPECT_EQ(v.Status, "completed");
  // No decomposition when the caller gave sub-tasks.
  EXPECT_TRUE(model->Calls("orchestration_decompose").empty());
}

// A model error, an empty list and text that is not JSON all end in one general sub-task carrying
// the task's whole description. The fourth reply is valid JSON inside a Markdown fence, which must
// be unwrapped to give two sub-tasks.
TEST_P(OrchestrationServiceTest, DecompositionFallsBackToOneGeneralSubTask) {
  struct Case {
    std::function<Result<std::string>()> decomposition;
    size_t subs;
  };
  std::vector<Case> cases = {
      {[] { return Result<std::string>(Fail(NewError("model down"))); }, 1},
      {[] { return Result<std::string>(std::string(R"({"sub_tasks":[]})")); }, 1},
      {[] { return Result<std::string>(std::string("我无法分解")); }, 1},
      {[] {
         return Result<std::string>(std::string(
             "```json\n{\"sub_tasks\":[{\"id\":\"t1\",\"required_role\":\"legal\"},{\"id\":\"t2\",\"depends_on\":[\"t1\"]}]}\n```"));
       },
       2},
  };
  for (auto& cs : cases) {
    // Captures the current case by reference. That holds because Run finishes within the same loop
    // step and the next step installs a new reply.
    model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
      if (task == "orchestration_decompose") return cs.decomposition();
      return std::string("ok");
    };
    auto v = Run({.Description = "分析本月利润下滑"});
    auto subs = StoredSubs(v.ID);
    ASSERT_EQ(subs.size(), cs.subs);
    if (cs.subs == 1) {
      EXPECT_EQ(subs[0].RequiredRole, "general");
      EXPECT_EQ(subs[0].Description, "分析本月利润下滑");
    } else {
      // A role outside the four from the model becomes general.
      EXPECT_EQ(subs[0].RequiredRole, "general");
      // The "t1" named by the model is remapped to the stored ID, just as a caller's IDs are.
      EXPECT_EQ(subs[1].DependsOn, jsonArrayStr({subs[0].ID}));
    }
  }
}

// Twenty sub-tasks from the model are cut to the first sixteen at most and the run goes on,
// whereas a caller's list over the limit is refused with a 400.
TEST_P(OrchestrationServiceTest, ModelDecompositionIsCutToSixteen) {
  std::string reply = R"({"sub_tasks":[)";
  // Builds entries {"id":"t0"} to {"id":"t19"}, with a comma before each but the first. They have
  // no description or role, so the run must fill these in.
  for (int i = 0; i < 20; ++i) reply += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"("})";
  reply += "]}";
  model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
    if (task == "orchestration_decompose") return reply;
    return std::string("ok");
  };
  auto v = Run({.Description = "分析"});
  EXPECT_EQ(StoredSubs(v.ID).size(), 16u);
  EXPECT_EQ(model->Calls("orchestration_subtask").size(), 16u);
  std::lock_guard lock(audit->mu);
  ASSERT_EQ(audit->events.size(), 1u);
  EXPECT_EQ(audit->events[0].type, "ORCHESTRATION_TASK");
  // The audit counts the sub-tasks that were kept, 16, not the 20 the model proposed.
  EXPECT_EQ(audit->events[0].details["subtask_count"], 16);
  EXPECT_EQ(audit->events[0].result, "SUCCESS");
}

TEST_P(OrchestrationServiceTest, ADecompositionWithANulCharacterStillRuns) {
  model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
    if (task == "orchestration_decompose")
      return std::string(R"({"sub_tasks":[{"id":"t1","description":"毛利\u0000分析","required_role":"finance"}]})");
    return std::string("ok");
  };
  auto v = svc->Create(c, "u1", {.Description = "分析"});
  ASSERT_TRUE(v) << ErrorText(v.error());
  EXPECT_EQ(v->Status, "completed");
  ASSERT_EQ(v->SubTasks.size(), 1u);
  EXPECT_EQ(v->SubTasks[0].Description, "毛利分析");
}

// Debate discards the caller's three sub-tasks and asks for no decomposition: finance and sales
// each get the whole task description. Both sides give the same answer here, and the dispute is
// still flagged for manual handling.
TEST_P(OrchestrationServiceTest, DebateRunsFinanceAndSalesAndAlwaysFlagsTheDispute) {
  auto v = Run({.Description = "涨价是否合适",
                .Strategy = "debate",
                .SubTasks = {{.ID = "x"}, {.ID = "y"}, {.ID = "z"}}});
  ASSERT_EQ(v.SubTasks.size(), 2u);
  // Compared as a set, so the test does not depend on which side comes first in the view.
  std::set<std::string> roles{v.SubTasks[0].RequiredRole, v.SubTasks[1].RequiredRole};
  EXPECT_EQ(roles, (std::set<std::string>{"finance", "sales"}));
  for (const auto& s : v.SubTasks) EXPECT_EQ(s.Description, "涨价是否合适");
  EXPECT_TRUE(model->Calls("orchestration_decompose").empty());
  auto fusion = model->Calls("orchestration_fusion");
  ASSERT_EQ(fusion.size(), 1u);
  EXPECT_NE(fusion[0].first.find("仲裁"), std::string::npos);
  // Each side's output is quoted in the fusion prompt under the label of its role, on the line
  // after it.
  EXPECT_NE(fusion[0].first.find("【财务】\n分析结论"), std::string::npos);
  auto stored = svc->Get(c, v.ID, "u1", false);
  ASSERT_TRUE(stored);
  auto result = json::Parse(stored->ResultJSON);
  ASSERT_TRUE(result);
  // Both sides are parsed JSON, so spacing and key order do not matter. The stored result is this
  // whole object, while the view's Result below is only its report text.
  EXPECT_EQ(*result, Json::parse(R"({"debate":true,"dispute_requires_manual":true,"report":"分析结论",
                                     "strategy":"debate"})"));
  EXPECT_EQ(v.Result, "分析结论");
}

// The sub-tasks are listed against their dependencies, C before B before A, so the order of the
// calls can only come from the dependencies. P and Q wait for each other and S waits for itself;
// none of the three can ever start.
TEST_P(OrchestrationServiceTest, WavesFollowDependenciesAndCutUpstreamResults) {
  const std::string long_output(1000, 'x');
  model->reply = [&](const std::string& prompt, const std::string& task) -> Result<std::string> {
    if (task != "orchestration_subtask") return std::string("report");
    // The reply is chosen by the description block of the prompt. Matching the bare letter would
    // also hit other text in it.
    if (prompt.find("<subtask_description>\nA\n") != std::string::npos) return long_output;
    if (prompt.find("<subtask_description>\nB\n") != std::string::npos) return Fail(NewError("quota"));
    return std::string("done");
  };
  auto v = Run({.Description = "链",
                .SubTasks = {{.ID = "c", .Description = "C", .RequiredRole = "general", .DependsOn = {"b"}},
                             {.ID = "b", .Description = "B", .RequiredRole = "sales", .DependsOn = {"a"}},
                             {.ID = "a", .Description = "A", .RequiredRole = "finance"},
                             {.ID = "p", .Description = "P", .DependsOn = {"q"}},
                             {.ID = "q", .Description = "Q", .DependsOn = {"p"}},
                             {.ID = "s", .Description = "S", .DependsOn = {"s"}}}});
  auto calls = model->Calls("orchestration_subtask");
  // A, B and C only: sub-tasks whose dependencies cannot be met fail without a model call. Each
  // wave holds a single sub-task, so the indexes below are fixed.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].first.find("<subtask_description>\nA\n"), std::string::npos);
  // B sees A cut to 800 characters; C sees only B, as a failure line.
  EXPECT_NE(calls[1].first.find("[财务] " + std::string(800, 'x') + "…（已截断）\n</upstream_results>"),
            std::string::npos);
  // A failed dependency counts as finished. C still runs and gets B's error in the place where B's
  // output would have stood.
  EXPECT_NE(calls[2].first.find("<upstream_results>\n[销售] 执行失败: LLM 分析失败: quota\n</upstream_results>"),
            std::string::npos);
  // Keyed by description, since the stored IDs are generated.
  std::map<std::string, std::string> errors;
  for (const auto& s : StoredSubs(v.ID)) errors[s.Description] = s.Status + ":" + s.Error;
  EXPECT_EQ(errors["A"], "completed:");
  EXPECT_EQ(errors["B"], "failed:LLM 分析失败: quota");
  EXPECT_EQ(errors["C"], "completed:");
  for (const char* d : {"P", "Q", "S"}) EXPECT_EQ(errors[d], "failed:依赖无法满足（缺失或循环依赖）") << d;
  // Two sub-tasks completed and four failed. A mixed outcome with a working fusion is
  // partial_complete and leaves the task's own error empty; the errors stay with the sub-tasks.
  EXPECT_EQ(v.Status, "partial_complete");
  EXPECT_EQ(v.Error, "");
}

// B names A 5000 times and must still get its output once, under both strategies. The output is
// exactly 800 characters, the longest that is quoted whole, so no truncation mark appears.
TEST_P(OrchestrationServiceTest, ADependencyNamedManyTimesIsQuotedOnce) {
  const std::string output(800, 'x');
  model->reply = [&](const std::string& prompt, const std::string& task) -> Result<std::string> {
    if (task != "orchestration_subtask") return std::string("report");
    if (prompt.find("<subtask_description>\nA\n") != std::string::npos) return output;
    return std::string("done");
  };
  for (const char* strategy : {"parallel", "sequential"}) {
    // Calls from the previous strategy would shift the indexes below. No run is active here, so
    // this needs no lock.
    model->calls.clear();
    Run({.Description = "重复依赖",
         .Strategy = strategy,
         .SubTasks = {{.ID = "a", .Description = "A", .RequiredRole = "finance"},
                      {.ID = "b", .Description = "B", .DependsOn = std::vector<std::string>(5000, "a")}}});
    auto calls = model->Calls("orchestration_subtask");
    ASSERT_EQ(calls.size(), 2u) << strategy;
    const std::string& prompt = calls[1].first;
    // The comparison takes everything from the upstream block to the end of the prompt, so a
    // second quotation, or any text after the block, would fail it.
    const size_t at = prompt.find("<upstream_results>\n");
    ASSERT_NE(at, std::string::npos) << strategy;
    EXPECT_EQ(prompt.substr(at), "<upstream_results>\n[财务] " + output + "\n</upstream_results>") << strategy;
  }
}

TEST_P(OrchestrationServiceTest, AModelErrorInAnotherEncodingStillEndsTheRun) {
  // A gateway's error page in GBK ("服务器错误") with a NUL byte: no UTF-8
  // text column of any database takes it as it is.
  const std::string page = std::string("API error 502: <html>\xB7\xFE\xCE\xF1\xC6\xF7\xB4\xED\xCE\xF3") +
                           std::string(1, '\0') + "</html>";
  // Decomposition fails with a plain error to give one fallback sub-task. The page then comes back
  // from both the sub-task call and the fusion call, so it has to be stored in both error columns.
  model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
    if (task == "orchestration_decompose") return Fail(NewError("no decomposition"));
    return Fail(NewError(page));
  };
  auto v = Run({.Description = "网关出错"});
  auto stored = svc->Get(c, v.ID, "u1", false);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "failed");
  ASSERT_EQ(stored->SubTasks.size(), 1u);
  EXPECT_EQ(stored->SubTasks[0].Status, "failed");
  // Only the readable part before the foreign bytes is compared; what they are turned into is left
  // open.
  EXPECT_TRUE(stored->SubTasks[0].Error.starts_with("LLM 分析失败: API error 502: <html>")) << stored->SubTasks[0].Error;
  // Here the only sub-task failed and so did the fusion. The task reports the fusion's error,
  // which therefore takes precedence over the one for all sub-tasks failing.
  EXPECT_TRUE(stored->Error.starts_with("结果融合失败: API error 502: <html>")) << stored->Error;
}

// Checks the limit from both sides: the peak must reach eight and must not pass it, although ten
// sub-tasks are ready.
TEST_P(OrchestrationServiceTest, TenIndependentSubTasksRunEightAtOnce) {
  // Separate from the model's own mutex, which is not held while a reply runs. Waiting on the
  // condition variable releases this one, so other calls can arrive.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
    if (task != "orchestration_subtask") return std::string("report");
    std::unique_lock lock(mu);
    // Counts arrivals and never goes down, so the ninth and tenth calls find it at eight or more
    // and pass at once. If fewer than eight ran together, the wait would give up after five
    // seconds and the peak check would fail instead of the test hanging.
    ++arrived;
    cv.notify_all();
    // The first eight wait for each other, so all eight are in flight.
    cv.wait_for(lock, 5s, [&] { return arrived >= 8; });
    return std::string("ok");
  };
  std::vector<SubTaskInput> ten(10);
  for (int i = 0; i < 10; ++i) ten[i].Description = "子任务" + std::to_string(i);
  auto v = Run({.Description = "十个", .SubTasks = ten});
  EXPECT_EQ(v.Status, "completed");
  EXPECT_EQ(model->max_in_flight, 8);
  EXPECT_EQ(model->Calls("orchestration_subtask").size(), 10u);
}

// Uses two signals to place the cancel inside A's model call: `started` tells the test that A is
// in flight, and `release` keeps it there until the cancel is done.
TEST_P(OrchestrationServiceTest, SequentialRunCancelledFromAnotherRequest) {
  std::promise<std::string> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::atomic<int> n{0};
  model->reply = [&](const std::string& prompt, const std::string& task) -> Result<std::string> {
    if (task != "orchestration_subtask") return std::string("融合");
    // Only the first sub-task call signals and waits. A promise can be set once, so a second call
    // reaching set_value would throw.
    if (n++ == 0) {
      started.set_value(prompt);
      release_f.wait();
    }
    return std::string("第一段结论");
  };
  // Create returns only when the run has ended, so it needs a thread of its own. Without
  // launch::async it might be deferred until get(), and the wait for `started` below would never
  // end.
  auto run = std::async(std::launch::async, [&] {
    return svc->Create(c, "u1", {.Description = "顺序", .Strategy = "sequential",
                                 .SubTasks = {{.ID = "a", .Description = "A"},
                                              {.ID = "b", .Description = "B", .DependsOn = {"a"}},
                                              {.ID = "c", .Description = "C", .DependsOn = {"b"}}}});
  });
  started.get_future().wait();
  // Create has not returned yet, so the ID is taken from the table, where the row already exists
  // while the run is going on.
  auto rows = db::Find<OrchestrationTask>(c, tdb->db(), "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string id = (*rows)[0].ID;
  // Another user sees no such task; the owner cancels it.
  auto other = svc->Cancel(c, id, "u2", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(errorCode(other.error()), "NOT_FOUND 404 编排任务不存在");
  ASSERT_TRUE(svc->Cancel(c, id, "u1", false));
  release.set_value();
  auto v = run.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "cancelled");
  std::map<std::string, std::string> got;
  for (const auto& s : StoredSubs(id)) got[s.Description] = s.Status + ":" + s.Error;
  // A was in flight when the cancel came, and its answer is still kept. B and C had not started;
  // they are closed with the cancel message and never reach the model.
  EXPECT_EQ(got["A"], "completed:");
  EXPECT_EQ(got["B"], "failed:编排任务已取消");
  EXPECT_EQ(got["C"], "failed:编排任务已取消");
  EXPECT_EQ(model->Calls("orchestration_subtask").size(), 1u);
  // The run still fused what it had.
  EXPECT_EQ(v->Result, "融合");
  auto again = svc->Cancel(c, id, "u1", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(errorCode(again.error()), "INVALID_STATE 400 任务已结束，无法取消");
  std::lock_guard lock(audit->mu);
  ASSERT_FALSE(audit->events.empty());
  // The owner's cancel is the first event because it completes before the run is released. The
  // refused attempt by "u2" left none ahead of it.
  EXPECT_EQ(audit->events[0].type, "ORCHESTRATION_CANCEL");
  EXPECT_EQ(audit->events[0].user, "u1");
}

// A sub-task closed while its model call runs (by the start-up recovery of
// another program on the same database) keeps that outcome: the late answer
// is written over a running sub-task only, and never brings back a row.
TEST_P(OrchestrationServiceTest, ALateAnswerLeavesAClosedSubTaskClosed) {
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
    if (task != "orchestration_subtask") return std::string("融合");
    // Set once, as the single sub-task makes a single model call of this kind.
    started.set_value();
    release_f.wait();
    return std::string("迟到的结论");
  };
  auto run = std::async(std::launch::async, [&] {
    return svc->Create(c, "u1", {.Description = "单步", .Strategy = "sequential",
                                 .SubTasks = {{.ID = "a", .Description = "A"}}});
  });
  started.get_future().wait();
  // Plays the other program: it changes the row directly, behind the service's back, while the
  // model call is still held open.
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE orchestration_sub_tasks SET status = 'failed', error = 'closed elsewhere' "
                                "WHERE status = 'running'"));
  release.set_value();
  ASSERT_TRUE(run.get());
  auto rows = db::Find<OrchestrationSubTask>(c, tdb->db(), "");
  ASSERT_TRUE(rows);
  // Still a single row, so the late answer was neither written over the closed one nor stored
  // beside it.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "failed");
  EXPECT_EQ((*rows)[0].Error, "closed elsewhere");
  EXPECT_EQ((*rows)[0].ResultJSON.find("迟到的结论"), std::string::npos);
}

// Crosses the two sources of failure. Fusion runs even when every sub-task has failed, and its
// text "R" is kept as the result of a failed task. If fusion itself fails, the task fails although
// its sub-tasks completed, and the result is a small JSON object with the error.
TEST_P(OrchestrationServiceTest, FinalStatusFromSubTasksAndFusion) {
  struct Case {
    bool fail_subtasks;
    bool fail_fusion;
    std::string status, error, result;
  } cases[] = {
      {false, false, "completed", "", "R"},
      {true, false, "failed", "全部子任务执行失败", "R"},
      {false, true, "failed", "结果融合失败: fusion down", R"({"error":"结果融合失败: fusion down"})"},
  };
  for (const auto& cs : cases) {
    model->reply = [&](const std::string&, const std::string& task) -> Result<std::string> {
      if (task == "orchestration_subtask" && cs.fail_subtasks) return Fail(NewError("down"));
      if (task == "orchestration_fusion") {
        if (cs.fail_fusion) return Fail(NewError("fusion down"));
        return std::string("R");
      }
      return std::string("ok");
    };
    auto v = Run({.Description = "d", .SubTasks = {{.Description = "x"}, {.Description = "y"}}});
    EXPECT_EQ(v.Status, cs.status);
    EXPECT_EQ(v.Error, cs.error);
    EXPECT_EQ(v.Result, cs.result);
  }
}

// A service without a model still accepts the task and stores an outcome. Decomposition gives the
// one fallback sub-task, which fails but has a start time. Skipping the fusion is no error: the
// note about it goes into the result, while the task's error is that all sub-tasks failed.
TEST_P(OrchestrationServiceTest, WithoutModelEverySubTaskFails) {
  auto bare = NewService(tdb->db(), nullptr, nullptr, quiet);
  auto v = bare->Create(c, "u1", {.Description = "d"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "failed");
  EXPECT_EQ(v->Error, "全部子任务执行失败");
  EXPECT_EQ(v->Result, "LLM 服务未注入，跳过结果融合");
  ASSERT_EQ(v->SubTasks.size(), 1u);
  EXPECT_EQ(v->SubTasks[0].Error, "LLM 服务未注入");
  EXPECT_TRUE(v->SubTasks[0].StartedAt.has_value());
  // Each service holds a bus of its own.
  EXPECT_NE(bare->Bus(), nullptr);
  EXPECT_NE(bare->Bus(), svc->Bus());
}

// Builds an enabled agent in memory only. With the default limit it counts as idle up to a load of
// 2 and as full at 3.
OrchestrationAgent agent(const char* id, const char* role, int64_t priority, int64_t max = 3) {
  OrchestrationAgent a;
  a.ID = id;
  a.Role = role;
  a.Priority = priority;
  a.MaxConcurrency = max;
  a.IsEnabled = true;
  return a;
}

// Idle agents come before full ones, whatever their priority: "hi" at 3 of 3 loses to "lo", though
// it has priority 100 against 1. When both are full, priority decides again and "hi" wins. At
// equal priority the smaller load wins, 1 over 2, and on a full tie the agent listed first.
TEST_P(OrchestrationServiceTest, PickBestByIdlePriorityAndLoad) {
  struct Case {
    std::vector<OrchestrationAgent> agents;
    std::map<std::string, int> loads;
    std::string winner;
  };
  std::vector<Case> cases = {
      {{agent("f5", "finance", 5), agent("f10", "finance", 10)}, {}, "f10"},
      {{agent("a", "finance", 5), agent("b", "finance", 5)}, {{"a", 2}, {"b", 1}}, "b"},
      {{agent("a", "finance", 5), agent("b", "finance", 5)}, {{"a", 1}, {"b", 1}}, "a"},
      {{agent("hi", "finance", 100), agent("lo", "finance", 1)}, {{"hi", 3}}, "lo"},
      {{agent("hi", "finance", 100), agent("lo", "finance", 1)}, {{"hi", 3}, {"lo", 3}}, "hi"},
      // Never idle with a limit of 0.
      {{agent("zero", "finance", 100, 0), agent("lo", "finance", 1)}, {}, "lo"},
  };
  for (auto& cs : cases) {
    // Loads are kept in the service, so each case gets a new one; otherwise the loads of "a" and
    // "b" would carry over into the next case.
    auto fresh = NewService(tdb->db(), model, nullptr, quiet);
    for (const auto& [id, n] : cs.loads)
      for (int i = 0; i < n; ++i) fresh->acquireLoad(id);
    auto got = fresh->pickBest(cs.agents);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, cs.winner);
  }
  auto s = NewService(tdb->db(), model, nullptr, quiet);
  // Releasing a load that was never taken leaves it at 0. A count of -1 would let the agent take
  // one sub-task too many later.
  s->releaseLoad("none");
  EXPECT_EQ(s->loadOf("none"), 0);
}

// The role decides if an agent has it. Otherwise keywords in the description do: "legal" matches
// no agent, so "库存" leads to supply_chain. With neither, the general agent is used.
TEST_P(OrchestrationServiceTest, MatchByRoleKeywordsAndGeneral) {
  std::vector<OrchestrationAgent> agents = {agent("fin", "finance", 10), agent("sal", "sales", 10),
                                            agent("sup", "supply_chain", 10), agent("gen", "general", 5)};
  struct Case {
    std::string role, description, winner;
  } cases[] = {
      {"finance", "", "fin"},
      {"", "客户与渠道", "sal"},
      {"", "天气", "gen"},
      {"legal", "库存", "sup"},
  };
  for (const auto& cs : cases) {
    auto got = svc->matchAgent(agents, cs.role, cs.description);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ID, cs.winner) << cs.role << "/" << cs.description;
  }
  // No general agent among them: the built-in one, with an id of no table.
  auto builtin = svc->matchAgent({agent("fin", "finance", 10)}, "", "天气");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->Role, "general");
  EXPECT_EQ(builtin->ID.size(), 36u);
}

TEST_P(OrchestrationServiceTest, EqualPriorityTiesGoToTheOlderAgent) {
  // Removes the seeded agents, whose finance agent would otherwise compete with the two registered
  // here.
  ASSERT_TRUE(tdb->db().Exec(c, "DELETE FROM orchestration_agents WHERE 1 = 1"));
  // The names sort against the order of registration, so a tie broken by name would pick the wrong
  // agent and show up.
  for (const char* name : {"zz_older", "aa_newer"}) {
    AgentInput in{.Name = name, .DisplayName = name, .Role = "finance"};
    ASSERT_TRUE(svc->RegisterAgent(c, in, "admin-id"));
    // Gives the two agents different creation times, on which the tie depends.
    std::this_thread::sleep_for(2ms);
  }
  auto v = Run({.Description = "x", .SubTasks = {{.RequiredRole = "finance"}}});
  ASSERT_EQ(v.SubTasks.size(), 1u);
  EXPECT_EQ(v.SubTasks[0].AgentName, "zz_older");
}

// The view lists sub-tasks by ascending priority and keeps input order within one priority, so
// "p2" moves from first to last. The summary is cut to 200 characters plus a mark, while the
// result stays whole at 300.
TEST_P(OrchestrationServiceTest, ViewsOwnerFilterSortingAndSummaries) {
  model->reply = [](const std::string&, const std::string& task) -> Result<std::string> {
    if (task == "orchestration_fusion") return std::string(300, 'r');
    return std::string("ok");
  };
  auto v = Run({.Description = "d",
                .SubTasks = {{.Description = "p2", .Priority = 2}, {.Description = "p1a", .Priority = 1},
                             {.Description = "p1b", .Priority = 1}}},
               "owner");
  ASSERT_EQ(v.SubTasks.size(), 3u);
  EXPECT_EQ(v.SubTasks[0].Description, "p1a");
  EXPECT_EQ(v.SubTasks[1].Description, "p1b");
  EXPECT_EQ(v.SubTasks[2].Description, "p2");
  EXPECT_EQ(v.Result, std::string(300, 'r'));
  EXPECT_EQ(v.ResultSummary, std::string(200, 'r') + "…（已截断）");
  EXPECT_EQ(v.SubTasks[0].AgentName, "通用分析 Agent");
  auto other = svc->Get(c, v.ID, "intruder", false);
  // For another user the task looks as if it did not exist; the error does not reveal that it
  // does. The last argument set to true, as in the next calls, lifts the owner filter.
  ASSERT_FALSE(other);
  EXPECT_EQ(errorCode(other.error()), "NOT_FOUND 404 编排任务不存在");
  EXPECT_TRUE(svc->Get(c, v.ID, "intruder", true));
  auto page = svc->List(c, 1, 20, "intruder", false);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
  auto all = svc->List(c, 1, 20, "intruder", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 1);
  EXPECT_EQ(all->Items.size(), 1u);
  // A page far beyond the rows is empty, however large its number.
  for (int64_t far : {int64_t{2}, int64_t{92233720368547759}, INT64_MAX}) {
    // For page INT64_MAX, an offset computed as (page - 1) * 20 does not fit into 64 bits. The
    // list must still be empty, and the total still counts the one row.
    auto beyond = svc->List(c, far, 20, "intruder", true);
    ASSERT_TRUE(beyond) << far;
    EXPECT_TRUE(beyond->Items.empty()) << far;
    EXPECT_EQ(beyond->Total, 1) << far;
  }
  // A failed sub-task with no stored result still gets a fixed summary text.
  OrchestrationSubTask failed;
  failed.Status = "failed";
  EXPECT_EQ(resultSummaryOf(failed), "执行失败");
}

// The rows are inserted directly, so no run in this service belongs to them. Cancel has to close
// the waiting sub-task itself, since no run will come along to do it.
TEST_P(OrchestrationServiceTest, AdministratorCancelsAnotherUsersStaleTaskAuditedForTheCreator) {
  OrchestrationTask stale;
  stale.ID = "stale-1";
  stale.Description = "left running";
  stale.Status = "running";
  stale.CreatedBy = "creator";
  ASSERT_TRUE(db::Insert(c, tdb->db(), stale));
  OrchestrationSubTask pending;
  pending.ID = "sub-1";
  pending.OrchestrationID = "stale-1";
  pending.Description = "x";
  ASSERT_TRUE(db::Insert(c, tdb->db(), pending));
  ASSERT_TRUE(svc->Cancel(c, "stale-1", "admin-id", true));
  auto subs = StoredSubs("stale-1");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Status, "failed");
  EXPECT_EQ(subs[0].Error, "编排任务已取消");
  std::lock_guard lock(audit->mu);
  ASSERT_EQ(audit->events.size(), 1u);
  // The event names the user who created the task, not the administrator who cancelled it.
  EXPECT_EQ(audit->events[0].user, "creator");
}

TEST_P(OrchestrationServiceTest, RunsLeftRunningByAStoppedProcessAreClosedAtStart) {
  // The ASSERT inside returns from the lambda only, so a failed insert is reported but does not
  // stop the test at the call.
  auto task = [&](const char* id, const char* status) {
    OrchestrationTask t;
    t.ID = id;
    t.Description = "d";
    t.Status = status;
    t.CreatedBy = "u1";
    ASSERT_TRUE(db::Insert(c, tdb->db(), t));
  };
  auto sub = [&](const char* id, const char* task_id, const char* status) {
    OrchestrationSubTask st;
    st.ID = id;
    st.OrchestrationID = task_id;
    st.Description = "x";
    st.Status = status;
    ASSERT_TRUE(db::Insert(c, tdb->db(), st));
  };
  task("cut", "running");
  sub("cut-done", "cut", "completed");
  sub("cut-running", "cut", "running");
  sub("cut-pending", "cut", "pending");
  task("ended", "completed");
  sub("ended-done", "ended", "completed");
  // Cancelled while a sub-task was running, then the process died.
  task("cancelled", "cancelled");
  sub("cancelled-running", "cancelled", "running");
  sub("cancelled-failed", "cancelled", "failed");
  auto closed = svc->CloseInterruptedRuns(c);
  ASSERT_TRUE(closed);
  // Counts tasks, not sub-tasks: only "cut" was still running, although three sub-task rows change
  // as well.
  EXPECT_EQ(*closed, 1);
  auto cut = svc->Get(c, "cut", "u1", false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, "failed");
  EXPECT_EQ(cut->Error, kInterruptedRun);
  EXPECT_TRUE(cut->CompletedAt.has_value());
  std::map<std::string, std::string> got;
  for (const auto& s : cut->SubTasks) got[s.ID] = s.Status + ":" + s.Error;
  // Only sub-tasks that were running or pending are closed; finished work keeps its status and its
  // empty error.
  EXPECT_EQ(got["cut-done"], "completed:");
  EXPECT_EQ(got["cut-running"], std::string("failed:") + kInterruptedRun);
  EXPECT_EQ(got["cut-pending"], std::string("failed:") + kInterruptedRun);
  auto ended = svc->Get(c, "ended", "u1", false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, "completed");
  auto cancelled = svc->Get(c, "cancelled", "u1", false);
  ASSERT_TRUE(cancelled);
  // The cancelled task keeps its status, yet its sub-task that was left running is closed too.
  EXPECT_EQ(cancelled->Status, "cancelled");
  got.clear();
  for (const auto& s : cancelled->SubTasks) got[s.ID] = s.Status + ":" + s.Error;
  EXPECT_EQ(got["cancelled-running"], std::string("failed:") + kInterruptedRun);
  // This row had already failed with no error text, and recovery does not add its own.
  EXPECT_EQ(got["cancelled-failed"], "failed:");
}

// Registration trims name and role and fills capabilities and system prompt from the role when
// they are not given. An explicit MaxConcurrency of 0 is kept as it is rather than replaced by a
// default.
TEST_P(OrchestrationServiceTest, AgentRegistryMessagesAndActingAdministrator) {
  auto a = svc->RegisterAgent(c, {.Name = " risk_agent ", .DisplayName = " 风险 ", .Role = " finance ",
                                  .MaxConcurrency = 0},
                              "admin-7");
  ASSERT_TRUE(a) << ErrorText(a.error());
  EXPECT_EQ(a->Name, "risk_agent");
  EXPECT_EQ(a->Role, "finance");
  EXPECT_EQ(a->MaxConcurrency, 0);
  EXPECT_EQ(a->Priority, 0);
  EXPECT_EQ(a->Capabilities, defaultCapabilities("finance"));
  EXPECT_TRUE(a->SystemPrompt.starts_with("你是资深财务数据分析助手。"));

  struct Case {
    std::function<Status()> op;
    std::string error;
  };
  // All of these fail, so they can share one agent without affecting each other. Updating is
  // stricter than registering: " finance " is trimmed there but refused here. Giving the agent the
  // name it already has counts as no change, while "finance_agent" clashes with a seeded agent.
  std::vector<Case> cases = {
      {[&] { return drop(svc->RegisterAgent(c, {.Name = "risk_agent", .DisplayName = "x", .Role = "sales"}, "a")); },
       "DUPLICATE_ENTRY 409 Agent 名称已存在: risk_agent"},
      {[&] { return drop(svc->RegisterAgent(c, {.Name = " ", .DisplayName = "x", .Role = "sales"}, "a")); },
       "INVALID_REQUEST 400 name 与 display_name 必填"},
      {[&] { return drop(svc->RegisterAgent(c, {.Name = "n", .DisplayName = "x", .Role = "legal"}, "a")); },
       "INVALID_REQUEST 400 role 仅支持 finance/supply_chain/sales/general"},
      {[&] { return drop(svc->UpdateAgent(c, a->ID, {.Role = " finance "})); },
       "INVALID_REQUEST 400 role 仅支持 finance/supply_chain/sales/general"},
      {[&] { return drop(svc->UpdateAgent(c, a->ID, {.Name = "risk_agent"})); },
       "INVALID_REQUEST 400 无有效更新字段"},
      {[&] { return drop(svc->UpdateAgent(c, a->ID, {.Name = "finance_agent"})); },
       "DUPLICATE_ENTRY 409 Agent 名称已存在"},
      // Blanks would leave the agent without a name.
      {[&] { return drop(svc->UpdateAgent(c, a->ID, {.Name = "   "})); }, "INVALID_REQUEST 400 name 与 display_name 必填"},
      {[&] { return drop(svc->UpdateAgent(c, a->ID, {.DisplayName = " \t"})); },
       "INVALID_REQUEST 400 name 与 display_name 必填"},
      {[&] { return drop(svc->UpdateAgent(c, "nope", {.Name = "x"})); },
       "NOT_FOUND 404 编排 Agent 不存在"},
      {[&] { return svc->DeleteAgent(c, "nope", "a"); }, "NOT_FOUND 404 编排 Agent 不存在"},
  };
  for (auto& cs : cases) {
    auto st = cs.op();
    ASSERT_FALSE(st) << cs.error;
    EXPECT_EQ(errorCode(st.error()), cs.error);
  }
  // Deleting twice succeeds both times, because deletion keeps the row. The list still shows five
  // agents, the four seeded ones and this one, and an update can enable it again.
  ASSERT_TRUE(svc->DeleteAgent(c, a->ID, "admin-7"));
  ASSERT_TRUE(svc->DeleteAgent(c, a->ID, "admin-7"));
  auto list = svc->ListAgents(c);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5u);
  auto back = svc->UpdateAgent(c, a->ID, {.IsEnabled = true, .Priority = 0});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsEnabled);
  std::lock_guard lock(audit->mu);
  // One registration, two deletions and an update succeeded, yet three events are expected, so not
  // each success is logged. None carries "a", the user passed by the refused calls.
  ASSERT_EQ(audit->events.size(), 3u);
  for (const auto& e : audit->events) EXPECT_EQ(e.user, "admin-7") << e.type;
  EXPECT_EQ(audit->events[0].type, "ORCHESTRATION_AGENT_REGISTER");
  EXPECT_EQ(audit->events[1].type, "ORCHESTRATION_AGENT_DELETE");
}

// Exporting reads the agents, and syncing stores the definitions as rows. A second sync with the
// same agents must update these rows and keep their IDs.
TEST_P(OrchestrationServiceTest, ExportWritesTheCacheKeepingIDs) {
  // Capabilities that cannot be read as a list must give an empty list for that agent and not fail
  // the whole export.
  ASSERT_TRUE(tdb->db().Exec(c, "UPDATE orchestration_agents SET capabilities = ? WHERE name = ?",
                             {"not a list", "sales_agent"}));
  auto defs = svc->ExportAgentDefinitions(c);
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 4u);
  EXPECT_EQ((*defs)[3].Name, "general_agent");
  for (const auto& d : *defs) {
    if (d.Name == "sales_agent") {
      EXPECT_TRUE(d.Capabilities.empty());
    }
  }
  auto y = RenderYAML(*defs);
  ASSERT_TRUE(y);
  ASSERT_TRUE(svc->SyncDefinitionCache(c, *defs, *y));
  auto first = db::Find<model::AgentDefinition>(c, tdb->db(), "", {}, {.order_by = "name"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 4u);
  // Same definitions, other YAML text: the row count stays at four and the new text replaces the
  // old. Both reads sort by name, so index 0 is the same agent in each.
  ASSERT_TRUE(svc->SyncDefinitionCache(c, *defs, "changed: true\n"));
  auto second = db::Find<model::AgentDefinition>(c, tdb->db(), "", {}, {.order_by = "name"});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 4u);
  EXPECT_EQ((*second)[0].ID, (*first)[0].ID);
  EXPECT_EQ((*second)[0].YAML, "changed: true\n");
  // No definitions: nothing written.
  ASSERT_TRUE(tdb->db().Exec(c, "DELETE FROM agent_definitions WHERE 1 = 1"));
  ASSERT_TRUE(svc->SyncDefinitionCache(c, {}, "x"));
  auto none = db::Count<model::AgentDefinition>(c, tdb->db(), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// A TEST_P suite has no runs until it is instantiated; this supplies the dialects that SetUp reads
// through GetParam.
VT_INSTANTIATE_DIALECTS(OrchestrationServiceTest);

}  // namespace
}  // namespace vantri::ostrel::orchestration
