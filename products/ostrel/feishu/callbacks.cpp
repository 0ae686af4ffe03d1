// Card clicks and bot-menu clicks, and the reactions on messages. A click
// either asks the engine's navigation handler for a replacement card (within
// the callback's time, else a loading toast and a later patch of the card)
// or dispatches a text to the engine as if the user had written it.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/delete_mode.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

namespace {

// Returns a reference into obj, or to one shared null when obj is no object or lacks the key, so
// calls can be chained through missing levels. obj must outlive the result: do not keep what a
// call on a temporary returned.
const Json& field(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// The text under key; anything else counts as empty.
std::string textOf(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

Json toast(const char* type, std::string_view content) {
  return Json{{"toast", Json{{"type", type}, {"content", std::string(content)}}}};
}

Json cardAnswer(const core::Card& card, const std::string& session_key) {
  return Json{{"card", Json{{"type", "raw"}, {"data", renderCardMap(&card, session_key)}}}};
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// "act:", "perm:", "askq:" and "cmd:" act for the card's owner; of "nav:",
// the views of a session's content.
bool ownerOnly(std::string_view action) {
  if (startsWithAny(action, {"act:", "perm:", "askq:", "cmd:"})) return true;
  if (!action.starts_with("nav:")) return false;
  std::string_view target = action.substr(4);
  // Drops the arguments: "nav:/list 2" gives "/list". Without a space find returns npos and the
  // whole target stays.
  target = target.substr(0, target.find(' '));
  return target == "/list" || target == "/current" || target == "/history";
}

// The navigation task's result, read by the waiting callback or, after the
// callback gave up, by the late refresh.
struct navSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Tells a handler that finished without a card from one still running; mu guards both done and
  // card.
  bool done = false;
  std::optional<core::Card> card;
};

inline constexpr std::string_view kToastNotAllowed = "无权限操作 / Not allowed";
inline constexpr std::string_view kToastOwnerOnly = "仅卡片属主可操作 / Owner only";
inline constexpr std::string_view kToastSelectionRecorded = "已记录选择（Selection recorded）";
inline constexpr std::string_view kToastLoading = "⏳ Loading... / 加载中...";

}  // namespace

// Runs fn on its own detached thread. The count goes up before the thread starts, so a wait on
// taskCv for zero cannot miss a task that has not begun. Standard exceptions from fn are logged
// here, since one leaving the thread would end the program.
void Platform::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(taskMu);
    ++tasks;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error(platformName + ": card task failed", {{"error", std::string(e.what())}});
    }
    std::lock_guard lock(taskMu);
    --tasks;
    taskCv.notify_all();
  }).detach();
}

void Platform::dispatchCallbackMessage(core::Message msg) {
  auto h = getHandler();
  if (!h) return;
  // The handler runs as a task, so the callback can answer without waiting for the engine.
  core::Platform* target = &selfPlatform();
  startTask([h = std::move(h), target, msg = std::move(msg)] { h(*target, msg); });
}

