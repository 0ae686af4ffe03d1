// The rule engine turns the newest result of each watched health check into
// alert events: a rule whose condition holds fires (once per firing, after
// its cooldown), opens or joins an incident, notifies its channels and
// offers the incident to self-healing; a rule whose condition no longer
// holds resolves its events and closes its incident. The scheduler runs
// EvaluateAll every 15 s on a thread of its own until it is stopped.
//
//   auto engine = alert::NewRuleEngine(db, executor);
//   auto sched = alert::NewScheduler(engine, std::chrono::seconds(15));
//   sched->Start(ctx::Background(), {});     // first pass one interval later
//   ...
//   sched->Stop();                           // waits for a running pass
//
// The engine keeps no state between passes: a rule's state is its events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/dorvane/alert/healing.h"
#include "products/dorvane/alert/incidents.h"
#include "products/dorvane/alert/notifier.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/alert/repository.h"
#include "products/dorvane/monitoring/repository.h"

namespace vantri::dorvane::alert {

// The condition of a rule against a result: "health.status" equal, else a
// "threshold" on the rule's metric source ("status_code",
// "response_time_ms"), else any status but "healthy".
bool matchesCondition(const AlertRule& rule, const monitoring::HealthCheckResult& res, const log::Logger& logger);
bool compareValue(double metric, std::string_view op, double value);

class RuleEngine {
 public:
  RuleEngine(db::Database db, std::shared_ptr<ActionExecutor> executor, log::Logger logger, Clock now = nullptr);

  Status EvaluateAll(const ctx::Context& c) const;
  Status EvaluateHealthCheck(const ctx::Context& c, uint64_t health_check_id) const;
  Result<bool> canFire(const ctx::Context& c, const AlertRule& rule) const;

  // The four services that act on a firing; the server hands them to the
  // alert routes.
  std::shared_ptr<alert::IncidentManager> Incidents;
  std::shared_ptr<alert::Notifier> Notifier;
  std::shared_ptr<alert::SelfHealing> Healing;
  std::shared_ptr<alert::SilenceManager> Silence;

 private:
  void autoCloseIncident(const ctx::Context& c, uint64_t rule_id) const;

  db::Database db_;
  std::shared_ptr<AlertRuleRepository> ruleRepo_;
  std::shared_ptr<AlertEventRepository> eventRepo_;
  std::shared_ptr<IncidentRepository> incidentRepo_;
  monitoring::MonitoringRepos monitoring_;
  log::Logger logger_;
  Clock now_;
};

std::shared_ptr<RuleEngine> NewRuleEngine(db::Database db, std::shared_ptr<ActionExecutor> executor,
                                          std::optional<log::Logger> logger = std::nullopt);

class Scheduler {
 public:
  Scheduler(std::shared_ptr<RuleEngine> engine, std::chrono::milliseconds interval, log::Logger logger);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop once (later calls do nothing); a positive interval
  // replaces the stored one. The loop ends when c ends or Stop is called.
  void Start(const ctx::Context& c, std::chrono::milliseconds interval);
  // Asked before each pass; a pass runs only when it answers true (one
  // process of several on one database). Set before Start.
  void SetGate(std::function<bool()> gate) { gate_ = std::move(gate); }
  // Raises the stop signal and waits for the loop to end.
  void Stop();

 private:
  void run(ctx::Context c, std::stop_token stop);

  std::shared_ptr<RuleEngine> engine_;
  std::chrono::milliseconds interval_;
  std::function<bool()> gate_;
  log::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  std::jthread loop_;
};

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<RuleEngine> engine, std::chrono::milliseconds interval,
                                        std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::dorvane::alert
