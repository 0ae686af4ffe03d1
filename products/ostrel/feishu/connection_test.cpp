/*
 * Runs a wsClient on a thread of its own against a fake platform and checks what each side saw:
 * requests, frames, answers, redials and log lines. A test makes the fake, then a Running, adds
 * its handlers to r.d and only then calls start(). The pause and the random part of a redial are
 * replaced, so no test sits through a real interval between dials. The tests of the config merge,
 * the dispatcher and the masking call that code directly, without a connection.
 */
#include "products/ostrel/feishu/connection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include "platform/crypto/base64.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/held_calls_test.h"
#include "testing/fake_feishu.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::chrono_literals;

// Placed behind a sanitizingLogger, so it holds the lines after masking, each as level and values
// joined by spaces: "info receive pong". lines() copies under the lock, because client threads may
// still be adding.
class recordingLogger final : public connLogger {
 public:
  void Debug(const ctx::Context&, const std::vector<std::string>& v) override { add("debug", v); }
  void Info(const ctx::Context&, const std::vector<std::string>& v) override { add("info", v); }
  void Warn(const ctx::Context&, const std::vector<std::string>& v) override { add("warn", v); }
  void Error(const ctx::Context&, const std::vector<std::string>& v) override { add("error", v); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return out;
  }

 private:
  void add(const std::string& level, const std::vector<std::string>& v) {
    std::string line = level;
    for (const auto& s : v) line += " " + s;
    std::lock_guard lock(mu);
    out.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> out;
};

// A client running against the fake on its own thread.
struct Running {
  testing::FakeFeishu& fake;
  std::shared_ptr<eventDispatcher> d = std::make_shared<eventDispatcher>();
  std::shared_ptr<recordingLogger> logs = std::make_shared<recordingLogger>();
  std::unique_ptr<wsClient> client;
  ctx::Context run = ctx::Background().WithCancel();
  std::thread t;
  // Written by thread t, so it may be read only after t was joined.
  Status result;
  std::mutex sleepMu;
  // The waits Run() asked for before its redials, in order; added on t, hence sleepMu.
  std::vector<std::chrono::nanoseconds> sleeps;

  // random 0 adds nothing to the redial wait, since 0 modulo any nonce is 0. An empty secret means
  // the fake's own, and redial false makes Run() return the outcome of its first round.
  explicit Running(testing::FakeFeishu& f, uint64_t random = 0, std::string secret = "", bool redial = true)
      : fake(f) {
    // A loaded machine may take long over a handshake on the loopback.
    wsClient::Options o{.appID = f.Options().appID,
                        .appSecret = secret.empty() ? f.Options().appSecret : secret,
                        .domain = f.URL(),
                        .autoReconnect = redial,
                        .handshakeLimit = 120s};
    // Notes the wait and returns at once, so even the default 120 s cost no time. As with a real
    // pause, false tells Run() of a cancel.
    o.sleep = [this](const ctx::Context& c, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(sleepMu);
        sleeps.push_back(d);
      }
      return !c.Done();
    };
    o.random = [random] { return random; };
    client = std::make_unique<wsClient>(o, d, std::make_shared<sanitizingLogger>(logs));
  }
  void start() {
    t = std::thread([this] { result = client->Run(run); });
  }
  // Cancel first, or join() would wait for a client that goes on serving and redialling.
  // joinable() is false when the test joined t itself or never started it.
  ~Running() {
    run.Cancel();
    if (t.joinable()) t.join();
  }
};

