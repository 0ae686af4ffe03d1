/*
 * Runs the ontology client against a fake data platform that records requests and serves queued or
 * preset answers. Each fixture test starts its own fake, sets up the answers it needs, calls the
 * client and compares the decoded result, the recorded request or both. An answer queued with Push
 * belongs to one path and must be queued before the call it serves. Some failures arise before any
 * request and are checked on the error alone.
 */
#include "products/ostrel/oag/client.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/fake_caldrin.h"
#include "testing/must.h"

namespace vantri::ostrel::oag {
namespace {

using namespace std::chrono_literals;

// Besides returning the detail, this asserts code and status, so each comparison through it also
// pins a 502. A plain EXPECT does not end the function, hence the separate return before q is
// read.
std::string Detail(const Error& err) {
  auto q = ierr::AsQuendel(err);
  EXPECT_TRUE(q) << ErrorText(err);
  if (!q) return "";
  EXPECT_EQ(q->Code, "EXTERNAL_API_ERROR");
  EXPECT_EQ(q->Status, 502);
  return q->Detail;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(caldrin.Start()); }
  std::shared_ptr<Client> New(std::vector<ClientOption> opts = {WithServiceToken("svc")}) {
    // The extra slashes make each path comparison also prove that the client strips them from the
    // base.
    return NewClient(caldrin.BaseURL() + "//", 3s, opts);
  }
  vantri::testing::FakeCaldrin caldrin;
  ctx::Context c = ctx::Background();
};

TEST(EscapePathSegment, Cases) {
  // An escaped slash cannot split the segment in two; the last case shows one character giving an
  // escape for each of its three UTF-8 bytes.
  EXPECT_EQ(escapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(escapePathSegment("x?y;z,w"), "x%3Fy%3Bz%2Cw");
  EXPECT_EQ(escapePathSegment("run_1-a.b~c"), "run_1-a.b~c");
  EXPECT_EQ(escapePathSegment("订"), "%E8%AE%A2");
}

TEST_F(ClientTest, SearchSendsOnlySetMembersAndDecodes) {
  caldrin.SetSearchItems(Json::array({{{"type", "object"}, {"id", "1"}, {"name", "order"}, {"score", 0.9},
                                       {"payload", {{"base_table", "t_order"}}}}}));
  auto res = New()->Search(c, {.query = "q"});
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_EQ(res->data.items.size(), 1u);
  EXPECT_EQ(res->data.items[0].payload["base_table"], "t_order");
  EXPECT_EQ(res->data.total, 1);
  EXPECT_EQ(res->meta.trace_id.size(), 36u);
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/semantic-search");
  // The whole body is compared, so scopes, limit, filters and the visibility flag at their
  // defaults must be absent.
  EXPECT_EQ(seen[0].JSON(), (Json{{"query", "q"}}));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer svc");
}

TEST_F(ClientTest, ModeChoosesTheAddressAndBodyKeepsIt) {
  // Blanks and case are ignored when choosing the route, but the body gets the mode as given; only
  // the full word validates.
  struct Case {
    std::string mode, path_end;
  } cases[] = {{" validate ", "/validate"}, {"VALIDATE_ONLY", "/execute"}, {"", "/execute"}};
  for (const auto& tc : cases) {
    caldrin.ClearRequests();
    // Two different names show that the path takes the argument and the body the request's own
    // member.
    auto res = New()->ExecuteAction(c, "approve", {.action_name = "other", .mode = tc.mode});
    ASSERT_TRUE(res) << ErrorText(res.error());
    auto seen = caldrin.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/approve" + tc.path_end);
    EXPECT_EQ(seen[0].JSON()["mode"], tc.mode);
    EXPECT_EQ(seen[0].JSON()["action_name"], "other");
  }
}

TEST_F(ClientTest, RunStatusAndEmptyData) {
  auto client = New();
  auto run = client->ExecuteAction(c, "approve", {});
  ASSERT_TRUE(run);
  auto status = client->GetActionRunStatus(c, run->data["operation_id"].get<std::string>());
  ASSERT_TRUE(status) << ErrorText(status.error());
  EXPECT_EQ((*status)["status"], "succeeded");
  caldrin.Push("/api/v1/ontology/actions/runs/run_9", {.body = R"({"code":0})"});
  auto empty = client->GetActionRunStatus(c, "run_9");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
}

TEST_F(ClientTest, Failures) {
  auto client = New();
  // Status 201 fails although the body reports code 0.
  caldrin.Push("/api/v1/ontology/semantic-search", {.status = 201, .body = R"({"code":0})"});
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->Search(c, {.query = "q"}))), R"(OAG 检索失败，HTTP 201: {"code":0})");
  caldrin.Push("/api/v1/ontology/semantic-search", {.status = 500, .body = std::string(300, 'x')});
  // Of 300 bytes the first 200 are quoted, with no mark for the cut.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->Search(c, {.query = "q"}))), "OAG 检索失败，HTTP 500: " + std::string(200, 'x'));
  caldrin.Push("/api/v1/ontology/semantic-search", {.body = "not json"});
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->Search(c, {.query = "q"}))), "OAG 检索响应解析失败");
  caldrin.Push("/api/v1/ontology/semantic-search", {.body = R"({"code":7})"});
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->Search(c, {.query = "q"}))), "OAG 检索返回业务错误 code=7");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->ExecuteAction(c, "  ", {}))), "OAG 动作代理：action_name 为空");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->GetActionRunStatus(c, " "))), "OAG 动作代理：operation_id 为空");
  caldrin.Push("/api/v1/ontology/actions/a/execute", {.status = 409, .body = "conflict"});
  EXPECT_EQ(Detail(::vantri::testing::MustFail(client->ExecuteAction(c, "a", {}))), "OAG 动作代理失败，HTTP 409: conflict");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(ListChangeEvents(nullptr, c, 0, 0))), "OAG 未启用（Caldrin 未配置），无法查询对象变化事件");
  // Nothing is expected to listen there, so the exchange itself fails and no status is involved.
  auto dead = NewClient("http://127.0.0.1:1", 1s);
  EXPECT_EQ(Detail(::vantri::testing::MustFail(dead->Search(c, {.query = "q"}))), "OAG 检索调用 Caldrin 失败");
}

