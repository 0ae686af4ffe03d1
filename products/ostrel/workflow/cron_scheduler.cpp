/*
 * Fires published workflows on their cron expressions through one of two runners. Until a database
 * is attached, jobs live in a local in-memory runner; the first successful Reload with a database
 * switches to the platform scheduler for good. Both lead to fire, which logs and calls the run
 * function. The mutex guards the choice of runner, the started flag and the registrations. Start
 * and Reload may come in either order.
 */
#include "products/ostrel/workflow/cron_scheduler.h"

#include <ctime>

#include "platform/scheduler/cron.h"
#include "platform/text/text.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/store.h"

namespace vantri::ostrel::workflow {

using namespace std::chrono_literals;

// An empty id gives the bare prefix "workflow:", which attach uses to follow these jobs and to cut
// the id out of a job name.
std::string CronJobName(const std::string& workflow_id) { return "workflow:" + workflow_id; }

std::string LocalRFC3339(Time t) { return text::FormatLocalRFC3339(t); }

namespace {

// The fallback runner's forms: a descriptor, or five fields.
Result<scheduler::SchedulePtr> parseFallback(const std::string& expr) {
  if (expr.starts_with("@")) return scheduler::ParseDescriptor(expr);
  return scheduler::ParseFields(expr, 5);
}

}  // namespace

CronScheduler::CronScheduler(log::Logger logger, CronRunFunc run, std::shared_ptr<const scheduler::Clock> clock,
                             std::string product)
    : logger_(std::move(logger)), run_(std::move(run)),
      clock_(clock ? std::move(clock) : scheduler::SystemClock()), product_(std::move(product)),
      fallback_(std::make_unique<scheduler::CronRunner>(clock_)) {}

CronScheduler::~CronScheduler() { Stop(); }

void CronScheduler::fire(const ctx::Context& c, const std::string& workflow_id, const std::string& expr,
                         const std::string& run_id) const {
  log::Attrs attrs{{"workflow_id", workflow_id}, {"cron", expr}};
  if (!run_id.empty()) attrs.push_back({"run_id", run_id});
  logger_.Info("cron 触发工作流执行", std::move(attrs));
  // Without a run function the trigger is only logged.
  if (!run_) return;
  Json data{{"triggered_at", LocalRFC3339(clock_->Now())}, {"cron", expr}};
  run_(c, workflow_id, data);
}

scheduler::JobFunc CronScheduler::cronJob(const std::string& workflow_id, const std::string& expr) const {
  // The job holds this, so the scheduler must outlive its jobs; id and expression are copied. It
  // reports success whenever fire returns, whatever became of the workflow.
  return [this, workflow_id, expr](const ctx::Context& c, const std::string& run_id) -> Status {
    fire(c, workflow_id, expr, run_id);
    return {};
  };
}

void CronScheduler::SetRegistry(std::shared_ptr<const instance::Registry> registry) {
  std::lock_guard lock(mu_);
  // Kept even when there is no platform scheduler yet, so that attach can pass it on later.
  registry_ = registry;
  if (platform_) platform_->SetRegistry(std::move(registry));
}

void CronScheduler::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  if (platform_) {
    platform_->Start();
    logger_.Info("工作流 cron 调度器已启动（统一调度器）");
  } else {
    fallback_->Start();
    logger_.Info("工作流 cron 调度器已启动（fallback 本地 cron runner）");
  }
}

void CronScheduler::Stop() {
  std::lock_guard lock(mu_);
  started_ = false;
  // Waits are bounded, 5 s here and 1 s for the local runner, and happen under the lock, so other
  // calls may block that long.
  if (platform_) platform_->Stop(ctx::Background().WithTimeout(5s));
  fallback_->Stop();
  (void)fallback_->WaitIdle(ctx::Background().WithTimeout(1s));
  for (const auto& [id, entry] : entries_) fallback_->Remove(entry);
  entries_.clear();
  names_.clear();
  logger_.Info("工作流 cron 调度器已停止");
}

