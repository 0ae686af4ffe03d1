/*
 * Evaluates active pattern rules without a request. A rule with a cron schedule gets a timed job,
 * while one without is evaluated when an edge or node is created, unless its target is geo. Start
 * builds the jobs and subscriptions and registers watchers with the service, which add or drop
 * jobs as rules change status. mu_ guards the runner, the job table and the subscriptions, and
 * methods ending in Locked expect the caller to hold it. Stopping waits for running jobs with mu_
 * held, so a job must not block on that lock.
 */
#include "products/brennic/pattern/scheduler.h"

#include <chrono>
#include <thread>

#include "platform/ierr/ierr.h"

namespace vantri::brennic::pattern {

namespace {

constexpr const char* kEventTopics[] = {"edge.created", "node.created"};

// The empty schedule keeps the two ways apart: a rule with a timed job is not evaluated on events
// too.
bool eventDriven(const PatternRule& r) {
  return r.Status == kRuleActive && r.Schedule.empty() &&
         (r.Target == kTargetEntity || r.Target == kTargetTimeline || r.Target == kTargetGraph);
}

}  // namespace

Result<vantri::scheduler::SchedulePtr> parseCronExpr(std::string_view expr) {
  if (auto six = vantri::scheduler::ParseFields(expr, 6)) return six;
  return vantri::scheduler::ParseFields(expr, 5);
}

Status evaluateEventDriven(const ctx::Context& c, PatternService* svc, const log::Logger& logger) {
  if (!svc) return {};
  VT_TRY(auto rules, svc->ListRules(c));
  for (const auto& r : rules) {
    if (!eventDriven(r)) continue;
    // One failing rule is logged and the rest still run; the bus sees an error only if the list
    // cannot be read.
    if (auto res = svc->RecordRule(c, r.ID); !res)
      logger.Warn(c, "模式事件驱动评估失败", {{"rule_id", r.ID}, {"error", ErrorText(res.error())}});
  }
  return {};
}

Scheduler::Scheduler(log::Logger logger, std::shared_ptr<const vantri::scheduler::Clock> clock)
    : logger_(std::move(logger)), clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Start(const ctx::Context& c, std::shared_ptr<PatternService> svc,
                        std::shared_ptr<eventbus::Bus> bus) {
  std::unique_lock lock(mu_);
  // Comes before the stop, so a null service leaves a running scheduler untouched.
  if (!svc) return {};
  stopLocked();
  svc_ = std::move(svc);
  bus_ = std::move(bus);
  cron_ = std::make_unique<vantri::scheduler::CronRunner>(clock_);
  cron_->Start();
  // Set before the rules are read: if that fails, Stop still shuts down the runner started above.
  started_ = true;

  auto rules = svc_->ListRules(c);
  if (!rules) {
    logger_.Warn(c, "模式调度器读取规则失败", {{"error", ErrorText(rules.error())}});
    return Fail(rules.error());
  }
  for (const auto& r : *rules) {
    if (r.Status != kRuleActive || r.Schedule.empty()) continue;
    if (auto st = scheduleRuleLocked(r.ID, r.Schedule); !st)
      logger_.Warn(c, "模式规则 cron 表达式解析失败，忽略",
                   {{"rule_id", r.ID}, {"schedule", r.Schedule}, {"error", ErrorText(st.error())}});
  }
  // A deleted rule, or one that left "active", loses its timed job.
  if (auto weak = weak_from_this(); !weak.expired()) {
    svc_->OnRuleRetired([weak](uint64_t id) {
      if (auto self = weak.lock()) self->retire(id);
    });
    // A scheduled rule made active again gets its timed job back.
    svc_->OnRuleActivated([weak](uint64_t id, const std::string& schedule) {
      if (auto self = weak.lock()) self->activate(id, schedule);
    });
  }
  if (bus_) {
    for (const char* topic : kEventTopics) {
      auto sub = bus_->Subscribe(c, topic,
                                 [svc = svc_, logger = logger_](const ctx::Context& ec, const eventbus::Event&) {
                                   return evaluateEventDriven(ec, svc.get(), logger);
                                 });
      if (sub) subs_.push_back(std::move(*sub));
    }
  }
  logger_.Info(c, "模式识别调度器已启动",
               {{"cron_rules", static_cast<int64_t>(entries_.size())}, {"event_topics", static_cast<int64_t>(subs_.size())}});
  return {};
}

Status Scheduler::scheduleRuleLocked(uint64_t rule_id, std::string_view expr) {
  // Parsed first, so a bad expression adds no job and no entry.
  VT_TRY(auto schedule, parseCronExpr(expr));
  std::weak_ptr<Scheduler> weak = weak_from_this();
  const int entry = cron_->Add(
      schedule, vantri::scheduler::CronRunner::TimedWork(
                    [weak, svc = svc_, rule_id, expr = std::string(expr), schedule](Time scheduled) {
                      if (auto self = weak.lock()) self->fire(svc, rule_id, expr, schedule, scheduled);
                    }));
  // The rule must have no entry yet, or the old job could no longer be removed. Callers clear or
  // check this first.
  entries_[rule_id] = entry;
  return {};
}

void Scheduler::fire(const std::shared_ptr<PatternService>& svc, uint64_t rule_id, const std::string& expr,
                     const vantri::scheduler::SchedulePtr& schedule, Time scheduled) {
  if (!svc) return;
  // Without a claim function the rule is evaluated directly, with no second look at the stored
  // row.
  if (claim_) {
    // The stored rule decides: another instance may have changed it.
    auto rule = svc->GetRule(ctx::Background(), rule_id);
    std::unique_lock lock = lockUnlessStopping();
    if (!rule) {
      if (auto q = ierr::AsQuendel(rule.error()); q && q->Status == 404) {
        if (lock.owns_lock()) retireLocked(rule_id);
      } else {
        logger_.Warn("模式定时评估失败", {{"rule_id", rule_id}, {"error", ErrorText(rule.error())}});
      }
      return;
    }
    // The stored schedule has changed or ended. The job is replaced or dropped, and this firing
    // evaluates nothing.
    if (rule->Status != kRuleActive || rule->Schedule.empty() || rule->Schedule != expr) {
      if (!lock.owns_lock() || !cron_) return;
      retireLocked(rule_id);
      if (rule->Status == kRuleActive && !rule->Schedule.empty())
        if (auto st = scheduleRuleLocked(rule_id, rule->Schedule); !st)
          logger_.Warn("模式规则 cron 表达式解析失败，忽略",
                       {{"rule_id", rule_id}, {"schedule", rule->Schedule}, {"error", ErrorText(st.error())}});
      return;
    }
    // Released before claiming and evaluating, which may take long.
    if (lock.owns_lock()) lock.unlock();
    const int64_t tick = schedule->TickOf(scheduled);
    const std::optional<Time> after = schedule->Next(scheduled);
    // The distance to the next due time in ticks, or 0 if there is none.
    const int64_t interval = after ? schedule->TickOf(*after) - tick : 0;
    if (!claim_("pattern:" + std::to_string(rule_id), tick, interval)) return;
  }
  if (auto res = svc->RecordRule(ctx::Background(), rule_id); !res)
    logger_.Warn("模式定时评估失败", {{"rule_id", rule_id}, {"error", ErrorText(res.error())}});
}

// Stop waits for the firings while it holds the lock, so a firing waits
// for the lock only while no stop is under way; readers hold it briefly.
std::unique_lock<std::shared_mutex> Scheduler::lockUnlessStopping() {
  // The result may not own the lock; callers check owns_lock before changing anything.
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (stopping_.load(std::memory_order_acquire)) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lock;
}

void Scheduler::retire(uint64_t rule_id) {
  std::unique_lock lock(mu_);
  retireLocked(rule_id);
}

void Scheduler::retireLocked(uint64_t rule_id) {
  auto it = entries_.find(rule_id);
  // No entry is normal: rules without a schedule are reported as retired too.
  if (it == entries_.end() || !cron_) return;
  cron_->Remove(it->second);
  entries_.erase(it);
}

void Scheduler::activate(uint64_t rule_id, const std::string& schedule) {
  if (schedule.empty()) return;
  std::unique_lock lock(mu_);
  // An existing job is kept, and a stopped scheduler accepts none.
  if (!cron_ || entries_.contains(rule_id)) return;
  if (auto st = scheduleRuleLocked(rule_id, schedule); !st)
    logger_.Warn("模式规则 cron 表达式解析失败，忽略",
                 {{"rule_id", rule_id}, {"schedule", schedule}, {"error", ErrorText(st.error())}});
}

void Scheduler::Stop() {
  std::unique_lock lock(mu_);
  stopLocked();
}

void Scheduler::stopLocked() {
  if (!started_) return;
  if (cron_) {
    // Raised before the wait: a job that is trying for mu_ sees it and gives up, where otherwise
    // the two would wait for each other.
    stopping_.store(true, std::memory_order_release);
    cron_->Stop();
    (void)cron_->WaitIdle(ctx::Background());
    cron_.reset();
    stopping_.store(false, std::memory_order_release);
  }
  if (bus_) {
    for (const auto& sub : subs_) (void)bus_->Unsubscribe(sub);
  }
  if (svc_) {
    // Cleared while svc_ is still held, so later status moves no longer reach this scheduler.
    svc_->OnRuleRetired(nullptr);
    svc_->OnRuleActivated(nullptr);
  }
  subs_.clear();
  entries_.clear();
  started_ = false;
  svc_.reset();
  bus_.reset();
  logger_.Info("模式识别调度器已停止");
}

std::vector<uint64_t> Scheduler::CronRules() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, _] : entries_) out.push_back(id);
  return out;
}

size_t Scheduler::EventTopics() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

}  // namespace vantri::brennic::pattern
