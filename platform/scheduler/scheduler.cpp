/*
 * Runs a product's jobs on their schedules and lets the database decide between processes that
 * share it. A firing goes through State::Run, which claims the tick, marks the job's row when a
 * registry is set, records the run, calls the job function and refreshes the row. The cron entries
 * hold State weakly, so they do not keep it alive. A further cron entry calls Sync, which brings
 * the tables in memory in line with the stored rows. The mutex mu guards those tables and is held
 * over some database calls; where wg_mu is taken with it, mu comes first.
 */
#include "platform/scheduler/scheduler.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/scheduler/cron_runner.h"
#include "platform/util/uuid.h"

namespace vantri::scheduler {

namespace {
// Runs of ListJobs' look-up of the latest status per job.
constexpr int kLatestRunsScan = 10000;
// How often a started scheduler reads its product's stored jobs.
constexpr std::string_view kFollowSpec = "@every 5s";

// ClaimTick; `mine` is the tick the calling loop claimed last, which it may
// move back to the clock's while no other process claimed after it.
Result<bool> claimTick(const ctx::Context& c, const db::Session& s, const std::string& product,
                       const std::string& name, int64_t tick, int64_t interval, std::optional<int64_t> mine,
                       const log::Logger* logger) {
  // Makes sure that there is a row for the update below to find. An existing row keeps its tick; a
  // new one starts at 0, so a first claim needs a tick above 0.
  SchedulerTick row{.Product = product, .Name = name, .Tick = 0};
  VT_CHECK(db::InsertOrIgnore(c, s, row));
  // Of processes claiming one tick together, the database lets one update
  // the row; the others then find the tick taken.
  VT_TRY(auto res, s.Exec(c, "UPDATE scheduler_ticks SET tick = ? WHERE product = ? AND name = ? AND tick < ?",
                          {tick, product, name, tick}));
  // With 100 stored, a claim of 105 changes the row and wins; a second process claiming 105 finds
  // 105 < 105 false, changes nothing and goes on to the checks below.
  if (res.rows_affected > 0) return true;
  // Without an interval or an earlier claim of the caller's own no take-over is possible, so the
  // second read is spared.
  if (interval <= 0 && !mine) return false;
  VT_TRY(auto found, s.QueryRow(c, "SELECT tick FROM scheduler_ticks WHERE product = ? AND name = ?", {product, name}));
  VT_TRY(const int64_t stored, db::ToInt(found[0]));
  const bool own = mine && stored == *mine;
  // The stored tick counts as left over from a later clock when it is more than one interval
  // ahead. With an interval of 5000 and 100000 stored, a claim of 90000 is 10000 behind and may
  // take over; one of 95000 is exactly 5000 behind and may not.
  const bool stale = interval > 0 && stored - tick > interval;
  // An equal tick is refused even when it is the caller's own, so one tick is not handed out
  // twice.
  if (stored <= tick || (!own && !stale)) return false;
  // Taken over only while it is still the tick read: of several takers one
  // wins.
  VT_TRY(auto taken, s.Exec(c, "UPDATE scheduler_ticks SET tick = ? WHERE product = ? AND name = ? AND tick = ?",
                            {tick, product, name, stored}));
  if (taken.rows_affected == 0) return false;
  // A loop moving its own claim back is not reported unless the gap is also stale. The plain
  // ClaimTick passes no logger.
  if (stale && logger)
    logger->Warn("调度认领的时刻超前于当前时钟，按时钟回拨处理并重新认领",
                 {{"job", name}, {"claimed_tick", stored}, {"tick", tick}});
  return true;
}

}  // namespace

// Stops at the first table that fails and returns that failure as the cause. Registering and
// running jobs read and write these tables, so they have to exist before.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  if (auto st = db::Migrate<SchedulerJob>(c, s); !st) return Fail(MigrateError(st.error()));
  if (auto st = db::Migrate<SchedulerRun>(c, s); !st) return Fail(MigrateError(st.error()));
  if (auto st = db::Migrate<SchedulerTick>(c, s); !st) return Fail(MigrateError(st.error()));
  return {};
}

// The strict form: a tick wins only when it is later than the stored one, so after a clock is set
// back claims are refused until it catches up.
Result<bool> ClaimTick(const ctx::Context& c, const db::Session& s, const std::string& product,
                       const std::string& name, int64_t tick) {
  return claimTick(c, s, product, name, tick, 0, std::nullopt, nullptr);
}

