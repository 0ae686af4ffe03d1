#include "platform/util/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantri::util {
namespace {

// One holder per key at a time, other keys free meanwhile, and no entry
// left once nobody holds a key.
TEST(KeyedLocksTest, OneHolderPerKeyAndNothingKeptAfterwards) {
  KeyedLocks<std::string> locks;
  int counter = 0;  // guarded by the key "a"
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const auto held = locks.Lock("a");
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(locks.Size(), 0u);

  {
    const auto a = locks.Lock("a");
    std::atomic<bool> other = false;
    std::thread([&] {
      const auto b = locks.Lock("b");
      other = true;
    }).join();
    EXPECT_TRUE(other);
    EXPECT_EQ(locks.Size(), 1u);
  }
  EXPECT_EQ(locks.Size(), 0u);

  KeyedLocks<uint64_t> numbered;
  for (uint64_t id = 0; id < 100; ++id) const auto held = numbered.Lock(id);
  EXPECT_EQ(numbered.Size(), 0u);
}

}  // namespace
}  // namespace vantri::util
