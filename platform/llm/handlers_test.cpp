/*
 * Exercises the HTTP handlers through a real server and client on the loopback address, with a
 * scripted model server behind the gateway and a temporary SQLite database beneath it. Fixture
 * tests queue upstream replies where they need them, send requests that carry the caller's name
 * and role in headers, then check the answer and often the state left in the gateway, its recorder
 * or the repository. A reply has to be queued before the request that is to receive it. The last
 * test builds its own server without a repository and checks the 503 answers.
 */
#include "platform/llm/handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/fake_llm.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

using testing::FakeLLM;
using testing::FakeReply;

// Stands in for the server's authentication: X-User and X-Roles headers.
void FakeAuth(http::Context& c) {
  // An absent or empty header leaves the key unset, so a request without X-User reaches the
  // handlers with no user id at all.
  if (auto u = c.Header("X-User"); !u.empty()) c.Set(std::string(ctx::kUserID), u);
  // The header becomes a single role, whatever it contains; a comma-separated list would not be
  // split.
  if (auto r = c.Header("X-Roles"); !r.empty()) c.Set(std::string(ctx::kRoles), std::vector<std::string>{r});
  c.Next();
}

class HandlerTest : public ::testing::Test {
 protected:
  // The order matters: tables exist before the gateway and repository use them, and routes are
  // mounted before the server starts. A failed ASSERT returns early and skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb);
    tdb_.emplace(std::move(*tdb));
    db_ = tdb_->db();
    ASSERT_TRUE(db::Migrate<model::LlmRoute>(ctx::Background(), db_));
    ASSERT_TRUE(db::Migrate<model::LlmProvider>(ctx::Background(), db_));
    ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx::Background(), db_));
    // Gateway and handler get the same database and key, because the provider test expects a
    // provider saved through the handler to turn up in the gateway.
    gw_ = NewGateway({.Recorder = NewDBUsageRecorder(db_), .DefaultMaxTokens = 3000, .DB = db_, .MasterKey = key_});
    auto client = NewOpenAICompatibleClient(fake_.BaseURL(), "sk-fake", "m1", nullptr, "");
    // ProvidersList relies on this order: local_rule has to be the second entry.
    gw_->Configure({NewOpenAICompatibleProvider("fake", client, 0, true), NewLocalRuleProvider()});
    repo_ = std::make_shared<repository::LlmGatewayRepository>(db_);
    handler_ = NewHandler(gw_, repo_, db_, key_);
    // The administration group adds no middleware of its own, so role checks in front of it are
    // not part of these tests.
    auto& api = router_.Group("/api/v1", {FakeAuth});
    handler_->RegisterRoutes(api, api.Group(""));
    // Port 0 lets the system pick a free port; Call asks the running server which one it got.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server is absent when SetUp stopped before creating it.
    if (server_) server_->Stop();
  }

  // Status 0 means that no HTTP answer arrived; raw then holds the client's error text instead of
  // a body.
  struct Answer {
    int status;
    Json body;
    std::string raw;
  };
  Answer Call(std::string method, std::string path, const Json& body = nullptr, std::string user = "u1",
              std::string role = "", std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    http::Headers h{{"X-User", user}};
    if (!role.empty()) h.emplace_back("X-Roles", role);
    auto req = http::Request::JSON(method, "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1" + path,
                                   body, h);
    req.timeout = timeout;
    auto res = client_.Do(ctx::Background(), req);
    if (!res) return {0, nullptr, res.error()->Error()};
    // Parsing without exceptions: an event stream is not JSON, so body becomes null and the stream
    // tests look at raw instead.
    Json j = Json::parse(res->body, nullptr, false);
    return {res->status, j.is_discarded() ? Json() : j, res->body};
  }
  // The extra braces around the message make "messages" an array with one object; without them the
  // two pairs would form a bare object.
  Json ChatBody(std::string extra_user = "") {
    Json b = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    if (!extra_user.empty()) b["user_id"] = extra_user;
    return b;
  }

  std::vector<uint8_t> key_ = crypto::DeriveMasterKey("secret");
  FakeLLM fake_;
  std::optional<vantri::testing::TestDB> tdb_;
  db::Database db_;
  std::shared_ptr<Gateway> gw_;
  std::shared_ptr<repository::LlmGatewayRepository> repo_;
  std::shared_ptr<Handler> handler_;
  // Declared before server_, which is built from it, so that the router is destroyed after the
  // server.
  http::Router router_;
  std::optional<http::Server> server_;
  http::Client client_;
};

