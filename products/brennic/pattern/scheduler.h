// The pattern scheduler: timed evaluation of the active rules that carry a
// cron schedule, and evaluation of the active unscheduled rules on entity,
// timeline and graph inside every "node.created" and "edge.created"
// publish.
//
//   pattern::Scheduler sched(logger);
//   if (auto st = sched.Start(ctx, svc, bus); !st) ...;   // logs cron_rules, event_topics
//   ...
//   sched.Stop();                                         // waits for running jobs
//
// The timed jobs are fixed at the start, except that a rule deleted or
// moved out of "active" loses its job at once. The event-driven set is
// read from the rules table at every event.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/scheduler/clock.h"
#include "platform/scheduler/cron.h"
#include "platform/scheduler/cron_runner.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/pattern/service.h"

namespace vantri::brennic::pattern {

// Six fields (seconds first), else five; descriptors are refused. Local
// time. The five-field parser's error when both fail.
Result<vantri::scheduler::SchedulePtr> parseCronExpr(std::string_view expr);

// Evaluates each active rule without a schedule on entity, timeline or
// graph, ID ascending; a failing rule is logged and the others go on. Only
// a failure to list the rules is returned.
Status evaluateEventDriven(const ctx::Context& c, PatternService* svc, const log::Logger& logger);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  explicit Scheduler(log::Logger logger,
                     std::shared_ptr<const vantri::scheduler::Clock> clock = vantri::scheduler::SystemClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Replaces an earlier start. No service: nothing changes, no error. A
  // failure to list the rules is returned (the runner stays started with no
  // jobs and no subscriptions); a bad schedule skips its rule with a
  // warning; a failed subscription is skipped.
  Status Start(const ctx::Context& c, std::shared_ptr<PatternService> svc, std::shared_ptr<eventbus::Bus> bus);
  // Stops the runner, waits for running jobs, ends the subscriptions. A
  // scheduler never started: nothing, no log.
  void Stop();

  // Several instances on one database: a timed job runs only when `claim`
  // (job name, tick, ticks to the next firing) answers true, and only while
  // its stored rule is active with the schedule the job was made from; a
  // rule deleted, retired or rescheduled by another instance is followed at
  // its next firing. Set before Start.
  using TickClaim = std::function<bool(const std::string& job, int64_t tick, int64_t interval)>;
  void SetTickClaim(TickClaim claim) { claim_ = std::move(claim); }

  // The rules with a timed job, ID ascending.
  std::vector<uint64_t> CronRules() const;
  size_t EventTopics() const;

 private:
  void stopLocked();
  std::unique_lock<std::shared_mutex> lockUnlessStopping();
  Status scheduleRuleLocked(uint64_t rule_id, std::string_view expr);
  // A rule left "active" or was deleted: its job goes.
  void retire(uint64_t rule_id);
  void retireLocked(uint64_t rule_id);
  void activate(uint64_t rule_id, const std::string& schedule);
  // A firing of the rule's job due at `scheduled`.
  void fire(const std::shared_ptr<PatternService>& svc, uint64_t rule_id, const std::string& expr,
            const vantri::scheduler::SchedulePtr& schedule, Time scheduled);

  log::Logger logger_;
  std::shared_ptr<const vantri::scheduler::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<vantri::scheduler::CronRunner> cron_;
  bool started_ = false;
  std::vector<eventbus::Subscription> subs_;
  std::map<uint64_t, int> entries_;
  TickClaim claim_;
  std::shared_ptr<PatternService> svc_;
  std::shared_ptr<eventbus::Bus> bus_;
};

}  // namespace vantri::brennic::pattern
