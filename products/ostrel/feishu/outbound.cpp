// Outbound messages: the message type of a text answer, replies and new
// messages, images and files with their uploads, and mentions of chat
// members turned into mention tags.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/resources.h"

namespace vantri::ostrel::feishu {

namespace {

// Null when the context is empty or holds another type; the pointer form of any_cast does not
// throw. The result points into the caller's context and is valid only as long as that lives.
const replyContext* asReplyContext(const core::ReplyContext& r) { return std::any_cast<replyContext>(&r); }

std::string typeName(const core::ReplyContext& r) { return r.has_value() ? r.type().name() : "<nil>"; }

std::string lower(std::string_view s) { return text::ToLower(s); }

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

// Works on the input one character at a time, so the ampersand of an entity just written is not
// escaped a second time.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A text field of the answer's data, or empty.
std::string dataText(const std::optional<APIResponse>& res, const char* key) {
  // No answer, data that is no object and a value that is no string all give empty text, which the
  // upload methods report as a missing key.
  if (!res || !res->data.is_object()) return "";
  auto it = res->data.find(key);
  return it != res->data.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- message types and contents ----

std::string predictMsgType(std::string_view content) {
  if (!containsMarkdown(content)) return "text";
  // Five tables still make a card, which shows three as tables and the later two as code blocks; a
  // sixth turns the message into a post.
  if (countMarkdownTables(content) > 5) return "post";
  return "interactive";
}

// The content is a list of paragraphs, each a list of elements, hence the doubled array around the
// one md element. Links are handled here, so buildReplyContent passes the text on as it came.
std::string buildPostMdJSON(std::string_view markdown) {
  Json md{{"tag", "md"}, {"text", sanitizeMarkdownURLs(markdown)}};
  Json post{{"zh_cn", Json{{"content", Json::array({Json::array({std::move(md)})})}}}};
  return json::Write(post);
}

std::pair<std::string, std::string> buildReplyContent(std::string_view content) {
  const std::string type = predictMsgType(content);
  if (type == "text") return {type, json::Write(Json{{"text", std::string(content)}})};
  if (type == "post") return {type, buildPostMdJSON(content)};
  return {type, buildCardJSON(sanitizeMarkdownURLs(preprocessFeishuMarkdown(content)))};
}

// The first match decides, and the PDF and office checks come before the video and audio ones:
// clip.pdf sent as video/mp4 is a pdf. The name is lower-cased, so Report.CSV gives xls, and
// whatever matches nothing is sent as stream.
std::string detectFeishuFileType(std::string_view mime_type, std::string_view file_name) {
  const std::string name = lower(file_name);
  if (mime_type == "application/pdf" || name.ends_with(".pdf")) return "pdf";
  if (endsWithAny(name, {".doc", ".docx"})) return "doc";
  if (endsWithAny(name, {".xls", ".xlsx", ".csv"})) return "xls";
  if (endsWithAny(name, {".ppt", ".pptx"})) return "ppt";
  if (mime_type.starts_with("video/") || endsWithAny(name, {".mp4", ".mov", ".avi", ".m4v", ".mkv", ".webm"}))
    return "mp4";
  if (mime_type == "audio/ogg" || mime_type == "audio/opus" || mime_type == "application/ogg" ||
      endsWithAny(name, {".ogg", ".opus"}))
    return "opus";
  return "stream";
}

Result<std::string> buildFeishuFileMessageContent(std::string_view, std::string_view file_key) {
  try {
    return json::Write(Json{{"file_key", std::string(file_key)}});
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

std::string resolveMentionsWithMembers(std::string content, const std::map<std::string, std::string>& members,
                                       bool card_form, const std::string& platform_name) {
  // The names the text mentions, longest first, so that a longer name wins
  // over a shorter one that begins it.
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& m : members)
    if (!m.first.empty() && content.find("@" + m.first) != std::string::npos) order.push_back(&m);
  if (order.empty()) return content;
  // Sizes are in bytes. With the members dev and dev-ops, "@dev-ops hi" tries dev-ops first and
  // becomes one tag followed by " hi"; in the other order it would tag dev and leave "-ops"
  // behind.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::set<std::string_view> logged;
  // One pass: a tag once written is not searched again.
  std::string out;
  out.reserve(content.size());
  size_t pos = 0;
  // pos marks the first character not yet copied to out, so each round copies the plain text
  // before the "@", and the next search starts past what was handled.
  for (size_t at = content.find('@'); at != std::string::npos; at = content.find('@', pos)) {
    out.append(content, pos, at - pos);
    // An "@" at the very end is allowed: compare accepts a start equal to the size and finds no
    // name there.
    auto hit = std::find_if(order.begin(), order.end(),
                            [&](auto* m) { return content.compare(at + 1, m->first.size(), m->first) == 0; });
    if (hit == order.end()) {
      out += '@';
      pos = at + 1;
      continue;
    }
    const std::string& name = (*hit)->first;
    const std::string& id = (*hit)->second;
    const bool first = logged.insert(name).second;
    if (id.empty()) {
      if (first) log::Debug(platform_name + ": skipping ambiguous mention", {{"name", name}});
      // An empty id marks a name that cannot be tied to one member. It is copied whole, so that a
      // shorter member name at its start is not tagged instead.
      out.append(content, at, 1 + name.size());
    } else {
      if (first) log::Debug(platform_name + ": mention resolved", {{"name", name}, {"card_format", card_form}});
      // The card tag holds just the id, while the other form also carries the name, escaped so
      // that a "<" in it is not read as markup.
      out += card_form ? fmt::format("<at id={}></at>", id)
                       : fmt::format("<at user_id=\"{}\">{}</at>", id, htmlEscape(name));
    }
    pos = at + 1 + name.size();
  }
  out.append(content, pos);
  return out;
}

std::string Platform::resolveMentionsInContent(const ctx::Context& c, const std::string& chat_id,
                                               const std::string& content) {
  if (!resolveMentions || chat_id.empty() || content.find('@') == std::string::npos) return content;
  // A failed lookup is not passed on: the text goes out with its mentions as written, so it never
  // stops the message.
  auto members = getChatMembers(c, chat_id);
  if (!members || members->empty()) return content;
  return resolveMentionsWithMembers(content, *members, predictMsgType(content) == "interactive", platformName);
}

// ---- deliveries ----

Status Platform::callAPIAs(const ctx::Context& c, const std::string& operation, const std::string& text_prefix,
                           const APIRequest& req, std::optional<APIResponse>* res) {
  // The token retry runs inside the transient one, so each new attempt after a passing failure
  // goes through the token step again.
  return withTransientRetry(c, operation, [&]() -> Status {
    return withFreshTenantAccessTokenRetry(c, operation, [&](const OpenClient& cl, const RequestOptions& o) -> Status {
      auto r = cl.Do(c, req, o);
      if (!r) return Fail(Wrap(text_prefix + ": ", r.error()));
      // Taken out before the move below, which may leave msg empty. The caller's res gets the
      // answer even when the call then counts as failed.
      const int64_t code = r->code;
      const std::string msg = r->msg;
      const int status = r->status;
      if (res) *res = std::move(*r);
      // A refusal with HTTP 400 and code 5 is reported with its code and msg; the status check
      // after it catches an answer such as HTTP 502 whose code is 0.
      if (code != 0) return Fail(NewError(fmt::format("{} code={} msg={}", text_prefix, code, msg)));
      if (status < 200 || status >= 300) return Fail(NewError(fmt::format("{} status={}", text_prefix, status)));
      return {};
    });
  });
}

Json Platform::buildReplyMessageReqBody(const std::string& message_id, const std::string&,
                                        const std::string& session_key, const std::string& msg_type,
                                        const std::string& content) const {
  Json body{{"content", content}, {"msg_type", msg_type}};
  if (!message_id.empty() && threadIsolation && isThreadSessionKey(session_key)) body["reply_in_thread"] = true;
  return body;
}

Status Platform::replyMessage(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                              const std::string& session_key, const std::string& msg_type,
                              const std::string& content) {
  Json body = buildReplyMessageReqBody(message_id, chat_id, session_key, msg_type, content);
  body["uuid"] = newRequestUUID();  // one per logical send: every retry carries the same
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) + "/reply",
                 .body = std::move(body)};
  return callAPI(c, "reply", req);
}

// The uuid is part of the request before callAPI starts, so the retries of one send repeat it,
// while a second call to this method asks for a new one.
Status Platform::createMessage(const ctx::Context& c, const std::string& chat_id, const std::string& msg_type,
                               const std::string& content, const std::string& operation) {
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages",
                 // A user without a recorded private chat is addressed by open id.
                 .query = {{"receive_id_type", chat_id.starts_with("ou_") ? "open_id" : "chat_id"}},
                 .body = Json{{"receive_id", chat_id},
                              {"msg_type", msg_type},
                              {"content", content},
                              {"uuid", newRequestUUID()}}};
  return callAPI(c, operation, req);
}

// The two unnamed parameters are the trigger message and the session key. Neither is used, so a
// new message never carries reply_in_thread. An empty chat id fails here, before any request.
Status Platform::sendNewMessageToChat(const ctx::Context& c, const std::string&, const std::string& chat_id,
                                      const std::string&, const std::string& msg_type, const std::string& content) {
  if (chat_id.empty())
    return Fail(NewError(fmt::format("{}: chatID is empty, cannot send new message", platformName)));
  return createMessage(c, chat_id, msg_type, content, "send");
}

Status Platform::sendMediaMessage(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                                  const std::string& session_key, const std::string& msg_type,
                                  const std::string& content) {
  if (message_id.empty() || noReplyToTrigger) return createMessage(c, chat_id, msg_type, content, "send media message");
  return replyMessage(c, message_id, chat_id, session_key, msg_type, content);
}

// Replies to the trigger message unless there is none or noReplyToTrigger is set. Text and cards
// go this way; images and files go through sendMediaMessage, which makes the same test.
Status Platform::deliver(const ctx::Context& c, const replyContext& rc, const std::string& msg_type,
                         const std::string& content) {
  if (!rc.messageID.empty() && !noReplyToTrigger)
    return replyMessage(c, rc.messageID, rc.chatID, rc.sessionKey, msg_type, content);
  return sendNewMessageToChat(c, rc.messageID, rc.chatID, rc.sessionKey, msg_type, content);
}

// ---- the platform's outbound operations ----

Status Platform::Reply(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) {
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc) return Fail(NewError(fmt::format("{}: invalid reply context type {}", platformName, typeName(reply_ctx))));
  // Mentions are resolved while the text is still plain. Their tags can hold quotes, which the
  // JSON writing then escapes; put into finished JSON they would break it.
  auto [type, body] = buildReplyContent(resolveMentionsInContent(c, rc->chatID, content));
  return deliver(c, *rc, type, body);
}

