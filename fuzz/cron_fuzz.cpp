// Cron expressions and durations as administrators and workflow files give
// them. The firing times of a schedule are whole seconds, each later than
// the one before.
#include <chrono>

#include "fuzz/fuzz.h"
#include "platform/scheduler/cron.h"

using namespace vantri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 512) return 0;
  std::string_view spec = fuzz::Text(data, size);
  (void)scheduler::ParseDuration(spec);
  auto schedule = scheduler::ParseSpec(spec);
  if (!schedule) return 0;
  // 2026-03-29 00:59:30 UTC: a daylight-saving change in many zones.
  Time t = Time(std::chrono::seconds(1774745970));
  for (int i = 0; i < 4; ++i) {
    auto next = (*schedule)->Next(t);
    if (!next) break;
    VT_FUZZ_CHECK(*next > t);
    VT_FUZZ_CHECK(next->time_since_epoch() % std::chrono::seconds(1) == std::chrono::nanoseconds(0));
    t = *next;
  }
  return 0;
}
