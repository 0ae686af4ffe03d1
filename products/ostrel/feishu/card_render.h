// The Feishu JSON of a platform-neutral card: "config", an optional
// "header" and one element object per card element; buttons and selects
// carry the session key in their value objects.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "products/ostrel/feishu/core/core.h"

namespace vantri::ostrel::feishu {

// The card object; a null card gives {"config": ...} alone.
Json renderCardMap(const core::Card* card, std::string_view session_key);
inline Json renderCardMap(const core::Card& card, std::string_view session_key) {
  return renderCardMap(&card, session_key);
}
// Compact JSON of renderCardMap, keys in ascending byte order; an empty
// card when writing fails.
std::string renderCard(const core::Card* card, std::string_view session_key);
inline std::string renderCard(const core::Card& card, std::string_view session_key) {
  return renderCard(&card, session_key);
}

inline constexpr std::string_view kFallbackCardJSON = R"({"config":{"wide_screen_mode":true},"elements":[]})";

}  // namespace vantri::ostrel::feishu