// The same as Reply: whether the message answers the trigger is decided in deliver, not by which
// of the two is called.
Status Platform::Send(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) {
  return Reply(c, reply_ctx, content);
}

Status Platform::SendWithStatusFooter(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                                      const std::string& content, const std::string& footer) {
  // A blank footer takes the ordinary path, where the content decides the message type; with a
  // footer the message is a card even for plain text.
  if (text::TrimUnicodeSpace(footer).empty()) return Send(c, reply_ctx, content);
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc) return Fail(NewError(fmt::format("{}: invalid reply context type {}", platformName, typeName(reply_ctx))));
  const std::string body =
      sanitizeMarkdownURLs(preprocessFeishuMarkdown(resolveMentionsInContent(c, rc->chatID, content)));
  const std::string foot = sanitizeMarkdownURLs(preprocessFeishuMarkdown(footer));
  return deliver(c, *rc, "interactive", buildCardJSONWithStatusFooter(body, foot));
}

Result<std::string> Platform::uploadImageKey(const ctx::Context& c, const std::string& bytes) {
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/images",
                 .form = {{.name = "image_type", .value = "message"},
                          {.name = "image", .value = bytes, .filename = "image", .content_type = sniffImageMime(bytes)}}};
  std::optional<APIResponse> res;
  VT_CHECK(callAPIAs(c, "upload image", platformName + ": upload image", req, &res));
  std::string key = dataText(res, "image_key");
  // The call can succeed without a key in its data; without this check an image message with an
  // empty key would be sent.
  if (key.empty()) return Fail(NewError(fmt::format("{}: upload image: no image_key returned", platformName)));
  return key;
}

