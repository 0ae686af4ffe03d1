// A fixed set of threads running queued tasks in order of arrival; an idle
// worker sleeps until a task comes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantri::http::detail {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::move_only_function<void()> task);
  // Runs what is queued, then joins the threads; later tasks are dropped.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t sleepers_ = 0;  // under mu_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantri::http::detail
