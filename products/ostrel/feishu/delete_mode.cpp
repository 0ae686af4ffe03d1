/*
 * Renders a delete-mode card as a form and reads the submitted form back into ids. The two
 * directions meet in the checker name: rendering writes an item's id into it as hex, and
 * collecting decodes that name again, so no table of ids is kept between them. Rendering is all or
 * nothing, since one element that does not fit gives nullopt for the whole card. Collecting is
 * lenient and skips fields it cannot read or that are not ticked.
 */
#include "products/ostrel/feishu/delete_mode.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "platform/crypto/hex.h"
#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

namespace {

Json plainText(std::string_view s) { return Json{{"tag", "plain_text"}, {"content", std::string(s)}}; }

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

Json buttonColumn(Json button) {
  return Json{{"tag", "column"},
              {"width", "auto"},
              {"vertical_align", "center"},
              {"elements", Json::array({std::move(button)})}};
}

}  // namespace

// Removes at most one marker, then trims what follows: "☑ ▶ Alpha" gives "Alpha", but "▶ ☑ Zeta"
// gives "☑ Zeta".
std::string normalizeDeleteModeCheckerText(std::string_view text) {
  // The two-symbol markers must stay ahead of the single ones. With "☑" tried first, "☑ ▶ Alpha"
  // would stop at "▶ Alpha".
  static constexpr std::string_view kMarkers[] = {"☑ ▶", "◻ ▶", "▶", "☑", "◻"};
  std::string_view t = text::TrimUnicodeSpace(text);
  for (auto m : kMarkers) {
    if (t.starts_with(m)) return trimmed(t.substr(m.size()));
  }
  return std::string(t);
}

// Both prefixes end in a space, so a value that stops right after "toggle" matches neither and
// falls through to ok = false. With the space but no id, ok is false as well.
deleteModeListItemAction parseDeleteModeListItemAction(std::string_view value) {
  if (value.starts_with(kDeleteModeTogglePrefix)) {
    std::string rest = trimmed(value.substr(kDeleteModeTogglePrefix.size()));
    return {.id = rest, .selectable = true, .ok = !rest.empty()};
  }
  if (value.starts_with(kDeleteModeNoopPrefix)) {
    std::string rest = trimmed(value.substr(kDeleteModeNoopPrefix.size()));
    return {.id = rest, .selectable = false, .ok = !rest.empty()};
  }
  return {};
}

// Hex lets an id of any bytes travel as a plain ASCII field name: "s 1" becomes
// "delete_sel_732031".
std::string deleteModeCheckerName(std::string_view id) {
  return std::string(kDeleteModeCheckerPrefix) + crypto::EncodeHex(id);
}

std::optional<std::string> parseDeleteModeCheckerName(std::string_view name) {
  if (!name.starts_with(kDeleteModeCheckerPrefix)) return std::nullopt;
  std::string_view hex = name.substr(kDeleteModeCheckerPrefix.size());
  // The bare prefix names no item; without this check it could be read as an empty id.
  if (hex.empty()) return std::nullopt;
  auto bytes = crypto::DecodeHex(hex);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Accepts the several shapes in which a ticked box may arrive: a boolean, a nonzero number or one
// of four words. Null, arrays and objects count as not ticked.
bool isTruthyFormValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (json::IsExactNumber(value)) {
    auto d = json::NumberAsDouble(value);
    // A number that cannot be read as a double counts as not ticked.
    return d && *d != 0;
  }
  if (value.is_string()) {
    const std::string s = text::ToLower(text::TrimUnicodeSpace(value.get_ref<const std::string&>()));
    // The text is compared after trimming and lower-casing, so " ON " is true, while "2" is false
    // although the number 2 is true.
    return s == "true" || s == "1" || s == "yes" || s == "on";
  }
  return false;
}

