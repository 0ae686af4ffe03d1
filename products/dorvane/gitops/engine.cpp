/*
 * Runs GitOps syncs and rollbacks and keeps the cron jobs that start syncs. Sync checks the target
 * and its repository, opens a "running" history entry, snapshots and parses the folder, then
 * registers each declaration and, by policy, activates it. Rollback walks the items of an earlier
 * entry in the same manner. Once an entry is open, error returns pass through failSync or
 * failRollback, so the entry is closed as failed and handed back with the error. StartScheduler
 * has to come before reloads have an effect; the jobs it registers come back into Sync through a
 * weak pointer. schedMu_ covers the scheduler and its entries, gateMu_ just the gate pointer.
 */
#include "products/dorvane/gitops/engine.h"

#include <set>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/gitops/discovery.h"

namespace vantri::dorvane::gitops {

namespace {

// Statuses of the items in a history summary: a sync writes the first two, a rollback the third.
// Sync also branches on kItemCreated to decide about activation, so it is more than a label.
constexpr const char* kItemCreated = "created";
constexpr const char* kItemReused = "reused";
constexpr const char* kItemRolledBack = "rolled_back";
// SyncJobName builds names with this prefix, Follow subscribes to it and the reload picks stored
// jobs by it. Jobs stored under another prefix would no longer be found by the reload, so a change
// here leaves them behind.
constexpr std::string_view kSyncJobPrefix = "gitops:sync:";

Time now() { return db::detail::NowForWrite(); }

// A failure text about one declaration: `format` takes the quoted name,
// then the error's text.
std::string about(std::string_view format, const std::string& name, const Error& err) {
  // The text is known at run time only, so the compiler cannot check its placeholders: one that
  // asks for a third argument throws when the failure is being reported.
  return fmt::format(fmt::runtime(format), text::Quote(name), ErrorText(err));
}

bool hasCode(const Error& err, std::string_view code) {
  auto q = ierr::AsQuendel(err);
  return q && q->Code == code;
}

}  // namespace

Result<scheduler::SchedulePtr> ParseCron(std::string_view expr) {
  const std::string_view s = text::TrimSpace(expr);
  if (s.starts_with("@")) return scheduler::ParseDescriptor(s);
  return scheduler::ParseFields(s, 5);
}

SyncEngine::SyncEngine(std::shared_ptr<hub::DesiredStateService> ds_svc,
                       std::shared_ptr<hub::DesiredStateRepository> ds_repo,
                       std::shared_ptr<GitRepositoryRepository> repo_repo,
                       std::shared_ptr<SyncTargetRepository> target_repo,
                       std::shared_ptr<SyncHistoryRepository> history_repo,
                       std::shared_ptr<SecurityGateEvaluator> gate, log::Logger logger, SyncEngineOptions options)
    : dsSvc_(std::move(ds_svc)),
      dsRepo_(std::move(ds_repo)),
      repoRepo_(std::move(repo_repo)),
      targetRepo_(std::move(target_repo)),
      historyRepo_(std::move(history_repo)),
      securityGate_(std::move(gate)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

// The scheduler stops firing with its last owner; a job that outlives the
// engine finds it gone and does nothing.
SyncEngine::~SyncEngine() = default;

// Swaps the pointer and nothing else: a run that has already taken its copy through gate() is
// judged by the old gate to its end, and the next run sees the new one.
void SyncEngine::SetSecurityGate(std::shared_ptr<SecurityGateEvaluator> gate) {
  std::lock_guard lock(gateMu_);
  securityGate_ = std::move(gate);
}

// Returns an owning copy, so the gate outlives a replacement made while a run still uses it, and
// the lock is not held during an evaluation.
std::shared_ptr<SecurityGateEvaluator> SyncEngine::gate() const {
  std::lock_guard lock(gateMu_);
  return securityGate_;
}

// Called before h is moved into the failure routine, so that both the stored and the returned
// entry carry the items. The background context lets the write go through after the caller's
// context has ended, and a failed write is just logged because the gate's refusal has to remain
// the result. With no items the summary stays empty, and Rollback later refuses such an entry.
void SyncEngine::backfillSummary(SyncHistory& h, const std::vector<OperationSummaryItem>& items) const {
  if (items.empty()) return;
  h.OperationSummary = SummaryJSON(items);
  if (auto st = historyRepo_->UpdateOperationSummary(ctx::Background(), h.ID, h.OperationSummary); !st)
    logger_.Error("失败历史回填已处理声明汇总失败", {{"history_id", h.ID}, {"error", ErrorText(st.error())}});
}

// The entry is stored before any work starts. The ID that the later updates address is not set
// here but comes from Create, which takes h by reference.
Result<SyncHistory> SyncEngine::startRun(const ctx::Context& c, uint64_t target_id, const std::string& trigger_type,
                                         const std::string& triggered_by) const {
  SyncHistory h;
  h.SyncTargetID = target_id;
  h.TriggerType = trigger_type;
  h.Status = kRunRunning;
  h.TriggeredBy = triggered_by;
  h.StartedAt = now();
  VT_CHECK(historyRepo_->Create(c, h));
  return h;
}

// Touches the copy in memory, not the database, and so belongs after Complete has succeeded.
// FinishedAt is taken from the clock here rather than read back.
void SyncEngine::completed(SyncHistory& h, const JSON& summary, const std::string& commit_sha,
                           const std::string& commit_msg) {
  h.Status = kRunSuccess;
  h.OperationSummary = summary;
  h.GitCommitSHA = commit_sha;
  h.GitCommitMsg = commit_msg;
  h.FinishedAt = now();
}

// Closes the entry in two writes, status with text and then the finishing time, both under the
// background context so that a cancelled caller does not leave it "running". If a write fails,
// that is logged and the next step still runs: the caller gets the error of the run, not that of
// the bookkeeping.
SyncRun SyncEngine::failRun(SyncHistory h, const std::string& text, const Error& cause, const FailureLog& log) const {
  const auto bg = ctx::Background();
  h.Status = kRunFailed;
  h.Error = text;
  if (auto st = historyRepo_->UpdateStatus(bg, h.ID, kRunFailed, text); !st)
    logger_.Error(log.status, {{"history_id", h.ID}, {"error", ErrorText(st.error())}});
  // Set before the call below, which dereferences it; stored and returned entry thus share one
  // moment.
  h.FinishedAt = now();
  if (auto st = historyRepo_->MarkFinished(bg, h.ID, *h.FinishedAt); !st)
    logger_.Error(log.finish, {{"history_id", h.ID}, {"error", ErrorText(st.error())}});
  if (log.run) logger_.Error(log.run, {{"target_id", h.SyncTargetID}, {"error", text}});
  // A coded cause (a refusal of the gate, a folder over its budget) keeps
  // its code and status; anything else is a failed run.
  auto q = cause ? ierr::AsQuendel(cause) : nullptr;
  // For example, a gate refusal coded 403 stays 403 with `text` as its detail, while a null or
  // uncoded cause becomes an internal error.
  Error err = q ? access::Coded(q->Code, q->Status, text, cause) : access::Internal(text);
  return {std::move(h), std::move(err)};
}

// Most callers pass no cause and so end in an internal error; a gate refusal and a snapshot over
// its budget pass theirs to keep the status.
SyncRun SyncEngine::failSync(SyncHistory h, const std::string& text, const Error& cause) const {
  return failRun(std::move(h), text, cause, {"GitOps 失败历史落库失败", "GitOps 失败历史标记结束失败", "GitOps 同步失败"});
}

SyncRun SyncEngine::failRollback(SyncHistory h, const std::string& text, const Error& cause) const {
  return failRun(std::move(h), text, cause, {"GitOps 回滚失败历史落库失败", "GitOps 回滚失败历史标记结束失败", nullptr});
}

// Target and repository must exist and be active, and these checks come before startRun so that a
// refused request leaves no trace in the history.
SyncRun SyncEngine::Sync(const ctx::Context& c, uint64_t target_id, const std::string& trigger_type,
                         const std::string& triggered_by) const {
  auto target = targetRepo_->GetByID(c, target_id);
  if (!target) return {.Err = target.error()};
  if (!*target) return {.Err = access::NotFound(fmt::format("sync target {} not found", target_id))};
  // Refers into `target`, which lives to the end of the method. The run works with this one
  // reading: a policy changed meanwhile takes effect in the next sync.
  const SyncTarget& t = **target;
  if (t.Status != kStatusActive)
    return {.Err = access::InvalidRequest(
                fmt::format("sync target {} 状态非 active（当前 {}），拒绝同步", t.ID, t.Status))};
  auto repo = repoRepo_->GetByID(c, t.GitRepoID);
  if (!repo) return {.Err = repo.error()};
  if (!*repo) return {.Err = access::NotFound(fmt::format("git repository {} not found", t.GitRepoID))};
  const GitRepository& r = **repo;
  if (r.Status != kStatusActive)
    return {.Err = access::InvalidRequest(
                fmt::format("git repository {} 状态非 active（当前 {}），拒绝同步", r.ID, r.Status))};

  // From here on an early return has to go through failSync, or the entry would stay "running".
  auto started = startRun(c, t.ID, trigger_type, triggered_by);
  if (!started) return {.Err = started.error()};
  SyncHistory h = std::move(*started);

  // Only what discovery reads keeps its content.
  const std::string prefix = normalizeRelPrefix(t.GitPath);
  auto files = LocalRepo{.Path = r.URL,
                         .MaxBytes = options_.SnapshotMaxBytes,
                         .KeepContent = [&prefix](std::string_view path) { return MayDeclare(path, prefix); }}
                   .Snapshot(c);
  if (!files) {
    // A folder over its budget answers as the refusal it is (400).
    const Error& e = files.error();
    return failSync(std::move(h), "仓库快照失败: " + ErrorText(e), IsSnapshotTooLarge(e) ? e : nullptr);
  }
  // Derived from the snapshot, so it must be computed before the files are cleared below.
  const std::string commit = SimulateCommitSHA(*files);
  const std::string message = CommitMsg();
  auto decls = ParseManifests(*files, t.GitPath);
  // Frees the file contents before the loop, whose database calls may take long. The declarations
  // are used after this and therefore have to own their strings.
  files->clear();
  if (!decls) return failSync(std::move(h), "解析期望状态声明失败: " + ErrorText(decls.error()));

  // One copy for the whole run: its declarations are judged by the same gate even if
  // SetSecurityGate is called halfway.
  const auto gate_now = gate();
  std::vector<OperationSummaryItem> items;
  for (const auto& d : *decls) {
    auto yaml = dsSvc_->MarshalDeclaration(&d);
    if (!yaml) return failSync(std::move(h), "编组声明失败 " + d.Name + ": " + ErrorText(yaml.error()));
    uint64_t ds_id = 0;
    std::string item_status;
    // Creation is tried first and a name conflict is read as "already there". Looking the name up
    // beforehand would leave a gap in which another run could take it.
    if (auto created = dsSvc_->Create(c, *yaml, triggered_by)) {
      ds_id = *created;
      item_status = kItemCreated;
    } else if (hasCode(created.error(), "DESIRED_STATE_CONFLICT")) {
      auto same = dsRepo_->GetByName(c, d.Name);
      if (!same) return failSync(std::move(h), "查询同名期望状态失败 " + d.Name + ": " + ErrorText(same.error()));
      // The state that caused the conflict can be gone by the time it is read. Failing here keeps
      // an item with ID 0 out of the summary, where a rollback would later pick it up.
      if (!*same) return failSync(std::move(h), "同名期望状态冲突但查询为空 " + d.Name);
      ds_id = (*same)->ID;
      item_status = kItemReused;
    } else {
      return failSync(std::move(h), about("登记期望状态 {} 失败: {}", d.Name, created.error()));
    }

    // Under the other policies the state is registered and stays as it is.
    if (t.SyncPolicy == kPolicyAuto) {
      bool activate = item_status == kItemCreated;
      if (!activate) {
        // A reused state is activated just when it is still a draft, such as one that waited for
        // approval in an earlier sync. An active one is left alone and not judged again. If this
        // read fails, the state counts as no draft.
        auto again = dsRepo_->GetByName(c, d.Name);
        activate = again && *again && (*again)->Status == hub::kStatusDraft;
      }
      if (activate) {
        // Approval is read from the stored state, because the declaration does not tell whether
        // approval was asked for. An empty status or an approved one goes on to the gate; with any
        // other the item is still recorded, and a later sync finds the draft and tries again.
        auto state = dsRepo_->GetByID(c, ds_id);
        if (!state) return failSync(std::move(h), about("查询期望状态 {} 审批状态失败: {}", d.Name, state.error()));
        const std::string approval = *state ? (*state)->ApprovalStatus : "";
        if (!*state || approval.empty() || approval == hub::kApprovalApproved) {
          if (gate_now) {
            // Asked before Activate, so a refused state stays a draft. Items activated earlier in
            // this run stay active, which is why they are backfilled into the entry.
            if (auto allowed = gate_now->EvaluateDeployment(c, t.ProjectID, d); !allowed) {
              backfillSummary(h, items);
              return failSync(std::move(h), about("安全门禁拒绝激活期望状态 {}: {}", d.Name, allowed.error()),
                              allowed.error());
            }
          }
          if (auto st = dsSvc_->Activate(c, ds_id); !st)
            return failSync(std::move(h), about("激活期望状态 {} 失败: {}", d.Name, st.error()));
        } else {
          logger_.Info("期望状态待审批，暂不激活（等待审批通过后生效）", {{"name", d.Name}, {"approval_status", approval}});
        }
      }
    }
    // Added once the declaration is through, so a backfilled summary never names the refused one.
    items.push_back({.Name = d.Name, .App = d.App, .Version = d.Version, .DesiredStateID = ds_id, .Status = item_status});
  }

  const JSON summary = SummaryJSON(items);
  // The stored entry is completed before the repository's sync time is written. Should that second
  // write fail, failSync sets the entry to failed again.
  if (auto st = historyRepo_->Complete(c, h.ID, summary, commit, message); !st)
    return failSync(std::move(h), "回写同步历史失败: " + ErrorText(st.error()));
  if (auto st = repoRepo_->UpdateLastSyncAt(c, r.ID, now()); !st)
    return failSync(std::move(h), "刷新仓库同步时间失败: " + ErrorText(st.error()));
  // Comes after both writes, so that a failure above does not return an entry with the fields of a
  // success.
  completed(h, summary, commit, message);
  logger_.Info("GitOps 同步成功",
               {{"target_id", t.ID}, {"declarations", static_cast<int64_t>(items.size())}, {"commit", commit}});
  return {.History = std::move(h)};
}

// Takes its work from the summary of the given entry, not from the repository folder, which may
// have changed or gone since. That entry stays unchanged; the rollback writes one of its own for
// the same target.
SyncRun SyncEngine::Rollback(const ctx::Context& c, uint64_t history_id, const std::string& triggered_by) const {
  auto found = historyRepo_->GetByID(c, history_id);
  if (!found) return {.Err = found.error()};
  if (!*found) return {.Err = access::NotFound(fmt::format("sync history {} not found", history_id))};
  const SyncHistory& base = **found;
  auto items = ParseSummary(base.OperationSummary);
  if (!items) return {.Err = access::InvalidRequest("解析历史 OperationSummary 失败: " + ErrorText(items.error()))};
  if (items->empty())
    return {.Err = access::InvalidRequest(fmt::format(
                "sync history {} 无声明汇总（OperationSummary 为空，最近一次同步可能失败），无可回滚声明", history_id))};
  // The gate judges the copies for the target's project.
  const auto gate_now = gate();
  uint64_t project_id = 0;
  // The target is needed just for its project, which only the gate asks for; without a gate it is
  // not looked up.
  if (gate_now) {
    auto target = targetRepo_->GetByID(c, base.SyncTargetID);
    if (!target) return {.Err = target.error()};
    if (!*target) return {.Err = access::NotFound(fmt::format("sync target {} not found", base.SyncTargetID))};
    project_id = (*target)->ProjectID;
  }

  auto started = startRun(c, base.SyncTargetID, kTriggerRollback, triggered_by);
  if (!started) return {.Err = started.error()};
  SyncHistory h = std::move(*started);

  std::vector<OperationSummaryItem> done;
  for (const auto& item : *items) {
    // Judged before the copy is registered: a refused item leaves the
    // current desired state as it is.
    if (gate_now) {
      auto state = dsRepo_->GetByID(c, item.DesiredStateID);
      if (!state) return failRollback(std::move(h), about("回滚声明 {} 失败: {}", item.Name, state.error()));
      if (*state) {
        // The gate sees the declaration as stored with the recorded state, since that is what the
        // copy will bring back.
        auto decl = hub::DeclarationFromJson((*state)->Declaration.Value());
        if (!decl) return failRollback(std::move(h), about("回滚声明 {} 失败: {}", item.Name, decl.error()));
        if (auto allowed = gate_now->EvaluateDeployment(c, project_id, *decl); !allowed) {
          // `done` holds the copies that are active already. With items one and two and a refusal
          // of two, the failed entry lists one as rolled back.
          backfillSummary(h, done);
          return failRollback(std::move(h), about("安全门禁拒绝激活回滚声明 {}: {}", item.Name, allowed.error()),
                              allowed.error());
        }
      }
    }
    // Yields the ID of a new state; that copy, not the recorded state, is activated and recorded.
    auto copy = dsSvc_->Rollback(c, item.DesiredStateID, item.DesiredStateID, triggered_by);
    if (!copy) return failRollback(std::move(h), about("回滚声明 {} 失败: {}", item.Name, copy.error()));
    if (auto st = dsSvc_->Activate(c, *copy); !st)
      return failRollback(std::move(h), about("激活回滚声明 {} 失败: {}", item.Name, st.error()));
    // Keeps the item's original name but points to the copy, so this entry can itself be the base
    // of a later rollback.
    done.push_back(
        {.Name = item.Name, .App = item.App, .Version = item.Version, .DesiredStateID = *copy, .Status = kItemRolledBack});
  }

  const JSON summary = SummaryJSON(done);
  // Carries over the commit of the base entry, as the restored states came from that one and no
  // new snapshot was taken.
  if (auto st = historyRepo_->Complete(c, h.ID, summary, base.GitCommitSHA, base.GitCommitMsg); !st)
    return failRollback(std::move(h), "回写回滚历史失败: " + ErrorText(st.error()));
  completed(h, summary, base.GitCommitSHA, base.GitCommitMsg);
  logger_.Info("GitOps 回滚成功", {{"history_id", history_id}, {"declarations", static_cast<int64_t>(done.size())}});
  return {.History = std::move(h)};
}

// Target 42 gives "gitops:sync:42". Each ID has exactly one spelling, which lets the parsing side
// build the name again and compare.
std::string SyncJobName(uint64_t target_id) { return std::string(kSyncJobPrefix) + std::to_string(target_id); }

// The first call installs the scheduler and the follow callback; a repeated call skips both,
// registers the targets again and starts the scheduler once more.
std::shared_ptr<scheduler::Scheduler> SyncEngine::StartScheduler(const ctx::Context& c) {
  std::lock_guard lock(schedMu_);
  if (!sched_) {
    if (!options_.Scheduler) {
      logger_.Warn("未配置调度器，scheduled 同步目标不会按 cron 同步");
      return nullptr;
    }
    sched_ = options_.Scheduler;
    schedEntries_.clear();
    // Targets that other instances schedule from now on are synced here too.
    std::weak_ptr<const SyncEngine> weak = weak_from_this();
    // The engine owns the scheduler, so a shared pointer in this callback would tie the two into a
    // cycle and neither would be freed. Once the engine is gone the answer is an empty function.
    sched_->Follow(std::string(kSyncJobPrefix), [weak](const std::string& name) -> scheduler::JobFunc {
      auto self = weak.lock();
      return self ? self->followJob(name) : scheduler::JobFunc();
    });
  }
  registerScheduledLocked(c);
  sched_->Start();
  return sched_;
}

// The lock keeps two reloads from interleaving, as each one reads, clears and refills
// schedEntries_.
void SyncEngine::ReloadScheduledTargets(const ctx::Context& c) {
  std::lock_guard lock(schedMu_);
  if (!sched_) return;
  registerScheduledLocked(c);
}

// Lists what registerScheduledLocked registered successfully. Jobs taken up through followJob are
// not entered in schedEntries_ and do not appear here.
std::vector<uint64_t> SyncEngine::ScheduledTargets() const {
  std::lock_guard lock(schedMu_);
  std::vector<uint64_t> out;
  for (const auto& [id, cron] : schedEntries_) out.push_back(id);
  return out;
}

scheduler::JobFunc SyncEngine::syncJob(uint64_t target_id) const {
  // A job keeps the engine alive while it runs, never past it.
  std::weak_ptr<const SyncEngine> weak = weak_from_this();
  // The scheduler's own context is ignored and the sync runs under the background one, so a
  // cancellation on that side does not reach it.
  return [weak, target_id](const ctx::Context&, const std::string&) -> Status {
    auto self = weak.lock();
    if (!self) return {};
    // The target as stored now: one taken off the schedule by another
    // instance a moment ago is left alone.
    auto t = self->targetRepo_->GetByID(ctx::Background(), target_id);
    // Sync itself checks the status but not the policy, so a target switched from "scheduled" to
    // "manual" has to be stopped here. A failed read does not count as gone: Sync reads the target
    // again and reports the error.
    if (t && (!*t || (*t)->Status != kStatusActive || (*t)->SyncPolicy != kPolicyScheduled)) {
      self->logger_.Info("scheduled 同步目标已不在调度中，跳过", {{"target_id", target_id}});
      return {};
    }
    auto run = self->Sync(ctx::Background(), target_id, kTriggerScheduled, "scheduler");
    if (!run) {
      self->logger_.Error("scheduled 同步失败", {{"target_id", target_id}, {"error", ErrorText(run.Err)}});
      return Fail(run.Err);
    }
    return {};
  };
}

// Expects a name that begins with the job prefix; substr throws on a shorter one than that.
scheduler::JobFunc SyncEngine::followJob(const std::string& name) const {
  auto id = text::ParseUint(std::string_view(name).substr(std::string_view(kSyncJobPrefix).size()));
  // "gitops:sync:007" parses as 7, whose name is "gitops:sync:7". The comparison turns such
  // spellings away, so one target cannot run under two names.
  if (!id || SyncJobName(*id) != name) return {};
  auto t = targetRepo_->GetByID(ctx::Background(), *id);
  if (!t || !*t) return {};
  const SyncTarget& target = **t;
  if (target.Status != kStatusActive || target.SyncPolicy != kPolicyScheduled || !ParseCron(target.SyncCron))
    return {};
  return syncJob(*id);
}

// Needs schedMu_ held and sched_ set. It collects the wanted targets, works out which jobs are
// stale, removes those and registers the rest anew. `wanted` may still grow while the stale jobs
// are examined, so registration has to come last.
void SyncEngine::registerScheduledLocked(const ctx::Context& c) {
  std::map<uint64_t, std::string> wanted;
  auto targets = targetRepo_->ListScheduled(c);
  if (!targets) {
    logger_.Error("加载 scheduled 同步目标失败", {{"error", ErrorText(targets.error())}});
  } else {
    for (const auto& t : *targets) {
      // A target without a usable expression stays out of `wanted`, so a job stored for it from an
      // earlier expression is removed below.
      if (t.SyncCron.empty()) {
        logger_.Warn("scheduled 同步目标缺少 SyncCron，跳过", {{"target_id", t.ID}});
        continue;
      }
      if (auto schedule = ParseCron(t.SyncCron); !schedule) {
        logger_.Error("注册 cron 表达式失败",
                      {{"target_id", t.ID}, {"expr", t.SyncCron}, {"error", ErrorText(schedule.error())}});
        continue;
      }
      wanted.emplace(t.ID, t.SyncCron);
    }
  }
  // The jobs of targets no longer scheduled go, this process's and those
  // stored by other instances, so that every instance drops them.
  std::set<std::string> stale;
  for (const auto& [id, cron] : schedEntries_)
    if (!wanted.contains(id)) stale.insert(SyncJobName(id));
  if (targets) {
    auto jobs = sched_->ListJobs(c);
    if (!jobs) logger_.Error("加载 scheduled 同步目标失败", {{"error", ErrorText(jobs.error())}});
    // At first each stored sync job is a candidate for removal, wanted ones included; the loop
    // below takes out those that stay. A failed listing gives an empty vector, leaving this
    // process's own entries to examine.
    for (const auto& j : jobs ? *jobs : std::vector<scheduler::JobInfo>{})
      if (j.Name.starts_with(kSyncJobPrefix)) stale.insert(j.Name);
    // A job is stored after its target: a target that another instance
    // scheduled after the listing above is seen by a read made now, and
    // keeps its job.
    for (auto it = stale.begin(); it != stale.end();) {
      auto id = text::ParseUint(std::string_view(*it).substr(std::string_view(kSyncJobPrefix).size()));
      if (id && SyncJobName(*id) == *it && wanted.contains(*id)) {
        it = stale.erase(it);
        continue;
      }
      if (id && SyncJobName(*id) == *it) {
        auto t = targetRepo_->GetByID(c, *id);
        if (!t) {  // not known now: left as it is
          it = stale.erase(it);
          continue;
        }
        if (*t && (*t)->Status == kStatusActive && (*t)->SyncPolicy == kPolicyScheduled && ParseCron((*t)->SyncCron)) {
          // Added to `wanted` as well, so this instance registers the job too instead of merely
          // sparing it.
          wanted.emplace(*id, (*t)->SyncCron);
          it = stale.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  for (const auto& name : stale)
    if (auto st = sched_->Unregister(name); !st)
      logger_.Error("移除 scheduled 同步任务失败", {{"job", name}, {"error", ErrorText(st.error())}});
  // Cleared only now, because the search for stale jobs above reads the old entries. What follows
  // enters just the jobs that were registered successfully.
  schedEntries_.clear();
  for (const auto& [id, cron] : wanted) {
    // Unchanged targets are registered again too, which is how a new expression reaches the
    // scheduler; Register therefore has to accept a name it already holds.
    if (auto st = sched_->Register(SyncJobName(id), cron, syncJob(id)); !st) {
      logger_.Error("注册 cron 表达式失败", {{"target_id", id}, {"expr", cron}, {"error", ErrorText(st.error())}});
      continue;
    }
    schedEntries_.emplace(id, cron);
    logger_.Info("已注册 scheduled 同步目标", {{"target_id", id}, {"cron", cron}});
  }
}

Result<std::vector<SyncTarget>> SyncEngine::ResolveSyncTargetsForRepo(const ctx::Context& c, uint64_t repo_id) const {
  return targetRepo_->ListByRepo(c, repo_id);
}

std::shared_ptr<SyncEngine> NewSyncEngine(std::shared_ptr<hub::DesiredStateService> ds_svc,
                                          std::shared_ptr<hub::DesiredStateRepository> ds_repo,
                                          std::shared_ptr<GitRepositoryRepository> repo_repo,
                                          std::shared_ptr<SyncTargetRepository> target_repo,
                                          std::shared_ptr<SyncHistoryRepository> history_repo,
                                          std::shared_ptr<SecurityGateEvaluator> gate, log::Logger logger,
                                          SyncEngineOptions options) {
  // Shared ownership is required: without it weak_from_this() gives an empty pointer, and the jobs
  // and the follow callback would find no engine and do nothing.
  return std::make_shared<SyncEngine>(std::move(ds_svc), std::move(ds_repo), std::move(repo_repo),
                                      std::move(target_repo), std::move(history_repo), std::move(gate),
                                      std::move(logger), std::move(options));
}

}  // namespace vantri::dorvane::gitops
