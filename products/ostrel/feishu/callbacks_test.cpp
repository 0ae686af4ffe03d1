/*
 * Tests card clicks, bot-menu clicks and message reactions, mostly by calling the platform
 * directly and comparing the JSON answer, the dispatched messages and the requests that a fake
 * Feishu server received. Navigation handlers run on task threads, so their calls are recorded
 * under a mutex and a slow one is staged with a gate opened by hand. The last two tests push
 * events through the fake server's long connection instead and unwrap the answer frame, which
 * covers the way in and back as well.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/crypto/base64.h"

#include "products/ostrel/feishu/platform_fixture_test.h"

namespace vantri::ostrel::feishu {
namespace {

// Dumps and parses again as nlohmann::json, whose objects are sorted by key, so that comparisons
// do not depend on the order in which keys were inserted.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

constexpr const char* kKey = "feishu:oc_1:ou_1";  // the per-user key of ou_1 in oc_1

// A click on the card om_card. An empty chat leaves open_chat_id out, while an empty op is still
// sent as an empty string.
Json click(Json action, const std::string& op = "ou_1", const std::string& chat = "oc_1") {
  Json ev{{"operator", Json{{"open_id", op}}}, {"action", std::move(action)}};
  ev["context"] = Json{{"open_message_id", "om_card"}};
  if (!chat.empty()) ev["context"]["open_chat_id"] = chat;
  return ev;
}
Json valued(Json value) { return Json{{"value", std::move(value)}}; }

Json toast(const char* type, const char* text) { return Json{{"toast", Json{{"type", type}, {"content", text}}}}; }

// A navigation handler that records its calls and answers a card naming
// the action.
struct Nav {
  // Guards calls: the handler runs on a task thread, the checks on the test's.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  core::CardNavigationHandler fn() {
    return [this](const std::string& action, const std::string& key) -> std::optional<core::Card> {
      std::lock_guard lock(mu);
      calls.emplace_back(action, key);
      return core::NewCard().Markdown("card for " + action).Build();
    };
  }
};

// Rendered by the same function as the answer, so the tests check which card and session key were
// used, not the rendering.
Json navCard(const std::string& action, const std::string& key) {
  const core::Card card = core::NewCard().Markdown("card for " + action).Build();
  return Json{{"card", Json{{"type", "raw"}, {"data", renderCardMap(&card, key)}}}};
}

// Each row gives a click's action object and what must follow: the navigation call, the dispatched
// text and the answer. A row has at most one of nav and dispatch; the toggle has neither and is
// still answered.
TEST(CardActionTest, ValueGrammar) {
  // The suffix is the id in hex: 33 is "3" and 31 is "1". "on" counts as ticked like true, false
  // does not, so the submit carries "1,3".
  const Json ticked = Json{{"delete_sel_33", true}, {"delete_sel_31", "on"}, {"delete_sel_32", false}};
  const core::Card perm{.Header = core::CardHeader{.Title = "已允许", .Color = "green"},
                        .Elements = {core::CardMarkdown{.Content = "ok"}}};
  // Expected when perm_label is the number 3, which counts as no text, and no body is sent: no
  // title and no elements, only the colour.
  const core::Card perm_bare{.Header = core::CardHeader{.Color = "red"}};
  // Neither label nor question is sent, so the action itself is the label and only the arrow line
  // is in the body.
  const core::Card askq{.Header = core::CardHeader{.Title = "✅ askq:yes", .Color = "green"},
                        .Elements = {core::CardMarkdown{.Content = "**→ askq:yes**"}}};
  auto card = [](const core::Card& c) { return Json{{"card", Json{{"type", "raw"}, {"data", renderCardMap(&c, kKey)}}}}; };
  struct Case {
    const char* name;
    Json action;
    std::string nav;       // the handler's action, empty: not called
    std::string dispatch;  // the dispatched text, empty: none
    Json answer;           // null: no answer
  } cases[] = {
      {"nav", valued({{"action", "nav:/help"}}), "nav:/help", "", navCard("nav:/help", kKey)},
      {"act", valued({{"action", "act:/new"}}), "act:/new", "", navCard("act:/new", kKey)},
      {"non-text action", valued({{"action", 7}}), "", "", nullptr},
      {"select option", Json{{"value", {{"session_key", kKey}}}, {"option", "nav:/list 2"}}, "nav:/list 2", "",
       navCard("nav:/list 2", kKey)},
      {"form submit without value", Json{{"name", "delete_mode_submit"}, {"form_value", ticked}},
       "act:/delete-mode form-submit 1,3", "", navCard("act:/delete-mode form-submit 1,3", kKey)},
      {"form submit without ticks", Json{{"name", "delete_mode_submit"}}, "act:/delete-mode form-submit", "",
       navCard("act:/delete-mode form-submit", kKey)},
      {"form cancel", Json{{"name", "delete_mode_cancel"}}, "act:/delete-mode cancel", "",
       navCard("act:/delete-mode cancel", kKey)},
      {"other button name", Json{{"name", "other"}}, "", "", nullptr},
      {"toggle", valued({{"action", "act:/delete-mode toggle 7"}}), "", "",
       toast("info", "已记录选择（Selection recorded）")},
      {"perm allow", valued({{"action", "perm:allow"}, {"perm_label", "已允许"}, {"perm_body", "ok"}}), "", "allow",
       card(perm)},
      {"perm allow_all", valued({{"action", "perm:allow_all"}, {"perm_label", "已允许"}, {"perm_body", "ok"}}), "",
       "allow all", card(perm)},
      {"perm deny bare", valued({{"action", "perm:deny"}, {"perm_color", "red"}, {"perm_label", 3}}), "", "deny",
       card(perm_bare)},
      {"perm unknown", valued({{"action", "perm:maybe"}}), "", "", nullptr},
      {"askq without label", valued({{"action", "askq:yes"}}), "", "askq:yes", card(askq)},
      {"cmd", valued({{"action", "cmd:/status"}}), "", "/status", nullptr},
      {"case matters", valued({{"action", "NAV:/help"}}), "", "", nullptr},
      {"empty", valued(Json::object()), "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so that messages and calls of one row cannot pass for another's.
    PlatformFixture f;
    Nav nav;
    f.p->SetCardNavigationHandler(nav.fn());
    auto r = f.p->onCardAction(ctx::Background(), click(c.action));
    ASSERT_TRUE(r);
    if (c.answer.is_null()) {
      EXPECT_FALSE(*r) << (*r)->dump();
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ(plain(**r), plain(c.answer));
    }
    auto msgs = f.Messages();
    if (c.dispatch.empty()) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      const core::Message& m = msgs[0];
      EXPECT_EQ(m.Content, c.dispatch);
      // Where the value names no session, the key is built from the chat and the clicker: oc_1 and
      // ou_1.
      EXPECT_EQ(m.SessionKey, kKey);
      EXPECT_EQ(m.UserID, "ou_1");
      EXPECT_EQ(m.Platform, "feishu");
      // A click is not a message of its own; the card's id is found only in the reply context
      // below.
      EXPECT_TRUE(m.MessageID.empty() && m.ChatType.empty());
      const auto& rc = std::any_cast<const replyContext&>(m.ReplyCtx);
      EXPECT_EQ(rc.messageID, "om_card");
      EXPECT_EQ(rc.chatID, "oc_1");
      EXPECT_EQ(rc.sessionKey, kKey);
      EXPECT_EQ(f.targets[0], f.outer.get());  // the card wrapper, not the bare platform
    }
    std::lock_guard lock(nav.mu);
    if (c.nav.empty()) {
      EXPECT_TRUE(nav.calls.empty());
    } else {
      ASSERT_EQ(nav.calls.size(), 1u);
      EXPECT_EQ(nav.calls[0], std::make_pair(c.nav, std::string(kKey)));
    }
  }
}

// The toggle is answered without the handler and still records its card, while the cmd click of
// ou_2 records nothing. Comparing the whole map catches an extra entry under another key.
TEST(CardActionTest, NavAndActRecordTheClickedCard) {
  PlatformFixture f;
  Nav nav;
  f.p->SetCardNavigationHandler(nav.fn());
  ASSERT_TRUE(f.p->onCardAction(ctx::Background(), click(valued({{"action", "act:/delete-mode toggle 1"}}))));
  ASSERT_TRUE(f.p->onCardAction(ctx::Background(), click(valued({{"action", "cmd:/help"}}), "ou_2")));
  std::lock_guard lock(f.p->cardActionMsgMu);
  EXPECT_EQ(f.p->cardActionMsgIDs, (std::unordered_map<std::string, std::string>{{kKey, "om_card"}}));
}

// Who may click what. The sender gate refuses an unbound, unlisted or missing operator, and an
// allow_from that is set but blank refuses ou_1 too. The owner gate ignores case, so OU_1 passes
// for ou_1, and it leaves help, status and whoami open to others. The key feishu:oc_1 names no
// user, so ou_2 may open its listing.
TEST(CardActionTest, Gates) {
  const std::string owned_by_1 = kKey;
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    std::string op;
    std::string chat;
    Json value;
    Json answer;  // null: no answer, "pass": the handler's card
  } cases[] = {
      {"unbound clicker", {}, "ou_unbound", "oc_1", {{"action", "nav:/help"}}, toast("error", "无权限操作 / Not allowed")},
      {"outside allow_from", {{"allow_from", std::string("ou_9")}}, "ou_1", "oc_1", {{"action", "nav:/help"}},
       toast("error", "无权限操作 / Not allowed")},
      {"blank allow_from", {{"allow_from", std::string("")}}, "ou_1", "oc_1", {{"action", "nav:/help"}},
       toast("error", "无权限操作 / Not allowed")},
      {"no operator", {}, "", "oc_1", {{"action", "nav:/help"}}, toast("error", "无权限操作 / Not allowed")},
      {"chat outside allow_chat", {{"allow_chat", std::string("oc_9")}}, "ou_1", "oc_1", {{"action", "nav:/help"}},
       nullptr},
      {"private key passes allow_chat", {{"allow_chat", std::string("oc_9")}}, "ou_1", "oc_1",
       {{"action", "nav:/help"}, {"session_key", "feishu:ou_1:ou_1"}}, "pass"},
      {"owner", {}, "OU_1", "oc_1", {{"action", "act:/new"}, {"session_key", owned_by_1}}, "pass"},
      {"act by another", {}, "ou_2", "oc_1", {{"action", "act:/new"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"cmd by another", {}, "ou_2", "oc_1", {{"action", "cmd:/new"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"perm by another", {}, "ou_2", "oc_1", {{"action", "perm:allow"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"askq by another", {}, "ou_2", "oc_1", {{"action", "askq:x"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"list by another", {}, "ou_2", "oc_1", {{"action", "nav:/list 2"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"current by another", {}, "ou_2", "oc_1", {{"action", "nav:/current"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"history by another", {}, "ou_2", "oc_1", {{"action", "nav:/history"}, {"session_key", owned_by_1}},
       toast("error", "仅卡片属主可操作 / Owner only")},
      {"help by another", {}, "ou_2", "oc_1", {{"action", "nav:/help"}, {"session_key", owned_by_1}}, "pass"},
      {"status by another", {}, "ou_2", "oc_1", {{"action", "nav:/status"}, {"session_key", owned_by_1}}, "pass"},
      {"whoami by another", {}, "ou_2", "oc_1", {{"action", "nav:/whoami"}, {"session_key", owned_by_1}}, "pass"},
      {"listing of a shared key", {}, "ou_2", "oc_1", {{"action", "nav:/list"}, {"session_key", "feishu:oc_1"}},
       "pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFixture f(c.options);
    // Set for every row, but it matters only to the one that clicks as ou_unbound.
    f.unbound.insert("ou_unbound");
    Nav nav;
    f.p->SetCardNavigationHandler(nav.fn());
    auto r = f.p->onCardAction(ctx::Background(), click(valued(c.value), c.op, c.chat));
    ASSERT_TRUE(r);
    if (c.answer.is_null()) {
      EXPECT_FALSE(*r);
    } else if (c.answer == "pass") {
      ASSERT_TRUE(*r);
      // Only the presence of a card matters here; its content is compared in the grammar test.
      EXPECT_TRUE((*r)->contains("card")) << (*r)->dump();
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ(plain(**r), plain(c.answer));
      // A refusal must come before any effect: nothing is dispatched and the navigation handler is
      // not called.
      EXPECT_TRUE(f.Messages().empty());
      std::lock_guard lock(nav.mu);
      EXPECT_TRUE(nav.calls.empty());
    }
  }
}

// An event without a context has no chat, so allow_chat oc_9 does not turn it away, and ou_1 fills
// the chat's place in the key and the reply context.
TEST(CardActionTest, WithoutContextTheOperatorStandsForTheChat) {
  PlatformFixture f({{"allow_chat", std::string("oc_9")}});
  Nav nav;
  f.p->SetCardNavigationHandler(nav.fn());
  Json ev{{"operator", Json{{"open_id", "ou_1"}}}, {"action", valued({{"action", "cmd:/help"}})}};
  ASSERT_TRUE(f.p->onCardAction(ctx::Background(), ev));
  auto msgs = f.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].SessionKey, "feishu:ou_1:ou_1");
  EXPECT_EQ(std::any_cast<const replyContext&>(msgs[0].ReplyCtx).chatID, "ou_1");
  // No action object at all gives no answer rather than an error.
  EXPECT_FALSE(*f.p->onCardAction(ctx::Background(), Json{{"operator", Json{{"open_id", "ou_1"}}}}));
}

// A gate the test opens by hand: the handler waits at it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The gate does not close again, so a Wait that comes after Open returns at once.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

// With a zero wait the callback cannot see the held handler finish, so it answers with the loading
// toast, and the card follows as a PATCH of the clicked message.
TEST(CardActionTest, SlowNavigationAnswersLoadingThenPatchesTheCard) {
  PlatformFixture f;
  f.p->hooks.cardNavTimeout = std::chrono::nanoseconds(0);  // the timer has fired
  f.fs.Handle("PATCH", "/open-apis/im/v1/messages/om_card", [](const auto&) { return testing::FakeFeishu::OK(); });
  Gate gate;
  f.p->SetCardNavigationHandler([&](const std::string& action, const std::string&) -> std::optional<core::Card> {
    gate.Wait();
    return core::NewCard().Markdown("late " + action).Build();
  });
  auto r = f.p->onCardAction(ctx::Background(), click(valued({{"action", "nav:/status"}, {"session_key", kKey}})));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(plain(**r), plain(toast("info", "⏳ Loading... / 加载中...")));
  EXPECT_EQ(f.fs.Count("PATCH", "/open-apis/im/v1/messages/om_card"), 0);
  // This must come first: while the gate is shut the navigation task cannot finish and there is no
  // card to send.
  gate.Open();
  f.Drain();
  auto bodies = f.Bodies("/open-apis/im/v1/messages/om_card");
  ASSERT_EQ(bodies.size(), 1u);
  const core::Card want = core::NewCard().Markdown("late nav:/status").Build();
  // The card travels as JSON text inside the content field, so it is parsed before the comparison.
  EXPECT_EQ(plain(*json::Parse(bodies[0]["content"].get<std::string>())), plain(renderCardMap(&want, kKey)));
}

// The loading toast has already been shown when the handler returns no card; the follow-up then
// ends without a request.
TEST(CardActionTest, SlowNavigationWithoutCardPatchesNothing) {
  PlatformFixture f;
  f.p->hooks.cardNavTimeout = std::chrono::nanoseconds(0);
  Gate gate;
  f.p->SetCardNavigationHandler([&](const std::string&, const std::string&) -> std::optional<core::Card> {
    gate.Wait();
    return std::nullopt;
  });
  auto r = f.p->onCardAction(ctx::Background(), click(valued({{"action", "nav:/status"}})));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->contains("toast"));
  gate.Open();
  f.Drain();
  EXPECT_EQ(f.fs.Count("PATCH", "/open-apis/im/v1/messages/om_card"), 0);
}

// Neither case is an error: the first click has no handler to ask, the second a handler that
// finishes in time without a card, so no loading toast is shown either.
TEST(CardActionTest, NavigationWithoutCardOrHandlerAnswersNothing) {
  PlatformFixture f;
  EXPECT_FALSE(*f.p->onCardAction(ctx::Background(), click(valued({{"action", "nav:/help"}}))));
  f.p->SetCardNavigationHandler([](const std::string&, const std::string&) { return std::optional<core::Card>(); });
  EXPECT_FALSE(*f.p->onCardAction(ctx::Background(), click(valued({{"action", "act:/new"}}))));
}

// A missing key is dropped, but an empty one dispatches "/"; a slash is put in front only where
// the key has none.
TEST(BotMenuTest, Clicks) {
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    Json event;
    std::string content;  // empty: dropped
    std::string chat;
  } cases[] = {
      {"key", {}, {{"event_key", "help"}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "/help", "oc_p2p"},
      {"slash key", {}, {{"event_key", "/status"}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "/status",
       "oc_p2p"},
      {"empty key", {}, {{"event_key", ""}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "/", "oc_p2p"},
      {"no private chat", {}, {{"event_key", "help"}, {"operator", {{"operator_id", {{"open_id", "ou_2"}}}}}}, "/help",
       "ou_2"},
      {"no key", {}, {{"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "", ""},
      {"no user", {}, {{"event_key", "help"}}, "", ""},
      {"unbound", {}, {{"event_key", "help"}, {"operator", {{"operator_id", {{"open_id", "ou_unbound"}}}}}}, "", ""},
      {"outside allow_from", {{"allow_from", std::string("ou_9")}},
       {{"event_key", "help"}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "", ""},
      {"group only", {{"group_only", true}},
       {{"event_key", "help"}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFixture f(c.options);
    f.unbound.insert("ou_unbound");
    // Only ou_1 has a known private chat. For ou_2 the lookup finds nothing and the user id
    // becomes the chat id.
    f.p->SetContactLookup([](const std::string& id) {
      return id == "ou_1" ? std::make_pair(std::string("oc_p2p"), true) : std::make_pair(std::string(), false);
    });
    ASSERT_TRUE(f.p->onBotMenu(ctx::Background(), c.event));
    auto msgs = f.Messages();
    if (c.content.empty()) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    const std::string user = c.event["operator"]["operator_id"]["open_id"];
    EXPECT_EQ(msgs[0].Content, c.content);
    // Both parts are the user even when the reply goes to oc_p2p: the key does not depend on the
    // lookup.
    EXPECT_EQ(msgs[0].SessionKey, "feishu:" + user + ":" + user);
    EXPECT_EQ(msgs[0].UserID, user);
    const auto& rc = std::any_cast<const replyContext&>(msgs[0].ReplyCtx);
    EXPECT_EQ(rc.messageID, "");
    EXPECT_EQ(rc.chatID, c.chat);
    EXPECT_EQ(rc.sessionKey, msgs[0].SessionKey);
  }
}

// Covers the typing mark, whose id is kept so that it can be removed, and the done mark, which
// stays.
TEST(ReactionTest, TypingAndDone) {
  PlatformFixture f({{"done_emoji", std::string("DONE")}});
  f.fs.Handle("POST", "/open-apis/im/v1/messages/om_1/reactions",
              [](const auto&) { return testing::FakeFeishu::OK({{"reaction_id", "r_1"}}); });
  f.fs.Handle("DELETE", "/open-apis/im/v1/messages/om_1/reactions/r_1",
              [](const auto&) { return testing::FakeFeishu::OK(); });

  // The returned function is called at once. Without a message id neither call may send anything,
  // not even the request for a token.
  f.p->StartTyping(ctx::Background(), RC("", "oc_1"))();
  f.p->AddDoneReaction(RC("", "oc_1"));
  f.Drain();
  EXPECT_TRUE(f.fs.Requests().empty());

  // The add is finished before StartTyping returns, so its body can be read here without draining.
  auto stop = f.p->StartTyping(ctx::Background(), RC("om_1", "oc_1"));
  auto adds = f.Bodies("/open-apis/im/v1/messages/om_1/reactions");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(plain(adds[0]), plain(Json{{"reaction_type", {{"emoji_type", "OnIt"}}}}));
  stop();
  f.p->AddDoneReaction(RC("om_1", "oc_1"));
  f.Drain();
  EXPECT_EQ(f.fs.Count("DELETE", "/open-apis/im/v1/messages/om_1/reactions/r_1"), 1);
  adds = f.Bodies("/open-apis/im/v1/messages/om_1/reactions");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1]["reaction_type"]["emoji_type"], "DONE");
}

// With the add refused, the stop function holds an empty reaction id and must send no DELETE.
TEST(ReactionTest, FailedAddLeavesNothingToRemove) {
  PlatformFixture f;
  f.fs.Handle("POST", "/open-apis/im/v1/messages/om_1/reactions",
              [](const auto&) { return testing::FakeFeishu::Error(400, 231001, "no"); });
  f.p->StartTyping(ctx::Background(), RC("om_1", "oc_1"))();
  f.Drain();
  EXPECT_EQ(f.fs.Count("POST", "/open-apis/im/v1/messages/om_1/reactions"), 1);
  EXPECT_EQ(f.fs.Requests().size(), 2u);  // the token, the add
}


// The answer of a card click travels back on the long connection; a menu
// click arrives there too.
TEST(CardActionTest, AnsweredOnTheConnection) {
  PlatformFixture f;
  Nav nav;
  f.p->SetCardNavigationHandler(nav.fn());
  // Records under f.mu, because dispatched messages arrive on a task thread.
  ASSERT_TRUE(f.outer->Start([&](core::Platform&, const core::Message& m) {
    std::lock_guard lock(f.mu);
    f.messages.push_back(m);
  }));
  // An event pushed before the client has connected would have nobody to answer it.
  ASSERT_TRUE(f.fs.WaitFor([&] { return f.fs.OpenConnections() == 1; }));

  // Pushes an event and unwraps its answer: the frame's payload is JSON, and its data field is the
  // answer's JSON in base64. Empty data means no answer and comes back as null.
  auto answerOf = [&](const std::string& type, const Json& ev) -> Json {
    const std::string id = f.fs.PushEvent(type, ev);
    EXPECT_FALSE(id.empty());
    auto frame = f.fs.WaitAnswer(id);
    EXPECT_TRUE(frame);
    if (!frame) return nullptr;
    auto payload = json::Parse(frame->payload);
    EXPECT_TRUE(payload);
    const std::string data = (*payload)["data"].get<std::string>();
    if (data.empty()) return nullptr;
    auto raw = crypto::DecodeBase64(data);
    EXPECT_TRUE(raw);
    return json::Parse(std::string(raw->begin(), raw->end())).value_or(Json());
  };
  EXPECT_EQ(plain(answerOf("card.action.trigger", click(valued({{"action", "act:/new"}})))),
            plain(navCard("act:/new", kKey)));
  // From here on ou_2 is refused, which shows a toast taking the same way back as a card.
  f.unbound.insert("ou_2");
  EXPECT_EQ(plain(answerOf("card.action.trigger", click(valued({{"action", "nav:/help"}}), "ou_2"))),
            plain(toast("error", "无权限操作 / Not allowed")));
  EXPECT_TRUE(answerOf("application.bot.menu_v6",
                       Json{{"event_key", "status"}, {"operator", {{"operator_id", {{"open_id", "ou_1"}}}}}})
                  .is_null());
  auto msgs = f.Messages();
  // Only the menu click counts: the first card click went to the navigation handler and the second
  // was refused.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Content, "/status");
  ASSERT_TRUE(f.outer->Stop());
}

// A card whose text holds bytes that are not UTF-8 (a stored title, an
// answer of the model, a ticked id echoed back) still goes back on the
// connection, the bytes replaced, and the program keeps running.
TEST(CardActionTest, CardWithBrokenTextAnsweredOnTheConnection) {
  // Each broken byte in these rows gives one replacement character, so the two bytes added to the
  // card become two. The ticked id 41ff is the byte of "A" followed by ff, which is not UTF-8.
  struct Case {
    const char* name;
    Json action;
    const char* want;  // the answer card's text
  } cases[] = {
      {"broken bytes in the card", valued({{"action", "nav:/help"}}), "echo nav:/help \ufffd\ufffd"},
      {"a ticked id that is no text",
       Json{{"name", "delete_mode_submit"}, {"form_value", Json{{"delete_sel_41ff", true}}}},
       "echo act:/delete-mode form-submit A\ufffd"},
  };
  // One fixture and one connection serve both rows, so the second row also shows that the
  // connection outlived the first.
  PlatformFixture f;
  f.p->SetCardNavigationHandler([](const std::string& action, const std::string&) -> std::optional<core::Card> {
    return core::NewCard().Markdown("echo " + action + (action == "nav:/help" ? " \xff\xfe" : "")).Build();
  });
  ASSERT_TRUE(f.outer->Start([](core::Platform&, const core::Message&) {}));
  ASSERT_TRUE(f.fs.WaitFor([&] { return f.fs.OpenConnections() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = f.fs.PushEvent("card.action.trigger", click(c.action));
    ASSERT_FALSE(id.empty());
    auto frame = f.fs.WaitAnswer(id);
    ASSERT_TRUE(frame);
    auto payload = json::Parse(frame->payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["code"], 200);
    auto raw = crypto::DecodeBase64((*payload)["data"].get<std::string>());
    ASSERT_TRUE(raw);
    auto answer = json::Parse(std::string(raw->begin(), raw->end()));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["card"]["data"]["elements"][0]["content"], c.want);
  }
  ASSERT_TRUE(f.outer->Stop());
}

}  // namespace
}  // namespace vantri::ostrel::feishu
