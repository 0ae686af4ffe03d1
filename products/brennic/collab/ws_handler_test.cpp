/*
 * Drives the endpoint on a loopback server, with plain HTTP requests for the handshake rules and a
 * WebSocket client for messages and closing. SetUp builds the hub and handler, but each test calls
 * Start itself, so that it can first change the trusted proxies or the subscription check.
 * Outcomes are read from status codes, the hub's counts, pushed frames and the log sink that hub
 * and handler share. Frames are handled on other threads, so the tests poll with Eventually before
 * relying on a count or log line.
 */
#include "products/brennic/collab/ws_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/ws_client.h"
#include "platform/log/log.h"

namespace vantri::brennic::collab {
namespace {

using namespace std::chrono_literals;

// The endpoint on a real server: the token "good" is user "u1"; the
// subscription check admits project "7" only.
class WsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = NewHub(log::Logger(sink));
    handler = NewHandler(hub, log::Logger(sink), [](const std::string& token) -> Result<std::string> {
      if (token == "good") return std::string("u1");
      return Fail(NewError("invalid token"));
    });
    handler->SetCanSubscribe([](const ctx::Context& c, const std::string& user, const std::string& project) {
      // Also refuses once the context is done, so a check that starts after its deadline does not
      // admit the user.
      return user == "u1" && project == "7" && !c.Done();
    });
  }
  void Start() {
    handler->RegisterRoutes(router.Group("/api/v1"));
    // Port 0 lets the system pick a free port, so Base() gives a usable address only after Start.
    server = std::make_unique<http::Server>(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    if (server) (void)server->Stop();
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  http::Response Get(const std::string& query, http::Headers headers = {}) {
    http::Request req{.method = "GET", .url = "http://" + Base() + "/api/v1/ws" + query, .headers = std::move(headers)};
    auto res = http::Client().Do(ctx::Background(), req);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed
    // request the caller gets an empty response.
    EXPECT_TRUE(res) << ErrorText(res.error());
    return res ? *res : http::Response{};
  }
  template <class Pred>
  static bool Eventually(Pred pred) {
    // Waits 400 times 5 ms, so about two seconds at least, before one last try decides.
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Handler> handler;
  http::Router router;
  // Declared last and so destroyed first, ahead of the router and the handler whose callbacks it
  // runs.
  std::unique_ptr<http::Server> server;
};

// Past the token and origin checks, a request that is no upgrade gets 400.
TEST_F(WsHandlerTest, HandshakeTokenAndOriginRules) {
  Start();
  // The own-origin cases need the real port, so the table is built after Start.
  const std::string self = "http://" + Base();
  struct Case {
    const char* name;
    std::string query;
    http::Headers headers;
    int want;
  };
  // A 400 therefore means that both checks passed. "%20good%09" is trimmed to "good" and passes,
  // while "Bearer  good" keeps its second blank, becomes " good" and gets 401. "bearer good" lacks
  // the exact prefix, so the whole header is taken as the token.
  const std::vector<Case> cases = {
      {"no token", "", {}, 401},
      {"bad query token", "?token=bad", {}, 401},
      {"query token with blanks", "?token=%20good%09", {}, 400},
      {"bearer header", "", {{"Authorization", "Bearer good"}}, 400},
      {"bare header", "", {{"Authorization", "good"}}, 400},
      {"lower-case bearer", "", {{"Authorization", "bearer good"}}, 401},
      {"bearer header is not trimmed", "", {{"Authorization", "Bearer  good"}}, 401},
      {"query before header", "?token=bad", {{"Authorization", "Bearer good"}}, 401},
      {"foreign origin", "?token=good", {{"Origin", "http://evil.example"}}, 403},
      {"bad token before origin", "?token=bad", {{"Origin", "http://evil.example"}}, 401},
      {"own origin", "?token=good", {{"Origin", self}}, 400},
      {"own origin in capitals with a path", "?token=good", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(server->Port()) + "/x"}}, 400},
      {"origin without a scheme", "?token=good", {{"Origin", Base()}}, 403},
      // Loopback is a trusted proxy by default.
      {"forwarded host from a trusted proxy", "?token=good",
       {{"Origin", "https://app.example"}, {"X-Forwarded-Host", "APP.example"}}, 400},
  };
  for (const auto& tc : cases) {
    auto res = Get(tc.query, tc.headers);
    EXPECT_EQ(res.status, tc.want) << tc.name << ": " << res.body;
    if (tc.want == 401) {
      EXPECT_EQ(res.body, R"({"code":"AUTH_ERROR","error":"invalid token"})") << tc.name;
      EXPECT_EQ(res.body.size(), 45u);
      EXPECT_EQ(res.Header("Content-Type"), "application/json") << tc.name;
    }
  }
}

TEST_F(WsHandlerTest, ForwardedHostCountsOnlyFromATrustedProxy) {
  // The empty list replaces the default that trusts loopback. The forwarded host then no longer
  // counts, and the origin matches neither it nor the Host header.
  router.SetTrustedProxies({});
  Start();
  auto res = Get("?token=good", {{"Origin", "https://app.example"}, {"X-Forwarded-Host", "app.example"}});
  EXPECT_EQ(res.status, 403) << res.body;
}

TEST_F(WsHandlerTest, SubscriptionsFollowTheCheckAndPushesArrive) {
  Start();
  auto conn = http::DialWebSocket("ws://" + Base() + "/api/v1/ws?token=good");
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }));
  // "8" reaches the check and is refused; the numeric 9 and "not json" fail to decode, and the
  // empty id is dropped before queueing. "7" goes last, so once it is subscribed the earlier
  // frames are settled and the counts below are final.
  for (const char* m : {R"({"type":"subscribe","project_id":"8"})", R"({"type":"subscribe","project_id":9})",
                        "not json", R"({"type":"subscribe","project_id":""})", R"({"type":"subscribe","project_id":"7"})"})
    ASSERT_TRUE((*conn)->WriteText(m, 5s));
  ASSERT_TRUE(Eventually([&] { return hub->ProjectClientCount("7") == 1; }));
  EXPECT_EQ(hub->ProjectClientCount("8"), 0u);
  EXPECT_EQ(hub->ProjectClientCount("9"), 0u);
  size_t refused = 0;
  for (const auto& line : sink->Lines())
    if (line.find("WebSocket 订阅被拒绝") != std::string::npos) ++refused;
  EXPECT_EQ(refused, 1u);  // "8" only; the others were ignored

  // The number 7 here must reach the client that subscribed with the string "7".
  hub->SendToProject(7, "activity", Json{{"id", 1}});
  auto msg = (*conn)->Read(5s);
  ASSERT_TRUE(msg) << ErrorText(msg.error());
  EXPECT_EQ(msg->data, R"({"data":{"id":1},"type":"activity"})");

  ASSERT_TRUE((*conn)->WriteText(R"({"type":"unsubscribe","project_id":"7"})", 5s));
  ASSERT_TRUE(Eventually([&] { return hub->ProjectClientCount("7") == 0; }));
  // Unsubscribing ends the project's pushes but leaves the connection registered.
  EXPECT_EQ(hub->ClientCount(), 1u);
}

