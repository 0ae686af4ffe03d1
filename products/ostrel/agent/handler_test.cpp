/*
 * Drives the agent task routes through a test server and checks status codes, JSON envelopes,
 * paging and who may see a task. A request passes the group's middleware, which puts the caller's
 * id into the context, then the handler, then the service, which runs the rule agent's plan
 * against the fake tools. The fixture builds the database, registry, service and handler as
 * members, and SetUp adds the tables, tools and routes. A task runs inside its POST, so the
 * response already holds the final state and no test has to poll.
 */
#include "products/ostrel/agent/handler.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "products/ostrel/ontology/route_testing.h"
#include "products/ostrel/tools/tools_testing.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::agent {
namespace {

using ostrel::testing::Answer;
using ostrel::testing::RouteServer;
using tools::testing::FakeTool;
using vantri::testing::Must;

// The routes over the rule agent and two fake tools; the X-User header
// stands for the signed-in user, X-Admin for the stored admin role.
struct Routes : ::testing::Test {
  // Members are initialised in declaration order: svc needs tdb and registry, and handler needs
  // svc, so these lines cannot be reordered freely.
  vantri::testing::TestDB tdb = Must(vantri::testing::TempSQLite());
  std::shared_ptr<tools::ToolRegistry> registry = tools::NewToolRegistry();
  std::shared_ptr<Service> svc =
      NewService(tdb.db(), NewRuleAgent(tools::NewExecutor(registry, nullptr, nullptr, {}), {}), nullptr, {});
  Handler handler{svc, [](const http::Context& c) { return c.Header("X-Admin") == "yes"; }, {}};
  std::optional<RouteServer> server;

  void SetUp() override {
    ASSERT_TRUE(db::Migrate<model::AgentTask>(ctx::Background(), tdb.db()));
    ASSERT_TRUE(db::Migrate<model::AgentStepLog>(ctx::Background(), tdb.db()));
    // Both fakes ignore their input, so any goal that can be planned ends in the same answer of
    // one column and one row.
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("nlq_to_sql", std::nullopt, [](const ctx::Context&, const Json&) {
      return Result<tools::ToolResult>(tools::ToolResult{.Success = true, .Data = Json{{"sql", "SELECT 1 AS n"}}});
    })));
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("query_data", std::nullopt, [](const ctx::Context&, const Json&) {
      return Result<tools::ToolResult>(
          tools::ToolResult{.Success = true, .Data = Json{{"columns", {"n"}}, {"rows", Json::array({Json::array({1})})}}});
    })));
    server.emplace([this](http::RouterGroup& api, http::RouterGroup&) {
      // An empty X-User leaves the user id unset in the context instead of setting it to an empty
      // text.
      auto& g = api.Group("", {[](http::Context& c) {
        if (auto u = c.Header("X-User"); !u.empty()) c.Set(std::string(ctx::kUserID), u);
      }});
      handler.RegisterRoutes(g);
    });
  }
  Answer call(const std::string& method, const std::string& path, const std::string& body, const std::string& user,
              bool admin = false) {
    http::Headers h{{"X-User", user}};
    if (admin) h.push_back({"X-Admin", "yes"});
    return server->Call(method, path, body, h);
  }
};

TEST_F(Routes, CreateAnswersTheFinishedTaskView) {
  auto a = call("POST", "/agents/tasks", R"({"goal":"有多少","mode":"custom"})", "u1");
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["code"], 0);
  EXPECT_EQ(a.json["message"], "ok");
  const Json& d = a.json["data"];
  std::vector<std::string> keys;
  // The keys are compared as a sequence, so the order of the fields is pinned along with their
  // names.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "mode", "goal", "status", "result_summary", "error", "steps",
                                            "result", "created_at", "created_by"}));
  EXPECT_EQ(d["mode"], "custom");
  EXPECT_EQ(d["status"], "completed");
  EXPECT_EQ(d["created_by"], "u1");
  EXPECT_EQ(d["error"], "");
  // Built from the query output: one entry in rows, the single column n, and the first row written
  // as compact JSON.
  EXPECT_EQ(d["result_summary"], "查询成功，返回 1 行数据。字段: n。首行数据: [1]。");
  EXPECT_EQ(d["result"], (Json{{"columns", {"n"}}, {"rows", Json::array({Json::array({1})})}}));
  EXPECT_EQ(d["steps"][0], (Json{{"order", 1}, {"description", "将自然语言目标转换为 SQL"}, {"tool_name", "nlq_to_sql"},
                                 {"status", "succeeded"}, {"result_summary", {{"sql", "SELECT 1 AS n"}}}}));
  EXPECT_EQ(d["steps"][1]["result_summary"], d["result"]);
  EXPECT_TRUE(text::ParseRFC3339(d["created_at"].get<std::string>()));
}

