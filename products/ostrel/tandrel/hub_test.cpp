#include "products/ostrel/tandrel/hub.h"

#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <set>
#include <thread>

#include "products/ostrel/tandrel/tandrel_testing.h"
#include "testing/fake_clock.h"
#include "testing/fake_hub.h"
#include "testing/loopback.h"
#include "testing/poll.h"

namespace vantri::ostrel::tandrel {
namespace {

using namespace std::chrono_literals;

TEST(HubFrames, EncodeDecodeAndErrorText) {
  EXPECT_EQ(EncodeFrame({.Type = "register", .ClientKey = "ck", .Label = "lab", .Protocol = 1}),
            R"({"type":"register","client_key":"ck","label":"lab","protocol":1})");
  EXPECT_EQ(EncodeFrame({.Type = "rpc_response", .RequestID = "r1", .MessageBody = R"({"id":"\u0041"})"}),
            R"({"type":"rpc_response","request_id":"r1","message":{"id":"\u0041"}})");
  EXPECT_EQ(EncodeFrame({.Type = "ping"}), R"({"type":"ping"})");
  auto f = DecodeFrame(R"({"type":"register_ok","hub_id":"h","heartbeat_sec":2,"extra":[1]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->HubID, "h");
  EXPECT_EQ(f->HeartbeatSec, 2);
  EXPECT_FALSE(DecodeFrame("[1]"));
  EXPECT_FALSE(DecodeFrame(R"({"type":5})"));
  struct Case {
    std::string frame, text;
  } cases[] = {{R"({"type":"register_error","code":401})", ""},
               {R"({"type":"register_error","code":401,"message":"bad key"})", "bad key"},
               {R"({"type":"register_error","message":{"why": "x"}})", R"({"why": "x"})"}};
  for (const auto& tc : cases) EXPECT_EQ(frameErrText(*DecodeFrame(tc.frame)), tc.text) << tc.frame;
}

TEST(HubFrames, BackoffAndAddresses) {
  std::vector<int64_t> waits;
  for (int a = 0; a <= 10; ++a) waits.push_back(HubBackoff(a, 0).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{10, 10, 20, 40, 80, 160, 320, 640, 1200, 1200, 1200}));
  EXPECT_EQ(HubBackoff(2, 15).count(), 15);
  EXPECT_EQ(HubBackoff(1, 5).count(), 5);
  EXPECT_EQ(HubBackoff(4000, 1200).count(), 1200);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"wss://hub.example/action/ws", true}, {"ws://127.0.0.1:9/action/ws", true},
               {"ws://localhost/x", true},            {"ws://[::1]:9/x", true},
               {"ws://hub.example/action/ws", false}, {"http://127.0.0.1/x", false},
               {"ws://127.0.0.1.evil.com/x", false}};
  for (const auto& tc : cases) EXPECT_EQ(static_cast<bool>(CheckHubURL(tc.url)), tc.ok) << tc.url;
  EXPECT_EQ(RedactURL("wss://user:pw@hub.example:8443/action/ws?key=k#f"), "wss://hub.example:8443/action/ws");
}

// A clock whose waits end at once and are recorded; after `max` of them
// the loop's next wait blocks until it is stopped.
class RecordingClock final : public scheduler::Clock {
 public:
  explicit RecordingClock(size_t max) : max_(max) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::optional<Time> until,
                 std::stop_token stop, const std::function<bool()>& wake) const override {
    {
      std::lock_guard l(mu_);
      if (waits_.size() < max_ && until) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(*until - now_).count());
        now_ = *until;
        return;
      }
    }
    cv.wait(lock, stop, wake);
  }
  std::vector<int64_t> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  size_t max_;
  mutable std::mutex mu_;
  mutable Time now_{};
  mutable std::vector<int64_t> waits_;
};

