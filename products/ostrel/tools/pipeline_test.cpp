/*
 * Drives the executor through a fixture built on a fake authorizer, a recording audit service and
 * an in-memory log, then compares the returned error, the audit records and the log messages. The
 * cases cover refusals and their order, parameter checking, the ways a tool can end, and the time
 * limit. Most tests register a fake tool through add, call it through run as user u1, and read the
 * recorders afterwards. Parameter checking is tested by calling validateParams and matchType
 * directly.
 */
#include "products/ostrel/tools/pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/audit/audit_service.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/tools/tools_testing.h"

namespace vantri::ostrel::tools {
namespace {

using testing::FakeAuthorizer;
using testing::FakeTool;

ParameterSchema sqlSchema() {
  return ParameterSchema{.Properties = {{"sql", {.Type = "string"}}, {"max_rows", {.Type = "integer"}}},
                         .Required = {"sql"}};
}

// A fresh fixture is built for each test, so grants, flags and records do not carry over. Members
// are initialized in declaration order, and exec must stay last because it is built from the four
// before it.
struct Pipeline : ::testing::Test {
  std::shared_ptr<ToolRegistry> registry = NewToolRegistry();
  std::shared_ptr<FakeAuthorizer> authz = std::make_shared<FakeAuthorizer>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Executor> exec = NewExecutor(registry, authz, audit, log::Logger(sink));

  // Registers the tool and grants its permission to u1 alone, so any other user serves as one
  // without rights. EXPECT is used because a function that returns a value cannot contain a fatal
  // ASSERT.
  std::shared_ptr<FakeTool> add(std::shared_ptr<FakeTool> t) {
    EXPECT_TRUE(registry->Register(t));
    authz->grants.insert({"u1", toolExecutePermission(t->Name())});
    return t;
  }
  Execution run(const std::string& name, const Json& params, const std::string& user = "u1") {
    // No store is attached to the registry, so the flags held in memory decide whether a tool is
    // enabled.
    return exec->Execute(WithUserID(ctx::Background(), user), name, params);
  }
  bool logged(std::string_view message) const {
    for (const auto& r : sink->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
};

// The reference points into the object owned by e.Err, so the Execution must outlive it; callers
// keep theirs in a named variable. An error of another kind, or none, throws, which fails the test
// and shows the text that was found.
const ierr::QuendelError& codedOf(const Execution& e) {
  auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(e.Err);
  if (!q) throw std::runtime_error("not a coded error: " + ErrorText(e.Err));
  return *q;
}

TEST_F(Pipeline, RefusalsInOrderWithTheirCodesAuditAndZeroDuration) {
  auto t = add(std::make_shared<FakeTool>("query_data", sqlSchema()));
  // Registered directly rather than through add, so u1 has no grant for it. The case still expects
  // TOOL_DISABLED, which shows the switch is consulted before the permission.
  ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("locked", sqlSchema())));
  registry->SetEnabled("locked", false);

