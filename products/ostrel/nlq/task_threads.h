// Threads that run tasks side by side, each task at once: on an idle
// thread, or on a new one when none is idle. Threads stay for later tasks,
// so a question's retrieval channels do not start a thread each.
//
//   TaskThreads threads;
//   std::latch done(2);
//   threads.Run([&] { a(); done.count_down(); });
//   threads.Run([&] { b(); done.count_down(); });
//   done.wait();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantri::ostrel::nlq {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads();  // runs what is queued, then joins
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // An exception the task throws is dropped.
  void Run(std::move_only_function<void()> task);
  // Threads started so far, and those of them waiting for a task.
  size_t Threads() const;
  size_t Idle() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a task, under mu_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantri::ostrel::nlq
