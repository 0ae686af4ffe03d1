// Multi-agent orchestration over the real ostrel program and the fake model:
// debate, a wave of ten, a sequential run cancelled from a second request,
// a fenced decomposition, the agent administration routes and the YAML
// export read by an independent YAML reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/model/ai_agents.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Drives ostrel's orchestration routes over HTTP while a fake chat model answers by the kind of
// prompt it receives. Each test gets its own model, program and database, an administrator, and
// two users bound to one role. A test steers the model through the fixture's decomposition text
// and delays, which have to be set before the request that depends on them. Results are then
// checked in the responses, in the stored rows and in the prompts the model captured. Two tests
// also kill the program in mid-run and start it again on the same data.
constexpr const char* kAdminPassword = "e2e-Orch-admin-5521";
constexpr const char* kUserPassword = "Orch-user-pass-88";

// Status 0 means no response arrived. The body is null when the response is not JSON, as with the
// YAML export, which is read from text and the two header fields.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  std::string content_type, disposition;
};

// The user message of a chat request.
std::string PromptOf(const testing::CapturedRequest& r) {
  Json body = r.JSON();
  std::string last;
  // Indexing a non-const object with an absent key inserts null, so a request without messages
  // falls through to an empty prompt instead of throwing.
  if (body.is_object() && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user") last = m.value("content", "");
  return last;
}

// Gtest builds a new fixture for each test, so delays, accounts and stored runs do not carry over
// from one test to the next.
class OrchestrationE2E : public ::testing::Test {
 protected:
  // 16 workers, so that more than eight calls at once would be seen.
  OrchestrationE2E() : model(16) {}

  void SetUp() override {
    ASSERT_TRUE(model.Start());
    // The handler captures the fixture and reads its fields on every call, so a test can change
    // the answers after the program has started.
    model.SetDefault("/chat/completions", [this](const testing::CapturedRequest& r) { return Reply(PromptOf(r)); });
    // Points the program's model calls at the fake one and turns the rate limit off, so that it
    // plays no part in how many calls run together.
    const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-orch-key\n    deepseek_base_url: \"" +
                              model.BaseURL() + "\"\n  rate_limit:\n    enabled: false\n";
    auto started = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    admin = Login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty());
    // Both hold a role: the model routes refuse a caller without one.
    auto role = Call("POST", "/api/v1/roles", Json{{"role_name", "orch_analyst"}}, admin);
    ASSERT_EQ(role.status, 201) << role.text;
    for (const char* name : {"orch_alice", "orch_bob"}) {
      auto r = Call("POST", "/api/v1/users", Json{{"username", name}, {"password", kUserPassword}}, admin);
      ASSERT_EQ(r.status, 201) << r.text;
      // The binding takes the user's id in the path and the role's id in the body, both read from
      // the responses that created them.
      auto bound = Call("POST", "/api/v1/users/" + r.body["user"]["id"].get<std::string>() + "/roles",
                        Json{{"role_id", role.body["role"]["id"]}}, admin);
      ASSERT_EQ(bound.status, 201) << bound.text;
    }
    alice = Login("orch_alice", kUserPassword);
    bob = Login("orch_bob", kUserPassword);
    // Fails if either login gave no token.
    ASSERT_FALSE(alice.empty() || bob.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    // Ends the program while the fixture's fields still exist, since Reply reads them for each
    // prompt the program sends.
    proc.Kill();
  }

  // The fake model's answer by the kind of prompt.
  testing::FakeReply Reply(const std::string& prompt) {
    // The model may call this from several worker threads at once. The delay is only recorded in
    // the reply, so nothing here sleeps while holding the lock.
    std::lock_guard lock(mu);
    testing::FakeReply r;
    // The checks run from the most specific marker to the catch-all: splitting a task, fusing the
    // results, the slow sub-task, then every other prompt.
    if (prompt.find("<task_description>") != std::string::npos) {
      r = testing::FakeLLM::ChatReply(decomposition);
    } else if (prompt.find("<original_task>") != std::string::npos) {
      r = testing::FakeLLM::ChatReply("【整合结论】融合报告\n【争议点】无");
    } else if (prompt.find("<subtask_description>\n慢\n") != std::string::npos) {
      // Matches only a description that is exactly this one character, because of the newlines on
      // both sides. A longer description containing it gets the ordinary answer and delay.
      r = testing::FakeLLM::ChatReply("慢任务的结论");
      r.delay = slow_delay;
    } else {
      r = testing::FakeLLM::ChatReply("视角结论");
      r.delay = subtask_delay;
    }
    return r;
  }

  Answer Call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
              const std::string& token = "") {
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      // A JSON string is sent as its raw characters, which allows a body that is not valid JSON;
      // any other value is serialized.
      req.body = body->is_string() ? body->get<std::string>() : json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Answer a;
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      // Any transport error fails the test. Requests that are expected to break therefore use a
      // client of their own and not this method.
      ADD_FAILURE() << method << " " << path << ": " << ErrorText(res.error());
      return a;
    }
    a.status = res->status;
    a.text = res->body;
    a.content_type = std::string(http::HeaderValue(res->headers, "Content-Type"));
    a.disposition = std::string(http::HeaderValue(res->headers, "Content-Disposition"));
    if (auto j = json::Parse(res->body)) a.body = std::move(*j);
    return a;
  }

  // Returns an empty string when no token comes back, and SetUp turns that into a fatal failure.
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }

  // The stored row of a task, read from the program's database.
  std::optional<model::OrchestrationTask> StoredTask(const std::string& id) {
    // Opens a second connection to the file the running program uses, so the stored state is seen
    // without going through its routes.
    auto db = db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "platform.db").string());
    EXPECT_TRUE(db);
    if (!db) return std::nullopt;
    auto row = db::First<model::OrchestrationTask>(ctx::Background(), *db, "id = ?", {id});
    EXPECT_TRUE(row);
    // Two levels: an outer error means the query failed, while an empty inner value means no row
    // has this id.
    return row ? *row : std::nullopt;
  }

  // Declared before the process, so it is destroyed after it: the program never outlives the model
  // it calls.
  testing::FakeLLM model;
  OstrelProcess proc;
  http::Client client;
  std::string admin, alice, bob;
  std::mutex mu;
  // Plain text instead of the JSON a split needs. A test that wants the model to divide a task
  // must replace it first.
  std::string decomposition = "无法分解";
  // Applies to every sub-task but the slow one, which uses slow_delay. Splitting and fusing
  // prompts are answered without delay.
  std::chrono::milliseconds subtask_delay{0};
  std::chrono::milliseconds slow_delay{0};
};

