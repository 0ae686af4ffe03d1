// Cards as Feishu card JSON, and the card operations of the card-mode
// wrapper: reply with a card, send one, refresh the card last clicked.
#include <variant>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/delete_mode.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {


namespace {

Json plainText(std::string_view s) { return Json{{"tag", "plain_text"}, {"content", std::string(s)}}; }

// Extra entries are written last, so they replace a field of the same name: value "act:/new" with
// extra {"action": "cmd:/x"} ends up with "action" as "cmd:/x". An empty session key adds no
// field.
Json buttonValue(const std::string& value, std::string_view session_key,
                 const std::map<std::string, std::string>& extra) {
  Json v{{"action", value}};
  if (!session_key.empty()) v["session_key"] = std::string(session_key);
  for (const auto& [k, x] : extra) v[k] = x;
  return v;
}

// Plain rows, equal columns and list items all draw their buttons through here, which keeps one
// shape for the value object. An empty type becomes "default"; other types pass through unchecked.
Json buttonObject(const std::string& text, const std::string& type, const std::string& value,
                  const std::map<std::string, std::string>& extra, std::string_view session_key) {
  return Json{{"tag", "button"},
              {"text", plainText(text)},
              {"type", type.empty() ? "default" : type},
              {"value", buttonValue(value, session_key, extra)}};
}

// Only kLayoutEqualColumns gives a column set; an empty or unknown layout falls back to the plain
// action row. renderCardMap leaves out rows without buttons, so neither form is drawn empty.
Json actionsElement(const core::CardActions& a, std::string_view key) {
  if (a.Layout != core::kLayoutEqualColumns) {
    Json buttons = Json::array();
    for (const auto& b : a.Buttons) buttons.push_back(buttonObject(b.Text, b.Type, b.Value, b.Extra, key));
    return Json{{"tag", "action"}, {"actions", std::move(buttons)}};
  }
  Json columns = Json::array();
  for (const auto& b : a.Buttons) {
    Json button = buttonObject(b.Text, b.Type, b.Value, b.Extra, key);
    // Set here and not in buttonObject, so that buttons in plain rows and list items don't carry a
    // width.
    button["width"] = "fill";
    columns.push_back(Json{{"tag", "column"},
                           {"width", "weighted"},
                           {"weight", 1},
                           {"vertical_align", "center"},
                           {"horizontal_align", "center"},
                           {"elements", Json::array({std::move(button)})}});
  }
  Json out{{"tag", "column_set"}, {"columns", std::move(columns)}};
  // With one button, or three and more, the field is left out and only the equal column weights
  // remain.
  if (a.Buttons.size() == 2) out["flex_mode"] = "bisect";
  return out;
}

// The text column is weighted and the button column "auto", so the button takes its own width and
// the text gets the rest. The button is drawn even when its text is empty.
Json listItemElement(const core::CardListItem& li, std::string_view key) {
  Json text_col{{"tag", "column"},
                {"width", "weighted"},
                {"weight", 5},
                {"vertical_align", "center"},
                {"elements", Json::array({Json{{"tag", "markdown"}, {"content", li.Text}}})}};
  Json btn_col{{"tag", "column"},
               {"width", "auto"},
               {"vertical_align", "center"},
               {"elements", Json::array({buttonObject(li.BtnText, li.BtnType, li.BtnValue, li.Extra, key)})}};
  return Json{{"tag", "column_set"}, {"flex_mode", "none"}, {"columns", Json::array({text_col, btn_col})}};
}

Json selectElement(const core::CardSelect& s, std::string_view key) {
  Json options = Json::array();
  for (const auto& o : s.Options) options.push_back(Json{{"text", plainText(o.Text)}, {"value", o.Value}});
  // An explicit object keeps "value" as {} when the key is empty; a default Json would be written
  // as null. The commands sit in the option values, so no "action" is set here.
  Json value = Json::object();
  if (!key.empty()) value["session_key"] = std::string(key);
  Json sel{{"tag", "select_static"},
           {"placeholder", plainText(s.Placeholder)},
           {"options", std::move(options)},
           {"value", std::move(value)}};
  if (!s.InitValue.empty()) sel["initial_option"] = s.InitValue;
  return Json{{"tag", "action"}, {"actions", Json::array({std::move(sel)})}};
}

}  // namespace

