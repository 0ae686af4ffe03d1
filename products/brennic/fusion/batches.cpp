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

void appendCleanStats(std::vector<std::string>& log, const CleaningStats& stats) {
  if (stats.Warnings > 0) log.push_back(std::to_string(stats.Warnings) + std::string(kWarningsLine));
  if (stats.Skipped > 0) log.push_back(std::to_string(stats.Skipped) + std::string(kSkippedLine));
}

// A paused run's log ends with its cleaning statistics (then the restart
// note of a run cut short): they go back into the counters, so the resumed
// run writes them once, summed.
void takeCleanStats(std::vector<std::string>& log, CleaningStats& stats) {
  const bool restarted = !log.empty() && log.back() == kRestartInterrupted;
  if (restarted) log.pop_back();
  auto take = [&](std::string_view suffix, int64_t& counter) {
    if (log.empty() || !log.back().ends_with(suffix)) return;
    const std::string_view head = std::string_view(log.back()).substr(0, log.back().size() - suffix.size());
    if (auto n = text::ParseInt(head)) {
      counter += *n;
      log.pop_back();
    }
  };
  take(kSkippedLine, stats.Skipped);
  take(kWarningsLine, stats.Warnings);
  if (restarted) log.emplace_back(kRestartInterrupted);
}

Error notFoundBatch(uint64_t id) { return ierr::NewNotFoundError(fmt::format("批次 {} 不存在", id)); }

bool landed(const std::string& status) { return status == "success" || status == "partial"; }

ProgressEvent eventOf(const IngestionBatch& b) {
  return {b.ID, b.ImportedRecords, b.TotalRecords, ProgressStatusForBatchStatus(b.Status)};
}

}  // namespace

// ---- progress registry

uint64_t ProgressRegistry::Open(uint64_t batch_id) {
  std::unique_lock lock(mu_);
  auto& e = entries_[batch_id];
  if (!e.unclaimed && e.streams.empty()) e.unclaimed = std::make_shared<ProgressQueue>(kProgressQueueSize);
  e.lease = ++next_lease_;
  return e.lease;
}

std::shared_ptr<ProgressQueue> ProgressRegistry::Subscribe(uint64_t batch_id) {
  std::unique_lock lock(mu_);
  auto& e = entries_[batch_id];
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
  if (it->second.streams.empty() && !it->second.unclaimed && q->Closed()) entries_.erase(it);
}

void ProgressRegistry::Publish(uint64_t batch_id, const ProgressEvent& ev) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(batch_id);
  if (it == entries_.end()) return;
  if (it->second.unclaimed) (void)it->second.unclaimed->TryPush(ev);
  for (const auto& q : it->second.streams) (void)q->TryPush(ev);
}

void ProgressRegistry::CloseAndDelete(uint64_t batch_id, uint64_t lease) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(batch_id);
  if (it == entries_.end() || (lease != 0 && it->second.lease != lease)) return;
  if (it->second.unclaimed) it->second.unclaimed->Close();
  for (const auto& q : it->second.streams) q->Close();
  entries_.erase(it);
}

bool ProgressRegistry::Has(uint64_t batch_id) const {
  std::shared_lock lock(mu_);
  return entries_.contains(batch_id);
}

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
  return mapping.lock();
}

bool FusionService::Impl::isPaused(uint64_t batch_id) {
  std::lock_guard lock(pause_mu);
  return pause_requests.contains(batch_id);
}

void FusionService::Impl::clearBusy(uint64_t source_id, uint64_t batch_id) {
  {
    std::lock_guard lock(busy_mu);
    auto it = busy.find(source_id);
    if (it == busy.end() || it->second.batch_id != batch_id) return;
    busy.erase(it);
  }
  busy_cv.notify_all();
}

Result<IngestionBatch> FusionService::Impl::getBatch(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto b, db::First<IngestionBatch>(c, db, "id = ?", {id}));
  if (!b) return Fail(notFoundBatch(id));
  return std::move(*b);
}

std::shared_ptr<task::Manager> FusionService::Impl::taskManager() {
  std::call_once(tasks_once, [this] {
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
    ++runs;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn(self->base);
    std::lock_guard lock(self->runs_mu);
    --self->runs;
    self->runs_cv.notify_all();
  }).detach();
}