// Also takes over a stored tick that is more than `interval` ahead of the given one; an interval
// of 0 turns that off.
Result<bool> ClaimTick(const ctx::Context& c, const db::Session& s, const std::string& product,
                       const std::string& name, int64_t tick, int64_t interval, const log::Logger& logger) {
  return claimTick(c, s, product, name, tick, interval, std::nullopt, &logger);
}

// The returned function answers whether this process should do the pass now. Processes that give
// the same product and name compete for the same row.
std::function<bool()> IntervalGate(db::Database db, std::string product, std::string name,
                                   std::chrono::milliseconds interval, log::Logger logger,
                                   std::shared_ptr<const Clock> clock) {
  // At least one millisecond, since the rounding below divides by it.
  const int64_t step = std::max<int64_t>(1, interval.count());
  if (!clock) clock = SystemClock();
  // The interval this loop claimed last; the loop calls the gate from one
  // thread.
  auto mine = std::make_shared<std::optional<int64_t>>();
  // Copies of the returned function share `mine` through the pointer, so they count as one loop.
  return [db = std::move(db), product = std::move(product), name = std::move(name), step, logger = std::move(logger),
          clock = std::move(clock), mine] {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch()).count();
    // Rounds down to a multiple of the step, also before the epoch: with a step of 5000, 12345
    // gives 10000 and -1 gives -5000. The plain remainder of -1 is -1 and would round up to 0.
    int64_t tick = now - ((now % step) + step) % step;
    // A second wake-up within the interval this loop claimed runs the
    // next interval's pass.
    if (*mine && tick == **mine) tick += step;
    // The step doubles as the stale limit. A tick moved one step ahead by the line above is
    // exactly one step away for other processes, so they do not take it for a clock set back.
    auto claimed = claimTick(ctx::Background(), db, product, name, tick, step, *mine, &logger);
    // A database error counts as a lost claim: the pass is skipped and `mine` stays as it was.
    if (!claimed) {
      logger.Error("调度任务触发认领失败，跳过本次触发", {{"job", name}, {"error", ErrorText(claimed.error())}});
      return false;
    }
    // Remembered only after a win, because claimTick compares it with the stored tick to tell this
    // loop's claim from another's.
    if (*claimed) *mine = tick;
    return *claimed;
  };
}

// Has to be owned by a shared pointer, as New makes it, because AddEntryLocked hands out weak
// pointers to it.
struct Scheduler::State : std::enable_shared_from_this<State> {
  State(db::Database d, std::string p, log::Logger l, std::shared_ptr<const Clock> c)
      : db(std::move(d)), product(std::move(p)), logger(std::move(l)), clock(c ? std::move(c) : SystemClock()),
        cron(clock) {}

  db::Database db;
  std::string product;
  log::Logger logger;
  std::shared_ptr<const Clock> clock;
  // Declared after the clock, from which the constructor builds it.
  CronRunner cron;

  std::mutex mu;  // the flags and the four tables below
  bool started = false;
  bool stopping = false;
  std::map<std::string, int> entries;  // enabled registered jobs -> cron entry
  // A name in this table counts as registered here: Run refuses others, and Sync offers them to
  // the makers. The entries in fns, scheds and specs are added and erased together.
  std::map<std::string, JobFunc> fns;
  std::map<std::string, SchedulePtr> scheds;
  std::map<std::string, std::string> specs;  // as registered here, or as last followed
  // Holds a name from Run's first check until EndRun, the time spent on claiming and marking
  // included.
  std::set<std::string> running;
  std::vector<std::pair<std::string, JobMaker>> makers;  // by name prefix
  // Null until SetRegistry; without it Run places no mark and sees overlapping runs in its own
  // process alone.
  std::shared_ptr<const instance::Registry> registry;

  // Runs in progress, for Stop.
  std::mutex wg_mu;
  std::condition_variable_any wg_cv;
  int wg = 0;

  // Times as the databases keep them (whole microseconds).
  Time Now() const { return std::chrono::floor<std::chrono::microseconds>(clock->Now()); }

