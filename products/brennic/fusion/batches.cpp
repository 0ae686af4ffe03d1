// Batches: begin, the chunked run with its resume point, pause and resume,
// the "fusion_ingest" task, live progress and the completion event.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/instance/instance.h"
#include "products/brennic/fusion/entities.h"
#include "products/brennic/fusion/internal.h"
#include "products/brennic/fusion/quality.h"

namespace vantri::brennic::fusion {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTaskType = "fusion_ingest";
constexpr std::string_view kWarningsLine = " 条清洗警告（tolerant 策略）";
constexpr std::string_view kSkippedLine = " 条清洗跳过（skip 策略）";

Time now() { return db::detail::NowForWrite(); }

// The text of a failure in a batch's log: "CODE: detail" for a coded error.
std::string logText(const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) return q->Code + ": " + q->Detail;
  return ErrorText(err);
}

JSON logDoc(const std::vector<std::string>& entries) { return ToJSON(Json(entries)); }

// The order matters: warnings first, skipped last. takeCleanStats takes them off the end in
// reverse, so the two functions must change together.
void appendCleanStats(std::vector<std::string>& log, const CleaningStats& stats) {
  if (stats.Warnings > 0) log.push_back(std::to_string(stats.Warnings) + std::string(kWarningsLine));
  if (stats.Skipped > 0) log.push_back(std::to_string(stats.Skipped) + std::string(kSkippedLine));
}

// A paused run's log ends with its cleaning statistics (then the restart
// note of a run cut short): they go back into the counters, so the resumed
// run writes them once, summed.
void takeCleanStats(std::vector<std::string>& log, CleaningStats& stats) {
  // The restart note is lifted off first because it hides the statistics lines from the check of
  // the last entry, and it is put back at the end.
  const bool restarted = !log.empty() && log.back() == kRestartInterrupted;
  if (restarted) log.pop_back();
  auto take = [&](std::string_view suffix, int64_t& counter) {
    if (log.empty() || !log.back().ends_with(suffix)) return;
    const std::string_view head = std::string_view(log.back()).substr(0, log.back().size() - suffix.size());
    // A line whose head is not a number stays in the log. For example "2 条清洗跳过（skip 策略）" has the
    // head "2", adds 2 to the counter and is removed.
    if (auto n = text::ParseInt(head)) {
      counter += *n;
      log.pop_back();
    }
  };
  // Skipped before warnings, the reverse of how they were appended; the other way round, the
  // skipped line would still be last and the warnings would not be found.
  take(kSkippedLine, stats.Skipped);
  take(kWarningsLine, stats.Warnings);
  if (restarted) log.emplace_back(kRestartInterrupted);
}

Error notFoundBatch(uint64_t id) { return ierr::NewNotFoundError(fmt::format("批次 {} 不存在", id)); }

// The end states that leave imported entities behind; only these lead to the completion event and
// graph mapping.
bool landed(const std::string& status) { return status == "success" || status == "partial"; }

ProgressEvent eventOf(const IngestionBatch& b) {
  return {b.ID, b.ImportedRecords, b.TotalRecords, ProgressStatusForBatchStatus(b.Status)};
}

}  // namespace

// ---- progress registry

uint64_t ProgressRegistry::Open(uint64_t batch_id) {
  // Starts or renews the batch's entry for one run. The unclaimed queue collects events sent
  // before the first stream subscribes; it is not made when streams are already listening.
  std::unique_lock lock(mu_);
  auto& e = entries_[batch_id];
  if (!e.unclaimed && e.streams.empty()) e.unclaimed = std::make_shared<ProgressQueue>(kProgressQueueSize);
  // Each run gets a higher lease. If a paused run holds lease 4 and the resume opens lease 5, the
  // old run's late CloseAndDelete with 4 does nothing and the new run's streams stay open.
  e.lease = ++next_lease_;
  return e.lease;
}

std::shared_ptr<ProgressQueue> ProgressRegistry::Subscribe(uint64_t batch_id) {
  std::unique_lock lock(mu_);
  auto& e = entries_[batch_id];
  // The first stream takes over the unclaimed queue with the events already in it; later ones
  // start with an empty queue.
  std::shared_ptr<ProgressQueue> q = std::move(e.unclaimed);
  if (!q) q = std::make_shared<ProgressQueue>(kProgressQueueSize);
  e.streams.push_back(q);
  return q;
}

void ProgressRegistry::Unsubscribe(uint64_t batch_id, const std::shared_ptr<ProgressQueue>& q) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(batch_id);
  if (it == entries_.end()) return;
  std::erase(it->second.streams, q);
  // The entry goes only when its last queue is already closed. While the queue is open a run may
  // still be publishing, and the entry carries that run's lease.
  if (it->second.streams.empty() && !it->second.unclaimed && q->Closed()) entries_.erase(it);
}

void ProgressRegistry::Publish(uint64_t batch_id, const ProgressEvent& ev) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(batch_id);
  if (it == entries_.end()) return;
  // A push that does not succeed is ignored, so a slow reader does not hold up the import.
  if (it->second.unclaimed) (void)it->second.unclaimed->TryPush(ev);
  for (const auto& q : it->second.streams) (void)q->TryPush(ev);
}

void ProgressRegistry::CloseAndDelete(uint64_t batch_id, uint64_t lease) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(batch_id);
  // Lease 0 closes the entry whichever run opened it; any other value must match the latest Open.
  if (it == entries_.end() || (lease != 0 && it->second.lease != lease)) return;
  if (it->second.unclaimed) it->second.unclaimed->Close();
  for (const auto& q : it->second.streams) q->Close();
  entries_.erase(it);
}

bool ProgressRegistry::Has(uint64_t batch_id) const {
  std::shared_lock lock(mu_);
  return entries_.contains(batch_id);
}

// One shared instance stands for "this run no longer owns the row". Code that meets it must stop
// writing, and tests for it with Is rather than by its text.
const Error& errLost() {
  static const Error lost = NewError("批次已由其他进程暂停、恢复或结束");
  return lost;
}

// Tolerant by design of its callers, which append to the result: a document that does not parse or
// is not an array gives an empty list, and an element that is not text is kept as its JSON, so
// ["a",5] gives "a" and "5".
std::vector<std::string> LogEntries(const JSON& doc) {
  std::vector<std::string> out;
  auto v = doc.Parse();
  if (!v || !v->is_array()) return out;
  for (const auto& el : *v) out.push_back(el.is_string() ? el.get<std::string>() : json::Write(el));
  return out;
}