// ---- begin

bool FusionService::Impl::releaseUnstartedTask(const ctx::Context& c, uint64_t source_id) {
  BusyMark mark;
  {
    std::lock_guard lock(busy_mu);
    auto it = busy.find(source_id);
    if (it == busy.end()) return true;
    mark = it->second;
  }
  if (mark.task_id.empty() || mark.runner_started || !tasks) return false;
  auto t = tasks->Get(c, mark.task_id);
  if (!t || t->Status == task::kQueued || t->Status == task::kRunning) return false;
  {
    std::lock_guard lock(busy_mu);
    auto it = busy.find(source_id);
    if (it == busy.end() || it->second.batch_id != mark.batch_id || it->second.runner_started) return false;
    busy.erase(it);
  }
  if (auto b = getBatch(c, mark.batch_id); b && b->Status == "running") {
    const std::string why = t->Error.empty() ? t->Status : t->Error;
    IngestionBatch stored = *b;
    (void)failBatch(c, stored, *b, NewError(fmt::format("导入任务未执行即结束（{}）", why)));
  }
  registry.CloseAndDelete(mark.batch_id);
  return true;
}

Result<IngestionBatch> FusionService::Impl::beginIngest(const ctx::Context& c, uint64_t source_id,
                                                        const std::string& trigger) {
  VT_TRY(auto src, getSource(c, source_id));
  if (!src) return Fail(ierr::New(ErrIngestionSourceNotFound, fmt::format("数据源 {} 不存在", source_id)));
  if (!src->Usable())
    return Fail(ierr::NewInvalidRequestError(fmt::format("数据源 {} 已停用，无法导入", text::Quote(src->Name))));
  VT_TRY(auto paused, db::Count<IngestionBatch>(c, db, "source_id = ? AND status = ?", {source_id, "paused"}));
  if (paused > 0)
    return Fail(ierr::New(ErrIngestionBusy, fmt::format("数据源 {} 存在 paused 批次，请先恢复（resume）完成后再运行",
                                                        text::Quote(src->Name))));
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(busy_mu);
      if (!busy.contains(source_id)) {
        busy[source_id] = BusyMark{};
        break;
      }
    }
    if (attempt > 0 || !releaseUnstartedTask(c, source_id)) return Fail(ErrIngestionBusy);
  }
  IngestionBatch b;
  b.SourceID = source_id;
  b.Status = "running";
  b.StartedAt = now();
  b.CreatedBy = trigger.empty() ? "manual" : trigger;
  b.Owner = owner;
  if (auto st = db::Insert(c, db, b); !st) {
    clearBusy(source_id, 0);
    return Fail(st.error());
  }
  std::lock_guard lock(busy_mu);
  busy[source_id].batch_id = b.ID;
  return b;
}

// ---- the run

Status FusionService::Impl::writeRunning(const ctx::Context& c, const db::Session& s, IngestionBatch& stored,
                                         IngestionBatch& batch) {
  VT_TRY(auto n, db::UpdateChanged(c, s, stored, batch, "status = ?", {"running"}));
  if (n == 0) return Fail(NewError(fmt::format("批次 {} 已不在 running 状态", batch.ID)));
  stored = batch;
  return {};
}

