// Polling for tests that wait on background work.
#pragma once

#include <chrono>
#include <thread>

namespace vantri::testing {

// Polls until pred holds, up to `limit` (so that a fault fails instead of
// hanging); the last answer of pred.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace vantri::testing