// ---- Impl: state

FusionService::Impl::~Impl() {
  // The last holder may be one of the manager's own workers: the manager
  // is let go on a thread of its own.
  if (tasks && !tasks_given) std::thread([m = std::move(tasks)]() mutable { m.reset(); }).detach();
}

std::shared_ptr<GraphMappingHook> FusionService::Impl::graphMapping() {
  std::lock_guard lock(mapping_mu);
  // The hook is held weakly, so this is null once its owner has gone; callers must test the
  // result.
  return mapping.lock();
}

Result<bool> FusionService::Impl::pauseAsked(const ctx::Context& c, uint64_t batch_id) {
  VT_TRY(auto row, db::First<IngestionBatch>(c, db, "id = ?", {batch_id}));
  // A missing row, another status or another owner all mean the run has lost the batch. Only a row
  // still held here can answer whether a pause was asked for.
  if (!row || row->Status != "running" || row->Owner != owner) return Fail(errLost());
  return row->PauseRequested;
}

// Counts holders instead of setting a flag, because a resume can mark the batch before the paused
// run has called endLive. The count then goes 1, 2, 1 and the entry survives for the resumed run.
void FusionService::Impl::markLive(uint64_t batch_id) {
  std::lock_guard lock(live_mu);
  ++live[batch_id].holders;
}

void FusionService::Impl::endLive(uint64_t batch_id) {
  std::lock_guard lock(live_mu);
  auto it = live.find(batch_id);
  if (it != live.end() && --it->second.holders <= 0) live.erase(it);
}

Result<IngestionBatch> FusionService::Impl::getBatch(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto b, db::First<IngestionBatch>(c, db, "id = ?", {id}));
  if (!b) return Fail(notFoundBatch(id));
  return std::move(*b);
}

// Prepares the manager once, on first use, and gives null when its tables could not be migrated.
// That result is not tried again, and IngestAsync then runs its imports on threads of its own.
std::shared_ptr<task::Manager> FusionService::Impl::taskManager() {
  std::call_once(tasks_once, [this] {
    // The runner holds the service weakly: the service owns the manager and the manager keeps the
    // runner, so a strong pointer would form a cycle that is never freed.
    std::weak_ptr<Impl> weak = weak_from_this();
    task::Runner runner = [weak](const ctx::Context& c, const task::Task& t,
                                 const task::ReportFunc& report) -> Result<std::optional<Json>> {
      auto self = weak.lock();
      if (!self) return Fail(NewError("fusion service stopped"));
      return self->ingestTaskRunner(c, t, report);
    };
    if (tasks) {
      tasks->RegisterRunner(std::string(kTaskType), std::move(runner));
      return;
    }
    if (auto st = task::AutoMigrate(ctx::Background(), db); !st) {
      logger.Warn("fusion 任务表准备失败，后台导入回退为自有并发任务", {{"error", ErrorText(st.error())}});
      return;
    }
    tasks = task::NewManager(db, "brennic", logger);
    tasks->RegisterRunner(std::string(kTaskType), std::move(runner));
  });
  return tasks;
}

void FusionService::Impl::startBackground(std::function<void(const ctx::Context&)> fn) {
  {
    std::lock_guard lock(runs_mu);
    // Counted before the thread starts, so the run is already visible in `runs` when this method
    // returns.
    ++runs;
  }
  // The thread's own shared pointer keeps the service alive until the run has ended and the
  // counter is lowered. The run gets the service's base context, since the caller's request may
  // end long before it.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn(self->base);
    std::lock_guard lock(self->runs_mu);
    --self->runs;
    self->runs_cv.notify_all();
  }).detach();
}

// ---- begin

bool FusionService::Impl::releaseOrphan(const ctx::Context& c, const IngestionBatch& active) {
  // Decides whether a "running" batch that blocks a source has lost its run, and if so closes it
  // as failed. It answers true only when the failure was really stored. Batches of other owners
  // are left alone, because this process cannot know whether they are still running.
  if (active.Status != "running" || active.Owner != owner) return false;
  std::optional<LiveRun> run;
  {
    std::lock_guard lock(live_mu);
    // Covers the moment in beginIngest when the row is inserted but not yet entered in `live`;
    // without it a newborn batch would look abandoned.
    if (beginning.contains(active.SourceID)) return false;
    if (auto it = live.find(active.ID); it != live.end()) run = it->second;
  }
  std::string why = "导入运行已结束而批次未收尾";
  if (run) {
    // With a live entry, only a submitted task whose runner has not started can be an orphan. No
    // task ID means that a thread runs the batch or that its submission is still under way.
    if (run->task_id.empty() || run->runner_started || !tasks) return false;
    auto t = tasks->Get(c, run->task_id);
    // A task that cannot be read counts as still alive, so a failed lookup does not end a batch.
    if (!t || t->Status == task::kQueued || t->Status == task::kRunning) return false;
    why = fmt::format("导入任务未执行即结束（{}）", t->Error.empty() ? t->Status : t->Error);
    // The task was looked up without the lock, so the entry is checked again: the runner may have
    // started meanwhile, and its batch must not be failed under it.
    std::lock_guard lock(live_mu);
    auto it = live.find(active.ID);
    if (it == live.end() || it->second.runner_started) return false;
    live.erase(it);
  }
  // failBatch returns the cause even when it succeeds, so the outcome is read from `stored`, which
  // writeRunning updates only after the row was written.
  IngestionBatch stored = active, b = active;
  (void)failBatch(c, stored, b, NewError(why));
  registry.CloseAndDelete(active.ID);
  return stored.Status == "failed";
}