  // Params written as {} are a null Json, which Execute treats as an empty object. That is why
  // query_data with {} reports the missing sql rather than a type error.
  struct Case {
    std::string tool, user;
    Json params;
    std::string code;
    int status;
    std::string detail;
    std::string audit_status;  // empty: no record
  } cases[] = {
      {"nope", "u1", {}, "TOOL_NOT_FOUND", 404, "tool \"nope\" 不存在", ""},
      // Disabled before the parameters are looked at.
      {"locked", "u1", Json::array(), "TOOL_DISABLED", 403, "工具 \"locked\" 已被禁用", ""},
      // Parameters before the permission: u2 holds none.
      {"query_data", "u2", {}, "INVALID_PARAMETERS", 400, "缺少必填参数: sql", "validation_failed"},
      {"query_data", "u2", {{"sql", "select 1"}}, "TOOL_PERMISSION_DENIED", 403,
       "用户无权限执行工具 \"query_data\"（所需权限点 tool:query_data:execute）", "permission_denied"},
      // A run without a user holds no roles.
      {"query_data", "", {{"sql", "select 1"}}, "TOOL_PERMISSION_DENIED", 403,
       "用户无权限执行工具 \"query_data\"（所需权限点 tool:query_data:execute）", "permission_denied"},
  };
  for (const auto& tc : cases) {
    // The recorder accumulates over the whole loop, so each case is judged by the growth in the
    // count: none for a missing or disabled tool, one for the other refusals.
    const size_t before = audit->Events().size();
    auto out = run(tc.tool, tc.params, tc.user);
    const auto& q = codedOf(out);
    EXPECT_EQ(q.Code, tc.code) << tc.tool << " " << tc.user;
    EXPECT_EQ(q.Status, tc.status);
    EXPECT_EQ(q.Detail, tc.detail);
    EXPECT_EQ(q.Cause, nullptr);
    EXPECT_EQ(out.DurationMs, 0);
    EXPECT_TRUE(out.Value.is_null());
    auto events = audit->Events();
    if (tc.audit_status.empty()) {
      EXPECT_EQ(events.size(), before) << tc.code;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << tc.code;
    EXPECT_EQ(events.back().event_type, "TOOL_EXECUTE");
    EXPECT_EQ(events.back().user_id, tc.user);
    EXPECT_EQ(events.back().details["status"], tc.audit_status);
    EXPECT_EQ(events.back().details["tool"], tc.tool);
    EXPECT_EQ(events.back().result, "FAILURE");
  }
  // The first two cases leave no record, so index 0 is the validation failure and index 1 is the
  // refusal of u2.
  EXPECT_EQ(audit->Events()[1].details["permission"], "tool:query_data:execute");
  EXPECT_EQ(t->calls.load(), 0);
  // The empty user was never asked about.
  for (const auto& a : authz->asked) EXPECT_FALSE(a.starts_with(" ")) << a;
}

TEST_F(Pipeline, AFailingPermissionCheckRefusesAndIsLogged) {
  auto t = add(std::make_shared<FakeTool>("query_data"));
  // add has already granted u1 this permission, so the refusal can only come from the failing
  // check and not from a missing grant.
  authz->failing.insert("u1");
  auto out = run("query_data", {});
  EXPECT_EQ(codedOf(out).Code, "TOOL_PERMISSION_DENIED");
  EXPECT_TRUE(logged("工具权限点检查失败，按无权限处理"));
  EXPECT_EQ(t->calls.load(), 0);
}

TEST_F(Pipeline, WithoutSecurityThePermissionStepIsSkipped) {
  auto t = add(std::make_shared<FakeTool>("echo"));
  auto open = NewExecutor(registry, nullptr, nullptr, log::Logger(sink));
  // The background context has no user. With an authorizer present this same call would be
  // refused; here it must reach the tool, and the null audit service must not get in the way.
  auto out = open->Execute(ctx::Background(), "echo", Json{{"x", 1}});
  EXPECT_EQ(out.Err, nullptr);
  EXPECT_EQ(out.Value, Json({{"x", 1}}));
}

TEST_F(Pipeline, ValidateParamsMessages) {
  // Two entries are unusual on purpose: level is a number with an enum, which no value can
  // satisfy, and any has a type name that matchType does not know, so it accepts an array.
  ParameterSchema s{.Properties = {{"sql", {.Type = "string"}},
                                   {"n", {.Type = "integer"}},
                                   {"x", {.Type = "number"}},
                                   {"mode", {.Type = "string", .Enum = {"VALIDATE", "RUN", "ASYNC", "VALIDATE_AND_EXECUTE"}}},
                                   {"level", {.Type = "number", .Enum = {"1"}}},
                                   {"any", {.Type = "whatever"}}},
                    .Required = {"sql"}};
  // The rows for n show two routes to an integer. The float 3.0 is accepted because it has no
  // fraction, but the exact number "3.0" is refused because its text is not an integer. The
  // largest unsigned 64-bit value passes as a native integer, although the smaller
  // 9223372036854775808 is refused as exact text.
  struct Case {
    Json input;
    std::string want;  // empty: valid
  } cases[] = {
      {Json::object(), "缺少必填参数: sql"},
      {{{"sql", nullptr}}, "参数 sql 类型错误: 期望 string"},
      {{{"sql", "s"}, {"n", 3.0}}, ""},
      {{{"sql", "s"}, {"n", 42}}, ""},
      {{{"sql", "s"}, {"n", uint64_t{18446744073709551615u}}}, ""},
      {{{"sql", "s"}, {"n", 3.5}}, "参数 n 类型错误: 期望 integer"},
      {{{"sql", "s"}, {"n", 4.2}}, "参数 n 类型错误: 期望 integer"},
      // Exact numbers as the routes decode them.
      {{{"sql", "s"}, {"n", json::ExactNumber("42")}}, ""},
      {{{"sql", "s"}, {"n", json::ExactNumber("-9223372036854775808")}}, ""},
      {{{"sql", "s"}, {"n", json::ExactNumber("4.2")}}, "参数 n 类型错误: 期望 integer"},
      {{{"sql", "s"}, {"n", json::ExactNumber("3.0")}}, "参数 n 类型错误: 期望 integer"},
      {{{"sql", "s"}, {"n", json::ExactNumber("9223372036854775808")}}, "参数 n 类型错误: 期望 integer"},
      {{{"sql", "s"}, {"x", json::ExactNumber("1e400")}}, ""},
      {{{"sql", "s"}, {"mode", json::ExactNumber("1")}}, "参数 mode 类型错误: 期望 string"},
      {{{"sql", "s"}, {"n", "7"}}, "参数 n 类型错误: 期望 integer"},
      {{{"sql", "s"}, {"x", 4.2}}, ""},
      {{{"sql", "s"}, {"x", true}}, "参数 x 类型错误: 期望 number"},
      {{{"sql", "s"}, {"mode", "RUN"}}, ""},
      {{{"sql", "s"}, {"mode", "run"}},
       "参数 mode 取值 \"run\" 不在允许范围 [VALIDATE RUN ASYNC VALIDATE_AND_EXECUTE]"},
      {{{"sql", "s"}, {"mode", 1}}, "参数 mode 类型错误: 期望 string"},
      {{{"sql", "s"}, {"level", 1}}, "参数 level 类型错误: 期望 string（枚举值之一）"},
      {{{"sql", "s"}, {"any", Json::array()}, {"undeclared", {{"deep", 1}}}}, ""},
  };
  // Each input has at most one fault, so the expected text does not depend on the order in which
  // properties are visited.
  for (const auto& tc : cases) {
    Error err = validateParams(&s, tc.input);
    EXPECT_EQ(err ? err->Error() : "", tc.want) << tc.input.dump();
  }
  EXPECT_EQ(validateParams(nullptr, Json{{"a", 1}}), nullptr);
  // JSON null fits none of the six known type names. The empty name is not among them, so it
  // accepts null like any other unlisted name.
  for (auto type : {"string", "integer", "number", "boolean", "object", "array"}) EXPECT_FALSE(matchType(nullptr, type));
  EXPECT_TRUE(matchType(nullptr, ""));
}

TEST_F(Pipeline, SuccessFailureAndErrorOfTheTool) {
  add(std::make_shared<FakeTool>("ok", std::nullopt, [](const ctx::Context&, const Json&) {
    return Result<ToolResult>(ToolResult{.Success = true, .Data = Json{{"rows", 2}}, .Metadata = {{"m", 1}}});
  }));
  add(std::make_shared<FakeTool>("bad", std::nullopt, [](const ctx::Context&, const Json&) {
    // Success is left unset, and the run is expected to count as a failure that still carries
    // data.
    return Result<ToolResult>(ToolResult{.Data = Json{{"partial", true}}, .Error = "SQL 执行失败: x"});
  }));
  add(std::make_shared<FakeTool>("err", std::nullopt, [](const ctx::Context&, const Json&) -> Result<ToolResult> {
    // Unlike the tool above, this one returns an error in place of a result, so there is no data
    // to pass on.
    return Fail(NewError("disk gone"));
  }));

  auto ok = run("ok", {});
  EXPECT_EQ(ok.Err, nullptr);
  EXPECT_EQ(ok.Value, Json({{"rows", 2}}));  // metadata stays inside
  EXPECT_EQ(audit->Events().back().result, "SUCCESS");
  EXPECT_EQ(audit->Events().back().details, Json({{"tool", "ok"}, {"status", "success"}}));

  auto bad = run("bad", {});
  EXPECT_EQ(bad.Value, Json({{"partial", true}}));
  EXPECT_EQ(codedOf(bad).Code, "TOOL_EXECUTION_FAILED");
  EXPECT_EQ(codedOf(bad).Status, 500);
  EXPECT_EQ(codedOf(bad).Detail, "SQL 执行失败: x");
  EXPECT_EQ(audit->Events().back().details["error"], "SQL 执行失败: x");

  auto err = run("err", {});
  EXPECT_EQ(ErrorText(err.Err), "disk gone");
  // The tool's own error is not wrapped, so the cast to the coded type yields null and a caller
  // finds no code or status on it.
  EXPECT_EQ(std::dynamic_pointer_cast<const ierr::QuendelError>(err.Err), nullptr);
  EXPECT_EQ(audit->Events().back().details, Json({{"tool", "err"}, {"status", "failed"}, {"error", "disk gone"}}));
}

TEST_F(Pipeline, ACrashIsContainedTheStackGoesToTheLogOnly) {
  // Captured by reference, so one registered tool can throw on its first call and succeed on its
  // second. That shows a crash neither removes nor disables it.
  std::atomic<bool> crash{true};
  add(std::make_shared<FakeTool>("flaky", std::nullopt, [&](const ctx::Context&, const Json&) -> Result<ToolResult> {
    if (crash) throw std::runtime_error("boom");
    return ToolResult{.Success = true, .Data = "fine"};
  }));
  add(std::make_shared<FakeTool>("odd", std::nullopt,
                                 [](const ctx::Context&, const Json&) -> Result<ToolResult> { throw 7; }));

  auto out = run("flaky", {});
  EXPECT_EQ(ErrorText(out.Err), "tool flaky panic: boom");
  EXPECT_EQ(audit->Events().back().details["status"], "failed");
  EXPECT_EQ(audit->Events().back().details["error"], "tool flaky panic: boom");
  bool stack_logged = false;
  for (const auto& r : sink->Records()) {
    // The key is compared first, so std::get runs only on the stack attribute; on an attribute
    // holding another type it would throw.
    for (const auto& a : r.attrs) stack_logged = stack_logged || (a.key == "stack" && !std::get<std::string>(a.value).empty());
  }
  EXPECT_TRUE(stack_logged);

  EXPECT_EQ(ErrorText(run("odd", {}).Err), "tool odd panic: unknown exception");
  crash = false;
  auto next = run("flaky", {});
  EXPECT_EQ(next.Err, nullptr);
  EXPECT_EQ(next.Value, "fine");
}

TEST_F(Pipeline, TheToolRunsUnderTheTimeLimitAndWithTheCallersValues) {
  // The tool writes its observations into these locals by reference, and they are read after the
  // run has returned.
  std::optional<ctx::Context::Clock::time_point> deadline;
  bool ended_early = false;
  std::string seen_user;
  add(std::make_shared<FakeTool>("wait", std::nullopt, [&](const ctx::Context& c, const Json& p) {
    deadline = c.Deadline();
    seen_user = UserIDFromCtx(c);
    if (p.contains("sleep")) ended_early = !c.Sleep(std::chrono::seconds(30));
    return Result<ToolResult>(ToolResult{.Success = true});
  }));
  const auto before = ctx::Context::Clock::now();
  EXPECT_EQ(run("wait", {}).Err, nullptr);
  ASSERT_TRUE(deadline);
  // The deadline is set somewhere between the two clock readings, so it is bracketed rather than
  // compared exactly. If the readings are 3 ms apart, it must lie from 120000 to 120003 ms after
  // the first.
  EXPECT_GE(*deadline, before + std::chrono::seconds(120));
  EXPECT_LE(*deadline, ctx::Context::Clock::now() + std::chrono::seconds(120));
  EXPECT_EQ(seen_user, "u1");

  auto out = exec->Execute(WithUserID(ctx::Background(), "u1"), "wait", Json{{"sleep", true}},
                           {WithTimeout(std::chrono::milliseconds(20))});
  // The 20 ms limit cuts the 30 s sleep short, yet the tool then reports success. Reaching the
  // limit is not an error by itself; the tool's own result decides.
  EXPECT_EQ(out.Err, nullptr);
  EXPECT_TRUE(ended_early);
}

TEST_F(Pipeline, ADangerousToolIsLoggedAndStillRuns) {
  // The empty function leaves the fake without custom behaviour, and the last argument marks it as
  // dangerous.
  auto t = add(std::make_shared<FakeTool>("write", std::nullopt, FakeTool::Run{}, true));
  EXPECT_EQ(run("write", {}).Err, nullptr);
  EXPECT_EQ(t->calls.load(), 1);
  EXPECT_TRUE(logged("dangerous tool executed"));
}

}  // namespace
}  // namespace vantri::ostrel::tools
