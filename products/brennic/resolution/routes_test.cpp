#include "products/brennic/resolution/routes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "products/brennic/resolution/test_support.h"

namespace vantri::brennic::resolution {
namespace {

using testing::Entity;

// Events as the bus would receive them.
class RecordingBus final : public fusion::EventPublisher {
 public:
  Status Publish(const ctx::Context&, const fusion::Event& e) override {
    // Handlers may publish from the server's threads, hence the lock; the tests read events once
    // Call has returned.
    std::lock_guard lock(mu);
    events.push_back(e);
    return {};
  }
  std::mutex mu;
  std::vector<fusion::Event> events;
};

// A status of 0 means no response arrived; json is null when the response body does not parse.
struct Reply {
  int status = 0;
  Json json;
};

// The routes on a router of their own, the caller "u1" signed in.
class RoutesTest : public testing::ResolutionTest {
 protected:
  void SetUp() override {
    ResolutionTest::SetUp();
    router_ = std::make_unique<http::Router>();
    // Plays the part of sign-in: the user ID set here is what the handlers read back, and the
    // tests expect it as created_by and ReviewerID.
    auto& api = router_->Group("/api/v1", {[](http::Context& c) { c.Set(std::string(ctx::kUserID), std::string("u1")); }});
    RouteOptions options;
    options.guard = [this](std::string resource, std::string action) -> http::Handler {
      // The outer function runs at registration and the inner one on each request, so guarded
      // lists requests and not routes.
      return [this, resource, action](http::Context& c) {
        std::lock_guard lock(mu_);
        guarded.push_back(c.Method() + " " + resource + " " + action);
        if (deny) c.AbortWithJSON(403, Json{{"code", "ABAC_DENIED"}});
      };
    };
    options.events = bus;
    RegisterRoutes(api, resolver, std::move(options));
    // Port 0 lets the system pick a free port, which Call asks the server for. The routes are
    // registered before the server starts.
    server_.emplace(*router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server stops before the base fixture is torn down, because its handlers use the resolver
    // and this object.
    if (server_) (void)server_->Stop();
    ResolutionTest::TearDown();
  }

  // The path is relative to the resolution group and starts with a slash, as in "/jobs/1/run".
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req{.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/resolution" + path};
    req.body = body;
    auto res = http::Client().Do(c, req);
    EXPECT_TRUE(res);
    if (!res) return {};
    Reply r{res->status, nullptr};
    if (auto j = res->JSON()) r.json = *j;
    return r;
  }

  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::vector<std::string> guarded;
  bool deny = false;

 private:
  std::mutex mu_;
  // Declared before server_, which refers to it, so that the server is destroyed first.
  std::unique_ptr<http::Router> router_;
  std::optional<http::Server> server_;
};

// None of these jobs or reviews needs to exist: a denial comes before any lookup, so the answer is
// 403 and not a missing-record error.
TEST_F(RoutesTest, WritesPassTheirAccessCheckFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"/jobs", "POST resolution.job execute:write"},
      {"/jobs/1/run", "POST resolution.job execute:run"},
      {"/reviews/1/confirm", "POST resolution.review execute:write"},
      {"/reviews/1/reject", "POST resolution.review execute:write"},
      {"/reviews/x:1/split", "POST resolution.review execute:review"},
  };
  deny = true;
  for (const auto& [path, want] : cases) {
    guarded.clear();
    EXPECT_EQ(Call("POST", path, "{}").status, 403) << path;
    // Exact equality also proves that the check ran once, with no second entry for the same
    // request.
    EXPECT_EQ(guarded, std::vector<std::string>{want}) << path;
  }
  // deny is still true here, so a status of 200 shows that the two reads do not consult the guard.
  guarded.clear();
  EXPECT_EQ(Call("GET", "/jobs").status, 200);
  EXPECT_EQ(Call("GET", "/reviews").status, 200);
  EXPECT_TRUE(guarded.empty());
}

TEST_F(RoutesTest, CreateIsStrictAndRecordsTheCaller) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // A null error means that only the status is compared. Bodies that cannot be decoded or
  // converted give 400, while a well-formed body with an empty name gives 422.
  const Case refused[] = {
      {R"({"name":"j","entity_type":"person","extra":1})", 400, "invalid JSON body: json: unknown field \"extra\""},
      {R"({"name":"j","entity_type":"person","thresholds":{"accept":0.9,"low":0.1}})", 400,
       "invalid JSON body: json: unknown field \"low\""},
      {R"({"name":"j","entity_type":"person","source_ids":[-1]})", 400, nullptr},
      {R"({"name":"","entity_type":"person"})", 422, "解析作业 name 不能为空"},
      {"not json", 400, nullptr},
  };
  for (const auto& t : refused) {
    auto r = Call("POST", "/jobs", t.body);
    EXPECT_EQ(r.status, t.status) << t.body;
    if (t.error) {
      EXPECT_EQ(r.json["error"], t.error) << t.body;
    }
  }
  // The body names another creator on purpose; the created job must carry the signed-in caller
  // instead.
  auto made = Call("POST", "/jobs", R"({"name":"people","entity_type":"person","created_by":"mallory",
                                       "source_ids":[1,2],"thresholds":{"accept":0.95,"candidate":0.6}})");
  ASSERT_EQ(made.status, 201) << made.json.dump();
  EXPECT_EQ(made.json["data"]["created_by"], "u1");
  EXPECT_EQ(made.json["data"]["source_ids"], Json({1, 2}));
  EXPECT_EQ(made.json["data"]["config"], (Json{{"enable_ai", false}, {"thresholds", {{"accept", 0.95}, {"candidate", 0.6}}}}));
  EXPECT_EQ(made.json["data"]["status"], "pending");
  // "abc" fails while the ID is parsed, whereas 77 is a valid number that reaches the resolver and
  // finds no job.
  EXPECT_EQ(Call("GET", "/jobs/abc").json["error"], "invalid id: abc");
  EXPECT_EQ(Call("GET", "/jobs/77/stats").json["code"], "BRENNIC_RESOLUTION_JOB_NOT_FOUND");
}

