/*
 * Runs background tasks whose state lives in the tasks table: status changes are UPDATEs that name
 * the status they expect, so the affected row count tells who won a transition. Submit inserts a
 * queued row and hands its id to a bounded queue, or to an overflow list that one extra thread
 * feeds into the queue. A worker claims the row, loads it, calls the runner and writes the final
 * status. Cancel closes a queued row in SQL and reaches a run through a map of contexts guarded by
 * mu_. Stopping leaves unstarted rows queued, for a later Restore to dispatch. owner_ is read
 * without a lock, so the registry must be set before work begins.
 */
#include "platform/task/manager.h"

#include <cmath>
#include <exception>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"

namespace vantri::task {

namespace {

// Runner error texts are stored up to this many code points.
constexpr size_t kMaxErrorChars = 2000;
// Together these bound the pauses in Cancel: 20 lookups with 5 ms after each miss, about 100 ms.
constexpr int kCancelLookups = 20;
constexpr auto kCancelPause = std::chrono::milliseconds(5);

// Cut to whole microseconds, so the task Submit returns carries the same times it passed to the
// insert.
Time Now() { return std::chrono::floor<std::chrono::microseconds>(text::Now()); }

Error Internal(std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INTERNAL_SERVER_ERROR", 500,
                                                    std::move(cause));
}

Error Invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }

// The first `max` code points of s (a byte that starts no code point counts
// as one).
std::string CutCodePoints(const std::string& s, size_t max) {
  // Counts the code points that start before i. With max = 2 and three 3-byte characters the
  // starts are at 0, 3 and 6; at 6 the count is already 2, so the first 6 bytes are returned.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them means a cut never falls
    // inside a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == max) return s.substr(0, i);
  }
  return s;
}

// The statuses that no UPDATE here moves a row out of.
bool Terminal(std::string_view status) { return status == kSuccess || status == kFailed || status == kCancelled; }

}  // namespace

// The throttle state of one run's report function.
struct Manager::Reporter {
  // Held across the database write in Report, so concurrent reports of one run are judged and
  // stored one after another.
  std::mutex mu;
  // Set together with last_progress, and after a successful write only, so one has a value exactly
  // when the other has.
  std::optional<std::chrono::steady_clock::time_point> last_write;
  std::optional<double> last_progress;
};

Manager::Manager(db::Database db, std::string product, log::Logger logger, int workers)
    : db_(std::move(db)), product_(std::move(product)), logger_(std::move(logger)),
      max_concurrent_(workers <= 0 ? 5 : workers) {
  // The workers plus the waiter, for example 5 + 1 = 6 when workers is 0. Set before a thread
  // starts, because each thread takes one off as it ends.
  wg_ = max_concurrent_ + 1;
  threads_.reserve(static_cast<size_t>(max_concurrent_) + 1);
  for (int i = 0; i < max_concurrent_; ++i) threads_.emplace_back([this] { WorkerLoop(); });
  threads_.emplace_back([this] { WaiterLoop(); });
}

