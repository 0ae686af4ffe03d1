// Inbound filtering: recalled, duplicate, old, unmentioned and unpermitted
// messages stop here; accepted ones go on to parsing on a task of their own.
#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/engine.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {

constexpr auto kRecallTTL = std::chrono::seconds(600);

std::string str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& field(const Json& j, std::string_view key) {
  static const Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

}  // namespace

bool Platform::isSenderAllowed(const ctx::Context& c, const std::string& user_id) const {
  if (!core::AllowList(allowFrom, user_id)) return false;
  return bindingLookup && !user_id.empty() && bindingLookup(c, user_id);
}

bool Platform::isChatAllowed(const std::string& chat_id) const {
  return text::TrimSpace(allowChat).empty() || core::AllowList(allowChat, chat_id);
}

Status Platform::onMessage(const ctx::Context& c, const Json& event) {
  const Json& m = field(event, "message");
  if (!m.is_object()) return {};
  const std::string msgType = str(m, "message_type");
  const std::string chatID = str(m, "chat_id");
  const std::string messageID = str(m, "message_id");
  const std::string chatType = str(m, "chat_type");
  const Json& sid = field(field(event, "sender"), "sender_id");
  std::string userID = str(sid, "open_id");
  if (userID.empty()) userID = str(sid, "user_id");
  if (userID.empty()) userID = str(sid, "union_id");
  const std::string L = platformName + ": ";

  if (isMessageRecalled(messageID)) {
    log::Debug(L + "recalled message ignored before dispatch", {{"message_id", messageID}});
    return {};
  }
  if (dedup->IsDuplicate(messageID)) {
    log::Debug(L + "duplicate message ignored", {{"message_id", messageID}});
    return {};
  }
  int64_t createMs = 0;
  if (const Json& ct = field(m, "create_time"); ct.is_string()) {
    if (auto v = text::ParseInt(ct.get<std::string>())) {
      createMs = *v;
      // Held within the clock's range, so that a far time does not wrap.
      constexpr int64_t kClockMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();
      const std::chrono::milliseconds at(std::clamp(createMs, -kClockMs, kClockMs));
      if (core::IsOldMessage(std::chrono::system_clock::time_point(at))) {
        log::Debug(L + "ignoring old message after restart", {{"create_time", ct.get<std::string>()}});
        return {};
      }
    }
  }
  const Json& mentions = field(m, "mentions");
  const size_t mentionCount = mentions.is_array() ? mentions.size() : 0;
  log::Debug(L + "inbound message",
             {{"message_id", messageID}, {"chat_id", chatID}, {"chat_type", chatType}, {"root_id", str(m, "root_id")},
              {"thread_id", str(m, "thread_id")}, {"parent_id", str(m, "parent_id")}, {"mentions", mentionCount},
              {"group_reply_all", groupReplyAll}, {"thread_isolation", threadIsolation}});

  eventMessage em{.MessageID = messageID, .ChatType = chatType};
  if (const Json& r = field(m, "root_id"); r.is_string()) em.RootID = r.get<std::string>();
  const std::string sessionKey = makeSessionKey(em, chatID, userID);

  const std::string bot = getBotOpenID();
  if (chatType == "group" && !groupReplyAll && !bot.empty()) {
    bool pass = false;
    if (mentions.is_array()) {
      for (const auto& mn : mentions) {
        if (str(field(mn, "id"), "open_id") == bot) pass = true;
      }
    }
    const Json& content = field(m, "content");
    if (!pass && respondToAtEveryoneAndHere && content.is_string() &&
        content.get<std::string>().find("@_all") != std::string::npos) {
      pass = true;
      log::Debug(L + "responding to @all message", {{"chat_id", chatID}});
    }
    if (!pass && threadIsolation &&
        (msgType == "file" || msgType == "audio" || msgType == "image" || msgType == "media") &&
        isActiveThreadSession(sessionKey)) {
      pass = true;
      log::Debug(L + "passing attachment through active thread without mention",
                 {{"chat_id", chatID}, {"session_key", sessionKey}, {"msg_type", msgType}, {"message_id", messageID}});
    }
    if (!pass) {
      log::Debug(L + "ignoring group message without bot mention", {{"chat_id", chatID}});
      return {};
    }
  }
  if (!isSenderAllowed(c, userID)) {
    log::Debug(L + "message from unauthorized user", {{"user", userID}});
    replyUnauthorizedAccess(c, messageID, chatID, sessionKey);
    return {};
  }
  if (chatType == "group" && !isChatAllowed(chatID)) {
    log::Debug(L + "message from unauthorized chat", {{"chat_id", chatID}});
    return {};
  }
  if (chatType != "group" && groupOnly) {
    log::Debug(L + "p2p message skipped (group_only=true)", {{"chat_type", chatType}});
    return {};
  }
  std::string content;
  if (const Json& ct = field(m, "content"); ct.is_string()) {
    content = ct.get<std::string>();
  } else if (msgType != "merge_forward") {
    log::Debug(L + "message content is nil", {{"message_id", messageID}, {"type", msgType}});
    return {};
  }
  log::Debug(L + "routed inbound message",
             {{"message_id", messageID}, {"session_key", sessionKey},
              {"reply_in_thread", !messageID.empty() && threadIsolation && isThreadSessionKey(sessionKey)}});
  markThreadSessionActive(sessionKey);

  routedMessage rm{.msgType = msgType,
                   .content = std::move(content),
                   .messageID = messageID,
                   .mentions = mentions.is_array() ? mentions : Json::array(),
                   .sessionKey = sessionKey,
                   .userID = userID,
                   .chatID = chatID,
                   .chatType = chatType,
                   .replyCtx = {.messageID = messageID, .chatID = chatID, .sessionKey = sessionKey},
                   .parentID = str(m, "parent_id"),
                   .createTimeMs = createMs};
  {
    std::lock_guard lock(taskMu);
    ++tasks;
  }
  const bool taken = messageTasks.Submit([this, c, rm = std::move(rm)]() mutable {
    try {
      dispatchMessage(c, std::move(rm));
    } catch (const std::exception& e) {
      log::Error(platformName + ": message handling failed", {{"error", std::string(e.what())}});
    }
    std::lock_guard lock(taskMu);
    --tasks;
    taskCv.notify_all();
  });
  if (!taken) {
    {
      std::lock_guard lock(taskMu);
      --tasks;
      taskCv.notify_all();
    }
    log::Warn(L + "message refused: too many messages in progress",
              {{"message_id", messageID}, {"session_key", sessionKey}});
    replyBusy(c, messageID, chatID, sessionKey);
  }
  return {};
}