Result<IngestionBatch> FusionService::Impl::beginIngest(const ctx::Context& c, uint64_t source_id,
                                                        const std::string& trigger) {
  VT_TRY(auto src, getSource(c, source_id));
  if (!src) return Fail(ierr::New(ErrIngestionSourceNotFound, fmt::format("数据源 {} 不存在", source_id)));
  if (!src->Usable())
    return Fail(ierr::NewInvalidRequestError(fmt::format("数据源 {} 已停用，无法导入", text::Quote(src->Name))));
  // Gives the clearer "resume it first" answer before anything is inserted. It does not replace
  // the unique column, which still decides when two begins race.
  VT_TRY(auto paused, db::Count<IngestionBatch>(c, db, "source_id = ? AND status = ?", {source_id, "paused"}));
  if (paused > 0)
    return Fail(ierr::New(ErrIngestionBusy, fmt::format("数据源 {} 存在 paused 批次，请先恢复（resume）完成后再运行",
                                                        text::Quote(src->Name))));
  // One batch running or paused per source, across every instance: the
  // unique active source decides.
  for (int attempt = 0;; ++attempt) {
    IngestionBatch b;
    b.SourceID = source_id;
    b.Status = "running";
    b.StartedAt = now();
    b.CreatedBy = trigger.empty() ? "manual" : trigger;
    b.Owner = owner;
    b.ActiveSource = source_id;
    {
      // Marked before the insert and cleared in the same locked step that adds the live holder, so
      // releaseOrphan sees one mark or the other at every moment after the row appears.
      std::lock_guard lock(live_mu);
      beginning.insert(source_id);
    }
    auto inserted = db::InsertOrIgnore(c, db, b);
    {
      std::lock_guard lock(live_mu);
      if (inserted && b.ID != 0) ++live[b.ID].holders;
      beginning.erase(beginning.find(source_id));
    }
    if (!inserted) return Fail(inserted.error());
    // An ID of 0 means the insert was ignored because the source already has an active batch.
    if (b.ID != 0) return b;
    VT_TRY(auto active, db::First<IngestionBatch>(c, db, "active_source = ?", {source_id}));
    if (active && active->Status == "paused")
      return Fail(ierr::New(ErrIngestionBusy, fmt::format("数据源 {} 存在 paused 批次，请先恢复（resume）完成后再运行",
                                                          text::Quote(src->Name))));
    // One retry at most. On the first attempt a released orphan, or an active row that has
    // vanished since, leads to a second insert; if that is ignored too, the source is busy.
    if (attempt > 0 || (active && !releaseOrphan(c, *active))) return Fail(ErrIngestionBusy);
  }
}

// ---- the run

Status FusionService::Impl::writeRunning(const ctx::Context& c, const db::Session& s, IngestionBatch& stored,
                                         IngestionBatch& batch) {
  // A batch that ends lets its source go.
  if (batch.Status == "running" || batch.Status == "paused") {
    // While this is set, the unique column keeps a second batch of the source out. A paused batch
    // therefore still blocks new runs.
    batch.ActiveSource = batch.SourceID;
  } else {
    batch.ActiveSource.reset();
  }
  // Only while the row is still this run's: running, and owned here.
  VT_TRY(auto n, db::UpdateChanged(c, s, stored, batch, "status = ? AND owner = ?", {"running", owner}));
  // No matching row means another process paused, resumed or ended the batch. `stored` is left as
  // it was, so it goes on describing the last write that succeeded.
  if (n == 0) return Fail(errLost());
  stored = batch;
  return {};
}

// Closes the batch as failed and returns `cause`, so callers can return its result directly. When
// the write itself fails, that error comes back instead.
Status FusionService::Impl::failBatch(const ctx::Context& c, IngestionBatch& stored, IngestionBatch& batch,
                                      const Error& cause) {
  // A run whose row went elsewhere writes nothing more.
  if (Is(cause, errLost())) return Fail(cause);
  // The counters as last written; the failure replaces the log.
  batch = stored;
  batch.Status = "failed";
  batch.FinishedAt = now();
  batch.ErrorLog = logDoc({logText(cause)});
  VT_CHECK(writeRunning(c, db, stored, batch));
  registry.Publish(batch.ID, {batch.ID, batch.ImportedRecords, batch.TotalRecords, "failed"});
  return Fail(cause);
}

Status FusionService::Impl::pauseBatchInternal(const ctx::Context& c, IngestionBatch& stored, IngestionBatch& batch,
                                               int64_t offset) {
  batch.Status = "paused";
  batch.PausedAt = now();
  batch.ResumeOffset = offset;
  // The request is cleared in the same write that grants it; left set, it would pause the resumed
  // run again before its first chunk.
  batch.PauseRequested = false;
  VT_CHECK(writeRunning(c, db, stored, batch));
  // Reports the offset reached, not the number imported, in line with the "running" events sent
  // after each chunk.
  registry.Publish(batch.ID, {batch.ID, offset, batch.TotalRecords, "paused"});
  return {};
}

