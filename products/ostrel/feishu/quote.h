// What an inbound message quotes or forwards, as text for the engine: the
// reply chain (up to 5 messages up the parent ids) as one quote block, the
// text of an interactive card, and a forwarded bundle's indented
// transcript with its images and files.
//
//   auto [text, images] = platform.fetchQuotedMessage(c, parent_id);
//   auto [transcript, images, files] = platform.parseMergeForward(message_id);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

inline constexpr int kReplyChainMaxDepth = 5;
// Nested bundles deeper than this are cut with a truncation line.
inline constexpr int kMergeForwardMaxDepth = 10;
// Card elements nest at most this deep; deeper ones are not rendered.
inline constexpr int kCardElementMaxDepth = 32;
// A card table renders at most this many cells (rows times columns).
inline constexpr size_t kCardTableMaxCells = 10000;
// A card renders at most this many bytes of text in all, the text of nested
// elements counted again at each level it is taken into.
inline constexpr size_t kCardTextMaxBytes = size_t{1} << 20;

struct chainMessage {
  std::string senderName{};
  std::string senderType{};
  std::string text{};
  std::vector<core::ImageAttachment> images{};
  std::string parentID{};
};

// A mention of an inbound message or of a fetched one.
struct mentionRecord {
  std::string key{};
  std::string openID{};
  std::string name{};
};
// The mention list of an event or message item; entries that are no
// objects are skipped.
std::vector<mentionRecord> parseMentions(const Json& list);

std::string formatReplyChain(const std::vector<chainMessage>& chain);
// Every key of a mention with both key and name becomes "@" and the name.
std::string replaceMentions(std::string_view text, const std::vector<mentionRecord>& mentions);

std::string extractInteractiveCardText(std::string_view content);
// What is left of one card's text limit while it is rendered; none starts
// a fresh one.
struct cardTextBudget {
  size_t bytes = kCardTextMaxBytes;
};
void extractCardElements(const Json& elements, std::vector<std::string>& parts, int depth = 0,
                         cardTextBudget* budget = nullptr);
void extractCardTable(const Json& columns, const Json& rows, std::vector<std::string>& parts, int depth = 0,
                      cardTextBudget* budget = nullptr);
void extractCardListItems(const Json& items, std::vector<std::string>& parts, int depth = 0,
                          cardTextBudget* budget = nullptr);

// "2024-03-05 14:07:09" in local time from milliseconds as decimal text;
// empty when it is no number.
std::string formatForwardTime(std::string_view create_time_ms);

// Fields of decoded records. A text field that is absent or null reads as
// empty and fails only when it has another type; jsonText gives "" for
// anything that is no text.
bool jsonTextField(const Json& obj, const char* key, std::string& out);
std::string jsonText(const Json& obj, const char* key);

// Replaces every occurrence of each key in one left-to-right pass (the
// first key in list order that matches at a place wins), so that a
// replacement is never searched again.
struct textReplacement {
  std::string key{};
  std::string with{};
};
std::string replaceKeys(std::string_view text, const std::vector<textReplacement>& reps);

}  // namespace vantri::ostrel::feishu
