#include "platform/audit/service.h"

#include <chrono>
#include <exception>
#include <string_view>

#include "platform/audit/errors.h"
#include "platform/audit/export.h"
#include "platform/audit/hash.h"
#include "platform/db/crud.h"
#include "platform/model/json.h"

namespace vantri::audit {

namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 1000;
// Tries of one write while the last row cannot be read, and the first pause
// between them (doubled each time).
constexpr int kLinkAttempts = 5;
constexpr auto kLinkRetryDelay = 20ms;
constexpr auto kDestructorStop = 5s;
// How long a writer waits for more records when few are queued.
constexpr auto kGatherWait = 1ms;

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Longest reference text: the width of the reference columns.
constexpr size_t kMaxRefBytes = 255;

std::optional<std::string> RefText(const std::string& s) {
  return NullIfEmpty(std::string(text::TruncateUtf8(s, kMaxRefBytes)));
}

// What a queued record holds, for the queue's byte bound.
size_t Weight(const model::AuditLog& rec) {
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return sizeof rec + rec.UserID.size() + rec.EventType.size() + rec.Result.size() + len(rec.ActionDetails) +
         len(rec.RefType) + len(rec.RefID) + len(rec.StepType);
}

bool NeedsBound(const Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>().size() > kMaxDetailValueBytes;
  if (j.is_object() || j.is_array()) {
    for (const auto& v : j) {
      if (NeedsBound(v)) return true;
    }
  }
  return false;
}

void BoundInPlace(Json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (s.size() > kMaxDetailValueBytes) s = BoundDetailText(s);
  } else if (j.is_object() || j.is_array()) {
    for (auto& v : j) BoundInPlace(v);
  }
}

// The form of a record under the log_entry attribute.
std::string Entry(const model::AuditLog& rec) { return json::Write(model::ToJson(rec)); }

model::AuditLog NewRecord(const std::string& user_id, const std::string& event_type, const std::string& details,
                          const std::string& result) {
  model::AuditLog rec;
  rec.UserID = user_id;
  // Whole microseconds: what every database keeps, so the stored row hashes
  // as the written one.
  rec.Timestamp = std::chrono::floor<std::chrono::microseconds>(text::Now());
  rec.EventType = event_type;
  rec.ActionDetails = NullIfEmpty(details);
  rec.Result = result;
  return rec;
}

// The PostgreSQL advisory lock of a table's chain: FNV-1a (64 bits) of its
// name, the same in every process.
int64_t ChainLockKey(std::string_view table) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::string_view part : {std::string_view("vantri audit chain:"), table}) {
    for (unsigned char ch : part) {
      h ^= ch;
      h *= 0x100000001b3ULL;
    }
  }
  return static_cast<int64_t>(h);
}

// MySQL's named lock of a table's chain, bound to the table's name: named
// locks are the server's, so the name carries the database too (within
// the 64 characters a name may have).
constexpr std::string_view kMySQLChainLockName =
    "CONCAT('vantri_audit_chain:', MD5(CONCAT(COALESCE(DATABASE(), ''), '.', ?)))";
// How long a MySQL writer waits for that lock, in seconds.
constexpr int64_t kMySQLChainLockWait = 60;

// Links the records in order after prev; unchained, each links to
// nothing.
void Link(std::vector<model::AuditLog>& batch, std::string prev, bool chained) {
  for (auto& rec : batch) {
    rec.PrevHash = chained ? std::move(prev) : std::string();
    rec.Hash = ComputeHash(rec.PrevHash, rec);
    prev = rec.Hash;
  }
}

