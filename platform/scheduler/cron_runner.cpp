#include "platform/scheduler/cron_runner.h"

#include <algorithm>
#include <system_error>

namespace vantri::scheduler {

namespace {

// How long a wait of the system clock sleeps before it looks at its wake
// condition again.
constexpr auto kWakeCheck = std::chrono::seconds(1);

class RealClock final : public Clock {
 public:
  Time Now() const override { return text::Now(); }
  // In slices of the steady clock, so that a wall clock set back (an hour,
  // say) is seen within a slice, not after the hour.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::optional<Time> until,
                 std::stop_token stop, const std::function<bool()>& wake) const override {
    for (;;) {
      if (stop.stop_requested() || wake()) return;
      const Time now = Now();
      if (until && now >= *until) return;
      auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kWakeCheck);
      if (until) slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now));
      cv.wait_for(lock, stop, slice, wake);
    }
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

CronRunner::CronRunner(std::shared_ptr<const Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

CronRunner::~CronRunner() { Stop(); }

int CronRunner::Add(SchedulePtr schedule, Work work) {
  return Add(std::move(schedule), TimedWork([work = std::move(work)](Time) { work(); }));
}

int CronRunner::Add(SchedulePtr schedule, TimedWork work) {
  std::lock_guard lock(mu_);
  const int id = next_id_++;
  Entry e{std::move(schedule), std::move(work), std::nullopt};
  if (loop_.joinable()) e.next = e.schedule->Next(clock_->Now());
  entries_.emplace(id, std::move(e));
  changed_ = true;
  cv_.notify_all();
  return id;
}

void CronRunner::Remove(int id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
  changed_ = true;
  cv_.notify_all();
}

size_t CronRunner::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CronRunner::Start() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  const Time now = clock_->Now();
  for (auto& [id, e] : entries_) e.next = e.schedule->Next(now);
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void CronRunner::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

bool CronRunner::WaitIdle(const ctx::Context& c) const {
  std::unique_lock lock(firings_->mu);
  return firings_->cv.wait(lock, c.StopToken(), [&] { return firings_->running == 0; });
}

void CronRunner::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::optional<Time> last;
  while (!stop.stop_requested()) {
    const Time now = clock_->Now();
    // The wall clock was set back: next times counted from the later clock
    // would keep every entry waiting until it is reached again.
    if (last && now < *last)
      for (auto& [id, e] : entries_) e.next = e.schedule->Next(now);
    last = now;
    std::optional<Time> earliest;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        FireLocked(e);
        e.next = e.schedule->Next(now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    changed_ = false;
    clock_->WaitUntil(lock, cv_, earliest, stop, [&] { return changed_ || clock_->Now() < now; });
  }
}

void CronRunner::FireLocked(Entry& e) {
  if (e.busy->exchange(true)) return;  // the previous firing still runs
  {
    std::lock_guard lock(firings_->mu);
    ++firings_->running;
  }
  auto done = [firings = firings_, busy = e.busy] {
    busy->store(false);
    std::lock_guard lock(firings->mu);
    --firings->running;
    firings->cv.notify_all();
  };
  try {
    std::thread([work = e.work, at = *e.next, done] {
      work(at);
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();
  }
}

}  // namespace vantri::scheduler