namespace {

struct ChunkOutcome {
  int64_t imported = 0;
  int64_t failed = 0;
  std::vector<std::string> log;
};

// Writes the batch's state after a chunk inside the chunk's transaction.
using ChunkCommit = std::function<Status(const db::Session&, const ChunkOutcome&)>;

// One chunk in one transaction: cleaning and mapping first, then every
// entity written at once; when that write fails, record by record under a
// savepoint each, so a record that cannot be stored fails alone. The
// batch's resume point is saved in the same transaction (`commit`).
Result<ChunkOutcome> processChunk(const ctx::Context& c, const db::Database& db, const IngestionBatch& batch,
                                  const MappingConfig& mapping, const std::optional<CleaningConfig>& cleaning,
                                  const std::vector<Record>& records, size_t start, size_t end,
                                  CleaningStats& stats, const ChunkCommit& commit) {
  // The entities go in only with the batch's row still this run's.
  ChunkOutcome out;
  std::vector<std::pair<size_t, std::string>> log;
  std::vector<FusedEntity> entities;
  // Runs parallel to `entities`: positions[k] is the place in the chunk of the record behind
  // entities[k]. They drift apart as soon as a record is skipped, hence the separate list.
  std::vector<size_t> positions;
  entities.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    // Positions count from the start of the chunk: with start 200, record 203 is logged as
    // record[3].
    const size_t pos = i - start;
    const Record* rec = &records[i];
    // Declared outside the `if` because `rec` may point at it until the mapping call below has
    // finished.
    Record cleaned;
    if (cleaning) {
      auto r = ApplyCleaning(*cleaning, *rec, stats);
      // An error that is not a skip ends the whole chunk before any transaction is opened, and the
      // batch fails with it.
      if (r.err && !r.skip) return Fail(r.err);
      if (r.err) {
        ++out.failed;
        log.emplace_back(pos, fmt::format("record[{}] 清洗跳过: {}", pos, ErrorText(r.err)));
        continue;
      }
      cleaned = std::move(r.record);
      rec = &cleaned;
    }
    auto e = MapToFusedEntity(batch.SourceID, batch.ID, mapping, *rec);
    if (!e) {
      ++out.failed;
      log.emplace_back(pos, fmt::format("record[{}] 映射失败: {}", pos, ErrorText(e.error())));
      continue;
    }
    entities.push_back(std::move(*e));
    positions.push_back(pos);
  }
  // Puts the entries in record order and adds them to a copy of the outcome. `out.log` itself
  // stays empty until the final return, so calling this for each commit does not duplicate lines.
  auto sorted = [&log](ChunkOutcome o) {
    std::stable_sort(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, text] : log) o.log.push_back(text);
    return o;
  };
  auto whole = db.Transaction(c, [&](db::Tx& tx) -> Status {
    // The attempt works on a copy, so the fallback below starts from the entities as they were
    // mapped.
    std::vector<FusedEntity> copy = entities;
    VT_CHECK(UpsertFusedEntities(c, tx, copy));
    ChunkOutcome done = out;
    done.imported += static_cast<int64_t>(entities.size());
    // Saves the batch row in the same transaction as the entities, so either both are stored or
    // neither is. A crash cannot leave a resume point that is ahead of or behind the data.
    return commit(tx, sorted(done));
  });
  if (whole) {
    out.imported += static_cast<int64_t>(entities.size());
  } else {
    // Retrying record by record makes no sense once the context has ended or the batch belongs to
    // another run.
    if (c.Done() || Is(whole.error(), errLost())) return Fail(whole.error());
    int64_t imported = 0, failed = 0;
    std::vector<std::pair<size_t, std::string>> write_log;
    VT_CHECK(db.Transaction(c, [&](db::Tx& tx) -> Status {
      // Reset inside the body, so its counts start from zero however often the body is run.
      imported = failed = 0;
      write_log.clear();
      for (size_t k = 0; k < entities.size(); ++k) {
        // Databases such as PostgreSQL refuse further statements in a transaction after an error.
        // Rolling back to a savepoint makes it usable again and loses just this one record.
        VT_CHECK(tx.Exec(c, "SAVEPOINT fused_record"));
        FusedEntity e = entities[k];
        if (auto st = UpsertFusedEntity(c, tx, e); !st) {
          VT_CHECK(tx.Exec(c, "ROLLBACK TO SAVEPOINT fused_record"));
          ++failed;
          write_log.emplace_back(positions[k],
                                 fmt::format("record[{}] 落库失败: {}", positions[k], ErrorText(st.error())));
        } else {
          ++imported;
        }
        // Needed on both paths, since ROLLBACK TO leaves the savepoint itself in place.
        VT_CHECK(tx.Exec(c, "RELEASE SAVEPOINT fused_record"));
      }
      // Adds the write results to those of cleaning and mapping. With five records, one mapping
      // failure and one write failure, out.failed is 1, imported 3 and failed 1, so the commit
      // saves 3 imported and 2 failed.
      ChunkOutcome done = out;
      done.imported += imported;
      done.failed += failed;
      auto all = log;
      all.insert(all.end(), write_log.begin(), write_log.end());
      // `sorted` reads `log` by reference, so the merged list takes its place for the commit and
      // the old one is put back. Otherwise the write failures would be added a second time after
      // the transaction.
      std::swap(all, log);
      auto st = commit(tx, sorted(done));
      std::swap(all, log);
      return st;
    }));
    out.imported += imported;
    out.failed += failed;
    log.insert(log.end(), write_log.begin(), write_log.end());
  }
  return sorted(std::move(out));
}

}  // namespace

// Wraps runChunks for the case of a lost batch. It then loads the stored row into `batch`, so the
// caller sees the state the other process wrote, and still returns errLost so the caller can tell
// this from a failure.
Status FusionService::Impl::runIngestFrom(const ctx::Context& c, IngestionBatch& batch, int64_t offset,
                                          bool progress, bool hold_final) {
  auto st = runChunks(c, batch, offset, progress, hold_final);
  if (st || !Is(st.error(), errLost())) return st;
  logger.Warn(c, "导入批次已由其他进程暂停、恢复或结束，本进程的运行停止写入", {{"batch_id", batch.ID}});
  // Read without the run's cancellation, so the true state can still be fetched when the context
  // has ended.
  if (auto now = getBatch(c.WithoutCancel(), batch.ID)) batch = std::move(*now);
  return st;
}

