/*
 * Pins down the JSON drawn from cards and the requests the card operations make with it. The
 * render tests call renderCardMap and renderCard directly and compare parsed JSON, except where
 * the exact text matters. The send tests run a platform from PlatformFixture against a fake Feishu
 * server, then read back the recorded request bodies. Both halves meet in expectCard, which
 * renders the shared card again for the expected session key, so the send tests rely on the render
 * tests for the card's shape.
 */
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/platform_fixture_test.h"

#include <gtest/gtest.h>

namespace vantri::ostrel::feishu {
namespace {

using namespace core;

// Compared as plain JSON, whatever the member order.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }
// Takes the hand-written expectations; a typing error in one of them throws from parse instead of
// comparing unequal.
nlohmann::json plain(const char* s) { return nlohmann::json::parse(s); }

// One card with each element kind, compared whole, so an extra or missing field fails as well as a
// wrong one. Button B carries an extra "action" that must win over its Value, and the note's Tag
// must not appear in the output.
TEST(CardRenderTest, EveryElementKind) {
  Card card{.Header = CardHeader{.Title = "标题"},
            .Elements = {
                CardMarkdown{.Content = "**hi**"},
                CardDivider{},
                CardNote{.Text = "note", .Tag = "ignored"},
                CardActions{.Buttons = {CardButton{.Text = "A", .Value = "nav:/help"},
                                        CardButton{.Text = "B", .Type = "primary", .Value = "act:/new",
                                                   .Extra = {{"action", "cmd:/x"}, {"k", "v"}}}}},
                CardActions{.Buttons = {CardButton{.Text = "L", .Value = "nav:/list 1"},
                                        CardButton{.Text = "R", .Type = "danger", .Value = "nav:/list 3"}},
                            .Layout = "equal_columns"},
                CardListItem{.Text = "row", .BtnText = "▶", .BtnValue = "act:/switch 1"},
                CardSelect{.Placeholder = "pick",
                           .Options = {{.Text = "one", .Value = "nav:/list 1"}},
                           .InitValue = "nav:/list 1"},
            }};
  // Defaults show up here without being set in the card: the header has no colour and becomes
  // "blue", and buttons without a type become "default".
  const auto want = plain(R"({
    "config": {"wide_screen_mode": true},
    "header": {"title": {"tag": "plain_text", "content": "标题"}, "template": "blue"},
    "elements": [
      {"tag": "markdown", "content": "**hi**"},
      {"tag": "hr"},
      {"tag": "note", "elements": [{"tag": "plain_text", "content": "note"}]},
      {"tag": "action", "actions": [
        {"tag": "button", "text": {"tag": "plain_text", "content": "A"}, "type": "default",
         "value": {"action": "nav:/help", "session_key": "feishu:oc_1:ou_1"}},
        {"tag": "button", "text": {"tag": "plain_text", "content": "B"}, "type": "primary",
         "value": {"action": "cmd:/x", "session_key": "feishu:oc_1:ou_1", "k": "v"}}]},
      {"tag": "column_set", "flex_mode": "bisect", "columns": [
        {"tag": "column", "width": "weighted", "weight": 1, "vertical_align": "center", "horizontal_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "L"}, "type": "default",
                       "value": {"action": "nav:/list 1", "session_key": "feishu:oc_1:ou_1"}, "width": "fill"}]},
        {"tag": "column", "width": "weighted", "weight": 1, "vertical_align": "center", "horizontal_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "R"}, "type": "danger",
                       "value": {"action": "nav:/list 3", "session_key": "feishu:oc_1:ou_1"}, "width": "fill"}]}]},
      {"tag": "column_set", "flex_mode": "none", "columns": [
        {"tag": "column", "width": "weighted", "weight": 5, "vertical_align": "center",
         "elements": [{"tag": "markdown", "content": "row"}]},
        {"tag": "column", "width": "auto", "vertical_align": "center",
         "elements": [{"tag": "button", "text": {"tag": "plain_text", "content": "▶"}, "type": "default",
                       "value": {"action": "act:/switch 1", "session_key": "feishu:oc_1:ou_1"}}]}]},
      {"tag": "action", "actions": [
        {"tag": "select_static", "placeholder": {"tag": "plain_text", "content": "pick"},
         "options": [{"text": {"tag": "plain_text", "content": "one"}, "value": "nav:/list 1"}],
         "value": {"session_key": "feishu:oc_1:ou_1"}, "initial_option": "nav:/list 1"}]}
    ]
  })");
  EXPECT_EQ(plain(renderCardMap(&card, "feishu:oc_1:ou_1")), want);
}