Json CountsJson(const std::map<std::string, int64_t>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

std::string BoundDetailText(std::string_view s) {
  if (s.size() <= kMaxDetailValueBytes) return std::string(s);
  std::string out(text::TruncateUtf8(s, kMaxDetailValueBytes));
  out += "...[truncated, " + std::to_string(s.size()) + " bytes]";
  return out;
}

Json BoundDetails(const Json& details) {
  if (!NeedsBound(details)) return details;
  Json out = details;
  BoundInPlace(out);
  return out;
}

Json ToJson(const AuditSummary& s) {
  return Json{{"total", s.Total},
              {"by_category", CountsJson(s.ByCategory)},
              {"by_action", CountsJson(s.ByAction)},
              {"by_status", CountsJson(s.ByStatus)}};
}

Json ToJson(const AuditArchiveResult& r) {
  return Json{{"count", r.Count},
              {"file_path", r.FilePath},
              {"size_bytes", r.SizeBytes},
              {"start_time", text::FormatRFC3339(r.StartTime)},
              {"end_time", text::FormatRFC3339(r.EndTime)},
              {"archived_at", text::FormatRFC3339(r.ArchivedAt)}};
}

std::shared_ptr<auditService> NewAuditServiceForProduct(std::shared_ptr<repository::AuditLogRepository> repo,
                                                        log::Logger logger, int workerCount, std::string product,
                                                        std::string archiveDir) {
  if (!product.empty()) {
    if (auto sw = std::dynamic_pointer_cast<repository::tableSwitcher>(repo)) {
      repo = sw->WithTable(product + "_audit_log");
    } else {
      logger.Warn("审计仓库不支持按产品切换表名，回退默认 audit_log 表", {{"product", product}});
    }
  }
  return std::make_shared<auditService>(std::move(repo), std::move(logger), workerCount, std::move(product),
                                        std::move(archiveDir));
}

std::shared_ptr<auditService> NewAuditServiceForProduct(db::Database db, log::Logger logger, int workerCount,
                                                        std::string product, std::string archiveDir) {
  std::string table = product.empty() ? model::AuditLog::TableName() : product + "_audit_log";
  auto repo = std::make_shared<repository::auditLogRepositoryImpl>(db, table);
  return std::make_shared<auditService>(std::move(repo), std::move(logger), workerCount, std::move(product),
                                        std::move(archiveDir),
                                        auditService::SharedChain{std::move(db), std::move(table)});
}

auditService::auditService(std::shared_ptr<repository::AuditLogRepository> repo, log::Logger logger,
                           int workerCount, std::string product, std::string archiveDir,
                           std::optional<SharedChain> shared)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      logChannel_(kQueueCapacity, kQueueMaxBytes),
      workerCount_(workerCount),
      archiveDir_(archiveDir.empty() ? "data/archives" : std::move(archiveDir)),
      product_(std::move(product)),
      shared_(std::move(shared)),
      linker_(std::dynamic_pointer_cast<repository::hashLinker>(repo_)),
      batcher_(std::dynamic_pointer_cast<repository::batchCreator>(repo_)),
      writerCtx_(ctx::Background().WithCancel()) {
  runningWriters_ = workerCount_ > 0 ? workerCount_ : 0;
  for (int i = 0; i < workerCount_; ++i) {
    writers_.emplace_back([this](std::stop_token stop) { writerLoop(stop); });
  }
}

auditService::~auditService() { (void)Stop(ctx::Background().WithTimeout(kDestructorStop)); }

// ---- recording

Status auditService::LogEvent(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                              const Json& details, const std::string& result) {
  return LogEventRef(ctx, user_id, event_type, "", "", "", details, result);
}

Status auditService::LogEventRef(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                                 const std::string& ref_type, const std::string& ref_id,
                                 const std::string& step_type, const Json& details, const std::string& result) {
  std::string encoded;
  try {
    encoded = NeedsBound(details) ? json::WriteSorted(BoundDetails(details)) : json::WriteSorted(details);
  } catch (const std::exception& e) {
    logger_.Warn("Failed to marshal action details for audit log", {{"error", e.what()}});
    encoded.clear();
  }
  model::AuditLog rec = NewRecord(user_id, event_type, encoded, result);
  rec.RefType = RefText(ref_type);
  rec.RefID = RefText(ref_id);
  rec.StepType = RefText(step_type);
  return enqueue(ctx, std::move(rec));
}

Status auditService::CreateLog(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                               const std::string& details, const std::string& result) {
  if (details.size() <= kMaxDetailValueBytes) return enqueue(ctx, NewRecord(user_id, event_type, details, result));
  // Too long a text: its values bounded when it is JSON, else the text.
  auto parsed = json::Parse(details);
  std::string bounded = parsed ? (NeedsBound(*parsed) ? json::WriteSorted(BoundDetails(*parsed)) : details)
                               : BoundDetailText(details);
  return enqueue(ctx, NewRecord(user_id, event_type, bounded, result));
}

Status auditService::enqueue(const ctx::Context& ctx, model::AuditLog rec) {
  const size_t weight = Weight(rec);
  if (logChannel_.TryPush(rec, weight)) return {};
  if (ctx.Done()) return Fail(ctx.Err());
  // Full, or closed by Stop: the caller writes the record itself.
  const bool closed = logChannel_.Closed();
  if (!closed) logger_.Warn("Audit log channel is full, saving synchronously.", {{"log_entry", Entry(rec)}});
  std::vector<model::AuditLog> batch;
  std::unique_lock lock(hashMu_);
  // Room made while this caller waited (by the write before it) takes the
  // record as it would have at first.
  if (!closed && logChannel_.TryPush(rec, weight)) return {};
  // The oldest queued records go first, in the same transaction: one
  // commit makes room for a batch of later callers, where one row each
  // would keep the queue full.
  logChannel_.TryPopInto(batch, kMaxBatchRecords - 1);
  const size_t own = batch.size();
  batch.push_back(std::move(rec));
  // Records taken from the queue are written as the writers would write
  // them: the caller's cancellation does not drop them.
  auto results = writeLocked(batch, own == 0 ? &ctx : nullptr);
  lock.unlock();
  Status out = std::move(results[own]);
  results[own] = Status{};
  logFailures(batch, results);
  return out;
}

Result<std::string> auditService::lastHashLocked(const ctx::Context& ctx) {
  if (!linker_) return std::string();
  if (lastHash_) return *lastHash_;
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLinkRetryDelay);
  for (int attempt = 1;; ++attempt) {
    auto last = linker_->GetLast(ctx);
    if (last) {
      lastHash_ = *last ? (*last)->Hash : std::string();
      return *lastHash_;
    }
    if (attempt == kLinkAttempts || !ctx.Sleep(delay)) return Fail(last.error());
    delay *= 2;
  }
}