void Platform::replyUnauthorizedAccess(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                                       const std::string& session_key) {
  replyNotice(c, message_id, chat_id, session_key, kUnauthorizedText, "unauthorized");
}

void Platform::replyBusy(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                         const std::string& session_key) {
  replyNotice(c, message_id, chat_id, session_key, kBusyText, "busy");
}

void Platform::replyNotice(const ctx::Context& c, const std::string& message_id, const std::string& chat_id,
                           const std::string& session_key, const std::string& text, const std::string& what) {
  if (message_id.empty() && chat_id.empty()) return;
  core::ReplyContext rc = replyContext{.messageID = message_id, .chatID = chat_id, .sessionKey = session_key};
  if (auto st = Reply(c, rc, text); !st) {
    log::Warn(platformName + ": " + what + " reply failed", {{"error", st.error()->Error()}});
  }
}

Status Platform::onMessageRecalled(const ctx::Context&, const Json& event) {
  if (!event.is_object()) return {};
  const std::string messageID = str(event, "message_id");
  const std::string chatID = str(event, "chat_id");
  const std::string L = platformName + ": ";
  if (messageID.empty()) {
    log::Debug(L + "recall event without message id", {{"chat_id", chatID}});
    return {};
  }
  if (!chatID.empty() && !isChatAllowed(chatID)) {
    log::Debug(L + "recall event from unauthorized chat", {{"chat_id", chatID}, {"message_id", messageID}});
    return {};
  }
  markMessageRecalled(messageID);
  log::Info(L + "message recalled",
            {{"message_id", messageID}, {"chat_id", chatID}, {"recall_type", str(event, "recall_type")}});
  if (auto h = getHandler()) {
    core::Message msg;
    msg.Platform = platformName;
    msg.MessageID = messageID;
    msg.Recalled = true;
    msg.ReplyCtx = replyContext{.messageID = messageID, .chatID = chatID};
    h(selfPlatform(), msg);
  }
  return {};
}

