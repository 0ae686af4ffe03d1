/*
 * Drives the preview operations against a fake open platform and checks the requests that reach
 * it: path, body, number and order. The fixture makes card and message calls succeed, and a test
 * then sets a fault, a reset or a token revocation just before the call it is meant for. The first
 * content picks the route under test: card JSON gives an entity preview, while other text, or a
 * refused card creation, gives an inline one. The last two tests run changes from several threads
 * on one handle to check the numbering.
 */
#include "products/ostrel/feishu/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "products/ostrel/feishu/core/progress.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/progress.h"
#include "products/ostrel/feishu/rich_card.h"
#include "testing/fake_feishu.h"
#include "testing/jq.h"
#include "testing/must.h"

namespace vantri::ostrel::feishu {
namespace {

using testing::FakeFeishu;
using testing::Jq;

const std::string kCardsPath = "/open-apis/cardkit/v1/cards";

class Preview : public ::testing::Test {
 protected:
  // Posting a message has no handler here: the fake answers it by itself, with message ids that
  // start with om_fake_.
  void SetUp() override {
    // Each entity gets the same id, so two entity previews in one test would share the paths under
    // card_1.
    fs.Handle("POST", kCardsPath, [](const auto&) { return FakeFeishu::OK({{"card_id", "card_1"}}); });
    fs.Handle("PUT", kCardsPath + "/*", [](const auto&) { return FakeFeishu::OK(); });
    fs.Handle("PATCH", "/open-apis/im/v1/messages/*", [](const auto&) { return FakeFeishu::OK(); });
    fs.Handle("DELETE", "/open-apis/im/v1/messages/*", [](const auto&) { return FakeFeishu::OK(); });
  }

  // Builds a platform on the fixture's fake. Requests of several platforms built in one test add
  // up in the same record, so such tests look at the last one.
  std::shared_ptr<core::Platform> Build(std::map<std::string, std::any> extra = {}) {
    std::map<std::string, std::any> o{{"app_id", std::string("cli_test")},
                                      {"app_secret", std::string("secret_test")},
                                      {"domain", fs.URL()},
                                      {"allow_from", std::string("*")}};
    for (auto& [k, v] : extra) o[k] = v;
    auto p = newPlatform("feishu", kFeishuDomain, o);
    EXPECT_TRUE(p) << (p ? "" : ErrorText(p.error()));
    // EXPECT does not end the function, so a failed build has to return before it is dereferenced.
    if (!p) return nullptr;
    // Retry pauses return at once, which lets the reset tests run without waiting.
    feishuPlatform(**p)->hooks.sleep = [](const ctx::Context&, std::chrono::nanoseconds) { return true; };
    return *p;
  }
  Platform& F(core::Platform& p) { return *feishuPlatform(p); }

  // A rich card whose text is fixed (a done card has no thinking verb).
  static std::string Card(const std::string& answer) {
    // Equal answers give equal strings, so a test can call Card again to get the expected body.
    return buildRichCard(std::string(core::kCardDone), {}, answer, true, "");
  }
  // Bodies of the requests of a method under a path prefix, in order.
  std::vector<Json> Bodies(const std::string& method, const std::string& prefix) const {
    // Requests that were reset are left out, so a repeated call counts once.
    std::vector<Json> out;
    for (const auto& r : fs.Requests())
      if (r.method == method && r.path.starts_with(prefix) && !r.reset) out.push_back(r.json);
    return out;
  }
  // Takes in both new messages and replies, and keeps the reset ones, because the retry test
  // counts attempts.
  std::vector<FakeFeishu::Request> Sends() const {
    std::vector<FakeFeishu::Request> out;
    for (const auto& r : fs.Requests())
      if (r.method == "POST" && r.path.starts_with("/open-apis/im/v1/messages")) out.push_back(r);
    return out;
  }