// The answer's trace_id has to equal both the recorder's ID and the log row's trace_id, which lets
// a caller's answer be matched to its stored call. The token total is the sum of the scripted
// counts, 3 + 5 = 8, and a body without task_type is recorded as "default".
TEST_F(HandlerTest, ChatAnswersAndRecords) {
  fake_.Push("/chat/completions", FakeLLM::ChatReply("hello", 3, 5));
  auto a = Call("POST", "/llm/chat", ChatBody());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["code"], 0);
  EXPECT_FALSE(a.body.contains("message"));
  EXPECT_EQ(a.body["data"]["content"], "hello");
  EXPECT_EQ(a.body["data"]["provider"], "fake");
  EXPECT_EQ(a.body["data"]["usage"]["total_tokens"], 8);
  auto recs = gw_->Recorder()->Recent(ctx::Background(), 1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(a.body["trace_id"], recs[0].ID);
  EXPECT_EQ(recs[0].TaskName, "default");
  auto rows = db::Find<model::LLMCallLog>(ctx::Background(), db_, "trace_id = ?", {recs[0].ID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(HandlerTest, ChatRejectsBadBodies) {
  // Three ways to fail: an empty list, a missing key and a value of the wrong type.
  for (const auto& body : {Json{{"messages", Json::array()}}, Json{{"task_type", "x"}}, Json{{"messages", "no"}}}) {
    auto a = Call("POST", "/llm/chat", body);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.body["code"], 400);
    EXPECT_EQ(a.body["error_code"], "LLM_INVALID_REQUEST");
    EXPECT_TRUE(a.body["message"].get<std::string>().starts_with("invalid request: "));
    // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(a.body["trace_id"].get<std::string>().size(), 36u);
  }
}

// The same override is sent by an ordinary user, for whom it must be ignored, and by an
// administrator, for whom the named user must be recorded. The upper-case role covers the
// case-insensitive comparison. The administrator names no application and still gets the default
// one.
TEST_F(HandlerTest, CallerIdentity) {
  Json b = ChatBody("someone-else");
  b["app"] = "X";
  ASSERT_EQ(Call("POST", "/llm/chat", b, "u1").status, 200);
  auto r = gw_->Recorder()->Recent(ctx::Background(), 1)[0];
  EXPECT_EQ(r.UserID, "u1");
  EXPECT_EQ(r.App, "OSTREL");
  ASSERT_EQ(Call("POST", "/llm/chat", ChatBody("other"), "boss", "ADMIN").status, 200);
  r = gw_->Recorder()->Recent(ctx::Background(), 1)[0];
  EXPECT_EQ(r.UserID, "other");
  EXPECT_EQ(r.App, "OSTREL");
}

// A provider cost of 1.0 together with the fixture's 3000 default tokens has to exceed the limit
// of 100, since the body sets no max_tokens. A refused stream must answer with a plain 403, so the
// check comes before the event stream is opened.
TEST_F(HandlerTest, CostLimitAndProviderFailure) {
  gw_->Configure({NewOpenAICompatibleProvider("dear", NewOpenAICompatibleClient(fake_.BaseURL(), "k", "m", nullptr, ""),
                                              1.0, true)});
  gw_->SetRoute("t", {"dear"});
  gw_->SetRouteLimit("t", 100);
  Json b = ChatBody();
  b["task_type"] = "t";
  auto a = Call("POST", "/llm/chat", b);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["error_code"], "COST_LIMIT_EXCEEDED");
  EXPECT_TRUE(a.body["message"].get<std::string>().starts_with("调用被拒绝：llm gateway: cost limit exceeded"));
  a = Call("POST", "/llm/stream", b);
  EXPECT_EQ(a.status, 403);

  // A limit of 0 lets the same body through to the provider. The route names "dear" alone, so the
  // scripted 500 leaves no other provider to answer and the caller sees a 503 naming the one that
  // failed.
  gw_->SetRouteLimit("t", 0);
  fake_.Push("/chat/completions", {.status = 500, .body = "boom"});
  a = Call("POST", "/llm/chat", b);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["error_code"], "LLM_PROVIDER_UNAVAILABLE");
  EXPECT_TRUE(a.body["message"].get<std::string>().starts_with("LLM 调用失败：provider dear: "));
}

