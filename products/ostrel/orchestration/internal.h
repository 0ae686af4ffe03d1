// Helpers shared by the package's own files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::orchestration::internal {

inline Error coded(std::string detail, const char* code, int status) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}

// The current time as every dialect keeps it (whole microseconds).
inline Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(text::Now()); }

// A text as every database's text column takes it: bytes that are no
// UTF-8 become U+FFFD and NUL characters are dropped.
inline std::string storedText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp != 0) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Agents by priority, the older first among equals.
inline constexpr const char* kAgentOrder = "priority DESC, created_at ASC, id ASC";

}  // namespace vantri::ostrel::orchestration::internal