// A stranger who registers holds no role: every route that would spend the
// model or read a data source for them refuses before any model call, as
// chat does.
TEST_F(OrchestrationE2E, AStrangerWithoutARoleSpendsNoModelCall) {
  auto reg = Call("POST", "/api/v1/auth/register", Json{{"username", "orch_stranger"}, {"password", kUserPassword}});
  ASSERT_EQ(reg.status, 201) << reg.text;
  const std::string stranger = Login("orch_stranger", kUserPassword);
  ASSERT_FALSE(stranger.empty());
  // Taken after the login and compared with the count at the end, so only calls caused by the
  // refused requests would show.
  const size_t asked = model.Requests("/chat/completions").size();
  // Each body carries the fields its route works with, so that the refusal comes from the absent
  // role and not from a malformed request.
  const std::vector<std::pair<std::string, Json>> routes = {
      {"/api/v1/orchestrations", Json{{"description", "下季度是否提价 5%？"}, {"strategy", "debate"}}},
      {"/api/v1/agents/tasks", Json{{"mode", "analysis"}, {"goal", "上月销售额"}}},
      {"/api/v1/decision/answer", Json{{"question", "上月销售额是多少？"}}},
      {"/api/v1/chat", Json{{"query", "上月销售额"}}},
  };
  for (const auto& [path, body] : routes) {
    auto r = Call("POST", path, body, stranger);
    EXPECT_EQ(r.status, 403) << path << ": " << r.text;
    // The text, which says that no role has been granted, tells this refusal apart from a 403 with
    // another cause.
    EXPECT_NE(r.text.find("未被授予任何角色"), std::string::npos) << path << ": " << r.text;
  }
  EXPECT_EQ(model.Requests("/chat/completions").size(), asked);
  // Reads of their own (empty) records stay open.
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations", std::nullopt, stranger).status, 200);
}

