#include "platform/scheduler/cron_runner.h"

#include <system_error>

namespace vantri::scheduler {

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return text::Now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::optional<Time> until,
                 std::stop_token stop, const std::function<bool()>& wake) const override {
    if (until) {
      cv.wait_until(lock, stop, *until, wake);
    } else {
      cv.wait(lock, stop, wake);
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
  while (!stop.stop_requested()) {
    const Time now = clock_->Now();
    std::optional<Time> earliest;
    for (auto& [id, e] : entries_) {
      if (e.next && *e.next <= now) {
        FireLocked(e);
        e.next = e.schedule->Next(now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    changed_ = false;
    clock_->WaitUntil(lock, cv_, earliest, stop, [this] { return changed_; });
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
