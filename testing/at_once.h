// Runs one call on each of n threads released together, for tests of races
// between requests.
//
//   vantri::testing::AtOnce(12, [&](int i) { results[i] = svc->CreateUser(...); });
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vantri::testing {

template <class F>
void AtOnce(int n, F call) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      call(i);
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace vantri::testing
