// A clock of the cron runner moved by hand; waiting runners look at it every
// millisecond.
//
//   auto clock = std::make_shared<testing::FakeClock>(*text::ParseRFC3339("2024-05-01T10:00:00Z"));
//   auto sched = scheduler::New(db, "ostrel", {}, clock);
//   clock->Advance(60s);
#pragma once

#include <chrono>
#include <mutex>

#include "platform/scheduler/clock.h"

namespace vantri::testing {

class FakeClock final : public scheduler::Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::optional<Time> until,
                 std::stop_token stop, const std::function<bool()>& wake) const override {
    while (!stop.stop_requested() && !wake() && !(until && Now() >= *until))
      cv.wait_for(lock, stop, std::chrono::milliseconds(1), wake);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace vantri::testing
