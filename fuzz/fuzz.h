// Shared pieces of the fuzz targets: a check that stops the run with a
// message (a failed property is a finding like a crash), quiet logs, and the
// input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/log/log.h"

#define VT_FUZZ_CHECK(cond)                                                                \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace vantri::fuzz {

class DiscardSink final : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

// Sends the process-wide log nowhere, once.
inline void QuietLogs() {
  static const bool done = [] {
    log::SetSink(std::make_shared<DiscardSink>());
    return true;
  }();
  (void)done;
}

// A logger that writes nothing, for services that take one.
inline log::Logger QuietLogger() { return log::Logger(std::make_shared<DiscardSink>()); }

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vantri::fuzz
