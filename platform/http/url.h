// Percent-decoding of request paths and query texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantri::http {

// "%41" -> "A"; empty when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// Like PathUnescape with "+" read as a blank; malformed escapes stay as sent.
std::string QueryUnescape(std::string_view s);

}  // namespace vantri::http
