/*
 * Hands each task to a waiting thread or to a new one; the threads share the queue and idle_ under
 * mu_ and run tasks with it released.
 */
#include "products/ostrel/nlq/task_threads.h"

namespace vantri::ostrel::nlq {

TaskThreads::~TaskThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskThreads::Run(std::move_only_function<void()> task) {
  std::unique_lock lock(mu_);
  // A notified thread counts as idle until it retakes mu_, hence the comparison with the queue:
  // one idle thread and two queued tasks give 1 >= 2, false, and a thread is started.
  queue_.push_back(std::move(task));
  // Every queued task has an idle thread of its own, or gets a new one.
  if (idle_ >= queue_.size()) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { loop(); });
  } catch (...) {
    queue_.pop_back();
    throw;
  }
}

size_t TaskThreads::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t TaskThreads::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void TaskThreads::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Tests the queue rather than stopping_, so queued tasks still run during shutdown.
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace vantri::ostrel::nlq
