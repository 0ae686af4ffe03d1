/*
 * Drives the workflow routes through a test server with a real service over a temporary database,
 * checking statuses, envelope fields and stored trigger data. The fixture builds database,
 * service, handler and server in that order, since each later one uses an earlier one. Most cases
 * start from Hook, which creates and publishes a single webhook workflow, and then act on it
 * through Call. A separate test at the end needs no database: it registers the routes on a bare
 * router and looks at their blocking marks.
 */
#include "products/ostrel/workflow/handler.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "platform/http/context.h"
#include "products/ostrel/ontology/route_testing.h"
#include "testing/testdb.h"

namespace vantri::ostrel::workflow {
namespace {

using ostrel::testing::Answer;
using ostrel::testing::RouteServer;

// The routes over a fresh SQLite database; X-User names the caller
// ("u1" when absent) and X-Admin: 1 makes them an administrator.
class WorkflowRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    const auto c = ctx::Background();
    // The tables must exist before a request reaches the service; these three hold the
    // definitions, the runs and the node runs.
    ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(c, tdb_->db()));
    ASSERT_TRUE(db::Migrate<model::WorkflowExecution>(c, tdb_->db()));
    ASSERT_TRUE(db::Migrate<model::WorkflowNodeExecution>(c, tdb_->db()));
    svc_ = NewService(tdb_->db(), {}, {.master_key = crypto::DeriveMasterKey("routes-test")});
    handler_ = std::make_unique<Handler>(svc_, log::Default(),
                                         [](const http::Context& c) { return c.Header("X-Admin") == "1"; });
    server_ = std::make_unique<RouteServer>([this](http::RouterGroup& authed, http::RouterGroup&) {
      // Stands in for sign-in by setting the user id the handler reads. The value is made a
      // std::string on both branches because currentUser accepts no other type.
      auto& user = authed.Group("", {[](http::Context& c) {
        const std::string u = c.Header("X-User");
        c.Set(std::string(ctx::kUserID), u.empty() ? std::string("u1") : u);
      }});
      // The same group serves as authed and admin, so change routes work here without X-Admin;
      // that header affects just the viewer. The webhook is mounted on the outer group and so runs
      // without the user middleware.
      handler_->RegisterRoutes(user, user, authed);
    });
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              http::Headers headers = {}) {
    return server_->Call(method, path, body, headers);
  }

  // A workflow of one trigger node, published as the webhook "hook" with
  // the secret "k".
  std::string Hook() {
    auto a = Call("POST", "/workflows",
                  R"({"name":"w","definition":{"nodes":[{"id":"t","type":"trigger"}]},
                      "trigger_config":{"type":"webhook","path":"hook","secret":"k"}})");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(a.status, 201) << a.json;
    const std::string id = a.json["data"]["id"].get<std::string>();
    EXPECT_EQ(Call("POST", "/workflows/" + id + "/publish").status, 200);
    return id;
  }

  // Members are destroyed in reverse order: the server goes first, then the handler its routes
  // point to, then the service, and the database last.
  std::optional<vantri::testing::TestDB> tdb_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<RouteServer> server_;
};

TEST_F(WorkflowRoutesTest, PagingIsEchoedAsRead) {
  Hook();
  struct Case {
    std::string query;
    Json page, size;
  };
  // A present but empty page reads as 0, unlike an absent one, which gives 1. Page 0 still lists
  // the workflow, while page 2 of size 1 lies past the single row: no items, yet total stays 1.
  for (const auto& k : std::vector<Case>{{"", 1, 20}, {"?page=abc&page_size=500", 0, 500}, {"?page=", 0, 20},
                                         {"?page=2&page_size=1", 2, 1}}) {
    SCOPED_TRACE(k.query);
    auto a = Call("GET", "/workflows" + k.query);
    ASSERT_EQ(a.status, 200) << a.json;
    EXPECT_EQ(a.json["data"]["page"], k.page);
    EXPECT_EQ(a.json["data"]["page_size"], k.size);
    EXPECT_EQ(a.json["data"]["total"], 1);
    EXPECT_EQ(a.json["data"]["items"].size(), k.query == "?page=2&page_size=1" ? 0u : 1u);
  }
  // An unknown workflow id is no error for this listing: it answers 200, with an empty array for
  // the items and not null.
  auto none = Call("GET", "/workflows/nope/executions");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json["data"]["total"], 0);
  EXPECT_EQ(none.json["data"]["items"], Json::array());
}

