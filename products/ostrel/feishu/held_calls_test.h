// Calls that wait until released, for tests of bounded work: how many wait
// at once is counted, and leaving the scope releases them, so that a test
// that fails still lets them end.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vantri::ostrel::feishu {

class HeldCalls {
 public:
  HeldCalls() = default;
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;
  // Releases the calls and waits until none is inside Enter.
  ~HeldCalls() {
    Release();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == 0; });
  }

  // Called by the work under test: waits until released.
  void Enter() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++held_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --held_;
    cv_.notify_all();
  }
  // Waits until n calls are held; the most ever held at once.
  size_t WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == n; });
    return most_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t held_ = 0, most_ = 0;
};

}  // namespace vantri::ostrel::feishu