// Cards with something left out. Null gives no "elements" at all, while an empty card gives the
// one-space markdown element; the two must not be confused.
TEST(CardRenderTest, ShapesAtTheEdges) {
  struct Case {
    const char* name;
    std::optional<Card> card;
    const char* want;
  } cases[] = {
      {"no card", std::nullopt, R"({"config": {"wide_screen_mode": true}})"},
      {"no elements", Card{}, R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"only skipped elements", Card{.Elements = {CardActions{}, CardActions{.Layout = "equal_columns"}}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"header without title", Card{.Header = CardHeader{.Color = "red"}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "markdown", "content": " "}]})"},
      {"select without key or initial option", Card{.Elements = {CardSelect{.Placeholder = "p"}}},
       R"({"config": {"wide_screen_mode": true}, "elements": [{"tag": "action", "actions": [
          {"tag": "select_static", "placeholder": {"tag": "plain_text", "content": "p"}, "options": [],
           "value": {}}]}]})"},
  };
  // An unset optional is passed as a null card. The session key is empty throughout, which is why
  // the select is expected with "value": {}.
  for (const auto& c : cases)
    EXPECT_EQ(plain(renderCardMap(c.card ? &*c.card : nullptr, "")), plain(c.want)) << c.name;
}

// Tries one, two and three buttons, the values on both sides of the special case and the case
// itself.
TEST(CardRenderTest, EqualColumnsFlexModeOnlyForTwo) {
  for (size_t n : {1u, 2u, 3u}) {
    CardActions a{.Layout = "equal_columns"};
    for (size_t i = 0; i < n; ++i) a.Buttons.push_back(CardButton{.Text = "b", .Value = "nav:/help"});
    const Card card{.Elements = {a}};
    const Json out = renderCardMap(&card, "");
    // contains() asks for the field without reading it: out is const, and operator[] on a const
    // Json must not be used for a missing key.
    EXPECT_EQ(out["elements"][0].contains("flex_mode"), n == 2) << n;
    EXPECT_EQ(out["elements"][0]["columns"].size(), n);
  }
}