Status auditService::writeOneLocked(const ctx::Context& ctx, model::AuditLog& rec) {
  VT_TRY(std::string prev, lastHashLocked(ctx));
  rec.PrevHash = std::move(prev);
  rec.Hash = ComputeHash(rec.PrevHash, rec);
  auto st = repo_->Create(ctx, rec);
  // After a failed write the table decides what the last row is.
  if (st && linker_) {
    lastHash_ = rec.Hash;
  } else {
    lastHash_.reset();
  }
  return st;
}

Status auditService::appendShared(const ctx::Context& ctx, std::vector<model::AuditLog>& recs, bool& linked) {
  const db::Database& db = shared_->db;
  const db::Dialect d = db.GetDialect();
  const std::string& name = shared_->table;
  const auto table = db::TableOf<model::AuditLog>().WithName(name);
  std::string last = "SELECT " + db::QuoteIdent(d, "hash") + " FROM " + db::QuoteIdent(d, name) + " ORDER BY " +
                     db::QuoteIdent(d, "id") + " DESC LIMIT 1";
  // Read as committed now, and held: a plain read of a MySQL transaction
  // could see a snapshot older than the lock.
  if (d == db::Dialect::MySQL) last += " FOR UPDATE";
  // Under the chain lock: the last row, then the records after it.
  auto link_and_insert = [&](db::Tx& tx) -> Status {
    auto rows = tx.Query(ctx, last);
    if (!rows) return Fail(Wrap("failed to get last audit log: ", rows.error()));
    std::string prev;
    if (!rows->empty() && !(*rows)[0].IsNull(0)) {
      auto hash = db::ToText((*rows)[0][0]);
      if (!hash) return Fail(Wrap("failed to get last audit log: ", hash.error()));
      prev = std::move(*hash);
    }
    linked = true;
    Link(recs, std::move(prev), true);
    return db::InsertManyWithoutKeys(ctx, tx, recs, table);
  };
  auto locked = [&](db::Tx& tx) -> Status {
    switch (d) {
      case db::Dialect::SQLite:
        // The write transaction holds the file against every other writer.
        return link_and_insert(tx);
      case db::Dialect::Postgres:
        // Released with the transaction, after its rows are visible.
        if (auto st = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(?)", {ChainLockKey(name)}); !st)
          return Fail(Wrap("audit chain lock: ", st.error()));
        return link_and_insert(tx);
      case db::Dialect::MySQL:
        break;
    }
    auto got = tx.QueryRow(ctx, "SELECT GET_LOCK(" + std::string(kMySQLChainLockName) + ", ?)",
                           {name, kMySQLChainLockWait});
    if (!got) return Fail(Wrap("audit chain lock: ", got.error()));
    if (got->Text(0) != "1") return Fail(NewError("audit chain lock of " + name + " not taken in time"));
    Status out = link_and_insert(tx);
    // A named lock outlives the transaction, so it goes before the commit:
    // the next holder's read of the last row FOR UPDATE waits for the rows
    // this transaction inserted.
    auto released = tx.Exec(ctx::Background(), "SELECT RELEASE_LOCK(" + std::string(kMySQLChainLockName) + ")", {name});
    if (out && !released) return Fail(Wrap("audit chain lock: ", released.error()));
    return out;
  };
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLinkRetryDelay);
  for (int attempt = 1;; ++attempt) {
    linked = false;
    auto st = db.Transaction(ctx, locked);
    // Only the lock and the read are tried again: a refused insert is the
    // caller's to split.
    if (st || linked || attempt == kLinkAttempts || !ctx.Sleep(delay)) return st;
    delay *= 2;
  }
}

