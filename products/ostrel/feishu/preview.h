// Streaming previews: one interactive card message that changes in place
// while a copilot run goes on. Preferably the message refers to a card
// entity, changed whole or one text element at a time under increasing
// sequence numbers; otherwise it holds the card inline and each change
// patches the message.
//
//   VT_TRY(auto h, p.SendPreviewStart(c, reply_ctx, card_json));
//   p.StreamRichCardText(c, h, answer_so_far);   // ErrNotSupported: inline preview
//   p.UpdateMessage(c, h, final_card_json);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

// What a PreviewHandle holds: std::shared_ptr<feishuPreviewHandle>.
struct feishuPreviewHandle {
  std::mutex mu;  // sequence, status, lastContent
  std::string messageID{};
  std::string chatID{};
  std::string cardID{};  // empty: the card is inline in the message
  int64_t sequence = 0;  // the last number used for a card-entity change
  core::CardStatus status{};
  std::string lastContent{};  // the last card JSON given to UpdateMessage
};

// The element of the rich card that streamed text replaces.
inline constexpr const char* kStreamElementID = "main_text";

// {"type":"card","data":{"card_id":"<id>"}}
std::string cardEntityMessageContent(const std::string& card_id);
// The last card with the header colour of the status (blue working and
// thinking, green done, red error, grey otherwise); empty when the last
// card does not parse.
std::string previewStatusCardJSON(const std::string& last_card, const core::CardStatus& status);

}  // namespace vantri::ostrel::feishu