std::vector<std::string> collectDeleteModeSelectedFromFormValue(const Json& form_value) {
  std::vector<std::string> ids;
  if (!form_value.is_object()) return ids;
  for (const auto& [name, value] : form_value.items()) {
    auto id = parseDeleteModeCheckerName(name);
    // Other form fields fail the name test, so they may share the object with the checkers.
    if (!id || !isTruthyFormValue(value)) continue;
    ids.push_back(std::move(*id));
  }
  // std::unique removes only neighbours that are equal, so the sort has to come first. Duplicates
  // can occur because "delete_sel_3a" and "delete_sel_3A" both decode to ":".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Sorts the card's elements into notes, form rows and navigation rows in one pass, then assembles
// them in that fixed order, whatever their order in the card.
std::optional<Json> renderDeleteModeCheckerCard(const core::Card* card, const Json& obj) {
  if (!card) return std::nullopt;
  Json notes = Json::array(), rows = Json::array(), nav_rows = Json::array();
  std::string submit_text, cancel_text;
  for (const auto& el : card->Elements) {
    if (const auto* item = std::get_if<core::CardListItem>(&el)) {
      auto act = parseDeleteModeListItemAction(item->BtnValue);
      // A list item with any other action refuses the whole card instead of being left out of the
      // form.
      if (!act.ok) return std::nullopt;
      const std::string shown = normalizeDeleteModeCheckerText(item->Text);
      if (act.selectable) {
        rows.push_back(Json{{"tag", "checker"},
                            {"name", deleteModeCheckerName(act.id)},
                            {"checked", item->Text.find("☑") != std::string::npos},
                            {"text", Json{{"tag", "lark_md"}, {"content", shown}}}});
      } else {
        rows.push_back(Json{{"tag", "markdown"}, {"content", "▶ " + shown}});
      }
    } else if (const auto* actions = std::get_if<core::CardActions>(&el)) {
      Json buttons = Json::array();
      for (const auto& b : actions->Buttons) {
        // Confirm and cancel are not rendered in place; only their labels are kept, for the
        // buttons built inside the form below. If one occurs twice, the later label wins.
        if (b.Value == kDeleteModeConfirm) {
          submit_text = b.Text;
        } else if (b.Value == kDeleteModeCancel) {
          cancel_text = b.Text;
        } else {
          Json value{{"action", b.Value}};
          // Extra is written after the action, so an Extra key named "action" would replace the
          // button's value.
          for (const auto& [k, v] : b.Extra) value[k] = v;
          Json button{{"tag", "button"},
                      {"text", plainText(b.Text)},
                      {"type", b.Type.empty() ? "default" : b.Type},
                      {"value", std::move(value)}};
          if (actions->Layout == core::kLayoutEqualColumns) button["width"] = "fill";
          buttons.push_back(std::move(button));
        }
      }
      // A row that held only confirm and cancel leaves nothing behind.
      if (!buttons.empty()) nav_rows.push_back(Json{{"tag", "action"}, {"actions", std::move(buttons)}});
    } else if (const auto* note = std::get_if<core::CardNote>(&el)) {
      if (!note->Text.empty() && note->Tag != "delete-mode-selected-count")
        notes.push_back(Json{{"tag", "note"}, {"elements", Json::array({plainText(note->Text)})}});
    } else {
      return std::nullopt;  // markdown, divider and select have no place in the form
    }
  }
  // Checked before the button columns join the rows, so that "empty" refers to list items alone. A
  // fixed row is enough to pass; a confirm button with no label is not.
  if (rows.empty() || submit_text.empty()) return std::nullopt;

  // The submit button sends the form-submit action, not the confirm value of the card's own
  // button.
  Json columns = Json::array({buttonColumn(Json{{"tag", "button"},
                                                {"text", plainText(submit_text)},
                                                {"type", "danger"},
                                                {"name", kDeleteModeSubmitName},
                                                {"form_action_type", "submit"},
                                                {"value", Json{{"action", kDeleteModeFormSubmit}}}})});
  if (!cancel_text.empty())
    columns.push_back(buttonColumn(Json{{"tag", "button"},
                                        {"text", plainText(cancel_text)},
                                        {"type", "default"},
                                        {"name", kDeleteModeCancelName},
                                        {"value", Json{{"action", kDeleteModeCancel}}}}));
  // The buttons go in as the form's last row, inside the form, so that submitting carries the
  // checkers' values.
  rows.push_back(Json{{"tag", "column_set"}, {"horizontal_align", "left"}, {"columns", std::move(columns)}});

  Json elements = std::move(notes);
  elements.push_back(Json{{"tag", "form"}, {"name", "delete_mode_form"}, {"elements", std::move(rows)}});
  for (auto& r : nav_rows) elements.push_back(std::move(r));
  // Works on a copy: config and header are kept, and any "elements" already in obj is replaced.
  Json out = obj;
  out["elements"] = std::move(elements);
  return out;
}

}  // namespace vantri::ostrel::feishu