struct HubRig {
  testing::Fakes fakes;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::unique_ptr<Engine> engine;
  // However a test ends (a failed assertion included), the calls it holds
  // end before the engine, which waits for its relayed calls.
  ~HubRig() {
    fakes.workflow->Release();
    fakes.orch->Release();
    engine.reset();
  }
  void start(Config cfg, std::shared_ptr<const scheduler::Clock> clock = nullptr) {
    Deps d = fakes.deps();
    d.Logger = log::Logger(sink);
    // The stored user the relayed calls run as holds a role, so questions
    // and workflow runs reach the model.
    const std::string as = cfg.AsUser.empty() ? std::string(kDefaultAsUser) : cfg.AsUser;
    auto users = std::make_shared<testing::FakeUsers>();
    users->users.push_back(testing::StoredCaller("u-" + as, as, {"analyst"}));
    d.Users = users;
    auto e = New(std::move(cfg), d, {.clock = std::move(clock)});
    ASSERT_TRUE(e);
    engine = std::move(*e);
    ASSERT_TRUE(engine->Start());
  }
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }
  std::vector<std::string> attr(const std::string& message, const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : sink->Records())
      if (r.message == message)
        for (const auto& a : r.attrs)
          if (a.key == key)
            out.push_back(std::holds_alternative<std::string>(a.value) ? std::get<std::string>(a.value)
                                                                        : log::FormatValue(a.value));
    return out;
  }
};

TEST(HubLoop, BackoffWaitsAndRepeatedFailuresLogOnce) {
  auto closed = vantri::testing::ListenOnLoopback();
  const int port = closed.port;
  ::close(closed.fd);
  struct Case {
    int64_t reconnect;
    std::vector<int64_t> waits;
  } cases[] = {{0, {10, 20, 40, 80, 160, 320, 640, 1200, 1200}}, {15, {10, 15, 15, 15}}, {5, {5, 5, 5}}};
  for (const auto& tc : cases) {
    auto clock = std::make_shared<RecordingClock>(tc.waits.size());
    HubRig rig;
    rig.start({.HubURL = "ws://user:pw@127.0.0.1:" + std::to_string(port) + "/action/ws?k=q",
               .ClientKey = "ck-secret",
               .ReconnectSec = tc.reconnect},
              clock);
    ASSERT_TRUE(vantri::testing::Eventually([&] { return clock->Waits().size() == tc.waits.size(); }, 30s));
    EXPECT_EQ(clock->Waits(), tc.waits);
    EXPECT_EQ(rig.count("Tandrel Hub 注册/连接失败"), 1);
    ASSERT_TRUE(vantri::testing::Eventually(
        [&] { return rig.count("Tandrel Hub 注册/连接失败（重复，降级 Debug）") == static_cast<int>(tc.waits.size()); }));
    ASSERT_TRUE(rig.engine->Stop());
    for (const auto& line : rig.sink->Lines()) {
      EXPECT_EQ(line.find("ck-secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
      EXPECT_EQ(line.find("k=q"), std::string::npos) << line;
    }
  }
}

TEST(HubLoop, ALongConnectionStartsTheBackoffAgain) {
  struct Case {
    std::chrono::seconds connected;
    int64_t wait_after;
  } cases[] = {{60s, 10}, {59s, 20}};
  for (const auto& tc : cases) {
    vantri::testing::FakeHub hub({.first_replies = {R"({"type":"register_error","code":403})"}});
    auto clock = std::make_shared<RecordingClock>(2);
    HubRig rig;
    rig.start({.HubURL = hub.URL(), .ClientKey = "ck"}, clock);
    ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 2 && rig.count("Tandrel 已注册到云端 Hub") == 1; }));
    clock->Advance(tc.connected);
    ASSERT_TRUE(hub.Send(R"({"type":"cancel","reason":"r"})"));
    ASSERT_TRUE(vantri::testing::Eventually([&] { return clock->Waits().size() == 2; }));
    EXPECT_EQ(clock->Waits(), (std::vector<int64_t>{10, tc.wait_after})) << tc.connected.count();
    ASSERT_TRUE(rig.engine->Stop());
  }
}

