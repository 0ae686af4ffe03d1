#include "products/ostrel/tools/handler.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/ontology/route_testing.h"
#include "products/ostrel/tools/action_validator.h"
#include "products/ostrel/tools/builtin.h"
#include "products/ostrel/tools/store.h"
#include "products/ostrel/tools/tools_testing.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::tools {
namespace {

using ostrel::testing::Answer;
using ostrel::testing::RouteServer;
using testing::FakeTool;
using vantri::testing::Must;

// Knows the action orders.update_status only.
class fakeValidator final : public ActionRefValidator {
 public:
  Status ValidateActionRef(const ctx::Context&, const std::string& ref) const override {
    if (ref == "orders.update_status") return {};
    return Fail(NewError("Caldrin ontology_actions 中不存在 Action " + text::Quote(ref)));
  }
};

struct Routes : ::testing::Test {
  vantri::testing::TestDB tdb = Must(vantri::testing::TempSQLite());
  std::shared_ptr<ToolRegistry> registry = NewToolRegistry();
  std::shared_ptr<Executor> exec = NewExecutor(registry, nullptr, nullptr, log::Logger());
  Handler handler{tdb.db(), registry, exec, log::Logger(), std::make_shared<fakeValidator>()};
  std::optional<RouteServer> server;

  void SetUp() override {
    ASSERT_TRUE(db::Migrate<model::ToolDefinition>(ctx::Background(), tdb.db()));
    ParameterSchema schema{.Properties = {{"data_source_id", {.Type = "string"}}}};
    // Answers what reached it: params, the tool user and the caller's token.
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>(
        "query_data", schema, [](const ctx::Context& c, const Json& p) {
          return Result<ToolResult>(ToolResult{
              .Success = true,
              .Data = Json{{"params", p}, {"user", UserIDFromCtx(c)}, {"token", c.StringValue(oag::TokenCtxKey)}}});
        })));
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>(
        "crash", std::nullopt, [](const ctx::Context&, const Json&) -> Result<ToolResult> {
          throw std::runtime_error("bad index");
        })));
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("refuse", std::nullopt, [](const ctx::Context&, const Json&) {
      return Result<ToolResult>(ToolResult{.Data = Json{{"secret", 1}}, .Error = "参数 sql 不能为空"});
    })));
    for (auto name : {"query_data", "crash", "refuse"}) {
      model::ToolDefinition d{.Name = name, .Description = "d", .ParametersJSON = "{}", .Enabled = true};
      ASSERT_TRUE(UpsertDefinition(ctx::Background(), tdb.db(), d, {}));
    }
    server.emplace([this](http::RouterGroup& api, http::RouterGroup&) {
      auto& g = api.Group("", {[](http::Context& c) {
        if (auto u = c.Header("X-User"); !u.empty()) c.Set(std::string(ctx::kUserID), u);
      }});
      handler.RegisterRoutes(g, g);
    });
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& auth = "Bearer tok-1") {
    return server->Call(method, path, body, {{"X-User", "u1"}, {"Authorization", auth}});
  }
  model::ToolDefinition row(const std::string& name) {
    return Must(Must(FindDefinition(ctx::Background(), tdb.db(), name)));
  }
};

TEST_F(Routes, ExecuteHandsOnParamsUserAndTheCallersToken) {
  struct Case {
    std::string body, auth;
    Json want_params;
    std::string want_token;
  } cases[] = {
      {R"({"data_source_id":"3"})", "Bearer tok-1", {{"data_source_id", "3"}}, "tok-1"},
      {R"({"params":{"data_source_id":"9"},"data_source_id":"3"})", "Bearer tok-1", {{"data_source_id", "9"}}, "tok-1"},
      {R"({"params":null})", "Bearer  tok-2 ", Json::object(), "tok-2"},
      // A header without "Bearer " is the token as the sign-in read it.
      {R"({})", "raw-token", Json::object(), "raw-token"},
  };
  for (const auto& tc : cases) {
    auto a = call("POST", "/tools/query_data/execute", tc.body, tc.auth);
    ASSERT_EQ(a.status, 200) << tc.body << a.json.dump();
    EXPECT_EQ(a.json["data"]["result"]["params"], tc.want_params) << tc.body;
    EXPECT_EQ(a.json["data"]["result"]["user"], "u1");
    EXPECT_EQ(a.json["data"]["result"]["token"], tc.want_token);
    EXPECT_TRUE(a.json["data"]["execution_ms"].is_number_integer());
  }
}

