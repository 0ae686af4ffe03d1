#include "products/brennic/collab/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace vantri::brennic::collab {
namespace {

// A connection that keeps what it is sent; `refuse` makes it act as one
// over its queue bound.
class FakeConn final : public http::WebSocketConn {
 public:
  bool SendText(std::string data) override {
    if (refuse || closed) return false;
    sent.push_back(std::move(data));
    return true;
  }
  bool SendBinary(std::string) override { return false; }
  void Close(int, std::string) override { closed = true; }
  bool Closed() const override { return closed; }

  std::vector<std::string> sent;
  bool refuse = false;
  bool closed = false;
};

struct Peer {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Client> client;
  Peer(Hub& hub, const std::string& user) : client(std::make_shared<Client>(user, conn)) { hub.Register(client); }
};

TEST(HubTest, PushesReachTheirTargetsAsDataTypeFrames) {
  Hub hub;
  Peer a1(hub, "alice"), a2(hub, "alice"), b(hub, "bob");
  hub.Subscribe(a1.client, "12");
  hub.Subscribe(b.client, "012");  // only the decimal form "12" is addressed

  hub.SendToUser("alice", "notification", Json{{"id", 5}, {"title", "<x>"}});
  hub.SendToProject(12, "activity", Json{{"id", 9}});
  hub.Broadcast(Frame("alert", Json{{"alert_id", 3}}));

  const std::string note = R"({"data":{"id":5,"title":"\u003cx\u003e"},"type":"notification"})";
  const std::string activity = R"({"data":{"id":9},"type":"activity"})";
  const std::string alert = R"({"data":{"alert_id":3},"type":"alert"})";
  EXPECT_EQ(a1.conn->sent, (std::vector<std::string>{note, activity, alert}));
  EXPECT_EQ(a2.conn->sent, (std::vector<std::string>{note, alert}));
  EXPECT_EQ(b.conn->sent, (std::vector<std::string>{alert}));
  EXPECT_EQ(hub.ClientCount(), 3u);
  EXPECT_EQ(hub.ProjectClientCount("12"), 1u);
  // A key that no push addresses is not kept, however many such a client
  // sends ("012", " 12", "0012", ...).
  EXPECT_EQ(hub.ProjectClientCount("012"), 0u);
  for (const char* key : {"0012", " 12", "12 ", "+12", "0", "1e3", ""}) hub.Subscribe(b.client, key);
  EXPECT_TRUE(b.client->Projects().empty());
}

TEST(HubTest, RegistryDropsEmptySetsAndForgetsUnregisteredClients) {
  Hub hub;
  Peer a(hub, "alice"), other(hub, "alice");
  hub.Subscribe(a.client, "7");
  hub.Unsubscribe(a.client, "7");
  EXPECT_EQ(hub.ProjectClientCount("7"), 0u);
  EXPECT_TRUE(a.client->Projects().empty());

  hub.Subscribe(a.client, "7");
  hub.Subscribe(a.client, "8");
  hub.Unregister(a.client);
  hub.Unregister(a.client);  // harmless the second time
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_EQ(hub.ProjectClientCount("7"), 0u);
  EXPECT_EQ(hub.ProjectClientCount("8"), 0u);
  // A subscription that arrives after the connection went is not indexed.
  hub.Subscribe(a.client, "9");
  EXPECT_EQ(hub.ProjectClientCount("9"), 0u);
  hub.SendToUser("alice", "notification", Json{{"id", 1}});
  EXPECT_TRUE(a.conn->sent.empty());
  EXPECT_EQ(other.conn->sent.size(), 1u);
}

TEST(HubTest, AClientThatRefusesAFrameIsClosedAndUnregisteredAtOnce) {
  auto sink = std::make_shared<log::MemorySink>();
  Hub hub{log::Logger(sink)};
  hub.Broadcast(Frame("alert", Json::object()));  // nobody: nothing at all
  EXPECT_TRUE(sink->Records().empty());

  Peer slow(hub, "slow"), fast(hub, "fast");
  hub.Subscribe(slow.client, "3");
  slow.conn->refuse = true;
  hub.Broadcast(Frame("alert", Json{{"alert_id", 1}}));
  EXPECT_EQ(fast.conn->sent.size(), 1u);
  EXPECT_TRUE(slow.conn->closed);
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_EQ(hub.ProjectClientCount("3"), 0u);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WebSocket 全局广播失败"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("user_id=slow"), std::string::npos) << lines[0];

  hub.Broadcast(Frame("alert", Json{{"alert_id", 2}}));
  EXPECT_EQ(fast.conn->sent.size(), 2u);
  EXPECT_EQ(sink->Lines().size(), 1u);
}

// After a member leaves a project, none of his connections hears of it;
// the others keep their subscriptions.
TEST(HubTest, AMemberRemovedFromAProjectStopsReceivingIt) {
  Hub hub;
  Peer a1(hub, "alice"), a2(hub, "alice"), b(hub, "bob");
  for (auto* p : {&a1, &a2, &b}) hub.Subscribe(p->client, "12");
  hub.Subscribe(a1.client, "13");
  const uint64_t before = hub.Removals();

  hub.MemberRemoved(12, "alice");
  EXPECT_GT(hub.Removals(), before);
  hub.SendToProject(12, "activity", Json{{"id", 1}});
  hub.SendToProject(13, "activity", Json{{"id", 2}});
  EXPECT_EQ(a1.conn->sent, (std::vector<std::string>{R"({"data":{"id":2},"type":"activity"})"}));
  EXPECT_TRUE(a2.conn->sent.empty());
  EXPECT_EQ(b.conn->sent.size(), 1u);
  EXPECT_EQ(a1.client->Projects(), (std::vector<std::string>{"13"}));
  EXPECT_EQ(hub.ProjectClientCount("12"), 1u);
  hub.MemberRemoved(12, "nobody");  // harmless
  hub.MemberRemoved(13, "alice");
  EXPECT_EQ(hub.ProjectClientCount("13"), 0u);
}

// A push that unregisters a client can race the client's own subscription:
// whichever comes first, the unregistered client stays out of the index.
// The subscriber starts a little later each round, so that the rounds sweep
// the span of the Unregister.
TEST(HubTest, ASubscriptionRacingUnregisterLeavesNoIndexEntry) {
  Hub hub;
  for (int round = 0; round < 20000; ++round) {
    Peer p(hub, "alice");
    std::atomic<int> ready{0};
    std::thread subscriber([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int spin = 0; spin < round % 200; ++spin) ready.load();
      hub.Subscribe(p.client, "5");
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    hub.Unregister(p.client);
    subscriber.join();
    if (hub.ProjectClientCount("5") != 0) {
      ADD_FAILURE() << "round " << round << ": an unregistered client is still subscribed";
      break;
    }
  }
}
}  // namespace
}  // namespace vantri::brennic::collab