// The limit is applied before the user filter. Of 121 records the newest 100 hold one of u2 and 99
// of u1, so u1 sees 99; with limit=5 the window holds one of u2 and u1 sees 4. Zero, negative and
// unreadable limits fall back to 100. With a filter the summary covers just the filtered records;
// without one it covers all 121, even when 3 are listed.
TEST_F(HandlerTest, UsageFiltersAndLimits) {
  for (int i = 0; i < 120; ++i) gw_->Recorder()->Record(ctx::Background(), {.ID = "a", .UserID = "u1"});
  gw_->Recorder()->Record(ctx::Background(), {.ID = "b", .UserID = "u2", .Success = true});
  struct Case {
    std::string query, user, role;
    size_t records;
    int64_t total;
  };
  for (const auto& tc : std::vector<Case>{
           {"", "u1", "", 99, 99},          // newest 100 minus u2's record
           {"?limit=0", "u1", "", 99, 99},
           {"?limit=-3", "u1", "", 99, 99},
           {"?limit=x", "u1", "", 99, 99},
           {"?limit=%2B5", "u1", "", 4, 4},      // one sign: +5, as limit=5 above
           {"?limit=%2B%2B5", "u1", "", 99, 99},  // two: no integer
           {"?limit=5&user_id=u2", "u1", "", 4, 4},  // query ignored for non-admins
           {"?user_id=u2", "boss", "admin", 1, 1},
           {"?user_id=nobody", "boss", "admin", 0, 0},
           {"?limit=3", "boss", "admin", 3, 121},  // no filter: recorder's own totals
       }) {
    auto a = Call("GET", "/llm/usage" + tc.query, nullptr, tc.user, tc.role);
    ASSERT_EQ(a.status, 200) << tc.query;
    EXPECT_EQ(a.body["records"].size(), tc.records) << tc.query;
    // Must hold for the user without records too: an empty result is [] and not null.
    EXPECT_TRUE(a.body["records"].is_array());
    EXPECT_EQ(a.body["summary"]["total_calls"], tc.total) << tc.query;
  }
}

TEST_F(HandlerTest, ProvidersList) {
  auto a = Call("GET", "/llm/providers");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["providers"].size(), 2u);
  auto lr = a.body["providers"][1];
  EXPECT_EQ(lr["name"], "local_rule");
  EXPECT_EQ(lr["kind"], "local_rule");
  EXPECT_EQ(lr["available"], true);
  EXPECT_EQ(lr["health"], "ok");
  EXPECT_EQ(lr["circuit_state"], "closed");
  // Searches the raw text, so a key or upstream address would be found under whatever field name
  // it appeared.
  EXPECT_EQ(a.raw.find("sk-fake"), std::string::npos);
  EXPECT_EQ(a.raw.find(fake_.BaseURL()), std::string::npos);
}

TEST_F(HandlerTest, StreamEvents) {
  fake_.Push("/chat/completions", FakeLLM::StreamReply({"he", "llo"}));
  auto a = Call("POST", "/llm/stream", ChatBody());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(a.raw.find(R"("content":"he")"), std::string::npos) << a.raw;
  EXPECT_TRUE(a.raw.ends_with("data: [DONE]\n\n")) << a.raw;

  // One chunk, then a line the client cannot read.
  fake_.Push("/chat/completions",
             FakeReply{.lines = {FakeLLM::DeltaLine("a"), "data: " + std::string(1100000, 'x')}});
  // The status is still 200 because the first chunk was sent before the failure. The error
  // therefore travels as an event, and the missing [DONE] tells the client that the stream did not
  // finish.
  a = Call("POST", "/llm/stream", ChatBody());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.find("[DONE]"), std::string::npos) << a.raw;
  EXPECT_NE(a.raw.find("data: {\"error\":"), std::string::npos) << a.raw;
  // The failure stays with the provider that had begun to answer; no other provider takes over
  // once output has been sent.
  auto rec = gw_->Recorder()->Recent(ctx::Background(), 1)[0];
  EXPECT_FALSE(rec.Success);
  EXPECT_EQ(rec.Provider, "fake");
}