TEST(Connection, HandshakeAsksTheEndpointAndPings) {
  // With PingInterval 1 the first ping is due after one second. The pong then brings other
  // settings, so one run shows both sources of the config.
  testing::FakeFeishu fake({.clientConfig = Json{{"PingInterval", 1}, {"ReconnectInterval", 0}, {"ReconnectNonce", 0}},
                            .pongConfig = Json{{"PingInterval", 5}, {"ReconnectInterval", 9}}});
  Running r(fake);
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.Pings() >= 1; }));
  auto ep = fake.Requests("/callback/ws/endpoint");
  ASSERT_EQ(ep.size(), 1u);
  EXPECT_EQ(ep[0].method, "POST");
  EXPECT_EQ(ep[0].json, (Json{{"AppID", "cli_test"}, {"AppSecret", "secret_test"}}));
  auto ping = fake.Frames().front();
  EXPECT_EQ(ping.method, kFrameControl);
  EXPECT_EQ(ping.header("type"), "ping");
  EXPECT_EQ(ping.service, fake.Options().serviceID);  // the URL's service_id
  // The pong's ClientConfig replaces the endpoint's values it names.
  ASSERT_TRUE(fake.WaitFor([&] { return r.client->config().PingInterval == 5; }));
  // Both values are merged under one lock, so once 5 is visible, 9 is too. Neither source names
  // ReconnectCount, which keeps its default.
  EXPECT_EQ(r.client->config().ReconnectInterval, 9);
  EXPECT_EQ(r.client->config().ReconnectCount, -1);
  r.run.Cancel();
  r.t.join();
  EXPECT_TRUE(r.result);
  // The logged address keeps none of its credentials.
  bool logged_url = false;
  for (const auto& line : r.logs->lines()) {
    EXPECT_EQ(line.find("dev-"), std::string::npos) << line;
    EXPECT_EQ(line.find("ak-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("tk-secret"), std::string::npos) << line;
    // service_id is not among the masked names and stays readable as 7, while the credentials
    // around it become stars.
    logged_url |= line.find("device_id=***&service_id=7&access_key=***&ticket=***") != std::string::npos;
  }
  EXPECT_TRUE(logged_url);
}

TEST(Connection, DataFramesAreJoinedAnsweredAndTheAnswerCarriesTheCallbackResult) {
  testing::FakeFeishu fake;
  Running r(fake);
  std::mutex mu;
  std::vector<Json> seen;
  r.d->on("im.message.receive_v1", [&](const ctx::Context&, const Json& ev) -> Result<Json> {
    std::lock_guard lock(mu);
    seen.push_back(ev);
    return Json();
  });
  r.d->on("card.action.trigger", [&](const ctx::Context&, const Json& ev) -> Result<Json> {
    return Json{{"toast", {{"type", "info"}, {"content", ev.value("n", std::string())}}}};
  });
  r.d->on("application.bot.menu_v6", [&](const ctx::Context&, const Json&) -> Result<Json> {
    return Fail(NewError("menu broke"));
  });
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));

  struct Case {
    std::string type;
    Json event;
    int parts;
    int code;
    Json data;  // decoded answer, null: empty
  };
  // A handler's error gives 500. A null result and a type without subscription both give 200 with
  // empty data. The text of 5000 letters sent in three frames must come out of the joining
  // complete.
  const std::vector<Case> cases = {
      {"im.message.receive_v1", Json{{"message", {{"message_id", "om_1"}, {"text", std::string(5000, 'x')}}}}, 3, 200, {}},
      {"im.message.receive_v1", Json{{"message", {{"message_id", "om_2"}}}}, 1, 200, {}},
      {"card.action.trigger", Json{{"n", "clicked"}}, 2, 200, Json{{"toast", {{"type", "info"}, {"content", "clicked"}}}}},
      {"application.bot.menu_v6", Json::object(), 1, 500, {}},
      {"not.subscribed", Json::object(), 1, 200, {}},
  };
  for (const auto& c : cases) {
    const std::string id = fake.PushEvent(c.type, c.event, c.parts);
    ASSERT_FALSE(id.empty());
    // Waiting for each answer before the next push keeps the events in order, so seen[0] below is
    // the one sent in three parts.
    auto answer = fake.WaitAnswer(id);
    ASSERT_TRUE(answer) << c.type;
    EXPECT_EQ(answer->method, kFrameData);
    EXPECT_EQ(answer->header("message_id"), id);
    EXPECT_EQ(answer->header("type"), "event");
    EXPECT_TRUE(text::ParseInt(answer->header("biz_rt")).has_value()) << answer->header("biz_rt");
    auto payload = json::Parse(answer->payload);
    ASSERT_TRUE(payload) << answer->payload;
    EXPECT_EQ((*payload)["code"], c.code) << c.type;
    EXPECT_EQ((*payload)["headers"], Json::object());
    const std::string data = (*payload)["data"].get<std::string>();
    if (c.data.is_null()) {
      EXPECT_EQ(data, "") << c.type;
    } else {
      // data carries the handler's result as JSON text in Base64, so it is decoded first and
      // parsed second.
      auto raw = crypto::DecodeBase64(data);
      ASSERT_TRUE(raw);
      EXPECT_EQ(json::Parse(std::string(raw->begin(), raw->end())).value_or(Json()), c.data);
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);  // the three parts made one event
  EXPECT_EQ(seen[0]["message"]["text"], std::string(5000, 'x'));
}