TEST_F(WorkflowRoutesTest, FixedPathsComeBeforeTheID) {
  auto a = Call("GET", "/workflows/node-types");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.json["data"].is_array());
  EXPECT_EQ(a.json["data"].size(), 9u);
  EXPECT_EQ(a.json["data"][0]["type"], "trigger");
  // The message is the one for a missing execution, which shows that the request reached
  // GetExecution and was not taken for a workflow id.
  EXPECT_EQ(Call("GET", "/workflows/executions/x").json["message"], "执行记录不存在");
}

TEST_F(WorkflowRoutesTest, BodiesAreCheckedBeforeTheService) {
  const std::string id = Hook();
  // The first two cases fail in bodyObject (empty text, then a non-object), the other three in
  // Fields, where params, name and definition have the wrong type. Both stages share the message
  // prefix checked below.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/workflows/" + id + "/run", ""},
           {"/workflows/" + id + "/run", "[1]"},
           {"/workflows/" + id + "/run", R"({"params":"x"})"},
           {"/workflows", R"({"name":5})"},
           {"/workflows", R"({"name":"n","definition":[]})"}}) {
    SCOPED_TRACE(path + " " + body);
    auto a = Call("POST", path, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json["error_code"], "INVALID_REQUEST");
    EXPECT_TRUE(a.json["message"].get<std::string>().starts_with("请求体不合法: ")) << a.json;
  }
  // An empty object is enough for a run, since params may be absent; an empty body, as in the
  // first case above, is not.
  auto run = Call("POST", "/workflows/" + id + "/run", "{}");
  ASSERT_EQ(run.status, 200) << run.json;
  EXPECT_EQ(run.json["data"]["status"], "completed");
  EXPECT_EQ(run.json["data"]["trigger_type"], "manual");
}