  // Overwrites the stored entry id without removing the old entry from the runner, so callers
  // remove that first; otherwise it would go on firing with no id left to remove it by. A shared
  // pointer in the callback would form a cycle, since State owns the runner.
  void AddEntryLocked(const std::string& name, const SchedulePtr& sched) {
    std::weak_ptr<State> weak = weak_from_this();
    entries[name] = cron.Add(sched, [weak, name](Time scheduled) {
      // The locked pointer keeps State alive for the whole run, even when the Scheduler is
      // destroyed meanwhile.
      if (auto s = weak.lock()) (void)s->Run(ctx::Background(), name, kTriggerCron, nullptr, scheduled);
    });
  }

  // Stops later firings; one already under way goes on. A name without an entry, such as a
  // disabled job's, is no error.
  void RemoveEntryLocked(const std::string& name) {
    auto it = entries.find(name);
    if (it == entries.end()) return;
    cron.Remove(it->second);
    entries.erase(it);
  }

  // Three outcomes to tell apart: an error, no row, and a row. Callers treat a missing row as a
  // removed job, so an error must not pass for one.
  Result<std::optional<SchedulerJob>> FindJob(const std::string& name) const {
    return db::First<SchedulerJob>(ctx::Background(), db, "product = ? AND name = ?", {product, name});
  }

  // Follows the job's stored row (none: removed elsewhere): true when the
  // job fires now as registered here.
  bool FollowLocked(const std::string& name, const SchedulerJob* job);
  // Reads the product's stored jobs, follows them and takes up those that a
  // maker gives work for.
  void Sync();
  // Marks the job's row as running in this process: false while a live
  // process's mark is there.
  Result<bool> Mark(const std::string& name);
  void Unmark(const std::string& name);
  bool Claim(const std::string& name, Time scheduled);
  // A cron firing passes its due time: it runs only when it claims the tick.
  Result<std::string> Run(const ctx::Context& c, const std::string& name, std::string_view trigger,
                          std::string* failed_run_id, std::optional<Time> scheduled = std::nullopt);
  // Undoes the entry that Run makes in `running` and `wg`; each return from Run after that point
  // has to call it first.
  void EndRun(const std::string& name);
  void Refresh(const std::string& name, const std::string& run_id);
};

bool Scheduler::State::FollowLocked(const std::string& name, const SchedulerJob* job) {
  auto spec = specs.find(name);
  if (spec == specs.end()) return false;  // unregistered meanwhile
  if (!job) {
    // Removed by another process: dropped here as well.
    RemoveEntryLocked(name);
    fns.erase(name);
    scheds.erase(name);
    specs.erase(name);
    logger.Info("调度任务已在别处删除，本进程不再触发", {{"job", name}});
    return false;
  }
  if (job->Spec != spec->second) {
    spec->second = job->Spec;
    RemoveEntryLocked(name);
    auto sched = ParseSpec(job->Spec);
    if (!sched) {
      logger.Warn("调度任务表达式无效，跳过本次触发", {{"job", name}, {"spec", job->Spec}});
      return false;
    }
    scheds[name] = *sched;
    if (job->Enabled) AddEntryLocked(name, *sched);
    logger.Info("调度任务表达式已在别处更新，按新表达式触发", {{"job", name}, {"spec", job->Spec}});
    // False although the new expression may be valid and enabled: the firing that asked was due
    // under the old one. The entry added above fires at its own times.
    return false;
  }
  // The flag as another process may have switched it.
  const bool has_entry = entries.contains(name);
  // The entry goes but the function and schedule stay, so that switching the flag on again can
  // restore the entry without a new registration.
  if (!job->Enabled && has_entry) RemoveEntryLocked(name);
  if (job->Enabled && !has_entry) {
    if (auto it = scheds.find(name); it != scheds.end()) AddEntryLocked(name, it->second);
  }
  return job->Enabled;
}

