/*
 * Tests the prompt routes end to end: an HTTP client calls a real server on a local port, backed
 * by a temporary SQLite database holding the seeded templates. The fixture builds a new database,
 * service, router and server for each test, so changes made by one test do not reach another.
 * Call() sends a request and gives back the status and parsed body. The tests cover refusals, the
 * life of one template, rendering without variables, oversized renderings and the administrator
 * check.
 */
#include "products/ostrel/prompt/handler.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "testing/testdb.h"

namespace vantri::ostrel::prompt {
namespace {

// Status 0 with a null body means the request itself failed; a null body with a status means the
// answer was not JSON.
struct Reply {
  int status = 0;
  Json body;
};

class PromptRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the table must exist before it is seeded, and the routes are mounted before
  // the server starts.
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(db::Migrate<model::Prompt>(ctx::Background(), tdb_->db()));
    const log::Logger logger(std::make_shared<log::MemorySink>());
    svc_ = NewService(tdb_->db(), logger);
    // Leaves three templates, each with an active version 1. The tests rely on agent_plan and
    // text2sql_main being there.
    ASSERT_TRUE(SeedTemplates(ctx::Background(), tdb_->db(), logger));
    // A simple check in place of real administrator sign-in: without the header X-Admin: 1 the
    // request ends here with 403 and does not reach the handler.
    auto& admin = router_.Group("/api/v1", {[](http::Context& c) {
      if (c.Header("X-Admin") != "1") c.AbortWithJSON(403, Json{{"code", "AUTHZ_ERROR"}});
    }});
    Handler::RegisterRoutes(admin, std::make_shared<Handler>(svc_, logger));
    // Port 0 lets the system pick a free port, which Call() reads back from the server.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no server to
    // stop.
    if (server_) (void)server_->Stop();
  }

  // The path is relative to /api/v1/prompts. Passing false for admin leaves out the header that
  // the group's check looks for.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "", bool admin = true) {
    http::Request req{.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/prompts" + path,
                      .body = body};
    if (admin) req.headers.push_back({"X-Admin", "1"});
    auto res = http::Client().Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return {};
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, which
    // is turned into null below.
    auto j = Json::parse(res->body, nullptr, false);
    return {res->status, j.is_discarded() ? Json() : j};
  }

  // Members are destroyed in reverse order, so the server goes before the router and service, and
  // the database goes last.
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<PromptService> svc_;
  http::Router router_;
  std::optional<http::Server> server_;
};