TEST_F(OrchestrationE2E, DebateGivesFinanceAndSalesAFusedReportAndBothFlags) {
  auto r = Call("POST", "/api/v1/orchestrations", Json{{"description", "下季度是否提价 5%？"}, {"strategy", "debate"}},
                alice);
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& data = r.body["data"];
  EXPECT_EQ(data["status"], "completed");
  EXPECT_EQ(data["strategy"], "debate");
  ASSERT_EQ(data["sub_tasks"].size(), 2u);
  // Sets, because the order of the two sides does not matter. With exactly two sub-tasks, two
  // distinct roles also prove that neither side appears twice.
  std::set<std::string> roles, names;
  for (const auto& s : data["sub_tasks"]) {
    roles.insert(s["required_role"].get<std::string>());
    names.insert(s.value("agent_name", ""));
    EXPECT_EQ(s["status"], "completed");
    // The debate does not split the question: both sides receive it whole.
    EXPECT_EQ(s["description"], "下季度是否提价 5%？");
  }
  EXPECT_EQ(roles, (std::set<std::string>{"finance", "sales"}));
  EXPECT_EQ(names, (std::set<std::string>{"财务分析 Agent", "销售分析 Agent"}));
  // The model's fusion reply is passed on word for word as the result.
  EXPECT_EQ(data["result"], "【整合结论】融合报告\n【争议点】无");
  const std::string id = data["id"];

  auto result = Call("GET", "/api/v1/orchestrations/" + id + "/result", std::nullopt, alice);
  ASSERT_EQ(result.status, 200) << result.text;
  EXPECT_EQ(result.body["data"]["result"], "【整合结论】融合报告\n【争议点】无");
  auto stored = StoredTask(id);
  ASSERT_TRUE(stored);
  // The column holds JSON as text, and the two flags are read from there.
  auto j = json::Parse(stored->ResultJSON);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["debate"], true);
  // Set even though the fused report names no point of dispute, so the flag does not follow the
  // model's wording.
  EXPECT_EQ((*j)["dispute_requires_manual"], true);

  // The prompts: each side with its own agent's system prompt, then the
  // arbitration of both.
  int subtasks = 0, fusions = 0;
  for (const auto& req : model.Requests("/chat/completions")) {
    const std::string p = PromptOf(req);
    if (p.find("<subtask_description>") != std::string::npos) ++subtasks;
    if (p.find("<original_task>") != std::string::npos) {
      ++fusions;
      // Each side's answer stands under its role's label on the next line, so the arbitration can
      // tell the two apart.
      EXPECT_NE(p.find("【财务】\n视角结论"), std::string::npos);
      EXPECT_NE(p.find("【销售】\n视角结论"), std::string::npos);
    }
  }
  // Exact counts: one call for each side and one fusion, with no repeated calls.
  EXPECT_EQ(subtasks, 2);
  EXPECT_EQ(fusions, 1);

  // Another user sees no such task.
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, bob).status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/orchestrations/" + id + "/cancel", std::nullopt, bob).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, admin).status, 200);
}

// Tokens signed with the suite's key as another program would: role claims
// make no administrator, and a name with another account's id opens none.
TEST_F(OrchestrationE2E, TokensOfAnotherProgramSeeOnlyTheirOwnAccountsRuns) {
  auto run = Call("POST", "/api/v1/orchestrations", Json{{"description", "d"}, {"strategy", "debate"}}, alice);
  ASSERT_EQ(run.status, 200) << run.text;
  const std::string id = run.body["data"]["id"];
  // The real ids are needed to build tokens whose name and id agree, and others where they do not.
  const std::string bob_id = Call("GET", "/api/v1/me", std::nullopt, bob).body["id"].get<std::string>();
  const std::string alice_id = Call("GET", "/api/v1/me", std::nullopt, alice).body["id"].get<std::string>();
  // Signs with the key the program itself accepts, valid for an hour, so whatever is refused below
  // is refused for its claims and not for its signature or age.
  auto sign = [](const std::string& sub, const std::string& uid, std::vector<std::string> roles) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
    auto t = security::SignToken("HS256", Json{{"sub", sub}, {"id", uid}, {"roles", roles}, {"exp", now + 3600}},
                                 kTestSecretKey);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  // Name and id match bob's account, so he is let in as himself. The claimed role adds nothing:
  // alice's run stays a 404 and the administrators' routes answer 403.
  const std::string bob_as_admin = sign("orch_bob", bob_id, {"admin"});
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, bob_as_admin).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id + "/result", std::nullopt, bob_as_admin).status, 404);
  EXPECT_EQ(Call("POST", "/api/v1/orchestrations/" + id + "/cancel", std::nullopt, bob_as_admin).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations", std::nullopt, bob_as_admin).body["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/agents/export", std::nullopt, bob_as_admin).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/orchestrations/agents",
                 Json{{"name", "n"}, {"display_name", "n"}, {"role", "sales"}}, bob_as_admin)
                .status,
            403);
  // In each of these tokens the name and the id do not belong to the same account, and the request
  // is refused as not signed in, whatever role it claims.
  for (const std::string& token :
       {sign("orch_bob", alice_id, {}), sign("orch_alice", bob_id, {}), sign("orch_alice", "1", {"admin"})}) {
    EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, token).status, 401);
    EXPECT_EQ(Call("POST", "/api/v1/orchestrations", Json{{"description", "d"}}, token).status, 401);
  }
}

