/*
 * Checks what outgoing messages look like on the wire: which message type a text gets, which
 * endpoint and receiver it goes to, how files and images are uploaded before the message that
 * names them, and how member names become mention tags. Most tests build a PlatformFixture, send
 * through its platform f.p, then read back the requests that the fake server f.fs recorded. The
 * others call the text and MIME helpers directly. Larger tests run over a table of cases, and
 * where such a test needs a fixture it makes a new one per row, so request counts start from zero.
 */
#include <gtest/gtest.h>

#include "platform/http/multipart.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/platform_fixture_test.h"

namespace vantri::ostrel::feishu {
namespace {

constexpr const char* kCreate = "/open-apis/im/v1/messages";
// The trigger's message id is part of the path, so this matches only replies to om_1, the id the
// contexts below carry.
constexpr const char* kReplyOm1 = "/open-apis/im/v1/messages/om_1/reply";

// Each round adds one complete Markdown table and a paragraph that separates it from the next, so
// table(5) holds exactly five tables. An n of 0 gives an empty string.
std::string table(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("| a{0} | b |\n|---|---|\n| 1 | 2 |\n\npara {0}\n\n", i);
  return out;
}

// Goes through text into the default nlohmann::json, whose objects are sorted by key, so two
// documents compare equal whatever order their keys were written in.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Pins the choice between the three types. Unformatted text stays "text", and any of the Markdown
// marks listed makes a card. Five tables still fit in a card, while the sixth turns the message
// into a "post". predictMsgType and buildReplyContent are both checked against the same column, so
// they can't drift apart.
TEST(OutboundTest, MessageTypeChoice) {
  struct Case {
    std::string content;
    const char* type;
  } cases[] = {
      {"a plain sentence, nothing more.", "text"},
      {"one `tick` here", "interactive"},
      {"**bold**", "interactive"},
      {"~~gone~~", "interactive"},
      {"above\n---\nbelow", "interactive"},
      {table(5), "interactive"},
      {table(6), "post"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(predictMsgType(c.content), c.type) << c.content;
    auto [type, content] = buildReplyContent(c.content);
    EXPECT_EQ(type, c.type) << c.content;
    auto j = json::Parse(content);
    ASSERT_TRUE(j) << content;
    if (type == std::string("text")) {
      EXPECT_EQ((*j)["text"], c.content);
    }
    if (type == std::string("interactive")) {
      EXPECT_EQ((*j)["schema"], "2.0");
    }
    // A post holds one paragraph with one "md" element. Its text is the sanitized content, so the
    // expected value has to go through sanitizeMarkdownURLs too, while the "text" branch expects
    // the input unchanged.
    if (type == std::string("post")) {
      const Json& els = (*j)["zh_cn"]["content"];
      ASSERT_EQ(els.size(), 1u);
      ASSERT_EQ(els[0].size(), 1u);
      EXPECT_EQ(els[0][0]["tag"], "md");
      EXPECT_EQ(els[0][0]["text"], sanitizeMarkdownURLs(c.content));
    }
  }
}

// A reply goes to the trigger's reply endpoint when the context has a message id and
// reply_to_trigger isn't false; otherwise a new message is created in the chat. Threading needs
// both thread_isolation and a session key with a root part: the same key without the option gives
// a plain reply. A receiver such as ou_1 is sent with the id type open_id instead of chat_id.
TEST(OutboundTest, WhereAReplyGoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::any> options;
    core::ReplyContext rc;
    std::string path;     // empty: nothing sent
    bool in_thread;
    std::string error;
    std::string receiver = "oc_1";  // of a new message, and its id type
    std::string id_type = "chat_id";
  } cases[] = {
      {"reply to the trigger", {}, RC("om_1", "oc_1", "feishu:oc_1:ou_1"), kReplyOm1, false, ""},
      {"thread with isolation", {{"thread_isolation", true}}, RC("om_1", "oc_1", "feishu:oc_1:root:om_0"), kReplyOm1,
       true, ""},
      {"thread without isolation", {}, RC("om_1", "oc_1", "feishu:oc_1:root:om_0"), kReplyOm1, false, ""},
      {"replies off", {{"reply_to_trigger", false}}, RC("om_1", "oc_1"), kCreate, false, ""},
      {"no trigger", {}, RC("", "oc_1"), kCreate, false, ""},
      {"to a user without a private chat", {}, RC("", "ou_1", "feishu:ou_1:ou_1"), kCreate, false, "", "ou_1",
       "open_id"},
      {"nowhere", {}, RC("", ""), "", false, "feishu: chatID is empty, cannot send new message"},
      {"replies off, no chat", {{"reply_to_trigger", false}}, RC("om_1", ""), "", false,
       "feishu: chatID is empty, cannot send new message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFixture f(c.options);
    auto st = f.p->Reply(ctx::Background(), c.rc, "hello");
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error()->Error(), c.error);
      // Both endpoints are counted, since an error alone wouldn't show that no request went out by
      // either route.
      EXPECT_EQ(f.fs.Count("POST", kCreate) + f.fs.Count("POST", kReplyOm1), 0);
      continue;
    }
    ASSERT_TRUE(st) << st.error()->Error();
    auto bodies = f.Bodies(c.path);
    ASSERT_EQ(bodies.size(), 1u);
    const Json& b = bodies[0];
    EXPECT_EQ(b["msg_type"], "text");
    // The content field is a string that itself holds JSON, so it needs a second parse.
    EXPECT_EQ(json::Parse(b["content"].get<std::string>())->at("text"), "hello");
    // Outside a thread the key must be absent; sending it as false would fail here.
    EXPECT_EQ(b.contains("reply_in_thread"), c.in_thread);
    if (c.in_thread) {
      EXPECT_EQ(b["reply_in_thread"], true);
    }
    if (c.path == kCreate) {
      EXPECT_EQ(b["receive_id"], c.receiver);
      EXPECT_EQ(f.fs.Requests(kCreate)[0].Query("receive_id_type"), c.id_type);
    }
    EXPECT_EQ(b["uuid"].get<std::string>().size(), 32u);
  }
}

// A reply context can hold a value of some other type. A string, an int and an empty context must
// each come back as an error. SendImage and SendFile put their own name in the message, while the
// three text methods share one wording.
TEST(OutboundTest, ForeignReplyContextIsRefused) {
  PlatformFixture f;
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three would have different types and couldn't share one initializer list.
  for (auto* op : {+[](Platform& p, const core::ReplyContext& r) { return p.Reply(ctx::Background(), r, "x"); },
                   +[](Platform& p, const core::ReplyContext& r) { return p.Send(ctx::Background(), r, "x"); },
                   +[](Platform& p, const core::ReplyContext& r) {
                     return p.SendWithStatusFooter(ctx::Background(), r, "x", "footer");
                   }}) {
    auto st = op(*f.p, core::ReplyContext(std::string("om_1")));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error()->Error().starts_with("feishu: invalid reply context type ")) << st.error()->Error();
  }
  auto st = f.p->SendImage(ctx::Background(), core::ReplyContext(42), {.Data = "x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("feishu: SendImage: invalid reply context type "));
  st = f.p->SendFile(ctx::Background(), core::ReplyContext(), {.Data = "x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("feishu: SendFile: invalid reply context type "));
  EXPECT_TRUE(f.fs.Requests().empty() || f.fs.Count("POST", kCreate) == 0);
}

// A send keeps one uuid through lost answers and a token replay; the next
// send takes a new one.
TEST(OutboundTest, OneUuidPerLogicalSend) {
  PlatformFixture f;
  f.fs.LoseAnswerNext("POST", kCreate, 2);
  ASSERT_TRUE(f.p->Send(ctx::Background(), RC("", "oc_1"), "first"));
  // Makes the token held by the platform stale, so the reply below is refused once and then
  // repeated with a new one.
  f.fs.RevokeTokens();
  ASSERT_TRUE(f.p->Reply(ctx::Background(), RC("om_1", "oc_1"), "second"));
  ASSERT_TRUE(f.p->Send(ctx::Background(), RC("", "oc_1"), "third"));

  auto creates = f.fs.Requests(kCreate);
  ASSERT_EQ(creates.size(), 4u);  // two lost answers, the answered first, the third
  EXPECT_TRUE(creates[0].reset && creates[1].reset && !creates[2].reset);
  const std::string first = creates[0].json["uuid"];
  EXPECT_EQ(first.size(), 32u);
  // The lost answers may belong to messages that did arrive, so the retries must carry the same
  // uuid for the server to recognise them as one send.
  for (int i : {1, 2}) EXPECT_EQ(creates[i].json["uuid"], first);
  EXPECT_NE(creates[3].json["uuid"], first);

  auto replies = f.fs.Requests(kReplyOm1);
  ASSERT_EQ(replies.size(), 2u);  // refused token, then the replay
  EXPECT_EQ(replies[0].json["uuid"], replies[1].json["uuid"]);
  EXPECT_NE(replies[0].token, replies[1].token);
  EXPECT_NE(replies[0].json["uuid"], first);

  // Only the two lost answers cause a wait; the token replay adds none. The base doubles from 500
  // to 1000 ms and up to a quarter is added on top: 500 + 125 = 625 and 1000 + 250 = 1250, both
  // upper bounds excluded.
  ASSERT_EQ(f.sleeps.size(), 2u);
  EXPECT_GE(f.sleeps[0], std::chrono::milliseconds(500));
  EXPECT_LT(f.sleeps[0], std::chrono::milliseconds(625));
  EXPECT_GE(f.sleeps[1], std::chrono::milliseconds(1000));
  EXPECT_LT(f.sleeps[1], std::chrono::milliseconds(1250));
}

// An answer with a platform error code is final, unlike a lost one: exactly one request is made,
// and the code and message end up in the error text.
TEST(OutboundTest, PlatformCodeFailsTheSendWithoutRetry) {
  PlatformFixture f;
  f.fs.Fault("POST", kReplyOm1, testing::FakeFeishu::Error(400, 230002, "bot not in chat"));
  auto st = f.p->Reply(ctx::Background(), RC("om_1", "oc_1"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "feishu: reply failed code=230002 msg=bot not in chat");
  EXPECT_EQ(f.fs.Count("POST", kReplyOm1), 1);
}

// A footer of only white space counts as none, so the words go out as "text". A real footer forces
// a card even though the same words would otherwise need no formatting.
TEST(OutboundTest, StatusFooter) {
  PlatformFixture f;
  ASSERT_TRUE(f.p->SendWithStatusFooter(ctx::Background(), RC("", "oc_1"), "plain words", " \n"));
  ASSERT_TRUE(f.p->SendWithStatusFooter(ctx::Background(), RC("", "oc_1"), "plain words", "⏱ 3s"));
  auto bodies = f.Bodies(kCreate);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["msg_type"], "text");
  EXPECT_EQ(bodies[1]["msg_type"], "interactive");
  EXPECT_EQ(plain(*json::Parse(bodies[1]["content"].get<std::string>())),
            plain(*json::Parse(buildCardJSONWithStatusFooter("plain words", "⏱ 3s"))));
}

struct Upload {
  http::Form form;
  std::string type;
};

// ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is recorded
// with EXPECT_TRUE and an empty form is returned. The caller's own checks then fail instead of
// reading a missing result.
Upload uploadOf(const testing::FakeFeishu::Request& r) {
  auto form = http::ParseMultipartForm(r.Header("Content-Type"), r.body);
  EXPECT_TRUE(form) << (form ? "" : form.error()->Error());
  return {form ? *form : http::Form{}, r.Header("Content-Type")};
}

// The extension is matched without regard to case (Report.PDF gives pdf), and the MIME type helps
// where the name doesn't decide: x.bin with application/pdf is also pdf. The MIME type's case does
// matter here, as Video/MP4 ends up as stream. mp4 goes out as a media message, opus as audio and
// the rest as file. An empty name is uploaded as "attachment".
TEST(OutboundTest, FilesByNameAndType) {
  struct Case {
    const char* name;
    const char* mime;
    const char* upload_name;
    const char* file_type;
    const char* msg_type;
  } cases[] = {
      {"Report.PDF", "application/octet-stream", "Report.PDF", "pdf", "file"},
      {"x.bin", "application/pdf", "x.bin", "pdf", "file"},
      {"notes.DOCX", "", "notes.DOCX", "doc", "file"},
      {"data.csv", "", "data.csv", "xls", "file"},
      {"deck.pptx", "", "deck.pptx", "ppt", "file"},
      {"clip.MOV", "", "clip.MOV", "mp4", "media"},
      {"raw", "video/quicktime", "raw", "mp4", "media"},
      {"raw", "Video/MP4", "raw", "stream", "file"},
      {"voice.opus", "", "voice.opus", "opus", "audio"},
      {"raw", "audio/ogg", "raw", "opus", "audio"},
      {"data.bin", "", "data.bin", "stream", "file"},
      {"", "", "attachment", "stream", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFixture f;
    f.fs.Handle("POST", "/open-apis/im/v1/files",
                [](const auto&) { return testing::FakeFeishu::OK({{"file_key", "file_v2_1"}}); });
    ASSERT_TRUE(f.p->SendFile(ctx::Background(), RC("om_1", "oc_1"),
                              {.MimeType = c.mime, .Data = "%PDF-1.4 x", .FileName = c.name}));
    auto ups = f.fs.Requests("/open-apis/im/v1/files");
    ASSERT_EQ(ups.size(), 1u);
    auto up = uploadOf(ups[0]);
    EXPECT_EQ(up.form.Value("file_type"), c.file_type);
    EXPECT_EQ(up.form.Value("file_name"), c.upload_name);
    EXPECT_EQ(up.form.Value("duration"), "");
    ASSERT_TRUE(up.form.File("file"));
    EXPECT_EQ(up.form.File("file")->data, "%PDF-1.4 x");
    // The part's content type comes from the bytes and not from the name or the given MIME type:
    // the data starts with %PDF-, so even the voice.opus row expects application/pdf.
    EXPECT_EQ(up.form.File("file")->content_type, "application/pdf");
    auto bodies = f.Bodies(kReplyOm1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["msg_type"], c.msg_type);
    EXPECT_EQ(bodies[0]["content"], R"({"file_key":"file_v2_1"})");
  }
}

// Text is recognised by being valid UTF-8 without binary bytes, so a CSV is text/plain and a stray
// 0xff makes the whole input octet-stream. The two inputs with a NUL byte are built with an
// explicit length, as a plain literal would be cut off at the NUL.
TEST(OutboundTest, FileTypesAreSniffed) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"%PDF-1.7\n", "application/pdf"},
      {std::string("PK\x03\x04\x14\x00", 6), "application/zip"},
      {"col1,col2\n1,2\n", "text/plain; charset=utf-8"},
      {"中文文本\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"\xff\xfe bad utf-8", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffFileMime(c.bytes), c.want) << c.bytes;
}

// The upload comes first, and the message needs the key it returns. A successful answer without a
// file_key is therefore as much a failure as an error code, and in both cases no message may be
// created.
TEST(OutboundTest, UploadFailuresSendNothing) {
  struct Case {
    const char* name;
    testing::FakeFeishu::Answer answer;
    std::string error;
  } cases[] = {
      {"no key", testing::FakeFeishu::OK({}), "feishu: upload file: no file_key returned"},
      {"code", testing::FakeFeishu::Error(400, 234001, "bad file"), "feishu: upload file code=234001 msg=bad file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFixture f;
    f.fs.Handle("POST", "/open-apis/im/v1/files", [&](const auto&) { return c.answer; });
    auto st = f.p->SendFile(ctx::Background(), RC("", "oc_1"), {.Data = "x", .FileName = "a.txt"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), c.error);
    EXPECT_EQ(f.fs.Count("POST", kCreate), 0);
  }
}

// With reply_to_trigger off, the image goes to the create endpoint although the context names
// om_1. The declared text/plain doesn't stop the upload, and the bytes arrive unchanged.
TEST(OutboundTest, Images) {
  PlatformFixture f({{"reply_to_trigger", false}});
  f.fs.Handle("POST", "/open-apis/im/v1/images",
              [](const auto&) { return testing::FakeFeishu::OK({{"image_key", "img_v3_1"}}); });
  ASSERT_TRUE(f.p->SendImage(ctx::Background(), RC("om_1", "oc_1"), {.MimeType = "text/plain", .Data = "\x89PNG"}));
  auto up = uploadOf(f.fs.Requests("/open-apis/im/v1/images").at(0));
  EXPECT_EQ(up.form.Value("image_type"), "message");
  ASSERT_TRUE(up.form.File("image"));
  EXPECT_EQ(up.form.File("image")->data, "\x89PNG");
  auto bodies = f.Bodies(kCreate);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["msg_type"], "image");
  EXPECT_EQ(bodies[0]["content"], R"({"image_key":"img_v3_1"})");

  f.fs.Handle("POST", "/open-apis/im/v1/images", [](const auto&) { return testing::FakeFeishu::OK({}); });
  auto st = f.p->SendImage(ctx::Background(), RC("", "oc_1"), {.Data = "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "feishu: upload image: no image_key returned");
  // The one request counted is the first image's message; the upload without a key added none.
  EXPECT_EQ(f.fs.Count("POST", kCreate), 1);
}

// The longest matching name wins, so "@Li Lei" isn't read as "@Li" followed by " Lei". An empty id
// marks a name that can't be resolved to one member, and its text is left alone. Text messages
// carry the escaped name inside the tag, while cards carry only the id.
TEST(OutboundTest, Mentions) {
  const std::map<std::string, std::string> members{{"Li", "ou_li"}, {"Li Lei", "ou_lilei"}, {"Wang", ""},
                                                   {"A&B", "ou_ab"}};
  struct Case {
    const char* in;
    bool card;
    const char* out;
  } cases[] = {
      {"hi @Li Lei and @Li", false,
       R"(hi <at user_id="ou_lilei">Li Lei</at> and <at user_id="ou_li">Li</at>)"},
      {"hi @Li Lei", true, "hi <at id=ou_lilei></at>"},
      {"ask @Wang", false, "ask @Wang"},
      {"@A&B!", false, R"(<at user_id="ou_ab">A&amp;B</at>!)"},
      {"no one here", false, "no one here"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveMentionsWithMembers(c.in, members, c.card, "feishu"), c.out) << c.in;

  // A tag written for one name is not searched again for a shorter one, and
  // a shared longer name is not taken for the shorter name that begins it.
  const std::map<std::string, std::string> tricky{{"Tom@Li", "ou_tom"}, {"Li", "ou_li"}, {"Li Lei", ""}};
  // In the first row a second pass for "Li" would find the "@Li" inside the tag just written for
  // "Tom@Li" and nest another tag there. In the last row only the "@" directly before the name is
  // replaced, and the other two stay.
  const Case more[] = {
      {"@Tom@Li and @Li", false, R"(<at user_id="ou_tom">Tom@Li</at> and <at user_id="ou_li">Li</at>)"},
      {"ask @Li Lei or @Li", false, R"(ask @Li Lei or <at user_id="ou_li">Li</at>)"},
      {"ask @Li Lei or @Li", true, "ask @Li Lei or <at id=ou_li></at>"},
      {"@@Li@", false, R"(@<at user_id="ou_li">Li</at>@)"},
  };
  for (const auto& c : more) EXPECT_EQ(resolveMentionsWithMembers(c.in, tricky, c.card, "feishu"), c.out) << c.in;
}

// resolve_mentions is off unless set, so the text comes back as it was and the member list isn't
// even requested.
TEST(OutboundTest, MentionsStayWhenResolutionIsOff) {
  PlatformFixture f;
  EXPECT_EQ(f.p->resolveMentionsInContent(ctx::Background(), "oc_1", "hi @Li"), "hi @Li");
  EXPECT_TRUE(f.fs.Requests("/open-apis/im/v1/chats/oc_1/members").empty());
}

}  // namespace
}  // namespace vantri::ostrel::feishu