void Platform::dispatchCoreMessage(const std::string& chat_type, const std::string& chat_id, core::Message* msg) {
  auto h = getHandler();
  if (!msg || !h) return;
  if (isMessageRecalled(msg->MessageID)) {
    log::Debug(platformName + ": recalled message dispatch dropped", {{"message_id", msg->MessageID}});
    return;
  }
  msg->ChatType = chat_type;
  msg->ChannelID = chat_id;
  h(selfPlatform(), *msg);
}

void Platform::markMessageRecalled(const std::string& message_id) {
  std::string id(text::TrimSpace(message_id));
  if (id.empty()) return;
  const auto t = now();
  std::lock_guard lock(recalledMu);
  std::erase_if(recalledMsgIDs, [&](const auto& kv) { return t - kv.second > kRecallTTL; });
  recalledMsgIDs[id] = t;
}

bool Platform::isMessageRecalled(const std::string& message_id) {
  std::string id(text::TrimSpace(message_id));
  if (id.empty()) return false;
  const auto t = now();
  std::lock_guard lock(recalledMu);
  auto it = recalledMsgIDs.find(id);
  if (it == recalledMsgIDs.end()) return false;
  if (t - it->second <= kRecallTTL) return true;
  recalledMsgIDs.erase(it);
  return false;
}

bool Platform::isMessageWithdrawnCode(int64_t code, const std::string& text) {
  if (code == 230011) return true;
  const std::string t = text::ToLower(text::TrimSpace(text));
  for (const char* w : {"withdrawn", "recalled", "recall", "deleted", "not found", "not exist", "撤回"}) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

bool Platform::isMessageWithdrawnError(const Error& err) {
  return err && isMessageWithdrawnCode(0, err->Error());
}

Result<bool> Platform::IsMessageRecalled(const ctx::Context& c, const core::ReplyContext& reply_ctx) {
  const auto* rc = std::any_cast<replyContext>(&reply_ctx);
  if (!rc) return false;
  const std::string id(text::TrimSpace(rc->messageID));
  if (id.empty()) return false;
  if (isMessageRecalled(id)) return true;
  if (!client) return Fail(NewError(platformName + ": client not initialized"));
  std::optional<APIResponse> res;
  const APIRequest req{.method = "GET",
                       .path = "/open-apis/im/v1/messages/" + escapePathSegment(id),
                       .query = {{"user_id_type", "open_id"}}};
  auto st = callAPI(c, "get message", req, &res);
  if (!st) {
    if ((res && isMessageWithdrawnCode(res->code, res->msg)) || isMessageWithdrawnError(st.error())) {
      markMessageRecalled(id);
      return true;
    }
    return Fail(st.error());
  }
  const Json& items = field(res->data, "items");
  bool gone = !res->data.is_object() || !items.is_array() || items.empty();
  if (!gone) {
    for (const auto& it : items) {
      if (field(it, "deleted").is_boolean() && field(it, "deleted").get<bool>()) gone = true;
    }
  }
  if (gone) markMessageRecalled(id);
  return gone;
}

}  // namespace vantri::ostrel::feishu