Status CronScheduler::attach(const db::Database& db) {
  std::lock_guard lock(mu_);
  if (platform_) return {};
  // Migration comes before any change of state: if it fails, the local runner keeps working and a
  // later Reload can try again.
  VT_CHECK(scheduler::AutoMigrate(ctx::Background(), db));
  auto sched = scheduler::New(db, product_, logger_, clock_);
  if (registry_) sched->SetRegistry(registry_);
  // Triggers that other instances publish from now on fire here too.
  sched->Follow(CronJobName(""), [this, db](const std::string& name) -> scheduler::JobFunc {
    // "workflow:42" gives the id "42". The definition is read afresh, and an empty job is returned
    // if it is gone, unpublished or no longer on cron.
    auto def = Store(db).GetDefinition(ctx::Background(), name.substr(CronJobName("").size()));
    if (!def || !*def || (*def)->Status != "published") return {};
    auto trigger = ParseTriggerConfig((*def)->TriggerConfigJSON);
    if (!trigger || !trigger->isCronTrigger()) return {};
    return cronJob((*def)->ID, trigger->Cron);
  });
  // The local runner is stopped before the switch, otherwise a workflow could fire from both.
  fallback_->Stop();
  (void)fallback_->WaitIdle(ctx::Background().WithTimeout(1s));
  for (const auto& [id, entry] : entries_) fallback_->Remove(entry);
  entries_.clear();
  platform_ = std::move(sched);
  // Start may have been called earlier, when only the local runner existed.
  if (started_) platform_->Start();
  logger_.Info("工作流 cron 触发已接入平台统一调度器");
  return {};
}

Status CronScheduler::Reload(const ctx::Context& c, const db::Database* db) {
  if (!db) return {};
  VT_CHECK(attach(*db));
  Store store(*db);
  VT_TRY(auto published, store.ListPublished(c));
  for (const auto& def : published) {
    auto trigger = ParseTriggerConfig(def.TriggerConfigJSON);
    // One unreadable trigger is logged and skipped, so it does not keep the remaining workflows
    // from being registered.
    if (!trigger) {
      logger_.Warn("工作流触发器配置解析失败，跳过", {{"workflow_id", def.ID}, {"error", ErrorText(trigger.error())}});
      continue;
    }
    if (!trigger->isCronTrigger()) continue;
    if (auto st = Register(&def); !st)
      logger_.Warn("工作流 cron 注册失败", {{"workflow_id", def.ID}, {"error", ErrorText(st.error())}});
  }
  size_t count;
  {
    // The lock is taken only for the count, since attach and Register lock the mutex themselves.
    std::lock_guard lock(mu_);
    count = names_.size();
  }
  logger_.Info("工作流 cron 触发重载完成", {{"count", count}});
  return {};
}

Status CronScheduler::Register(const model::WorkflowDefinition* def) {
  if (!def || def->Status != "published") return {};
  VT_TRY(auto trigger, ParseTriggerConfig(def->TriggerConfigJSON));
  if (!trigger.isCronTrigger()) return {};
  const std::string id = def->ID;
  const std::string expr = trigger.Cron;

  std::lock_guard lock(mu_);
  if (platform_) {
    VT_CHECK(platform_->Register(CronJobName(id), expr, cronJob(id, expr)));
    names_.insert(id);
    logger_.Info("工作流 cron 触发已注册（统一调度器）", {{"workflow_id", id}, {"cron", expr}});
    return {};
  }
  // Registering an id again replaces its entry; without the removal the old schedule would keep
  // firing next to the new one.
  if (auto it = entries_.find(id); it != entries_.end()) {
    fallback_->Remove(it->second);
    entries_.erase(it);
  }
  VT_TRY(auto sched, parseFallback(expr));
  // The local runner has no run id, so an empty one is passed and fire leaves it out of the log.
  entries_[id] = fallback_->Add(std::move(sched), [this, id, expr] { fire(ctx::Background(), id, expr, ""); });
  names_.insert(id);
  logger_.Info("工作流 cron 触发已注册（fallback 本地 cron runner）", {{"workflow_id", id}, {"cron", expr}});
  return {};
}

void CronScheduler::Unregister(const std::string& workflow_id) {
  std::lock_guard lock(mu_);
  if (platform_) (void)platform_->Unregister(CronJobName(workflow_id));
  if (auto it = entries_.find(workflow_id); it != entries_.end()) {
    fallback_->Remove(it->second);
    entries_.erase(it);
  }
  names_.erase(workflow_id);
  logger_.Info("工作流 cron 触发已反注册", {{"workflow_id", workflow_id}});
}

std::vector<std::string> CronScheduler::Entries() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

std::shared_ptr<scheduler::Scheduler> CronScheduler::Platform() const {
  // Null until a Reload has attached a database.
  std::lock_guard lock(mu_);
  return platform_;
}

}  // namespace vantri::ostrel::workflow