TEST_F(Routes, ExecuteKeepsTheDecimalTextOfNumbers) {
  std::mutex mu;
  std::string seen;
  ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>(
      "exact", ParameterSchema{.Properties = {{"n", {.Type = "integer"}}, {"x", {.Type = "number"}}}},
      [&](const ctx::Context&, const Json& p) {
        std::lock_guard lock(mu);
        seen = json::Write(p);
        return Result<ToolResult>(ToolResult{.Success = true});
      })));
  // Only the first JSON value of the body is read.
  auto a = call("POST", "/tools/exact/execute",
                R"({"params":{"n":12345678901234567890123,"x":12.50,"deep":{"v":0.10}}} trailing)");
  EXPECT_EQ(a.status, 400) << a.json.dump();  // n is no 64-bit integer
  a = call("POST", "/tools/exact/execute", R"({"params":{"n":-42,"x":12.50,"deep":{"v":0.10}}} trailing)");
  ASSERT_EQ(a.status, 200) << a.json.dump();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, R"({"n":-42,"x":12.50,"deep":{"v":0.10}})");
}

TEST_F(Routes, ExecuteAnswersRefusalsAndFailures) {
  model::ToolDefinition only_row{.Name = "stored_only", .Description = "", .ParametersJSON = "{}", .Enabled = true};
  ASSERT_TRUE(UpsertDefinition(ctx::Background(), tdb.db(), only_row, {}));
  registry->SetEnabled("refuse", true);
  ASSERT_EQ(call("PUT", "/tools/crash/enable", R"({"enabled":true})").status, 200);
  struct Case {
    std::string path, body;
    int status;
    Json code;
    std::string error_code, message_prefix;
  } cases[] = {
      {"/tools/query_data/execute", "", 400, 400, "INVALID_REQUEST", "请求体不合法: "},
      {"/tools/query_data/execute", R"({"data_source_id":3})", 400, 400, "INVALID_REQUEST", "请求体不合法: "},
      {"/tools/query_data/execute", R"({"params":[1]})", 400, 400, "INVALID_REQUEST", "请求体不合法: "},
      {"/tools/query_data/execute", R"({"params":{"data_source_id":3}})", 400, 400, "INVALID_PARAMETERS",
       "参数 data_source_id 类型错误: 期望 string"},
      {"/tools/stored_only/execute", "{}", 404, 404, "TOOL_NOT_FOUND", "tool \"stored_only\" 不存在"},
      {"/tools/crash/execute", "{}", 500, 500, "", "tool crash panic: bad index"},
      {"/tools/refuse/execute", "{}", 500, 500, "TOOL_EXECUTION_FAILED", "参数 sql 不能为空"},
  };
  for (const auto& tc : cases) {
    auto a = call("POST", tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.path << " " << tc.body << " " << a.json.dump();
    EXPECT_EQ(a.json["code"], tc.code);
    EXPECT_EQ(a.json.value("error_code", ""), tc.error_code);
    EXPECT_TRUE(a.json.value("message", "").starts_with(tc.message_prefix)) << a.json.dump();
    EXPECT_FALSE(a.json.contains("data")) << a.json.dump();
  }
  ASSERT_EQ(call("PUT", "/tools/query_data/enable", R"({"enabled":false})").status, 200);
  auto off = call("POST", "/tools/query_data/execute", "{}");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.json["error_code"], "TOOL_DISABLED");
}

