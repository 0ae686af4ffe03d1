/*
 * Counts failures in a row under one mutex and decides from them whether calls may pass. Callers
 * ask Allow first and report the outcome with RecordSuccess or RecordFailure, which drive the
 * state. The cool-down is measured through Now, so a passed-in clock controls it.
 */
#include "platform/llm/breaker.h"

#include <utility>

namespace vantri::llm {

CircuitBreaker::CircuitBreaker(int max_failures, SteadyClock::duration cooldown, NowFunc now)
    : maxFailures_(max_failures <= 0 ? 3 : max_failures),
      cooldown_(cooldown <= SteadyClock::duration::zero() ? std::chrono::seconds(30) : cooldown),
      now_(std::move(now)) {}

SteadyClock::time_point CircuitBreaker::Now() const { return now_ ? now_() : SteadyClock::now(); }

bool CircuitBreaker::Allow() {
  std::lock_guard lock(mu_);
  if (state_ == CircuitOpen) {
    if (Now() > openUntil_) {
      state_ = CircuitHalfOpen;
      return true;
    }
    return false;
  }
  return true;
}

void CircuitBreaker::RecordSuccess() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  if (state_ == CircuitHalfOpen) state_ = CircuitClosed;
}

void CircuitBreaker::RecordFailure() {
  std::lock_guard lock(mu_);
  ++failures_;
  // On trial one failure reopens, whatever the threshold. While already open, a failure is counted
  // but openUntil_ stays put, so late reports don't extend the cool-down.
  if ((state_ == CircuitClosed && failures_ >= maxFailures_) || state_ == CircuitHalfOpen) {
    state_ = CircuitOpen;
    openUntil_ = Now() + cooldown_;
  }
}

CircuitState CircuitBreaker::State() const {
  std::lock_guard lock(mu_);
  // Derived, not stored: only Allow makes the move to half open.
  if (state_ == CircuitOpen && Now() > openUntil_) return CircuitHalfOpen;
  return state_;
}

int CircuitBreaker::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(int max_failures, SteadyClock::duration cooldown) {
  return std::make_shared<CircuitBreaker>(max_failures, cooldown);
}

}  // namespace vantri::llm
