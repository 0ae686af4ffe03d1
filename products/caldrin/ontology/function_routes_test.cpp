/*
 * Drives the function routes over real HTTP: a server on the loopback address, a client, and the
 * service on a temporary SQLite database. Each test sends requests through Call or Admin and
 * compares status and JSON; one also reads the service directly to see what was stored. The
 * expression registry is shared by the whole process, so the fixture empties it before and after
 * each test.
 */
#include "products/caldrin/ontology/function_routes.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "products/caldrin/workflow/expr.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ontology {
namespace {

// The routes over the function service on a test database; the gate lets
// a request with X-Admin: 1 through.
class FunctionRoutesTest : public ::testing::Test {
 protected:
  // Status 0 with null JSON means that no response arrived.
  struct Answer {
    int status = 0;
    Json json;
  };

  void SetUp() override {
    // Functions left registered by an earlier test would otherwise be callable here without a row
    // in this test's table.
    for (const auto& n : workflow::ListUserFunctions()) workflow::UnregisterUserFunction(n);
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    // The table has to exist before the first request, since the service does not create it.
    ASSERT_TRUE(AutoMigrate(c, tdb_->db()));
    svc = NewFunctionService(tdb_->db());
    auto& g = router_.Group("/api/v1");
    RegisterFunctionRoutes(g, svc, [](http::Context& x) {
      if (x.Header("X-Admin") == "1") return;
      x.AbortWithJSON(403, Json{{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}});
    });
    // Port 0 lets the system pick a free port, which Call reads back through Port(); parallel runs
    // do not collide.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then the server may not have been
    // built.
    if (server_) (void)server_->Stop();
    for (const auto& n : workflow::ListUserFunctions()) workflow::UnregisterUserFunction(n);
  }

  // Sends one request below /api/v1. A transport failure is recorded as a test failure and gives a
  // default Answer, while a body that is not JSON keeps its status and gives null JSON.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "", bool admin = false) {
    http::Request req{.method = method, .url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1" + path};
    req.body = body;
    if (admin) req.headers.push_back({"X-Admin", "1"});
    auto res = client_.Do(c, req);
    EXPECT_TRUE(res);
    if (!res) return {};
    auto j = res->JSON();
    return {res->status, j ? *j : Json()};
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, true);
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<FunctionService> svc;

 private:
  std::optional<vantri::testing::TestDB> tdb_;
  http::Router router_;
  std::optional<http::Server> server_;
  http::Client client_;
};

// One required and one optional parameter; the body uses just x, so y may be left out without
// changing the result.
const char* kAdd2 =
    R"({"name":"add2","params":[{"name":"x","required":true},{"name":"y"}],"body":"{{x}} + 2"})";

TEST_F(FunctionRoutesTest, LifeOfAFunction) {
  auto empty = Call("GET", "/ontology/functions");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json, Json({{"code", 0}, {"data", {{"functions", Json::array()}, {"total", 0}}}}));

  // Neither pure nor enabled is sent, so the 1s checked below are the defaults set by Create.
  auto made = Admin("POST", "/ontology/functions", kAdd2);
  ASSERT_EQ(made.status, 200) << made.json;
  const Json rec = made.json["data"];
  const std::string id = rec["id"];
  EXPECT_EQ(rec["name"], "add2");
  EXPECT_EQ(rec["pure"], 1);
  EXPECT_EQ(rec["enabled"], 1);
  EXPECT_EQ(rec["params"][0]["name"], "x");

