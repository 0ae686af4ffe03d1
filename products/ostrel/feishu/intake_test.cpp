/*
 * Drives a started platform with events from a fake server and checks which messages reach its
 * handler, which are refused with a reply, and which log line each path leaves. The fixture's
 * start builds the platform, installs the binding lookup and the handler, and ends with one
 * answered event; push then sends further events one at a time. The handler collects messages
 * under a mutex, while replies and other requests are read back from the fake. An event can be
 * answered while its handler is still blocked, so the tests wait for deliveries but read intake
 * log lines right after push.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/log/log.h"
#include "products/ostrel/feishu/connection.h"
#include "products/ostrel/feishu/engine.h"
#include "products/ostrel/feishu/held_calls_test.h"
#include "products/ostrel/feishu/platform.h"
#include "testing/fake_feishu.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::chrono_literals;
using Options = std::map<std::string, std::any>;

// Wall-clock milliseconds since the Unix epoch, the unit in which messageEvent writes create_time.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a text message event. A private chat gets an id made from the sender, so ou_alice speaks
// in oc_p2p_ou_alice, while other chat types share oc_group. The stamp is the current time, so a
// test that needs an old message must overwrite create_time afterwards.
Json messageEvent(const std::string& id, const std::string& sender, const std::string& chat_type = "p2p",
                  const std::string& text = "hello", Json mentions = Json::array()) {
  // The content travels as JSON text inside a JSON string, hence the dump below; a test that
  // replaces content has to supply it already encoded.
  Json content{{"text", text}};
  return Json{{"sender", {{"sender_id", {{"open_id", sender}, {"user_id", "u_" + sender}}}, {"sender_type", "user"}}},
              {"message",
               {{"message_id", id},
                {"create_time", std::to_string(nowMs())},
                {"chat_id", chat_type == "p2p" ? "oc_p2p_" + sender : "oc_group"},
                {"chat_type", chat_type},
                {"message_type", "text"},
                {"content", content.dump()},
                {"mentions", std::move(mentions)}}}};
}

// A started platform against the fake, its handler's messages and the log.
class Intake : public ::testing::Test {
 protected:
  // Member order matters on destruction, which runs in reverse: the scoped sink goes before the
  // sink variable, and the platform before the fake it talks to.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped{sink};
  testing::FakeFeishu fake;
  // Ids the binding lookup accepts. It holds ou_carol, who is missing from the default allow_from,
  // and lacks ou_bob, who is in it, so each half of the permission check can fail alone.
  std::set<std::string> bound{"ou_alice", "ou_carol"};
  std::shared_ptr<core::Platform> plat;
  // Borrowed from plat and set by start; it must not be used once plat has been reset.
  Platform* p = nullptr;
  // Guards got and gotOn, which the handler fills while the test runs; mutable so that messages()
  // can lock it and stay const.
  mutable std::mutex mu;
  std::vector<core::Message> got;
  std::vector<core::Platform*> gotOn;
  std::function<void()> during;  // run by the handler before it records

  // Brings the platform up with default options, where an entry in extra replaces the default of
  // the same name. A failed ASSERT in here ends start alone, not the test that called it.
  void start(Options extra = {}) {
    Options o{{"app_id", std::string("cli_test")},
              {"app_secret", std::string("secret_test")},
              {"domain", fake.URL()},
              {"allow_from", std::string("ou_alice,ou_bob")},
              {"enable_feishu_card", false}};
    for (auto& [k, v] : extra) o[k] = v;
    auto made = newPlatform("feishu", kFeishuDomain, o);
    ASSERT_TRUE(made) << made.error()->Error();
    plat = *made;
    p = feishuPlatform(*plat);
    // The lookup reads bound at the time of the call, so an id inserted after start counts as
    // well.
    p->SetBindingLookup([this](const ctx::Context&, const std::string& id) { return bound.contains(id); });
    p->hooks.handshakeLimit = 120s;  // a loaded machine may take long over a loopback handshake
    ASSERT_TRUE(plat->Start([this](core::Platform& on, const core::Message& m) {
      // Runs before the lock is taken: a handler parked here must not block messages() in the
      // test.
      if (during) during();
      std::lock_guard lock(mu);
      got.push_back(m);
      gotOn.push_back(&on);
    }));
    ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 1; }));
    // One answered event: the client is connected.
    push("im.message.message_read_v1", Json::object());
  }
  // Stops the platform while the members are still alive, because the handler and the binding
  // lookup captured this. A test may have reset plat already, hence the null check.
  void TearDown() override {
    if (plat) (void)plat->Stop();
    plat.reset();
  }
  // Pushes the event and waits for its answer frame (the event was handled).
  void push(const std::string& type, const Json& ev) {
    // An empty id counts as a failed push. Waiting for the answer before returning keeps events in
    // the order of the calls, but it does not wait for the message handler to finish.
    auto id = fake.PushEvent(type, ev);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(fake.WaitAnswer(id));
  }
  // Returns a copy taken under the lock, so the caller can walk it while further messages arrive.
  std::vector<core::Message> messages() const {
    std::lock_guard lock(mu);
    return got;
  }
  // Compares only the end of each record's message, so callers can leave out whatever stands
  // before the colon. With a message_id, a record counts only if it also carries that id, which
  // tells apart several messages that left the same line.
  bool logged(const std::string& suffix, const std::string& message_id = "") const {
    for (const auto& r : sink->Records()) {
      if (!r.message.ends_with(suffix)) continue;
      if (message_id.empty()) return true;
      for (const auto& a : r.attrs) {
        // std::get throws if the attribute holds another type, so message_id has to be logged as a
        // string.
        if (a.key == "message_id" && std::get<std::string>(a.value) == message_id) return true;
      }
    }
    return false;
  }
  // The reply requests the fake has received for one message. An empty list only says that none
  // has arrived so far, so a test expecting a reply waits for it.
  std::vector<testing::FakeFeishu::Request> replies(const std::string& message_id) const {
    return fake.Requests("/open-apis/im/v1/messages/" + message_id + "/reply");
  }
};

TEST_F(Intake, StartIdentifiesTheBotAndDeliversAPermittedMessage) {
  start();
  EXPECT_EQ(p->getBotOpenID(), "ou_bot");
  EXPECT_TRUE(logged(": bot identified"));
  push("im.message.receive_v1", messageEvent("om_1", "ou_alice"));
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1; }));
  auto m = messages()[0];
  EXPECT_EQ(m.MessageID, "om_1");
  EXPECT_EQ(m.Content, "hello");
  EXPECT_EQ(m.UserID, "ou_alice");
  EXPECT_EQ(m.ChatType, "p2p");
  EXPECT_EQ(m.ChannelID, "oc_p2p_ou_alice");
  // The key joins platform name, chat id and user id. The reply context must carry the same key,
  // which is checked below.
  EXPECT_EQ(m.SessionKey, "feishu:oc_p2p_ou_alice:ou_alice");
  auto rc = std::any_cast<replyContext>(m.ReplyCtx);
  EXPECT_EQ(rc.messageID, "om_1");
  EXPECT_EQ(rc.sessionKey, m.SessionKey);
  EXPECT_EQ(gotOn[0], plat.get());
  EXPECT_TRUE(logged(": routed inbound message", "om_1"));
}

// A burst of messages whose handling is slow: a bounded number run, a
// bounded line waits, the rest are told the bot is busy; all that were
// taken are delivered once the handler moves again.
TEST_F(Intake, ABurstRunsBoundedAndTheRestAreToldTheBotIsBusy) {
  HeldCalls held;
  // Set before start, because the handler reads it without a lock.
  during = [&] { held.Enter(); };
  start();
  // Three more than can run and wait together, so the last three must be turned away. Since push
  // awaits each answer, messages arrive in index order and the refused ones are known in advance.
  const size_t burst = kMaxMessageTasks + kMaxWaitingMessages + 3;
  for (size_t i = 0; i < burst; ++i) push("im.message.receive_v1", messageEvent("om_b" + std::to_string(i), "ou_alice"));
  for (size_t i = burst - 3; i < burst; ++i) {
    const std::string id = "om_b" + std::to_string(i);
    ASSERT_TRUE(fake.WaitFor([&] { return replies(id).size() == 1; })) << id;
    EXPECT_EQ(json::Parse(replies(id)[0].json["content"].get<std::string>()).value_or(Json())["text"], kBusyText);
  }
  // The first message was taken, so it must not get the busy text.
  EXPECT_TRUE(replies("om_b0").empty());
  // As many handlers as the limit allows must be held at once; a lower number would mean that
  // messages wait although there is room to run them.
  EXPECT_EQ(held.WaitHeld(kMaxMessageTasks), kMaxMessageTasks);
  held.Release();
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == burst - 3; }));
  // Counting distinct ids shows that the deliveries are different messages, not one message handed
  // over several times.
  std::set<std::string> ids;
  for (const auto& m : messages()) ids.insert(m.MessageID);
  EXPECT_EQ(ids.size(), burst - 3);
  EXPECT_FALSE(ids.contains("om_b" + std::to_string(burst - 1)));
}

TEST_F(Intake, DropsDuplicateOldRecalledAndUnmentionedMessages) {
  start();
  struct Case {
    std::string name;
    Json event;
    std::string log;
  };
  // Built with the current time and then moved to three seconds before the process started, which
  // puts it on the old side of the restart check.
  auto old = messageEvent("om_old", "ou_alice");
  old["message"]["create_time"] = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>((core::ProcessStartTime() - 3s).time_since_epoch()).count());
  auto unmentioned = messageEvent("om_group", "ou_alice", "group", "@_user_1 hi",
                                  Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_someone"}}}, {"name", "S"}}}));
  auto no_content = messageEvent("om_empty", "ou_alice");
  no_content["message"].erase("content");
  // Marks the id directly, without a recall event, so no recall notice is added to the handler's
  // list.
  p->markMessageRecalled("om_recalled");
  // In a group: a private message delivered twice is already held back by the connection's claim.
  const Json bot_mention = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}});
  const Json dup = messageEvent("om_dup", "ou_alice", "group", "@_user_1 hi", bot_mention);
  const std::vector<Case> cases = {
      {"duplicate", dup, ": duplicate message ignored"},
      {"old", old, ": ignoring old message after restart"},
      {"recalled", messageEvent("om_recalled", "ou_alice"), ": recalled message ignored before dispatch"},
      {"unmentioned", unmentioned, ": ignoring group message without bot mention"},
      {"no content", no_content, ": message content is nil"},
  };
  // The first delivery must pass, so that the same event in the first case is refused as a repeat
  // and for no other reason.
  push("im.message.receive_v1", dup);
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case; otherwise the routed line of an earlier message would fail the second
    // check below.
    sink->Clear();
    push("im.message.receive_v1", c.event);
    EXPECT_TRUE(logged(c.log));
    EXPECT_FALSE(logged(": routed inbound message"));
  }
  // Still the one message delivered before the loop, so none of the five cases reached the
  // handler.
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_TRUE(fake.Requests("/open-apis/im/v1/messages/om_group/reply").empty());
}

TEST_F(Intake, AGroupMessageThatMentionsTheBotPasses) {
  // The chat is listed, so its id cannot be the cause of a refusal. The key @_user_1 in the text
  // counts as a mention of the bot because the mentions list ties it to ou_bot.
  start({{"allow_chat", std::string("oc_group")}});
  push("im.message.receive_v1",
       messageEvent("om_g", "ou_alice", "group", "@_user_1 hi",
                    Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}})));
  EXPECT_TRUE(logged(": routed inbound message", "om_g"));
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1; }));
  EXPECT_EQ(messages()[0].ChatType, "group");
}

// First asks for the bot's id on platforms that are not started, to see the error itself: one
// answer carries a non-zero code, the other is not JSON. Then starts a platform under the same
// failure. The start must still succeed, leave the id empty and let a group message without
// mentions through.
TEST_F(Intake, WithoutTheBotsOpenIdEveryGroupMessagePassesTheMentionGate) {
  struct Case {
    testing::FakeFeishu::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.body = Json{{"code", 5}, {"msg", "no"}}}, "api code=5"},
      {{.raw = "<html>", .contentType = "text/html"}, "parse response: "},
  };
  for (const auto& c : cases) {
    auto made = newPlatform("feishu", kFeishuDomain,
                            {{"app_id", std::string("cli_test")}, {"app_secret", std::string("secret_test")},
                             {"domain", fake.URL()}});
    ASSERT_TRUE(made);
    fake.Fault("GET", "/open-apis/bot/v3/info", c.answer);
    auto id = feishuPlatform(**made)->fetchBotOpenID();
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error()->Error().starts_with(c.error)) << id.error()->Error();
  }
  fake.Fault("GET", "/open-apis/bot/v3/info", {.body = Json{{"code", 5}, {"msg", "no"}}});
  start();
  EXPECT_EQ(p->getBotOpenID(), "");
  EXPECT_TRUE(logged(": failed to get bot open_id, group chat filtering disabled"));
  push("im.message.receive_v1", messageEvent("om_g", "ou_alice", "group", "hi"));
  EXPECT_TRUE(logged(": routed inbound message", "om_g"));
}

TEST_F(Intake, TheMentionGateLetsAttachmentsThroughActiveThreadsAndAllMentions) {
  start({{"thread_isolation", true}, {"respond_to_at_everyone_and_here", true}});
  const Json bot_mention = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}});
  // Turns an event into one inside the thread of root and clears its mentions, so whether it
  // passes depends on the thread and the message type alone.
  auto in_thread = [](Json ev, const std::string& root, const std::string& type) {
    ev["message"]["root_id"] = root;
    ev["message"]["message_type"] = type;
    ev["message"]["content"] = type == "image" ? R"({"image_key":"img_1"})" : R"({"text":"more"})";
    ev["message"]["mentions"] = Json::array();
    return ev;
  };
  // The thread of om_root becomes active when its first message is routed.
  push("im.message.receive_v1", messageEvent("om_root", "ou_alice", "group", "@_user_1 hi", bot_mention));
  ASSERT_TRUE(logged(": routed inbound message", "om_root"));
  struct Case {
    Json event;
    bool routed;
  };
  // Traced against the gate: an image in the active thread of om_root passes without a mention, an
  // image in a thread never routed does not, and text needs a mention even in the active thread.
  // The @_all text passes because respond_to_at_everyone_and_here is on.
  const std::vector<Case> cases = {
      {in_thread(messageEvent("om_img", "ou_alice", "group"), "om_root", "image"), true},
      {in_thread(messageEvent("om_img2", "ou_alice", "group"), "om_never", "image"), false},
      {in_thread(messageEvent("om_txt", "ou_alice", "group"), "om_root", "text"), false},
      {messageEvent("om_all", "ou_alice", "group", "@_all look"), true},
  };
  for (const auto& c : cases) {
    const std::string id = c.event["message"]["message_id"];
    push("im.message.receive_v1", c.event);
    EXPECT_EQ(logged(": routed inbound message", id), c.routed) << id;
  }
}

// A sender must be both listed and bound, which here holds for ou_alice alone. Her group message
// still fails on the chat list, and that refusal is silent, while an unauthorized user gets a
// reply.
TEST_F(Intake, SendersOutsideTheListOrWithoutABindingAreRefusedWithOneReply) {
  start({{"allow_chat", std::string("oc_elsewhere")}});
  struct Case {
    std::string id, sender, chat_type;
    bool replied;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"om_bob", "ou_bob", "p2p", true, ": message from unauthorized user"},      // listed, unbound
      {"om_carol", "ou_carol", "p2p", true, ": message from unauthorized user"},  // bound, not listed
      {"om_bob_g", "ou_bob", "group", true, ": message from unauthorized user"},  // the user test comes first
      {"om_alice_g", "ou_alice", "group", false, ": message from unauthorized chat"},
  };
  // The group cases carry a mention of the bot, so that they get past the mention gate and reach
  // the permission checks.
  const Json bot_mention = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    push("im.message.receive_v1", messageEvent(c.id, c.sender, c.chat_type, "@_user_1 hi", bot_mention));
    EXPECT_TRUE(logged(c.log));
    if (c.replied) {
      ASSERT_TRUE(fake.WaitFor([&] { return replies(c.id).size() == 1; }));
      EXPECT_EQ(json::Parse(replies(c.id)[0].json["content"].get<std::string>()).value_or(Json())["text"],
                kUnauthorizedText);
    } else {
      EXPECT_TRUE(replies(c.id).empty());
    }
  }
  EXPECT_TRUE(messages().empty());
}

// The sender is bound, so the refusal comes from the list alone: an empty allow_from lists nobody,
// unlike the asterisk used in other tests.
TEST_F(Intake, ABlankAllowListAdmitsNobody) {
  start({{"allow_from", std::string("")}});
  push("im.message.receive_v1", messageEvent("om_a", "ou_alice"));
  ASSERT_TRUE(fake.WaitFor([&] { return replies("om_a").size() == 1; }));
  EXPECT_TRUE(messages().empty());
}

TEST_F(Intake, GroupOnlySkipsPrivateMessages) {
  start({{"group_only", true}});
  push("im.message.receive_v1", messageEvent("om_p", "ou_alice"));
  EXPECT_TRUE(logged(": p2p message skipped (group_only=true)"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(Intake, ARecallStopsTheMessageForTenMinutes) {
  start({{"allow_chat", std::string("oc_allowed")}});
  auto t = std::chrono::system_clock::now();
  std::mutex tmu;
  // Replaces the platform's clock so the test can move time forward. The mutex is needed because
  // the platform may ask for the time on another thread while the test changes it.
  p->hooks.now = [&] {
    std::lock_guard lock(tmu);
    return t;
  };
  // This event has no chat_id, and it is accepted although allow_chat is set. The handler receives
  // it as a message with Recalled set.
  push("im.message.recalled_v1", Json{{"message_id", "om_r"}, {"recall_type", "message_owner"}});
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1; }));
  auto notice = messages()[0];
  EXPECT_TRUE(notice.Recalled);
  EXPECT_EQ(notice.MessageID, "om_r");
  EXPECT_EQ(notice.Platform, "feishu");
  EXPECT_TRUE(p->isMessageRecalled("om_r"));
  // A recall from a chat outside the list marks nothing.
  push("im.message.recalled_v1", Json{{"message_id", "om_other"}, {"chat_id", "oc_denied"}});
  EXPECT_FALSE(p->isMessageRecalled("om_other"));
  EXPECT_EQ(messages().size(), 1u);

  push("im.message.receive_v1", messageEvent("om_r", "ou_alice"));
  EXPECT_TRUE(logged(": recalled message ignored before dispatch", "om_r"));
  {
    // Eleven minutes is just past the ten for which a recall is kept, so the mark must be gone.
    std::lock_guard lock(tmu);
    t += 11min;
  }
  EXPECT_FALSE(p->isMessageRecalled("om_r"));
}

TEST_F(Intake, AskingWhetherAMessageWasRecalled) {
  start();
  fake.Handle("GET", "/open-apis/im/v1/messages/om_live", [](const auto& r) {
    EXPECT_EQ(r.Query("user_id_type"), "open_id");
    return testing::FakeFeishu::OK({{"items", Json::array({{{"message_id", "om_live"}, {"deleted", false}}})}});
  });
  fake.Handle("GET", "/open-apis/im/v1/messages/om_deleted", [](const auto&) {
    return testing::FakeFeishu::OK({{"items", Json::array({{{"deleted", true}}})}});
  });
  // A withdrawn message is reported as an HTTP error, yet with this code it must count as a
  // recall. The 500 in the next handler must stay an error.
  fake.Handle("GET", "/open-apis/im/v1/messages/om_gone", [](const auto&) {
    return testing::FakeFeishu::Error(400, 230011, "The message was withdrawn.");
  });
  fake.Handle("GET", "/open-apis/im/v1/messages/om_err", [](const auto&) {
    return testing::FakeFeishu::Error(500, 1500, "internal");
  });
  struct Case {
    std::string id;
    bool want;
    bool error;
  };
  const std::vector<Case> cases = {
      {"om_live", false, false}, {"om_deleted", true, false}, {"om_gone", true, false}, {"om_err", false, true},
  };
  for (const auto& c : cases) {
    // The id is padded with blanks, so the request reaches the handlers above only if it is
    // trimmed first.
    auto r = p->IsMessageRecalled(ctx::Background(), replyContext{.messageID = " " + c.id + " "});
    ASSERT_EQ(static_cast<bool>(r), !c.error) << c.id;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.id;
    }
    // Only a positive answer leaves a mark; a live message and a failed lookup must not be
    // remembered as recalled.
    EXPECT_EQ(p->isMessageRecalled(c.id), c.want) << c.id;
  }
  // Remembered: no second call.
  EXPECT_EQ(fake.Count("GET", "/open-apis/im/v1/messages/om_gone"), 1);
  EXPECT_TRUE(*p->IsMessageRecalled(ctx::Background(), replyContext{.messageID = "om_gone"}));
  EXPECT_EQ(fake.Count("GET", "/open-apis/im/v1/messages/om_gone"), 1);
  // A blank id and a reply context of another type both give a plain false, and the unchanged
  // request count shows that the server was not asked.
  const size_t before = fake.Requests().size();
  EXPECT_FALSE(*p->IsMessageRecalled(ctx::Background(), replyContext{.messageID = "  "}));
  EXPECT_FALSE(*p->IsMessageRecalled(ctx::Background(), std::string("om_live")));
  EXPECT_EQ(fake.Requests().size(), before);
}

// Both platforms use the same app id, secret and domain. The second must join the first one's
// connection, so the endpoint is requested once, and one event must reach both handlers.
TEST_F(Intake, TwoPlatformsShareOneConnection) {
  start({{"allow_from", std::string("*")}});
  auto second = newPlatform("feishu", kFeishuDomain,
                            {{"app_id", std::string("cli_test")},
                             {"app_secret", std::string("secret_test")},
                             {"domain", fake.URL()},
                             {"allow_from", std::string("*")},
                             {"enable_feishu_card", false}});
  ASSERT_TRUE(second);
  auto* p2 = feishuPlatform(**second);
  p2->SetBindingLookup([](const ctx::Context&, const std::string&) { return true; });
  std::atomic<int> got2{0};
  ASSERT_TRUE((*second)->Start([&](core::Platform&, const core::Message&) { ++got2; }));
  EXPECT_FALSE(p2->isWSPrimary);
  EXPECT_TRUE(logged("feishu: sharing WebSocket connection"));
  EXPECT_EQ(fake.Requests("/callback/ws/endpoint").size(), 1u);

  push("im.message.receive_v1", messageEvent("om_s", "ou_alice"));
  push("im.message.receive_v1", messageEvent("om_s", "ou_alice"));  // delivered again
  // The event was sent twice, but each handler must have counted it once.
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1 && got2 == 1; }));

  sink->Clear();
  // The primary stops first on purpose: the shared connection closes with it, and the second
  // platform must still stop without error afterwards.
  ASSERT_TRUE(plat->Stop());
  EXPECT_TRUE(logged(": primary shutting down, secondary platforms will lose event source"));
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 0; }));
  ASSERT_TRUE((*second)->Stop());
}

// Fields of another type in a private message neither crash the intake
// nor get past its checks.
TEST_F(Intake, APrivateMessageWithFieldsOfAnotherTypeIsAnswered) {
  start();
  auto ev = messageEvent("om_typed", "ou_alice");
  // A number where a string is expected. push still has to see an answer, and the next normal
  // message must get through.
  ev["message"]["message_id"] = 5;
  push("im.message.receive_v1", ev);
  push("im.message.receive_v1", messageEvent("om_next", "ou_alice"));
  // Searches for the id instead of counting, because the test makes no claim about whether the
  // malformed message is delivered too.
  ASSERT_TRUE(fake.WaitFor([&] {
    for (const auto& m : messages()) {
      if (m.MessageID == "om_next") return true;
    }
    return false;
  }));
}

// Creation times past the clock's range are compared, not wrapped.
TEST_F(Intake, CreationTimesPastTheClocksRangeAreOldOrNew) {
  start();
  struct Case {
    std::string id, create_time;
    bool routed;
  };
  // create_time is in milliseconds, so 10000000000000000 is 10^22 nanoseconds, far above the
  // signed 64-bit limit of about 9.2 * 10^18. Wrapped values could land on the wrong side of the
  // restart check.
  const std::vector<Case> cases = {
      {"om_far_future", "9223372036854775807", true},
      {"om_future", "10000000000000000", true},  // beyond the nanosecond range
      {"om_far_past", "-9223372036854775807", false},
      {"om_past", "-10000000000000000", false},
  };
  for (const auto& c : cases) {
    auto ev = messageEvent(c.id, "ou_alice");
    ev["message"]["create_time"] = c.create_time;
    push("im.message.receive_v1", ev);
    EXPECT_EQ(logged(": routed inbound message", c.id), c.routed) << c.create_time;
  }
}

TEST_F(Intake, ADroppedConnectionIsDialledAgain) {
  start();
  fake.DropConnections();
  // Two connections in total with one open means that the dropped one was replaced, not that the
  // first is still counted.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.Connections() == 2 && fake.OpenConnections() == 1; }));
  push("im.message.receive_v1", messageEvent("om_after", "ou_alice"));
  ASSERT_TRUE(fake.WaitFor([&] { return messages().size() == 1; }));
}

// Nothing the program logs or prints holds the secret, a token or the
// connection's masked values.
TEST_F(Intake, NoLogLineHoldsACredential) {
  ::testing::internal::CaptureStdout();
  start({{"allow_from", std::string("*")}});
  bound.insert("ou_bob");
  // The list admits everyone here, but ou_dave has no binding, so a refusal goes out and with it a
  // request that carries a token.
  push("im.message.receive_v1", messageEvent("om_1", "ou_dave"));  // refused: a reply with a token
  ASSERT_TRUE(fake.WaitFor([&] { return replies("om_1").size() == 1; }));
  fake.DropConnections();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.Connections() == 2 && fake.OpenConnections() == 1; }));
  (void)plat->Stop();
  ASSERT_TRUE(fake.WaitFor([&] { return fake.OpenConnections() == 0; }));
  // Shut down completely before reading the captured output, so that lines written while stopping
  // are searched as well.
  plat.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = sink->Lines();
  lines.push_back(out);
  const std::string token = replies("om_1")[0].token;
  // An empty search string is found at the start of any line, so the token must have a value for
  // the search below to mean anything.
  ASSERT_FALSE(token.empty());
  for (const auto& line : lines) {
    for (const std::string& secret : {std::string("secret_test"), token, std::string("dev-"), std::string("ak-secret"),
                                      std::string("tk-secret")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
  // Shows that the capture really holds the connection's own output; without it the search could
  // pass on an empty string.
  EXPECT_NE(out.find("[Info] connected to ws://"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantri::ostrel::feishu