TEST_F(OrchestrationE2E, TenIndependentSubTasksKeepEightModelCallsInFlight) {
  // Holds each call open long enough for the others to overlap it. With instant answers the first
  // could end before the last began, and the peak would stay below the limit.
  subtask_delay = 400ms;
  Json subs = Json::array();
  // No sub-task names a dependency, so all ten are ready at the same time.
  for (int i = 0; i < 10; ++i) subs.push_back({{"id", "s" + std::to_string(i)}, {"description", "维度 " + std::to_string(i)}});
  // Clears the peak just before the run, so that only this run's calls are measured.
  model.ResetMaxInFlight();
  auto r = Call("POST", "/api/v1/orchestrations", Json{{"description", "十个维度"}, {"sub_tasks", subs}}, alice);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["data"]["status"], "completed");
  EXPECT_EQ(r.body["data"]["sub_tasks"].size(), 10u);
  // Eight of the ten start together and two wait for a free place. The fake model has 16 workers,
  // so the bound comes from the program; equality catches both a lower and a higher one.
  EXPECT_EQ(model.MaxInFlight(), 8);
}

TEST_F(OrchestrationE2E, SequentialRunCancelledFromASecondRequest) {
  // Leaves time to see the first sub-task running and to cancel the run before its answer arrives.
  slow_delay = 2500ms;
  // A chain in which b waits for a and c waits for b, so cancelling during a leaves two sub-tasks
  // that have not begun.
  Json body{{"description", "逐步分析"},
            {"strategy", "sequential"},
            {"sub_tasks",
             {{{"id", "a"}, {"description", "慢"}, {"required_role", "finance"}},
              {{"id", "b"}, {"description", "第二步"}, {"depends_on", {"a"}}},
              {{"id", "c"}, {"description", "第三步"}, {"depends_on", {"b"}}}}}};
  // The POST returns only when the run ends, so it needs a thread of its own. The async policy
  // matters: a deferred call would not start until get(), and the poll would find no run.
  auto run = std::async(std::launch::async, [&] { return Call("POST", "/api/v1/orchestrations", body, alice); });
  std::string id;
  // The id cannot come from the POST, which is still waiting, so it is taken from alice's list.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto list = Call("GET", "/api/v1/orchestrations", std::nullopt, alice);
        if (list.status != 200 || list.body["data"]["items"].empty()) return false;
        const Json& t = list.body["data"]["items"][0];
        for (const auto& s : t["sub_tasks"]) {
          // Waits for a running sub-task, not merely for the run to be listed, so that the cancel
          // lands while a is at the model.
          if (s["status"] == "running") {
            id = t["id"];
            return true;
          }
        }
        return false;
      },
      10s));
  auto cancel = Call("POST", "/api/v1/orchestrations/" + id + "/cancel", std::nullopt, alice);
  ASSERT_EQ(cancel.status, 200) << cancel.text;
  EXPECT_EQ(cancel.body["data"], (Json{{"orchestration_id", id}, {"status", "cancelled"}}));
  // Waits for the first request, which still ends with 200: a cancelled run is a normal answer and
  // not an error.
  auto done = run.get();
  ASSERT_EQ(done.status, 200) << done.text;
  const Json& data = done.body["data"];
  EXPECT_EQ(data["status"], "cancelled");
  // Keyed by description, so the checks depend neither on the order nor on the ids in the answer.
  std::map<std::string, Json> by_desc;
  for (const auto& s : data["sub_tasks"]) by_desc[s["description"]] = s;
  // Cancelling does not cut the sub-task already at the model: it finishes and its result is kept.
  EXPECT_EQ(by_desc["慢"]["status"], "completed");
  EXPECT_EQ(by_desc["慢"]["result_summary"], "慢任务的结论");
  for (const char* d : {"第二步", "第三步"}) {
    // The sub-tasks that had not started are closed as failed, with an error saying that the
    // orchestration was cancelled.
    EXPECT_EQ(by_desc[d]["status"], "failed") << d;
    EXPECT_EQ(by_desc[d]["error"], "编排任务已取消") << d;
  }
  // The first sub-task finishing after the cancel must not turn the stored run back into a
  // completed one.
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, alice).body["data"]["status"], "cancelled");
  auto again = Call("POST", "/api/v1/orchestrations/" + id + "/cancel", std::nullopt, alice);
  // A run that has ended cannot be cancelled again.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error_code"], "INVALID_STATE");
  EXPECT_EQ(again.body["message"], "任务已结束，无法取消");
}