// A dot segment would climb out of the actions path on the data platform
// (under ostrel's service token): it is refused before any request.
TEST_F(ClientTest, DotSegmentsAreRefusedBeforeAnyRequest) {
  auto client = New();
  for (const std::string name : {".", ".."}) {
    SCOPED_TRACE(name);
    auto run = client->ExecuteAction(c, name, {});
    auto status = client->GetActionRunStatus(c, name);
    ASSERT_FALSE(run);
    ASSERT_FALSE(status);
    for (const Error& err : {run.error(), status.error()}) {
      // Detail cannot be used here, as it expects a 502 and these refusals are 400.
      auto q = ierr::AsQuendel(err);
      ASSERT_TRUE(q) << ErrorText(err);
      EXPECT_EQ(q->Code, "INVALID_REQUEST") << ErrorText(err);
      EXPECT_EQ(q->Status, 400);
    }
  }
  // The message, with its index into the list, is evaluated only when the check fails, so an empty
  // list is not read.
  EXPECT_TRUE(caldrin.Requests().empty()) << caldrin.Requests()[0].path;
  // Dots inside a name stay a plain segment.
  ASSERT_TRUE(client->ExecuteAction(c, "...", {}));
  ASSERT_TRUE(client->ExecuteAction(c, " ..", {}));
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/.../execute");
  // The client sends the blank as %20; the fake records the path decoded.
  EXPECT_EQ(seen[1].path, "/api/v1/ontology/actions/ ../execute");
}

TEST_F(ClientTest, TokenChoice) {
  // The caller's own token first, then a non-empty function token, then the fixed one.
  auto user = c.WithValue(std::string(TokenCtxKey), std::string("user-token"));
  // An empty function answer falls back to the fixed token, whatever the order of the options.
  auto fn_empty = New({WithServiceTokenFunc([] { return std::string(); }), WithServiceToken("fixed")});
  EXPECT_EQ(fn_empty->token(c), "fixed");
  EXPECT_EQ(fn_empty->token(user), "user-token");
  auto fn = New({WithServiceTokenFunc([] { return std::string("fn"); }), WithServiceToken("fixed")});
  EXPECT_EQ(fn->token(c), "fn");
  auto none = New({});
  EXPECT_EQ(none->token(c), "");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(none->Search(c, {.query = "q"}))).rfind("OAG 检索失败，HTTP 401: ", 0), 0u);
  EXPECT_EQ(caldrin.Requests().back().Header("Authorization"), "");
}

TEST_F(ClientTest, ChangeEventsQuery) {
  caldrin.SetChangeEvents(Json::array({{{"id", 41}, {"object_id", "a"}}, {{"id", 43}, {"object_id", "b"}}}));
  auto client = New();
  // 0 for both leaves after_id out and asks for the default of 100.
  auto all = ListChangeEvents(client.get(), c, 0, 0);
  ASSERT_TRUE(all) << ErrorText(all.error());
  EXPECT_EQ(all->size(), 2u);
  // 42 lies between the ids 41 and 43, so the fake returns just the event with object_id b.
  auto later = ListChangeEvents(client.get(), c, 42, 500);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].object_id, "b");
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/change-events?limit=100");
  EXPECT_EQ(seen[1].path, "/api/v1/ontology/change-events?after_id=42&limit=500");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
}

}  // namespace
}  // namespace vantri::ostrel::oag