// Reads the whole source, then imports it chunk by chunk from `offset`. It returns success even
// when the batch ends as "failed" because no record went in, or when it pauses, so callers must
// look at batch.Status. The offset is an index into the records of this new read, so a resume
// relies on the source giving the same records in the same order.
Status FusionService::Impl::runChunks(const ctx::Context& c, IngestionBatch& batch, int64_t offset, bool progress,
                                      bool hold_final) {
  // The row as last written: every write is of what changed since, and
  // only while the batch is still running.
  IngestionBatch stored = batch;
  auto src = getSource(c, batch.SourceID);
  if (!src) return failBatch(c, stored, batch, src.error());
  if (!*src) return failBatch(c, stored, batch, ierr::New(ErrIngestionSourceNotFound,
                                                          fmt::format("数据源 {} 不存在", batch.SourceID)));
  const IngestionSource source = std::move(**src);
  const std::string qname = text::Quote(source.Name);
  auto mapping = ParseMappingConfig(source.MappingConfig);
  if (!mapping)
    return failBatch(c, stored, batch,
                     ierr::New(ErrMappingInvalid, fmt::format("数据源 {} 映射配置: {}", qname, ErrorText(mapping.error()))));
  auto settings = decryptConnectionConfig(source.ConnectionConfig);
  if (!settings)
    return failBatch(
        c, stored, batch, ierr::New(ErrMappingInvalid, fmt::format("数据源 {} 连接配置: {}", qname, ErrorText(settings.error()))));
  const auto cleaning = ParseCleaningConfig(source.CleaningConfig);

  auto read = ReadRecords(c, source, *settings, factory);
  if (!read) {
    // Written here and not by failBatch, because the total is set to 0 and the stored log line
    // differs from the returned error.
    batch.Status = "failed";
    batch.FinishedAt = now();
    batch.TotalRecords = 0;
    batch.ErrorLog = logDoc({"读取数据失败: " + ErrorText(read.error())});
    VT_CHECK(writeRunning(c, db, stored, batch));
    // Without `progress`, as in a synchronous Ingest, no event of the run's own is sent here.
    if (progress) registry.Publish(batch.ID, {batch.ID, 0, 0, "failed"});
    return Fail(ierr::NewInternalServerError(fmt::format("数据源 {} 读取失败: {}", qname, ErrorText(read.error())),
                                             {read.error()}));
  }
  const std::vector<Record>& records = read->records;
  // Rows that could not be parsed belong to the total: 98 records and 2 bad rows give 100.
  const int64_t total = static_cast<int64_t>(records.size()) + read->bad_rows;
  batch.TotalRecords = total;

  std::vector<std::string> columns = mapping->PropertyFields;
  // Without configured fields the first record decides which columns are assessed; keys that
  // appear only in later records are not.
  if (columns.empty() && !records.empty() && records[0].is_object())
    for (const auto& [k, _] : records[0].items()) columns.push_back(k);
  if (!records.empty() && !columns.empty()) batch.Quality = ToJSON(ToJson(AssessQuality(records, columns)));

  CleaningStats stats;
  std::vector<std::string> log;
  int64_t imported = 0, failed = 0;
  // Bad rows are counted only at the very start. A later run reads the source again and meets the
  // same rows, which the stored counters already include.
  if (offset == 0) {
    if (read->bad_rows > 0) {
      failed += read->bad_rows;
      log.push_back(fmt::format("{} 条坏行（解析失败）", read->bad_rows));
    }
  } else {
    // The counts and the log of the run before the pause go on; its bad
    // rows are in them already.
    imported = batch.ImportedRecords;
    failed = batch.FailedRecords;
    log = LogEntries(batch.ErrorLog);
    // Moves the statistics lines back into `stats`; they are appended again at the next save, and
    // would appear twice if they also stayed in the log.
    takeCleanStats(log, stats);
  }
  batch.ImportedRecords = imported;
  batch.FailedRecords = failed;
  // Stores the total before the first chunk, so the task's progress poll, which ignores a total of
  // 0, has something to divide by.
  if (auto st = writeRunning(c, db, stored, batch); !st) return failBatch(c, stored, batch, st.error());

  size_t pos = static_cast<size_t>(std::max<int64_t>(offset, 0));
  while (pos < records.size()) {
    // Pauses take effect only between chunks. A request made during the last chunk finds no
    // further check, and the batch ends normally.
    auto asked = pauseAsked(c, batch.ID);
    if (!asked) return failBatch(c, stored, batch, asked.error());
    if (*asked) {
      appendCleanStats(log, stats);
      if (!log.empty()) batch.ErrorLog = logDoc(log);
      batch.ImportedRecords = imported;
      batch.FailedRecords = failed;
      // `pos` is the first record not yet imported, so the resumed run starts exactly there.
      return pauseBatchInternal(c, stored, batch, static_cast<int64_t>(pos));
    }
    const size_t end = std::min(records.size(), pos + kChunkSize);
    // The resume point commits with the chunk's entities, and so do the
    // counts and the log up to it (the cleaning statistics at its end), so
    // that a run cut short goes on from there as after a pause.
    IngestionBatch next = batch, written = stored;
    auto chunk = processChunk(c, db, batch, *mapping, cleaning, records, pos, end, stats,
                              [&](const db::Session& tx, const ChunkOutcome& o) -> Status {
                                // Starts again from the outer state because processChunk may call
                                // this twice: once for the whole chunk, and again after that was
                                // rolled back for the record-by-record pass.
                                next = batch;
                                written = stored;
                                next.ResumeOffset = static_cast<int64_t>(end);
                                next.ImportedRecords = imported + o.imported;
                                next.FailedRecords = failed + o.failed;
                                // Built on a copy, as the statistics lines belong only at the end
                                // of what is stored. Added to `log` itself, they would be repeated
                                // in the middle after each chunk.
                                std::vector<std::string> so_far = log;
                                so_far.insert(so_far.end(), o.log.begin(), o.log.end());
                                appendCleanStats(so_far, stats);
                                if (!so_far.empty()) next.ErrorLog = logDoc(so_far);
                                return writeRunning(c, tx, written, next);
                              });
    if (!chunk) return failBatch(c, stored, batch, chunk.error());
    // Taken over only after the transaction has committed; after a rollback `stored` must still
    // describe the row as it is in the database.
    stored = written;
    batch = std::move(next);
    imported += chunk->imported;
    failed += chunk->failed;
    for (auto& l : chunk->log) log.push_back(std::move(l));
    if (after_chunk) after_chunk(batch.ID, static_cast<int64_t>(end));
    if (progress) registry.Publish(batch.ID, {batch.ID, static_cast<int64_t>(end), total, "running"});
    pos = end;
  }
  appendCleanStats(log, stats);
  // No failures give "success", even for an empty source; 0 imported with 5 failed gives "failed";
  // 3 imported with 2 failed gives "partial".
  batch.Status = failed == 0 ? "success" : imported == 0 ? "failed" : "partial";
  batch.FinishedAt = now();
  batch.TotalRecords = total;
  batch.ImportedRecords = imported;
  batch.FailedRecords = failed;
  if (!log.empty()) batch.ErrorLog = logDoc(log);
  VT_CHECK(writeRunning(c, db, stored, batch));
  // When graph mapping follows, the final event is held back, because that phase may still turn
  // the batch to "failed". The caller sends it afterwards through publishTerminal.
  if (progress && !(hold_final && landed(batch.Status)))
    registry.Publish(batch.ID, {batch.ID, static_cast<int64_t>(pos), total, ProgressStatusForBatchStatus(batch.Status)});
  if (landed(batch.Status)) publishCompleted(c, batch, source);
  return {};
}

