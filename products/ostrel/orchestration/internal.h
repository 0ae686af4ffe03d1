// Helpers shared by the package's own files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::orchestration::internal {

inline Error coded(std::string detail, const char* code, int status) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}

// The current time as every dialect keeps it (whole microseconds).
inline Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(text::Now()); }

// Agents by priority, the older first among equals.
inline constexpr const char* kAgentOrder = "priority DESC, created_at ASC, id ASC";

}  // namespace vantri::ostrel::orchestration::internal