// Works in two steps: under the lock it reads the rows and follows the jobs known here, then it
// takes up the others with the lock released while their makers run.
void Scheduler::State::Sync() {
  struct Candidate {
    SchedulerJob job;
    JobMaker make;
  };
  std::vector<Candidate> candidates;
  {
    // Held over the read as well. Register inserts its row under the same lock; if it could run
    // between this read and the loop below, its new job would be missing from the rows and be
    // dropped as removed elsewhere.
    std::lock_guard lock(mu);
    if (stopping) return;
    auto rows = db::Find<SchedulerJob>(ctx::Background(), db, "product = ?", {product}, {.order_by = "name"});
    if (!rows) {
      // Returns at once, because going on without rows would look as if each job had been removed.
      logger.Error("调度任务列表读取失败，本轮未同步", {{"error", ErrorText(rows.error())}});
      return;
    }
    std::map<std::string, const SchedulerJob*> stored;
    for (const auto& j : *rows) stored.emplace(j.Name, &j);
    std::vector<std::string> names;
    // The names are copied first, as FollowLocked may erase from fns and would invalidate an
    // iterator into it.
    for (const auto& [name, fn] : fns) names.push_back(name);
    for (const auto& name : names) {
      auto it = stored.find(name);
      (void)FollowLocked(name, it == stored.end() ? nullptr : it->second);
    }
    for (const auto& j : *rows) {
      if (fns.contains(j.Name)) continue;
      for (const auto& [prefix, make] : makers)
        if (j.Name.starts_with(prefix)) {
          // Job and maker are copied for use after the lock is released. The first matching
          // prefix, in the order of the Follow calls, decides; later ones are not asked even if
          // that maker gives nothing.
          candidates.push_back({j, make});
          break;
        }
    }
  }
  // Makers run unlocked: they may read their own tables.
  for (auto& cand : candidates) {
    JobFunc fn = cand.make(cand.job.Name);
    // No work for this name: the job is left alone and its maker is asked again at the next Sync.
    if (!fn) continue;
    auto sched = ParseSpec(cand.job.Spec);
    if (!sched) {
      logger.Warn("调度任务表达式无效，跳过本次触发", {{"job", cand.job.Name}, {"spec", cand.job.Spec}});
      continue;
    }
    std::lock_guard lock(mu);
    // Checked again, as the lock was free meanwhile: Register may have taken the name, whose
    // function must not be replaced, or Stop may have begun.
    if (stopping || fns.contains(cand.job.Name)) continue;
    fns[cand.job.Name] = std::move(fn);
    scheds[cand.job.Name] = *sched;
    specs[cand.job.Name] = cand.job.Spec;
    if (cand.job.Enabled) AddEntryLocked(cand.job.Name, *sched);
    logger.Info("调度任务已按存储接管（由其他进程注册）",
                {{"job", cand.job.Name}, {"spec", cand.job.Spec}, {"enabled", cand.job.Enabled}});
  }
}

// Needs a registry. Test and mark are one UPDATE, so two processes cannot both find the row free
// and take it.
Result<bool> Scheduler::State::Mark(const std::string& name) {
  const std::string& owner = registry->ID();
  VT_TRY(auto gone, registry->GoneOwners(ctx::Background(), "running_owner", "running_at"));
  // The order follows the question marks in the statement: two values to set, product, name and
  // owner, then those of the condition on gone owners, which stands last. A mark of this same
  // process does not block, since `running` already rules out a second run here.
  db::Args args{owner, Now(), product, name, owner};
  for (auto& a : gone.args) args.push_back(std::move(a));
  VT_TRY(auto res, db.Exec(ctx::Background(),
                           "UPDATE scheduler_jobs SET running_owner = ?, running_at = ? WHERE product = ? AND name = ? "
                           "AND (running_owner = '' OR running_owner = ? OR " + gone.sql + ")",
                           args));
  if (res.rows_affected > 0) return true;
  // No row to mark (removed elsewhere meanwhile): nothing blocks the run.
  VT_TRY(auto job, FindJob(name));
  return !job;
}

// The condition on the owner leaves alone a mark that another process has placed since. If
// clearing fails, the next Mark of this process still succeeds.
void Scheduler::State::Unmark(const std::string& name) {
  auto res = db.Exec(ctx::Background(),
                     "UPDATE scheduler_jobs SET running_owner = '', running_at = NULL "
                     "WHERE product = ? AND name = ? AND running_owner = ?",
                     {product, name, registry->ID()});
  if (!res) logger.Error("调度任务运行标记清除失败", {{"job", name}, {"error", ErrorText(res.error())}});
}