void FusionService::Impl::publishCompleted(const ctx::Context& c, const IngestionBatch& b,
                                           const IngestionSource& source) {
  // The event bus is optional. The result of the publish is dropped below, so a failing subscriber
  // does not change an import that is already stored.
  if (!events) return;
  Event e{.Topic = "ingestion.batch.completed",
          .Source = "fusion",
          .Payload = Json{{"batch_id", b.ID},
                          {"source_id", b.SourceID},
                          {"source_name", source.Name},
                          {"status", b.Status},
                          {"total_records", b.TotalRecords},
                          {"imported_records", b.ImportedRecords},
                          {"failed_records", b.FailedRecords}}};
  (void)events->Publish(c, e);
}

// Sends the status as stored, not as some caller remembers it, so it must come after the last
// write to the batch.
void FusionService::Impl::publishTerminal(const ctx::Context& c, uint64_t batch_id) {
  auto b = getBatch(c, batch_id);
  if (!b) {
    logger.Warn(c, "发布批次终态进度事件失败：取批次异常", {{"batch_id", batch_id}, {"error", ErrorText(b.error())}});
    return;
  }
  registry.Publish(batch_id, eventOf(*b));
}

Status FusionService::Impl::markGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause) {
  VT_TRY(const auto read, getBatch(c, batch_id));
  // Only a landed batch can be turned to "failed" here; any other state is left alone and counts
  // as success, so a repeated call changes nothing.
  if (!landed(read.Status)) return {};
  IngestionBatch b = read;
  auto log = LogEntries(b.ErrorLog);
  log.push_back("图谱化失败（导入数据已保留，可修复映射后经 map-to-graph 重跑）: " + ErrorText(cause));
  b.ErrorLog = logDoc(log);
  b.Status = "failed";
  b.FinishedAt = now();
  // Once, from the state it was read in.
  VT_CHECK(db::UpdateChanged(c, db, read, b, "status = ?", {read.Status}));
  return {};
}

void FusionService::Impl::convergeGraphFailure(const ctx::Context& c, uint64_t batch_id, const Error& cause) {
  if (auto st = markGraphMappingFailed(c, batch_id, cause); !st)
    logger.Error(c, "图谱化失败批次终态收敛落库失败", {{"batch_id", batch_id}, {"error", ErrorText(st.error())}});
  // Sent even when the write failed, so streams whose final event was held back still receive the
  // stored end state.
  publishTerminal(c, batch_id);
}

// Asked before the run starts, because the answer decides whether runChunks holds back its final
// event.
bool FusionService::Impl::willGraphPhase(const ctx::Context& c, uint64_t source_id) {
  auto m = graphMapping();
  return m && m->HasEnabledMapping(c, source_id);
}

Result<std::optional<Json>> FusionService::Impl::appendGraphMapping(const ctx::Context& c, uint64_t source_id,
                                                                    uint64_t batch_id,
                                                                    const GraphMappingHook::Reporter& reporter) {
  auto m = graphMapping();
  // An empty result means there was no mapping to run, as distinct from an error.
  if (!m) return std::optional<Json>();
  return m->AfterIngest(c, source_id, batch_id, reporter);
}

// ---- the task

Result<std::optional<Json>> FusionService::Impl::ingestTaskRunner(const ctx::Context& c, const task::Task& t,
                                                                  const task::ReportFunc& report) {
  Json payload = Json::object();
  if (!text::TrimSpace(t.Payload).empty()) {
    auto p = json::Parse(t.Payload);
    if (!p) return Fail(ierr::NewInvalidRequestError("fusion_ingest payload 非法: " + ErrorText(p.error())));
    payload = std::move(*p);
  }
  const uint64_t batch_id = payload.is_object() ? payload.value("batch_id", uint64_t{0}) : 0;
  const std::string triggered_by = payload.is_object() ? payload.value("triggered_by", std::string()) : "";
  if (batch_id == 0) return Fail(ierr::NewInvalidRequestError("fusion_ingest payload 缺少 batch_id"));
  // A return up to here leaves runner_started false. Once the task is finished, releaseOrphan can
  // then close its batch when the next import of the source is tried.
  VT_TRY(auto batch, getBatch(c, batch_id));
  {
    std::lock_guard lock(live_mu);
    auto& run = live[batch_id];  // this process's begin holds it, or none did
    // The holder counted by beginIngest passes to this runner, so it is not counted twice. An
    // entry just created here, for a task begun in another process, gets its first holder.
    if (run.holders == 0) run.holders = 1;
    run.runner_started = true;
  }
  // Gives the holder back on every return from here on, including the early ones made by VT_TRY.
  struct Unmark {
    Impl* im;
    uint64_t batch;
    ~Unmark() { im->endLive(batch); }
  } unmark{this, batch_id};
  // The run goes on only from the process that handed it over (another
  // instance takes over the tasks of a gone one): a batch paused, resumed
  // or closed meanwhile is answered as stored.
  const std::string from = payload.is_object() ? payload.value("owner", batch.Owner) : batch.Owner;
  bool ours = batch.Status == "running" && batch.Owner == from;
  // Takes the batch over from the process named in the payload. The conditions on status and old
  // owner let one process win; for the others rows_affected is 0 and they only report the stored
  // state.
  if (ours && from != owner) {
    VT_TRY(auto res, db.Exec(c, "UPDATE ingestion_batches SET owner = ? WHERE id = ? AND status = ? AND owner = ?",
                             {owner, batch_id, "running", from}));
    ours = res.rows_affected > 0;
    if (ours) batch.Owner = owner;
  }
  auto resultOf = [&triggered_by](const IngestionBatch& b) {
    return Json{{"batch_id", b.ID},
                {"status", b.Status},
                {"total_records", b.TotalRecords},
                {"imported", b.ImportedRecords},
                {"failed", b.FailedRecords},
                {"resume_offset", b.ResumeOffset},
                {"triggered_by", triggered_by}};
  };
  if (!ours) {
    VT_TRY(batch, getBatch(c, batch_id));
    report(1, fmt::format("批次 {} 导入结束（状态 {}，跳过图谱化）", batch_id, batch.Status));
    return std::optional<Json>(resultOf(batch));
  }
  report(0.02, fmt::format("批次 {} 开始导入（数据源 {}）", batch_id, batch.SourceID));
  // Order of declaration matters: locals are destroyed in reverse, so the polling thread stops
  // first, then the progress streams close, and the live mark goes last.
  struct Close {
    ProgressRegistry& r;
    uint64_t id, lease;
    ~Close() { r.CloseAndDelete(id, lease); }
  } close{registry, batch_id, registry.Open(batch_id)};

  // Turns the stored counters into task progress, reading the row about every half second. It uses
  // `c` and `report` by reference, which holds because the jthread is joined before this method
  // returns.
  std::jthread poll([this, &c, &report, batch_id](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested() && !c.Done()) {
      {
        std::unique_lock lock(m);
        // The predicate is constantly false, so the wait ends by timeout or by a stop request, and
        // the check after it tells which. The stop token spares the join from sitting out the rest
        // of the 500 ms.
        if (cv.wait_for(lock, st, 500ms, [] { return false; })) break;
      }
      if (st.stop_requested() || c.Done()) break;
      auto b = getBatch(c, batch_id);
      if (!b || b->TotalRecords <= 0) continue;
      const int64_t done = b->ImportedRecords + b->FailedRecords;
      // With 30 imported and 10 failed out of 100 this reports 0.4.
      report(static_cast<double>(done) / static_cast<double>(b->TotalRecords),
             fmt::format("已处理 {}/{}（成功 {} 失败 {}）", done, b->TotalRecords, b->ImportedRecords, b->FailedRecords));
    }
  });

  const bool graph = willGraphPhase(c, batch.SourceID);
  // The batch as the run left it: a resume may already run it again.
  auto ran = runIngestFrom(c, batch, batch.ResumeOffset, true, graph);
  const bool lost = !ran && Is(ran.error(), errLost());
  // Losing the batch does not fail the task: `batch` then holds the stored row, and the task ends
  // with that as its result.
  if (!ran && !lost) return Fail(ran.error());
  Json result = resultOf(batch);
  if (lost) {
    report(1, fmt::format("批次 {} 导入结束（状态 {}，跳过图谱化）", batch_id, batch.Status));
  } else if (landed(batch.Status)) {
    auto mapped = appendGraphMapping(c, batch.SourceID, batch_id, [&report](double f, std::string_view msg) {
      // Maps the second phase onto the last 40 percent: f = 0.5 reports 0.8 and f = 1 reports 1.
      report(0.6 + 0.4 * f, msg);
    });
    if (!mapped) {
      convergeGraphFailure(c, batch_id, mapped.error());
      // The task fails, yet the imported entities stay; only the batch status was changed just
      // before.
      return Fail(mapped.error());
    }
    // Releases the final event held back by the run, also when the mapping had nothing to do and
    // returned empty.
    if (graph) publishTerminal(c, batch_id);
    if (*mapped) {
      const Json& g = **mapped;
      report(1, fmt::format("批次 {} 导入 + 图谱化完成（节点 {} 边 {} 跳过 {}）", batch_id,
                            g.value("nodes_imported", int64_t{0}), g.value("edges_created", int64_t{0}),
                            g.value("edges_skipped", int64_t{0})));
      result["graph_mapping"] = g;
    } else {
      report(1, fmt::format("批次 {} 导入完成（状态 {}）", batch_id, batch.Status));
    }
  } else {
    report(1, fmt::format("批次 {} 导入结束（状态 {}，跳过图谱化）", batch_id, batch.Status));
  }
  return std::optional<Json>(std::move(result));
}