  // Outlives the platforms, which are locals of the test bodies and gone before the fixture is
  // destroyed.
  FakeFeishu fs;
  ctx::Context c = ctx::Background();
  // Has a trigger message and a key without a thread, so a preview goes out as a plain reply to
  // om_in unless a test says otherwise.
  replyContext rc{.messageID = "om_in", .chatID = "oc_1", .sessionKey = "feishu:oc_1:ou_1"};
};

TEST_F(Preview, CardEntityTakesUpdatesAndStreamFramesInSequence) {
  auto p = Build();
  const std::string first = Card("");
  auto h = F(*p).SendPreviewStart(c, rc, first);
  ASSERT_TRUE(h) << ErrorText(h.error());

  auto created = Bodies("POST", kCardsPath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (Json{{"type", "card_json"}, {"data", first}}));
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].path, "/open-apis/im/v1/messages/om_in/reply");
  EXPECT_EQ(sends[0].json["msg_type"], "interactive");
  // The reference, byte for byte, and no thread reply outside a thread.
  EXPECT_EQ(sends[0].json["content"], R"({"type":"card","data":{"card_id":"card_1"}})");
  EXPECT_FALSE(sends[0].json.contains("reply_in_thread"));
  EXPECT_EQ(sends[0].json["uuid"].get<std::string>().size(), 32u);

  // Whole-card updates and text frames draw on one counter: the two updates take 1 and 2, the
  // frame 3.
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("one")));
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("two")));
  ASSERT_TRUE(F(*p).StreamRichCardText(c, *h, "two and three"));

  auto updates = fs.Requests(kCardsPath + "/card_1");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].method, "PUT");
  EXPECT_EQ(updates[0].json, (Json{{"card", {{"type", "card_json"}, {"data", Card("one")}}}, {"sequence", 1}}));
  EXPECT_EQ(updates[1].json["sequence"], 2);
  auto frames = fs.Requests(kCardsPath + "/card_1/elements/main_text/content");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].method, "PUT");
  EXPECT_EQ(frames[0].json, (Json{{"content", "two and three"}, {"sequence", 3}}));
  // With an entity the message only holds the reference, so changes must leave it alone.
  EXPECT_TRUE(Bodies("PATCH", "/open-apis/im/v1/messages").empty());
  // The card sent is the card given, and jq reads it.
  EXPECT_EQ(Jq(".schema", updates[1].json["card"]["data"].get<std::string>()), "\"2.0\"");
}

TEST_F(Preview, FailedEntityFallsBackToTheInlineCard) {
  auto p = Build();
  // Set before SendPreviewStart, which makes the only attempt to create a card.
  fs.Fault("POST", kCardsPath, FakeFeishu::Error(400, 230001, "invalid card"));
  const std::string first = Card("");
  auto h = F(*p).SendPreviewStart(c, rc, first);
  ASSERT_TRUE(h) << ErrorText(h.error());
  ASSERT_EQ(Sends().size(), 1u);
  // The same card string that was refused as an entity is now the content of the message itself.
  EXPECT_EQ(Sends()[0].json["content"], first);

  // There is no element to address in an inline card. The two patches counted below also show that
  // this call sent nothing in their place.
  auto st = F(*p).StreamRichCardText(c, *h, "text");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), core::ErrNotSupported));
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("next")));
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("last")));
  auto patches =
      fs.Requests("/open-apis/im/v1/messages/" + std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h)->messageID);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[1].json, (Json{{"content", Card("last")}}));
  EXPECT_EQ(fs.Count("PUT", kCardsPath + "/card_1"), 0);
}