std::vector<Status> auditService::writeSharedLocked(std::vector<model::AuditLog>& batch, const ctx::Context& ctx) {
  std::vector<Status> out(batch.size());
  bool linked = false;
  auto st = appendShared(ctx, batch, linked);
  if (st) return out;
  // Unlinked, each record would fail alike; cancelled, each is dropped.
  if (!linked || batch.size() == 1 || ctx.Done()) {
    for (auto& r : out) r = st;
    return out;
  }
  // One by one: only what fails on its own is lost.
  std::vector<model::AuditLog> one(1);
  for (size_t i = 0; i < batch.size(); ++i) {
    one[0] = std::move(batch[i]);
    out[i] = appendShared(ctx, one, linked);
    batch[i] = std::move(one[0]);
  }
  return out;
}

std::vector<Status> auditService::writeLocked(std::vector<model::AuditLog>& batch, const ctx::Context* c) {
  const ctx::Context& ctx = c ? *c : writerCtx_;
  if (shared_) return writeSharedLocked(batch, ctx);
  std::vector<Status> out(batch.size());
  if (batch.size() > 1 && batcher_) {
    auto prev = lastHashLocked(ctx);
    if (!prev) {
      // No link to write after: each record would fail alike.
      for (auto& st : out) st = Fail(prev.error());
      return out;
    }
    Link(batch, std::move(*prev), linker_ != nullptr);
    // Numbered by the database in this order while the lock is held: no
    // id is read back.
    auto st = batcher_->AppendBatchTx(ctx, batch);
    if (st) {
      if (linker_) lastHash_ = batch.back().Hash;
      return out;
    }
    lastHash_.reset();
    if (ctx.Done()) {
      for (auto& r : out) r = st;
      return out;
    }
    // One by one: only what fails on its own is lost.
  }
  for (size_t i = 0; i < batch.size(); ++i) out[i] = writeOneLocked(ctx, batch[i]);
  return out;
}

