/*
 * Carries a health check's newest probe result through silences, rule conditions and cooldowns to
 * stored alert events and the services that act on them. The scheduler's thread calls EvaluateAll,
 * which reduces the enabled rules to distinct checks and passes each to EvaluateHealthCheck. There
 * a matching rule goes through canFire and then event, incident, notification and healing, in that
 * order; a rule that does not match resolves its firing events and closes its incident. What one
 * pass stores as events is what canFire reads in the next, so the event is written before anything
 * acts on it.
 */
#include "products/dorvane/alert/engine.h"

#include <set>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::alert {

namespace {

// Stored as the incident's resolution note; the engine test compares the same text, so change both
// together.
constexpr const char* kAutoCloseNote = "健康检查恢复，告警自动关闭";

// The probe result as the event keeps it, keys in byte order.
JSON sourceSnapshot(const monitoring::HealthCheckResult& res, const std::string& check_name) {
  // A zero CheckedAt is written as JSON null, so a reader can tell a missing time from a real one.
  return JSON::From(Json{{"check_name", check_name},
                         {"checked_at", text::IsZero(res.CheckedAt) ? Json(nullptr) : Json(text::FormatRFC3339(res.CheckedAt))},
                         {"error_message", res.ErrorMessage},
                         {"health_check_id", res.HealthCheckID},
                         {"response_time_ms", res.ResponseTimeMs},
                         {"status", res.Status},
                         {"status_code", res.StatusCode}});
}

}  // namespace

// The metric is the left operand: metric 503, op ">=" and value 500 give true. An operator not
// listed here gives false, so a rule using it does not fire.
bool compareValue(double metric, std::string_view op, double value) {
  if (op == "<") return metric < value;
  if (op == ">") return metric > value;
  if (op == "=" || op == "==") return metric == value;
  if (op == "!=") return metric != value;
  if (op == "<=") return metric <= value;
  if (op == ">=") return metric >= value;
  return false;
}

// Decides in a fixed order: an unreadable condition is false, then a non-empty health status, then
// a threshold with an op, and last the plain status test. False does more than hold back a firing:
// EvaluateHealthCheck takes it as recovery and resolves the rule's firing events.
bool matchesCondition(const AlertRule& rule, const monitoring::HealthCheckResult& res, const log::Logger& logger) {
  if (!rule.Condition.Empty()) {
    auto cond = json::Parse(rule.Condition.Raw());
    std::string why;
    if (!cond) {
      why = ErrorText(cond.error());
    } else if (!cond->is_object()) {
      why = std::string("cannot read a JSON ") + cond->type_name() + " as a rule condition";
    }
    // Both point into `cond`, so they are good for as long as it lives. They stay null when the
    // part is absent, null or malformed.
    const Json* health = nullptr;
    const Json* threshold = nullptr;
    if (why.empty()) {
      if (auto it = cond->find("health"); it != cond->end() && !it->is_null()) {
        // A missing or null status is accepted here and read as empty text further down, which
        // hands the decision on to the threshold.
        if (!it->is_object() || (it->contains("status") && !(*it)["status"].is_string() && !(*it)["status"].is_null()))
          why = "health: expected an object with a text status";
        else
          health = &*it;
      }
      // Looked at just while no error is known, so the first message is kept:
      // {"health":"degraded"} is reported for its health part whatever its threshold holds.
      if (auto it = cond->find("threshold"); why.empty() && it != cond->end() && !it->is_null()) {
        const bool bad_op = it->is_object() && it->contains("op") && !(*it)["op"].is_string() && !(*it)["op"].is_null();
        const bool bad_value =
            it->is_object() && it->contains("value") && !(*it)["value"].is_number() && !(*it)["value"].is_null();
        if (!it->is_object() || bad_op || bad_value)
          why = "threshold: expected an object with a text op and a number value";
        else
          threshold = &*it;
      }
    }
    if (!why.empty()) {
      logger.Warn("解析规则条件失败", {{"rule_id", rule.ID}, {"error", why}});
      return false;
    }
    if (health) {
      // The null default covers a missing key, so the lookup by name happens once the key is known
      // to hold text. A non-empty status settles the answer alone, and a threshold beside it is
      // not consulted.
      const std::string status = health->value("status", Json(nullptr)).is_string() ? (*health)["status"].get<std::string>() : "";
      if (!status.empty()) return res.Status == status;
    }
    if (threshold) {
      const std::string op = threshold->value("op", Json(nullptr)).is_string() ? (*threshold)["op"].get<std::string>() : "";
      if (!op.empty()) {
        // A missing or null value counts as 0: {"op":">"} on a status code of 200 compares 200 > 0
        // and matches. A threshold without an op is passed over, and the status test at the end
        // decides.
        const double value =
            threshold->value("value", Json(nullptr)).is_number() ? (*threshold)["value"].get<double>() : 0.0;
        double metric = 0;
        if (rule.MetricSource == "status_code")
          metric = static_cast<double>(res.StatusCode);
        else if (rule.MetricSource == "response_time_ms")
          metric = static_cast<double>(res.ResponseTimeMs);
        else
          return false;
        return compareValue(metric, op, value);
      }
    }
  }
  // Anything but the exact text "healthy" matches, "degraded" included.
  return res.Status != "healthy";
}