// Works out the action, passes it through the chat, sender and owner gates, then branches on its
// prefix. An empty optional means no answer to the click, which is also how a chat outside the
// allowed ones is turned away; the other two gates answer with an error toast.
Result<std::optional<Json>> Platform::onCardAction(const ctx::Context& c, const Json& event) {
  const Json& action = field(event, "action");
  if (!action.is_object()) return std::optional<Json>{};
  const Json& value = field(action, "value");
  const std::string L = platformName + ": ";

  // The action comes from the first source that has text: the button's value, the option chosen in
  // a select, then the name of a form button.
  std::string act = textOf(value, "action");
  if (act.empty()) act = textOf(action, "option");
  if (act.empty()) {
    const std::string name = textOf(action, "name");
    if (name == kDeleteModeCancelName) act = kDeleteModeCancel;
    else if (name == kDeleteModeSubmitName) act = kDeleteModeFormSubmit;
  }
  if (act == kDeleteModeFormSubmit) {
    // Ticked ids 1 and 3 make "act:/delete-mode form-submit 1,3"; with none ticked the action
    // stays bare.
    if (auto ids = collectDeleteModeSelectedFromFormValue(field(action, "form_value")); !ids.empty())
      act += " " + text::Join(ids, ",");
  }

  const std::string op = textOf(field(event, "operator"), "open_id");
  const Json& context = field(event, "context");
  const std::string message_id = textOf(context, "open_message_id");
  const std::string open_chat = textOf(context, "open_chat_id");
  // A click without a chat uses the clicker's id in its place. The chat gate below tests
  // open_chat, not this, so such a click is not checked against the allowed chats.
  const std::string chat_id = open_chat.empty() ? op : open_chat;
  const std::string key = sessionKeyFromCardAction(chat_id, op, value);

  if (!open_chat.empty() && !isPrivateSessionKey(key) && !isChatAllowed(open_chat))
    return std::optional<Json>{};
  if (!isSenderAllowed(c, op)) {
    log::Warn(L + "card action operator not in allow_from, rejected", {{"user", op}, {"action", act}});
    return std::optional<Json>{toast("error", kToastNotAllowed)};
  }
  if (ownerOnly(act) && cardActionOwnerMismatch(op, value)) {
    log::Warn(L + "card action clicker is not session owner, rejected", {{"clicker", op}, {"action", act}});
    return std::optional<Json>{toast("error", kToastOwnerOnly)};
  }

  // Sends content to the engine as a message of the clicker. The names are looked up in here, so a
  // click that dispatches nothing looks up none.
  auto dispatch = [&](std::string content) {
    core::Message msg;
    msg.SessionKey = key;
    msg.Platform = platformName;
    msg.UserID = op;
    msg.UserName = resolveUserName(op);
    msg.ChatName = resolveChatName(chat_id);
    msg.Content = std::move(content);
    msg.ReplyCtx = replyContext{.messageID = message_id, .chatID = chat_id, .sessionKey = key};
    dispatchCallbackMessage(std::move(msg));
  };

  if (startsWithAny(act, {"nav:", "act:"})) {
    // Recorded before the returns below, so a toggle counts too. There is one id per session key:
    // a click on another card of the same session replaces it.
    if (!message_id.empty()) {
      std::lock_guard lock(cardActionMsgMu);
      cardActionMsgIDs[key] = message_id;
    }
    // Answered without the handler; the ticked ids arrive with the form's submit.
    if (act.starts_with(kDeleteModeTogglePrefix)) return std::optional<Json>{toast("info", kToastSelectionRecorded)};
    if (auto nav = cardNavHandler) {
      // Shared, because the callback may return on the timeout while the navigation task still has
      // to write its result.
      auto slot = std::make_shared<navSlot>();
      startTask([nav, slot, act, key] {
        auto card = nav(act, key);
        std::lock_guard lock(slot->mu);
        slot->card = std::move(card);
        slot->done = true;
        slot->cv.notify_all();
      });
      std::unique_lock lock(slot->mu);
      const auto wait = hooks.cardNavTimeout.value_or(std::chrono::milliseconds(2500));
      // The predicate is tested once more at the deadline, so a card finished by then is still
      // returned directly.
      if (!slot->cv.wait_for(lock, wait, [&] { return slot->done; })) {
        // Unlocked first, so that the navigation task can store its card while the follow-up is
        // being started.
        lock.unlock();
        startTask([this, slot, act, key] {
          std::unique_lock l(slot->mu);
          slot->cv.wait(l, [&] { return slot->done; });
          std::optional<core::Card> card = std::move(slot->card);
          l.unlock();
          if (!card) return;
          auto* refresher = self ? dynamic_cast<core::CardRefresher*>(self) : nullptr;
          if (!refresher) return;
          // Uses a background context, since the callback and its c may be over by now.
          if (auto st = refresher->RefreshCard(ctx::Background(), key, *card); !st)
            log::Warn(platformName + ": async card refresh failed", {{"action", act}, {"err", st.error()->Error()}});
        });
        return std::optional<Json>{toast("info", kToastLoading)};
      }
      if (slot->card) return std::optional<Json>{cardAnswer(*slot->card, key)};
    }
    if (act.starts_with("act:")) log::Debug(L + "card action produced no card update", {{"action", act}});
    else log::Warn(L + "card nav returned nil, ignoring", {{"action", act}});
    return std::optional<Json>{};
  }

  if (act.starts_with("perm:")) {
    std::string content;
    // Exact matches only: "perm:maybe" dispatches nothing and gets no answer.
    if (act == "perm:allow") content = "allow";
    else if (act == "perm:deny") content = "deny";
    else if (act == "perm:allow_all") content = "allow all";
    else return std::optional<Json>{};
    dispatch(content);
    const std::string color = textOf(value, "perm_color");
    core::Card card{.Header = core::CardHeader{.Title = textOf(value, "perm_label"),
                                               .Color = color.empty() ? "green" : color}};
    if (std::string body = textOf(value, "perm_body"); !body.empty())
      card.Elements.push_back(core::CardMarkdown{.Content = body});
    return std::optional<Json>{cardAnswer(card, key)};
  }

  if (act.starts_with("askq:")) {
    // The prefix stays on: the engine receives "askq:yes", not "yes".
    dispatch(act);
    std::string label = textOf(value, "askq_label");
    if (label.empty()) label = act;
    core::Card card{.Header = core::CardHeader{.Title = "✅ " + label, .Color = "green"}};
    if (std::string q = textOf(value, "askq_question"); !q.empty())
      card.Elements.push_back(core::CardMarkdown{.Content = q});
    card.Elements.push_back(core::CardMarkdown{.Content = "**→ " + label + "**"});
    return std::optional<Json>{cardAnswer(card, key)};
  }

  if (act.starts_with("cmd:")) {
    std::string cmd = act.substr(4);
    log::Info(L + "card action dispatched as command", {{"cmd", cmd}, {"user", op}});
    dispatch(std::move(cmd));
  }
  return std::optional<Json>{};
}

