/*
 * Implements a one-shot signal on a state that the Shutdown and its Receivers share by shared_ptr.
 * Trigger sets the flag, wakes the waiters and then requests stop.
 */
#include "platform/graceful/shutdown.h"

namespace vantri::graceful {

void Receiver::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Receiver::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

bool Receiver::Ready() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::stop_token Receiver::StopToken() const { return state_->stop.get_token(); }

Shutdown::Shutdown() : state_(std::make_shared<detail::SignalState>()) {}

void Shutdown::Trigger() {
  std::call_once(state_->once, [&] {
    {
      std::lock_guard lock(state_->mu);
      // Set under mu, so a waiter cannot find it false and then miss the notification before it
      // sleeps.
      state_->closed = true;
    }
    state_->cv.notify_all();
    // Stop callbacks run here, inside call_once, so they must not call Trigger on the same signal.
    state_->stop.request_stop();
  });
}

Receiver Shutdown::Requested() const { return Receiver(state_); }

bool Shutdown::Triggered() const { return Requested().Ready(); }

}  // namespace vantri::graceful