// The upstream sends one chunk and then stays open, so the request can end only when our client
// times out after 300 ms. The disconnect must travel through the gateway to the upstream
// connection.
TEST_F(HandlerTest, ClientGoneCancelsUpstream) {
  fake_.Push("/chat/completions", FakeReply{.lines = {FakeLLM::DeltaLine("first")}, .hang = true});
  auto a = Call("POST", "/llm/stream", ChatBody(), "u1", "", std::chrono::milliseconds(300));
  EXPECT_EQ(a.status, 0);  // our client gave up
  // The upstream notices the disconnect some time after our client returns, so this polls for up
  // to 200 x 20 ms, about 4 seconds, instead of checking once.
  for (int i = 0; i < 200 && fake_.ClientsGone() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_.ClientsGone(), 1);
}

// Follows one route through create, replace, update and delete, checking after the changes that
// the running gateway follows the table without a restart. The task type is stored trimmed, and a
// missing model_alias takes its value.
TEST_F(HandlerTest, RouteAdministration) {
  Json b = {{"task_type", "  nlq "}, {"fallback_order", "fake"}, {"cost_limit_cents", 7}};
  auto a = Call("POST", "/llm/routes", b, "boss", "admin");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["created"], true);
  EXPECT_EQ(a.body["route"]["task_type"], "nlq");
  EXPECT_EQ(a.body["route"]["model_alias"], "nlq");
  auto id = a.body["route"]["id"].get<uint64_t>();
  EXPECT_GT(id, 0u);
  EXPECT_EQ(gw_->Route("nlq"), std::vector<std::string>{"fake"});
  EXPECT_EQ(gw_->RouteCostLimit("nlq"), 7);

  // Posting an existing task type replaces that row: 200 instead of 201, and the same id.
  b = {{"task_type", "nlq"}, {"fallback_order", "local_rule"}, {"enabled", false}};
  a = Call("POST", "/llm/routes", b, "boss", "admin");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["created"], false);
  EXPECT_EQ(a.body["route"]["id"], id);
  EXPECT_EQ(a.body["route"]["fallback_order"], "local_rule");
  EXPECT_EQ(a.body["route"]["enabled"], false);
  // A disabled route counts as absent, so the task gets the order used for an empty task type.
  EXPECT_EQ(gw_->Route("nlq"), gw_->Route(""));

  EXPECT_EQ(Call("POST", "/llm/routes", {{"task_type", "x"}, {"cost_limit_cents", -1}}, "b", "admin").body["message"],
            "预算限额（cost_limit_cents）不能为负");
  // A blank name is refused because the check applies to the trimmed text.
  EXPECT_EQ(Call("POST", "/llm/routes", {{"task_type", " "}}, "b", "admin").body["message"],
            "任务类型（task_type）不能为空");
  std::string path = "/llm/routes/" + std::to_string(id);
  a = Call("PUT", path, Json::object(), "b", "admin");
  EXPECT_EQ(a.status, 200);
  a = Call("PUT", path, {{"cost_limit_cents", -1}, {"enabled", true}}, "b", "admin");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["route"]["cost_limit_cents"], -1);
  auto list = Call("GET", "/llm/routes", nullptr, "b", "admin");
  // One row confirms that the second POST did not insert another.
  EXPECT_EQ(list.body["routes"].size(), 1u);
  EXPECT_EQ(list.body["budget"]["enabled"], false);

  // Zero parses as a number but is no valid id, so it gets 400 like "x"; a well-formed id without
  // a row gets 404 below.
  for (auto bad : {"0", "x"}) {
    a = Call("DELETE", std::string("/llm/routes/") + bad, nullptr, "b", "admin");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["message"], "无效的路由 ID");
  }
  EXPECT_EQ(Call("DELETE", "/llm/routes/999", nullptr, "b", "admin").status, 404);
  a = Call("DELETE", path, nullptr, "b", "admin");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["deleted"], id);
  EXPECT_EQ(gw_->RouteCostLimit("nlq"), 0);
}

