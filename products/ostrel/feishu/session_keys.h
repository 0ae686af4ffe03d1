// Session keys and reply contexts of the Feishu bot. A session key is
// "<platform>:<chat>" (shared), "<platform>:<chat>:<user>" (per user; the
// private form repeats the open id as chat), or
// "<platform>:<chat>:root:<message>" (a thread). Ids hold no colon.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::feishu {

// What the platform puts into every Message's ReplyCtx and accepts back.
struct replyContext {
  std::string messageID{};  // empty: a new message in the chat
  std::string chatID{};
  std::string sessionKey{};
};

// The fields of an inbound event message that choose its session key.
struct eventMessage {
  std::string MessageID{};
  std::optional<std::string> RootID{};
  std::string ChatType{};  // "p2p" or "group"
};

// The session-key part of the Feishu platform: its fixed options and the
// set of active thread sessions.
class SessionKeys {
 public:
  struct Options {
    std::string platformName = "feishu";
    bool shareSessionInChannel = false;
    bool threadIsolation = false;
  };
  explicit SessionKeys(Options options);

  std::string makeSessionKey(const eventMessage& msg, std::string_view chat_id, std::string_view user_id) const;
  // `value` is the action value object of the clicked card element (null when missing).
  std::string sessionKeyFromCardAction(std::string_view chat_id, std::string_view user_id, const Json& value) const;
  static bool isPrivateSessionKey(std::string_view key);
  static bool cardActionOwnerMismatch(std::string_view clicker_id, const Json& value);
  Result<replyContext> ReconstructReplyCtx(std::string_view key) const;
  static std::pair<std::string, bool> parseThreadRootID(std::string_view tail);
  static bool isThreadSessionKey(std::string_view key);

  void markThreadSessionActive(const std::string& key);
  bool isActiveThreadSession(const std::string& key) const;

 private:
  std::string platformName;
  bool shareSessionInChannel;
  bool threadIsolation;
  mutable std::mutex activeMu_;
  std::unordered_set<std::string> activeThreadSessions;
};

}  // namespace vantri::ostrel::feishu