TEST_F(OrchestrationE2E, ARunCutByAKilledProcessIsClosedAtTheNextStartAndSeedingKeepsChanges) {
  // Longer than the ten seconds allowed for polling, so the sub-task is still running when the
  // program is killed.
  slow_delay = 20s;
  Json body{{"description", "被中断的分析"},
            {"strategy", "sequential"},
            {"sub_tasks", {{{"id", "a"}, {"description", "慢"}}, {{"id", "b"}, {"description", "之后"}}}}};
  // Built by hand and sent through a separate client, because Call would record the broken
  // connection as a test failure.
  http::Request req{.method = "POST", .url = proc.BaseURL() + "/api/v1/orchestrations", .body = json::Write(body)};
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + alice);
  // The answer never comes: the program is killed under it.
  auto run = std::async(std::launch::async, [this, req] { return http::Client().Do(ctx::Background(), req); });
  std::string id;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto list = Call("GET", "/api/v1/orchestrations", std::nullopt, alice);
        if (list.status != 200 || list.body["data"]["items"].empty()) return false;
        const Json& t = list.body["data"]["items"][0];
        // Checks for an empty list before indexing, since the run may be listed before its
        // sub-tasks are.
        if (t["sub_tasks"].empty() || t["sub_tasks"][0]["status"] != "running") return false;
        id = t["id"];
        return true;
      },
      10s));
  // An administrator's change of a default agent survives the restart.
  auto agents = Call("GET", "/api/v1/orchestrations/agents", std::nullopt, admin).body["data"]["items"];
  ASSERT_EQ(agents.size(), 4u);
  const std::string finance_id = agents[0]["id"];
  // Confirms that the first item is the finance agent, as its id is about to be used for the
  // DELETE.
  ASSERT_EQ(agents[0]["name"], "finance_agent");
  ASSERT_EQ(Call("DELETE", "/api/v1/orchestrations/agents/" + finance_id, std::nullopt, admin).status, 200);
  // An abrupt end: the program gets no chance to close the run, which stays marked as running in
  // the database. The waiting request then comes back, and its result is ignored.
  proc.Kill();
  (void)run.get();
  const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-orch-key\n    deepseek_base_url: \"" +
                            model.BaseURL() + "\"\n";
  // The same process object is started again on the data it left. Call asks for BaseURL() every
  // time, so it follows the new start, and the tokens issued earlier are still accepted.
  auto restarted = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
  ASSERT_TRUE(restarted) << restarted.error()->Error();
  auto seeded = Call("GET", "/api/v1/orchestrations/agents", std::nullopt, admin).body["data"]["items"];
  ASSERT_EQ(seeded.size(), 4u);
  // DELETE disables an agent and keeps its row. After the restart there are still four, and only
  // the finance agent is off; seeding has neither enabled it again nor added another.
  for (const auto& a : seeded) EXPECT_EQ(a["is_enabled"], a["id"] != finance_id) << a.dump();
  auto got = Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, alice);
  ASSERT_EQ(got.status, 200) << got.text;
  // The start itself closes the orphaned run, with an error saying that the service stopped while
  // it was running.
  EXPECT_EQ(got.body["data"]["status"], "failed");
  EXPECT_EQ(got.body["data"]["error"], "服务在运行期间停止（进程退出或崩溃），编排未完成，已标记为失败");
  // Both sub-tasks carry the same error, including the second, which had not begun.
  for (const auto& s : got.body["data"]["sub_tasks"]) {
    EXPECT_EQ(s["status"], "failed") << s.dump();
    EXPECT_EQ(s["error"], "服务在运行期间停止（进程退出或崩溃），编排未完成，已标记为失败") << s.dump();
  }
}