// A cron firing of a job: the stored row decides whether it still runs on
// its schedule, then the database gives the tick to one process.
bool Scheduler::State::Claim(const std::string& name, Time scheduled) {
  std::unique_lock lock(mu);
  auto found = FindJob(name);
  if (!found) {
    lock.unlock();
    logger.Error("调度任务查询失败，跳过本次触发", {{"job", name}, {"error", ErrorText(found.error())}});
    return false;
  }
  if (!FollowLocked(name, *found ? &**found : nullptr)) return false;
  // FollowLocked returned true, so the name is in specs and therefore in scheds; for an absent
  // name this lookup would insert a null schedule.
  const SchedulePtr& sched = scheds[name];
  const int64_t tick = sched->TickOf(scheduled);
  const std::optional<Time> after = sched->Next(scheduled);
  // The distance in ticks from this firing to the one after it. It is 0 when no further firing
  // exists, which turns off the take-over of a stale tick.
  const int64_t interval = after ? sched->TickOf(*after) - tick : 0;
  // Tick and interval are worked out by now, so the claim does not hold up other users of the
  // tables.
  lock.unlock();
  auto claimed = ClaimTick(ctx::Background(), db, product, name, tick, interval, logger);
  if (!claimed) {
    logger.Error("调度任务触发认领失败，跳过本次触发", {{"job", name}, {"error", ErrorText(claimed.error())}});
    return false;
  }
  return *claimed;
}

// The name is freed before the count drops, so once Stop sees a count of 0 no finished run still
// blocks its job. Waiters are woken after the change, or they would test the old count.
void Scheduler::State::EndRun(const std::string& name) {
  {
    std::lock_guard lock(mu);
    running.erase(name);
  }
  {
    std::lock_guard wg_lock(wg_mu);
    --wg;
  }
  wg_cv.notify_all();
}

// Returns the run's id on success. On failure the id goes to failed_run_id, and just when the job
// function was called; a run refused earlier has no id.
Result<std::string> Scheduler::State::Run(const ctx::Context& c, const std::string& name, std::string_view trigger,
                                          std::string* failed_run_id, std::optional<Time> scheduled) {
  JobFunc fn;
  std::shared_ptr<const instance::Registry> reg;
  {
    std::unique_lock lock(mu);
    if (stopping) return Fail(ErrStopping);
    if (running.contains(name)) {
      lock.unlock();
      logger.Warn("任务上一轮仍在运行，跳过本次触发", {{"job", name}, {"trigger", trigger}});
      return Fail(ErrJobStillRunning);
    }
    auto it = fns.find(name);
    if (it == fns.end()) return Fail(ErrJobNotFound);
    // Copied under the lock, so that unregistering or replacing the job does not disturb a run
    // already going.
    fn = it->second;
    reg = registry;
    running.insert(name);
    std::lock_guard wg_lock(wg_mu);
    // Counted while mu is still held. Stop sets `stopping` under mu, so it either comes first and
    // this run is refused, or it finds the run in the count and waits for it.
    ++wg;
  }
  // Claimed only once this process may run it, so that a tick another
  // process could run is never taken and dropped here.
  if (scheduled && !Claim(name, *scheduled)) {
    // A firing that lost its tick returns the same error as an unknown job; the cron callback
    // drops the result.
    EndRun(name);
    return Fail(ErrJobNotFound);
  }
  // Another process's run of the job may still go.
  bool marked = false;
  if (reg) {
    auto mark = Mark(name);
    if (!mark) {
      EndRun(name);
      logger.Error("调度任务运行标记失败，跳过本次执行", {{"job", name}, {"error", ErrorText(mark.error())}});
      return Fail(DBError("查询任务 " + name + " 失败", mark.error()));
    }
    if (!*mark) {
      EndRun(name);
      logger.Warn("任务上一轮仍在运行，跳过本次触发", {{"job", name}, {"trigger", trigger}, {"elsewhere", true}});
      return Fail(ErrJobStillRunning);
    }
    marked = true;
  }

  SchedulerRun run;
  run.ID = util::NewUUID();
  run.JobName = name;
  run.TriggerType = std::string(trigger);
  run.StartedAt = Now();
  run.Status = std::string(kRunRunning);
  run.Product = product;
  // A failed insert is logged and the job still runs. Records are written with the background
  // context, so a caller whose context has ended still gets the outcome stored; the job function
  // alone is given c.
  if (auto st = db::Insert(ctx::Background(), db, run); !st) {
    logger.Error("调度运行记录写入失败", {{"job", name}, {"run_id", run.ID}, {"error", st.error()->Error()}});
  }

  Status result;
  // Cron firings run on threads of their own, where an escaping exception would end the process.
  // It would also skip the steps below that clear the mark and end the run.
  try {
    result = fn(c, run.ID);
  } catch (const std::exception& e) {
    result = Fail(NewError(std::string("任务 panic: ") + e.what()));
  } catch (...) {
    result = Fail(NewError("任务 panic: unknown exception"));
  }

  run.FinishedAt = Now();
  // Cut to whole milliseconds: a run of 1999600 microseconds is stored as 1999.
  run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(*run.FinishedAt - run.StartedAt).count();
  if (!result) {
    run.Status = std::string(kRunFailed);
    run.Error = ErrorText(result.error());
    logger.Warn("调度任务执行失败",
                {{"job", name}, {"run_id", run.ID}, {"duration_ms", run.DurationMs}, {"error", run.Error}});
  } else {
    run.Status = std::string(kRunSuccess);
    logger.Info("调度任务执行成功", {{"job", name}, {"run_id", run.ID}, {"duration_ms", run.DurationMs}});
  }
  if (auto st = db::Save(ctx::Background(), db, run); !st) {
    logger.Error("调度运行记录终态更新失败", {{"job", name}, {"run_id", run.ID}, {"error", st.error()->Error()}});
  }
  // The order matters. The row is refreshed while the mark still keeps other processes out, so an
  // older run id does not overwrite a newer one. EndRun comes last, so that Stop's wait covers
  // these writes.
  Refresh(name, run.ID);
  if (marked) Unmark(name);
  EndRun(name);
  if (!result) {
    if (failed_run_id) *failed_run_id = run.ID;
    return Fail(result.error());
  }
  return run.ID;
}

