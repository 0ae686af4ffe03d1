// Cancellation, deadlines and request values, passed down every call that
// may block (statements, HTTP calls, background work).
//
//   auto c = ctx::Background().WithTimeout(5s);
//   if (c.Done()) return Fail(c.Err());
//   std::stop_callback cb(c.StopToken(), [&] { conn.Interrupt(); });
//
// A Context is a cheap handle onto shared state; copies observe the same
// cancellation. Cancelling a context cancels every context derived from it.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::ctx {

// "context canceled" and "context deadline exceeded".
extern const Error& ErrCanceled();
extern const Error& ErrDeadlineExceeded();

// Keys of the values the authentication middleware sets.
inline constexpr std::string_view kUserID = "user_id";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kRoles = "roles";  // std::vector<std::string>
inline constexpr std::string_view kTraceID = "trace_id";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done and holds no values.
  Context();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithValue(std::string key, std::any value) const;
  // A context with this one's values but none of its cancellation (for work
  // that must finish after the request that started it).
  Context WithoutCancel() const;

  // Cancels this context and its descendants; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // Null while not done; ErrCanceled() or ErrDeadlineExceeded() afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Stop is requested when the context is done (also at its deadline).
  std::stop_token StopToken() const;
  // Sleeps up to `d`; returns false (early) when the context ends first.
  bool Sleep(Clock::duration d) const;

  // The value stored under key by this context or an ancestor, or null.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // Text values: empty when missing.
  std::string StringValue(std::string_view key) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A context that is never done.
inline Context Background() { return Context(); }

}  // namespace vantri::ctx