// Runs see the cancellation through contexts derived from base_ctx_. A runner that does not watch
// its context holds up the join until it returns.
Manager::~Manager() {
  done_.request_stop();
  base_ctx_.Cancel();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<Manager> NewManager(db::Database db, std::string product, log::Logger logger, int workers) {
  return std::make_shared<Manager>(std::move(db), std::move(product), std::move(logger), workers);
}

instance::RecoveryStep RecoveryOf(const std::shared_ptr<Manager>& m) {
  return [weak = std::weak_ptr<Manager>(m)](const ctx::Context& c, const instance::Registry&) -> Status {
    auto manager = weak.lock();
    return manager ? manager->Restore(c) : Status{};
  };
}

// RunJob looks the type up when a run begins, so a replacement also serves tasks already queued,
// while a run under way keeps its own copy.
void Manager::RegisterRunner(const std::string& type, Runner runner) {
  std::lock_guard lock(mu_);
  runners_[type] = std::move(runner);
}

Result<Task> Manager::Submit(const ctx::Context& c, const std::string& type, const std::optional<Json>& payload,
                             const std::string& created_by, Runner runner) {
  // Trimmed for this test only: the type is stored and looked up with its spaces.
  if (text::TrimUnicodeSpace(type).empty()) return Fail(Invalid("任务类型 taskType 不能为空"));
  if (done_.stop_requested()) return Fail(ierr::New(ierr::ErrServiceUnavailable, "任务系统已停止，拒绝新任务"));
  // Refused here, before a row exists that no runner could serve.
  if (!runner) {
    std::lock_guard lock(mu_);
    if (!runners_.contains(type)) return Fail(Invalid("runner 为空且任务类型 " + type + " 未注册执行器"));
  }
  Task t;
  if (payload) {
    try {
      t.Payload = json::Write(*payload);
    } catch (const std::exception& e) {
      return Fail(Invalid(std::string("payload 序列化失败: ") + e.what()));
    }
  }
  t.ID = util::NewUUID();
  t.Type = type;
  t.Status = std::string(kQueued);
  t.CreatedBy = created_by;
  t.Product = product_;
  t.CreatedAt = t.UpdatedAt = Now();
  t.Owner = owner_;
  // The row must exist before the dispatch: a worker's first step is an UPDATE of this id, and if
  // it matched nothing the job would be dropped as taken.
  if (auto st = db::Insert(c, db_, t); !st) return Fail(Internal("创建任务记录失败", st.error()));
  Dispatch(Job{t.ID, std::move(runner)});
  return t;
}

void Manager::Dispatch(Job job) {
  // The job is used again below, so a refused TryPush has to leave it unchanged.
  if (queue_.TryPush(job)) return;
  logger_.Warn("任务派发队列已满，转后台等待空闲 worker", {{"task_id", job.id}});
  {
    std::lock_guard lock(overflow_mu_);
    overflow_.push_back(std::move(job));
  }
  overflow_cv_.notify_one();
}

void Manager::Done() {
  {
    std::lock_guard lock(wg_mu_);
    --wg_;
  }
  wg_cv_.notify_all();
}

void Manager::WorkerLoop() {
  const std::stop_token stop = done_.get_token();
  while (auto job = queue_.Pop(stop)) RunJob(*job);
  // Stopped: what is still queued stays queued in the table.
  while (queue_.TryPop()) {
  }
  Done();
}

void Manager::WaiterLoop() {
  const std::stop_token stop = done_.get_token();
  while (true) {
    std::unique_lock lock(overflow_mu_);
    // This wait returns the value of the predicate, so false means stopped with nothing left in
    // the list.
    if (!overflow_cv_.wait(lock, stop, [&] { return !overflow_.empty(); })) break;
    Job job = std::move(overflow_.front());
    overflow_.pop_front();
    // Push can block while the queue is full. Holding the mutex through it would block Dispatch,
    // and with it Submit.
    lock.unlock();
    if (!queue_.Push(std::move(job), stop)) break;  // stopped: the row stays queued
  }
  Done();
}

void Manager::RunJob(const Job& job) {
  if (done_.stop_requested()) return;
  const std::string& id = job.id;
  const Time now = Now();
  // The status in the WHERE clause makes this a claim: of two workers holding the same id, one
  // changes the queued row and the other gets 0 rows.
  auto taken = db_.Exec(ctx::Background(),
                        "UPDATE tasks SET status = ?, started_at = ?, updated_at = ?, owner = ? "
                        "WHERE id = ? AND product = ? AND status = ?",
                        {kRunning, now, now, owner_, id, product_, kQueued});
  if (!taken) {
    logger_.Error("任务置 running 失败", {{"task_id", id}, {"error", taken.error()->Error()}});
    return;
  }
  if (taken->rows_affected == 0) return;  // cancelled meanwhile, or taken elsewhere

  // Loaded after the claim, so the runner sees the row as running, with its start time.
  auto loaded = db::First<Task>(base_ctx_, db_, "id = ? AND product = ?", {id, product_});
  if (!loaded || !*loaded) {
    const std::string why = loaded ? "no row" : loaded.error()->Error();
    logger_.Error("加载任务记录失败", {{"task_id", id}, {"error", why}});
    Finish(id, kFailed, "加载任务记录失败", 0, std::nullopt);
    return;
  }
  const Task t = std::move(**loaded);

  const ctx::Context run_ctx = base_ctx_.WithCancel();
  {
    std::lock_guard lock(mu_);
    cancels_[id] = run_ctx;
  }
  // Both ways out below must call this; a left-over entry would make Cancel report success for a
  // task that has ended.
  auto end_run = [&] {
    {
      std::lock_guard lock(mu_);
      cancels_.erase(id);
    }
    run_ctx.Cancel();
  };

  // An empty runner falls back to the type's registered one, copied under the lock so that the
  // call itself runs without mu_.
  Runner runner = job.runner;
  if (!runner) {
    std::lock_guard lock(mu_);
    if (auto it = runners_.find(t.Type); it != runners_.end()) runner = it->second;
  }
  if (!runner) {
    Finish(id, kFailed, "任务类型 " + t.Type + " 无可用执行器（未注册或已被覆盖），任务无法执行", 0, std::nullopt);
    end_run();
    return;
  }

  // Shared with the report function, so a copy the runner keeps past its return still finds this
  // state. The manager is captured as a plain pointer and has to outlive such copies.
  auto reporter = std::make_shared<Reporter>();
  ReportFunc report = [this, reporter, id](double progress, std::string_view message) {
    Report(*reporter, id, progress, message);
  };
  Result<std::optional<Json>> out = std::optional<Json>();
  // An exception leaving a thread's function would end the process, so it becomes the error of
  // this task.
  try {
    out = runner(run_ctx, t, report);
  } catch (const std::exception& e) {
    out = Fail(NewError(std::string("任务执行 panic: ") + e.what()));
  } catch (...) {
    out = Fail(NewError("任务执行 panic: unknown exception"));
  }

  // The last progress stored, not the last reported: after 0.1 stored and 1.0 throttled, the final
  // row says 0.1.
  double progress = 0;
  {
    std::lock_guard lock(reporter->mu);
    progress = reporter->last_progress.value_or(0);
  }
  // Tested before the outcome, so a run that returns a result after its cancellation still ends as
  // cancelled and the result is dropped.
  if (run_ctx.Done()) {
    Finish(id, kCancelled, "任务已取消", progress, std::nullopt);
  } else if (!out) {
    Finish(id, kFailed, CutCodePoints(ErrorText(out.error()), kMaxErrorChars), progress, std::nullopt);
  } else {
    std::optional<std::string> result;
    if (*out) {
      try {
        result = json::Write(**out);
      } catch (const std::exception& e) {
        logger_.Warn("任务结果序列化失败，结果置空", {{"task_id", id}, {"error", e.what()}});
      }
    }
    Finish(id, kSuccess, "", progress, result);
  }
  end_run();
}

void Manager::Report(Reporter& r, const std::string& id, double progress, std::string_view message) {
  std::lock_guard lock(r.mu);
  const auto now = std::chrono::steady_clock::now();
  if (r.last_write) {
    // A report must pass both tests. After 0.10 was stored, 0.30 is dropped 200 ms later, and
    // 0.105 is dropped however late it comes; a new message alone does not get through.
    if (now - *r.last_write < progress_timeout_) return;
    if (std::abs(progress - *r.last_progress) < progress_delta_) return;
  }
  auto res = db_.Exec(ctx::Background(),
                      "UPDATE tasks SET progress = ?, message = ?, updated_at = ? WHERE id = ? AND status = ?",
                      {progress, message, Now(), id, kRunning});
  if (!res) {
    logger_.Warn("写入任务进度失败", {{"task_id", id}, {"error", res.error()->Error()}});
    return;
  }
  // Reached after a successful write only, so a failed one does not throttle the next report.
  r.last_write = now;
  r.last_progress = progress;
}

void Manager::Finish(const std::string& id, std::string_view status, const std::string& error, double progress,
                     const std::optional<std::string>& result) {
  const Time now = Now();
  std::string sql = "UPDATE tasks SET status = ?, progress = ?, finished_at = ?, updated_at = ?";
  db::Args args{status, progress, now, now};
  // Placeholders are positional, so each clause and its argument are added in the same step. A
  // column without a clause keeps its value, such as the last reported message of a failed run.
  if (result) {
    sql += ", result = ?";
    args.emplace_back(*result);
  }
  if (!error.empty()) {
    sql += ", error = ?";
    args.emplace_back(error);
  }
  if (status == kSuccess) {
    sql += ", message = ?";
    args.emplace_back("任务完成");
  }
  // Only over the run's own row: a peer's recovery pass may have closed it
  // while this process stalled past its lease.
  sql += " WHERE id = ? AND status = ?";
  args.emplace_back(id);
  args.emplace_back(kRunning);
  // Not base_ctx_: Stop may have cancelled it already, and the final status still has to reach the
  // row.
  auto res = db_.Exec(ctx::Background(), sql, args);
  if (!res) {
    logger_.Error("写入任务终态失败", {{"task_id", id}, {"status", status}, {"error", res.error()->Error()}});
  } else if (res->rows_affected == 0) {
    logger_.Warn("任务已被其他实例关闭，本次结果未写入", {{"task_id", id}, {"status", status}});
  }
}

void Manager::SetRegistry(std::shared_ptr<const instance::Registry> registry) {
  registry_ = std::move(registry);
  owner_ = registry_ ? registry_->ID() : std::string();
}

Status Manager::Restore(const ctx::Context& c) {
  // Stopped: what it would take over is left to a live instance.
  if (done_.stop_requested()) return {};
  const Time now = Now();
  // Matches every row, so without a registry all running and queued rows of the product count as
  // left behind.
  instance::Filter gone{.sql = "1 = 1", .args = {}};
  if (registry_) {
    auto f = registry_->GoneOwners(c, "owner", "created_at");
    if (!f) return Fail(Internal("恢复 running 任务失败", f.error()));
    gone = std::move(*f);
  }
  db::Args args{kFailed, "服务重启中断", now, now, product_, kRunning};
  args.insert(args.end(), gone.args.begin(), gone.args.end());
  // Comes before the dispatch below. In the other order, without a registry, a task dispatched
  // here and started at once would be marked as interrupted.
  auto failed = db_.Exec(c,
                         "UPDATE tasks SET status = ?, error = ?, finished_at = ?, updated_at = ? "
                         "WHERE product = ? AND status = ? AND " + gone.sql,
                         args);
  if (!failed) return Fail(Internal("恢复 running 任务失败", failed.error()));
  if (failed->rows_affected > 0) {
    logger_.Warn("启动恢复：中断任务标记为 failed", {{"count", failed->rows_affected}});
  }
  db::Args qargs{product_, kQueued};
  qargs.insert(qargs.end(), gone.args.begin(), gone.args.end());
  auto queued = db::Find<Task>(c, db_, "product = ? AND status = ? AND " + gone.sql, qargs,
                               {.order_by = "created_at ASC"});
  if (!queued) return Fail(Internal("查询待恢复 queued 任务失败", queued.error()));
  for (const Task& t : *queued) {
    // Taken over from its gone process; an instance restoring at the same
    // moment takes each row once.
    auto taken = db_.Exec(c, "UPDATE tasks SET owner = ? WHERE id = ? AND status = ? AND owner = ?",
                          {owner_, t.ID, kQueued, t.Owner});
    if (!taken) return Fail(Internal("查询待恢复 queued 任务失败", taken.error()));
    // Another instance changed the owner first. Without a registry the update can set the value
    // the row already has, which some databases count as 0 rows, so the count is not used.
    if (registry_ && taken->rows_affected == 0) continue;
    logger_.Info("启动恢复：重新派发 queued 任务", {{"task_id", t.ID}, {"type", t.Type}});
    // A runner given to Submit was held in memory only, so a restored task depends on the
    // registered runner of its type.
    Dispatch(Job{t.ID, nullptr});
  }
  return {};
}

Status Manager::Cancel(const ctx::Context& c, const std::string& id) {
  const Time now = Now();
  auto res = db_.Exec(c,
                      "UPDATE tasks SET status = ?, error = ?, finished_at = ?, updated_at = ? "
                      "WHERE id = ? AND product = ? AND status = ?",
                      {kCancelled, "任务已取消", now, now, id, product_, kQueued});
  if (!res) return Fail(Internal("取消任务失败", res.error()));
  if (res->rows_affected > 0) return {};
  // Running: between the running update and the recording of its cancel
  // function a run is briefly not found.
  for (int i = 0; i < kCancelLookups; ++i) {
    std::optional<ctx::Context> run;
    {
      std::lock_guard lock(mu_);
      if (auto it = cancels_.find(id); it != cancels_.end()) run = it->second;
    }
    if (run) {
      // Only signals the run; RunJob writes the cancelled status once the runner returns.
      run->Cancel();
      return {};
    }
    std::this_thread::sleep_for(kCancelPause);
  }
  // Read to choose the error: a missing row leaves with Get's not-found error, and a row running
  // in another process reports its current status.
  VT_TRY(Task t, Get(c, id));
  if (Terminal(t.Status)) return Fail(Invalid("任务已结束（" + t.Status + "），无法取消"));
  return Fail(Invalid("任务当前状态 " + t.Status + " 无法取消"));
}

Result<Task> Manager::Get(const ctx::Context& c, const std::string& id) {
  auto t = db::First<Task>(c, db_, "id = ? AND product = ?", {id, product_});
  if (!t) return Fail(Internal("查询任务失败", t.error()));
  if (!*t) return Fail(ierr::New(ierr::ErrNotFound, "任务不存在: " + id));
  return std::move(**t);
}

Result<std::vector<Task>> Manager::List(const ctx::Context& c, const std::string& status, int limit, int offset,
                                        const std::optional<std::string>& created_by) {
  if (limit <= 0) limit = 50;
  if (limit > 1000) limit = 1000;
  if (offset < 0) offset = 0;
  // The condition is built from fixed text; values go into args in the order of their
  // placeholders.
  std::string where = "product = ?";
  db::Args args{product_};
  if (!status.empty()) {
    where += " AND status = ?";
    args.emplace_back(status);
  }
  if (created_by) {
    where += " AND created_by = ?";
    args.emplace_back(*created_by);
  }
  auto rows = db::Find<Task>(c, db_, where, args, {.order_by = "created_at DESC", .limit = limit, .offset = offset});
  if (!rows) return Fail(Internal("查询任务列表失败", rows.error()));
  return std::move(*rows);
}

void Manager::Stop(const ctx::Context& c) {
  std::call_once(stop_once_, [this] { done_.request_stop(); });
  {
    std::unique_lock lock(wg_mu_);
    // False means the context ended first. With a context that never ends, this waits as long as
    // the slowest runner.
    if (!wg_cv_.wait(lock, c.StopToken(), [&] { return wg_ == 0; })) {
      lock.unlock();
      logger_.Warn("任务管理器 Stop 排空超时，仍有 worker 未退出");
    }
  }
  // Placed after the wait, so that runs have the whole deadline to finish by themselves.
  base_ctx_.Cancel();
}

}  // namespace vantri::task