TEST(HubLoop, RegistersPingsAndRelays) {
  vantri::testing::FakeHub hub({.heartbeat_sec = 1});
  HubRig rig;
  rig.start({.AsUser = "admin", .InstanceLabel = "lab-1", .HubURL = hub.URL(), .ClientKey = "ck-secret"});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("ping") >= 2; }));
  auto frames = hub.Frames();
  EXPECT_EQ(frames[0].text, R"({"type":"register","client_key":"ck-secret","label":"lab-1","protocol":1})");
  EXPECT_EQ(rig.attr("Tandrel 已注册到云端 Hub", "hub_id"), std::vector<std::string>{"hub-1"});
  // The hub loop started as admin warns too.
  EXPECT_EQ(rig.count("Tandrel 本地工具端将以 admin 身份执行工具（权限较大），建议在配置 tandrel.as_user 显式指定普通用户"), 1);

  ASSERT_TRUE(hub.Send(R"({"type":"ping"})"));
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("pong") == 1; }));
  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"n1","message":{"jsonrpc":"2.0","method":"ping"}})"));
  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","message":{"jsonrpc":"2.0","id":"x","method":"ping"}})"));
  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"r1","message":{"jsonrpc":"2.0","id":7,"method":"tools/list"}})"));
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == 2; }));
  for (const auto& r : hub.Frames()) {
    if (r.frame.value("type", "") != "rpc_response") continue;
    const Json& m = r.frame["message"];
    if (m["id"] == 7) {
      EXPECT_EQ(r.frame["request_id"], "r1");
      EXPECT_EQ(m["result"]["tools"].size(), 6u);
    } else {
      EXPECT_EQ(m["id"], "x");
      EXPECT_FALSE(r.frame.contains("request_id")) << r.text;
    }
  }
  ASSERT_TRUE(rig.engine->Stop());
  EXPECT_EQ(rig.count("Tandrel Hub 注册/连接失败"), 0);
  for (const auto& line : rig.sink->Lines()) EXPECT_EQ(line.find("ck-secret"), std::string::npos) << line;
}

TEST(HubLoop, CancelOfACallWaitingForASlot) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.workflow->hold = true;
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck", .MaxConcurrent = 1});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  const std::string run = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"workflow_run","arguments":{"workflow_id":"wf"}}})";
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Send(R"({"type":"rpc_request","request_id":"a","message":)" + run + "}"); }));
  ASSERT_TRUE(rig.fakes.workflow->WaitRunning(1));
  ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"b","message":)" + run + "}"));
  // b may not be filed yet: cancel until its answer comes.
  ASSERT_TRUE(hub.WaitFor([&] {
    hub.Send(R"({"type":"rpc_cancel","request_id":"b","reason":"agent left"})");
    return hub.Count("rpc_response") == 1;
  }));
  auto answer = [&](const std::string& id) {
    for (const auto& r : hub.Frames())
      if (r.frame.value("type", "") == "rpc_response" && r.frame.value("request_id", "") == id) return r.frame["message"];
    return Json();
  };
  EXPECT_EQ(answer("b")["error"]["code"], -32000);
  EXPECT_EQ(answer("b")["error"]["data"]["code"], "CONCURRENCY_TIMEOUT");
  EXPECT_EQ(rig.attr("Tandrel 收到 Hub rpc_cancel，已取消在飞请求", "request_id"), std::vector<std::string>{"b"});
  rig.fakes.workflow->Release();
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == 2; }));
  EXPECT_EQ(answer("a")["result"]["isError"], false);
  ASSERT_TRUE(rig.engine->Stop());
}

TEST(HubLoop, ReplacedOrRefusedConnectionsDialAgain) {
  vantri::testing::FakeHub hub;
  auto clock = std::make_shared<vantri::testing::FakeClock>(Time{} + std::chrono::hours(1000));
  HubRig rig;
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck"}, clock);
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Send(R"({"type":"cancel","reason":"replaced"})"); }));
  ASSERT_TRUE(hub.WaitFor([&] {
    clock->Advance(1s);
    return hub.Connections() == 2 && hub.Count("register") == 2;
  }));
  EXPECT_EQ(rig.attr("Tandrel Hub 注册/连接失败", "error"),
            std::vector<std::string>{"被 Hub 顶替下线（同 client_key 新实例接入，reason=replaced）"});
  ASSERT_TRUE(rig.engine->Stop());
  const int connections = hub.Connections();

  vantri::testing::FakeHub refusing({.register_reply = R"({"type":"register_error","code":401,"message":"bad key"})"});
  HubRig second;
  second.start({.HubURL = refusing.URL(), .ClientKey = "ck"}, clock);
  ASSERT_TRUE(vantri::testing::Eventually([&] { return second.count("Tandrel Hub 注册/连接失败") == 1; }));
  EXPECT_EQ(second.attr("Tandrel Hub 注册/连接失败", "error"),
            std::vector<std::string>{"Hub 拒绝注册（code=401, message=bad key）"});
  ASSERT_TRUE(second.engine->Stop());
  // No attempt after Stop.
  clock->Advance(3600s);
  EXPECT_EQ(hub.Connections(), connections);
}

}  // namespace
}  // namespace vantri::ostrel::tandrel