// Counts the next firing from now, not from when this run was due. If the job was unregistered
// during its run there is no schedule, and the stored next time is left as it is.
void Scheduler::State::Refresh(const std::string& name, const std::string& run_id) {
  SchedulePtr sched;
  {
    std::lock_guard lock(mu);
    if (auto it = scheds.find(name); it != scheds.end()) sched = it->second;
  }
  const Time now = Now();
  std::optional<Time> next = sched ? sched->Next(now) : std::nullopt;
  Result<db::ExecResult> res =
      next ? db.Exec(ctx::Background(),
                     "UPDATE scheduler_jobs SET last_run_id = ?, next_run_at = ?, updated_at = ? "
                     "WHERE product = ? AND name = ?",
                     {run_id, *next, now, product, name})
           : db.Exec(ctx::Background(),
                     "UPDATE scheduler_jobs SET last_run_id = ?, updated_at = ? WHERE product = ? AND name = ?",
                     {run_id, now, product, name});
  if (!res) logger.Error("调度任务状态刷新失败", {{"job", name}, {"error", res.error()->Error()}});
}

std::shared_ptr<Scheduler> New(db::Database db, std::string product, log::Logger logger,
                               std::shared_ptr<const Clock> clock) {
  auto state = std::make_shared<Scheduler::State>(std::move(db), std::move(product), std::move(logger),
                                                  std::move(clock));
  std::weak_ptr<Scheduler::State> weak = state;
  // Following stored jobs is itself a cron entry, so it begins with Start, and a pass still
  // running makes the runner drop the next one. It is not in `entries`, so it is missing from the
  // count that Start logs. The expression is a constant of this file, hence no check of the parse.
  state->cron.Add(*ParseSpec(kFollowSpec), [weak] {
    if (auto s = weak.lock()) s->Sync();
  });
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(state)));
}

// Stops new firings but does not wait for runs in progress, as Stop does; those hold their own
// pointer to State.
Scheduler::~Scheduler() {
  std::lock_guard lock(s_->mu);
  s_->started = false;
  s_->stopping = true;
  s_->cron.Stop();
}