TEST_F(WorkflowRoutesTest, TheWebhookTakesTheBodyOrElseTheQuery) {
  Hook();
  struct Case {
    std::string query, body, content_type, trigger_data;
  };
  // In turn: a form body is not JSON, so the query is used and its first "a" wins over the second;
  // an integer too large for 64 bits keeps all its digits; a null body gives empty data although
  // the query has "a"; an array falls back to the query.
  for (const auto& k : std::vector<Case>{{"?a=1&a=2&b=x%20y", "a=3", "application/x-www-form-urlencoded",
                                          R"({"a":"1","b":"x y"})"},
                                         {"?a=1", R"({"n":123456789012345678901})", "application/json",
                                          R"({"n":123456789012345678901})"},
                                         {"?a=1", "null", "application/json", "{}"},
                                         {"?a=1", "[1,2]", "application/json", R"({"a":"1"})"}}) {
    SCOPED_TRACE(k.query + " " + k.body);
    auto a = Call("POST", "/webhooks/hook" + k.query, k.body, {{"X-Webhook-Secret", "k"}, {"Content-Type", k.content_type}});
    ASSERT_EQ(a.status, 200) << a.json;
    // The stored execution is read directly from the service, as an administrator, because the
    // check concerns what was saved and not what was answered.
    auto detail = svc_->GetExecution(ctx::Background(), a.json["data"]["execution_id"].get<std::string>(), {.admin = true});
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->Execution.TriggerDataJSON, k.trigger_data);
  }
  // The secret is compared with regard to case: "K" does not match "k".
  auto bad = Call("POST", "/webhooks/hook", "{}", {{"X-Webhook-Secret", "K"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json["error_code"], "UNAUTHORIZED");
  EXPECT_EQ(bad.json["message"], "webhook secret 校验失败");
  // The secret belongs to an existing hook, but the path matches none, so the answer is 404 and
  // not 401.
  auto missing = Call("POST", "/webhooks/other", "{}", {{"X-Webhook-Secret", "k"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["message"], "未找到匹配的 webhook 工作流");
  // A body past the cap never reaches the handler.
  auto huge = Call("POST", "/webhooks/hook", "{\"a\":\"" + std::string(kMaxWorkflowBody, 'x') + "\"}",
                   {{"X-Webhook-Secret", "k"}});
  // The text value alone fills the limit of 1048576 bytes; the eight characters of JSON around it
  // push the body over.
  EXPECT_EQ(huge.status, 413);
}

// Numbers past the range of a double are numbers of the body, not a body
// that fails to read (which would take the query instead).
TEST_F(WorkflowRoutesTest, TheWebhookBodyKeepsNumbersPastTheDoubleRange) {
  const std::string id = Hook();
  auto a = Call("POST", "/webhooks/hook?a=1", R"({"tiny":1e-400,"big":-1E+400,"zero":-0})",
                {{"X-Webhook-Secret", "k"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(a.status, 200);
  auto runs = svc_->ListExecutions(ctx::Background(), id, 1, 10, {.admin = true});
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->Items.size(), 1u);
  // Keys come out sorted, but each number keeps its spelling, including the capital E and the
  // minus of -0. As doubles, 1e-400 would become 0 and 1E+400 infinity.
  EXPECT_EQ(runs->Items[0].TriggerDataJSON, R"({"big":-1E+400,"tiny":1e-400,"zero":-0})");
  EXPECT_EQ(runs->Items[0].Status, "completed");
}

TEST_F(WorkflowRoutesTest, AnswersEchoThePathAndHideTheSecret) {
  const std::string id = Hook();
  auto shown = Call("GET", "/workflows/" + id);
  ASSERT_EQ(shown.status, 200);
  // The stored secret is shown as four asterisks, and the keys are sorted, not in the order they
  // were posted.
  EXPECT_EQ(shown.json["data"]["trigger_config_json"], R"({"path":"hook","secret":"****","type":"webhook"})");
  auto run = Call("POST", "/webhooks/hook", "{}", {{"X-Webhook-Secret", "k"}});
  ASSERT_EQ(run.status, 200);
  const std::string eid = run.json["data"]["execution_id"].get<std::string>();
  // The webhook run finished inside its request, so there is nothing left to cancel and the
  // service refuses.
  auto cancel = Call("POST", "/workflows/executions/" + eid + "/cancel");
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(cancel.json["message"], "仅待执行/执行中的记录可取消");
  // Puts the finished run back to running by hand, since no run is still in progress once its
  // request returns. It is also given to "u1", the default caller of Call. No WHERE is needed, as
  // the fresh database holds this one execution.
  ASSERT_TRUE(tdb_->db().Exec(ctx::Background(), "UPDATE workflow_executions SET status = 'running', user_id = 'u1'"));
  cancel = Call("POST", "/workflows/executions/" + eid + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.json["message"], "cancelled");
  EXPECT_EQ(cancel.json["data"], (Json{{"execution_id", eid}}));
  // The status comes from the definition that Unpublish reads again after the change.
  EXPECT_EQ(Call("POST", "/workflows/" + id + "/unpublish").json["data"]["status"], "draft");
  auto del = Call("DELETE", "/workflows/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json["message"], "deleted");
  EXPECT_EQ(del.json["data"], (Json{{"id", id}}));
}

}  // namespace
}  // namespace vantri::ostrel::workflow

namespace vantri::ostrel::workflow {
namespace {

// Runs and the webhook run to their end inside the request.
TEST(WorkflowRoutes, RunsAndTheWebhookAreBlocking) {
  http::Router router;
  // A null service is enough because the routes are looked up and never called.
  Handler h(nullptr, log::Default(), {});
  auto& api = router.Group("/api/v1");
  h.RegisterRoutes(api, api, api);
  // Routes whose patterns clash, such as "/:id" beside "/node-types", must register without an
  // error before the lookups mean anything.
  ASSERT_FALSE(router.Err());
  for (const auto& [method, path, blocking] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"POST", "/api/v1/workflows/w1/run", true},
           {"POST", "/api/v1/webhooks/orders", true},
           {"GET", "/api/v1/workflows/w1", false},
           {"POST", "/api/v1/workflows/executions/e1/cancel", false},
           {"POST", "/api/v1/workflows/w1/publish", false}}) {
    http::RouteMatch m = router.Find(method, path, path, "");
    ASSERT_EQ(m.kind, http::RouteMatch::Kind::kFound) << method << " " << path;
    // The publish and cancel routes are POST too, so the mark follows the route and not the
    // method.
    EXPECT_EQ(m.route->blocking, blocking) << method << " " << path;
  }
}

}  // namespace
}  // namespace vantri::ostrel::workflow
