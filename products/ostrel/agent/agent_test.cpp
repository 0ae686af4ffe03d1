/*
 * Checks the rule agent in three parts: the plan it writes, the placeholder resolver on its own,
 * and Execute through a real executor with a fake tool and a fake authorizer. Resolver cases run
 * from a table, while the Execute tests share a fixture whose step needs the "sql" field of step
 * 1. Error texts are compared in full, so a change of wording in the agent shows up here.
 */
#include "products/ostrel/agent/agent.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/ostrel/tools/tools_testing.h"

namespace vantri::ostrel::agent {
namespace {

using tools::testing::FakeTool;

// Builds a history with one successful step. The StepID can be arbitrary because placeholders are
// looked up by the map key.
StepResults okWith(int64_t order, Json output) {
  StepResults r;
  r[order] = StepResult{.StepID = "s", .Success = true, .Output = std::move(output)};
  return r;
}

TEST(RuleAgent, PlansTheSameTwoStepsForEveryGoalAndRefusesABlankOne) {
  // Planning never touches the executor, so an empty registry and a null authorizer are enough.
  auto agent = NewRuleAgent(tools::NewExecutor(tools::NewToolRegistry(), nullptr, nullptr, log::Logger()), {});
  // The last entry starts with an ideographic space, U+3000, which trimming of ASCII blanks alone
  // would leave in place.
  for (std::string blank : {"", "   ", "\t\n", "\u3000 "}) {
    auto plan = agent->Plan(ctx::Background(), blank);
    ASSERT_FALSE(plan) << blank;
    EXPECT_EQ(plan.error()->Error(), "任务目标不能为空");
    // The blank goal is refused with a plain error that carries no coded error inside.
    EXPECT_FALSE(ierr::AsQuendel(plan.error()));
  }
  auto plan = agent->Plan(ctx::Background(), "  各城市客户数 ");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  const auto& one = (*plan)[0];
  const auto& two = (*plan)[1];
  // Comparing the dumped text also fixes the order of the keys and shows that depends_on is absent
  // when empty. The generated ID is spliced in because it differs on each run.
  EXPECT_EQ(ToJson(one).dump(), R"({"id":")" + one.ID +
                                    R"(","order":1,"description":"将自然语言目标转换为 SQL","tool_name":"nlq_to_sql",)"
                                    R"("tool_input":{"question":"  各城市客户数 "}})");
  EXPECT_EQ(ToJson(two).dump(), R"({"id":")" + two.ID +
                                    R"(","order":2,"description":"执行生成的 SQL 并返回查询结果","tool_name":"query_data",)"
                                    R"("tool_input":{"sql":"{{step1.sql}}"},"depends_on":["1"]})");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(one.ID.size(), 36u);
  EXPECT_NE(one.ID, two.ID);
}