TEST_F(Routes, SavesKeepOrSetTheFlagInTableAndRegistry) {
  ASSERT_EQ(call("PUT", "/tools/query_data/enable", R"({"enabled":false})").status, 200);
  auto kept = call("PUT", "/tools", R"({"name":" query_data ","description":"new"})");
  ASSERT_EQ(kept.status, 200) << kept.json.dump();
  EXPECT_EQ(kept.json["data"]["enabled"], false);
  EXPECT_FALSE(row("query_data").Enabled);
  EXPECT_EQ(row("query_data").Description, "new");
  EXPECT_FALSE(registry->Enabled("query_data"));

  auto on = call("PUT", "/tools", R"({"name":"query_data","enabled":true})");
  EXPECT_EQ(on.json["data"]["enabled"], true);
  EXPECT_TRUE(row("query_data").Enabled);
  EXPECT_TRUE(registry->Enabled("query_data"));
  // An existing row keeps its built-in flag.
  EXPECT_TRUE(row("query_data").Builtin);
  EXPECT_EQ(on.json["data"]["builtin"], true);

  // A new definition: not built-in, enabled, parameters stored sorted.
  auto created = call("PUT", "/tools",
                      R"({"name":"custom","parameters":{"type":"object","properties":{"p":{"default":12.50}}},"executor_type":"",
                          "permission":"  p:x ","action_ref":" a.b "})");
  ASSERT_EQ(created.status, 200) << created.json.dump();
  auto c = row("custom");
  EXPECT_FALSE(c.Builtin);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.ExecutorType, "function");
  EXPECT_EQ(c.ParametersJSON, R"({"properties":{"p":{"default":12.50}},"type":"object"})");
  EXPECT_EQ(c.Permission, "p:x");
  EXPECT_EQ(c.ActionRef, "a.b");
  EXPECT_TRUE(registry->Enabled("custom"));
  EXPECT_EQ(created.json["data"], json::Parse(R"({"name":"custom","description":"","parameters":{"properties":{"p":{"default":12.50}},
      "type":"object"},"is_dangerous":false,"builtin":false,"enabled":true,"executor_type":"function",
      "is_write":false,"action_ref":"a.b","permission":"p:x","sandbox":false})").value());

  auto empty = call("PUT", "/tools", R"({"name":"  "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["message"], "工具 name 不能为空");
  EXPECT_EQ(call("PUT", "/tools", R"({"name":"x","enabled":"yes"})").status, 400);
}

TEST_F(Routes, UpdateSavesThePathsNameAndAnswers404BeforeReadingTheBody) {
  auto a = call("PUT", "/tools/query_data", R"({"name":"other","description":"renamed?"})");
  ASSERT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(a.json["data"]["name"], "query_data");
  EXPECT_EQ(row("query_data").Description, "renamed?");
  EXPECT_FALSE(FindDefinition(ctx::Background(), tdb.db(), "other").value());

  auto missing = call("PUT", "/tools/ghost", "not json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error_code"], "NOT_FOUND");
  EXPECT_EQ(missing.json["message"], "工具 \"ghost\" 不存在");
  EXPECT_EQ(call("PUT", "/tools/query_data", "not json").status, 400);
}

TEST_F(Routes, AWriteToolsActionIsCheckedBeforeItIsSaved) {
  auto refused = call("PUT", "/tools", R"({"name":"writer","is_write":true,"action_ref":"orders.missing"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json["error_code"], "ACTION_REF_VALIDATION_FAILED");
  EXPECT_EQ(refused.json["message"],
            "工具 \"writer\" Action 强一致校验失败: Caldrin ontology_actions 中不存在 Action \"orders.missing\"");
  EXPECT_FALSE(FindDefinition(ctx::Background(), tdb.db(), "writer").value());
  EXPECT_FALSE(registry->Enabled("writer"));

  EXPECT_EQ(call("PUT", "/tools", R"({"name":"writer","is_write":false,"action_ref":"orders.missing"})").status, 200);
  EXPECT_EQ(call("PUT", "/tools/writer", R"({"is_write":true,"action_ref":"orders.missing"})").status, 422);
  EXPECT_FALSE(row("writer").IsWrite);
  EXPECT_EQ(call("PUT", "/tools/writer", R"({"is_write":true,"action_ref":"orders.update_status"})").status, 200);
  EXPECT_TRUE(row("writer").IsWrite);
}

TEST_F(Routes, EnableNeedsTheFlagAndARow) {
  const Time before = row("query_data").UpdatedAt;
  auto empty = call("PUT", "/tools/query_data/enable", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.json["message"].get<std::string>().starts_with("请求体不合法: "));
  auto off = call("PUT", "/tools/query_data/enable", R"({"enabled":false})");
  EXPECT_EQ(off.json["data"], Json({{"name", "query_data"}, {"enabled", false}}));
  EXPECT_GE(row("query_data").UpdatedAt, before);
  EXPECT_FALSE(registry->Enabled("query_data"));
  EXPECT_EQ(call("PUT", "/tools/ghost/enable", R"({"enabled":true})").status, 404);
  EXPECT_FALSE(registry->Enabled("ghost"));
}

TEST_F(Routes, ListAndGetReadTheTable) {
  model::ToolDefinition broken{.Name = "a_broken", .Description = "", .ParametersJSON = "{nope", .Enabled = false};
  ASSERT_TRUE(UpsertDefinition(ctx::Background(), tdb.db(), broken, {}));
  auto list = call("GET", "/tools", "");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& item : list.json["data"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a_broken", "crash", "query_data", "refuse"}));
  EXPECT_TRUE(list.json["data"][0]["parameters"].is_null());
  EXPECT_FALSE(list.json["data"][0].contains("id"));

  EXPECT_EQ(call("GET", "/tools/query_data", "").json["data"]["parameters"], Json::object());
  auto missing = call("GET", "/tools/ghost", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "工具 \"ghost\" 不存在");
}

TEST_F(Routes, BodiesAreCappedAt1MiB) {
  const std::string big = R"({"params":{"sql":")" + std::string(kMaxToolBody, 'x') + R"("}})";
  EXPECT_EQ(call("POST", "/tools/query_data/execute", big).status, 413);
  EXPECT_EQ(call("PUT", "/tools", R"({"name":"big","description":")" + std::string(kMaxToolBody, 'x') + "\"}").status,
            413);
}

TEST_F(Routes, ConcurrentEnablesLeaveTableAndRegistryAgreeing) {
  for (int round = 0; round < 20; ++round) {
    vantri::testing::AtOnce(6, [&](int i) {
      (void)call("PUT", "/tools/query_data/enable", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
    });
    ASSERT_EQ(row("query_data").Enabled, registry->Enabled("query_data")) << "round " << round;
  }
}

}  // namespace
}  // namespace vantri::ostrel::tools