TEST_F(Preview, InitialTextBecomesThePreviewCard) {
  auto p = Build();
  const std::string payload = std::string(core::kProgressCardPayloadMarker) + R"({"entries":["💭 plan"]})";
  // Neither the markdown nor the marked payload is card JSON, so no entity is tried and cardID
  // stays empty.
  for (const std::string& content : {std::string("**working** on it"), payload}) {
    auto h = F(*p).SendPreviewStart(c, rc, content);
    ASSERT_TRUE(h) << ErrorText(h.error());
    EXPECT_EQ(Sends().back().json["content"], buildPreviewCardJSON(content));
    EXPECT_TRUE(std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h)->cardID.empty());
  }
  EXPECT_EQ(fs.Count("POST", kCardsPath), 0);
  // The last send is the payload's. Its title shows that the payload was rendered as a progress
  // card and not shown as text.
  EXPECT_EQ(Jq(".header.title.content", Sends().back().json["content"].get<std::string>()), "\"Agent · Running\"");
}

TEST_F(Preview, WhereThePreviewIsPosted) {
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    replyContext rc;
    std::string path;
    // Needs both thread isolation and a key with a root part; the last case has the key alone and
    // stays outside the thread.
    bool in_thread;
  } cases[] = {
      {"reply", {}, {"om_in", "oc_1", "feishu:oc_1:ou_1"}, "/open-apis/im/v1/messages/om_in/reply", false},
      {"no trigger message", {}, {"", "oc_1", "feishu:oc_1:ou_1"}, "/open-apis/im/v1/messages", false},
      {"replies turned off", {{"reply_to_trigger", false}}, {"om_in", "oc_1", "feishu:oc_1:ou_1"},
       "/open-apis/im/v1/messages", false},
      {"thread session", {{"thread_isolation", true}}, {"om_in", "oc_1", "feishu:oc_1:root:om_root"},
       "/open-apis/im/v1/messages/om_in/reply", true},
      {"thread key without isolation", {}, {"om_in", "oc_1", "feishu:oc_1:root:om_root"},
       "/open-apis/im/v1/messages/om_in/reply", false},
  };
  for (auto& k : cases) {
    auto p = Build(k.options);
    auto h = F(*p).SendPreviewStart(c, k.rc, "hi");
    ASSERT_TRUE(h) << k.name;
    // The cases share one fake, so only the newest send belongs to this one.
    const auto sent = Sends().back();
    EXPECT_EQ(sent.path, k.path) << k.name;
    // The field is left out for an ordinary reply, hence the default of false.
    EXPECT_EQ(sent.json.value("reply_in_thread", false), k.in_thread) << k.name;
    if (k.path == "/open-apis/im/v1/messages") {
      EXPECT_EQ(sent.Query("receive_id_type"), "chat_id") << k.name;
      EXPECT_EQ(sent.json["receive_id"], "oc_1") << k.name;
    }
    // The handle must keep the id of the posted preview, not that of the trigger message, or later
    // patches would go to the wrong message.
    EXPECT_TRUE(std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h)->messageID.starts_with("om_fake_")) << k.name;
  }
}

