// Circuit breaker per provider: opens after a run of failures, refuses
// calls for a cool-down, then lets calls through on trial.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantri::llm {

using CircuitState = std::string;
inline const CircuitState CircuitClosed = "closed";
inline const CircuitState CircuitOpen = "open";
inline const CircuitState CircuitHalfOpen = "half_open";

using SteadyClock = std::chrono::steady_clock;
// The time source of breakers and buckets (tests pass their own).
using NowFunc = std::function<SteadyClock::time_point()>;

class CircuitBreaker {
 public:
  // A threshold <= 0 becomes 3, a cool-down <= 0 becomes 30 s.
  CircuitBreaker(int max_failures, SteadyClock::duration cooldown, NowFunc now = {});

  bool Allow();
  void RecordSuccess();
  void RecordFailure();
  CircuitState State() const;
  int Failures() const;

 private:
  SteadyClock::time_point Now() const;

  mutable std::mutex mu_;
  int maxFailures_;
  SteadyClock::duration cooldown_;
  int failures_ = 0;
  CircuitState state_ = CircuitClosed;
  SteadyClock::time_point openUntil_{};
  NowFunc now_;
};

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(int max_failures, SteadyClock::duration cooldown);

}  // namespace vantri::llm
