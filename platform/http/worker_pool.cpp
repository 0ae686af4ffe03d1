/*
 * Workers share one queue under one mutex and run each task with the mutex released, so tasks may
 * submit more work.
 */
#include "platform/http/worker_pool.h"

namespace vantri::http::detail {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::move_only_function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // With no sleepers, every started worker is busy and looks at the queue again before it
    // sleeps, so no wake-up is lost.
    wake = sleepers_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // An empty list lets the destructor call Stop again after an explicit Stop.
  threads_.clear();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++sleepers_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --sleepers_;
    }
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace vantri::http::detail
