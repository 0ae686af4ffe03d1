#include "platform/http/worker_pool.h"

#include <chrono>

namespace vantri::http::detail {

namespace {
constexpr size_t kMaxSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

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
    size_t n = queued_.fetch_add(1, std::memory_order_release) + 1;
    // Spinning workers pick tasks up themselves; wake a sleeper for the rest.
    wake = sleepers_ > 0 && n > spinners_;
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
  threads_.clear();
}

bool WorkerPool::SpinForWork() {
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stopping_ && spinners_ < kMaxSpinners) {
      ++spinners_;
      lock.unlock();
      SpinForWork();
      lock.lock();
      --spinners_;
    }
    if (queue_.empty() && !stopping_) {
      ++sleepers_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --sleepers_;
    }
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace vantri::http::detail