// The services get copies of the logger before the last one is moved into `logger_`; that holds
// because members are initialized in the order the class declares them. The clock goes to the
// engine alone, so a test clock moves firing times and cooldowns but is not passed to the
// services.
RuleEngine::RuleEngine(db::Database db, std::shared_ptr<ActionExecutor> executor, log::Logger logger, Clock now)
    : Incidents(std::make_shared<IncidentManager>(db, logger)),
      Notifier(std::make_shared<alert::Notifier>(db, logger)),
      Healing(std::make_shared<SelfHealing>(db, std::move(executor), logger)),
      Silence(std::make_shared<SilenceManager>(db, logger)),
      db_(db),
      ruleRepo_(NewAlertRuleRepository(db)),
      eventRepo_(NewAlertEventRepository(db)),
      incidentRepo_(NewIncidentRepository(db)),
      monitoring_(monitoring::NewMonitoringRepos(db)),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : Clock([] { return db::detail::NowForWrite(); })) {}

std::shared_ptr<RuleEngine> NewRuleEngine(db::Database db, std::shared_ptr<ActionExecutor> executor,
                                          std::optional<log::Logger> logger) {
  return std::make_shared<RuleEngine>(std::move(db), std::move(executor), logger.value_or(log::Default()));
}

Status RuleEngine::EvaluateAll(const ctx::Context& c) const {
  VT_TRY(auto rules, ruleRepo_->ListEnabledHealthCheck(c));
  std::set<uint64_t> seen;
  for (const auto& rule : rules) {
    // The tests run left to right, so the ID is read after it is known to exist. Evaluating a
    // check covers its enabled rules at once; rules on checks 4, 4 and 7 therefore lead to two
    // evaluations, 4 and 7.
    if (!rule.HealthCheckID || *rule.HealthCheckID == 0 || !seen.insert(*rule.HealthCheckID).second) continue;
    // A failing check is logged and the pass goes on to the next one, so the returned status does
    // not report it.
    if (auto st = EvaluateHealthCheck(c, *rule.HealthCheckID); !st)
      logger_.Error(c, "评估健康检查失败", {{"health_check_id", *rule.HealthCheckID}, {"error", ErrorText(st.error())}});
  }
  return {};
}

// A rule whose latest event is still firing may not fire again, however old that event is.
// Otherwise the longer of cooldown and duration must have passed since FiredAt: with 300 and 60
// the window is 300 s, so 299 s later is refused and 300 s later is allowed.
Result<bool> RuleEngine::canFire(const ctx::Context& c, const AlertRule& rule) const {
  VT_TRY(auto latest, eventRepo_->LatestByRule(c, rule.ID));
  if (!latest) return true;
  if (latest->Status == kEventFiring) return false;
  const int64_t window = std::max(rule.CooldownSeconds, rule.DurationSeconds);
  if (window > 0 && latest->FiredAt && now_() - *latest->FiredAt < std::chrono::seconds(window)) return false;
  return true;
}