TEST(RuleAgent, ResolvesPlaceholdersFromEarlierSuccessfulOutputs) {
  StepResults failed;
  failed[1] = StepResult{.StepID = "s", .Success = false, .Error = "boom"};
  // An empty error means that want is compared; otherwise only the error text counts. The case
  // without placeholders runs with no results at all, so if a nested text were searched, it would
  // fail as a missing step instead of being copied. The oversized number has 20 digits, while the
  // largest int64_t has 19, so it finds no step even though step 1 succeeded.
  struct Case {
    const char* name;
    Json input;
    StepResults results;
    Json want;          // when no error
    std::string error;  // expected error text
  } cases[] = {
      {"value of its own type", Json{{"sql", "{{step1.sql}}"}, {"n", "{{step1.n}}"}},
       okWith(1, Json{{"sql", "SELECT 1"}, {"n", Json{{"deep", {1, 2}}}}}),
       Json{{"sql", "SELECT 1"}, {"n", Json{{"deep", {1, 2}}}}}, ""},
      {"text around the placeholder goes", Json{{"sql", "run: {{step1.sql}} now"}},
       okWith(1, Json{{"sql", "SELECT 2"}}), Json{{"sql", "SELECT 2"}}, ""},
      {"the first of two placeholders", Json{{"v", "{{step1.a}}{{step1.b}}"}},
       okWith(1, Json{{"a", 1}, {"b", 2}}), Json{{"v", 1}}, ""},
      {"a value that holds a placeholder is not read again", Json{{"sql", "{{step1.sql}}"}},
       okWith(1, Json{{"sql", "{{step1.sql}}"}}), Json{{"sql", "{{step1.sql}}"}}, ""},
      {"leading zeros name the same step", Json{{"v", "{{step01.a}}"}}, okWith(1, Json{{"a", "x"}}),
       Json{{"v", "x"}}, ""},
      {"no placeholders: copied", Json{{"a", "{{step1.sql2}}"}, {"b", "{{ step1.sql }}"}, {"c", 5},
                                       {"d", Json{{"x", "{{step1.sql}}"}}}, {"e", Json::array({"{{step1.sql}}"})}},
       StepResults{}, Json{{"a", "{{step1.sql2}}"}, {"b", "{{ step1.sql }}"}, {"c", 5},
                           {"d", Json{{"x", "{{step1.sql}}"}}}, {"e", Json::array({"{{step1.sql}}"})}}, ""},
      {"missing step", Json{{"sql", "{{step1.sql}}"}}, StepResults{}, nullptr,
       "步骤 1 尚未成功，无法解析占位符 {{step1.sql}}"},
      {"failed step quotes the whole text", Json{{"sql", "x {{step1.sql}}"}}, failed, nullptr,
       "步骤 1 尚未成功，无法解析占位符 x {{step1.sql}}"},
      {"too large a number names no step", Json{{"sql", "{{step99999999999999999999.sql}}"}}, okWith(1, Json{}),
       nullptr, "步骤 99999999999999999999 尚未成功，无法解析占位符 {{step99999999999999999999.sql}}"},
      {"list output", Json{{"sql", "{{step1.sql}}"}}, okWith(1, Json::array({1})), nullptr,
       "步骤 1 输出格式不支持占位符解析"},
      {"text output", Json{{"sql", "{{step1.sql}}"}}, okWith(1, "SELECT 1"), nullptr,
       "步骤 1 输出格式不支持占位符解析"},
      {"field missing", Json{{"sql", "{{step1.sql}}"}}, okWith(1, Json{{"query", "q"}}), nullptr,
       "步骤 1 输出中不存在字段 \"sql\""},
  };
  for (const auto& tc : cases) {
    const Json before = tc.input;
    auto got = resolveInput(tc.input, tc.results);
    EXPECT_EQ(tc.input, before) << tc.name;
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error()->Error();
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error()->Error(), tc.error) << tc.name;
    }
  }
  // A null input is not an error; it resolves to an empty object.
  auto empty = resolveInput(nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
}

// Members are initialised in declaration order, so registry and authz must stand before agent,
// whose initialiser reads them. The executor shares both pointers, which lets a test register
// tools and add grants after the agent exists.
struct Executing : ::testing::Test {
  std::shared_ptr<tools::ToolRegistry> registry = tools::NewToolRegistry();
  std::shared_ptr<tools::testing::FakeAuthorizer> authz = std::make_shared<tools::testing::FakeAuthorizer>();
  std::shared_ptr<Agent> agent = NewRuleAgent(tools::NewExecutor(registry, authz, nullptr, log::Logger()), {});
  PlanStep step{.ID = "st-2", .Order = 2, .ToolName = "query_data", .ToolInput = Json{{"sql", "{{step1.sql}}"}}};
};