// Name, function and expression are checked before anything changes, so a refused call leaves an
// earlier registration of the name as it was.
Status Scheduler::Register(const std::string& name, const std::string& spec, JobFunc fn) {
  if (text::TrimUnicodeSpace(name).empty()) return Fail(ErrInvalidName);
  if (!fn) return Fail(ErrInvalidFunc);
  VT_TRY(SchedulePtr sched, ParseSpec(spec));

  // Held to the end, database calls included, so that Sync sees either none of the registration or
  // both its row and its function.
  std::lock_guard lock(s_->mu);
  s_->RemoveEntryLocked(name);
  std::optional<Time> next = sched->Next(s_->Now());
  auto found = s_->FindJob(name);
  if (!found) return Fail(DBError("查询任务 " + name + " 失败", found.error()));
  bool enabled = true;
  if (!*found) {
    SchedulerJob job;
    job.ID = util::NewUUID();
    job.Name = name;
    job.Spec = spec;
    job.Enabled = true;
    job.NextRunAt = next;
    job.Product = s_->product;
    if (auto st = db::Insert(ctx::Background(), s_->db, job); !st) {
      // Another process of the product registered it a moment earlier.
      found = s_->FindJob(name);
      if (!found || !*found) return Fail(DBError("创建任务 " + name + " 失败", st.error()));
    }
  }
  if (*found) {
    // Only the expression and its next time: the stored flag and last run
    // are another process's to change.
    const SchedulerJob& job = **found;
    enabled = job.Enabled;
    // Without a next firing the column is set to null, which clears a time left from an earlier
    // expression.
    auto st = db::UpdateColumns(ctx::Background(), s_->db, "scheduler_jobs", job.ID,
                                {{"spec", spec}, {"next_run_at", next ? db::Arg(*next) : db::Arg()}});
    if (!st) return Fail(DBError("更新任务 " + name + " 失败", st.error()));
  }
  // Filled in once the row is stored. A job known here without a row would be taken by the next
  // Sync for one removed elsewhere.
  s_->fns[name] = std::move(fn);
  s_->scheds[name] = sched;
  s_->specs[name] = spec;
  // A job disabled in the database is registered without an entry: it does not fire, but RunOnce
  // can still run it.
  if (enabled) s_->AddEntryLocked(name, sched);
  s_->logger.Info("调度任务已注册", {{"job", name}, {"spec", spec}, {"enabled", enabled}});
  return {};
}

// Memory is cleared before the row, so even when the delete fails the job no longer fires from
// here. A run in progress continues with its copy of the function.
Status Scheduler::Unregister(const std::string& name) {
  std::lock_guard lock(s_->mu);
  s_->RemoveEntryLocked(name);
  s_->fns.erase(name);
  s_->scheds.erase(name);
  s_->specs.erase(name);
  auto del = db::Delete<SchedulerJob>(ctx::Background(), s_->db, "product = ? AND name = ?", {s_->product, name});
  if (!del) return Fail(DBError("删除任务 " + name + " 失败", del.error()));
  s_->logger.Info("调度任务已反注册", {{"job", name}});
  return {};
}

Status Scheduler::Enable(const std::string& name, bool on) {
  std::lock_guard lock(s_->mu);
  auto found = s_->FindJob(name);
  if (!found) return Fail(DBError("查询任务 " + name + " 失败", found.error()));
  if (!*found) return Fail(ErrJobNotFound);
  const SchedulerJob& job = **found;
  // Returns before the entry is touched, so a repeated call does not restart the wait for the next
  // firing.
  if (job.Enabled == on) return {};
  if (auto st = db::UpdateColumns(ctx::Background(), s_->db, "scheduler_jobs", job.ID, {{"enabled", on}}); !st) {
    return Fail(DBError("更新任务 " + name + " 启停状态失败", st.error()));
  }
  s_->RemoveEntryLocked(name);
  if (on) {
    // The row may belong to a job that this process has not registered. Then just the stored flag
    // changes, and a process that has the job picks it up when it next follows the row.
    if (auto it = s_->scheds.find(name); it != s_->scheds.end()) s_->AddEntryLocked(name, it->second);
  }
  s_->logger.Info("调度任务启停状态已更新", {{"job", name}, {"enabled", on}});
  return {};
}

// Order counts, since Sync takes the first prefix that matches: a narrow prefix has to be added
// before a wider one that covers it. An empty maker is ignored.
void Scheduler::Follow(std::string prefix, JobMaker make) {
  if (!make) return;
  std::lock_guard lock(s_->mu);
  s_->makers.emplace_back(std::move(prefix), std::move(make));
}

void Scheduler::Sync() { s_->Sync(); }

// Applies to runs that start afterwards; Run decides at its start whether to place a mark.
void Scheduler::SetRegistry(std::shared_ptr<const instance::Registry> registry) {
  std::lock_guard lock(s_->mu);
  s_->registry = std::move(registry);
}