namespace vantri::ostrel::tools {
namespace {

TEST(RoutesTable, TheRunAndTheSavesWaitOnTheBlockingPool) {
  http::Router r;
  Handler h(db::Database(), NewToolRegistry(), NewExecutor(NewToolRegistry(), nullptr, nullptr, log::Logger()),
            log::Logger(), nullptr);
  auto& api = r.Group("/api/v1");
  h.RegisterRoutes(api, api);
  ASSERT_FALSE(r.Err());
  struct Case {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {{"POST", "/api/v1/tools/query_data/execute", true}, {"PUT", "/api/v1/tools", true},
               {"PUT", "/api/v1/tools/x", true},                   {"GET", "/api/v1/tools", false},
               {"GET", "/api/v1/tools/x", false},                  {"PUT", "/api/v1/tools/x/enable", false}};
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path, c.path, "");
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vantri::ostrel::tools

namespace vantri::ostrel::tools {
namespace {

// The name a route is given may find a row of another spelling (MariaDB
// compares names without case and trailing blanks): the flag the table and
// the registry keep is the stored row's.
class RoutesOnEachDatabase : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::ToolDefinition>(ctx, db));
    ASSERT_TRUE(registry->Register(std::make_shared<FakeTool>("query_data")));
    model::ToolDefinition d{.Name = "query_data", .Description = "d", .ParametersJSON = "{}", .Enabled = true};
    ASSERT_TRUE(UpsertDefinition(ctx, db, d, {}));
    handler.emplace(db, registry, NewExecutor(registry, nullptr, nullptr, log::Logger()), log::Logger(), nullptr);
    server.emplace([this](http::RouterGroup& api, http::RouterGroup&) { handler->RegisterRoutes(api, api); });
  }
  bool stored() { return Must(Must(FindDefinition(ctx, db, "query_data"))).Enabled; }

  std::shared_ptr<ToolRegistry> registry = NewToolRegistry();
  std::optional<Handler> handler;
  std::optional<RouteServer> server;
};

TEST_P(RoutesOnEachDatabase, AnotherSpellingOfTheNameSwitchesTheStoredTool) {
  struct Case {
    const char *method, *path, *body;
  } cases[] = {{"PUT", "/tools/Query_Data/enable", R"({"enabled":false})"},
               {"PUT", "/tools/query_data%20/enable", R"({"enabled":false})"},
               {"PUT", "/tools/query_data/enable", R"({"enabled":true})"},
               {"PUT", "/tools/query_data%20", R"({"enabled":false})"},
               {"PUT", "/tools/query_data/enable", R"({"enabled":true})"},
               {"PUT", "/tools", R"({"name":"QUERY_DATA","enabled":false})"}};
  for (const auto& c : cases) {
    auto res = server->Call(c.method, c.path, c.body, {});
    EXPECT_EQ(stored(), registry->Enabled("query_data")) << c.method << " " << c.path << " " << c.body << " -> "
                                                         << res.status;
  }
}

VT_INSTANTIATE_DIALECTS(RoutesOnEachDatabase);

}  // namespace
}  // namespace vantri::ostrel::tools