namespace vantri::ostrel::tandrel {
namespace {

TEST(HubLoop, StopsEvenWhenTheListenerShutdownFails) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.workflow->hold = true;
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck", .LocalSSE = true, .LocalListen = "127.0.0.1:0"});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  // A request that outlasts the listener's shutdown limit.
  std::thread slow([&] {
    http::Client client;
    (void)client.Do(ctx::Background(),
                    {.method = "POST",
                     .url = "http://127.0.0.1:" + std::to_string(rig.engine->LocalPort()) + "/mcp/" + rig.engine->Token(),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = testing::CallMessage("workflow_run", Json{{"workflow_id", "wf"}})});
  });
  ASSERT_TRUE(rig.fakes.workflow->WaitRunning(1));
  auto st = rig.engine->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("tandrel 本地 MCP 服务停止失败: ")) << ErrorText(st.error());
  slow.join();
  // The hub loop ended with it: its connection closed, no attempt followed.
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Send(R"({"type":"ping"})") == false; }));
  EXPECT_EQ(hub.Connections(), 1);
  EXPECT_EQ(rig.count("Tandrel Hub 注册/连接失败"), 0);
  // The engine can start again.
  rig.fakes.workflow->Release();
  ASSERT_TRUE(rig.engine->Start());
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 2; }));
  ASSERT_TRUE(rig.engine->Stop());
}

}  // namespace
}  // namespace vantri::ostrel::tandrel

namespace vantri::ostrel::tandrel {
namespace {

// A TCP relay in front of a server whose first connection is held, bytes
// unread, until Open(); later ones pass at once.
class GateRelay {
 public:
  explicit GateRelay(int upstream) : upstream_(upstream), listener_(vantri::testing::ListenOnLoopback()) {
    accepter_ = std::thread([this] {
      for (int n = 1;; ++n) {
        int fd = ::accept(listener_.fd, nullptr, nullptr);
        if (fd < 0) return;
        {
          std::lock_guard lock(mu_);
          accepted_ = n;
        }
        cv_.notify_all();
        pipes_.emplace_back([this, fd, n] { pipe(fd, n); });
      }
    });
  }
  ~GateRelay() {
    Open();
    ::shutdown(listener_.fd, SHUT_RDWR);
    ::close(listener_.fd);
    accepter_.join();
    for (auto& t : pipes_) t.join();
  }
  int Port() const { return listener_.port; }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitAccepted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return accepted_ >= n; });
  }
  bool WaitClientGone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return gone_.contains(n); });
  }

 private:
  void pipe(int client, int n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_ || n > 1; });
    }
    int server = vantri::testing::ConnectToLoopback(upstream_);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (server >= 0 && ::poll(fds, 2, -1) > 0) {
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got <= 0 || ::write(fds[1 - i].fd, buf, got) != got) {
          done = true;
          if (i == 0) {
            std::lock_guard lock(mu_);
            gone_.insert(n);
            cv_.notify_all();
          }
        }
      }
      if (done) break;
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int upstream_;
  vantri::testing::Listener listener_;
  std::thread accepter_;
  std::vector<std::thread> pipes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int accepted_ = 0;
  std::set<int> gone_;
};

TEST(HubLoop, ADialOfAnEarlierStartDoesNotHideTheCurrentConnection) {
  HubRig rig;  // outlives the hub, whose end would free a loop left reading
  vantri::testing::FakeHub hub;
  const int hub_port = std::stoi(hub.URL().substr(hub.URL().rfind(':') + 1));
  GateRelay relay(hub_port);
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.Port()) + "/action/ws";
  auto clock = std::make_shared<vantri::testing::FakeClock>(Time{} + std::chrono::hours(1000));
  rig.start({.HubURL = url, .ClientKey = "ck"}, clock);
  // The first start's dial hangs in its handshake while the engine restarts.
  ASSERT_TRUE(relay.WaitAccepted(1));
  ASSERT_TRUE(rig.engine->Stop());
  ASSERT_TRUE(rig.engine->Start());
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  relay.Open();
  ASSERT_TRUE(relay.WaitClientGone(1));
  // Stop closes the connection of the second start.
  ASSERT_TRUE(rig.engine->Stop());
  EXPECT_TRUE(relay.WaitClientGone(2));
  EXPECT_EQ(hub.Count("register"), 1);
}

}  // namespace
}  // namespace vantri::ostrel::tandrel