// ---- FusionService: batches

Result<IngestionBatch> FusionService::Ingest(const ctx::Context& c, uint64_t source_id,
                                             const std::string& triggered_by) {
  auto& im = *impl_;
  VT_TRY(auto batch, im.beginIngest(c, source_id, triggered_by));
  auto st = im.runIngestFrom(c, batch, 0, false, false);
  // Ends the live mark that beginIngest set, whether or not the run succeeded; left in place, it
  // would keep releaseOrphan from ever freeing the source.
  im.endLive(batch.ID);
  // A stream that found the batch running gets its final state now.
  im.registry.CloseAndDelete(batch.ID);
  // A batch taken over elsewhere is answered as stored.
  if (!st && !Is(st.error(), errLost())) return Fail(st.error());
  return batch;
}

Result<IngestionBatch> FusionService::IngestAsync(const ctx::Context& c, uint64_t source_id,
                                                  const std::string& triggered_by) {
  auto im = impl_;
  VT_TRY(auto batch, im->beginIngest(c, source_id, triggered_by));
  // Opened before the task is submitted, so events of a fast run wait in the unclaimed queue until
  // the client subscribes. On the task path the runner opens a newer lease and closes that one.
  const uint64_t lease = im->registry.Open(batch.ID);
  if (auto tm = im->taskManager()) {
    Json payload{{"source_id", source_id}, {"batch_id", batch.ID}, {"triggered_by", triggered_by},
                 {"owner", im->owner}};
    auto t = tm->Submit(c, std::string(kTaskType), payload, triggered_by);
    if (t) {
      std::lock_guard lock(im->live_mu);
      // The runner may have started, or even finished and removed the entry, before Submit
      // returns. The task ID matters only to releaseOrphan while the runner has not started.
      if (auto it = im->live.find(batch.ID); it != im->live.end() && !it->second.runner_started)
        it->second.task_id = t->ID;
      return batch;
    }
    im->logger.Warn(c, "fusion_ingest 任务提交失败，回退为自有并发任务",
                    {{"batch_id", batch.ID}, {"error", ErrorText(t.error())}});
  }
  const bool graph = im->willGraphPhase(c, source_id);
  // The fallback does what the task runner does, in the same order: run, end the live mark, map to
  // the graph, send the final state.
  im->startBackground([im, batch, graph, lease](const ctx::Context& bg) mutable {
    auto st = im->runIngestFrom(bg, batch, 0, true, graph);
    im->endLive(batch.ID);
    if (st && landed(batch.Status)) {
      auto mapped = im->appendGraphMapping(bg, batch.SourceID, batch.ID, nullptr);
      if (!mapped) {
        im->logger.Warn(bg, "融合导入后图谱化失败（已落库数据保留，批次终态收敛为 failed）",
                        {{"source_id", batch.SourceID}, {"batch_id", batch.ID}, {"error", ErrorText(mapped.error())}});
        im->convergeGraphFailure(bg, batch.ID, mapped.error());
      } else if (graph) {
        im->publishTerminal(bg, batch.ID);
      }
    }
    // Last, because publishTerminal reaches the streams through the registry entry that this call
    // removes.
    im->registry.CloseAndDelete(batch.ID, lease);
  });
  return batch;
}