Status RuleEngine::EvaluateHealthCheck(const ctx::Context& c, uint64_t hc_id) const {
  if (hc_id == 0) return {};
  // Read once before the loop, so the check's rules are judged on the same result. No result yet
  // is a success with nothing to do.
  auto newest = monitoring_.Results->Latest(c, hc_id);
  if (!newest)
    return Fail(ierr::NewInternalServerError("读取健康检查结果失败: " + ErrorText(newest.error())));
  if (!*newest) return {};
  const monitoring::HealthCheckResult& res = **newest;
  std::string check_name;
  // The name serves the log and the event's snapshot; if it cannot be read it stays empty and
  // evaluation continues.
  if (auto check = monitoring_.Checks->GetByID(c, hc_id); check && *check) check_name = (*check)->Name;
  VT_TRY(auto rules, ruleRepo_->ListEnabledByHealthCheck(c, hc_id));
  for (const auto& rule : rules) {
    // Asked before the condition, so a silenced rule neither fires nor recovers and its events
    // stay as they are. A failed lookup is logged and treated as not silenced.
    auto silenced = Silence->IsSilenced(c, rule.ProjectID, rule.ID, rule.Severity);
    if (!silenced) {
      logger_.Warn(c, "静默判定失败", {{"rule_id", rule.ID}, {"error", ErrorText(silenced.error())}});
    } else if (*silenced) {
      logger_.Info(c, "告警被静默，跳过", {{"rule_id", rule.ID}, {"check", check_name}});
      continue;
    }
    if (matchesCondition(rule, res, logger_)) {
      // Asked after the condition has matched, so a cooldown delays a new firing but not a
      // recovery.
      auto may = canFire(c, rule);
      if (!may) {
        logger_.Error(c, "防抖校验失败", {{"rule_id", rule.ID}, {"error", ErrorText(may.error())}});
        continue;
      }
      if (!*may) {
        logger_.Debug(c, "规则处于冷却/防抖期，跳过", {{"rule_id", rule.ID}});
        continue;
      }
      AlertEvent ev;
      ev.RuleID = rule.ID;
      ev.Severity = rule.Severity;
      ev.Status = kEventFiring;
      ev.Source = sourceSnapshot(res, check_name);
      ev.FiredAt = now_();
      // Must precede the calls below: the incident is tied to `ev.ID`, and the stored firing event
      // is what makes canFire refuse the next pass.
      VT_CHECK(eventRepo_->Create(c, ev));
      logger_.Warn(c, "告警规则触发",
                   {{"rule_id", rule.ID}, {"rule", rule.Name}, {"severity", rule.Severity}, {"check", check_name},
                    {"status", res.Status}});
      auto inc = Incidents->OpenIncident(c, rule.ID, ev.ID, rule.Severity);
      // Without an incident the notification still goes out, but healing is left out because it
      // needs the incident's ID.
      if (!inc) logger_.Error(c, "打开事件单失败", {{"rule_id", rule.ID}, {"error", ErrorText(inc.error())}});
      if (auto sent = Notifier->Notify(c, ev); !sent)
        logger_.Error(c, "告警通知失败", {{"rule_id", rule.ID}, {"error", ErrorText(sent.error())}});
      if (inc) {
        if (auto healed = Healing->MaybeHeal(c, inc->ID, ev); !healed)
          logger_.Error(c, "自愈联动失败", {{"incident_id", inc->ID}, {"error", ErrorText(healed.error())}});
      }
      // Keeps a rule that has just fired from running into the recovery code below, which would
      // resolve its new event.
      continue;
    }
    auto resolved = eventRepo_->ResolveFiringByRule(c, rule.ID, now_());
    if (!resolved) {
      logger_.Error(c, "恢复告警事件失败", {{"rule_id", rule.ID}, {"error", ErrorText(resolved.error())}});
      continue;
    }
    // Zero means the rule was not firing, so its incident is left alone; the close follows the
    // pass that actually resolved something.
    if (*resolved == 0) continue;
    logger_.Info(c, "告警恢复", {{"rule_id", rule.ID}, {"rule", rule.Name}, {"resolved", *resolved}});
    autoCloseIncident(c, rule.ID);
  }
  return {};
}