namespace vantri::ostrel::tandrel {
namespace {

TEST(HubLoop, ARelayedMessagePastTheMessageCapIsNotRun) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck"});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  const std::string pad(size_t{1} << 20, 'a');
  const std::string run = testing::CallMessage("workflow_run", Json{{"workflow_id", "wf"}, {"params", Json{{"pad", pad}}}});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Send(R"({"type":"rpc_request","request_id":"big","message":)" + run + "}"); }));
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == 1; }));
  for (const auto& r : hub.Frames())
    if (r.frame.is_object() && r.frame.value("type", "") == "rpc_response") {
      const Json& m = r.frame.at("message");
      EXPECT_EQ(m.contains("error") ? m["error"]["code"] : Json(), -32700) << r.text.substr(0, 300);
    }
  std::lock_guard lock(rig.fakes.workflow->mu);
  EXPECT_TRUE(rig.fakes.workflow->runs.empty());
  ASSERT_TRUE(rig.engine->Stop());
}

}  // namespace
}  // namespace vantri::ostrel::tandrel

namespace vantri::ostrel::tandrel {
namespace {

// A hub that stops reading: finished answers wait for the writer only up
// to the byte bound; further calls are refused as busy, unrun.
TEST(HubLoop, AnswersQueuedForAHubThatStopsReadingAreBounded) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.orch->result = testing::WideRows(90, 10u << 10);  // about 1 MiB of answer
  rig.start({.AsUser = "norvi", .HubURL = hub.URL(), .ClientKey = "ck", .MaxConcurrent = 4});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  hub.PauseReading(true);
  const std::string busy = "Tandrel Hub 应答积压，新请求按繁忙拒绝";
  auto asked = [&] {
    std::lock_guard lock(rig.fakes.orch->mu);
    return rig.fakes.orch->calls.size();
  };
  int sent = 0;
  // One call at a time, each run before the next is sent, until one is
  // refused (or far more answers than the bound are waiting).
  while (rig.count(busy) == 0 && sent < 100) {
    const std::string msg = testing::CallMessage("nlq_chat", Json{{"query", "q"}}, sent);
    ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"c)" + std::to_string(sent) + R"(","message":)" + msg + "}"));
    ++sent;
    for (int i = 0; i < 10000 && asked() < static_cast<size_t>(sent) && rig.count(busy) == 0; ++i)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.count(busy), 1);
  const size_t run = asked();
  EXPECT_LT(run, static_cast<size_t>(sent));
  hub.PauseReading(false);
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == sent; }, 60s));
  int refused = 0;
  for (const auto& r : hub.Frames()) {
    if (!r.frame.is_object() || r.frame.value("type", "") != "rpc_response") continue;
    const Json& m = r.frame.at("message");
    if (m.contains("error")) {
      EXPECT_EQ(m["error"]["code"], -32000) << r.text.substr(0, 300);
      ++refused;
    }
  }
  EXPECT_EQ(refused, sent - static_cast<int>(run));
  ASSERT_TRUE(rig.engine->Stop());
}

// Relayed calls past the bound of those waiting for a slot are answered at
// once, not each parked on a thread of its own.
TEST(HubLoop, AFloodOfRelayedCallsIsBounded) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.workflow->hold = true;
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck", .MaxConcurrent = 1});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  const std::string run = testing::CallMessage("workflow_run", Json{{"workflow_id", "wf"}});
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Send(R"({"type":"rpc_request","request_id":"first","message":)" + run + "}"); }));
  ASSERT_TRUE(rig.fakes.workflow->WaitRunning(1));
  const int flood = static_cast<int>(kMaxRelayed) + 40;
  for (int i = 0; i < flood; ++i)
    ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"f)" + std::to_string(i) + R"(","message":)" + run + "}"));
  // While the first call holds the only slot, the 40 past the bound are refused.
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") >= 40; }));
  EXPECT_EQ(hub.Count("rpc_response"), 40);
  for (const auto& r : hub.Frames()) {
    if (!r.frame.is_object() || r.frame.value("type", "") != "rpc_response") continue;
    const Json& m = r.frame.at("message");
    EXPECT_EQ(m.contains("error") ? m["error"]["data"]["code"] : Json(), "CONCURRENCY_TIMEOUT") << r.text;
    EXPECT_EQ(m["id"], 1);
  }
  rig.fakes.workflow->Release();
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("rpc_response") == flood + 1; }, 60s));
  ASSERT_TRUE(rig.engine->Stop());
}

}  // namespace
}  // namespace vantri::ostrel::tandrel