TEST_F(Preview, RefusedArguments) {
  auto p = Build();
  // A valid handle, also needed at the end, where the refusals must come from the card option and
  // not from the handle.
  auto h = F(*p).SendPreviewStart(c, rc, "hi");
  ASSERT_TRUE(h);
  const core::PreviewHandle wrong = std::string("not a handle");
  auto text = [](const auto& r) { return r ? std::string("ok") : ErrorText(r.error()); };

  // The whole demangled name is compared here, in the spelling of libstdc++; the handle checks
  // below compare only the beginning.
  EXPECT_EQ(text(F(*p).SendPreviewStart(c, std::string("x"), "hi")),
            "feishu: invalid reply context type std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> >");
  EXPECT_EQ(text(F(*p).SendPreviewStart(c, replyContext{.messageID = "om_in"}, "hi")), "feishu: chatID is empty");
  EXPECT_TRUE(text(F(*p).UpdateMessage(c, wrong, "x")).starts_with("feishu: invalid preview handle type std::"));
  EXPECT_TRUE(text(F(*p).UpdateMessageWithStatusFooter(c, wrong, "x", "f"))
                  .starts_with("feishu: invalid preview handle type std::"));
  EXPECT_TRUE(text(F(*p).DeletePreviewMessage(c, wrong)).starts_with("feishu: invalid preview handle type std::"));
  EXPECT_TRUE(text(F(*p).StreamRichCardText(c, wrong, "x"))
                  .starts_with("feishu: StreamRichCardText: invalid preview handle type std::"));
  // Returns nothing, so all there is to check is that a wrong handle does no harm.
  F(*p).SetPreviewStatus(wrong, std::string(core::kCardError));  // ignored

  // The call is accepted, but its data object is empty: a success without a message id must still
  // fail.
  fs.Fault("POST", "/open-apis/im/v1/messages/om_in/reply", FakeFeishu::OK(Json::object()));
  EXPECT_EQ(text(F(*p).SendPreviewStart(c, rc, "hi")), "feishu: send preview: no message ID returned");
  // The JSON code decides before the HTTP status does: 400 here and 200 below give the same form
  // of error. Only the operation name tells a reply from a new message.
  fs.Fault("POST", "/open-apis/im/v1/messages/om_in/reply", FakeFeishu::Error(400, 230002, "bot not in chat"));
  EXPECT_EQ(text(F(*p).SendPreviewStart(c, rc, "hi")), "feishu: send preview (reply) code=230002 msg=bot not in chat");
  fs.Fault("POST", "/open-apis/im/v1/messages", FakeFeishu::Error(200, 230002, "bot not in chat"));
  EXPECT_EQ(text(F(*p).SendPreviewStart(c, replyContext{.chatID = "oc_1"}, "hi")),
            "feishu: send preview code=230002 msg=bot not in chat");

  // Interactive cards off: every preview operation but streaming and the
  // status is unsupported.
  auto plain = Build({{"enable_feishu_card", false}});
  // The option is checked before the handle and before any request, so a handle made by the other
  // platform will do.
  EXPECT_TRUE(Is(::vantri::testing::MustFail(F(*plain).SendPreviewStart(c, rc, "hi")), core::ErrNotSupported));
  EXPECT_TRUE(Is(::vantri::testing::MustFail(F(*plain).UpdateMessage(c, *h, "x")), core::ErrNotSupported));
  EXPECT_TRUE(Is(::vantri::testing::MustFail(F(*plain).UpdateMessageWithStatusFooter(c, *h, "x", "f")), core::ErrNotSupported));
  EXPECT_TRUE(Is(::vantri::testing::MustFail(F(*plain).DeletePreviewMessage(c, *h)), core::ErrNotSupported));
}

TEST_F(Preview, RateLimitedFrameIsSkippedOtherCodesFail) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  const std::string frame_path = kCardsPath + "/card_1/elements/main_text/content";
  // A rate-limited frame reports success so that the caller keeps streaming; the next frame holds
  // the text of this one as well.
  fs.Fault("PUT", frame_path, FakeFeishu::Error(400, 230020, "rate limited"));
  EXPECT_TRUE(F(*p).StreamRichCardText(c, *h, "a"));
  EXPECT_TRUE(F(*p).StreamRichCardText(c, *h, "ab"));
  // An error code counts even under HTTP 200. The sub code 11310 is taken from the message text,
  // and the table-limit check below relies on it.
  fs.Fault("PUT", frame_path, FakeFeishu::Error(200, 230099, "ErrCode: 11310; table number over limit"));
  auto st = F(*p).StreamRichCardText(c, *h, "abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()),
            "feishu: feishu card stream rich card text failed: code=230099 sub_code=11310 msg=ErrCode: 11310; table "
            "number over limit");
  EXPECT_TRUE(isFeishuCardError(st.error(), errFeishuCardTableLimit));
  // With code 0 there is nothing to classify, so the HTTP status becomes the error.
  fs.Fault("PUT", frame_path, FakeFeishu::Error(500, 0, ""));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(F(*p).StreamRichCardText(c, *h, "abcd"))),
            "feishu: stream rich card text: HTTP status 500");

  std::vector<int64_t> seqs;
  for (const auto& r : fs.Requests(frame_path)) seqs.push_back(r.json["sequence"].get<int64_t>());
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4}));  // each frame, sent or refused, took its number
  EXPECT_EQ(fs.Requests(frame_path)[1].json["content"], "ab");
}

