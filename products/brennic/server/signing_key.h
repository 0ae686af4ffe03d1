// The signing keys the brennic program counts as weak: the program refuses
// them outside demo mode, and nothing is sealed under a key derived from one.
#pragma once

#include <string_view>

#include "platform/config/config.h"
#include "platform/text/text.h"

namespace vantri::brennic::server {

// The second built-in key a demonstration setup ships with.
inline constexpr std::string_view kDemoSecretKey = "qorvex_lumen_brick_pallet_harbor_finch_owl";

// Empty or blank, one of the two built-in keys, or shorter than 16 bytes
// once trimmed.
inline bool WeakSigningKey(std::string_view key) {
  const std::string_view t = text::TrimUnicodeSpace(key);
  return t.empty() || t == config::kDefaultSecretKey || t == kDemoSecretKey || t.size() < 16;
}

}  // namespace vantri::brennic::server
