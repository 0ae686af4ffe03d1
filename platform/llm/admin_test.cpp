// Route and provider updates racing other administrators.
#include <gtest/gtest.h>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/llm/handlers.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

// Runs the real handler behind an HTTP server on a test database, so that the races pass through
// routing, handler and storage together. The tests change settings over HTTP and check the stored
// rows through the repository or the database.
class AdminRaceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate<model::LlmRoute>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::LlmProvider>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx, db));
    gw = NewGateway({.DB = db, .MasterKey = key});
    repo = std::make_shared<repository::LlmGatewayRepository>(db);
    handler = NewHandler(gw, repo, db, key);
    auto& api = router.Group("/api");
    handler->RegisterRoutes(api, api.Group(""));
    // Port 0 lets the system pick a free port; Call asks the server for the one it got. The routes
    // are registered on the router before the server is created from it.
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no server. It is
    // stopped before the base class tears down.
    if (server) server->Stop();
    DialectTest::TearDown();
  }
  struct Answer {
    int status = 0;
    Json body;
  };
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // A client of its own for each call, so calls made at the same time share none.
    http::Client client;
    auto req = http::Request::JSON(method, "http://127.0.0.1:" + std::to_string(server->Port()) + "/api" + path, body,
                                   {});
    auto res = client.Do(ctx, req);
    EXPECT_TRUE(res) << method << " " << path;
    // The status stays 0 here, which no test accepts, so a failed connection also shows up in the
    // checks that follow.
    if (!res) return {};
    // Parsing with exceptions off gives a discarded value for a body that is no JSON; it is turned
    // into null.
    Json j = Json::parse(res->body, nullptr, false);
    return {res->status, j.is_discarded() ? Json() : j};
  }
  uint64_t NewRoute(const std::string& task) {
    // The starting fallback order differs from the "fake" that the race writes, so a lost update
    // would be visible.
    auto a = Call("POST", "/llm/routes", {{"task_type", task}, {"fallback_order", "local_rule"}});
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["route"].value("id", uint64_t{0});
  }
  uint64_t NewProvider(const std::string& name) {
    auto a = Call("POST", "/llm/providers", {{"name", name}, {"base_url", "http://127.0.0.1:1"}, {"api_key", "sk-1"}});
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["provider"].value("id", uint64_t{0});
  }
  model::LlmProvider Provider(uint64_t id) { return vantri::testing::Must(repo->GetProviderByID(ctx, id)); }
  std::string StoredKey(uint64_t id) {
    // Decrypts the stored text, so tests compare the key itself and not its encrypted form.
    return vantri::testing::Must(crypto::DecryptSecret(Provider(id).APIKeyEncrypted, key));
  }

  std::vector<uint8_t> key = crypto::DeriveMasterKey("secret");
  std::shared_ptr<Gateway> gw;
  std::shared_ptr<repository::LlmGatewayRepository> repo;
  std::shared_ptr<Handler> handler;
  http::Router router;
  // Declared after the router and the handler, so it is destroyed before them.
  std::optional<http::Server> server;
};

// Administrators changing different settings of one route at once each
// keep their change.
TEST_P(AdminRaceTest, RouteUpdatesAtOnceKeepEveryChange) {
  // Several rounds, each on a fresh route, because the order in which the requests overlap can
  // differ from run to run.
  for (int round = 0; round < 6; ++round) {
    const uint64_t id = NewRoute("task" + std::to_string(round));
    const std::string path = "/llm/routes/" + std::to_string(id);
    // Each body names a different column. If an update wrote its whole loaded row, the last one to
    // finish would put back old values: {"enabled":false} would reset the cost limit of 70 set by
    // its neighbour.
    const std::vector<Json> bodies = {{{"cost_limit_cents", 70}},
                                      {{"fallback_order", "fake"}},
                                      {{"provider_order", "p1,p2"}},
                                      {{"enabled", false}},
                                      {{"description", "d"}}};
    // Sized beforehand, with one element for each request, so the parallel calls write to separate
    // places and need no lock.
    std::vector<int> status(bodies.size());
    vantri::testing::AtOnce(static_cast<int>(bodies.size()),
                            [&](int i) { status[i] = Call("PUT", path, bodies[i]).status; });
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(status[i], 200) << bodies[i].dump();
    const auto r = vantri::testing::Must(repo->GetRouteByID(ctx, id));
    EXPECT_EQ(r.CostLimitCents, 70) << round;
    EXPECT_EQ(r.FallbackOrder, "fake") << round;
    EXPECT_EQ(r.ProviderOrder, "p1,p2") << round;
    EXPECT_FALSE(r.Enabled) << round;
    EXPECT_EQ(r.Description, "d") << round;
  }
}