TEST_F(HandlerTest, ProviderAdministrationNeverEchoesKeys) {
  Json b = {{"name", " extra "}, {"base_url", fake_.BaseURL()}, {"api_key", "sk-secret-1"}, {"default_model", "m2"},
            {"weight", 0}};
  auto a = Call("POST", "/llm/providers", b, "boss", "admin");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["provider"]["name"], "extra");
  EXPECT_EQ(a.body["provider"]["kind"], "openai_compatible");
  // Neither the plain key nor its stored ciphertext may appear in the answer, so both are searched
  // for in the raw text.
  EXPECT_EQ(a.raw.find("sk-secret"), std::string::npos);
  EXPECT_FALSE(a.body["provider"].contains("api_key_encrypted"));
  auto stored = repo_->GetProviderByName(ctx::Background(), "extra");
  ASSERT_TRUE(stored);
  EXPECT_EQ(a.raw.find(stored->APIKeyEncrypted), std::string::npos);
  EXPECT_EQ(vantri::testing::Must(crypto::DecryptSecret(stored->APIKeyEncrypted, key_)), "sk-secret-1");
  ASSERT_TRUE(gw_->Provider("extra"));  // picked up by the re-synchronisation

  // Names are compared after trimming, so the trailing spaces do not make this a new provider.
  a = Call("POST", "/llm/providers", {{"name", "extra  "}}, "boss", "admin");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["message"], "Provider 名称已存在：extra");
  // Weight 0 was accepted above; the refusal starts below zero.
  EXPECT_EQ(Call("POST", "/llm/providers", {{"name", "w"}, {"weight", -1}}, "b", "admin").status, 400);
  EXPECT_EQ(Call("POST", "/llm/providers", {{"name", "c"}, {"cost_per_1k", -1}}, "b", "admin").status, 400);

  // A provider without key is stored but not taken up until a key is set.
  a = Call("POST", "/llm/providers", {{"name", "later"}, {"base_url", fake_.BaseURL()}}, "b", "admin");
  ASSERT_EQ(a.status, 201);
  EXPECT_FALSE(gw_->Provider("later"));
  std::string path = "/llm/providers/" + std::to_string(a.body["provider"]["id"].get<uint64_t>());
  a = Call("PUT", path, {{"api_key", "sk-secret-2"}}, "b", "admin");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.raw.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(gw_->Provider("later"));
  // An empty api_key means "keep the current one": the stored ciphertext must be unchanged
  // although the description in the same request is updated.
  auto before = vantri::testing::Must(repo_->GetProviderByName(ctx::Background(), "later")).APIKeyEncrypted;
  a = Call("PUT", path, {{"api_key", ""}, {"description", "d"}}, "b", "admin");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(vantri::testing::Must(repo_->GetProviderByName(ctx::Background(), "later")).APIKeyEncrypted, before);
  EXPECT_EQ(Call("PUT", "/llm/providers/x", Json::object(), "b", "admin").body["message"], "无效的 Provider ID");
  EXPECT_EQ(Call("PUT", "/llm/providers/999", Json::object(), "b", "admin").status, 404);
}

// Uses valid ids and bodies, so the missing repository is the only reason for the 503. Listing
// routes has a longer message than creating one, though both share an error code.
TEST(HandlerUnavailable, MissingRepositoryAnswers503) {
  auto gw = NewGateway({});
  auto h = NewHandler(gw, nullptr, db::Database(), {});
  http::Router router;
  auto& api = router.Group("/api/v1");
  h->RegisterRoutes(api, api);
  http::Server server(router, {.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server.Start());
  http::Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/v1/llm";
  struct Case {
    std::string method, path, code, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"GET", "/routes", "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置（repo 缺失）"},
           {"POST", "/routes", "LLM_ROUTE_MGMT_UNAVAILABLE", "LLM 路由管理未配置"},
           {"PUT", "/providers/1", "LLM_PROVIDER_MGMT_UNAVAILABLE", "LLM Provider 管理未配置"},
       }) {
    auto res = client.Do(ctx::Background(), http::Request::JSON(tc.method, base + tc.path, Json::object()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    auto j = *res->JSON();
    EXPECT_EQ(j["error_code"], tc.code);
    EXPECT_EQ(j["message"], tc.message);
  }
  server.Stop();
}

}  // namespace
}  // namespace vantri::llm
