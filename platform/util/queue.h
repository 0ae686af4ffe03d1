// A bounded multi-producer, multi-consumer queue.
//
//   BoundedQueue<Event> q(1024);
//   if (!q.TryPush(ev)) WriteNow(ev);          // full: the caller handles it
//   while (auto ev = q.Pop(stop)) Handle(*ev);  // until stopped or closed and drained
//
// A queue may also bound the sum of its items' weights (bytes, say): an
// item pushed with a weight is taken only while the total stays within it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vantri::util {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // At most `capacity` items whose weights sum to at most `max_weight`.
  BoundedQueue(std::size_t capacity, std::size_t max_weight)
      : capacity_(capacity == 0 ? 1 : capacity), max_weight_(max_weight) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False when the queue is closed or the
  // stop is requested before there is room; the item is then not queued.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.emplace_back(std::move(item), 0);
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues the item when there is room for it and its weight; false when
  // full or closed. An item heavier than the whole bound never fits.
  bool TryPush(T item, std::size_t weight = 0) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_ || weight > max_weight_ - weight_) return false;
      items_.emplace_back(std::move(item), weight);
      weight_ += weight;
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item. Empty when the stop is requested first, or when the
  // queue is closed and every queued item has been taken.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  // Pop for at most `wait`: empty also when the time ran out (Closed()
  // tells the two apart).
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> wait, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, stop, wait, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock);
  }

  // Moves up to n queued items, oldest first, to the end of out; the
  // number moved.
  std::size_t TryPopInto(std::vector<T>& out, std::size_t n) {
    std::size_t moved = 0;
    {
      std::lock_guard lock(mu_);
      for (; moved < n && !items_.empty(); ++moved) {
        weight_ -= items_.front().second;
        out.push_back(std::move(items_.front().first));
        items_.pop_front();
      }
    }
    if (moved) not_full_.notify_all();
    return moved;
  }

  // Refuses further pushes and wakes every waiter; queued items can still be
  // popped. Later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // The sum of the queued items' weights.
  std::size_t Weight() const {
    std::lock_guard lock(mu_);
    return weight_;
  }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().first));
    weight_ -= items_.front().second;
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  const std::size_t max_weight_ = std::numeric_limits<std::size_t>::max();
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<std::pair<T, std::size_t>> items_;  // item, weight
  std::size_t weight_ = 0;
  bool closed_ = false;
};

}  // namespace vantri::util