Status FusionService::PauseBatch(const ctx::Context& c, uint64_t batch_id) {
  // Stored, so the run acts on it whichever instance runs it.
  VT_TRY(auto res, impl_->db.Exec(c, "UPDATE ingestion_batches SET pause_requested = ? WHERE id = ? AND status = ?",
                                  {true, batch_id, "running"}));
  if (res.rows_affected > 0) return {};
  // No row changed: this read separates an unknown batch, which returns its own not-found error,
  // from one in the wrong state.
  VT_TRY(auto b, impl_->getBatch(c, batch_id));
  return Fail(ierr::NewInvalidRequestError(
      fmt::format("批次 {} 当前状态 {}，仅 running 可暂停", batch_id, b.Status)));
}

Status FusionService::ResumeBatch(const ctx::Context& c, uint64_t batch_id) {
  auto im = impl_;
  VT_TRY(const auto paused, im->getBatch(c, batch_id));
  if (paused.Status != "paused")
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 paused 可恢复", batch_id, paused.Status)));
  VT_TRY(auto src, im->loadSource(c, paused.SourceID));
  if (!src.Usable())
    return Fail(ierr::NewInvalidRequestError(fmt::format("数据源 {} 已停用，无法恢复导入", text::Quote(src.Name))));
  // The claim: from paused, once, by whichever instance comes first; this
  // process runs it from here.
  IngestionBatch b = paused;
  b.Status = "running";
  b.PausedAt.reset();
  b.PauseRequested = false;
  b.Owner = im->owner;
  // Marked before the claim, so the row is never "running" under this owner without a live holder.
  // Otherwise a begin at that moment could take it for an orphan and fail it.
  im->markLive(batch_id);
  auto claimed = db::UpdateChanged(c, im->db, paused, b, "status = ?", {"paused"});
  if (!claimed || *claimed == 0) {
    // Every path that does not start the run must return the holder taken above.
    im->endLive(batch_id);
    if (!claimed) return Fail(claimed.error());
    VT_TRY(auto now, im->getBatch(c, batch_id));
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 paused 可恢复", batch_id, now.Status)));
  }
  const uint64_t lease = im->registry.Open(batch_id);
  // The resumed run does no graph mapping, so it holds nothing back and sends its final event
  // itself. A new pause ends it in the same way.
  im->startBackground([im, b, lease](const ctx::Context& bg) mutable {
    (void)im->runIngestFrom(bg, b, b.ResumeOffset, true, false);
    im->endLive(b.ID);
    im->registry.CloseAndDelete(b.ID, lease);
  });
  return {};
}

Result<IngestionBatch> FusionService::GetBatch(const ctx::Context& c, uint64_t batch_id) {
  return impl_->getBatch(c, batch_id);
}

Result<std::vector<IngestionBatch>> FusionService::ListBatches(const ctx::Context& c, uint64_t source_id) {
  if (source_id == 0) return db::Find<IngestionBatch>(c, impl_->db, "", {}, {.order_by = "id DESC"});
  return db::Find<IngestionBatch>(c, impl_->db, "source_id = ?", {source_id}, {.order_by = "id DESC"});
}

Result<std::shared_ptr<ProgressQueue>> FusionService::SubscribeProgress(const ctx::Context& c, uint64_t batch_id) {
  auto& im = *impl_;
  // The queue is taken before the status is read. In the reverse order a run could end between the
  // two steps, and the new queue would wait for a close that never comes.
  auto q = im.registry.Subscribe(batch_id);
  auto b = im.getBatch(c, batch_id);
  if (!b) {
    im.registry.Unsubscribe(batch_id, q);
    return Fail(b.error());
  }
  // A run that ended before the queue was taken closes nothing more: the
  // stream reads the stored state at once.
  if (b->Status != "running") q->Close();
  return q;
}

void FusionService::UnsubscribeProgress(uint64_t batch_id, const std::shared_ptr<ProgressQueue>& queue) {
  impl_->registry.Unsubscribe(batch_id, queue);
}

void FusionService::PublishBatchTerminal(const ctx::Context& c, uint64_t batch_id) {
  impl_->publishTerminal(c, batch_id);
}

Status FusionService::MarkBatchGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause) {
  return impl_->markGraphMappingFailed(c, batch_id, cause);
}

// Must be settled before batches run: pauseAsked and writeRunning compare this value with the row,
// so changing it during a run makes that run end as lost.
void FusionService::SetOwner(std::string id) { impl_->owner = std::move(id); }

Result<std::vector<uint64_t>> FusionService::PauseInterruptedBatches(const ctx::Context& c, std::optional<Time> before) {
  return PauseInterruptedBatches(c, instance::BegunBefore(before, "created_at"));
}

// Turns "running" batches selected by `gone` into paused ones that can be resumed, and returns the
// IDs of those it really changed. The source stays blocked until the resume, as the active source
// is not cleared. An error midway returns no list, though batches handled before it remain paused.
Result<std::vector<uint64_t>> FusionService::PauseInterruptedBatches(const ctx::Context& c,
                                                                     const instance::Filter& gone) {
  // Holds the value of the first placeholder; `And` is given the same list for its own values, so
  // the status must stay first.
  db::Args args{"running"};
  const std::string older = instance::And(gone, args);
  VT_TRY(auto list, db::Find<IngestionBatch>(c, impl_->db,
                                             std::string("status = ?") + older, args,
                                             {.order_by = "id ASC"}));
  std::vector<uint64_t> paused;
  for (const auto& read : list) {
    // What the last chunk committed stays: its resume point, counts and log.
    IngestionBatch b = read;
    auto log = LogEntries(b.ErrorLog);
    // Appended after any statistics lines, which is the order takeCleanStats expects when the
    // batch is resumed.
    log.emplace_back(kRestartInterrupted);
    b.ErrorLog = logDoc(log);
    b.Status = "paused";
    b.PausedAt = now();
    // Not once another has resumed it since the read.
    VT_TRY(auto n, db::UpdateChanged(c, impl_->db, read, b, "status = ? AND owner = ?", {"running", read.Owner}));
    if (n > 0) paused.push_back(b.ID);
  }
  return paused;
}

}  // namespace vantri::brennic::fusion
