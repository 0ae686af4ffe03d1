/*
 * Holds the API document to fixed expectations at several stages: the helpers that file operations
 * into a paths object, the hand-kept document of OpenAPISpec, its narrowing to a router's routes
 * by ServedOpenAPISpec, and the rows of the documentation page. The earlier tests need no server;
 * those on OpenAPIRoutesTest compare the narrowed document with the routes the server's handler
 * registers and with what it answers. Adding or removing a documented operation shifts the totals
 * written out here (paths, operations, counts by method, page rows), so those numbers have to be
 * updated together.
 */
#include "products/caldrin/server/openapi.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

// Sums the entries under each path: {"/x": {get, post}, "/y": {get}} gives 3. This equals the
// number of operations only while a path item holds nothing but methods.
size_t countOps(const Json& paths) {
  size_t n = 0;
  for (const auto& [path, item] : paths.items()) n += item.size();
  return n;
}

// A sorted set makes the comparison independent of key order, and one failed EXPECT_EQ shows
// missing and unexpected keys together.
std::set<std::string> keysOf(const Json& obj) {
  std::set<std::string> out;
  for (const auto& [k, v] : obj.items()) out.insert(k);
  return out;
}

TEST(OpenAPIBuildersTest, AddOpKeepsOtherMethodsAndReplacesTheSameOne) {
  Json paths = Json::object();
  // Methods are filed in lower case, so "GET" and "get" meet at one key: summary "c" replaces "b",
  // while the POST filed first keeps "a".
  addOp(paths, "/x", "POST", Json{{"summary", "a"}});
  addOp(paths, "/x", "GET", Json{{"summary", "b"}});
  addOp(paths, "/x", "get", Json{{"summary", "c"}});
  EXPECT_EQ(keysOf(paths["/x"]), (std::set<std::string>{"get", "post"}));
  EXPECT_EQ(paths["/x"]["get"]["summary"], "c");
  EXPECT_EQ(paths["/x"]["post"]["summary"], "a");
}

