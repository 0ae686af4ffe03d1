// Progress-card payloads: the marker and JSON object an agent runner writes
// as a preview's content to have it shown as a progress card.
//
//   auto [payload, ok] = ParseProgressCardPayload(content);
//   if (ok) card = buildProgressCardJSONFromPayload(payload);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu::core {

// Exactly these 32 bytes open a payload.
inline constexpr std::string_view kProgressCardPayloadMarker = "__px_relayer_progress_card_v1__:";

// The payload and true only for usable content: the marker, one JSON
// object (keys matched ignoring case, an exact match first), and at least
// one step left after blank ones are dropped. Entries and items are both
// filled in the result; an empty state becomes "running".
std::pair<ProgressCardPayload, bool> ParseProgressCardPayload(std::string_view content);

// The kind of an older-form entry: "thinking", "tool_use", "tool_result",
// "error" or "info", from its leading symbol.
std::string inferLegacyEntryKind(std::string_view entry);

}  // namespace vantri::ostrel::feishu::core
