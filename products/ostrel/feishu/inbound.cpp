// Inbound message parsing: one routed Feishu message becomes the Message of
// the engine, with its downloads, names, quote chain or bundle transcript.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/images.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {

inline constexpr const char* kImageDownloadNotice = "⚠️ Image download failed (network error). Please resend.";
inline constexpr const char* kFileDownloadNotice = "⚠️ File download failed (network error). Please resend.";
inline constexpr const char* kAudioDownloadNotice = "⚠️ Voice message download failed (network error). Please resend.";

// The decoded content object of a message type; none when it is no object
// or a listed key has another type than text (`ints` name the integer keys).
std::optional<Json> decodeContent(const std::string& content, std::initializer_list<const char*> texts,
                                  std::initializer_list<const char*> ints = {}) {
  auto j = json::Parse(content);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* k : texts) {
    auto it = j->find(k);
    if (it != j->end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  for (const char* k : ints) {
    auto it = j->find(k);
    if (it != j->end() && !it->is_null() && !it->is_number_integer()) return std::nullopt;
  }
  return std::move(*j);
}

int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string videoLabel(const std::string& file_name, int64_t duration_ms) {
  std::string label = "[video";
  if (!file_name.empty()) label += ": " + file_name;
  if (duration_ms > 0) label += fmt::format(", {}s", duration_ms / 1000);
  return label + "]";
}

}  // namespace

std::string stripMentions(const std::string& text, const Json& mentions, const std::string& bot_open_id) {
  std::vector<mentionRecord> list = parseMentions(mentions);
  if (list.empty()) return text;
  std::vector<textReplacement> reps;
  for (const mentionRecord& m : list) {
    if (m.key.empty()) continue;
    if (!bot_open_id.empty() && m.openID == bot_open_id) {
      reps.push_back({m.key, ""});
    } else {
      reps.push_back({m.key, m.name.empty() ? "" : "@" + m.name});
    }
  }
  return std::string(text::TrimUnicodeSpace(replaceKeys(text, reps)));
}