TEST_F(Executing, RunsTheResolvedInputThroughThePipelineAsTheContextsUser) {
  // The fake tool writes to these locals by reference, so they show what really reached it.
  Json seen;
  std::string seen_user;
  ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>(
      "query_data", std::nullopt, [&](const ctx::Context& c, const Json& p) -> Result<tools::ToolResult> {
        seen = p;
        seen_user = tools::UserIDFromCtx(c);
        return tools::ToolResult{.Success = true, .Data = Json{{"rows", Json::array()}}};
      })));
  // A grant pairs a user with a permission named after the tool; "u2" has no such pair and is
  // refused below.
  authz->grants.insert({"u1", "tool:query_data:execute"});
  auto [res, err] = agent->Execute(tools::WithUserID(ctx::Background(), "u1"), step, okWith(1, Json{{"sql", "S"}}));
  ASSERT_FALSE(err) << err->Error();
  EXPECT_TRUE(res.Success);
  EXPECT_EQ(res.StepID, "st-2");
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  EXPECT_EQ(res.Output, (Json{{"rows", Json::array()}}));
  EXPECT_EQ(seen, (Json{{"sql", "S"}}));
  EXPECT_EQ(seen_user, "u1");

  // Another user holds no permission: the pipeline refuses, the tool does not run.
  auto [refused, refusal] = agent->Execute(tools::WithUserID(ctx::Background(), "u2"), step,
                                           okWith(1, Json{{"sql", "S"}}));
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Error, "TOOL_PERMISSION_DENIED: 用户无权限执行工具 \"query_data\"（所需权限点 tool:query_data:execute）");
  // The refusal comes before the tool runs, so no running time is recorded.
  EXPECT_EQ(refused.DurationMs, 0);
}

TEST_F(Executing, AFailureKeepsNoOutputAndAPlaceholderErrorRunsNothing) {
  // The tool reports its failure inside a ToolResult that also carries data. This checks that the
  // partial data does not reach the step's output.
  auto tool = std::make_shared<FakeTool>("query_data", std::nullopt,
                                         [](const ctx::Context&, const Json&) -> Result<tools::ToolResult> {
                                           return tools::ToolResult{.Data = Json{{"partial", 1}}, .Error = "SQL 执行失败: x"};
                                         });
  ASSERT_TRUE(registry->Register(tool));
  authz->grants.insert({"u1", "tool:query_data:execute"});
  const auto c = tools::WithUserID(ctx::Background(), "u1");
  auto [res, err] = agent->Execute(c, step, okWith(1, Json{{"sql", "S"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(ierr::AsQuendel(err)->Code, "TOOL_EXECUTION_FAILED");
  EXPECT_FALSE(res.Success);
  EXPECT_TRUE(res.Output.is_null());
  EXPECT_EQ(res.Error, "TOOL_EXECUTION_FAILED: SQL 执行失败: x");

  // With no results, step 1 cannot be found, so resolving fails before the executor is reached.
  auto [unresolved, why] = agent->Execute(c, step, StepResults{});
  ASSERT_TRUE(why);
  EXPECT_EQ(unresolved.Error, "步骤 1 尚未成功，无法解析占位符 {{step1.sql}}");
  EXPECT_EQ(unresolved.StepID, "st-2");
  // The single call comes from the first Execute; the unresolved step added none.
  EXPECT_EQ(tool->calls.load(), 1);
}

TEST(RuleAgent, ReflectAlwaysAnswersRetry) {
  auto agent = NewRuleAgent(tools::NewExecutor(tools::NewToolRegistry(), nullptr, nullptr, log::Logger()), {});
  PlanStep step{.ToolName = "query_data"};
  // One plain and one coded error get the same answer, and the full text of either ends up in
  // Reason. The goal can be empty because Reflect does not read it.
  for (const Error& err : std::vector<Error>{NewError("步骤 1 尚未成功，无法解析占位符 {{step1.sql}}"),
                           ierr::New(ierr::ErrToolExecution, "boom")}) {
    auto next = agent->Reflect(ctx::Background(), "", step, err);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Action, "retry");
    EXPECT_EQ(next->Reason, "步骤 query_data 执行失败，准备重试: " + err->Error());
  }
}

}  // namespace
}  // namespace vantri::ostrel::agent