void auditService::logFailures(const std::vector<model::AuditLog>& batch, const std::vector<Status>& results) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!results[i])
      logger_.Error("Failed to save audit log",
                    {{"error", ErrorText(results[i].error())}, {"log_entry", Entry(batch[i])}});
  }
}

void auditService::writerLoop(std::stop_token stop) {
  std::vector<model::AuditLog> batch;
  while (!stop.stop_requested()) {
    auto rec = logChannel_.Pop(stop);
    if (!rec) break;
    batch.clear();
    batch.push_back(std::move(*rec));
    // With few records queued, a short wait lets the others of the same
    // request or question join this one's commit (each keeps the time it
    // was made at); a full queue is written at once. The wait comes before
    // the chain's lock, so other writers and callers writing their own
    // records go on meanwhile.
    if (logChannel_.Size() < kMaxBatchRecords / 8) {
      if (gatherWait_) {
        gatherWait_();
      } else {
        std::this_thread::sleep_for(kGatherWait);
      }
    }
    std::unique_lock lock(hashMu_);
    // What else is queued by now goes into the same transaction.
    logChannel_.TryPopInto(batch, kMaxBatchRecords - 1);
    auto results = writeLocked(batch, nullptr);
    lock.unlock();
    logFailures(batch, results);
  }
  logger_.Info("Audit service worker shutting down.");
  {
    std::lock_guard lock(stopMu_);
    --runningWriters_;
  }
  writersDone_.notify_all();
}

Status auditService::Stop(const ctx::Context& ctx) {
  std::unique_lock lock(stopMu_);
  if (stopped_) return {};
  stopped_ = true;
  logChannel_.Close();
  const bool drained = writersDone_.wait(lock, ctx.StopToken(), [&] { return runningWriters_ == 0; });
  lock.unlock();
  if (!drained) {
    writerCtx_.Cancel();
    for (auto& w : writers_) w.request_stop();
  }
  for (auto& w : writers_) {
    if (w.joinable()) w.join();
  }
  // Without writers the queue is written here.
  size_t dropped = 0;
  std::vector<model::AuditLog> batch;
  while (logChannel_.TryPopInto(batch, kMaxBatchRecords) > 0) {
    if (ctx.Done()) {
      dropped += batch.size();
      batch.clear();
      continue;
    }
    std::unique_lock hash_lock(hashMu_);
    auto results = writeLocked(batch, &ctx);
    hash_lock.unlock();
    logFailures(batch, results);
    batch.clear();
  }
  if (drained && dropped == 0) return {};
  logger_.Error("Audit queue not drained before the shutdown deadline", {{"dropped", dropped}});
  return Fail(NewError("audit queue not drained: " + std::to_string(dropped) + " records dropped"));
}

// ---- reading