TEST_F(OrchestrationE2E, ARunCancelledThenKilledMidSubTaskLeavesNothingRunning) {
  // Keeps the first sub-task at the model through both the cancel and the kill.
  slow_delay = 20s;
  Json body{{"description", "取消后被中断"},
            {"strategy", "sequential"},
            {"sub_tasks", {{{"id", "a"}, {"description", "慢"}}, {{"id", "b"}, {"description", "之后"}}}}};
  http::Request req{.method = "POST", .url = proc.BaseURL() + "/api/v1/orchestrations", .body = json::Write(body)};
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + alice);
  auto run = std::async(std::launch::async, [this, req] { return http::Client().Do(ctx::Background(), req); });
  std::string id;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto list = Call("GET", "/api/v1/orchestrations", std::nullopt, alice);
        if (list.status != 200 || list.body["data"]["items"].empty()) return false;
        const Json& t = list.body["data"]["items"][0];
        if (t["sub_tasks"].empty() || t["sub_tasks"][0]["status"] != "running") return false;
        id = t["id"];
        return true;
      },
      10s));
  // From here the run is already cancelled while its first sub-task is still running, which is the
  // mixed state the restart has to settle.
  ASSERT_EQ(Call("POST", "/api/v1/orchestrations/" + id + "/cancel", std::nullopt, alice).status, 200);
  proc.Kill();
  (void)run.get();
  const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-orch-key\n    deepseek_base_url: \"" +
                            model.BaseURL() + "\"\n";
  auto restarted = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}}});
  ASSERT_TRUE(restarted) << restarted.error()->Error();
  auto got = Call("GET", "/api/v1/orchestrations/" + id, std::nullopt, alice);
  ASSERT_EQ(got.status, 200) << got.text;
  // The cancelled status survives: closing leftovers at the start must not overwrite it with
  // failed.
  EXPECT_EQ(got.body["data"]["status"], "cancelled");
  std::map<std::string, Json> by_desc;
  for (const auto& s : got.body["data"]["sub_tasks"]) by_desc[s["description"]] = s;
  // Each error names its own cause: the sub-task that was running was cut by the stop, while the
  // one after it was closed by the cancel.
  EXPECT_EQ(by_desc["慢"]["status"], "failed") << by_desc["慢"].dump();
  EXPECT_EQ(by_desc["慢"]["error"], "服务在运行期间停止（进程退出或崩溃），编排未完成，已标记为失败");
  EXPECT_EQ(by_desc["之后"]["status"], "failed");
  EXPECT_EQ(by_desc["之后"]["error"], "编排任务已取消");
}

TEST_F(OrchestrationE2E, ARunWhoseClientWentAwayStillReachesItsEnd) {
  // Five times the client's timeout, so the client leaves while the run is still waiting for the
  // model.
  subtask_delay = 5s;
  http::Request req{.method = "POST",
                    .url = proc.BaseURL() + "/api/v1/orchestrations",
                    .body = json::Write(Json{{"description", "客户端中途离开"}})};
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + alice);
  // The one-second timeout is the expected outcome here, so the request does not go through Call,
  // which would report it as a failure.
  req.timeout = 1s;
  EXPECT_FALSE(http::Client().Do(ctx::Background(), req));
  std::string status;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto list = Call("GET", "/api/v1/orchestrations", std::nullopt, alice);
        if (list.status != 200 || list.body["data"]["items"].empty()) return false;
        status = list.body["data"]["items"][0]["status"];
        // Any final status will do. The test is about the run ending without its client, not about
        // how it ends.
        return status != "running";
      },
      20s))
      << status;
  auto list = Call("GET", "/api/v1/orchestrations", std::nullopt, alice);
  // A finished run must not leave a sub-task behind that is still marked as running.
  for (const auto& s : list.body["data"]["items"][0]["sub_tasks"]) EXPECT_NE(s["status"], "running") << s.dump();
}

