// Unicode case mapping of UTF-8 text, one code point at a time (simple
// mappings). Bytes that are not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace vantri::text {

std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);
// Equal under simple case folding ("Straße" and "STRASSE" are not).
bool UnicodeEqualFold(std::string_view a, std::string_view b);
// The text under simple case folding, as a key: two texts have one key
// exactly when UnicodeEqualFold holds for them.
std::string UnicodeFoldKey(std::string_view s);

}  // namespace vantri::text