// Clears the stop flag, so a stopped scheduler can be started again. Next times are counted from
// now, so firings missed in between are not made up for.
void Scheduler::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->started) return;
  s_->stopping = false;
  s_->cron.Start();
  s_->started = true;
  s_->logger.Info("统一调度器已启动", {{"jobs", s_->entries.size()}});
}

void Scheduler::Stop(const ctx::Context& c) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->started) return;
    s_->started = false;
    s_->stopping = true;
    // Joins the runner's loop with mu held. The loop does not take mu itself, because each firing
    // runs on its own thread, so the two do not wait for each other.
    s_->cron.Stop();
  }
  // Waited for with mu released, as runs in progress need it to finish. When the context ends
  // first, the wait is given up with a warning and the runs go on.
  if (!s_->cron.WaitIdle(c)) {
    s_->logger.Warn("调度器停止等待 cron 任务超时", {{"error", ErrorText(c.Err())}});
  }
  {
    std::unique_lock wg_lock(s_->wg_mu);
    // The runner knows its own firings alone; this second wait also covers runs that RunOnce
    // started on its callers' threads.
    if (!s_->wg_cv.wait(wg_lock, c.StopToken(), [&] { return s_->wg == 0; })) {
      wg_lock.unlock();
      s_->logger.Warn("调度器仍有任务未退出", {{"error", ErrorText(c.Err())}});
    }
  }
  s_->logger.Info("统一调度器已停止");
}

// Passes no due time, so no tick is claimed and a disabled job runs too. A run still going, here
// or marked by another process, is refused all the same. `run_id` is set when the job function
// fails; on success the id is the return value.
Result<std::string> Scheduler::RunOnce(const ctx::Context& c, const std::string& name, std::string* run_id) {
  return s_->Run(c, name, kTriggerManual, run_id);
}

Result<std::vector<JobInfo>> Scheduler::ListJobs(const ctx::Context& c) {
  auto jobs = db::Find<SchedulerJob>(c, s_->db, "product = ?", {s_->product}, {.order_by = "name"});
  if (!jobs) return Fail(DBError("查询调度任务列表失败", jobs.error()));
  std::vector<JobInfo> out;
  // Returns early, as IN would otherwise be given no names.
  if (jobs->empty()) return out;
  db::List names;
  for (const auto& j : *jobs) names.emplace_back(j.Name);
  auto runs = s_->db.Query(c,
                           "SELECT job_name, status FROM scheduler_runs WHERE product = ? AND job_name IN ? "
                           "ORDER BY started_at DESC LIMIT " + std::to_string(kLatestRunsScan),
                           {s_->product, std::move(names)});
  if (!runs) return Fail(DBError("查询任务最近运行状态失败", runs.error()));
  std::map<std::string, std::string> latest;
  // The rows come newest first and emplace keeps the first value of a key. For a job with "failed"
  // followed by an older "success", "failed" stays.
  for (const auto& row : *runs) latest.emplace(std::string(row.Text(0)), std::string(row.Text(1)));
  for (auto& j : *jobs) {
    JobInfo info;
    info.Name = j.Name;
    info.Spec = j.Spec;
    info.Enabled = j.Enabled;
    info.LastRunID = j.LastRunID;
    // The status is empty for a job that has not run, and also for one whose runs all lie beyond
    // the newest rows scanned.
    if (auto it = latest.find(j.Name); it != latest.end()) info.LastStatus = it->second;
    info.NextRunAt = j.NextRunAt;
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<SchedulerRun>> Scheduler::ListRuns(const ctx::Context& c, const std::string& job_name, int limit,
                                                      int offset) {
  // A limit of 0 or less becomes 50, 501 becomes 500, and a negative offset becomes 0.
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  if (offset < 0) offset = 0;
  std::string where = "product = ?";
  db::Args args{s_->product};
  // An empty job name lists the runs of all the product's jobs. Condition and argument are added
  // together, so the values stay in step with the question marks.
  if (!job_name.empty()) {
    where += " AND job_name = ?";
    args.emplace_back(job_name);
  }
  auto runs = db::Find<SchedulerRun>(c, s_->db, where, args,
                                     {.order_by = "started_at DESC", .limit = limit, .offset = offset});
  if (!runs) return Fail(DBError("查询调度运行记录失败", runs.error()));
  return std::move(*runs);
}

}  // namespace vantri::scheduler
