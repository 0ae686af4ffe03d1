// The time source of the cron runner; tests pass a clock they move by hand.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/text/text.h"

namespace vantri::scheduler {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on cv (lock held by the caller) until `wake` holds (looked at
  // after a notification and at least every second), the clock reaches
  // `until` (none: no limit) or stop is requested.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::optional<Time> until, std::stop_token stop,
                         const std::function<bool()>& wake) const = 0;
};

// The system clock.
std::shared_ptr<const Clock> SystemClock();

}  // namespace vantri::scheduler
