// Shared pieces of the fuzz targets: a check that stops the run with a
// message (a failed property is a finding like a crash), quiet logs, the
// input as text, and inputs that stand for longer ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

// The bytes an input stands for, so that small inputs reach past the bounds
// a target guards (bytes, and counts of lines or sections): 0xFE hi lo c
// stands for c repeated (hi * 256 + lo) * 32 times, and 0xFD hi lo n
// followed by n bytes for those bytes repeated hi * 256 + lo times (a count
// of 0 stands for once); at most `max` bytes in all.
inline std::string Expand(const uint8_t* data, size_t size, size_t max) {
  constexpr uint8_t kRun = 0xFE, kRepeat = 0xFD;
  std::string out;
  for (size_t i = 0; i < size && out.size() < max; ++i) {
    if ((data[i] != kRun && data[i] != kRepeat) || i + 3 >= size) {
      out.push_back(static_cast<char>(data[i]));
      continue;
    }
    const size_t count = size_t{data[i + 1]} << 8 | data[i + 2];
    if (data[i] == kRun) {
      out.append(std::min(std::max<size_t>(count * 32, 1), max - out.size()), static_cast<char>(data[i + 3]));
      i += 3;
      continue;
    }
    const std::string_view part = Text(data + i + 4, std::min<size_t>(data[i + 3], size - i - 4));
    for (size_t k = 0; k < std::max<size_t>(count, 1) && out.size() < max; ++k) out.append(part);
    i += 3 + part.size();
  }
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace vantri::fuzz
