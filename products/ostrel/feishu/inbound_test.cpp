/*
 * Drives the platform's inbound side against a fake Feishu service. A test fills fs_ with users,
 * chats, messages and resources, builds a message with Routed and passes it to Dispatch, then
 * compares what the handler stored in got_ with the expected text, images and files. The requests
 * recorded by the fake show what was downloaded, looked up or cached. Later tests call the name,
 * member, download and card markdown methods directly. Make can swap in a platform with other
 * settings in mid-test.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/text/text.h"
#include "products/ostrel/feishu/platform.h"
#include "testing/fake_feishu.h"
#include "testing/local_zone.h"

namespace vantri::ostrel::feishu {
namespace {

using namespace std::string_literals;

// The s suffix keeps the embedded zero bytes in these samples, which a plain C string would cut
// short.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJPEG = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
const std::string kPDF = "%PDF-1.7\n1 0 obj\n"s;

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(Platform::Settings s) {
    // Address and credentials are overwritten to match the fake, so a caller sets only what it
    // wants to vary.
    s.domain = fs_.URL();
    s.appID = fs_.Options().appID;
    s.appSecret = fs_.Options().appSecret;
    s.peerBots = {{"cli_peer", "Peer Bot"}};
    p_ = std::make_unique<Platform>(s);
    // The platform's own mutex is held while its fields are replaced. The handler takes the
    // fixture's mu_ instead, which guards got_.
    std::unique_lock lock(p_->mu);
    p_->botOpenID = "ou_bot";
    p_->handler = [this](core::Platform&, const core::Message& m) {
      std::lock_guard l(mu_);
      got_.push_back(m);
    };
  }

  static routedMessage Routed(std::string type, Json content, Json mentions = Json::array()) {
    routedMessage m;
    m.msgType = std::move(type);
    // A string is passed on as it is, which lets a test send broken JSON; anything else is
    // serialised, because the content field is JSON inside a string.
    m.content = content.is_string() ? content.get<std::string>() : content.dump();
    // Tests rely on this fixed ID: it appears in the resource and bundle paths they register and
    // count.
    m.messageID = "om_in";
    m.mentions = std::move(mentions);
    m.sessionKey = "feishu:oc_chat:ou_user";
    m.userID = "ou_user";
    m.chatID = "oc_chat";
    m.chatType = "group";
    m.replyCtx = replyContext{.messageID = "om_in", .chatID = "oc_chat", .sessionKey = m.sessionKey};
    m.createTimeMs = 1700000000123;
    return m;
  }

  // The one message delivered for r, or none.
  std::optional<core::Message> Dispatch(routedMessage r) {
    {
      std::lock_guard l(mu_);
      got_.clear();
    }
    // Called without mu_, since the handler locks it. The result is read straight afterwards, so
    // the handler has to run before dispatchMessage returns.
    p_->dispatchMessage(ctx::Background(), std::move(r));
    std::lock_guard l(mu_);
    EXPECT_LE(got_.size(), 1u);
    if (got_.empty()) return std::nullopt;
    return got_.front();
  }

  // Texts the platform posted as messages or replies.
  std::vector<std::string> PostedTexts() {
    std::vector<std::string> out;
    for (const auto& r : fs_.Requests()) {
      if (r.method != "POST" || !r.path.starts_with("/open-apis/im/v1/messages")) continue;
      // The posted content is itself a JSON string inside the request body, hence the second
      // parse.
      auto content = json::Parse(r.json.value("content", std::string()));
      if (content && content->is_object()) out.push_back(content->value("text", std::string()));
    }
    return out;
  }

  static Json Item(const std::string& id, const std::string& type, Json content, const std::string& sender,
                   const std::string& sender_type = "user", const std::string& parent = "") {
    // create_time is a string of milliseconds; 1709618829000 is 2024-03-05 06:07:09 UTC, which the
    // transcript tests depend on.
    return Json{{"message_id", id},
                {"msg_type", type},
                {"parent_id", parent},
                {"create_time", "1709618829000"},
                {"sender", {{"id", sender}, {"sender_type", sender_type}}},
                {"body", {{"content", content.is_string() ? content.get<std::string>() : content.dump()}}}};
  }

  // Declared before p_, so the service outlives the platform that talks to it.
  testing::FakeFeishu fs_;
  std::unique_ptr<Platform> p_;
  std::mutex mu_;
  std::vector<core::Message> got_;
};

TEST_F(InboundTest, EveryMessageType) {
  fs_.AddUser("ou_user", "Uma");
  fs_.AddUser("ou_ann", "Ann");
  fs_.AddChat("oc_chat", "Team");
  // Keys left unregistered, such as img_gone and stk_gone, make the fake refuse the download.
  fs_.AddResource("img_jpeg", kJPEG);
  fs_.AddResource("img_thumb", kPNG);
  fs_.AddResource("file_pdf", kPDF);
  fs_.AddResource("file_voice", "OggS\0voice"s);
  fs_.AddResource("stk_ok", "GIF89a-sticker"s);
  // The text carries placeholders that this list ties to people. ou_bot is the ID set in Make, so
  // "@_user_1 hi @_user_2 " is expected to lose the bot's mention and come out as "hi @Ann".
  const Json at_bot_and_ann = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}},
                                           {{"key", "@_user_2"}, {"id", {{"open_id", "ou_ann"}}}, {"name", "Ann"}}});
  // Durations go in as milliseconds and are expected back as whole seconds, rounded down: 2999
  // gives 2 and 12500 gives 12s. A lost image inside a post or a lost thumbnail must not stop
  // delivery, whereas text that is empty or unreadable must.
  struct Case {
    std::string name;
    routedMessage in;
    bool delivered;
    std::string content;
    std::vector<std::string> image_mimes;
    std::vector<std::string> files;  // "mime name"
    int64_t audio_seconds = -1;       // -1: no audio
  } cases[] = {
      {"text", Routed("text", {{"text", "@_user_1 hi @_user_2 "}}, at_bot_and_ann), true, "hi @Ann", {}, {}},
      {"text blanks kept", Routed("text", {{"text", "  hi  "}}), true, "  hi  ", {}, {}},
      {"text only the bot", Routed("text", {{"text", "@_user_1"}}, at_bot_and_ann), false, "", {}, {}},
      {"text bad json", Routed("text", "{not json"), false, "", {}, {}},
      {"text wrong type", Routed("text", {{"text", 5}}), false, "", {}, {}},
      {"post", Routed("post", {{"zh_cn", {{"title", "T"}, {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "hello"}}, {{"tag", "at"}, {"user_id", "ou_ann"}}, {{"tag", "img"}, {"image_key", "img_thumb"}}, {{"tag", "img"}, {"image_key", "img_gone"}}})})}}}}),
       true, "T\nhello\n@Ann", {"image/png"}, {}},
      {"post neither shape", Routed("post", {{"zh_cn", "x"}}), false, "", {}, {}},
      {"image", Routed("image", {{"image_key", "img_jpeg"}}), true, "", {"image/jpeg"}, {}},
      {"file", Routed("file", {{"file_key", "file_pdf"}, {"file_name", "a.pdf"}}), true, "", {}, {"application/pdf a.pdf"}},
      {"audio", Routed("audio", {{"file_key", "file_voice"}, {"duration", 2999}}), true, "", {}, {}, 2},
      {"media", Routed("media", {{"file_key", "v"}, {"image_key", "img_thumb"}, {"file_name", "demo.mp4"}, {"duration", 12500}}),
       true, "[video: demo.mp4, 12s]", {"image/png"}, {}},
      {"media bare, thumbnail lost", Routed("media", {{"file_key", "v"}, {"image_key", "img_gone"}, {"duration", 0}}), true,
       "[video]", {}, {}},
      {"sticker", Routed("sticker", {{"file_key", "stk_ok"}}), true, "", {"image/gif"}, {}},
      {"sticker lost", Routed("sticker", {{"file_key", "stk_gone"}}), true, "[sticker]", {}, {}},
      {"interactive", Routed("interactive", {{"elements", Json::array()}}), false, "", {}, {}},
      {"location", Routed("location", {{"name", "x"}}), false, "", {}, {}},
  };
  for (Case& c : cases) {
    auto m = Dispatch(c.in);
    // An assert, because the checks below read the message and mean nothing if delivery itself
    // went wrong.
    ASSERT_EQ(m.has_value(), c.delivered) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->Content, c.content) << c.name;
    EXPECT_EQ(m->UserName, "Uma") << c.name;
    EXPECT_EQ(m->ChatName, "Team") << c.name;
    EXPECT_EQ(m->ChannelID, "oc_chat") << c.name;
    EXPECT_EQ(m->UserMessageTimeMs, 1700000000123) << c.name;
    std::vector<std::string> mimes, files;
    for (const auto& i : m->Images) mimes.push_back(i.MimeType);
    for (const auto& f : m->Files) files.push_back(f.MimeType + " " + f.FileName);
    EXPECT_EQ(mimes, c.image_mimes) << c.name;
    EXPECT_EQ(files, c.files) << c.name;
    // The -1 stands for no audio, so one comparison covers both a missing clip and a wrong length.
    EXPECT_EQ(m->Audio ? m->Audio->Duration : -1, c.audio_seconds) << c.name;
    if (m->Audio) {
      EXPECT_EQ(m->Audio->MimeType, "audio/opus");
      EXPECT_EQ(m->Audio->Format, "ogg");
      EXPECT_EQ(m->Audio->Data, "OggS\0voice"s);
    }
  }
  EXPECT_TRUE(PostedTexts().empty());  // nothing failed that the user is told about
}

// One image pasted many times into a post is downloaded and kept once, and
// one unknown person mentioned many times is looked up once: a small post
// must not turn into many downloads held in memory at once.
TEST_F(InboundTest, PostRepeatsAreFetchedOnce) {
  fs_.AddResource("img_same", kJPEG);
  Json line = Json::array();
  for (int i = 0; i < 50; ++i) {
    line.push_back({{"tag", "img"}, {"image_key", "img_same"}});
    line.push_back({{"tag", "at"}, {"user_id", "ou_nobody"}});
  }
  // This post has its content at the top level, while the table in EveryMessageType wraps it in
  // zh_cn; both shapes are expected to be read.
  auto m = Dispatch(Routed("post", {{"content", Json::array({line})}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Images.size(), 1u);
  // An unknown person is shown by ID, and all 50 mentions must stay in the text although the
  // lookup happens once.
  EXPECT_EQ(m->Content, text::Join(std::vector<std::string>(50, "@ou_nobody"), "\n"));
  EXPECT_EQ(fs_.Requests("/open-apis/im/v1/messages/om_in/resources/img_same").size(), 1u);
  // NameCaches expects failed lookups not to be kept, so a single request here has to come from
  // merging repeats within one post.
  EXPECT_EQ(fs_.Requests("/open-apis/contact/v3/users/ou_nobody").size(), 1u);
}

TEST_F(InboundTest, FailedDownloadsAreNotDeliveredAndTheUserIsTold) {
  struct Case {
    routedMessage in;
    std::string notice;
  } cases[] = {
      {Routed("image", {{"image_key", "img_gone"}}), "⚠️ Image download failed (network error). Please resend."},
      {Routed("file", {{"file_key", "f_gone"}, {"file_name", "a.txt"}}), "⚠️ File download failed (network error). Please resend."},
      {Routed("audio", {{"file_key", "a_gone"}, {"duration", 1000}}),
       "⚠️ Voice message download failed (network error). Please resend."},
  };
  for (Case& c : cases) {
    // The fake keeps its requests from case to case, so the check is for exactly one more text
    // than before.
    size_t before = PostedTexts().size();
    EXPECT_FALSE(Dispatch(c.in)) << c.notice;
    auto texts = PostedTexts();
    ASSERT_EQ(texts.size(), before + 1) << c.notice;
    EXPECT_EQ(texts.back(), c.notice);
  }
}

TEST_F(InboundTest, RecalledMessageIsNotParsed) {
  // Uses the ID that Routed gives to its messages.
  p_->markMessageRecalled("om_in");
  EXPECT_FALSE(Dispatch(Routed("image", {{"image_key", "img_gone"}})));
  // img_gone would cause a request if the content were looked at, so an empty log proves that the
  // recall check comes first.
  EXPECT_EQ(fs_.Requests().size(), 0u);
}

TEST_F(InboundTest, ReplyChainKeepsTheFiveNearestOldestFirst) {
  fs_.AddUser("ou_ann", "Ann");
  for (int i = 1; i <= 7; ++i) {
    // Each message replies to the one before it; om_1 has no parent and ends the chain.
    std::string id = "om_" + std::to_string(i), parent = i > 1 ? "om_" + std::to_string(i - 1) : "";
    bool bot = i % 2 == 0;
    // Even numbers come from cli_peer, which Make names Peer Bot, and odd ones from Ann, so the
    // expected text shows both roles.
    fs_.AddMessage(Item(id, "text", {{"text", "m" + std::to_string(i)}}, bot ? "cli_peer" : "ou_ann",
                        bot ? "app" : "user", parent));
  }
  auto r = Routed("text", {{"text", "what now?"}});
  // Going up from om_7 meets om_6, om_5, om_4 and om_3, which makes five. m1 and m2 are cut off,
  // and the rest is printed from m3 to m7.
  r.parentID = "om_7";
  auto m = Dispatch(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "what now?");
  EXPECT_EQ(m->ExtraContent,
            "--- Reply chain (5 messages) ---\n"
            "[1] Ann (user):\nm3\n\n[2] Peer Bot (assistant):\nm4\n\n[3] Ann (user):\nm5\n\n"
            "[4] Peer Bot (assistant):\nm6\n\n[5] Ann (user):\nm7\n\n---\n\n");
}

TEST_F(InboundTest, QuotesOfOtherKindsCyclesAndThreads) {
  // A user with an empty name, unlike ou_nobody, who is not registered at all. The expected labels
  // differ: "unknown" for the first and "User" for the second.
  fs_.AddUser("ou_quiet", "");
  fs_.AddResource("img_q", kPNG);
  // om_a and om_b name each other as parent. The walk has to notice the cycle and stop after two
  // messages.
  fs_.AddMessage(Item("om_a", "text", {{"text", "a"}}, "ou_nobody", "user", "om_b"));
  fs_.AddMessage(Item("om_b", "text", {{"text", "b"}}, "cli_other", "app", "om_a"));
  fs_.AddMessage(Item("om_file", "file", {{"file_key", "k"}, {"file_name", "x.zip"}}, "ou_quiet"));
  fs_.AddMessage(Item("om_img", "image", {{"image_key", "img_q"}}, "ou_quiet"));
  fs_.AddMessage(Item("om_empty", "text", {{"text", ""}}, "ou_quiet"));
  // One quoted message is expected in the short "Quoted message" form and two or more as a
  // numbered chain. An empty or missing parent gives no quote.
  struct Case {
    std::string parent;
    std::string extra;
    size_t images;
  } cases[] = {
      {"om_a", "--- Reply chain (2 messages) ---\n[1] Bot[cli_other] (assistant):\nb\n\n[2] User (user):\na\n\n---\n\n", 0},
      {"om_file", "[Quoted message from unknown]:\n[file]\n\n", 0},
      {"om_img", "[Quoted message from unknown]:\n[image]\n\n", 1},
      {"om_empty", "", 0},
      {"om_missing", "", 0},
  };
  for (const Case& c : cases) {
    // The text is nothing but the bot's mention, so once that is removed the quote is the only
    // reason left to deliver the message.
    auto r = Routed("text", {{"text", "@_user_1"}}, Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}}}));
    r.parentID = c.parent;
    auto m = Dispatch(r);
    // Only the bot's mention: delivered for its quote, else dropped.
    ASSERT_EQ(m.has_value(), !c.extra.empty() || c.images > 0) << c.parent;
    if (!m) continue;
    EXPECT_EQ(m->Content, "") << c.parent;
    EXPECT_EQ(m->ExtraContent, c.extra) << c.parent;
    EXPECT_EQ(m->Images.size(), c.images) << c.parent;
  }
  // Inside a thread with isolation on, the parent is the thread's own history.
  for (bool isolation : {true, false}) {
    Platform::Settings s;
    s.threadIsolation = isolation;
    // Replaces the platform; fs_ stays, so om_file can still be quoted.
    Make(s);
    auto r = Routed("text", {{"text", "in thread"}});
    // The root part of the session key is what marks the message as belonging to a thread.
    r.sessionKey = "feishu:oc_chat:root:om_root";
    r.parentID = "om_file";
    auto m = Dispatch(r);
    ASSERT_TRUE(m);
    // With isolation on the quote must be left out; with it off the same message must carry it.
    EXPECT_EQ(m->ExtraContent.empty(), isolation);
  }
}

TEST_F(InboundTest, ForwardedBundleTranscript) {
  // The transcript shows local time, so the zone is fixed: 06:07:09 UTC becomes 14:07:09 in
  // Shanghai.
  vantri::testing::LocalZone zone("Asia/Shanghai");
  fs_.AddUser("ou_ann", "Ann");
  fs_.AddResource("img_ok", kPNG);
  fs_.AddResource("file_pdf", kPDF);
  auto sub = [](const std::string& id, const std::string& type, Json content, const std::string& sender,
                const std::string& upper = "om_in") {
    Json it = Item(id, type, std::move(content), sender);
    // A bundle arrives as a flat list, and this field names the bundle an entry sits in. The
    // nesting has to be rebuilt from it.
    it["upper_message_id"] = upper;
    return it;
  };
  Json t1 = sub("om_t1", "text", {{"text", "line one\n\nline three @_user_1"}}, "ou_ann");
  // This mention has a name but no ID, so the name must be used as given, without a lookup.
  t1["mentions"] = Json::array({{{"key", "@_user_1"}, {"name", "Cy"}}});
  Json bad_time = sub("om_t2", "text", {{"text", "late"}}, "ou_bob");
  // A time that is not a number is expected to leave the brackets empty: "[] ou_bob:".
  bad_time["create_time"] = "soon";
  // The first entry is the bundle itself and must not be printed. om_orphan points to a bundle
  // that is not in the list, so it has no place in the transcript, and the empty text om_e gets no
  // line either.
  fs_.AddBundle("om_in", {
                             sub("om_in", "merge_forward", "{}", "ou_ann", ""),
                             t1,
                             bad_time,
                             sub("om_p", "post", {{"title", ""}, {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "posted"}}, {{"tag", "img"}, {"image_key", "img_ok"}}})})}}, "ou_ann"),
                             sub("om_i1", "image", {{"image_key", "img_ok"}}, "ou_ann"),
                             sub("om_i2", "image", {{"image_key", "img_gone"}}, "ou_ann"),
                             sub("om_f1", "file", {{"file_key", "file_pdf"}, {"file_name", "spec.pdf"}}, "ou_ann"),
                             sub("om_f2", "file", {{"file_key", "file_gone"}, {"file_name", "lost.bin"}}, "ou_ann"),
                             sub("om_nest", "merge_forward", "{}", "ou_ann"),
                             sub("om_n1", "text", {{"text", "inner"}}, "ou_bob", "om_nest"),
                             sub("om_orphan", "text", {{"text", "never shown"}}, "ou_ann", "om_elsewhere"),
                             sub("om_s", "sticker", {{"file_key", "s"}}, "ou_ann"),
                             sub("om_e", "text", {{"text", ""}}, "ou_ann"),
                         });
  auto m = Dispatch(Routed("merge_forward", "{}"));
  ASSERT_TRUE(m);
  // Text starts on a new line, four spaces deeper than its header, and its blank line is indented
  // as well. Other kinds stay on the header line. A failed download is noted in place, so the
  // reader knows something was there.
  EXPECT_EQ(m->Content,
            "<forwarded_messages>\n"
            "[2024-03-05 14:07:09] Ann:\n    line one\n    \n    line three @Cy\n"
            "[] ou_bob:\n    late\n"
            "[2024-03-05 14:07:09] Ann:\n    posted\n"
            "[2024-03-05 14:07:09] Ann: [image]\n"
            "[2024-03-05 14:07:09] Ann: [image - download failed]\n"
            "[2024-03-05 14:07:09] Ann: [file: spec.pdf]\n"
            "[2024-03-05 14:07:09] Ann: [file: lost.bin - download failed]\n"
            "[2024-03-05 14:07:09] Ann: [forwarded messages]\n"
            "    [2024-03-05 14:07:09] ou_bob:\n        inner\n"
            "[2024-03-05 14:07:09] Ann: [sticker message]\n"
            "</forwarded_messages>");
  // Two images from one key: img_ok stands inside the post and again as an image entry, and both
  // are expected.
  ASSERT_EQ(m->Images.size(), 2u);
  EXPECT_EQ(m->Images[0].Data, kPNG);
  // lost.bin keeps its transcript line but must not appear among the files.
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].MimeType, "application/pdf");
  EXPECT_EQ(m->Files[0].FileName, "spec.pdf");
  EXPECT_EQ(m->Files[0].Data, kPDF);
  EXPECT_EQ(m->ExtraContent, "");
  // One fetch for the whole bundle, one lookup per sender.
  EXPECT_EQ(fs_.Count("GET", "/open-apis/im/v1/messages/om_in"), 1);
  // Ann sends most of the entries, so a single request shows that her name is reused.
  EXPECT_EQ(fs_.Count("GET", "/open-apis/contact/v3/users/ou_ann"), 1);
}

// A bundle that forwards one image or file many times downloads and keeps
// it once; every entry still has its transcript line.
TEST_F(InboundTest, BundleRepeatsOfOneResourceAreFetchedOnce) {
  fs_.AddResource("img_same", kPNG);
  fs_.AddResource("file_same", kPDF);
  std::vector<Json> items;
  for (int i = 0; i < 20; ++i) {
    Json img = Item("om_i" + std::to_string(i), "image", {{"image_key", "img_same"}}, "ou_ann");
    Json file = Item("om_f" + std::to_string(i), "file", {{"file_key", "file_same"}, {"file_name", "a.pdf"}}, "ou_ann");
    // Both entries sit directly in the outer bundle.
    img["upper_message_id"] = file["upper_message_id"] = "om_in";
    items.push_back(img);
    items.push_back(file);
  }
  fs_.AddBundle("om_in", items);
  auto m = Dispatch(Routed("merge_forward", "{}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Images.size(), 1u);
  EXPECT_EQ(m->Files.size(), 1u);
  size_t lines = static_cast<size_t>(std::count(m->Content.begin(), m->Content.end(), '\n'));
  // One line break after the opening tag and one for each of the 40 entries make 41; the closing
  // tag ends without one.
  EXPECT_EQ(lines, 1u + items.size());
  size_t fetches = 0;
  for (const auto& r : fs_.Requests()) fetches += r.path.find("/resources/") != std::string::npos;
  // One download for the image key and one for the file key, although 40 entries refer to them.
  EXPECT_EQ(fetches, 2u);
}

TEST_F(InboundTest, BundleDepthRepeatsAndFailures) {
  auto sub = [](const std::string& id, const std::string& type, const std::string& upper) {
    Json it = Item(id, type, type == "text" ? Json{{"text", "t"}}.dump() : "{}", "ou_ann");
    it["upper_message_id"] = upper;
    return it;
  };
  std::vector<Json> deep;
  for (int k = 1; k <= 12; ++k) {
    // Twelve bundles, each inside the one before: om_b1 in om_in, om_b2 in om_b1, and so on.
    deep.push_back(sub("om_b" + std::to_string(k), "merge_forward", k == 1 ? "om_in" : "om_b" + std::to_string(k - 1)));
  }
  fs_.AddBundle("om_in", deep);
  auto m = Dispatch(Routed("merge_forward", "{}"));
  ASSERT_TRUE(m);
  auto count = [](const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search moves on by one character, not by the needle's length, so overlapping matches
    // would count too.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  };
  // Eleven levels are expected to be opened. The twelfth is replaced by the truncation note,
  // indented by 11 times 4, or 44 spaces.
  EXPECT_EQ(count(m->Content, "[forwarded messages]"), 11u);
  EXPECT_NE(m->Content.find("] ou_ann: [forwarded messages]\n" + std::string(44, ' ') +
                            "[nested forwarding truncated]\n</forwarded_messages>"),
            std::string::npos)
      << m->Content;

  // Bundles that name themselves are written once, not once per path to them.
  std::vector<Json> loop = {sub("om_x", "merge_forward", "om_in")};
  // om_x contains 40 entries that carry its own ID, so following them naively would never end.
  for (int i = 0; i < 40; ++i) loop.push_back(sub("om_x", "merge_forward", "om_x"));
  fs_.AddBundle("om_in", loop);
  m = Dispatch(Routed("merge_forward", "{}"));
  ASSERT_TRUE(m);
  // The opening tag, om_x itself and its 40 entries give 42 line breaks; none of the entries is
  // opened again.
  EXPECT_EQ(count(m->Content, "\n"), 1u + 1 + 40);

  fs_.AddBundle("om_in", {sub("om_in", "merge_forward", "")});
  m = Dispatch(Routed("merge_forward", "{}"));
  ASSERT_TRUE(m);
  // A bundle holding nothing but itself is still delivered, as an empty transcript.
  EXPECT_EQ(m->Content, "<forwarded_messages>\n</forwarded_messages>");

  fs_.Fault("GET", "/open-apis/im/v1/messages/om_in", testing::FakeFeishu::Error(400, 230002, "no permission"));
  // A refused request, and below it a list with no entries at all, must deliver nothing, unlike
  // the bundle above.
  EXPECT_FALSE(Dispatch(Routed("merge_forward", "{}")));
  fs_.AddBundle("om_in", {});
  EXPECT_FALSE(Dispatch(Routed("merge_forward", "{}")));
}

TEST_F(InboundTest, NameCaches) {
  fs_.AddUser("ou_ann", "Ann");
  fs_.AddUser("ou_blank", "");
  fs_.AddChat("oc_team", "Team");
  fs_.AddChat("oc_noname", "");
  // The second round separates cached answers from those asked for again; the counts below tell
  // them apart.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p_->resolveUserName("ou_ann"), "Ann");
    EXPECT_EQ(p_->resolveUserName("ou_blank"), "");
    EXPECT_EQ(p_->resolveUserName("ou_missing"), "ou_missing");
    EXPECT_EQ(p_->resolveChatName("oc_team"), "Team");
    EXPECT_EQ(p_->resolveChatName("oc_noname"), "oc_noname");
  }
  EXPECT_EQ(fs_.Count("GET", "/open-apis/contact/v3/users/ou_ann"), 1);
  // An empty user name is a valid answer and is kept. A chat without a name falls back to its ID
  // and is asked for again, hence the 2 for oc_noname.
  EXPECT_EQ(fs_.Count("GET", "/open-apis/contact/v3/users/ou_blank"), 1);
  EXPECT_EQ(fs_.Count("GET", "/open-apis/contact/v3/users/ou_missing"), 2);  // failures are not kept
  EXPECT_EQ(fs_.Count("GET", "/open-apis/im/v1/chats/oc_team"), 1);
  EXPECT_EQ(fs_.Count("GET", "/open-apis/im/v1/chats/oc_noname"), 2);
  size_t before = fs_.Requests().size();
  // IDs with characters such as a space, a dot or a slash must come back unchanged without a
  // request, since they would otherwise end up in the request path.
  for (std::string id : {"ou a", "ou.a", "ou_é", "../x", ""}) EXPECT_EQ(p_->resolveUserName(id), id);
  EXPECT_EQ(p_->resolveChatName(""), "");
  EXPECT_EQ(fs_.Requests().size(), before);
  auto names = p_->resolveUserNames({"ou_ann", "ou_missing", "ou_ann"});
  // The repeated ID gives one entry, and the unknown one maps to itself.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"ou_ann", "Ann"}, {"ou_missing", "ou_missing"}}));
}

TEST_F(InboundTest, ChatMembersPagesAmbiguityAndTheHourCache) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 250; ++i) members.emplace_back("m" + std::to_string(i), "ou_m" + std::to_string(i));
  // Three people of one name rather than two: the third must not bring an ID back after the second
  // has made the name ambiguous.
  members.emplace_back("Sam", "ou_s1");
  members.emplace_back("Sam", "ou_s2");
  members.emplace_back("Sam", "ou_s3");
  members.emplace_back("", "ou_noname");
  fs_.AddChat("oc_big", "Big", members);
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  // The hook reads the shared clock at each call, so the test can move time forward without
  // sleeping.
  p_->hooks.now = [clock] { return *clock; };
  const std::string path = "/open-apis/im/v1/chats/oc_big/members";
  // The third page fails: the first two are kept as the list.
  int served = 0;
  fs_.Handle("GET", path, [&](const testing::FakeFeishu::Request& r) {
    // served counts across listings, so only the third request fails; requests 4 to 6 of the later
    // listing succeed.
    if (++served == 3) return testing::FakeFeishu::Error(500, 99991400, "busy");
    // The page token is simply the offset of the next member: empty, then 100, then 200.
    size_t from = r.Query("page_token").empty() ? 0 : std::stoul(r.Query("page_token"));
    Json items = Json::array();
    for (size_t i = from; i < members.size() && i < from + 100; ++i) {
      items.push_back({{"member_id", members[i].second}, {"name", members[i].first}});
    }
    bool more = from + 100 < members.size();
    return testing::FakeFeishu::OK({{"items", items}, {"has_more", more}, {"page_token", std::to_string(from + 100)}});
  });
  auto got = p_->getChatMembers(ctx::Background(), "oc_big");
  ASSERT_TRUE(got);
  // Two full pages of 100 are kept although the third failed.
  EXPECT_EQ(got->size(), 200u);
  EXPECT_EQ(served, 3);
  for (const auto& r : fs_.Requests(path)) {
    EXPECT_EQ(r.Query("page_size"), "100");
    EXPECT_EQ(r.Query("member_id_type"), "open_id");
  }
  *clock += std::chrono::minutes(59);
  // 59 minutes later the partial list is still used and served stays at 3. Two more minutes pass
  // the hour, and the next call lists the chat again.
  EXPECT_EQ(p_->getChatMembers(ctx::Background(), "oc_big")->size(), 200u);
  EXPECT_EQ(served, 3);
  *clock += std::chrono::minutes(2);
  got = p_->getChatMembers(ctx::Background(), "oc_big");
  ASSERT_TRUE(got);
  EXPECT_EQ(served, 6);
  // 250 distinct names and one entry for Sam; the member without a name is left out.
  EXPECT_EQ(got->size(), 251u);
  // An ambiguous name stays in the map with an empty ID, so it can be told from a name that is not
  // in the chat.
  EXPECT_EQ(got->at("Sam"), "");
  EXPECT_EQ(got->at("m7"), "ou_m7");
  EXPECT_FALSE(got->contains(""));
  fs_.Fault("POST", "/open-apis/auth/v3/tenant_access_token/internal", testing::FakeFeishu::Error(200, 10003, "bad app"));
  // Nothing was listed at all here, so the result is no list rather than a partial one.
  EXPECT_FALSE(p_->getChatMembers(ctx::Background(), "oc_other"));
}

// A listing cut short because its caller went away is not kept: the next
// caller lists the chat again instead of an hour of missing members.
TEST_F(InboundTest, ChatMembersOfACancelledCallerAreNotCached) {
  std::vector<std::pair<std::string, std::string>> members;
  // 150 members need two pages, so a caller who leaves during the first cannot have the whole
  // list.
  for (int i = 0; i < 150; ++i) members.emplace_back("m" + std::to_string(i), "ou_m" + std::to_string(i));
  fs_.AddChat("oc_gone", "Gone", members);
  const std::string path = "/open-apis/im/v1/chats/oc_gone/members";
  ctx::Context caller = ctx::Background().WithCancel();
  int served = 0;
  fs_.Handle("GET", path, [&](const testing::FakeFeishu::Request& r) {
    ++served;
    caller.Cancel();  // the caller leaves while the first page is served
    size_t from = r.Query("page_token").empty() ? 0 : std::stoul(r.Query("page_token"));
    Json items = Json::array();
    for (size_t i = from; i < members.size() && i < from + 100; ++i) {
      items.push_back({{"member_id", members[i].second}, {"name", members[i].first}});
    }
    return testing::FakeFeishu::OK(
        {{"items", items}, {"has_more", from + 100 < members.size()}, {"page_token", std::to_string(from + 100)}});
  });
  auto cut = p_->getChatMembers(caller, "oc_gone");
  // The cut listing is still handed to its own caller, though it must not be stored.
  ASSERT_TRUE(cut);
  EXPECT_LT(cut->size(), members.size());
  int before = served;
  auto full = p_->getChatMembers(ctx::Background(), "oc_gone");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), members.size());
  // More requests than before prove that the second caller was not answered from the cache.
  EXPECT_GT(served, before);
}

// A service whose page tokens lead back to a page already listed: the
// listing ends there, and a member met again under the same id stays
// known (only two people of one name are ambiguous).
TEST_F(InboundTest, ChatMemberPagesThatLoopEndTheListing) {
  const std::string path = "/open-apis/im/v1/chats/oc_loop/members";
  fs_.AddChat("oc_loop", "Loop");
  int served = 0;
  fs_.Handle("GET", path, [&](const testing::FakeFeishu::Request& r) {
    ++served;
    std::string token = r.Query("page_token");
    // Ann is on all the pages under the same ID, which must not be taken for two people sharing a
    // name.
    Json items = Json::array({{{"member_id", "ou_ann"}, {"name", "Ann"}}});
    if (token == "b") items.push_back({{"member_id", "ou_bo"}, {"name", "Bo"}});
    // "" -> "a" -> "b" -> "a" -> ...
    return testing::FakeFeishu::OK({{"items", items}, {"has_more", true}, {"page_token", token == "a" ? "b" : "a"}});
  });
  auto got = p_->getChatMembers(ctx::Background(), "oc_loop");
  ASSERT_TRUE(got);
  // The requests carry "", "a" and "b"; the third answer points back to "a", which has been
  // listed, so no fourth follows.
  EXPECT_EQ(served, 3);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"Ann", "ou_ann"}, {"Bo", "ou_bo"}}));
}

TEST_F(InboundTest, DownloadErrors) {
  fs_.AddResource("img_ok", kJPEG);
  auto ok = p_->downloadImage("om_in", "img_ok");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->first, kJPEG);
  EXPECT_EQ(ok->second, "image/jpeg");
  // The kind of resource is sent as a query parameter, and for an image it has to be "image".
  EXPECT_EQ(fs_.Requests("/open-apis/im/v1/messages/om_in/resources/img_ok").at(0).Query("type"), "image");
  auto gone = p_->downloadImage("om_in", "img_gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrorText(gone.error()), "feishu: image API code=234003 msg=File not in msg.");
  // The service answers successfully but with JSON instead of file bytes; the download must report
  // that as an error, not return the JSON as a file.
  fs_.Handle("GET", "/open-apis/im/v1/messages/om_in/resources/f_json",
             [](const auto&) { return testing::FakeFeishu::OK({{"file", nullptr}}); });
  auto nil = p_->downloadResource("om_in", "f_json", "file");
  ASSERT_FALSE(nil);
  EXPECT_EQ(ErrorText(nil.error()), "feishu: resource API returned nil file body");
}

}  // namespace
}  // namespace vantri::ostrel::feishu

namespace vantri::ostrel::feishu {
namespace {

TEST_F(InboundTest, RichCardImagesOfThePlatformPassTheGuard) {
  // An image server on loopback is refused without the test setting: no
  // request reaches it and the image is removed; keys stay.
  testing::FakeFeishu images;
  // A second fake with its own address plays the image server, so its request log holds nothing
  // from the platform's API calls.
  const std::string url = images.URL() + "/open-apis/a.png";
  // Both rules in one text: the web image is expected to go and the image key beside it to stay,
  // with the surrounding text untouched.
  EXPECT_EQ(p_->ResolveRichCardMarkdown(ctx::Background(), "x![a](" + url + ")![k](img_v3_k)", true), "x![k](img_v3_k)");
  EXPECT_EQ(images.Requests().size(), 0u);
  EXPECT_EQ(p_->ResolveRichCardMarkdown(ctx::Background(), "no images here", true), "no images here");
}

}  // namespace
}  // namespace vantri::ostrel::feishu