TEST_F(WsHandlerTest, AMessageOverTheLimitClosesAndUnregisters) {
  Start();
  auto conn = http::DialWebSocket("ws://" + Base() + "/api/v1/ws?token=good");
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  // Exactly 4096 blanks are within the limit; they are not JSON, so the frame is ignored. The
  // later frame of 4097 bytes is the one that closes the connection.
  ASSERT_TRUE((*conn)->WriteText(std::string(kWsReadLimit, ' '), 5s));
  ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }));
  ASSERT_TRUE((*conn)->WriteText(std::string(kWsReadLimit + 1, ' '), 5s));
  // The server sends nothing in reply to client frames, so this read ends by failing on the close.
  EXPECT_FALSE((*conn)->Read(5s));
  EXPECT_TRUE(Eventually([&] { return hub->ClientCount() == 0; }));
}

// The member is removed while his subscription is being checked: the check
// saw him still a member, the removal found nothing to drop. The
// subscription must not outlive the removal.
TEST_F(WsHandlerTest, ASubscriptionCheckedAsTheMemberIsRemovedDoesNotStay) {
  // Atomic because the check runs on the handler's pool threads.
  std::atomic<int> calls{0};
  // Replaces the check from SetUp, and does so before Start, while no request can be using it.
  handler->SetCanSubscribe([&](const ctx::Context&, const std::string& user, const std::string& project) {
    if (project != "7") return false;
    // fetch_add returns the old value: the first call for "7" sees 0 and goes on, the second sees
    // 1 and is refused.
    if (calls.fetch_add(1) > 0) return false;  // asked again: no longer a member
    // Runs inside the first check, after drain has read the removal count and before it
    // subscribes, which is the gap the second check covers.
    hub->MemberRemoved(7, user);               // commits while the first answer is on its way
    return true;
  });
  Start();
  auto conn = http::DialWebSocket("ws://" + Base() + "/api/v1/ws?token=good");
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == 1; }));
  ASSERT_TRUE((*conn)->WriteText(R"({"type":"subscribe","project_id":"7"})", 5s));
  // "8" is refused before the counter is touched, so it logs a line to wait for without using up a
  // call.
  ASSERT_TRUE((*conn)->WriteText(R"({"type":"subscribe","project_id":"8"})", 5s));
  // Messages are handled in order: once "8" is refused, "7" is settled.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : sink->Lines())
      if (line.find("WebSocket 订阅被拒绝") != std::string::npos && line.find("project_id=8") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(hub->ProjectClientCount("7"), 0u);
  // Sent ahead of the broadcast: had the subscription stayed, the activity frame would be read
  // first instead of the alert.
  hub->SendToProject(7, "activity", Json{{"id", 1}});
  hub->Broadcast(Frame("alert", Json{{"alert_id", 2}}));
  auto msg = (*conn)->Read(5s);
  ASSERT_TRUE(msg) << ErrorText(msg.error());
  EXPECT_EQ(msg->data, R"({"data":{"alert_id":2},"type":"alert"})");
}

}  // namespace
}  // namespace vantri::brennic::collab
