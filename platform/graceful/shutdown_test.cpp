/*
 * Checks the signal before and after triggering, with several waiting threads, with competing
 * triggers and after the Shutdown is gone.
 */
#include "platform/graceful/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace vantri::graceful {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, TriggeredOnlyAfterTrigger) {
  Shutdown s;
  EXPECT_FALSE(s.Triggered());
  EXPECT_FALSE(s.Requested().WaitFor(1ms));
  EXPECT_FALSE(s.Requested().StopToken().stop_requested());
  s.Trigger();
  s.Trigger();
  EXPECT_TRUE(s.Triggered());
  EXPECT_TRUE(s.Requested().StopToken().stop_requested());
}

TEST(Shutdown, ReleasesEveryWaiterAndLaterWaiters) {
  Shutdown s;
  Receiver r = s.Requested();
  std::atomic<int> released = 0;
  {
    // The jthreads join at the closing brace, so released is final when it is compared: four from
    // Wait and one from WaitFor.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        r.Wait();
        ++released;
      });
    waiters.emplace_back([&] {
      // The long timeout means that this thread is in practice released by the signal, not by time
      // running out.
      if (r.WaitFor(1h)) ++released;
    });
    s.Trigger();
  }
  EXPECT_EQ(released, 5);
  // A wait that starts afterwards returns at once, as often as asked.
  r.Wait();
  s.Requested().Wait();
  EXPECT_TRUE(s.Requested().WaitFor(0s));
}

TEST(Shutdown, ConcurrentTriggersCloseOnceAndReturnAfterClosing) {
  Shutdown s;
  std::atomic<int> callbacks = 0;
  // Registered before any trigger, so a second stop request reaching the callback would raise the
  // count above 1.
  std::stop_callback cb(s.Requested().StopToken(), [&] { ++callbacks; });
  std::atomic<int> seen_closed = 0;
  {
    std::vector<std::jthread> triggers;
    for (int i = 0; i < 8; ++i)
      triggers.emplace_back([&] {
        s.Trigger();
        if (s.Triggered()) ++seen_closed;
      });
  }
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(seen_closed, 8);
}

// The Receiver shares ownership of the state, so it can still be read after s is destroyed.
TEST(Shutdown, ReceiverOutlivesShutdown) {
  std::optional<Receiver> r;
  {
    Shutdown s;
    r = s.Requested();
    s.Trigger();
  }
  EXPECT_TRUE(r->Ready());
}

}  // namespace
}  // namespace vantri::graceful