TEST_F(Preview, CardKitCallsRefreshTheTokenOnceAndAreNotRepeatedOnResets) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  // Read after the first send, which already needed a token, so that only the renewal is counted.
  const int fetches = fs.TokenFetches();
  fs.RevokeTokens();
  ASSERT_TRUE(F(*p).StreamRichCardText(c, *h, "after revocation"));
  EXPECT_EQ(fs.TokenFetches(), fetches + 1);
  const std::string frame_path = kCardsPath + "/card_1/elements/main_text/content";
  auto frames = fs.Requests(frame_path);
  ASSERT_EQ(frames.size(), 2u);  // refused, then replayed with the fresh token
  // Equal bodies mean equal sequence numbers: the number is taken once, outside the token retry.
  EXPECT_EQ(frames[0].json, frames[1].json);
  EXPECT_NE(frames[0].token, frames[1].token);

  // A reset frame is dropped, not sent again: the next frame carries everything.
  fs.ResetNext("PUT", frame_path);
  EXPECT_FALSE(F(*p).StreamRichCardText(c, *h, "lost"));
  EXPECT_EQ(fs.Requests(frame_path).size(), 3u);
  // The message patch of an inline preview is repeated on resets, one body each time.
  fs.Fault("POST", kCardsPath, FakeFeishu::Error(400, 230001, "no"));
  auto inline_h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(inline_h);
  const std::string mid = std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*inline_h)->messageID;
  // Two resets and then a success make three attempts, all within one UpdateMessage call.
  fs.ResetNext("PATCH", "/open-apis/im/v1/messages/" + mid, 2);
  ASSERT_TRUE(F(*p).UpdateMessage(c, *inline_h, Card("x")));
  auto patches = fs.Requests("/open-apis/im/v1/messages/" + mid);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_TRUE(patches[0].reset && patches[1].reset && !patches[2].reset);
}

TEST_F(Preview, TheSendCarriesOneUuidOverItsRetries) {
  auto p = Build();
  // After a reset the sender cannot know whether the message was posted, so the repeats must be
  // recognisable as the same send.
  fs.ResetNext("POST", "/open-apis/im/v1/messages/om_in/reply", 2);
  auto h = F(*p).SendPreviewStart(c, rc, "hi");
  ASSERT_TRUE(h) << ErrorText(h.error());
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 3u);
  std::set<std::string> uuids;
  for (const auto& s : sends) uuids.insert(s.json["uuid"].get<std::string>());
  EXPECT_EQ(uuids.size(), 1u);
  ASSERT_TRUE(F(*p).SendPreviewStart(c, rc, "again"));
  // A second send of its own must not look like a repeat of the first, so it gets a new uuid.
  EXPECT_FALSE(uuids.contains(Sends().back().json["uuid"].get<std::string>()));
}