TEST_F(PromptRoutesTest, RefusalsCarryTheirCodesAndTexts) {
  // The message prefix tells which layer refused: "请求体不合法: " comes from the handler's body checks,
  // the other texts from the version check or the service. A name of three blanks therefore passes
  // the handler and fails in the service. The path a%00b decodes to a name with a NUL byte, which
  // is answered as an unknown template, with the byte escaped in the message.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error_code, message;  // message: a prefix
  } cases[] = {
      {"POST", "/templates", R"({"name":"a"})", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/templates", R"({"name":"","content":"x"})", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/templates", R"({"name":"a","content":7})", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/templates", "{broken", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/templates", "[]", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/templates", R"({"name":"   ","content":"x"})", 400, "INVALID_REQUEST", "模板名不能为空"},
      {"POST", "/templates", R"({"name":"a-b","content":"x"})", 400, "INVALID_REQUEST", "模板名仅允许字母、数字、下划线"},
      {"POST", "/templates", R"({"name":"a","content":"{{.X"})", 400, "INVALID_TEMPLATE", "模板解析失败: "},
      {"POST", "/templates", R"({"name":"agent_plan","content":"x"})", 409, "CONFLICT",
       "模板 \"agent_plan\" 已存在，请使用 PUT 更新"},
      {"POST", "/compile", R"({"template_name":"agent_plan","variables":{"Question":1}})", 400, "INVALID_REQUEST",
       "请求体不合法: "},
      {"POST", "/compile", R"({"variables":{}})", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"POST", "/compile", R"({"template_name":"nope"})", 404, "NOT_FOUND", "模板 \"nope\" 不存在或尚无激活版本"},
      {"PUT", "/templates/nope", R"({"content":"x"})", 404, "NOT_FOUND", "模板 \"nope\" 不存在"},
      {"PUT", "/templates/agent_plan", R"({"content":""})", 400, "INVALID_REQUEST", "请求体不合法: "},
      {"PUT", "/templates/agent_plan", R"({"content":" "})", 400, "INVALID_REQUEST", "模板内容不能为空"},
      {"DELETE", "/templates/agent_plan/versions/0", "", 400, "INVALID_REQUEST", "版本号必须为正整数"},
      {"DELETE", "/templates/x/versions/abc", "", 400, "INVALID_REQUEST", "版本号必须为正整数"},
      {"POST", "/templates/x/versions/-1/rollback", "", 400, "INVALID_REQUEST", "版本号必须为正整数"},
      {"DELETE", "/templates/agent_plan/versions/1", "", 409, "CONFLICT", "版本 1 是模板 \"agent_plan\" 的当前生效版本"},
      {"GET", "/templates/nope", "", 404, "NOT_FOUND", "模板 \"nope\" 不存在或尚无激活版本"},
      {"GET", "/templates/a%00b", "", 404, "NOT_FOUND", "模板 \"a\\x00b\" 不存在或尚无激活版本"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    auto r = Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    // The envelope repeats the HTTP status as a number in "code"; the symbolic name is in
    // "error_code".
    EXPECT_EQ(r.body["code"], k.status);
    EXPECT_EQ(r.body["error_code"], k.error_code);
    EXPECT_TRUE(r.body["message"].get<std::string>().starts_with(k.message)) << r.body;
    EXPECT_FALSE(r.body.contains("data"));
  }
}

// Follows one template through its whole life. The steps build on each other, so their order
// cannot be changed freely.
TEST_F(PromptRoutesTest, ALibraryRoundTrip) {
  auto created = Call("POST", "/templates", R"({"name":" sales ","content":"Q={{.Question}}","description":"d"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body["message"], "created");
  const Json& p = created.body["data"];
  // The expected order is not alphabetical, so this fixes the order of the columns in the answer
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "content", "active", "model_family",
                                            "description", "created_at", "updated_at"}));
  EXPECT_EQ(p["name"], "sales");
  // No family was sent, so the service's default is stored.
  EXPECT_EQ(p["model_family"], "deepseek");

  auto updated = Call("PUT", "/templates/sales", R"({"content":"Q2={{.Question}}","model_family":"qwen"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["data"]["version"], 2);
  auto compiled = Call("POST", "/compile", R"({"template_name":"sales","variables":{"Question":"多少 orders"}})");
  ASSERT_EQ(compiled.status, 200) << compiled.body;
  // Two tokens: "Q2" and "orders" are one word each, and the two Han characters add 2 / 4 = 0.
  EXPECT_EQ(compiled.body["data"], Json::parse(R"({"name":"sales","version":2,"rendered_content":"Q2=多少 orders",
                                                   "estimated_tokens":2})"));
  // Moves the active flag back to version 1 without adding a version, which is why two versions
  // are listed below.
  auto rolled = Call("POST", "/templates/sales/versions/1/rollback");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(rolled.body["data"]["version"], 1);
  EXPECT_EQ(rolled.body["data"]["active"], true);
  EXPECT_EQ(Call("GET", "/templates/sales").body["data"]["content"], "Q={{.Question}}");
  auto versions = Call("GET", "/templates/sales/versions");
  ASSERT_EQ(versions.body["data"]["versions"].size(), 2u);
  // Sorted by version, not by the active flag: version 2 comes first although version 1 is active.
  EXPECT_EQ(versions.body["data"]["versions"][0]["version"], 2);
  // Possible because the rollback left version 2 inactive; deleting the active version would be a
  // conflict.
  auto dropped = Call("DELETE", "/templates/sales/versions/2");
  EXPECT_EQ(dropped.body["data"], Json::parse(R"({"deleted":true,"name":"sales","version":2})"));
  auto list = Call("GET", "/templates");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& t : list.body["data"]["templates"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"agent_plan", "intent_recognition", "sales", "text2sql_main"}));
  // Deletes the whole template although its remaining version is active, which the route for a
  // single version refuses.
  auto deleted = Call("DELETE", "/templates/sales");
  EXPECT_EQ(deleted.body["data"], Json::parse(R"({"deleted":true,"name":"sales"})"));
  EXPECT_EQ(Call("GET", "/templates/sales").status, 404);
}

TEST_F(PromptRoutesTest, CompilingTheMainTemplateWithoutVariables) {
  auto r = Call("POST", "/compile", R"({"template_name":"text2sql_main"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = r.body["data"]["rendered_content"];
  // The placeholder between the heading and the blank line rendered as empty text, not as "<no
  // value>", so two line breaks follow each other.
  EXPECT_NE(text.find("## 相关表结构\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("用户问题: \n"), std::string::npos) << text;
  // Counting the returned text again shows that the estimate is made on the rendered text and not
  // on the template.
  EXPECT_EQ(r.body["data"]["estimated_tokens"], EstimateTokens(text));
  EXPECT_GT(r.body["data"]["estimated_tokens"].get<int64_t>(), 50);
}

// Template bombs end in an error of ours, never an answer past the bound.
TEST_F(PromptRoutesTest, TemplateBombsAreRefused) {
  std::string body = "{{.Question}}";
  // Each pass doubles the text, so six passes make 2^6 placeholders. With a value of 400 KiB the
  // rendering would take 64 * 400 KiB = 25 MiB, more than the 16 MiB allowed below.
  for (int i = 0; i < 6; ++i) body += body;  // 64 copies
  Json create = {{"name", "bomb"}, {"content", body}};
  // Creating succeeds because only the syntax is checked then; the size shows when the template is
  // rendered.
  ASSERT_EQ(Call("POST", "/templates", create.dump()).status, 201);
  Json compile = {{"template_name", "bomb"}, {"variables", {{"Question", std::string(400 << 10, 'x')}}}};
  auto r = Call("POST", "/compile", compile.dump());
  EXPECT_EQ(r.status, 400) << r.body.dump().substr(0, 300);
  EXPECT_EQ(r.body["error_code"], "INVALID_TEMPLATE");
  // Here a few bytes of template ask for a huge field width or precision. Either outcome is
  // accepted: a rendering of at most 16 MiB or an INVALID_TEMPLATE error.
  for (const char* content : {R"({{printf "%0999999999d" 1}})", R"({{printf "%.999999999f" 1.5}})"}) {
    SCOPED_TRACE(content);
    auto u = Call("PUT", "/templates/bomb", Json{{"content", content}}.dump());
    ASSERT_EQ(u.status, 200) << u.body;
    auto c = Call("POST", "/compile", R"({"template_name":"bomb"})");
    if (c.status == 200) {
      EXPECT_LE(c.body["data"]["rendered_content"].get<std::string>().size(), size_t{16} << 20);
    } else {
      EXPECT_EQ(c.body["error_code"], "INVALID_TEMPLATE") << c.body;
    }
  }
}

TEST_F(PromptRoutesTest, OnlyAdministratorsReachTheRoutes) {
  // One entry for each of the nine routes; a new route needs an entry here to be covered.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/templates"}, {"POST", "/templates"}, {"GET", "/templates/agent_plan"},
           {"PUT", "/templates/agent_plan"}, {"DELETE", "/templates/agent_plan"},
           {"GET", "/templates/agent_plan/versions"}, {"DELETE", "/templates/agent_plan/versions/1"},
           {"POST", "/templates/agent_plan/versions/1/rollback"}, {"POST", "/compile"}}) {
    SCOPED_TRACE(method + " " + path);
    // The body holds the required fields of the create, update and compile routes, so a missing
    // field is no reason for a refusal.
    EXPECT_EQ(Call(method, path, R"({"content":"x","name":"y","template_name":"agent_plan"})", false).status, 403);
  }
  // The refused DELETE above must have changed nothing, so the template is still found.
  EXPECT_EQ(Call("GET", "/templates/agent_plan").status, 200);
}

}  // namespace
}  // namespace vantri::ostrel::prompt