TEST(OpenAPIBuildersTest, ResponsesAreTheSevenStandardCodes) {
  const Json r = responses();
  EXPECT_EQ(keysOf(r), (std::set<std::string>{"200", "201", "400", "401", "403", "404", "500"}));
  // One success code and one error code are read in full, because the two kinds must point to
  // different shared schemas.
  EXPECT_EQ(r["201"]["description"], "创建成功（code=0）");
  EXPECT_EQ(r["201"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/SuccessResponse");
  EXPECT_EQ(r["403"]["description"], "无权限（code=AUTHZ_ERROR）");
  EXPECT_EQ(r["403"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ErrorResponse");
}

TEST(OpenAPIBuildersTest, CrudWithIDFilesFiveOperations) {
  struct Case {
    const char* base;
    const char* list_path;
    const char* item_path;
    const char* list_description;
  };
  // The base is used as it stands for the paths: "metrics" gains no leading slash, and "/" with
  // "/{id}" appended becomes "//{id}". The description differs, since there "metrics" is shown as
  // "/metrics" and "/" stays a single slash.
  for (const Case& tc : {Case{"/metrics", "/metrics", "/metrics/{id}", "分页列出指标（desc 见 /metrics）"},
                         Case{"metrics", "metrics", "metrics/{id}", "分页列出指标（desc 见 /metrics）"},
                         Case{"/", "/", "//{id}", "分页列出指标（desc 见 /）"}}) {
    SCOPED_TRACE(tc.base);
    Json paths = Json::object();
    crudWithID(paths, tc.base, "指标");
    // Stops the test on a mismatch, because the lookups below index these two paths and a
    // non-const lookup of a missing key would insert a null.
    ASSERT_EQ(keysOf(paths), (std::set<std::string>{tc.list_path, tc.item_path}));
    EXPECT_EQ(keysOf(paths[tc.list_path]), (std::set<std::string>{"get", "post"}));
    EXPECT_EQ(keysOf(paths[tc.item_path]), (std::set<std::string>{"delete", "get", "put"}));
    const Json& list = paths[tc.list_path]["get"];
    EXPECT_EQ(list["summary"], "列出指标");
    EXPECT_EQ(list["description"], tc.list_description);
    // Without parameters the key is absent, not an empty array; the check over the whole document
    // below relies on the same rule.
    EXPECT_FALSE(list.contains("parameters"));
    EXPECT_EQ(paths[tc.item_path]["get"]["description"], "获取指标详情");
    EXPECT_EQ(paths[tc.item_path]["delete"]["summary"], "删除指标");
    // The three item methods share one path parameter, whose description is the label followed by
    // " ID".
    for (const char* m : {"get", "put", "delete"})
      EXPECT_EQ(paths[tc.item_path][m]["parameters"],
                Json::parse(R"([{"name":"id","in":"path","required":true,"description":"指标 ID","schema":{"type":"string"}}])"));
  }
}

// The hand-kept list: the counts follow from the original list's 321
// operations (118 GET, 118 POST, 39 PUT, 46 DELETE on 207 paths) less the
// 12 operations without a route, with the 6 that a route does in another
// form replaced, and 13 served routes added.
TEST(OpenAPIDocumentTest, ListsEveryOperationInItsForm) {
  const Json doc = OpenAPISpec();
  EXPECT_EQ(keysOf(doc), (std::set<std::string>{"components", "info", "openapi", "paths", "security", "servers"}));
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["servers"][0]["url"], "/api/v1");
  // Two schemes are defined, but the document as a whole asks for bearerAuth alone.
  EXPECT_EQ(doc["security"], Json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_EQ(keysOf(doc["components"]["securitySchemes"]), (std::set<std::string>{"apiKeyAuth", "bearerAuth"}));
  EXPECT_EQ(doc["components"]["schemas"]["APIKey"]["properties"].size(), 9);
  const Json& paths = doc["paths"];
  EXPECT_EQ(paths.size(), 220);
  EXPECT_EQ(countOps(paths), 322);
  std::map<std::string, int> by_method;
  for (const auto& [path, item] : paths.items()) {
    // The server URL already ends in /api/v1, so a path that repeated it would name the prefix
    // twice.
    EXPECT_FALSE(path.starts_with("/api/v1")) << path;
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      ++by_method[method];
      // A closed set: an operation with a key such as "security" or "tags" fails here, so the
      // document-wide security applies to all of them.
      std::set<std::string> allowed{"description", "parameters", "responses", "summary"};
      for (const auto& k : keysOf(op)) EXPECT_TRUE(allowed.contains(k)) << k;
      EXPECT_FALSE(op["summary"].get<std::string>().empty());
      EXPECT_FALSE(op["description"].get<std::string>().empty());
      EXPECT_EQ(op["responses"], responses());
      // One path parameter per placeholder, in path order, each described.
      std::vector<std::string> placeholders;
      // Collects the names between braces. In "/apps/{id}" the brace opens at 6 and closes at 9,
      // so 9 - 6 - 1 = 2 characters are taken from index 7, giving "id".
      for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
        placeholders.push_back(path.substr(open + 1, path.find('}', open) - open - 1));
      std::vector<std::string> in_path;
      // An operation without parameters falls back to an empty array, which then has to match a
      // path without placeholders.
      for (const Json& p : op.value("parameters", Json::array())) {
        EXPECT_EQ(p["schema"], Json::parse(R"({"type":"string"})"));
        EXPECT_FALSE(p["description"].get<std::string>().empty()) << p["name"];
        // Query parameters are left out of the comparison, so they may stand anywhere in the list,
        // while path parameters must be required.
        if (p["in"] == "path") {
          EXPECT_EQ(p["required"], true);
          in_path.push_back(p["name"]);
        }
      }
      // Comparing vectors checks names, order and number at once, so a duplicate or swapped
      // parameter fails as well as a missing one.
      EXPECT_EQ(in_path, placeholders);
      if (op.contains("parameters")) {
        EXPECT_FALSE(op["parameters"].empty());
      }
    }
  }
  // The four counts add up to the total above: 44 + 120 + 122 + 36 = 322.
  EXPECT_EQ(by_method, (std::map<std::string, int>{{"delete", 44}, {"get", 120}, {"post", 122}, {"put", 36}}));
}

TEST(OpenAPIDocumentTest, ParametersAndFixedTexts) {
  const Json paths = OpenAPISpec()["paths"];
  // Renders each parameter as one string, "!" for required and "?" otherwise, so "q!=查询词" is a
  // required q with that description. An operation without parameters gives an empty vector.
  auto names = [&](const char* path, const char* method) {
    std::vector<std::string> out;
    for (const Json& p : paths[path][method].value("parameters", Json::array()))
      out.push_back(p["name"].get<std::string>() + (p["required"] == true ? "!" : "?") + "=" +
                    p["description"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names("/ontology/objects/{id}/versions/{vid}", "delete"),
            (std::vector<std::string>{"id!=对象类型 ID", "vid!=版本 ID"}));
  EXPECT_EQ(names("/apps/{id}/pages/{pageId}/components/{compId}", "put"),
            (std::vector<std::string>{"id!=应用 ID", "pageId!=页面 ID", "compId!=组件 ID"}));
  EXPECT_EQ(names("/nexus/search", "get"),
            (std::vector<std::string>{"q!=查询词", "scopes?=逗号分隔 scope 列表", "limit?=返回条数上限"}));
  EXPECT_EQ(names("/api-keys/verify", "get"), (std::vector<std::string>{"key!=完整 API Key（如 tqx_xxx）"}));
  // The POST form takes the key from a header or the body, so it has no parameters to list.
  EXPECT_TRUE(names("/api-keys/verify", "post").empty());
  // Single operations under a CRUD prefix name it their own way.
  EXPECT_EQ(names("/markings/{id}", "get"), (std::vector<std::string>{"id!=数据打标 ID"}));
  EXPECT_EQ(names("/markings/{id}/bindings", "get"), (std::vector<std::string>{"id!=打标 ID"}));
  EXPECT_EQ(paths["/markings"]["get"]["description"], "分页列出数据打标（desc 见 /markings）");
  EXPECT_EQ(paths["/ontology/objects/export-batch"]["post"]["description"],
            "body: {object_type_ids:[...]}（≤50，去重保序）；多个对象类型渲染进同一 OWL/Turtle 图（?format=owl|ttl，"
            "缺省 owl）。空列表/超限 400，id 不存在 404");
  EXPECT_EQ(paths["/api-keys/verify"]["post"]["description"],
            "公开端点（推荐形态）：key 走 Authorization: Bearer 头或请求体 {\"key\":...}，返回 user_id + scopes");
  // The interface routes take the record's id.
  EXPECT_EQ(names("/ontology/interfaces/{id}/query", "post"), (std::vector<std::string>{"id!=接口 ID"}));
}

// Operations without a route are gone; those a route does in another form
// are documented as that route.
TEST(OpenAPIDocumentTest, DocumentsTheRoutesThatDoTheWork) {
  const Json paths = OpenAPISpec()["paths"];
  // The path is tested before it is indexed, because paths is const and a const lookup of a
  // missing key is undefined.
  auto has = [&](const std::string& method, const std::string& path) {
    return paths.contains(path) && paths[path].contains(method);
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"get", "/ontology/links/{id}"}, {"get", "/ontology/actions/{id}"}, {"put", "/metrics/entities/{id}"},
           {"delete", "/metrics/entities/{id}"}, {"get", "/quality/rules/{id}"}, {"post", "/quality/issues"},
           {"get", "/quality/issues/{id}"}, {"delete", "/dashboards/{id}/shares/{shareId}"},
           {"post", "/governance/glossary/{id}/properties"}, {"post", "/governance/classifications/{id}/classify"},
           {"get", "/governance/classifications/{id}/properties"}, {"get", "/comments/{id}"},
           {"get", "/cdc/watchers/{id}"}, {"get", "/ontology/interfaces/{name}"}})
    EXPECT_FALSE(has(method, path)) << method << " " << path;
  // Some of these paths also stand in the list above with another method: /quality/issues loses
  // its POST but keeps GET, and /comments/{id} loses GET but keeps DELETE. Dropping a whole path
  // instead of one operation would fail here.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"delete", "/dashboards/{id}/share/{shareId}"}, {"post", "/governance/glossary/{id}/link"},
           {"delete", "/governance/glossary-links/{linkId}"},
           {"post", "/governance/properties/{objId}/{propId}/classify"},
           {"get", "/governance/properties/{objId}/{propId}/classifications"},
           {"delete", "/governance/property-classifications/{pcId}"}, {"get", "/ontology/change-events"},
           {"get", "/system/tasks/{id}"}, {"put", "/ontology/links/{id}"}, {"get", "/metrics/entities/{id}"},
           {"get", "/quality/issues"}, {"delete", "/comments/{id}"}, {"post", "/mcp"}})
    EXPECT_TRUE(has(method, path)) << method << " " << path;
}

// A router of a few routes: only what it registers under "/api/v1" is
// served, whatever the placeholders are called, and a route mounted later
// appears.
TEST(OpenAPIServedTest, FollowsTheRouter) {
  http::Router router;
  auto ok = [](http::Context& c) { c.String(200, "ok"); };
  auto& api = router.Group("/api/v1");
  api.GET("/me", ok);
  api.GET("/ontology/interfaces/:id", ok);
  api.DELETE("/governance/properties/:a/:b", ok);  // no DELETE documented there
  router.GET("/health", ok);
  // The same path and method also exist inside the group, so this one must not add a second entry.
  router.GET("/me", ok);  // outside the API
  Json doc = ServedOpenAPISpec(router);
  EXPECT_EQ(keysOf(doc["paths"]), (std::set<std::string>{"/me", "/ontology/interfaces/{id}"}));
  // Five registrations leave two operations: the DELETE has no documented counterpart, and /health
  // and the outer /me lie outside the prefix.
  EXPECT_EQ(countOps(doc["paths"]), 2);
  EXPECT_EQ(doc["info"], OpenAPISpec()["info"]);

  // Placeholders match by position, so :model meets the documented {id}, and the result keeps the
  // document's name.
  api.POST("/ml/models/:model/predict", ok);
  // The document has to be built again, since the one held in doc is a plain value that does not
  // follow the router.
  doc = ServedOpenAPISpec(router);
  EXPECT_EQ(countOps(doc["paths"]), 3);
  EXPECT_EQ(doc["paths"]["/ml/models/{id}/predict"]["post"]["summary"], "模型预测");
}

TEST(OpenAPIPageTest, RowsFollowTheListLessThePagesOmissions) {
  const auto rows = DocPageRows(OpenAPISpec());
  // 322 operations less the 39 of the page's 51 omissions that are documented.
  EXPECT_EQ(rows.size(), 283);
  // Built row by row from rows, so a position in order is also the index of that row.
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.method + " " + r.path);
  // A key that is not found gives order.size(), which is how the loop below recognises an absent
  // row.
  auto pos = [&](const std::string& k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
  EXPECT_EQ(order.front(), "POST /auth/login");
  EXPECT_EQ(rows.front().label, "登录，返回 JWT Token");
  // Being absent from the page does not mean being undocumented: GET /nexus/search is in the
  // document, as its parameter check above shows.
  for (const char* absent : {"GET /ontology/links", "GET /marketplace/items", "GET /nexus/search", "GET /reports/{id}"})
    EXPECT_EQ(pos(absent), static_cast<long>(order.size())) << absent;
  // A difference of one means the second row follows the first directly, so these checks pin the
  // reading order of the page and not just its contents.
  EXPECT_EQ(pos("POST /ontology/objects/{id}/drafts") + 1, pos("DELETE /ontology/objects/{id}/versions/{vid}"));
  EXPECT_EQ(pos("POST /ontology/objects/import") + 1, pos("POST /ontology/objects/export-batch"));
  EXPECT_EQ(pos("POST /ontology/objects/export-batch") + 1, pos("POST /ontology/objects/{id}/impact"));
  EXPECT_EQ(pos("GET /ontology/export/owl") + 1, pos("POST /mcp"));
  EXPECT_EQ(pos("POST /datasets") + 1, pos("POST /datasets/upload"));
  EXPECT_EQ(rows[pos("POST /ontology/links")].label, "添加链接");
  EXPECT_EQ(rows[pos("GET /me")].label, "当前用户信息");
}

// Adds nothing of its own; the server and the Call helper come from the shared fixture.
class OpenAPIRoutesTest : public testing::HandlerTest {};

// The program's own router: every served operation has its route, and every
// route under "/api/v1" is documented (GET "/mcp" only refuses with 405).
TEST_F(OpenAPIRoutesTest, TheServedDocumentIsTheRouteTable) {
  // The handler is both the filter for the document and the source of the routes compared with it.
  // Both sides are brought to "METHOD /api/v1/path" with each placeholder cut to ":", because the
  // document and the router may name the same placeholder differently.
  const Json doc = ServedOpenAPISpec(server->Handler());
  std::set<std::string> documented;
  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [method, op] : item.items()) {
      std::string shape;
      for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '{') {
          shape += path[i];
          continue;
        }
        shape += ":";
        // Moves to the closing brace, and the loop's own increment steps past it:
        // "/apps/{id}/pages" becomes "/apps/:/pages".
        i = path.find('}', i);
      }
      documented.insert(text::ToUpper(method) + " /api/v1" + shape);
    }
  std::set<std::string> registered;
  for (const http::Route& r : server->Handler().Routes()) {
    if (!r.pattern.starts_with("/api/v1/") || (r.method == "GET" && r.pattern == "/api/v1/mcp")) continue;
    std::string shape;
    for (size_t i = 0; i < r.pattern.size(); ++i) {
      shape += r.pattern[i];
      // Skips the placeholder's name but keeps the slash after it. In "/a/:id/b" the colon is at 3
      // and the next slash at 6, so i becomes 5 and the increment lands on 6. With no further
      // slash the minimum is the pattern's size, which ends the loop.
      if (r.pattern[i] == ':') i = std::min(r.pattern.find('/', i), r.pattern.size()) - 1;
    }
    registered.insert(r.method + " " + shape);
  }
  EXPECT_EQ(documented, registered);
  EXPECT_TRUE(doc["paths"].contains("/mcp"));  // on in this fixture
}

TEST_F(OpenAPIRoutesTest, ServedWithoutSignInAndByteIdentical) {
  // Neither call passes a user, so a sign-in requirement on this route would show up as a status
  // other than 200.
  auto first = Call("GET", "/api/docs");
  auto second = Call("GET", "/api/docs");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, second.body);
  // Keys are written in sorted order, which puts components before info and makes the output
  // repeatable.
  EXPECT_TRUE(first.body.starts_with(R"({"components":{"schemas":{"APIKey":)")) << first.body.substr(0, 80);
  EXPECT_EQ(first.body, json::WriteSorted(ServedOpenAPISpec(server->Handler())));
  EXPECT_NE(first.body.find("创建成功（code=0）"), std::string::npos);  // no \u escapes of Chinese text

  auto page = Call("GET", "/api/docs/ui");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, DocPage(ServedOpenAPISpec(server->Handler())));
  // A page row is embedded as a compact JSON array of method, path and label.
  EXPECT_NE(page.body.find(R"(["POST","/auth/login","登录，返回 JWT Token"])"), std::string::npos);
  // No absolute web address may appear anywhere in the page, so a label containing one would fail
  // here too.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace vantri::caldrin::server
