// Owned by h-fout: outbound messages, message types, uploads, mention resolution.
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {
replyContext asReply(const core::ReplyContext& r) {
  if (const auto* rc = std::any_cast<replyContext>(&r)) return *rc;
  return {};
}
std::string textContent(const std::string& s) { return Json{{"text", s}}.dump(); }
}  // namespace

// Stub: text messages only.
Status Platform::Reply(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) {
  auto rc = asReply(reply_ctx);
  if (rc.messageID.empty()) return createMessage(c, rc.chatID, "text", textContent(content), "send");
  return replyMessage(c, rc.messageID, rc.chatID, rc.sessionKey, "text", textContent(content));
}

Status Platform::Send(const ctx::Context& c, const core::ReplyContext& reply_ctx, const std::string& content) {
  auto rc = asReply(reply_ctx);
  return createMessage(c, rc.chatID, "text", textContent(content), "send");
}

Status Platform::SendWithStatusFooter(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                                      const std::string& content, const std::string&) {
  return Send(c, reply_ctx, content);
}

Status Platform::SendImage(const ctx::Context&, const core::ReplyContext&, const core::ImageAttachment&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::SendFile(const ctx::Context&, const core::ReplyContext&, const core::FileAttachment&) {
  return Fail(core::ErrNotSupported);
}

Result<std::string> Platform::uploadImageKey(const ctx::Context&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

Status Platform::sendMediaMessage(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                                  const std::string& session_key, const std::string& msg_type,
                                  const std::string& content) {
  return sendNewMessageToChat(c, message_id, chat_id, session_key, msg_type, content);
}

Status Platform::sendNewMessageToChat(const ctx::Context& c, const std::string&, const std::string& chat_id,
                                      const std::string&, const std::string& msg_type, const std::string& content) {
  return createMessage(c, chat_id, msg_type, content, "send");
}

Status Platform::replyMessage(const ctx::Context& c, const std::string& message_id, const std::string&,
                              const std::string&, const std::string& msg_type, const std::string& content) {
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) + "/reply",
                 .body = Json{{"msg_type", msg_type}, {"content", content}, {"uuid", newRequestUUID()}}};
  return callAPI(c, "reply", req);
}

Status Platform::createMessage(const ctx::Context& c, const std::string& chat_id, const std::string& msg_type,
                               const std::string& content, const std::string& operation) {
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages",
                 .query = {{"receive_id_type", "chat_id"}},
                 .body = Json{{"receive_id", chat_id}, {"msg_type", msg_type}, {"content", content},
                              {"uuid", newRequestUUID()}}};
  return callAPI(c, operation, req);
}

std::string Platform::resolveMentionsInContent(const ctx::Context&, const std::string&, const std::string& content) {
  return content;
}

}  // namespace vantri::ostrel::feishu
