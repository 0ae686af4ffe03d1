// The multi-select delete form: a card of list items carrying
// "act:/delete-mode toggle <id>" / "act:/delete-mode noop <text>" values and
// a button "act:/delete-mode confirm" renders as a Feishu form with one
// checker per selectable item; the submit's form value is read back into
// the ticked ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

inline constexpr std::string_view kDeleteModeTogglePrefix = "act:/delete-mode toggle ";
inline constexpr std::string_view kDeleteModeNoopPrefix = "act:/delete-mode noop ";
inline constexpr std::string_view kDeleteModeConfirm = "act:/delete-mode confirm";
inline constexpr std::string_view kDeleteModeCancel = "act:/delete-mode cancel";
inline constexpr std::string_view kDeleteModeFormSubmit = "act:/delete-mode form-submit";
inline constexpr std::string_view kDeleteModeSubmitName = "delete_mode_submit";
inline constexpr std::string_view kDeleteModeCancelName = "delete_mode_cancel";
inline constexpr std::string_view kDeleteModeCheckerPrefix = "delete_sel_";

struct deleteModeListItemAction {
  std::string id{};  // the item id, or the fixed row's text
  bool selectable = false;
  bool ok = false;
};

// The card as a form when it has the delete-mode shape; `obj` (config and
// header already set) gets the form's "elements". Not taken: nullopt.
std::optional<Json> renderDeleteModeCheckerCard(const core::Card* card, const Json& obj);

std::string normalizeDeleteModeCheckerText(std::string_view text);
deleteModeListItemAction parseDeleteModeListItemAction(std::string_view value);
// "delete_sel_" + lower-case hex of the id's bytes.
std::string deleteModeCheckerName(std::string_view id);
std::optional<std::string> parseDeleteModeCheckerName(std::string_view name);
// The ticked ids, distinct, in ascending byte order.
std::vector<std::string> collectDeleteModeSelectedFromFormValue(const Json& form_value);
bool isTruthyFormValue(const Json& value);

}  // namespace vantri::ostrel::feishu