TEST(Connection, AHandlerThatThrowsFailsItsEventOnly) {
  testing::FakeFeishu fake;
  Running r(fake);
  r.d->on("card.action.trigger", [](const ctx::Context&, const Json& ev) -> Result<Json> {
    return Json{{"n", ev.at("n").get<std::string>()}};  // throws for a number
  });
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  // The number 5 makes get<std::string>() throw, which the event task turns into code 500. The
  // text "x", sent next on the same connection, gets 200 and shows that the client went on.
  for (const auto& [event, code] : {std::pair{Json{{"n", 5}}, 500}, std::pair{Json{{"n", "x"}}, 200}}) {
    const std::string id = fake.PushEvent("card.action.trigger", event, 1);
    auto answer = fake.WaitAnswer(id);
    ASSERT_TRUE(answer) << event.dump();
    auto payload = json::Parse(answer->payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["code"], code) << event.dump();
  }
}

// A burst of events with a slow callback: a bounded number run, a bounded
// line waits, and the one past them is answered 500 at once.
TEST(Connection, EventsRunOnBoundedTasksAndOnePastTheLineIsRefused) {
  testing::FakeFeishu fake;
  Running r(fake);
  HeldCalls held;  // after r: released before r ends
  r.d->on("card.action.trigger", [&](const ctx::Context&, const Json&) -> Result<Json> {
    held.Enter();
    return Json(nullptr);
  });
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  std::vector<std::string> ids;
  // 16 running, 256 waiting and one more make 273 events. No callback returns before Release(), so
  // no place comes free while they are pushed.
  for (size_t i = 0; i < kMaxEventTasks + kMaxWaitingEvents + 1; ++i)
    ids.push_back(fake.PushEvent("card.action.trigger", Json{{"n", i}}, 1));
  // This answer comes while the callbacks are still held, as the reader thread writes a refusal
  // itself.
  auto refused = fake.WaitAnswer(ids.back());
  ASSERT_TRUE(refused);
  EXPECT_EQ((*json::Parse(refused->payload))["code"], 500);
  EXPECT_EQ(held.WaitHeld(kMaxEventTasks), kMaxEventTasks);
  held.Release();
  // Leaves out the last id, which had its refusal. The other 272 were only delayed, and each must
  // end with 200.
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    auto answer = fake.WaitAnswer(ids[i]);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ((*json::Parse(answer->payload))["code"], 200) << i;
  }
}

// Parts that never complete hold what arrived of them, not room for every
// part their sum announces: small frames announcing 1024 parts each stay small.
TEST(Connection, PartsThatNeverCompleteHoldOnlyWhatArrived) {
  // uordblks is glibc's count of allocated bytes; 0 means the allocator in use does not fill it
  // in.
  if (::mallinfo2().uordblks == 0) GTEST_SKIP() << "heap not measurable here";
  testing::FakeFeishu fake;
  Running r(fake);
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  // A whole round trip before measuring, so what the first event allocates is already counted in
  // before. It needs no handler, because an unsubscribed type is answered too.
  ASSERT_TRUE(fake.WaitAnswer(fake.PushEvent("im.message.message_read_v1", Json::object())));
  const size_t before = ::mallinfo2().uordblks;
  constexpr int kFrames = 2000;
  for (int i = 0; i < kFrames; ++i) {
    // Each frame has a message_id of its own and brings one part of 1024, so each opens an entry
    // that stays pending.
    Frame f{.method = kFrameData,
            .headers = {{"type", "event"}, {"message_id", "bomb-" + std::to_string(i)}, {"sum", "1024"}, {"seq", "1"}},
            .payload = "x"};
    ASSERT_TRUE(fake.PushFrame(f));
  }
  // Frames are read in order: once this one is answered, all were taken in.
  ASSERT_TRUE(fake.WaitAnswer(fake.PushEvent("im.message.message_read_v1", Json::object())));
  const size_t after = ::mallinfo2().uordblks;
  // Both sizes are unsigned: without the check, a heap that shrank would wrap round to a huge
  // growth.
  const size_t grown = after > before ? after - before : 0;
  // 8 MiB over 2000 frames leaves about 4 KB for each pending message.
  EXPECT_LT(grown, size_t{8} << 20) << grown;  // room for 1024 parts each would take about 80 MB
}

