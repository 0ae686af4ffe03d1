// Owned by h-fin: message parsing, quotes, forwarded bundles, names, resources, rich-card images.
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

// Stub: plain text only.
void Platform::dispatchMessage(const ctx::Context&, routedMessage m) {
  // Checked before anything is read from the message, so a recalled one costs no further work and
  // is not delivered.
  if (isMessageRecalled(m.messageID)) return;
  core::Message msg;
  msg.SessionKey = m.sessionKey;
  msg.Platform = platformName;
  msg.MessageID = m.messageID;
  msg.UserID = m.userID;
  msg.ReplyCtx = m.replyCtx;
  msg.UserMessageTimeMs = m.createTimeMs;
  if (m.msgType == "text") {
    auto j = json::Parse(m.content);
    // Content stays empty when the JSON does not parse, is not an object, or has no string under
    // "text": {"text": 5} gives an empty string. The message still goes on to dispatchCoreMessage.
    if (j && j->is_object() && (*j)["text"].is_string()) msg.Content = (*j)["text"].get<std::string>();
  }
  msg.Content = stripMentions(msg.Content, m.mentions, getBotOpenID());
  // The chat type and ID travel beside the message because they are not set on it here.
  dispatchCoreMessage(m.chatType, m.chatID, &msg);
}

std::pair<std::string, std::vector<core::ImageAttachment>> Platform::fetchQuotedMessage(const ctx::Context&,
                                                                                        const std::string&) {
  return {};
}

std::tuple<std::string, std::vector<core::ImageAttachment>, std::vector<core::FileAttachment>>
Platform::parseMergeForward(const std::string&) {
  return {};
}

std::string Platform::resolveUserName(const std::string& open_id) { return open_id; }

std::map<std::string, std::string> Platform::resolveUserNames(const std::vector<std::string>& open_ids) {
  std::map<std::string, std::string> out;
  // Keyed by ID, so a repeated ID leaves one entry in the result.
  for (const auto& id : open_ids) out[id] = resolveUserName(id);
  return out;
}

std::string Platform::resolveChatName(const std::string& chat_id) { return chat_id; }

Result<std::map<std::string, std::string>> Platform::fetchChatMembers(const ctx::Context&, const std::string&) {
  // An error rather than an empty map, so a caller can tell a missing list from a chat without
  // members.
  return Fail(core::ErrNotSupported);
}

std::optional<std::map<std::string, std::string>> Platform::getChatMembers(const ctx::Context&, const std::string&) {
  // As above, nullopt keeps "no list" apart from "no members".
  return std::nullopt;
}

Result<std::pair<std::string, std::string>> Platform::downloadImage(const std::string&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

Result<std::string> Platform::downloadResource(const std::string&, const std::string&, const std::string&) {
  return Fail(core::ErrNotSupported);
}

std::pair<std::vector<std::string>, std::vector<core::ImageAttachment>> Platform::parsePostContent(
    const std::string&, const std::string&) {
  return {};
}

std::string Platform::ResolveRichCardMarkdown(const ctx::Context&, const std::string& markdown, bool) {
  return markdown;
}

std::string stripMentions(const std::string& text, const Json&, const std::string&) { return text; }

std::string sniffImageMime(std::string_view) { return "image/png"; }

}  // namespace vantri::ostrel::feishu
