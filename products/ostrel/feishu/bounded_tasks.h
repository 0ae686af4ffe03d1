// Work on threads started as needed, at most a fixed number at once; a
// bounded line of further work waits in order of arrival, and beyond that
// work is refused, so that a burst of events cannot start unbounded threads.
//
//   BoundedTasks tasks(8, 64);
//   if (!tasks.Submit([=] { handle(event); })) refuse(event);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vantri::ostrel::feishu {

class BoundedTasks {
 public:
  BoundedTasks(size_t workers, size_t waiting);
  // Waits until every accepted piece of work has run.
  ~BoundedTasks();
  BoundedTasks(const BoundedTasks&) = delete;
  BoundedTasks& operator=(const BoundedTasks&) = delete;

  // Runs fn on a worker, or queues it; false (fn dropped) when every worker
  // is busy and the line is full. fn must not throw.
  bool Submit(std::function<void()> fn);

 private:
  void drain(std::function<void()> fn);

  const size_t workers_, waiting_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
};

}  // namespace vantri::ostrel::feishu
