/*
 * Exercises TaskThreads through its thread counts and through latches that tasks count down,
 * without timed sleeps. A broken promise of side-by-side running shows up as a hang, a lost task
 * as a wrong count.
 */
#include "products/ostrel/nlq/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>

namespace vantri::ostrel::nlq {
namespace {

// A task signals its latch before its thread is waiting again. Without this pause the next Run
// could find no idle thread and start an extra one, breaking the exact thread counts expected
// below.
void WaitIdle(const TaskThreads& t) {
  while (t.Idle() < t.Threads()) std::this_thread::yield();
}

// Each task starts at once: tasks that wait for one another all finish.
TEST(TaskThreadsTest, TasksRunSideBySide) {
  TaskThreads threads;
  for (int round = 0; round < 3; ++round) {
    constexpr int kTasks = 6;
    std::latch all_started(kTasks), done(kTasks);
    std::mutex mu;
    std::set<std::thread::id> ids;
    for (int i = 0; i < kTasks; ++i) {
      threads.Run([&] {
        // Blocks until all six tasks are here, so six threads must be running at once.
        all_started.arrive_and_wait();
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        done.count_down();
      });
    }
    done.wait();
    EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks)) << round;
    WaitIdle(threads);
  }
  // Later rounds ran on the threads of the first.
  EXPECT_EQ(threads.Threads(), 6u);
}

TEST(TaskThreadsTest, AThrowingTaskLeavesItsThreadWorking) {
  TaskThreads threads;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    threads.Run([&] {
      // The destructor counts down during unwinding too, so done.wait() also returns for the tasks
      // that throw.
      struct Mark {
        std::latch& l;
        ~Mark() { l.count_down(); }
      } mark{done};
      ++ran;
      if (i % 2 == 0) throw std::runtime_error("x");
    });
    done.wait();
    WaitIdle(threads);
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(threads.Threads(), 1u);
}

TEST(TaskThreadsTest, QueuedTasksRunBeforeTheThreadsEnd) {
  std::atomic<int> ran = 0;
  {
    TaskThreads threads;
    for (int i = 0; i < 10; ++i) threads.Run([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