void RuleEngine::autoCloseIncident(const ctx::Context& c, uint64_t rule_id) const {
  auto open = incidentRepo_->FindOpenByRule(c, rule_id);
  if (!open) {
    logger_.Error(c, "查找事件单失败", {{"rule_id", rule_id}, {"error", ErrorText(open.error())}});
    return;
  }
  if (!*open) return;
  if (auto done = Incidents->Resolve(c, (*open)->ID, kAutoCloseNote); !done)
    logger_.Error(c, "自动关闭事件单失败", {{"incident_id", (*open)->ID}, {"error", ErrorText(done.error())}});
}

// ---- the loop

Scheduler::Scheduler(std::shared_ptr<RuleEngine> engine, std::chrono::milliseconds interval, log::Logger logger)
    : engine_(std::move(engine)), interval_(interval), logger_(std::move(logger)) {}

// Joins the loop before the members it uses are destroyed.
Scheduler::~Scheduler() { Stop(); }

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<RuleEngine> engine, std::chrono::milliseconds interval,
                                        std::optional<log::Logger> logger) {
  return std::make_shared<Scheduler>(std::move(engine), interval, logger.value_or(log::Default()));
}

// `started_` is not reset by Stop, so a stopped scheduler cannot be started again. A zero or
// negative interval keeps the one given to the constructor.
void Scheduler::Start(const ctx::Context& c, std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  if (started_ || !engine_) return;
  started_ = true;
  if (interval.count() > 0) interval_ = interval;
  loop_ = std::jthread([this, c](std::stop_token stop) { run(c, stop); });
}

// The thread is moved out under the lock and joined outside it, so the lock is not held while a
// pass finishes. A second call finds nothing to join and returns.
void Scheduler::Stop() {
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

void Scheduler::run(ctx::Context c, std::stop_token stop) {
  // The loop's context ends it too.
  std::stop_source ended;
  // Merges the two ways to stop into one token for the wait below. `ended` is declared first so
  // that it outlives both callbacks; a context that has already ended triggers its callback at
  // once.
  std::stop_callback on_ctx(c.StopToken(), [&] { ended.request_stop(); });
  std::stop_callback on_stop(stop, [&] { ended.request_stop(); });
  const std::stop_token done = ended.get_token();
  std::mutex wait_mu;
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock lock(wait_mu);
      // The predicate is false throughout, so a stray wakeup goes back to waiting, and the wait
      // ends at the deadline or on a stop. `wait_mu` guards no data; the wait merely needs a lock.
      cv_.wait_until(lock, done, next, [] { return false; });
    }
    if (done.stop_requested()) return;
    // Each pass runs to its end: a never-ending context of its own.
    if (!gate_ || gate_()) {
      if (auto st = engine_->EvaluateAll(ctx::Background()); !st)
        logger_.Error("告警调度评估失败", {{"error", ErrorText(st.error())}});
    }
    // Ticks missed during a long pass are not made up.
    const auto now = std::chrono::steady_clock::now();
    // Counted from the last deadline, not from the end of the pass, so the pace does not drift.
    // With 15 s and a deadline at 15, a pass ending at 20 is followed by one at 30; if it ends at
    // 50, the next is due at 65.
    next += interval_;
    if (next <= now) next = now + interval_;
  }
}

}  // namespace vantri::dorvane::alert