// Covers the three places that write the key: a button row, a list item's button and a select.
// Without a key the word must be absent from the whole text, not present with an empty value.
TEST(CardRenderTest, NoSessionKeyWithoutOne) {
  Card card = NewCard()
                  .Title("t", "green")
                  .Buttons({PrimaryBtn("a", "act:/new")})
                  .ListItem("x", "y", "nav:/list")
                  .Build();
  card.Elements.push_back(CardSelect{.Options = {{.Text = "o", .Value = "nav:/help"}}});
  EXPECT_EQ(renderCard(&card, "").find("session_key"), std::string::npos);
  const std::string with = renderCard(&card, "feishu:oc_1:ou_1");
  size_t n = 0;
  // Resumes one character after each hit, so every occurrence is counted: one for the button, one
  // for the list item and one for the select.
  for (size_t i = with.find("session_key"); i != std::string::npos; i = with.find("session_key", i + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

// Compares the text itself, since parsing would hide spaces, key order and escapes.
TEST(CardRenderTest, TextIsCompactSortedAndEscaped) {
  const Card card = NewCard().Title("<b>&", "").Markdown("a < b").Build();
  EXPECT_EQ(renderCard(&card, ""),
            R"({"config":{"wide_screen_mode":true},"elements":[{"content":"a \u003c b","tag":"markdown"}],)"
            R"("header":{"template":"blue","title":{"content":"\u003cb\u003e\u0026","tag":"plain_text"}}})");
}


// A list item and a button with delete-mode commands turn the card into a form. The header must
// survive, because it is set before the form is built.
TEST(CardRenderTest, DeleteModeFormKeepsTheHeader) {
  Card card{.Header = CardHeader{.Title = "删除会话", .Color = "red"},
            .Elements = {CardListItem{.Text = "◻ s1", .BtnValue = "act:/delete-mode toggle s1"},
                         CardActions{.Buttons = {CardButton{.Text = "删除", .Value = "act:/delete-mode confirm"}}}}};
  const Json out = renderCardMap(&card, "feishu:oc_1:ou_1");
  EXPECT_EQ(plain(out["header"]), plain(R"({"title": {"tag": "plain_text", "content": "删除会话"}, "template": "red"})"));
  EXPECT_EQ(out["elements"][0]["tag"], "form");
  // The key was passed to renderCardMap, yet the form must not contain it anywhere.
  EXPECT_EQ(out.dump().find("session_key"), std::string::npos);
}

// Has a button on purpose: its value object holds the session key, so a card rendered for the
// wrong key compares unequal in expectCard.
const Card kCard = NewCard().Title("t", "blue").Buttons({PrimaryBtn("a", "act:/new")}).Build();

// The card each request carried, as the platform renders it for the key.
void expectCard(const Json& body, const std::string& key) {
  // The body's "content" is JSON inside a string, so it is parsed a second time before the
  // comparison.
  EXPECT_EQ(body["msg_type"], "interactive");
  EXPECT_EQ(plain(*json::Parse(body["content"].get<std::string>())), plain(renderCardMap(&kCard, key)));
}

// Each row runs one operation on a fresh platform and names either the path that must receive the
// card or the exact error. The rows vary the message id, the chat id, the reply option and thread
// isolation, which together decide between a reply and a new message.
TEST(CardSendTest, WhereACardGoes) {
  // A session key of the thread form; with isolation on it turns SendCard into a reply.
  constexpr const char* kThread = "feishu:oc_1:root:om_0";
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    bool send;  // SendCard, else ReplyCard
    // The foreign contexts hold an int. The expected "i" is what type_info::name() gives for int
    // under GCC and Clang, so those two rows depend on the compiler.
    core::ReplyContext rc;
    std::string path;
    bool in_thread;
    std::string error;
  } cases[] = {
      {"reply", {}, false, RC("om_1", "oc_1", "feishu:oc_1:ou_1"), "/open-apis/im/v1/messages/om_1/reply", false, ""},
      {"reply, replies off", {{"reply_to_trigger", false}}, false, RC("om_1", "oc_1", "k"), "/open-apis/im/v1/messages",
       false, ""},
      {"reply, no trigger", {}, false, RC("", "oc_1", "k"), "/open-apis/im/v1/messages", false, ""},
      {"reply, nowhere", {}, false, RC("", "", "k"), "", false, "feishu: chatID is empty, cannot send card"},
      {"send", {}, true, RC("om_1", "oc_1", "feishu:oc_1:ou_1"), "/open-apis/im/v1/messages", false, ""},
      {"send in a thread", {{"thread_isolation", true}}, true, RC("om_1", "oc_1", kThread),
       "/open-apis/im/v1/messages/om_1/reply", true, ""},
      {"send in a thread, replies off", {{"thread_isolation", true}, {"reply_to_trigger", false}}, true,
       RC("om_1", "oc_1", kThread), "/open-apis/im/v1/messages", false, ""},
      {"send, no chat", {}, true, RC("om_1", "", "k"), "", false, "feishu: chatID is empty, cannot send card"},
      {"send, foreign context", {}, true, core::ReplyContext(1), "", false, "feishu: invalid reply context type i"},
      {"reply, foreign context", {}, false, core::ReplyContext(1), "", false, "feishu: invalid reply context type i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so the requests counted below belong to this row alone.
    PlatformFixture f(c.options);
    // Goes through the outer object and the interface, as a caller that only knows core would.
    auto* sender = dynamic_cast<core::CardSender*>(f.outer.get());
    ASSERT_TRUE(sender);
    auto st = c.send ? sender->SendCard(ctx::Background(), c.rc, kCard) : sender->ReplyCard(ctx::Background(), c.rc, kCard);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error()->Error(), c.error);
      // A refused card must fail before anything is posted, not after.
      EXPECT_TRUE(f.fs.Requests("/open-apis/im/v1/messages").empty());
      continue;
    }
    // The message after << is evaluated only when the check fails, so error() is not read on
    // success.
    ASSERT_TRUE(st) << st.error()->Error();
    auto bodies = f.Bodies(c.path);
    ASSERT_EQ(bodies.size(), 1u);
    // The value form of any_cast throws on another type; the rows with a foreign context have
    // already left at the continue above.
    expectCard(bodies[0], std::any_cast<replyContext>(c.rc).sessionKey);
    // Only the reply made for a thread session may carry the field; an ordinary reply must not.
    EXPECT_EQ(bodies[0].contains("reply_in_thread"), c.in_thread);
  }
}

// Callers find card support by dynamic_cast, so with cards switched off both casts have to give
// null.
TEST(CardSendTest, CardsOnlyInCardMode) {
  PlatformFixture f({{"enable_feishu_card", false}});
  EXPECT_EQ(dynamic_cast<core::CardSender*>(f.outer.get()), nullptr);
  EXPECT_EQ(dynamic_cast<core::CardRefresher*>(f.outer.get()), nullptr);
}

// Three stages on one platform: no tracked card, a tracked card, and a server error. The order
// matters, because the later stages need the id stored in between.
TEST(CardSendTest, RefreshPatchesTheTrackedCard) {
  PlatformFixture f;
  // Installed before the first call, so the count of zero below shows that no request was made and
  // not that the route was unknown.
  f.fs.Handle("PATCH", "/open-apis/im/v1/messages/om_card", [](const auto&) { return testing::FakeFeishu::OK(); });
  auto st = f.p->RefreshCard(ctx::Background(), "feishu:oc_1:ou_1", kCard);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), R"(feishu: no tracked card messageID for session "feishu:oc_1:ou_1")");
  EXPECT_EQ(f.fs.Count("PATCH", "/open-apis/im/v1/messages/om_card"), 0);

  {
    // Stores the id directly in place of a card click, under the same mutex that RefreshCard
    // takes.
    std::lock_guard lock(f.p->cardActionMsgMu);
    f.p->cardActionMsgIDs["feishu:oc_1:ou_1"] = "om_card";
  }
  ASSERT_TRUE(f.p->RefreshCard(ctx::Background(), "feishu:oc_1:ou_1", kCard));
  auto bodies = f.Bodies("/open-apis/im/v1/messages/om_card");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(plain(*json::Parse(bodies[0]["content"].get<std::string>())),
            plain(renderCardMap(&kCard, "feishu:oc_1:ou_1")));

  f.fs.Fault("PATCH", "/open-apis/im/v1/messages/om_card", testing::FakeFeishu::Error(400, 230031, "card gone"));
  st = f.p->RefreshCard(ctx::Background(), "feishu:oc_1:ou_1", kCard);
  ASSERT_FALSE(st);
  // The operation's prefix is followed by the code and message the server returned, so both must
  // reach the caller.
  EXPECT_EQ(st.error()->Error(), "feishu: refresh card code=230031 msg=card gone");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
