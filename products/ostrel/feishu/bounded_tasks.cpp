/*
 * Runs submitted functions on detached threads that are counted, not kept. Submit starts a thread
 * while the count is below the limit and otherwise queues the work or refuses it; a thread goes on
 * taking queued work until it finds none. One mutex guards the count and the queue, and the
 * destructor waits for the count to reach zero.
 */
#include "products/ostrel/feishu/bounded_tasks.h"

#include <system_error>
#include <thread>

namespace vantri::ostrel::feishu {

BoundedTasks::BoundedTasks(size_t workers, size_t waiting) : workers_(workers == 0 ? 1 : workers), waiting_(waiting) {}

BoundedTasks::~BoundedTasks() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool BoundedTasks::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= workers_) {
      if (queue_.size() >= waiting_) return false;
      queue_.push_back(std::move(fn));
      return true;
    }
    ++running_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable { drain(std::move(fn)); }).detach();
  } catch (const std::system_error&) {
    // The count was raised before the thread existed, so a failed start must lower it again or the
    // destructor would wait for ever.
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
    return false;
  }
  return true;
}

// A worker runs its first piece, then what waits, and ends when nothing does.
void BoundedTasks::drain(std::function<void()> fn) {
  for (;;) {
    fn();
    std::lock_guard lock(mu_);
    // The queue is checked and the count lowered under one lock, so Submit cannot queue work
    // behind a worker that is about to leave.
    if (queue_.empty()) {
      --running_;
      idle_.notify_all();
      return;
    }
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace vantri::ostrel::feishu