// One administrator's key rotation is not undone by another's change of
// another setting.
TEST_P(AdminRaceTest, ProviderUpdatesAtOnceKeepEveryChange) {
  for (int round = 0; round < 6; ++round) {
    const uint64_t id = NewProvider("p" + std::to_string(round));
    const std::string path = "/llm/providers/" + std::to_string(id);
    // The key rotation takes the encryption path, while the other five bodies must leave the
    // encrypted column alone.
    const std::vector<Json> bodies = {{{"api_key", "sk-rotated"}}, {{"weight", 5}},     {{"priority", 3}},
                                      {{"description", "d"}},      {{"is_active", false}}, {{"default_model", "m9"}}};
    std::vector<int> status(bodies.size());
    vantri::testing::AtOnce(static_cast<int>(bodies.size()),
                            [&](int i) { status[i] = Call("PUT", path, bodies[i]).status; });
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(status[i], 200) << bodies[i].dump();
    const auto p = Provider(id);
    EXPECT_EQ(StoredKey(id), "sk-rotated") << round;
    EXPECT_EQ(p.Weight, 5) << round;
    EXPECT_EQ(p.Priority, 3) << round;
    EXPECT_EQ(p.Description, "d") << round;
    EXPECT_FALSE(p.IsActive) << round;
    EXPECT_EQ(p.DefaultModel, "m9") << round;
  }
}

// A route or provider deleted while updates run stays deleted; each update
// answers 200 (before the deletion) or 404.
TEST_P(AdminRaceTest, UpdatesRacingADeletionLeaveItDeleted) {
  // What differs between the two kinds: how to create a row, remove it and count what is left.
  // Routes are removed over HTTP, providers directly in the table.
  struct Case {
    std::string kind;
    std::function<uint64_t(int)> create;
    std::function<void(uint64_t)> remove;
    std::function<int64_t(uint64_t)> count;
  };
  const std::vector<Case> cases = {
      {"routes", [&](int i) { return NewRoute("gone" + std::to_string(i)); },
       [&](uint64_t id) { EXPECT_EQ(Call("DELETE", "/llm/routes/" + std::to_string(id)).status, 200); },
       [&](uint64_t id) { return vantri::testing::Must(db::Count<model::LlmRoute>(ctx, db, "id = ?", {id})); }},
      {"providers", [&](int i) { return NewProvider("gone" + std::to_string(i)); },
       [&](uint64_t id) { EXPECT_TRUE(db::Delete<model::LlmProvider>(ctx, db, "id = ?", {id})); },
       [&](uint64_t id) { return vantri::testing::Must(db::Count<model::LlmProvider>(ctx, db, "id = ?", {id})); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 8; ++round) {
      const uint64_t id = c.create(round);
      const std::string path = "/llm/" + c.kind + "/" + std::to_string(id);
      // Six places for the six updates; the seventh task below is the deletion and must not write
      // here.
      std::vector<int> status(6);
      vantri::testing::AtOnce(7, [&](int i) {
        if (i == 6) c.remove(id);
        else status[i] = Call("PUT", path, {{"description", std::to_string(i)}}).status;
      });
      // Whether an update comes before or after the deletion is open, so both answers are right. A
      // 500 would mean that a vanished row was treated as a failure.
      for (int s : status) EXPECT_TRUE(s == 200 || s == 404) << c.kind << " " << s;
      // Catches an update that would insert the row again after its deletion.
      EXPECT_EQ(c.count(id), 0) << c.kind << " " << round;
    }
  }
}

// The stored key stays when an update sends none, an empty one or the mask.
TEST_P(AdminRaceTest, AnUpdateWithoutANewKeyKeepsTheStoredKey) {
  const uint64_t id = NewProvider("p");
  const std::string path = "/llm/providers/" + std::to_string(id);
  // The empty and the masked key name no column, so these updates reach WriteColumns with an empty
  // list and must still answer 200.
  for (const Json& body : {Json{{"description", "a"}}, Json{{"api_key", ""}}, Json{{"api_key", "****"}}}) {
    auto a = Call("PUT", path, body);
    EXPECT_EQ(a.status, 200) << body.dump();
    // The provider was created with "sk-1", so finding "sk-" would mean that the answer shows the
    // plain key.
    EXPECT_EQ(a.body["provider"].dump().find("sk-"), std::string::npos);
    EXPECT_EQ(StoredKey(id), "sk-1") << body.dump();
  }
  // No row has the id 999, so these end at the handler's first lookup, whereas the race above can
  // also reach the 404 that follows the write.
  EXPECT_EQ(Call("PUT", "/llm/providers/999", {{"description", "x"}}).status, 404);
  EXPECT_EQ(Call("PUT", "/llm/routes/999", {{"description", "x"}}).status, 404);
}

// Tests written with TEST_P need an instantiation to run; this one supplies the dialects.
VT_INSTANTIATE_DIALECTS(AdminRaceTest);

}  // namespace
}  // namespace vantri::llm