Json renderCardMap(const core::Card* card, const std::string& session_key) {
  Json obj{{"config", Json{{"wide_screen_mode", true}}}};
  if (!card) return obj;
  // A header needs a title: one that has only a colour is dropped whole.
  if (card->Header && !card->Header->Title.empty())
    obj["header"] = Json{{"title", plainText(card->Header->Title)},
                         {"template", card->Header->Color.empty() ? "blue" : card->Header->Color}};
  // Must stay after the header step and before the element loop: the form is built from obj with
  // its config and header, and when there is one it replaces the generic elements. The session key
  // is not handed to it.
  if (auto form = renderDeleteModeCheckerCard(card, obj)) return std::move(*form);

  Json elements = Json::array();
  // A variant alternative without a branch below still compiles and adds nothing to the card, so a
  // new element kind needs its own branch.
  for (const auto& el : card->Elements) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, core::CardMarkdown>) {
            elements.push_back(Json{{"tag", "markdown"}, {"content", e.Content}});
          } else if constexpr (std::is_same_v<T, core::CardDivider>) {
            elements.push_back(Json{{"tag", "hr"}});
          } else if constexpr (std::is_same_v<T, core::CardNote>) {
            elements.push_back(Json{{"tag", "note"}, {"elements", Json::array({plainText(e.Text)})}});
          } else if constexpr (std::is_same_v<T, core::CardActions>) {
            if (!e.Buttons.empty()) elements.push_back(actionsElement(e, session_key));
          } else if constexpr (std::is_same_v<T, core::CardListItem>) {
            elements.push_back(listItemElement(e, session_key));
          } else if constexpr (std::is_same_v<T, core::CardSelect>) {
            elements.push_back(selectElement(e, session_key));
          }
        },
        el);
  }
  // The list is never left empty: a card whose only elements are button rows without buttons gets
  // one markdown element holding a space.
  if (elements.empty()) elements.push_back(Json{{"tag", "markdown"}, {"content", " "}});
  obj["elements"] = std::move(elements);
  return obj;
}

std::string renderCard(const core::Card* card, const std::string& session_key) {
  // Building and writing both sit inside the try, so an exception from either is logged and the
  // caller still gets a valid card text, though without header or content.
  try {
    return json::WriteSorted(renderCardMap(card, session_key));
  } catch (const std::exception& e) {
    log::Error("feishu: renderCard marshal failed", {{"error", e.what()}});
    return R"({"config":{"wide_screen_mode":true},"elements":[]})";
  }
}


// ---- card operations ----

namespace {
// The pointer form of any_cast gives null for an empty context or another type instead of
// throwing. The result points into r and must not outlive it.
const replyContext* asReplyContext(const core::ReplyContext& r) { return std::any_cast<replyContext>(&r); }
std::string typeName(const core::ReplyContext& r) { return r.has_value() ? r.type().name() : "<nil>"; }
}  // namespace

// Replies to the triggering message when there is one and replies are on; otherwise posts a new
// message to the chat. An empty chatID is an error only on that second way.
Status Platform::ReplyCard(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::Card& card) {
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc) return Fail(NewError(fmt::format("{}: invalid reply context type {}", platformName, typeName(reply_ctx))));
  const std::string content = renderCard(&card, rc->sessionKey);
  if (!rc->messageID.empty() && !noReplyToTrigger)
    return replyMessage(c, rc->messageID, rc->chatID, rc->sessionKey, "interactive", content);
  if (!rc->chatID.empty()) return createMessage(c, rc->chatID, "interactive", content, "send card");
  return Fail(NewError(fmt::format("{}: chatID is empty, cannot send card", platformName)));
}

Status Platform::SendCard(const ctx::Context& c, const core::ReplyContext& reply_ctx, const core::Card& card) {
  const replyContext* rc = asReplyContext(reply_ctx);
  if (!rc) return Fail(NewError(fmt::format("{}: invalid reply context type {}", platformName, typeName(reply_ctx))));
  if (rc->chatID.empty()) return Fail(NewError(fmt::format("{}: chatID is empty, cannot send card", platformName)));
  // A send becomes a reply only when all four conditions hold. ReplyCard tests messageID and
  // noReplyToTrigger again with the same result, so it takes its reply branch.
  if (!noReplyToTrigger && !rc->messageID.empty() && threadIsolation && isThreadSessionKey(rc->sessionKey))
    return ReplyCard(c, reply_ctx, card);
  return createMessage(c, rc->chatID, "interactive", renderCard(&card, rc->sessionKey), "send card");
}

Status Platform::RefreshCard(const ctx::Context& c, const std::string& session_key, const core::Card& card) {
  std::string message_id;
  {
    // The id is copied out under the lock, which is released before the request, so a slow call
    // doesn't hold up other users of the map. find() also avoids inserting an entry for an unknown
    // session.
    std::lock_guard lock(cardActionMsgMu);
    if (auto it = cardActionMsgIDs.find(session_key); it != cardActionMsgIDs.end()) message_id = it->second;
  }
  if (message_id.empty())
    return Fail(NewError(
        fmt::format("{}: no tracked card messageID for session {}", platformName, text::Quote(session_key))));
  // "content" is a string holding the card's JSON, not a nested object, hence renderCard and not
  // renderCardMap.
  APIRequest req{.method = "PATCH",
                 .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id),
                 .body = Json{{"content", renderCard(&card, session_key)}}};
  return callAPIAs(c, "refresh card", platformName + ": refresh card", req);
}

}  // namespace vantri::ostrel::feishu