namespace vantri::ostrel::tools {
namespace {

// Two instances over one database, each started as the server starts (the
// built-in tools over its own handle) with a tool of its own, "echo", that
// has a stored row: a switch made through one instance's routes decides the
// runs of the other, which refuses a tool switched off as a disabled tool is
// refused.
class SwitchAcrossInstances : public vantri::testing::DialectTest {
 protected:
  struct Instance {
    std::shared_ptr<ToolRegistry> registry = NewToolRegistry();
    std::shared_ptr<Executor> exec = NewExecutor(registry, nullptr, nullptr, log::Logger());
    std::optional<Handler> handler;
    std::optional<RouteServer> server;
  };

  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::ToolDefinition>(ctx, db));
    model::ToolDefinition echo{.Name = "echo", .Description = "d", .ParametersJSON = "{}", .Enabled = true};
    ASSERT_TRUE(UpsertDefinition(ctx, db, echo, {}));
    for (Instance* in : {&a, &b}) {
      db::Database handle = Must(db::Database::Open(test_db().url()));
      ASSERT_TRUE(RegisterBuiltins(Deps{.DB = handle}, *in->registry));
      ASSERT_TRUE(in->registry->Register(std::make_shared<FakeTool>("echo")));
      ASSERT_TRUE(in->registry->Register(std::make_shared<FakeTool>("unstored")));
      in->handler.emplace(handle, in->registry, in->exec, log::Logger(), nullptr);
      in->server.emplace([in](http::RouterGroup& api, http::RouterGroup&) { in->handler->RegisterRoutes(api, api); });
    }
  }

  static Execution run(Instance& in, const std::string& name) {
    return in.exec->Execute(WithUserID(vantri::ctx::Background(), "u1"), name, Json::object());
  }
  static std::string codeOf(const Execution& e) {
    auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(e.Err);
    return q ? q->Code : (e.Err ? "uncoded: " + ErrorText(e.Err) : "");
  }

  Instance a, b;
};

TEST_P(SwitchAcrossInstances, AToolSwitchedOffThroughOneInstanceIsRefusedByTheOther) {
  ASSERT_EQ(run(b, "echo").Err, nullptr);
  struct Case {
    const char *method, *path, *body;
    std::string tool;
    bool enabled;
    std::string code_when_on;  // what the run on b answers while switched on
  } cases[] = {
      {"PUT", "/tools/echo/enable", R"({"enabled":false})", "echo", false, ""},
      {"PUT", "/tools/echo/enable", R"({"enabled":true})", "echo", true, ""},
      {"PUT", "/tools/echo", R"({"description":"d","enabled":false})", "echo", false, ""},
      {"PUT", "/tools", R"({"name":"echo","enabled":true})", "echo", true, ""},
      // A built-in one: on, its run gets as far as its parameters.
      {"PUT", "/tools/query_data/enable", R"({"enabled":false})", "query_data", false, "INVALID_PARAMETERS"},
      {"PUT", "/tools/query_data/enable", R"({"enabled":true})", "query_data", true, "INVALID_PARAMETERS"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path + " " + k.body);
    ASSERT_EQ(a.server->Call(k.method, k.path, k.body, {}).status, 200);
    auto out = run(b, k.tool);
    if (k.enabled) {
      EXPECT_EQ(codeOf(out), k.code_when_on);
    } else {
      auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(out.Err);
      ASSERT_NE(q, nullptr) << ErrorText(out.Err);
      EXPECT_EQ(q->Code, "TOOL_DISABLED");
      EXPECT_EQ(q->Status, 403);
      EXPECT_EQ(q->Detail, "工具 \"" + k.tool + "\" 已被禁用");
      EXPECT_EQ(out.DurationMs, 0);
    }
    // b's own flag follows what its run read.
    EXPECT_EQ(b.registry->Enabled(k.tool), k.enabled);
    EXPECT_EQ(codeOf(run(a, k.tool)) == "TOOL_DISABLED", !k.enabled);
  }
}

// A tool without a row keeps the flag its own instance holds.
TEST_P(SwitchAcrossInstances, AToolWithoutARowFollowsItsInstancesFlag) {
  b.registry->SetEnabled("unstored", false);
  EXPECT_EQ(codeOf(run(b, "unstored")), "TOOL_DISABLED");
  EXPECT_EQ(run(a, "unstored").Err, nullptr);
  b.registry->SetEnabled("unstored", true);
  EXPECT_EQ(run(b, "unstored").Err, nullptr);
}

VT_INSTANTIATE_DIALECTS(SwitchAcrossInstances);

}  // namespace
}  // namespace vantri::ostrel::tools