Status Platform::SendImage(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                           const core::ImageAttachment& img) {
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc)
    return Fail(
        NewError(fmt::format("{}: SendImage: invalid reply context type {}", platformName, typeName(reply_ctx))));
  VT_TRY(const std::string key, uploadImageKey(c, img.Data));
  std::string content;
  try {
    content = json::Write(Json{{"image_key", key}});
  } catch (const std::exception& e) {
    return Fail(NewError(fmt::format("{}: build image message: {}", platformName, e.what())));
  }
  return sendMediaMessage(c, rc->messageID, rc->chatID, rc->sessionKey, "image", content);
}

Status Platform::SendFile(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                          const core::FileAttachment& file) {
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc)
    return Fail(
        NewError(fmt::format("{}: SendFile: invalid reply context type {}", platformName, typeName(reply_ctx))));
  const std::string name = file.FileName.empty() ? "attachment" : file.FileName;
  // Taken from the name and the declared MIME type, while the form part below gets a type sniffed
  // from the bytes. A file without a name is called attachment, which has no ending, so the MIME
  // type alone decides.
  const std::string file_type = detectFeishuFileType(file.MimeType, name);
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/files",
                 .form = {{.name = "file_type", .value = file_type},
                          {.name = "file_name", .value = name},
                          {.name = "file", .value = file.Data, .filename = name,
                           .content_type = sniffFileMime(file.Data)}}};
  std::optional<APIResponse> res;
  VT_CHECK(callAPIAs(c, "upload file", platformName + ": upload file", req, &res));
  const std::string key = dataText(res, "file_key");
  if (key.empty()) return Fail(NewError(fmt::format("{}: upload file: no file_key returned", platformName)));
  // clip.mov gives mp4 and goes out as media, a.ogg gives opus and goes out as audio, and other
  // types such as pdf or xls go out as file.
  const std::string msg_type = file_type == "mp4" ? "media" : file_type == "opus" ? "audio" : "file";
  auto content = buildFeishuFileMessageContent(msg_type, key);
  if (!content) return Fail(Wrap(platformName + ": build file message: ", content.error()));
  return sendMediaMessage(c, rc->messageID, rc->chatID, rc->sessionKey, msg_type, *content);
}

}  // namespace vantri::ostrel::feishu
