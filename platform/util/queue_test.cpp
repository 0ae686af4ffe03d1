/*
 * Checks the bounded queue from a single thread first (count bound, weight bound, order, closing)
 * and then with threads that block in Pop and Push. The threaded cases are written so that either
 * order of the racing calls gives the same result, which is why they need no sleeps. Each joins
 * its threads before it reads what they left behind.
 */
#include "platform/util/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantri::util {
namespace {

TEST(BoundedQueue, TryPushRespectsCapacityAndOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// Traces the weight sum: 60 + 41 = 101 is over the bound of 100 and refused, 60 + 40 = 100 just
// fits. Taking "a" gives its 60 back, so "c" with 60 fits beside the 40 left.
TEST(BoundedQueue, WeightBoundsTheQueueBesideTheCount) {
  BoundedQueue<std::string> q(10, 100);
  EXPECT_TRUE(q.TryPush("a", 60));
  EXPECT_FALSE(q.TryPush("b", 41));  // 101 in all
  EXPECT_TRUE(q.TryPush("b", 40));
  EXPECT_EQ(q.Weight(), 100u);
  EXPECT_FALSE(q.TryPush("c", 1));
  EXPECT_EQ(q.TryPop(), "a");
  EXPECT_EQ(q.Weight(), 40u);
  EXPECT_TRUE(q.TryPush("c", 60));
  EXPECT_FALSE(q.TryPush("huge", 101));  // heavier than the bound: never fits
  // Starts with an element of its own, so the later comparison shows that TryPopInto appends and
  // does not overwrite.
  std::vector<std::string> out{"x"};
  EXPECT_EQ(q.TryPopInto(out, 1), 1u);
  EXPECT_EQ(q.Weight(), 60u);
  EXPECT_EQ(q.TryPopInto(out, 5), 1u);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "b", "c"}));
  EXPECT_EQ(q.Weight(), 0u);
  EXPECT_EQ(q.TryPopInto(out, 5), 0u);
  EXPECT_FALSE(q.TryPush("huge", 101));
  EXPECT_TRUE(q.TryPush("full", 100));

  // Unweighted, only the count bounds.
  BoundedQueue<int> counted(2);
  // The one-argument constructor leaves the weight bound at the largest size_t, so even this
  // weight is taken.
  EXPECT_TRUE(counted.TryPush(1, 1u << 30));
  EXPECT_TRUE(counted.TryPush(2));
  EXPECT_FALSE(counted.TryPush(3));
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.Push("a"));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), std::nullopt);  // returns at once: closed and empty
}

TEST(BoundedQueue, PopWakesOnCloseAndStop) {
  BoundedQueue<int> closed(1);
  // The waiter may reach Pop before or after Close; a closed, empty queue gives nullopt both ways.
  std::jthread waiter([&] { EXPECT_EQ(closed.Pop(), std::nullopt); });
  closed.Close();
  waiter.join();

  BoundedQueue<int> stopped(1);
  std::stop_source stop;
  std::jthread popper([&] { EXPECT_EQ(stopped.Pop(stop.get_token()), std::nullopt); });
  stop.request_stop();
  popper.join();
  EXPECT_EQ(stopped.Pop(stop.get_token()), std::nullopt);  // already stopped: no wait
}

TEST(BoundedQueue, BlockedPushResumesWhenRoomOrEndsOnStop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed = false;
  // The queue is full, so this push can finish only after the Pop below, whichever thread runs
  // first.
  std::jthread pusher([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  EXPECT_EQ(q.Pop(), 1);
  pusher.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.TryPop(), 2);

  ASSERT_TRUE(q.Push(3));
  std::stop_source stop;
  std::jthread blocked([&] { EXPECT_FALSE(q.Push(4, stop.get_token())); });
  stop.request_stop();
  blocked.join();
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumers) {
  BoundedQueue<int> q(8);
  constexpr int kPerProducer = 500;
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c)
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) {
          sum += *v;
          ++count;
        }
      });
    {
      // The inner scope joins the producers before Close; closing earlier would make their pushes
      // fail. The outer scope then joins the consumers, which end once the closed queue is
      // drained.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(i));
        });
    }
    q.Close();
  }
  EXPECT_EQ(count, 4 * kPerProducer);
  // Each producer adds 1 + ... + 500 = 125250, so four give 501000.
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace vantri::util