TEST_F(Preview, UpdateContentForms) {
  auto p = Build();
  // Forces an inline preview, so each form of content can be read from the patches of one message.
  fs.Fault("POST", kCardsPath, FakeFeishu::Error(400, 230001, "no"));
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  // Refers to the object the handle shares, so lastContent can be read after each update; h keeps
  // it alive once the temporary pointer is gone.
  auto& rec = *std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h);
  const std::string path = "/open-apis/im/v1/messages/" + rec.messageID;
  // A heading for the preprocessing, and one link with a script scheme beside an ordinary one for
  // the URL cleaning.
  const std::string md = "## Title\n[x](javascript:alert(1)) and [y](https://e.example/a)";
  const std::string payload = std::string(core::kProgressCardPayloadMarker) + R"({"state":"failed","entries":["❌ no"]})";

  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, md));
  EXPECT_EQ(fs.Requests(path).back().json["content"], buildCardJSON(sanitizeMarkdownURLs(preprocessFeishuMarkdown(md))));
  // Only card JSON is recorded; markdown and, below, a progress payload leave the field empty.
  EXPECT_EQ(rec.lastContent, "");
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, "plain words"));
  EXPECT_EQ(fs.Requests(path).back().json["content"], buildCardJSON("plain words"));
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, payload));
  // The failed state in the payload decides the red header.
  EXPECT_EQ(Jq(".header.template", fs.Requests(path).back().json["content"].get<std::string>()), "\"red\"");
  EXPECT_EQ(rec.lastContent, "");
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("done")));
  EXPECT_EQ(rec.lastContent, Card("done"));

  // The expected card is built from the raw strings: preprocessing and URL cleaning leave these
  // two texts as they are.
  ASSERT_TRUE(F(*p).UpdateMessageWithStatusFooter(c, *h, "**answer**", "3 steps · 2s"));
  EXPECT_EQ(fs.Requests(path).back().json["content"], buildCardJSONWithStatusFooter("**answer**", "3 steps · 2s"));
  ASSERT_TRUE(F(*p).UpdateMessageWithStatusFooter(c, *h, Card("blank footer"), "  "));
  EXPECT_EQ(fs.Requests(path).back().json["content"], Card("blank footer"));
  EXPECT_EQ(rec.lastContent, Card("blank footer"));  // exactly UpdateMessage then
}

TEST_F(Preview, StatusIsSentOnceFromTheLastCardEvenAfterCancellation) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, "hi");  // not card JSON: inline
  ASSERT_TRUE(h);
  auto& rec = *std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h);
  const std::string path = "/open-apis/im/v1/messages/" + rec.messageID;

  F(*p).SetPreviewStatus(*h, std::string(core::kCardError));  // no card JSON yet: nothing sent
  // The status is kept on the handle although there was no card to send it with.
  EXPECT_EQ(rec.status, std::string(core::kCardError));
  EXPECT_EQ(fs.Requests(path).size(), 0u);

  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("half")));
  ctx::Context cancelled = ctx::Background().WithCancel();
  cancelled.Cancel();
  // Fails on the cancelled context, but its card has been recorded by then, and the status card
  // below is built from it.
  EXPECT_FALSE(F(*p).UpdateMessage(cancelled, *h, Card("final error card")));
  F(*p).SetPreviewStatus(*h, std::string(core::kCardError));
  auto sent = fs.Requests(path);
  // The two are the "half" card and the status. The cancelled update is not among them, and the
  // status got through because it does not use the caller's context.
  ASSERT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return !r.reset; }), 2);
  const std::string status_card = sent.back().json["content"];
  EXPECT_EQ(Jq(".header.template", status_card), "\"red\"");
  // The rest of the card is the last one sent before.
  // The rest of the card is the last card recorded: the failed update's.
  EXPECT_EQ(Jq(".body.elements[-1].content", status_card), "\"final error card\"");
  // With the colour removed from both sides the cards are equal, so the status changes nothing
  // else.
  EXPECT_EQ(Jq("del(.header.template)", status_card), Jq("del(.header.template)", rec.lastContent));

  // A card-entity preview keeps showing its entity: the entity takes the
  // status card under the next sequence number.
  auto eh = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(eh);
  ASSERT_TRUE(F(*p).UpdateMessage(c, *eh, Card("x")));
  F(*p).SetPreviewStatus(*eh, std::string(core::kCardWorking));
  auto updates = fs.Requests(kCardsPath + "/card_1");
  // The update took number 1, which leaves 2 for the status.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].json["sequence"], 2);
  EXPECT_EQ(Jq(".header.template", updates[1].json["card"]["data"].get<std::string>()), "\"blue\"");
  const std::string emid = std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*eh)->messageID;
  // Patching the message would put an inline card in place of the reference to the entity.
  EXPECT_EQ(fs.Count("PATCH", "/open-apis/im/v1/messages/" + emid), 0);
}