Status FusionService::Impl::failBatch(const ctx::Context& c, IngestionBatch& stored, IngestionBatch& batch,
                                      const Error& cause) {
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
  VT_CHECK(writeRunning(c, db, stored, batch));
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
  ChunkOutcome out;
  std::vector<std::pair<size_t, std::string>> log;
  std::vector<FusedEntity> entities;
  std::vector<size_t> positions;
  entities.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    const size_t pos = i - start;
    const Record* rec = &records[i];
    Record cleaned;
    if (cleaning) {
      auto r = ApplyCleaning(*cleaning, *rec, stats);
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
  auto sorted = [&log](ChunkOutcome o) {
    std::stable_sort(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, text] : log) o.log.push_back(text);
    return o;
  };
  auto whole = db.Transaction(c, [&](db::Tx& tx) -> Status {
    std::vector<FusedEntity> copy = entities;
    VT_CHECK(UpsertFusedEntities(c, tx, copy));
    ChunkOutcome done = out;
    done.imported += static_cast<int64_t>(entities.size());
    return commit(tx, sorted(done));
  });
  if (whole) {
    out.imported += static_cast<int64_t>(entities.size());
  } else {
    if (c.Done()) return Fail(whole.error());
    int64_t imported = 0, failed = 0;
    std::vector<std::pair<size_t, std::string>> write_log;
    VT_CHECK(db.Transaction(c, [&](db::Tx& tx) -> Status {
      imported = failed = 0;
      write_log.clear();
      for (size_t k = 0; k < entities.size(); ++k) {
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
        VT_CHECK(tx.Exec(c, "RELEASE SAVEPOINT fused_record"));
      }
      ChunkOutcome done = out;
      done.imported += imported;
      done.failed += failed;
      auto all = log;
      all.insert(all.end(), write_log.begin(), write_log.end());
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

Status FusionService::Impl::runIngestFrom(const ctx::Context& c, IngestionBatch& batch, int64_t offset,
                                          bool progress, bool hold_final) {
  struct Unmark {
    Impl* im;
    uint64_t source, batch;
    ~Unmark() { im->clearBusy(source, batch); }
  } unmark{this, batch.SourceID, batch.ID};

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
    batch.Status = "failed";
    batch.FinishedAt = now();
    batch.TotalRecords = 0;
    batch.ErrorLog = logDoc({"读取数据失败: " + ErrorText(read.error())});
    VT_CHECK(writeRunning(c, db, stored, batch));
    if (progress) registry.Publish(batch.ID, {batch.ID, 0, 0, "failed"});
    return Fail(ierr::NewInternalServerError(fmt::format("数据源 {} 读取失败: {}", qname, ErrorText(read.error())),
                                             {read.error()}));
  }
  const std::vector<Record>& records = read->records;
  const int64_t total = static_cast<int64_t>(records.size()) + read->bad_rows;
  batch.TotalRecords = total;

  std::vector<std::string> columns = mapping->PropertyFields;
  if (columns.empty() && !records.empty() && records[0].is_object())
    for (const auto& [k, _] : records[0].items()) columns.push_back(k);
  if (!records.empty() && !columns.empty()) batch.Quality = ToJSON(ToJson(AssessQuality(records, columns)));

  CleaningStats stats;
  std::vector<std::string> log;
  int64_t imported = 0, failed = 0;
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
    takeCleanStats(log, stats);
  }
  batch.ImportedRecords = imported;
  batch.FailedRecords = failed;
  if (auto st = writeRunning(c, db, stored, batch); !st) return failBatch(c, stored, batch, st.error());

  size_t pos = static_cast<size_t>(std::max<int64_t>(offset, 0));
  while (pos < records.size()) {
    if (isPaused(batch.ID)) {
      appendCleanStats(log, stats);
      if (!log.empty()) batch.ErrorLog = logDoc(log);
      batch.ImportedRecords = imported;
      batch.FailedRecords = failed;
      return pauseBatchInternal(c, stored, batch, static_cast<int64_t>(pos));
    }
    const size_t end = std::min(records.size(), pos + kChunkSize);
    // The resume point commits with the chunk's entities, and so do the
    // counts and the log up to it (the cleaning statistics at its end), so
    // that a run cut short goes on from there as after a pause.
    IngestionBatch next = batch, written = stored;
    auto chunk = processChunk(c, db, batch, *mapping, cleaning, records, pos, end, stats,
                              [&](const db::Session& tx, const ChunkOutcome& o) -> Status {
                                next = batch;
                                written = stored;
                                next.ResumeOffset = static_cast<int64_t>(end);
                                next.ImportedRecords = imported + o.imported;
                                next.FailedRecords = failed + o.failed;
                                std::vector<std::string> so_far = log;
                                so_far.insert(so_far.end(), o.log.begin(), o.log.end());
                                appendCleanStats(so_far, stats);
                                if (!so_far.empty()) next.ErrorLog = logDoc(so_far);
                                return writeRunning(c, tx, written, next);
                              });
    if (!chunk) return failBatch(c, stored, batch, chunk.error());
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
  batch.Status = failed == 0 ? "success" : imported == 0 ? "failed" : "partial";
  batch.FinishedAt = now();
  batch.TotalRecords = total;
  batch.ImportedRecords = imported;
  batch.FailedRecords = failed;
  if (!log.empty()) batch.ErrorLog = logDoc(log);
  VT_CHECK(writeRunning(c, db, stored, batch));
  if (progress && !(hold_final && landed(batch.Status)))
    registry.Publish(batch.ID, {batch.ID, static_cast<int64_t>(pos), total, ProgressStatusForBatchStatus(batch.Status)});
  if (landed(batch.Status)) publishCompleted(c, batch, source);
  return {};
}

void FusionService::Impl::publishCompleted(const ctx::Context& c, const IngestionBatch& b,
                                           const IngestionSource& source) {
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
  publishTerminal(c, batch_id);
}

bool FusionService::Impl::willGraphPhase(const ctx::Context& c, uint64_t source_id) {
  auto m = graphMapping();
  return m && m->HasEnabledMapping(c, source_id);
}

Result<std::optional<Json>> FusionService::Impl::appendGraphMapping(const ctx::Context& c, uint64_t source_id,
                                                                    uint64_t batch_id,
                                                                    const GraphMappingHook::Reporter& reporter) {
  auto m = graphMapping();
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
  VT_TRY(auto batch, getBatch(c, batch_id));
  {
    std::lock_guard lock(busy_mu);
    if (auto it = busy.find(batch.SourceID); it != busy.end() && it->second.batch_id == batch_id)
      it->second.runner_started = true;
  }
  report(0.02, fmt::format("批次 {} 开始导入（数据源 {}）", batch_id, batch.SourceID));
  struct Close {
    ProgressRegistry& r;
    uint64_t id, lease;
    ~Close() { r.CloseAndDelete(id, lease); }
  } close{registry, batch_id, registry.Open(batch_id)};

  std::jthread poll([this, &c, &report, batch_id](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested() && !c.Done()) {
      {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, st, 500ms, [] { return false; })) break;
      }
      if (st.stop_requested() || c.Done()) break;
      auto b = getBatch(c, batch_id);
      if (!b || b->TotalRecords <= 0) continue;
      const int64_t done = b->ImportedRecords + b->FailedRecords;
      report(static_cast<double>(done) / static_cast<double>(b->TotalRecords),
             fmt::format("已处理 {}/{}（成功 {} 失败 {}）", done, b->TotalRecords, b->ImportedRecords, b->FailedRecords));
    }
  });

  const bool graph = willGraphPhase(c, batch.SourceID);
  // The batch as the run left it: a resume may already run it again.
  VT_CHECK(runIngestFrom(c, batch, batch.ResumeOffset, true, graph));
  Json result{{"batch_id", batch.ID},
              {"status", batch.Status},
              {"total_records", batch.TotalRecords},
              {"imported", batch.ImportedRecords},
              {"failed", batch.FailedRecords},
              {"resume_offset", batch.ResumeOffset},
              {"triggered_by", triggered_by}};
  if (landed(batch.Status)) {
    auto mapped = appendGraphMapping(c, batch.SourceID, batch_id, [&report](double f, std::string_view msg) {
      report(0.6 + 0.4 * f, msg);
    });
    if (!mapped) {
      convergeGraphFailure(c, batch_id, mapped.error());
      return Fail(mapped.error());
    }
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
  // A stream that found the batch running gets its final state now.
  im.registry.CloseAndDelete(batch.ID);
  if (!st) return Fail(st.error());
  return batch;
}

Result<IngestionBatch> FusionService::IngestAsync(const ctx::Context& c, uint64_t source_id,
                                                  const std::string& triggered_by) {
  auto im = impl_;
  VT_TRY(auto batch, im->beginIngest(c, source_id, triggered_by));
  const uint64_t lease = im->registry.Open(batch.ID);
  if (auto tm = im->taskManager()) {
    Json payload{{"source_id", source_id}, {"batch_id", batch.ID}, {"triggered_by", triggered_by}};
    auto t = tm->Submit(c, std::string(kTaskType), payload, triggered_by);
    if (t) {
      std::lock_guard lock(im->busy_mu);
      if (auto it = im->busy.find(source_id); it != im->busy.end() && it->second.batch_id == batch.ID)
        it->second.task_id = t->ID;
      return batch;
    }
    im->logger.Warn(c, "fusion_ingest 任务提交失败，回退为自有并发任务",
                    {{"batch_id", batch.ID}, {"error", ErrorText(t.error())}});
  }
  const bool graph = im->willGraphPhase(c, source_id);
  im->startBackground([im, batch, graph, lease](const ctx::Context& bg) mutable {
    auto st = im->runIngestFrom(bg, batch, 0, true, graph);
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
    im->registry.CloseAndDelete(batch.ID, lease);
  });
  return batch;
}

Status FusionService::PauseBatch(const ctx::Context& c, uint64_t batch_id) {
  VT_TRY(auto b, impl_->getBatch(c, batch_id));
  if (b.Status != "running")
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 running 可暂停", batch_id, b.Status)));
  std::lock_guard lock(impl_->pause_mu);
  impl_->pause_requests.insert(batch_id);
  return {};
}

Status FusionService::ResumeBatch(const ctx::Context& c, uint64_t batch_id) {
  auto im = impl_;
  VT_TRY(auto b, im->getBatch(c, batch_id));
  if (b.Status != "paused")
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 paused 可恢复", batch_id, b.Status)));
  VT_TRY(auto src, im->loadSource(c, b.SourceID));
  if (!src.Usable())
    return Fail(ierr::NewInvalidRequestError(fmt::format("数据源 {} 已停用，无法恢复导入", text::Quote(src.Name))));
  {
    std::unique_lock lock(im->busy_mu);
    // The run that paused this batch may still be ending: it gets a moment.
    im->busy_cv.wait_for(lock, std::chrono::seconds(5), [&] {
      auto it = im->busy.find(b.SourceID);
      return it == im->busy.end() || it->second.batch_id != batch_id;
    });
    if (im->busy.contains(b.SourceID)) return Fail(ErrIngestionBusy);
    im->busy[b.SourceID] = Impl::BusyMark{.batch_id = batch_id};
  }
  // Read again under the claim: a resume that came first may have run it.
  auto fresh = im->getBatch(c, batch_id);
  if (!fresh || fresh->Status != "paused") {
    im->clearBusy(b.SourceID, batch_id);
    if (!fresh) return Fail(fresh.error());
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 paused 可恢复", batch_id, fresh->Status)));
  }
  const IngestionBatch paused = std::move(*fresh);
  b = paused;
  {
    std::lock_guard lock(im->pause_mu);
    im->pause_requests.erase(batch_id);
  }
  b.Status = "running";
  b.PausedAt.reset();
  b.Owner = im->owner;  // this process runs it from here
  auto claimed = db::UpdateChanged(c, im->db, paused, b, "status = ?", {"paused"});
  if (!claimed || *claimed == 0) {
    im->clearBusy(b.SourceID, batch_id);
    if (!claimed) return Fail(claimed.error());
    VT_TRY(auto now, im->getBatch(c, batch_id));
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("批次 {} 当前状态 {}，仅 paused 可恢复", batch_id, now.Status)));
  }
  const uint64_t lease = im->registry.Open(batch_id);
  im->startBackground([im, b, lease](const ctx::Context& bg) mutable {
    (void)im->runIngestFrom(bg, b, b.ResumeOffset, true, false);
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

void FusionService::SetOwner(std::string id) { impl_->owner = std::move(id); }

Result<std::vector<uint64_t>> FusionService::PauseInterruptedBatches(const ctx::Context& c, std::optional<Time> before) {
  return PauseInterruptedBatches(c, instance::BegunBefore(before, "created_at"));
}

Result<std::vector<uint64_t>> FusionService::PauseInterruptedBatches(const ctx::Context& c,
                                                                     const instance::Filter& gone) {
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
    log.emplace_back(kRestartInterrupted);
    b.ErrorLog = logDoc(log);
    b.Status = "paused";
    b.PausedAt = now();
    VT_TRY(auto n, db::UpdateChanged(c, impl_->db, read, b, "status = ?", {"running"}));
    if (n > 0) paused.push_back(b.ID);
  }
  return paused;
}

}  // namespace vantri::brennic::fusion
