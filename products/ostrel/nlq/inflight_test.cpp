/*
 * Checks the per-user limit on one thread and with eight racing ones, and that a Slot gives its
 * place back once.
 */
#include "products/ostrel/nlq/inflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantri::ostrel::nlq {
namespace {

TEST(UserInFlightLimiter, BoundsEachUserApart) {
  UserInFlightLimiter limiter(2);
  auto a1 = limiter.TryAcquire("a");
  auto a2 = limiter.TryAcquire("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limiter.TryAcquire("a"));
  // Another user is not held up by the first.
  auto b = limiter.TryAcquire("b");
  EXPECT_TRUE(b);
  a1.reset();
  EXPECT_EQ(limiter.InFlight("a"), 1u);
  EXPECT_TRUE(limiter.TryAcquire("a"));
  // A moved slot is given back once.
  auto moved = std::move(*a2);
  // The move left this slot with a null owner, so the reset releases nothing and `moved` keeps the
  // count at 1.
  a2.reset();
  EXPECT_EQ(limiter.InFlight("a"), 1u);
  EXPECT_EQ(UserInFlightLimiter(0).Limit(), 1u);
}

TEST(UserInFlightLimiter, RacingCallersNeverPassTheLimit) {
  UserInFlightLimiter limiter(3);
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = limiter.TryAcquire("u");
        if (!slot) continue;
        int now = ++held;
        // Raises `most` to `now`; a failed exchange reloads m and tests again.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Lowered before the slot's destructor runs, so `held` never exceeds the slots in use.
        --held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(limiter.InFlight("u"), 0u);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