TEST_F(OrchestrationE2E, DecompositionAnsweredAsFencedJSON) {
  // JSON wrapped in a Markdown code fence, which the program has to strip before parsing. The
  // third sub-task depends on the first two.
  decomposition =
      "```json\n{\"sub_tasks\":[{\"id\":\"task-1\",\"description\":\"利润率变化\",\"required_role\":\"finance\",\"priority\":1,"
      "\"depends_on\":[]},{\"id\":\"task-2\",\"description\":\"库存周转\",\"required_role\":\"supply_chain\",\"priority\":1,"
      "\"depends_on\":[]},{\"id\":\"task-3\",\"description\":\"综合\",\"required_role\":\"general\",\"priority\":2,"
      "\"depends_on\":[\"task-1\",\"task-2\"]}]}\n```";
  auto r = Call("POST", "/api/v1/orchestrations", Json{{"description", "为什么本月利润下降？"}}, alice);
  ASSERT_EQ(r.status, 200) << r.text;
  const Json& data = r.body["data"];
  EXPECT_EQ(data["status"], "completed");
  ASSERT_EQ(data["sub_tasks"].size(), 3u);
  EXPECT_EQ(data["sub_tasks"][2]["description"], "综合");
  ASSERT_EQ(data["sub_tasks"][2]["depends_on"].size(), 2u);
  // Compared with the id in the same answer and not with "task-1", so the check holds whether or
  // not the program replaces the model's ids.
  EXPECT_EQ(data["sub_tasks"][2]["depends_on"][0], data["sub_tasks"][0]["id"]);
  EXPECT_EQ(data["sub_tasks"][2]["agent_name"], "通用分析 Agent");
  // Three sub-tasks with three different roles, so three agents take part.
  EXPECT_EQ(data["agent_count"], 3);
  // The summarising sub-task saw both upstream results.
  bool seen = false;
  for (const auto& req : model.Requests("/chat/completions")) {
    const std::string p = PromptOf(req);
    // Only the prompt whose description is exactly this line belongs to the summarizing sub-task;
    // the others are passed over.
    if (p.find("<subtask_description>\n综合\n") == std::string::npos) continue;
    seen = true;
    // The upstream answers are joined by a blank line, each led by its role's label, in the order
    // of the dependencies.
    EXPECT_NE(p.find("[财务] 视角结论\n\n[供应链] 视角结论"), std::string::npos) << p;
  }
  // Without this, a loop that found no such prompt would pass unnoticed.
  EXPECT_TRUE(seen);
  // Out-of-range paging is corrected and not refused: page -3 becomes 1 and a page size of 500
  // becomes 20.
  auto list = Call("GET", "/api/v1/orchestrations?page=-3&page_size=500", std::nullopt, alice);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"]["page"], 1);
  EXPECT_EQ(list.body["data"]["page_size"], 20);
  EXPECT_EQ(list.body["data"]["total"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/orchestrations", std::nullopt, bob).body["data"]["total"], 0);
}

TEST_F(OrchestrationE2E, AgentAdministrationIsForAdministrators) {
  // Sent first by alice and refused, then by the administrator. A refused request that had stored
  // it anyway would show as a total of 5 below and as a 409 on the administrator's first attempt.
  const Json agent{{"name", "risk_agent"}, {"display_name", "风险"}, {"role", "finance"}};
  struct Case {
    const char* method;
    std::string path;
    std::optional<Json> body;
  };
  // The id "any" was not created here; the 403 shows that the role is checked before the agent is
  // looked up.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/orchestrations/agents", agent},
      {"PUT", "/api/v1/orchestrations/agents/any", Json{{"priority", 1}}},
      {"DELETE", "/api/v1/orchestrations/agents/any", std::nullopt},
      {"GET", "/api/v1/orchestrations/agents/export", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, alice);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << ": " << r.text;
  }
  // Reading the list is open to ordinary users; only changes and the export are closed to them.
  auto list = Call("GET", "/api/v1/orchestrations/agents", std::nullopt, alice);
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["data"]["total"], 4);
  // The capabilities are one string holding compact JSON, not an array, so spacing and order count
  // in this comparison.
  EXPECT_EQ(list.body["data"]["items"][0]["capabilities"],
            R"(["financial_analysis","profit_margin","cost","revenue","gross_profit","net_profit"])");

  auto made = Call("POST", "/api/v1/orchestrations/agents", agent, admin);
  ASSERT_EQ(made.status, 200) << made.text;
  // A priority left out of the request is stored as 0.
  EXPECT_EQ(made.body["data"]["priority"], 0);
  auto dup = Call("POST", "/api/v1/orchestrations/agents", agent, admin);
  // Agent names are unique, and the conflict message repeats the name.
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body["message"], "Agent 名称已存在: risk_agent");
  // The display name is present but empty, which is refused like any other invalid body. Only the
  // start of the message is fixed; the rest carries the detail.
  auto bad = Call("POST", "/api/v1/orchestrations/agents", Json{{"name", "x"}, {"display_name", ""}, {"role", "sales"}},
                  admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.value("message", "").starts_with("请求体不合法: ")) << bad.text;
  const std::string id = made.body["data"]["id"];
  auto off = Call("DELETE", "/api/v1/orchestrations/agents/" + id, std::nullopt, admin);
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body["data"], (Json{{"deleted", true}}));
  // Works on the agent just deleted, under the same id, because the DELETE only switched it off.
  auto upd = Call("PUT", "/api/v1/orchestrations/agents/" + id, Json{{"is_enabled", true}}, admin);
  ASSERT_EQ(upd.status, 200) << upd.text;
  EXPECT_EQ(upd.body["data"]["is_enabled"], true);
}