std::vector<domain::AuditLogResponse> auditService::toAuditResponses(const std::vector<model::AuditLog>& rows) const {
  std::vector<domain::AuditLogResponse> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    domain::AuditLogResponse r = toExportRow(row);
    if (row.ActionDetails && r.ActionDetails.is_null()) {
      // Dropped details: say why unless they were a JSON null.
      auto parsed = json::Parse(*row.ActionDetails);
      if (!parsed || !parsed->is_null()) {
        std::string why = parsed ? "action details are not a JSON object" : ErrorText(parsed.error());
        logger_.Warn("Failed to unmarshal action details", {{"error", why}, {"log_id", row.ID}});
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<domain::AuditLogResponse>> auditService::GetAuditLogs(const ctx::Context& ctx,
                                                                         const std::vector<std::string>& user_ids,
                                                                         const std::vector<std::string>& event_types,
                                                                         std::optional<Time> start,
                                                                         std::optional<Time> end, int limit,
                                                                         int offset) {
  auto rows = repo_->GetWithFilters(ctx, user_ids, event_types, start, end, limit, offset);
  if (!rows) {
    logger_.Error(ctx, "Failed to get audit logs", {{"error", ErrorText(rows.error())}});
    return Fail(rows.error());
  }
  return toAuditResponses(*rows);
}

Result<std::vector<domain::AuditLogResponse>> auditService::GetAIDecisions(const ctx::Context& ctx,
                                                                           const std::string& trace_id, int limit,
                                                                           int offset) {
  auto rows = repo_->GetByRef(ctx, "ai_decision", trace_id, limit, offset);
  if (!rows) {
    logger_.Error(ctx, "Failed to get ai_decision audit logs", {{"error", ErrorText(rows.error())}});
    return Fail(rows.error());
  }
  return toAuditResponses(*rows);
}

Result<AuditSummary> auditService::Summary(const ctx::Context& ctx, std::optional<Time> start,
                                           std::optional<Time> end) {
  AuditSummary s;
  auto total = repo_->Count(ctx, start, end);
  if (!total) return Fail(InternalError("统计审计事件总数失败", total.error()));
  s.Total = *total;
  auto by_type = repo_->GroupCount(ctx, "event_type", start, end);
  if (!by_type) return Fail(InternalError("按事件类型分组统计失败", by_type.error()));
  for (const auto& g : *by_type) s.ByCategory[g.Key] = g.Count;
  auto by_result = repo_->GroupCount(ctx, "result", start, end);
  if (!by_result) return Fail(InternalError("按结果分组统计失败", by_result.error()));
  for (const auto& g : *by_result) s.ByStatus[g.Key] = g.Count;
  s.ByAction = s.ByCategory;
  return s;
}

Result<std::vector<model::AuditLog>> auditService::ExportEvents(const ctx::Context& ctx,
                                                                const domain::AuditExportFilter& filter) {
  auto rows = repo_->QueryEvents(ctx, filter);
  if (!rows) return Fail(InternalError("查询审计事件失败", rows.error()));
  return rows;
}

Result<std::string> auditService::ExportCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter) {
  VT_TRY(auto rows, ExportEvents(ctx, filter));
  return MarshalAuditCSV(rows);
}

Result<std::string> auditService::ExportJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter) {
  VT_TRY(auto rows, ExportEvents(ctx, filter));
  return MarshalAuditJSON(rows);
}

Status auditService::writeExport(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                                 const ChunkWriter& out,
                                 const std::function<void(std::string&, const model::AuditLog&, bool)>& row,
                                 const std::function<void(std::string&, bool)>& tail) {
  auto streamer = std::dynamic_pointer_cast<repository::eventStreamer>(repo_);
  std::string buf;
  bool any = false;
  auto add = [&](const model::AuditLog& rec) -> Status {
    row(buf, rec, !any);
    any = true;
    if (buf.size() < kExportChunkBytes) return {};
    Status sent = out(buf);
    buf.clear();
    return sent;
  };
  if (streamer) {
    // The writer's failures come back as they are.
    Error refused;
    auto st = streamer->EachEvent(ctx, filter, [&](model::AuditLog&& rec) -> Status {
      auto sent = add(rec);
      if (!sent) refused = sent.error();
      return sent;
    });
    if (!st) return refused && st.error() == refused ? st : Fail(InternalError("查询审计事件失败", st.error()));
  } else {
    VT_TRY(auto rows, ExportEvents(ctx, filter));
    for (const auto& rec : rows) VT_CHECK(add(rec));
  }
  tail(buf, any);
  return out(buf);
}

Status auditService::WriteCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                              const ChunkWriter& out) {
  return writeExport(
      ctx, filter, out,
      [](std::string& buf, const model::AuditLog& rec, bool first) {
        if (first) AppendAuditCSVHead(buf);
        AppendAuditCSVRow(buf, rec);
      },
      [](std::string& buf, bool any) {
        if (!any) AppendAuditCSVHead(buf);
      });
}

Status auditService::WriteJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter,
                               const ChunkWriter& out) {
  return writeExport(ctx, filter, out, AppendAuditJSONRow, AppendAuditJSONEnd);
}

}  // namespace vantri::audit
