/*
 * Builds the key that ties a message or card click to a session, and reads such keys back.
 * makeSessionKey serves inbound messages and sessionKeyFromCardAction serves clicks;
 * ReconstructReplyCtx later recovers the chat and, for a thread, the message to answer. Parsing
 * uses two splitters: splitN3 keeps a tail such as root:om_1 whole, while splitAll separates every
 * part. The options are set in the constructor, and the only state that changes afterwards is the
 * set of active threads, guarded by activeMu_.
 */
#include "products/ostrel/feishu/session_keys.h"

#include <vector>

#include "platform/text/text.h"
#include "platform/text/unicase.h"

namespace vantri::ostrel::feishu {

namespace {

// The key cut at its first two colons; the last part keeps further colons.
std::vector<std::string_view> splitN3(std::string_view key) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const size_t i = key.find(':');
    if (i == std::string_view::npos) break;
    parts.push_back(key.substr(0, i));
    key.remove_prefix(i + 1);
  }
  parts.push_back(key);
  return parts;
}

// A thread key gives four parts here, so it can't pass for a three-part per-user key. The parts
// are views into the key's text and must not outlive it.
std::vector<std::string_view> splitAll(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t i = key.find(':');
    if (i == std::string_view::npos) break;
    parts.push_back(key.substr(0, i));
    key.remove_prefix(i + 1);
  }
  parts.push_back(key);
  return parts;
}

// Anything but an object with a string session_key gives the empty string, which both callers take
// as no key.
std::string sessionKeyOf(const Json& value) {
  if (!value.is_object()) return "";
  auto it = value.find("session_key");
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // The test is on the text so far, not on the part, so an empty user still leaves its colon:
    // "feishu:oc_5e1a:".
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

}  // namespace

SessionKeys::SessionKeys(Options options)
    : platformName(std::move(options.platformName)),
      shareSessionInChannel(options.shareSessionInChannel),
      threadIsolation(options.threadIsolation) {}

std::string SessionKeys::makeSessionKey(const eventMessage& msg, std::string_view chat_id,
                                     std::string_view user_id) const {
  // Thread isolation is tested before sharing, so in a group it wins when both options are on.
  if (threadIsolation && msg.ChatType == "group") {
    std::string root = msg.RootID.value_or("");
    // A message without a root counts as its own root, so om_9d41 and a later reply with RootID
    // om_9d41 get the same key.
    if (root.empty()) root = msg.MessageID;
    if (!root.empty()) return platformName + ":" + std::string(chat_id) + ":root:" + root;
  }
  if (shareSessionInChannel) return join({platformName, chat_id});
  return join({platformName, chat_id, user_id});
}

std::string SessionKeys::sessionKeyFromCardAction(std::string_view chat_id, std::string_view user_id,
                                               const Json& value) const {
  if (std::string key = sessionKeyOf(value); !key.empty()) return key;
  if (shareSessionInChannel) return join({platformName, chat_id});
  return join({platformName, chat_id, user_id});
}

bool SessionKeys::isPrivateSessionKey(std::string_view key) {
  auto parts = splitAll(key);
  return parts.size() == 3 && !parts[1].empty() && parts[1] == parts[2];
}

bool SessionKeys::cardActionOwnerMismatch(std::string_view clicker_id, const Json& value) {
  if (clicker_id.empty()) return false;
  // Kept in a named local because the parts below are views into it.
  const std::string key = sessionKeyOf(value);
  if (key.empty()) return false;
  auto parts = splitAll(key);
  // Only a key that ends in an open id names an owner; a shared key, or a thread key ending in
  // om_9d41, gives no mismatch.
  if (parts.size() <= 2 || !parts.back().starts_with("ou_")) return false;
  return !text::UnicodeEqualFold(parts.back(), clicker_id);
}

std::pair<std::string, bool> SessionKeys::parseThreadRootID(std::string_view tail) {
  for (std::string_view prefix : {"root:", "thread:"}) {
    if (tail.starts_with(prefix)) {
      std::string rest(tail.substr(prefix.size()));
      if (rest.empty()) return {"", false};
      return {rest, true};
    }
  }
  return {"", false};
}

bool SessionKeys::isThreadSessionKey(std::string_view key) {
  auto parts = splitN3(key);
  return parts.size() == 3 && parseThreadRootID(parts[2]).second;
}

Result<replyContext> SessionKeys::ReconstructReplyCtx(std::string_view key) const {
  auto parts = splitN3(key);
  if (parts.size() < 2 || parts[0] != platformName)
    return Fail(NewError(platformName + ": invalid session key " + text::Quote(key)));
  // A per-user key leaves messageID empty, so the answer goes out as a new message in the chat.
  replyContext rc{.messageID = "", .chatID = std::string(parts[1]), .sessionKey = std::string(key)};
  if (parts.size() == 3) {
    if (auto [root, found] = parseThreadRootID(parts[2]); found) rc.messageID = root;
  }
  return rc;
}

void SessionKeys::markThreadSessionActive(const std::string& key) {
  // Other keys are dropped before the lock is taken, so the set holds thread keys only and stays
  // empty with isolation off.
  if (!threadIsolation || !isThreadSessionKey(key)) return;
  std::lock_guard lock(activeMu_);
  activeThreadSessions.insert(key);
}

bool SessionKeys::isActiveThreadSession(const std::string& key) const {
  if (!threadIsolation || !isThreadSessionKey(key)) return false;
  std::lock_guard lock(activeMu_);
  return activeThreadSessions.contains(key);
}

}  // namespace vantri::ostrel::feishu