  auto listed = Call("GET", "/ontology/functions");
  EXPECT_EQ(listed.json["data"]["total"], 1);
  EXPECT_EQ(listed.json["data"]["functions"][0]["id"], id);
  EXPECT_EQ(Call("GET", "/ontology/functions/" + id).json["data"]["body"], "{{x}} + 2");
  auto missing = Call("GET", "/ontology/functions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, Json({{"code", "NOT_FOUND"}, {"error", "function not found"}}));

  // The test takes named arguments; the path's name comes back as sent.
  auto tested = Call("POST", "/ontology/functions/add2/test", R"({"args":{"x":3,"z":9}})");
  // x = 3 gives 3 + 2 = 5. The undeclared z is dropped and the missing optional y becomes null, so
  // neither causes an error.
  ASSERT_EQ(tested.status, 200) << tested.json;
  EXPECT_EQ(tested.json["data"], Json({{"name", "add2"}, {"result", 5}}));
  // An absent and a null "args" both become an empty map, so the request passes decoding and fails
  // later on the required x.
  for (const char* body : {"{}", R"({"args":null})"}) {
    auto a = Call("POST", "/ontology/functions/add2/test", body);
    EXPECT_EQ(a.status, 422) << body;
    EXPECT_EQ(a.json["error"], "必选参数 \"x\" 未提供");
  }
  EXPECT_EQ(Call("POST", "/ontology/functions/nope/test", "{}").json["error"], "function \"nope\" not found");

  // With enabled 0 the test call is refused before evaluation, so the new body never gets to
  // return 3 * 2 = 6.
  auto updated = Admin("PUT", "/ontology/functions/" + id,
                       R"({"name":"add2","params":[{"name":"x","required":true}],"body":"{{x}} * 2","enabled":0})");
  ASSERT_EQ(updated.status, 200) << updated.json;
  EXPECT_EQ(updated.json["data"]["enabled"], 0);
  EXPECT_EQ(Call("POST", "/ontology/functions/add2/test", R"({"args":{"x":3}})").json["error"],
            "函数 \"add2\" 已禁用");
  // The body is valid, so the 400 comes from the changed name alone.
  auto renamed = Admin("PUT", "/ontology/functions/" + id, R"({"name":"add3","body":"1"})");
  EXPECT_EQ(renamed.status, 400);

  EXPECT_EQ(Admin("DELETE", "/ontology/functions/" + id).json["data"], Json({{"deleted", true}}));
  EXPECT_EQ(Call("GET", "/ontology/functions/" + id).status, 404);
  // The row is gone after the first delete, so repeating it is a 404 and not a second success.
  EXPECT_EQ(Admin("DELETE", "/ontology/functions/" + id).status, 404);
}

// Changes are refused before anything is read; reads and tests stay open.
TEST_F(FunctionRoutesTest, ChangesNeedTheAdministrator) {
  auto made = Admin("POST", "/ontology/functions", kAdd2);
  ASSERT_EQ(made.status, 200);
  const std::string id = made.json["data"]["id"];
  for (auto [method, path] : {std::pair{"POST", std::string("/ontology/functions")},
                              {"PUT", "/ontology/functions/" + id}, {"DELETE", "/ontology/functions/" + id}}) {
    // The same calls without X-Admin. For PUT this body would pass validation, so an open gate
    // would show up as a changed body below.
    auto a = Call(method, path, R"({"name":"add2","body":"0"})");
    EXPECT_EQ(a.status, 403) << method;
    EXPECT_EQ(a.json["error"], "需要 admin 权限");
  }
  // Reads past the HTTP layer to prove that the refused calls left the row as it was; 1 + 2 = 3
  // then shows the old body still evaluates.
  auto stored = svc->Get(c, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Body, "{{x}} + 2");
  EXPECT_EQ(Call("GET", "/ontology/functions/" + id).status, 200);
  EXPECT_EQ(Call("POST", "/ontology/functions/add2/test", R"({"args":{"x":1}})").json["data"]["result"], 3);
}

// Bodies of up to 2 MiB are read; an empty or malformed one is the
// decoder's 400.
TEST_F(FunctionRoutesTest, Bodies) {
  // No add2 exists in this test, yet the answer is 400 and not 404, because the arguments are
  // decoded before the function is looked up.
  for (const char* body : {"", "{", R"({"args":[1]})"}) {
    auto a = Call("POST", "/ontology/functions/add2/test", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json["code"], "INVALID_REQUEST");
    EXPECT_TRUE(a.json.value("error", "").starts_with("invalid JSON body: ")) << a.json;
  }
  // The first 18 characters are exactly the prefix with its colon.
  EXPECT_EQ(Admin("POST", "/ontology/functions", "").json.value("error", "").substr(0, 18), "invalid JSON body:");

  // A text member of another type is the decoder's 400; an update does not
  // store it as empty.
  auto made = Admin("POST", "/ontology/functions", R"({"name":"one","body":"1","description":"kept"})");
  ASSERT_EQ(made.status, 200) << made.json;
  const std::string path = "/ontology/functions/" + made.json["data"]["id"].get<std::string>();
  for (const char* body : {R"({"name":"one","body":"1","description":5})", R"({"name":"one","body":"1","return_type":[]})",
                           R"({"name":1,"body":"1"})", R"({"name":"one","body":{}})"}) {
    auto a = Admin("PUT", path, body);
    EXPECT_EQ(a.status, 400) << body << a.json;
    EXPECT_TRUE(a.json.value("error", "").starts_with("invalid JSON body: ")) << a.json;
  }
  EXPECT_EQ(Call("GET", path).json["data"]["description"], "kept");
  // Clears the table, so that the total at the end counts just the large records.
  EXPECT_EQ(Admin("DELETE", path).status, 200);

  Json big = Json::parse(kAdd2);
  big["description"] = std::string(size_t{3} << 19, 'd');  // 1.5 MiB
  auto a = Admin("POST", "/ontology/functions", big.dump());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["data"]["description"].get<std::string>().size(), size_t{3} << 19);
  // A new name rules out a duplicate as the reason for the refusal.
  big["name"] = "add3";
  // The text alone is 2 << 20 = 2097152 bytes, so the JSON around it takes the body over the 2 MiB
  // limit.
  big["description"] = std::string(size_t{2} << 20, 'd');
  EXPECT_NE(Admin("POST", "/ontology/functions", big.dump()).status, 200);
  // Just the 1.5 MiB record is there; the oversized one left nothing behind.
  EXPECT_EQ(Call("GET", "/ontology/functions").json["data"]["total"], 1);
}

}  // namespace
}  // namespace vantri::caldrin::ontology
