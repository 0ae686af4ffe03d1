// A one-shot shutdown signal that code inside a request can raise and the
// program's main task waits for.
//
//   auto shutdown = std::make_shared<graceful::Shutdown>();
//   // admin route:  shutdown->Trigger();
//   // main task:    shutdown->Requested().Wait();  (or WaitFor, or StopToken)
//
// Two states, armed and triggered; the first Trigger is the only transition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vantri::graceful {

namespace detail {
struct SignalState {
  std::once_flag once;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::stop_source stop;
};
}  // namespace detail

// The receiving side of the signal: every wait returns once the signal has
// been triggered, for every holder and for every later wait. Cheap to copy.
class Receiver {
 public:
  // Blocks until triggered.
  void Wait() const;
  // True when triggered within `timeout` (at once when already triggered).
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool Ready() const;
  // Stop is requested when the signal is triggered; for std::stop_callback
  // and for waits that also watch other events.
  std::stop_token StopToken() const;

 private:
  friend class Shutdown;
  explicit Receiver(std::shared_ptr<detail::SignalState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SignalState> state_;
};

class Shutdown {
 public:
  Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // Raises the signal the first time; later and concurrent calls return
  // once it is raised, without doing anything. Never blocks on a waiter.
  void Trigger();
  // The signal for receiving only.
  Receiver Requested() const;
  // Whether Trigger has been called; never blocks.
  bool Triggered() const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace vantri::graceful