TEST_F(Preview, DeletedPreviewKeepsItsHandle) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  const std::string mid = std::any_cast<std::shared_ptr<feishuPreviewHandle>>(*h)->messageID;
  ASSERT_TRUE(F(*p).DeletePreviewMessage(c, *h));
  EXPECT_EQ(fs.Count("DELETE", "/open-apis/im/v1/messages/" + mid), 1);
  // The entity is not deleted with the message, and that is why the update after it still goes
  // through.
  EXPECT_EQ(fs.Count("DELETE", kCardsPath + "/card_1"), 0);
  ASSERT_TRUE(F(*p).UpdateMessage(c, *h, Card("still")));
  EXPECT_EQ(fs.Count("PUT", kCardsPath + "/card_1"), 1);
  // A refused deletion is not swallowed: code and text reach the caller.
  fs.Fault("DELETE", "/open-apis/im/v1/messages/" + mid, FakeFeishu::Error(400, 230011, "recalled"));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(F(*p).DeletePreviewMessage(c, *h))),
            "feishu: delete preview message code=230011 msg=recalled");
}

TEST_F(Preview, ConcurrentUpdatesAndFramesTakeDistinctNumbers) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  // 20 updates and 20 frames make 40 calls, which should use the numbers 1 to 40.
  constexpr int kEach = 20;
  std::thread updater([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(F(*p).UpdateMessage(c, *h, Card(std::to_string(i))));
  });
  std::thread streamer([&] {
    // Each frame holds the whole text so far, one letter longer than the last.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(F(*p).StreamRichCardText(c, *h, std::string(i + 1, 'x')));
  });
  updater.join();
  streamer.join();
  std::set<int64_t> seqs;
  std::vector<int64_t> frame_seqs;
  for (const auto& r : fs.Requests()) {
    if (r.method != "PUT") continue;
    seqs.insert(r.json["sequence"].get<int64_t>());
    // Only frame paths end in /content; a whole-card update goes to the card's own path.
    if (r.path.ends_with("/content")) frame_seqs.push_back(r.json["sequence"].get<int64_t>());
  }
  EXPECT_EQ(seqs.size(), 2u * kEach);
  // 40 distinct numbers with 40 as the highest: none was used twice and none was skipped.
  EXPECT_EQ(*seqs.rbegin(), 2 * kEach);
  EXPECT_TRUE(std::is_sorted(frame_seqs.begin(), frame_seqs.end()));
}

// The platform takes an entity's numbers only in increasing order: card
// updates, frames and the status reach it in the order they were numbered.
TEST_F(Preview, ConcurrentUpdatesFramesAndStatusArriveInSequenceOrder) {
  auto p = Build();
  auto h = F(*p).SendPreviewStart(c, rc, Card(""));
  ASSERT_TRUE(h);
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(F(*p).UpdateMessage(c, *h, Card(std::to_string(i))));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(F(*p).StreamRichCardText(c, *h, std::string(i + 1, 'x')));
  });
  threads.emplace_back([&] {
    // Sends nothing until the first thread has recorded a card, so the number of status requests
    // varies from run to run.
    for (int i = 0; i < kEach; ++i) F(*p).SetPreviewStatus(*h, std::string(core::kCardDone));
  });
  for (auto& t : threads) t.join();
  std::vector<int64_t> arrived;
  for (const auto& r : fs.Requests())
    if (r.method == "PUT") arrived.push_back(r.json["sequence"].get<int64_t>());
  // At least the 30 updates and 30 frames must have arrived; the status adds up to 30 more.
  ASSERT_GE(arrived.size(), 2u * kEach);
  // Not sorted beforehand: this is the order of arrival. It holds because the handle's lock is
  // kept from taking a number until its call has returned; released earlier, a later number could
  // overtake.
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end())) << ::testing::PrintToString(arrived);
}

}  // namespace
}  // namespace vantri::ostrel::feishu