TEST(Connection, ADroppedConnectionIsDialledAgainAfterTheIntervalAndARandomPart) {
  testing::FakeFeishu fake({.clientConfig = Json{{"PingInterval", 120}, {"ReconnectInterval", 3}, {"ReconnectNonce", 2}}});
  // 15.5 s in nanoseconds. Modulo the nonce of 2 s this leaves 1.5 s, so the wait below also shows
  // that the remainder is added and not the raw value.
  Running r(fake, /*random=*/1'500'000'000 + 2'000'000'000ull * 7);
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  ASSERT_TRUE(fake.WaitAnswer(fake.PushEvent("im.message.message_read_v1", Json::object())));  // connected
  fake.DropConnections();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.Connections() == 2 && fake.OpenConnections() == 1; }))
      << ::testing::PrintToString(r.logs->lines()) << fake.Connections() << fake.OpenConnections();
  // The address is asked for again before the second dial; the first one is not reused.
  EXPECT_EQ(fake.Requests("/callback/ws/endpoint").size(), 2u);
  {
    std::lock_guard lock(r.sleepMu);
    ASSERT_EQ(r.sleeps.size(), 1u);
    EXPECT_EQ(r.sleeps[0], 3s + 1500ms);  // 3 s and the random value modulo 2 s
  }
  // Events flow on the new connection.
  auto id = fake.PushEvent("im.message.message_read_v1", Json::object());
  EXPECT_TRUE(fake.WaitAnswer(id));
}

TEST(Connection, AFirstEndpointRefusalEndsTheRun) {
  testing::FakeFeishu fake;
  // The wrong secret brings an answer with a code other than 0. As no connection was ever up,
  // Run() returns that error instead of redialling, and join() ends without a cancel.
  Running r(fake, 0, "wrong secret");
  r.start();
  r.t.join();
  ASSERT_FALSE(r.result);
  EXPECT_NE(r.result.error()->Error().find("endpoint code=1000040345"), std::string::npos) << r.result.error()->Error();
}

TEST(Connection, AnUnreachableEndpointAtTheStartIsAskedAgain) {
  testing::FakeFeishu fake;
  // Neither fault is a refusal: one answer is not JSON, and the other request is broken off. Run()
  // tries again after each, so the third request leads to a connection, with two waits between.
  fake.Fault("POST", "/callback/ws/endpoint", {.status = 503, .raw = "busy", .contentType = "text/plain"});
  fake.ResetNext("POST", "/callback/ws/endpoint");
  Running r(fake);
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  EXPECT_EQ(fake.Requests("/callback/ws/endpoint").size(), 3u);
  std::lock_guard lock(r.sleepMu);
  EXPECT_EQ(r.sleeps.size(), 2u);
}

// An endpoint answer of another shape fails the attempt; it throws nothing.
TEST(Connection, EndpointAnswersOfAnotherShapeFailTheAttempt) {
  struct Case {
    Json body;
    std::string error;
  };
  // Members of a wrong type read as absent: msg 5 gives an empty text, and the code "0" gives the
  // fallback -1. A text in place of data has no URL member. The array is valid JSON but no object,
  // which endpoint() reports in the same words as broken JSON.
  const std::vector<Case> cases = {
      {Json{{"code", 1}, {"msg", 5}}, "endpoint code=1 msg="},
      {Json{{"code", 0}, {"data", {{"URL", 5}}}}, "endpoint answer without URL"},
      {Json{{"code", 0}, {"data", "ws://x"}}, "endpoint answer without URL"},
      {Json{{"code", "0"}, {"data", {{"URL", "ws://x"}}}}, "endpoint code=-1"},
      {Json::array({1, 2}), "is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    testing::FakeFeishu fake;
    fake.Fault("POST", "/callback/ws/endpoint", {.body = c.body});
    // Redialling is off, since the failures that are no refusal would otherwise be tried again and
    // join() would not return.
    Running r(fake, 0, "", /*redial=*/false);
    r.start();
    r.t.join();
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error()->Error().find(c.error), std::string::npos) << r.result.error()->Error();
  }
}

