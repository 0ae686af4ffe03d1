/*
 * Checks the API description built by OpenAPISpec and the routes that serve it, partly on the Json
 * value itself and partly over HTTP against a server on the loopback address. The route tests
 * share a fixture: Mount registers the routes and starts the server, and Get then sends requests
 * to whatever port it received, so Mount has to come first. The viewer folder reaches the routes
 * through an environment variable that is set only during registration. The other tests need no
 * server and pin exact counts and texts, so adding or removing an operation means updating the
 * numbers here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order of declaration, so the server goes before the router it
// was built from.
class DocsRoutesTest : public ::testing::Test {
 protected:
  // Mounts the routes with the viewer folder `assets_dir` (unset: none).
  void Mount(const std::string& assets_dir) {
    ::setenv("OSTREL_SWAGGER_UI_DIR", assets_dir.c_str(), 1);
    // The variable exists only around this call. The asset test therefore passes only if the
    // folder is read during registration, not at request time, and no value leaks into the next
    // test.
    RegisterDocsRoutes(router);
    ::unsetenv("OSTREL_SWAGGER_UI_DIR");
    // Port 0 lets the system pick a free port, so parallel runs do not collide; Get asks the
    // server for the real one.
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // The optional is still empty when a test ends before Mount, for example when TempFolder
    // fails.
    if (server) (void)server->Stop();
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the tear-down.
    if (!temp.empty()) fs::remove_all(temp, ec);
  }
  std::string TempFolder() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and afterwards it holds the real folder name. On failure the result is "", which the callers
    // assert against.
    std::string tmpl = (fs::temp_directory_path() / "ostrel_docs_XXXXXX").string();
    temp = ::mkdtemp(tmpl.data()) ? tmpl : "";
    return temp;
  }

  http::Response Get(const std::string& path) {
    http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    auto res = client.Do(ctx::Background(), req);
    // A transport failure is recorded here, and the caller still gets a default Response, so the
    // test runs on to its own checks.
    EXPECT_TRUE(res) << (res ? "" : res.error()->Error());
    return res ? *res : http::Response{};
  }

  http::Router router;
  std::optional<http::Server> server;
  http::Client client;
  std::string temp;
};

TEST_F(DocsRoutesTest, DocumentIsServedWithoutToken) {
  Mount("");
  auto res = Get("/api/docs");
  EXPECT_EQ(res.status, 200);
  // Compares serialized text, so two separate calls of OpenAPISpec must produce the same members
  // in the same written order.
  EXPECT_EQ(res.body, json::Write(OpenAPISpec()));
}

TEST(OpenAPISpec, TopLevelMembers) {
  Json spec = OpenAPISpec();
  EXPECT_EQ(spec["openapi"], "3.0.3");
  EXPECT_EQ(spec["info"]["title"], "Sorvanth API");
  EXPECT_EQ(spec["info"]["version"], "1.0.0");
  EXPECT_EQ(spec["info"]["description"],
            "Sorvanth 开放 API（NLQ 查数 / 知识库 / 实体抽取 / 决策证据链 / CDC / 语义标注）。认证支持 JWT Bearer。"
            "统一响应格式：成功 {code:0, data:...}，失败 {code:\"ERROR_CODE\", error:\"...\"}。");
  EXPECT_EQ(spec["servers"], Json::parse(R"([{"url":"/api/v1","description":"Sorvanth API 服务（当前版本）"}])"));
  EXPECT_EQ(spec["security"], Json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_EQ(spec["components"]["securitySchemes"]["bearerAuth"],
            Json::parse(R"({"type":"http","scheme":"bearer","bearerFormat":"JWT",
                            "description":"JWT Bearer Token（登录接口返回）"})"));
  EXPECT_EQ(spec["components"]["schemas"]["ErrorResponse"]["properties"]["code"]["example"], "INVALID_REQUEST");
  EXPECT_EQ(spec["components"]["schemas"]["SuccessResponse"]["properties"]["code"]["example"], 0);
  EXPECT_FALSE(spec.contains("tags"));
}

TEST(OpenAPISpec, PathsOperationsResponsesAndParameters) {
  Json spec = OpenAPISpec();
  const Json& paths = spec["paths"];
  // Counts paths, while ops below counts method and path pairs: "/datasources/{id}" adds one here
  // and three there (get, put, delete).
  EXPECT_EQ(paths.size(), 71u);
  size_t ops = 0;
  const std::set<std::string> statuses = {"200", "201", "400", "401", "403", "404", "500"};
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      ++ops;
      SCOPED_TRACE(method + " " + path);
      EXPECT_TRUE(method == "get" || method == "post" || method == "put" || method == "delete");
      EXPECT_FALSE(op.contains("tags"));
      std::set<std::string> got;
      for (const auto& [status, r] : op["responses"].items()) got.insert(status);
      // Comparing whole sets catches an extra status as well as a missing one.
      EXPECT_EQ(got, statuses);
      EXPECT_EQ(op["responses"]["404"]["content"]["application/json"]["schema"]["$ref"],
                "#/components/schemas/ErrorResponse");
      EXPECT_EQ(op["responses"]["201"]["content"]["application/json"]["schema"]["$ref"],
                "#/components/schemas/SuccessResponse");
      // A path with placeholders has exactly those parameters, in order.
      std::vector<std::string> names;
      // For "/chat/sessions/{sid}/memory" the brace opens at 15 and closes at 19, so substr(16, 3)
      // gives "sid". The search then resumes at 16 and finds no further brace.
      for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
        names.push_back(path.substr(open + 1, path.find('}', open) - open - 1));
      if (names.empty()) {
        EXPECT_FALSE(op.contains("parameters"));
      } else {
        // Fatal on purpose: the loop below indexes the parameters by the number of names, so the
        // sizes must agree first.
        ASSERT_EQ(op["parameters"].size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
          EXPECT_EQ(op["parameters"][i]["name"], names[i]);
          EXPECT_EQ(op["parameters"][i]["in"], "path");
          EXPECT_EQ(op["parameters"][i]["required"], true);
          EXPECT_EQ(op["parameters"][i]["schema"], Json::parse(R"({"type":"string"})"));
        }
      }
    }
  }
  EXPECT_EQ(ops, 95u);

  // Returns a sorted set, so the order in which the document lists the methods does not matter.
  auto methods = [&](const std::string& path) {
    std::set<std::string> out;
    for (const auto& [m, op] : paths[path].items()) out.insert(m);
    return out;
  };
  EXPECT_EQ(methods("/datasources/{id}"), (std::set<std::string>{"get", "put", "delete"}));
  EXPECT_EQ(methods("/chat/sessions/{sid}/memory"), (std::set<std::string>{"get", "delete"}));
  EXPECT_EQ(methods("/audit/archive-config"), (std::set<std::string>{"get", "put"}));
  // Watchers are read as the list only.
  EXPECT_EQ(methods("/cdc/watchers/{id}"), (std::set<std::string>{"put", "delete"}));
  EXPECT_EQ(methods("/workflows/{id}"), (std::set<std::string>{"get", "put", "delete"}));
  // The webhook is public: its secret travels in its own header.
  EXPECT_EQ(paths["/webhooks/{name}"]["post"]["security"], Json::array());
}

TEST(OpenAPISpec, ResourceRuleTexts) {
  // Held by value, so it does not depend on how long the result of OpenAPISpec lives.
  Json paths = OpenAPISpec()["paths"];
  // An empty param means that the row checks no parameter text; it is used for the paths without a
  // placeholder. The rows also show how the texts hang together: the noun of the summary returns
  // in the parameter as the noun followed by " ID".
  struct Case {
    std::string path, method, summary, description, param;
  } cases[] = {
      {"/datasources", "get", "列出数据源", "分页列出数据源（desc 见 /datasources）", ""},
      {"/datasources", "post", "创建数据源", "创建数据源", ""},
      {"/datasources/{id}", "get", "获取数据源", "获取数据源详情", "数据源 ID"},
      {"/datasources/{id}", "put", "更新数据源", "更新数据源", "数据源 ID"},
      {"/datasources/{id}", "delete", "删除数据源", "删除数据源", "数据源 ID"},
      {"/cdc/watchers", "get", "列出CDC watcher", "分页列出CDC watcher（desc 见 /cdc/watchers）", ""},
      {"/cdc/watchers/{id}", "delete", "删除CDC watcher", "删除CDC watcher", "CDC watcher ID"},
      {"/knowledge/documents/{id}/outline", "get", "文档大纲树", "document → section → chunk 三层大纲", "文档 ID"},
      {"/chat/sessions/{sid}/memory", "delete", "清空会话记忆", "删除某会话全部记忆条目，返回删除条数", "会话 ID"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the comparisons below would otherwise show only the two texts.
    SCOPED_TRACE(c.method + " " + c.path);
    const Json& op = paths[c.path][c.method];
    EXPECT_EQ(op["summary"], c.summary);
    EXPECT_EQ(op["description"], c.description);
    if (!c.param.empty()) {
      EXPECT_EQ(op["parameters"][0]["description"], c.param);
    }
  }
}

TEST_F(DocsRoutesTest, PageListsTheRoutesWithTheViewerHidden) {
  Mount("");
  auto res = Get("/api/docs/ui");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res.body;
  EXPECT_NE(page.find(R"(<html lang="zh-CN">)"), std::string::npos);
  EXPECT_NE(page.find("<title>Sorvanth API 文档（简化版）</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="swagger-section" style="display:none">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="swagger-ui"></div>)"), std::string::npos);
  EXPECT_NE(page.find(R"(href="/api/docs/ui/assets/swagger-ui.css")"), std::string::npos);
  EXPECT_NE(page.find(R"(src="/api/docs/ui/assets/swagger-ui-bundle.js")"), std::string::npos);
  // With no absolute address in the page, the browser is not sent to another host for scripts or
  // styles; the two asset links above are relative to this server.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  size_t rows = 0;
  // Counts the route rows by their line start: a newline, two spaces, a bracket and a quote. Tying
  // the match to the newline leaves out the same bracket and quote in the middle of a line.
  for (size_t pos = page.find("\n  [\""); pos != std::string::npos; pos = page.find("\n  [\"", pos + 1)) ++rows;
  EXPECT_EQ(rows, 29u);
}

TEST_F(DocsRoutesTest, AssetsComeOnlyFromTheFolderByPlainName) {
  std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  // Only the ui folder is mounted. secret.txt lies one level above it and holds a word found in no
  // other file, so an answer containing that word must have left the folder.
  fs::create_directory(dir + "/ui");
  fs::create_directory(dir + "/ui/sub");
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the first request.
  std::ofstream(dir + "/ui/swagger-ui.css") << ".swagger-ui{}";
  std::ofstream(dir + "/ui/sub/inner.js") << "inner";
  std::ofstream(dir + "/ui/.hidden") << "hidden";
  std::ofstream(dir + "/secret.txt") << "outside";
  Mount(dir + "/ui");

  auto css = Get("/api/docs/ui/assets/swagger-ui.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, ".swagger-ui{}");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  // Covers a parent step with an encoded and a plain slash, a file in a subfolder, the subfolder
  // itself, a dot file, an absent file and an empty name. The exact status is left open; it just
  // must not be 200.
  for (const char* path : {"/api/docs/ui/assets/..%2Fsecret.txt", "/api/docs/ui/assets/../secret.txt",
                           "/api/docs/ui/assets/sub/inner.js", "/api/docs/ui/assets/sub", "/api/docs/ui/assets/.hidden",
                           "/api/docs/ui/assets/missing.js", "/api/docs/ui/assets/"}) {
    auto res = Get(path);
    EXPECT_NE(res.status, 200) << path;
    // Looks at the body too, so an error answer that carried the file's text would also fail.
    EXPECT_EQ(res.body.find("outside"), std::string::npos) << path;
  }
}

TEST_F(DocsRoutesTest, MissingFolderAnswers404AndThePageStillWorks) {
  std::string dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  // The parent exists but this child is never created, so starting with an absent folder must
  // succeed and only the asset requests fail.
  Mount(dir + "/not-there");
  EXPECT_EQ(Get("/api/docs/ui/assets/swagger-ui-bundle.js").status, 404);
  EXPECT_EQ(Get("/api/docs/ui").status, 200);
  EXPECT_EQ(Get("/api/docs").status, 200);
}

}  // namespace
}  // namespace vantri::ostrel::server
