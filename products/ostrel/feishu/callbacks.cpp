// Owned by h-fout: card actions, menu clicks, reactions, the delete-mode form.
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

// Stubs.
Result<std::optional<Json>> Platform::onCardAction(const ctx::Context&, const Json&) {
  return std::optional<Json>{};
}

Status Platform::onBotMenu(const ctx::Context&, const Json&) { return {}; }

std::string Platform::addReactionWithEmoji(const std::string&, const std::string&) { return ""; }

void Platform::removeReaction(const std::string&, const std::string&) {}

std::function<void()> Platform::StartTyping(const ctx::Context&, const core::ReplyContext&) {
  return [] {};
}

void Platform::AddDoneReaction(const core::ReplyContext&) {}

}  // namespace vantri::ostrel::feishu