// The platform's intervals are taken within bounds: a negative one is none,
// one past a day (which would overflow the clock) is a day.
TEST(ClientConfig, IntervalsAreKeptWithinBounds) {
  constexpr int64_t kHuge = 9'223'372'037;  // seconds: just past the nanosecond range
  struct Case {
    Json in;
    // Listed in the order PingInterval, ReconnectCount, ReconnectInterval, ReconnectNonce, so {0,
    // 3, 0, 0} means three redials and every interval 0.
    clientConfig want;
  };
  const std::vector<Case> cases = {
      {Json{{"PingInterval", 0}, {"ReconnectInterval", 0}, {"ReconnectNonce", 0}}, {0, -1, 0, 0}},
      {Json{{"PingInterval", -1}, {"ReconnectInterval", -5}, {"ReconnectNonce", -7}, {"ReconnectCount", 3}},
       {0, 3, 0, 0}},
      {Json{{"PingInterval", kHuge}, {"ReconnectInterval", kHuge}, {"ReconnectNonce", INT64_MAX}},
       {kMaxConfigInterval, -1, kMaxConfigInterval, kMaxConfigInterval}},
      {Json{{"PingInterval", "5"}, {"ReconnectInterval", 2.5}}, {120, -1, 120, 30}},  // other types: unchanged
  };
  for (const auto& c : cases) {
    // Starts from the defaults 120, -1, 120 and 30, which remain wherever the input has no usable
    // value.
    clientConfig got;
    mergeClientConfig(c.in, got);
    EXPECT_EQ(got.PingInterval, c.want.PingInterval) << c.in.dump();
    EXPECT_EQ(got.ReconnectCount, c.want.ReconnectCount) << c.in.dump();
    EXPECT_EQ(got.ReconnectInterval, c.want.ReconnectInterval) << c.in.dump();
    EXPECT_EQ(got.ReconnectNonce, c.want.ReconnectNonce) << c.in.dump();
  }
}