TEST_F(OrchestrationE2E, YamlExportReadsBackTheDefaultAgentsAndTheirPrompts) {
  // Texts a YAML writer must escape: Unicode line breaks, DEL, quotes.
  const std::string tricky = "第一行\n\u2028第二行\u2029 \"引号\" \\ # : - \x7f\u0085 yes";
  // The display name has spaces around it and the capabilities look like a YAML mapping and a list
  // item, so a value written without quotes would be read back as something else.
  auto made = Call("POST", "/api/v1/orchestrations/agents",
                   Json{{"name", "tricky_agent"}, {"display_name", " 显示: \"名\" "}, {"role", "general"},
                        {"system_prompt", tricky}, {"capabilities", {"a: b", "- c"}}, {"priority", -1}},
                   admin);
  ASSERT_EQ(made.status, 200) << made.text;
  auto r = Call("GET", "/api/v1/orchestrations/agents/export", std::nullopt, admin);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.content_type, "application/x-yaml; charset=utf-8");
  EXPECT_EQ(r.disposition, "attachment; filename=agent_definitions.yaml");
  const auto file = proc.WorkDir() / "agent_definitions.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file) << r.text;
  std::string out;
  // PyYAML reads the file independently of the program's own writer. json.dumps escapes non-ASCII
  // characters, so the output does not depend on the terminal's encoding. Python 3 with the yaml
  // module has to be installed.
  int rc = testing::RunShell(
      "python3 -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))))' " +
          file.string(),
      &out);
  ASSERT_EQ(rc, 0) << out;
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_EQ((*doc)["api_version"], "v1");
  EXPECT_EQ((*doc)["kind"], "AgentDefinitionBundle");
  EXPECT_EQ((*doc)["product"], "ostrel");
  auto agents = Call("GET", "/api/v1/orchestrations/agents", std::nullopt, admin).body["data"]["items"];
  // The four default agents and the one just made.
  ASSERT_EQ((*doc)["agents"].size(), 5u);
  ASSERT_EQ(agents.size(), 5u);
  // Compares by position, so the export must also keep the order of the list route.
  for (size_t i = 0; i < 5; ++i) {
    const Json& d = (*doc)["agents"][i];
    EXPECT_EQ(d["name"], agents[i]["name"]);
    // The export puts the display name under "description".
    EXPECT_EQ(d["description"], agents[i]["display_name"]);
    EXPECT_EQ(d["system_prompt"], agents[i]["system_prompt"]);
    // The export holds a real list where the route returns JSON text, so the list is written back
    // to text before comparing.
    EXPECT_EQ(json::Write(d["capabilities"]), agents[i]["capabilities"].get<std::string>());
  }
  EXPECT_EQ((*doc)["agents"][3]["name"], "general_agent");
  // The prompt must return character for character, line separators and control characters
  // included.
  EXPECT_EQ((*doc)["agents"][4]["system_prompt"], tricky);
  // The surrounding spaces are gone while the inner quotes stay: the display name was trimmed,
  // unlike the prompt.
  EXPECT_EQ((*doc)["agents"][4]["description"], "显示: \"名\"");
}

}  // namespace
}  // namespace vantri::ostrel::e2e
