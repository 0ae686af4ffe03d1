// GET "/ws" through the real server: the stored-account token rule, the
// alert bridge and the subscription check.
#include <thread>

#include "platform/http/ws_client.h"
#include "products/brennic/collab/hub.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/server/handler_testing.h"
#include "products/brennic/server/ws_wiring.h"

namespace vantri::brennic::server {
namespace {

using namespace std::chrono_literals;

// Runs against the server of ServerTest, with real websocket connections beside the HTTP calls.
class WsRoutesTest : public testing::ServerTest {
 protected:
  std::string WsURL(const std::string& token) const {
    return "ws://" + BaseURL().substr(7) + "/api/v1/ws?token=" + token;
  }
  // Polls for about two seconds (400 waits of 5 ms). The predicate is asked once more after the
  // loop, so it must still hold when asked again after its first success.
  template <class Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  }
};

TEST(WsSubscribeCheckTest, APositiveDecimalIdOfAnAccessibleProject) {
  auto check = wsSubscribeCheck(
      [](const ctx::Context&, uint64_t project, const std::string& user) { return project == 12 && user == "u1"; });
  const ctx::Context c = ctx::Background();
  struct Case {
    const char* project;
    bool want;
  };
  // "012" must read as decimal 12, not as octal. The last id is 2^64 + 12: a parser that wrapped
  // around would turn it into 12 and admit the user, so it has to be refused as an overflow.
  for (const Case& tc : {Case{"12", true}, Case{" 12\t", true}, Case{"012", true}, Case{"13", false},
                         Case{"0", false}, Case{"-12", false}, Case{"12a", false}, Case{"", false},
                         Case{"18446744073709551628", false}})
    EXPECT_EQ(check(c, "u1", tc.project), tc.want) << tc.project;
  EXPECT_FALSE(check(c, "u2", "12"));
  // A null rule must refuse and not be called, since calling an empty std::function throws.
  EXPECT_FALSE(wsSubscribeCheck(nullptr)(c, "u1", "12"));
}

TEST_F(WsRoutesTest, StoredAccountsConnectAndAlertsReachEveryConnection) {
  auto bad = Call("GET", "/api/v1/ws?token=" + user_token + "x");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"code":"AUTH_ERROR","error":"invalid token"})");

  auto ana = http::DialWebSocket(WsURL(user_token));
  ASSERT_TRUE(ana) << ErrorText(ana.error());
  auto admin = http::DialWebSocket(WsURL(admin_token));
  ASSERT_TRUE(admin) << ErrorText(admin.error());
  // Both connections must be in the hub before the alert is published, or the broadcast could miss
  // one of them.
  ASSERT_TRUE(Eventually([&] { return server->wsHub->ClientCount() == 2; }));

  // No membership rule is installed yet: subscriptions are refused.
  ASSERT_TRUE((*ana)->WriteText(R"({"type":"subscribe","project_id":"1"})", 5s));
  // Waiting for the log line shows that the frame was handled. Without it the count of zero below
  // would also hold while the request was still on its way.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : log_sink->Lines())
      if (line.find("WebSocket 订阅被拒绝") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(server->wsHub->ProjectClientCount("1"), 0u);

  ASSERT_TRUE(server->eventBus->Publish(
      c, {.Topic = "alert.created", .Type = "alert.created", .Payload = Json{{"alert_id", 4}, {"level", "高"}}}));
  // Neither connection is subscribed to a project, yet both get the alert. It is also the first
  // frame Ana reads, so her refused subscription sent her none before it.
  for (auto* conn : {&*ana, &*admin}) {
    auto msg = (*conn)->Read(5s);
    ASSERT_TRUE(msg) << ErrorText(msg.error());
    EXPECT_EQ(msg->data, R"({"data":{"alert_id":4,"level":"高"},"type":"alert"})");
  }
  (*ana)->Close();
  EXPECT_TRUE(Eventually([&] { return server->wsHub->ClientCount() == 1; }));
}

// A member removed from a project hears nothing of it afterwards, on a
// connection subscribed while he was one; the owner's goes on.
TEST_F(WsRoutesTest, ARemovedMemberHearsNoMoreOfTheProject) {
  const std::string ana = Call("GET", "/api/v1/auth/me", "", user_token).json["data"].value("user_id", "");
  auto made = Call("POST", "/api/v1/collab/projects", R"({"name":"华辰案"})", admin_token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string project = std::to_string(made.json["data"]["id"].get<uint64_t>());
  const std::string base = "/api/v1/collab/projects/" + project;
  ASSERT_EQ(Call("POST", base + "/members", Json{{"user_id", ana}, {"role", "viewer"}}.dump(), admin_token).status, 201);

  auto owner = http::DialWebSocket(WsURL(admin_token));
  auto member = http::DialWebSocket(WsURL(user_token));
  ASSERT_TRUE(owner && member);
  for (auto* conn : {&*owner, &*member})
    ASSERT_TRUE((*conn)->WriteText(R"({"type":"subscribe","project_id":")" + project + R"("})", 5s));
  // The removal below proves something only when both subscriptions are in place first.
  ASSERT_TRUE(Eventually([&] { return server->wsHub->ProjectClientCount(project) == 2; }));

  ASSERT_EQ(Call("DELETE", base + "/members/" + ana, "", admin_token).status, 200);
  // Checked without polling: the subscription must be gone by the time the DELETE has answered.
  EXPECT_EQ(server->wsHub->ProjectClientCount(project), 1u);
  ASSERT_EQ(Call("POST", base + "/tasks", R"({"title":"核查账户"})", admin_token).status, 201);
  // The alert goes to every connection and so marks the end of the project's frames: if it is the
  // first thing the member reads, nothing of the project reached him before it.
  ASSERT_TRUE(server->eventBus->Publish(
      c, {.Topic = "alert.created", .Type = "alert.created", .Payload = Json{{"alert_id", 4}}}));

  // Frames keep their order on a connection: the owner's two activities
  // come before the alert, the removed member gets the alert alone.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto msg = (*owner)->Read(5s);
    ASSERT_TRUE(msg) << ErrorText(msg.error());
    seen.push_back(json::Parse(msg->data).value().value("type", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"activity", "activity", "alert"}));
  auto msg = (*member)->Read(5s);
  ASSERT_TRUE(msg) << ErrorText(msg.error());
  EXPECT_EQ(msg->data, R"({"data":{"alert_id":4},"type":"alert"})");
}

}  // namespace
}  // namespace vantri::brennic::server