// A redial after a config past the clock's range waits the bound, not a
// wrapped negative time.
TEST(Connection, ARedialAfterAHugeIntervalWaitsTheBound) {
  // The merge cuts the interval to 86400 s and a nonce of 0 adds nothing, so the expected wait is
  // exact.
  testing::FakeFeishu fake({.clientConfig = Json{{"ReconnectInterval", 9'223'372'037}, {"ReconnectNonce", 0}}});
  Running r(fake);
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
  ASSERT_TRUE(fake.WaitAnswer(fake.PushEvent("im.message.message_read_v1", Json::object())));
  fake.DropConnections();
  ASSERT_TRUE(fake.WaitFor([&] {
    std::lock_guard lock(r.sleepMu);
    return !r.sleeps.empty();
  }));
  std::lock_guard lock(r.sleepMu);
  EXPECT_EQ(r.sleeps[0], std::chrono::seconds(kMaxConfigInterval));
}

TEST(EventDispatcher, AnEventTypeThatIsNoTextIsNotSubscribed) {
  eventDispatcher d;
  int calls = 0;
  // Subscribed under the text "5", so a number 5 turned into text on the way would find this
  // action and be counted.
  d.on("5", [&](const ctx::Context&, const Json&) -> Result<Json> {
    ++calls;
    return Json{{"ok", 1}};
  });
  // None of these has a text where a type is looked for: it is a number, null or an array, or the
  // object around it is a text or missing. Each comes down to the empty type, for which there is
  // no action.
  const std::vector<Json> payloads = {
      Json{{"header", {{"event_type", 5}}}, {"event", Json::object()}},
      Json{{"header", {{"event_type", nullptr}}}, {"event", {{"type", Json::array({5})}}}},
      Json{{"header", "x"}, {"event", {{"type", 5}}}},
      Json{{"event", "im.message.receive_v1"}},
      Json::array({1}),
  };
  for (const auto& p : payloads) {
    Result<Json> r = Json();
    EXPECT_NO_THROW(r = d.dispatch(ctx::Background(), p)) << p.dump();
    ASSERT_TRUE(r) << p.dump();
    EXPECT_TRUE(r->is_null()) << p.dump();
  }
  EXPECT_EQ(calls, 0);
}

// An independent reader of the wire format sees the fields of frames the
// client sent.
TEST(Connection, CapturedFramesDecodeWithProtoc) {
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
  testing::FakeFeishu fake({.clientConfig = Json{{"PingInterval", 1}}});
  Running r(fake);
  r.d->on("card.action.trigger", [](const ctx::Context&, const Json&) -> Result<Json> { return Json{{"ok", 1}}; });
  r.start();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.Pings() >= 1; }));
  auto id = fake.PushEvent("card.action.trigger", Json::object());
  ASSERT_TRUE(fake.WaitAnswer(id));
  auto raws = fake.RawFrames();
  auto frames = fake.Frames();
  ASSERT_EQ(raws.size(), frames.size());
  // The process id in the name keeps runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("frames-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < raws.size(); ++i) {
    const auto in = dir / ("f" + std::to_string(i));
    {
      // The unnamed stream is closed at the end of the statement, so the file is complete before
      // protoc opens it.
      std::ofstream(in, std::ios::binary) << raws[i];
    }
    // --decode_raw needs no schema and prints field numbers, so the hand-written encoding is
    // checked without the project's own decoder.
    const std::string cmd = "protoc --decode_raw < " + in.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    const bool data = frames[i].method == kFrameData;
    // Field 3 holds the service, and field 4 the method: 1 for a data frame, 0 for a control
    // frame.
    EXPECT_NE(out.find("3: " + std::to_string(fake.Options().serviceID)), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("4: ") + (data ? "1" : "0")), std::string::npos) << out;
    EXPECT_NE(out.find("1: \"type\""), std::string::npos) << out;
    if (!data) {
      EXPECT_NE(out.find("2: \"ping\""), std::string::npos) << out;
    }
    if (data) {
      EXPECT_NE(out.find("1: \"biz_rt\""), std::string::npos) << out;
      // Field 8 is the payload. protoc escapes the quotes inside it, hence the backslashes in the
      // expected text.
      EXPECT_NE(out.find("8: \"{\\\"code\\\":200"), std::string::npos) << out;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(SanitizingLogger, MasksCredentialsAndDropsHeartbeatDebugLines) {
  struct Case {
    std::string in, want;
  };
  // Values end at '&' or at a space, and the second case mixes both. An empty value gets stars as
  // well, and text without a parameter stays as it is.
  const std::vector<Case> cases = {
      {"wss://h/ws?device_id=d1&access_key=a2&ticket=t3&service_id=4",
       "wss://h/ws?device_id=***&access_key=***&ticket=***&service_id=4"},
      {"conn_id=c secret=s token=t&password=p key=k", "conn_id=*** secret=*** token=***&password=*** key=***"},
      {"app_key=x", "app_key=***"},  // ends with "key="
      {"token=", "token=***"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskQuerySecrets(c.in), c.want) << c.in;

  auto inner = std::make_shared<recordingLogger>();
  sanitizingLogger l(inner);
  const ctx::Context c;
  // Matched by its second value and in upper case; the whole entry goes, "x" included.
  l.Debug(c, {"x", "RECEIVE PONG"});
  l.Debug(c, {"ping success"});
  // The same words at info level are kept, so two of the four calls reach the inner logger.
  l.Info(c, {"receive pong"});
  l.Debug(c, {"url ticket=abc", "other"});
  EXPECT_EQ(inner->lines(), (std::vector<std::string>{"info receive pong", "debug url ticket=*** other"}));
}

}  // namespace
}  // namespace vantri::ostrel::feishu