Status Platform::onBotMenu(const ctx::Context& c, const Json& event) {
  // Read with field rather than textOf, to tell a missing key, which is dropped, from an empty
  // one, which becomes "/".
  const Json& key_field = field(event, "event_key");
  if (!key_field.is_string()) return {};
  const std::string event_key = key_field.get<std::string>();
  const std::string user = textOf(field(field(event, "operator"), "operator_id"), "open_id");
  const std::string L = platformName + ": ";
  if (user.empty()) {
    log::Debug(L + "bot menu event without user id", {{"event_key", event_key}});
    return {};
  }
  if (!isSenderAllowed(c, user)) {
    log::Debug(L + "menu event from unauthorized user", {{"user", user}, {"event_key", event_key}});
    return {};
  }
  if (groupOnly) {
    log::Debug(L + "bot menu skipped (group_only=true)", {{"user", user}});
    return {};
  }
  log::Info(L + "bot menu clicked", {{"event_key", event_key}, {"user", user}});

  core::Message msg;
  // The user id stands in both places, as in "feishu:ou_1:ou_1", the form of a private session.
  msg.SessionKey = platformName + ":" + user + ":" + user;
  msg.Platform = platformName;
  msg.Content = event_key.starts_with("/") ? event_key : "/" + event_key;
  msg.UserID = user;
  msg.UserName = resolveUserName(user);
  // The chat the lookup knows for this user, if there is one; otherwise the reply is addressed by
  // the user's own id.
  std::string chat_id = user;
  if (contactLookup) {
    if (auto [chat, found] = contactLookup(user); found && !chat.empty()) chat_id = chat;
  }
  msg.ReplyCtx = replyContext{.chatID = chat_id, .sessionKey = msg.SessionKey};
  dispatchCallbackMessage(std::move(msg));
  return {};
}

// ---- reactions ----

std::string Platform::addReactionWithEmoji(const std::string& message_id, const std::string& emoji_type) {
  if (emoji_type.empty()) return "";
  APIRequest req{.method = "POST",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) + "/reactions",
                 .body = Json{{"reaction_type", Json{{"emoji_type", emoji_type}}}}};
  auto res = client->Do(ctx::Background(), req);
  // There are two ways to fail: no response at all, or a response whose code is not 0.
  if (!res) {
    log::Debug(platformName + ": add reaction failed", {{"error", res.error()->Error()}});
    return "";
  }
  if (res->code != 0) {
    log::Debug(platformName + ": add reaction failed", {{"code", res->code}, {"msg", res->msg}});
    return "";
  }
  return textOf(res->data, "reaction_id");
}

void Platform::removeReaction(const std::string& message_id, const std::string& reaction_id) {
  if (message_id.empty() || reaction_id.empty()) return;
  APIRequest req{.method = "DELETE",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id) + "/reactions/" +
                         escapePathSegment(reaction_id)};
  auto res = client->Do(ctx::Background(), req);
  if (!res) log::Debug(platformName + ": remove reaction failed", {{"error", res.error()->Error()}});
  else if (res->code != 0)
    log::Debug(platformName + ": remove reaction failed", {{"code", res->code}, {"msg", res->msg}});
}

// Adds the reaction before returning, so the closure knows which id to remove; the removal itself
// runs as a task. The ids are copied into the closure because reply_ctx belongs to the caller. A
// reply context of another type, or one without a message, gives a closure that does nothing.
std::function<void()> Platform::StartTyping(const ctx::Context&, const core::ReplyContext& reply_ctx) {
  const auto* rc = std::any_cast<replyContext>(&reply_ctx);
  if (!rc || rc->messageID.empty()) return [] {};
  const std::string message_id = rc->messageID;
  const std::string reaction_id = addReactionWithEmoji(message_id, reactionEmoji);
  return [this, message_id, reaction_id] {
    startTask([this, message_id, reaction_id] { removeReaction(message_id, reaction_id); });
  };
}

void Platform::AddDoneReaction(const core::ReplyContext& reply_ctx) {
  if (doneEmoji.empty()) return;
  const auto* rc = std::any_cast<replyContext>(&reply_ctx);
  if (!rc || rc->messageID.empty()) return;
  // Runs as a task and drops the reaction's id, because nothing here removes a done mark.
  startTask([this, message_id = rc->messageID] { (void)addReactionWithEmoji(message_id, doneEmoji); });
}

}  // namespace vantri::ostrel::feishu