TEST_F(RoutesTest, RunAnswersTheJobAndItsPairs) {
  // The second label has the initials "zs", so both entities fall into bucket Z and the rule layer
  // scores them 0.85. That is enough for review but not for an automatic merge, hence one pending
  // pair and no cluster.
  Add({.external_id = "p1", .props = {{"label", "zs"}}});
  Add({.external_id = "p2", .props = {{"label", "张山"}}});
  const uint64_t id = NewJob({}).ID;
  auto run = Call("POST", "/jobs/" + std::to_string(id) + "/run");
  ASSERT_EQ(run.status, 200) << run.json.dump();
  EXPECT_EQ(run.json["data"]["status"], "completed");
  EXPECT_EQ(run.json["data"]["pending_review"], 1);
  auto pairs = Call("GET", "/jobs/" + std::to_string(id) + "/pairs?status=review");
  ASSERT_EQ(pairs.json["data"].size(), 1u);
  EXPECT_EQ(pairs.json["data"][0]["layer"], "rule");
  EXPECT_TRUE(Call("GET", "/jobs/" + std::to_string(id) + "/pairs?status=auto_merged").json["data"].empty());
  auto stats = Call("GET", "/jobs/" + std::to_string(id) + "/stats");
  EXPECT_EQ(stats.json["data"], (Json{{"total_candidates", 2}, {"matched_pairs", 1}, {"auto_merged", 0},
                                      {"pending_review", 1}, {"rejected", 0}, {"ai_decided", 0}, {"clusters", 0}}));
  // The review queue takes no job ID, and the run's one pending pair shows up in it.
  EXPECT_EQ(Call("GET", "/reviews").json["data"].size(), 1u);
}

TEST_F(RoutesTest, ConfirmPublishesItsEventsInOrder) {
  const uint64_t a = Add({.external_id = "a"}), b = Add({.external_id = "b"});
  // One pair belongs to job 7, one to no job and one is rejected, which covers both payload shapes
  // and the action that publishes nothing.
  auto with_job = AddPair(a, b, "review", "待审", 7);
  auto without_job = AddPair(a, Add({.external_id = "c"}), "review", "待审", 0);
  auto rejected = AddPair(a, b);
  // A body that does not decode counts as none.
  auto r = Call("POST", "/reviews/" + std::to_string(with_job.ID) + "/confirm", "{not json");
  ASSERT_EQ(r.status, 200) << r.json.dump();
  EXPECT_EQ(r.json["data"], (Json{{"confirmed", true}, {"pair_id", with_job.ID}}));
  ASSERT_EQ(Call("POST", "/reviews/" + std::to_string(without_job.ID) + "/confirm").status, 200);
  EXPECT_EQ(Call("POST", "/reviews/" + std::to_string(rejected.ID) + "/reject", R"({"reason":"no"})").json["data"],
            (Json{{"rejected", true}, {"pair_id", rejected.ID}}));

  // Two confirms give two events each and the reject gives none, so four in all.
  ASSERT_EQ(bus->events.size(), 4u);
  const auto& e = bus->events;
  EXPECT_EQ(e[0].Topic, "resolution.job.completed");
  EXPECT_EQ(e[0].Source, "resolution");
  EXPECT_EQ(e[0].Payload, (Json{{"pair_id", with_job.ID}, {"status", "manual_merged"}, {"job_id", 7}}));
  EXPECT_EQ(e[1].Topic, "entity.merged");
  EXPECT_EQ(e[1].Payload, (Json{{"pair_id", with_job.ID}, {"entity_a_id", a}, {"entity_b_id", b}}));
  // Without a job the payload has no "job_id" member at all.
  EXPECT_EQ(e[2].Payload, (Json{{"pair_id", without_job.ID}, {"status", "manual_merged"}}));
  EXPECT_EQ(e[3].Topic, "entity.merged");
  auto pair = resolver->GetPair(c, with_job.ID);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ReviewerID, "u1");
  // The confirm request held no readable reason, so this text did not come from it.
  EXPECT_EQ(pair->Reason, "R");
}

TEST_F(RoutesTest, SplitTakesTheBodyOrThePathNode) {
  // Both nodes start out marked as merged, the state a split requires.
  for (const char* id : {"resolved:person:e17", "other"})
    ASSERT_TRUE(store->UpsertNode(c, {.ID = id, .Type = "person", .Properties = {{"merged", true}}}));
  auto by_path = Call("POST", "/reviews/resolved:person:e17/split");
  ASSERT_EQ(by_path.status, 200) << by_path.json.dump();
  EXPECT_EQ(by_path.json["data"], (Json{{"split", true}, {"entity_id", "resolved:person:e17"}}));
  // No node is called "ignored", so success here shows that the body's ID wins over the path.
  auto by_body = Call("POST", "/reviews/ignored/split", R"({"entity_id":"other"})");
  EXPECT_EQ(by_body.json["data"]["entity_id"], "other");
  // The previous call has already split this node, so a second split is refused.
  EXPECT_EQ(Call("POST", "/reviews/other/split").json["code"], "BRENNIC_RESOLUTION_NOT_MERGED");
  EXPECT_TRUE(bus->events.empty());
}

}  // namespace
}  // namespace vantri::brennic::resolution