TEST_F(Routes, BadBodiesAreInvalidRequestsAndABlankGoalAFailedTask) {
  // In turn: no body, no goal, an empty goal, a goal of the wrong type, and text that is not JSON.
  for (const char* body : {"", "{}", R"({"goal":""})", R"({"goal":5})", "not json"}) {
    auto a = call("POST", "/agents/tasks", body, "u1");
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json["error_code"], "INVALID_REQUEST") << body;
    EXPECT_TRUE(a.json["message"].get<std::string>().starts_with("请求体不合法: ")) << a.json.dump();
  }
  // Two spaces are not an empty goal, so the request is accepted and the planning fails instead.
  // That is a stored outcome of the task, hence status 200 with "failed" inside.
  auto blank = call("POST", "/agents/tasks", R"({"goal":"  "})", "u1");
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.json["data"]["status"], "failed");
  EXPECT_EQ(blank.json["data"]["error"], "任务目标不能为空");
  EXPECT_EQ(blank.json["data"]["steps"], Json::array());
  EXPECT_EQ(blank.json["data"]["result"], nullptr);
  // Bodies over 1 MiB are refused before anything runs.
  auto big = call("POST", "/agents/tasks", R"({"goal":")" + std::string(size_t{1} << 20, 'x') + R"("})", "u1");
  // The goal alone is 1048576 bytes and the JSON around it adds 11, so the body is just over the
  // limit.
  EXPECT_EQ(big.status, 413);
}

TEST_F(Routes, AnotherUsersTaskIsNotFoundLikeAMissingOneAndTheListIsTheCallersOwn) {
  const std::string id = call("POST", "/agents/tasks", R"({"goal":"a"})", "u1").json["data"]["task_id"];
  call("POST", "/agents/tasks", R"({"goal":"b"})", "u2");
  call("POST", "/agents/tasks", R"({"goal":"c"})", "u1");

  // Both answers must look alike except for the id the caller sent; otherwise u2 could learn that
  // the task of u1 exists.
  auto other = call("GET", "/agents/tasks/" + id, "", "u2");
  auto missing = call("GET", "/agents/tasks/nope", "", "u2");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.json["error_code"], "NOT_FOUND");
  EXPECT_EQ(other.json["message"], "Agent 任务 \"" + id + "\" 不存在");
  EXPECT_EQ(missing.json["message"], "Agent 任务 \"nope\" 不存在");
  EXPECT_EQ(call("GET", "/agents/tasks/" + id, "", "u1").status, 200);
  EXPECT_EQ(call("GET", "/agents/tasks/" + id, "", "u2", true).status, 200);

  auto mine = call("GET", "/agents/tasks", "", "u1");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json["data"]["total"], 2);
  ASSERT_EQ(mine.json["data"]["items"].size(), 2u);
  EXPECT_EQ(mine.json["data"]["items"][0]["goal"], "c");  // newest first
  EXPECT_EQ(mine.json["data"]["items"][0]["steps"], Json::array());
  EXPECT_EQ(call("GET", "/agents/tasks", "", "u2", true).json["data"]["total"], 3);

  // A page below 1 or not a number becomes 1. A size of 0, 101 or a word becomes the default 20,
  // so 101 is not cut down to 100. Page 9 of size 100 starts at offset 800: it has no items, but
  // the total is still 2.
  struct Case {
    std::string query;
    int64_t page, size;
    size_t items;
  } cases[] = {
      {"", 1, 20, 2},           {"?page=2&page_size=1", 2, 1, 1}, {"?page=0&page_size=0", 1, 20, 2},
      {"?page=-3&page_size=101", 1, 20, 2}, {"?page=x&page_size=word", 1, 20, 2}, {"?page=9&page_size=100", 9, 100, 0},
  };
  for (const auto& tc : cases) {
    auto a = call("GET", "/agents/tasks" + tc.query, "", "u1");
    EXPECT_EQ(a.json["data"]["page"], tc.page) << tc.query;
    EXPECT_EQ(a.json["data"]["page_size"], tc.size) << tc.query;
    EXPECT_EQ(a.json["data"]["items"].size(), tc.items) << tc.query;
    EXPECT_EQ(a.json["data"]["total"], 2) << tc.query;
  }
}

}  // namespace
}  // namespace vantri::ostrel::agent
