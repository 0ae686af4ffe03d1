// The cron runner: fires entries on their schedules, each firing on a thread
// of its own, and drops a firing while the same entry's previous firing
// still runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/scheduler/clock.h"
#include "platform/scheduler/cron.h"

namespace vantri::scheduler {

class CronRunner {
 public:
  using Work = std::function<void()>;
  // Work told the time its firing was due.
  using TimedWork = std::function<void(Time scheduled)>;

  explicit CronRunner(std::shared_ptr<const Clock> clock);
  ~CronRunner();  // stops firing; firings in progress run on
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Adds an entry and returns its id; a running runner fires it from now on.
  int Add(SchedulePtr schedule, Work work);
  int Add(SchedulePtr schedule, TimedWork work);
  void Remove(int id);
  size_t Size() const;

  // Starts firing (next times counted from now); nothing when running.
  void Start();
  // No new firings after it returns; firings in progress go on.
  void Stop();
  // Waits until no firing is in progress; false when the context ended first.
  bool WaitIdle(const ctx::Context& c) const;

 private:
  struct Entry {
    SchedulePtr schedule;
    TimedWork work;
    std::optional<Time> next;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  };
  // Counts firings in progress; shared with the firing threads.
  struct Firings {
    mutable std::mutex mu;
    mutable std::condition_variable_any cv;
    int running = 0;
  };

  void Loop(std::stop_token stop);
  void FireLocked(Entry& e);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int, Entry> entries_;
  int next_id_ = 1;
  bool changed_ = false;
  std::jthread loop_;
  std::shared_ptr<Firings> firings_ = std::make_shared<Firings>();
};

}  // namespace vantri::scheduler