void Platform::dispatchMessage(const ctx::Context& c, routedMessage m) {
  if (isMessageRecalled(m.messageID)) {
    log::Debug(platformName + ": recalled message ignored in async dispatch", {{"message_id", m.messageID}});
    return;
  }
  core::Message msg;
  msg.SessionKey = m.sessionKey;
  msg.Platform = platformName;
  msg.MessageID = m.messageID;
  msg.UserID = m.userID;
  msg.UserName = m.userID.empty() ? "" : resolveUserName(m.userID);
  msg.ChatName = resolveChatName(m.chatID);
  msg.ReplyCtx = m.replyCtx;
  msg.UserMessageTimeMs = m.createTimeMs;

  std::string quoted;
  std::vector<core::ImageAttachment> quoted_images;
  if (!m.parentID.empty() && !(threadIsolation && isThreadSessionKey(m.sessionKey))) {
    std::tie(quoted, quoted_images) = fetchQuotedMessage(c, m.parentID);
  }
  const bool has_quote = !quoted.empty() || !quoted_images.empty();
  auto notify = [&](const char* notice, const char* what) {
    if (auto st = Send(c, m.replyCtx, notice); !st) {
      log::Error(platformName + ": failed to notify user about " + what + " download failure",
                 {{"error", ErrorText(st.error())}});
    }
  };
  auto parseFailed = [&](const char* what) {
    log::Error(platformName + ": failed to parse " + what + " content", {{"error", "invalid " + std::string(what) + " content"}});
  };

  const std::string& type = m.msgType;
  if (type == "text") {
    auto j = decodeContent(m.content, {"text"});
    if (!j) return parseFailed("text");
    std::string raw = jsonText(*j, "text");
    msg.Content = stripMentions(raw, m.mentions, getBotOpenID());
    if (msg.Content.empty() && !has_quote) {
      log::Debug(platformName + ": dropping empty text after mention stripping",
                 {{"message_id", m.messageID},
                  {"raw_text_len", raw.size()},
                  {"mentions", m.mentions.is_array() ? m.mentions.size() : size_t{0}}});
      return;
    }
    msg.ExtraContent = quoted;
    msg.Images = std::move(quoted_images);
  } else if (type == "post") {
    auto [parts, images] = parsePostContent(m.messageID, m.content);
    msg.Content = stripMentions(text::Join(parts, "\n"), m.mentions, getBotOpenID());
    if (msg.Content.empty() && images.empty() && !has_quote) return;
    msg.ExtraContent = quoted;
    msg.Images = std::move(quoted_images);
    for (auto& img : images) msg.Images.push_back(std::move(img));
  } else if (type == "image") {
    auto j = decodeContent(m.content, {"image_key"});
    if (!j) return parseFailed("image");
    auto img = downloadImage(m.messageID, jsonText(*j, "image_key"));
    if (!img) {
      log::Error(platformName + ": download image failed", {{"error", ErrorText(img.error())}});
      return notify(kImageDownloadNotice, "image");
    }
    msg.Images.push_back({img->second, std::move(img->first), ""});
  } else if (type == "file") {
    auto j = decodeContent(m.content, {"file_key", "file_name"});
    if (!j) return parseFailed("file");
    std::string key = jsonText(*j, "file_key"), name = jsonText(*j, "file_name");
    log::Info(platformName + ": file received", {{"user", m.userID}, {"file_key", key}, {"file_name", name}});
    auto bytes = downloadResource(m.messageID, key, "file");
    if (!bytes) {
      log::Error(platformName + ": download file failed", {{"error", ErrorText(bytes.error())}});
      return notify(kFileDownloadNotice, "file");
    }
    log::Debug(platformName + ": file downloaded", {{"file_name", name}, {"size", bytes->size()}});
    msg.Files.push_back({sniffFileMime(*bytes), std::move(*bytes), name});
  } else if (type == "audio") {
    auto j = decodeContent(m.content, {"file_key"}, {"duration"});
    if (!j) return parseFailed("audio");
    std::string key = jsonText(*j, "file_key");
    log::Debug(platformName + ": audio received", {{"user", m.userID}, {"file_key", key}});
    auto bytes = downloadResource(m.messageID, key, "file");
    if (!bytes) {
      log::Error(platformName + ": download audio failed", {{"error", ErrorText(bytes.error())}});
      return notify(kAudioDownloadNotice, "audio");
    }
    msg.Audio = core::AudioAttachment{"audio/opus", std::move(*bytes), "ogg", integer(*j, "duration") / 1000};
  } else if (type == "media") {
    auto j = decodeContent(m.content, {"file_key", "image_key", "file_name"}, {"duration"});
    if (!j) return parseFailed("media");
    std::string name = jsonText(*j, "file_name"), thumb = jsonText(*j, "image_key");
    log::Info(platformName + ": media received",
              {{"user", m.userID}, {"file_key", jsonText(*j, "file_key")}, {"file_name", name}});
    msg.Content = videoLabel(name, integer(*j, "duration"));
    msg.ExtraContent = quoted;
    if (!thumb.empty()) {
      if (auto img = downloadImage(m.messageID, thumb)) {
        msg.Images.push_back({img->second, std::move(img->first), ""});
      } else {
        log::Warn(platformName + ": download media thumbnail failed", {{"error", ErrorText(img.error())}});
      }
    }
  } else if (type == "sticker") {
    auto j = decodeContent(m.content, {"file_key"});
    if (!j) return parseFailed("sticker");
    std::string key = jsonText(*j, "file_key");
    log::Info(platformName + ": sticker received", {{"user", m.userID}, {"file_key", key}});
    if (auto img = downloadImage(m.messageID, key)) {
      msg.Images.push_back({img->second, std::move(img->first), ""});
    } else {
      log::Warn(platformName + ": download sticker failed, falling back to placeholder",
                {{"error", ErrorText(img.error())}});
      msg.Content = "[sticker]";
      msg.ExtraContent = quoted;
    }
  } else if (type == "merge_forward") {
    auto [transcript, images, files] = parseMergeForward(m.messageID);
    if (transcript.empty() && images.empty() && files.empty()) {
      log::Warn(platformName + ": merge_forward produced no content", {{"message_id", m.messageID}});
      return;
    }
    msg.Content = std::move(transcript);
    msg.Images = std::move(images);
    msg.Files = std::move(files);
  } else {
    log::Debug(platformName + ": ignoring unsupported message type", {{"type", type}});
    return;
  }
  dispatchCoreMessage(m.chatType, m.chatID, &msg);
}

std::string Platform::ResolveRichCardMarkdown(const ctx::Context& c, const std::string& markdown, bool final_text) {
  std::call_once(richCardImagesOnce, [this] {
    richCardImages = std::make_shared<richCardImageResolver>(
        platformName, [this](const ctx::Context& uc, const std::string& bytes) { return uploadImageKey(uc, bytes); });
  });
  return richCardImages->ResolveRichCardMarkdown(c, markdown, final_text);
}

}  // namespace vantri::ostrel::feishu
