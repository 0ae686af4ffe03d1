// A fixed set of threads running queued tasks in order of arrival. A worker
// that runs dry spins briefly before it sleeps, so that a busy server hands
// tasks over without a wake-up per task.
#pragma once

#include <atomic>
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
  bool SpinForWork();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), readable without the lock
  size_t spinners_ = 0;            // under mu_
  size_t sleepers_ = 0;            // under mu_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantri::http::detail