namespace vantri::ostrel::tandrel {
namespace {

// A burst of relayed calls: past the bound of one connection's calls in
// flight they are answered busy at once, unrun; the connection that
// replaces it has a bound of its own.
TEST(HubLoop, ABurstOfRelayedCallsIsBoundedPerConnection) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.workflow->hold = true;
  auto clock = std::make_shared<vantri::testing::FakeClock>(Time{} + std::chrono::hours(1000));
  rig.start({.HubURL = hub.URL(), .ClientKey = "ck", .MaxConcurrent = 4}, clock);
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  const std::string run = testing::CallMessage("workflow_run", Json{{"workflow_id", "wf"}});
  auto burst = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i)
      if (!hub.Send(R"({"type":"rpc_request","request_id":")" + prefix + std::to_string(i) + R"(","message":)" + run + "}"))
        return false;
    return true;
  };
  auto answered = [&](int connection) {
    int n = 0;
    for (const auto& r : hub.Frames()) n += r.connection == connection && r.frame.value("type", "") == "rpc_response";
    return n;
  };
  const int bound = 4 + static_cast<int>(kMaxRelayed);
  ASSERT_TRUE(burst("a", 260));
  ASSERT_TRUE(hub.WaitFor([&] { return answered(1) >= 260 - bound; }));
  ASSERT_TRUE(rig.fakes.workflow->WaitRunning(4));
  EXPECT_EQ(answered(1), 260 - bound);
  EXPECT_GT(answered(1), 0) << "the whole burst was admitted";
  // Replaced: the first connection's calls keep their slots and places.
  ASSERT_TRUE(hub.Send(R"({"type":"cancel","reason":"replaced"})"));
  ASSERT_TRUE(hub.WaitFor([&] {
    clock->Advance(1s);
    return hub.Count("register") == 2;
  }));
  ASSERT_TRUE(burst("b", bound + 5));
  ASSERT_TRUE(hub.WaitFor([&] { return answered(2) >= 5; }));
  EXPECT_EQ(answered(2), 5);
  for (const auto& r : hub.Frames()) {
    if (r.frame.value("type", "") != "rpc_response") continue;
    const Json& m = r.frame.at("message");
    EXPECT_EQ(m.contains("error") ? m["error"]["data"]["code"] : Json(), "CONCURRENCY_TIMEOUT") << r.text;
  }
  rig.fakes.workflow->Release();
  ASSERT_TRUE(hub.WaitFor([&] { return answered(2) == bound + 5; }, 60s));
  ASSERT_TRUE(rig.engine->Stop());
}

// Answers finished while the hub reads nothing are counted as they wait:
// one that would take them past the held bound is not kept, and the
// connection ends as one whose writes failed.
TEST(HubLoop, AnswersPastTheHeldBoundEndTheConnection) {
  vantri::testing::FakeHub hub;
  HubRig rig;
  rig.fakes.orch->result = testing::WideRows(90, 10u << 10);  // about 1 MiB of answer
  rig.fakes.orch->hold = true;
  auto clock = std::make_shared<vantri::testing::FakeClock>(Time{} + std::chrono::hours(1000));
  rig.start({.AsUser = "norvi", .HubURL = hub.URL(), .ClientKey = "ck", .MaxConcurrent = 40}, clock);
  ASSERT_TRUE(hub.WaitFor([&] { return hub.Count("register") == 1; }));
  hub.PauseReading(true);
  for (int i = 0; i < 40; ++i) {
    const std::string msg = testing::CallMessage("nlq_chat", Json{{"query", "q"}}, i);
    ASSERT_TRUE(hub.Send(R"({"type":"rpc_request","request_id":"c)" + std::to_string(i) + R"(","message":)" + msg + "}"));
  }
  // All admitted before any answer waits; then their answers come at once.
  ASSERT_TRUE(rig.fakes.orch->WaitCalls(40));
  rig.fakes.orch->Release();
  const std::string ended = "Tandrel Hub 未读应答超限，断开连接";
  ASSERT_TRUE(vantri::testing::Eventually([&] { return rig.count(ended) > 0; }, 20s));
  hub.PauseReading(false);
  ASSERT_TRUE(hub.WaitFor([&] { return !hub.Send(R"({"type":"ping"})"); }));
  ASSERT_TRUE(rig.engine->Stop());
}

}  // namespace
}  // namespace vantri::ostrel::tandrel
