// The hash-chained audit service of a product server.
//
//   auto audit = audit::NewAuditServiceForProduct(db, logger, 4, "ostrel", "");
//   audit->LogEvent(ctx, user_id, "USER_LOGIN", Json{{"ip", ip}}, "SUCCESS");
//   ...
//   audit->Stop(ctx::Background().WithTimeout(5s));   // writes what is still queued
//
// Recording never waits for the database: records go into a queue of 1000
// (and at most kQueueMaxBytes) that the writer threads drain; only a full
// queue makes the caller write the record itself, after the oldest queued
// records (up to a batch) in the same transaction, so that each commit of a
// full queue makes room for a batch of later records. Writes link each row to
// the one inserted before it (ComputeHash) under one mutex, so each row's
// prev_hash is the hash of the row before it.
//
// Over the database itself (the factory that takes a db::Database, as
// above) the link is decided there: each transaction that inserts a batch
// first takes the table's chain lock (PostgreSQL: an advisory transaction
// lock; MySQL: a named lock, with the last row read FOR UPDATE; SQLite: the
// write transaction itself), then reads the last row and links the batch
// after it, so that writers of every process chain one after another. Over
// a repository alone the chain's last hash is kept in memory under the
// mutex instead: read from the table before the first write and again
// after a failed one, right only while one process writes the table. A
// writer waits about a millisecond for more
// records when few are queued (before it takes the mutex, so that nobody
// waits with it), and writes what it finds, linked in order,
// in one transaction; when that transaction
// fails they are written one by one, so only a record that fails on its
// own is lost. When the last row cannot be read the write fails and is
// tried again a few times; a row is never linked to a guessed predecessor.
//
// Detail values longer than kMaxDetailValueBytes are cut at a UTF-8
// boundary and marked as cut (see BoundDetailText).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/util/queue.h"

namespace vantri::audit {

// Longest detail text kept whole, in bytes.
inline constexpr size_t kMaxDetailValueBytes = 8192;
// The queue's bound in bytes (texts of its records), beside its 1000 records.
inline constexpr size_t kQueueMaxBytes = size_t{8} << 20;
// The size of the pieces a streamed export is handed on in.
inline constexpr size_t kExportChunkBytes = size_t{64} << 10;
// Most records written in one transaction.
inline constexpr size_t kMaxBatchRecords = 500;

// A detail text cut to kMaxDetailValueBytes at a UTF-8 boundary, followed
// by "...[truncated, N bytes]" with N its length; shorter texts unchanged.
std::string BoundDetailText(std::string_view s);
// The details with every text value (at any depth) bounded as above.
Json BoundDetails(const Json& details);

class auditService final : public AuditAdminService {
 public:
  // The table whose chain is linked in the database (see the top), and
  // the handle its writes run on.
  struct SharedChain {
    db::Database db;
    std::string table;
  };

  // Use NewAuditServiceForProduct. With shared, the rows are written on
  // shared.db into shared.table (the repository's table), linked there;
  // everything else goes through repo.
  auditService(std::shared_ptr<repository::AuditLogRepository> repo, log::Logger logger, int workerCount,
               std::string product, std::string archiveDir, std::optional<SharedChain> shared = std::nullopt);
  // Stops as Stop does, waiting at most 5 seconds.
  ~auditService() override;
  auditService(const auditService&) = delete;
  auditService& operator=(const auditService&) = delete;

  Result<AuditArchiveResult> Archive(const ctx::Context& ctx, int retention_days) override;
  Result<std::vector<model::AuditArchive>> ArchiveStatus(const ctx::Context& ctx) override;
  Result<std::string> ExportCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter) override;
  Result<std::string> ExportJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter) override;
  // Streamed in pieces of about kExportChunkBytes; the whole export built
  // first when the repository cannot hand rows on one at a time.
  Status WriteCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter, const ChunkWriter& out) override;
  Status WriteJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter, const ChunkWriter& out) override;
  Result<std::vector<domain::AuditLogResponse>> GetAIDecisions(const ctx::Context& ctx, const std::string& trace_id,
                                                               int limit, int offset) override;
  Result<std::vector<domain::AuditLogResponse>> GetAuditLogs(const ctx::Context& ctx,
                                                             const std::vector<std::string>& user_ids,
                                                             const std::vector<std::string>& event_types,
                                                             std::optional<Time> start, std::optional<Time> end,
                                                             int limit, int offset) override;
  Status LogEvent(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                  const Json& details, const std::string& result) override;
  Status LogEventRef(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override;
  Result<AuditSummary> Summary(const ctx::Context& ctx, std::optional<Time> start, std::optional<Time> end) override;

  // As LogEvent, with the details already encoded (empty: NULL).
  Status CreateLog(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                   const std::string& details, const std::string& result);
  // The rows behind both exports, newest first.
  Result<std::vector<model::AuditLog>> ExportEvents(const ctx::Context& ctx, const domain::AuditExportFilter& filter);

  // Takes no more records into the queue (later ones are written by their
  // callers), writes every queued record and ends the writers. When ctx ends
  // first, the writes in progress are cancelled and the records still
  // queued are dropped; the error gives their number. Later calls return
  // at once.
  Status Stop(const ctx::Context& ctx);

  // Permissions of an archive folder the run creates and of its files
  // (default 0755 and 0644); set before the first run. With
  // narrow_existing, an existing folder of this process's user also loses
  // the permissions beyond `folder`.
  struct ArchiveModes {
    unsigned folder = 0755;
    unsigned file = 0644;
    bool narrow_existing = false;
  };
  void SetArchiveModes(ArchiveModes modes) { archiveModes_ = modes; }

  // Replaces the writers' short wait for more records (a sleep of about a
  // millisecond), for tests; set before the first record.
  void SetGatherWaitForTest(std::function<void()> wait) { gatherWait_ = std::move(wait); }

  const std::string& ArchiveDir() const { return archiveDir_; }
  const std::string& Product() const { return product_; }

 private:
  Status enqueue(const ctx::Context& ctx, model::AuditLog rec);
  // Hands head, then each exported row through `row`, then tail to out.
  Status writeExport(const ctx::Context& ctx, const domain::AuditExportFilter& filter, const ChunkWriter& out,
                     const std::function<void(std::string&, const model::AuditLog&, bool first)>& row,
                     const std::function<void(std::string&, bool any)>& tail);
  // The linked write of the records in their order, with hashMu_ held: one
  // transaction where the repository offers it, else (and after a failed
  // transaction) one record at a time. Under ctx, or the writers' context
  // when null. One status per record.
  std::vector<Status> writeLocked(std::vector<model::AuditLog>& batch, const ctx::Context* ctx);
  Status writeOneLocked(const ctx::Context& ctx, model::AuditLog& rec);
  // The records in one transaction on the shared chain: its lock, the last
  // row, the records linked after it and inserted. The step of the lock and
  // the read is tried again a few times; `linked` tells whether it passed.
  Status appendShared(const ctx::Context& ctx, std::vector<model::AuditLog>& recs, bool& linked);
  std::vector<Status> writeSharedLocked(std::vector<model::AuditLog>& batch, const ctx::Context& ctx);
  // The chain's last hash ("" without hashLinker), read from the table when
  // not known and tried again while it cannot be read.
  Result<std::string> lastHashLocked(const ctx::Context& ctx);
  // Logs the records whose write failed.
  void logFailures(const std::vector<model::AuditLog>& batch, const std::vector<Status>& results);
  void writerLoop(std::stop_token stop);
  std::vector<domain::AuditLogResponse> toAuditResponses(const std::vector<model::AuditLog>& rows) const;

  std::shared_ptr<repository::AuditLogRepository> repo_;
  log::Logger logger_;
  util::BoundedQueue<model::AuditLog> logChannel_;
  int workerCount_;
  std::string archiveDir_;
  ArchiveModes archiveModes_;
  std::string product_;
  std::mutex hashMu_;

  std::optional<SharedChain> shared_;
  std::shared_ptr<repository::hashLinker> linker_;
  std::shared_ptr<repository::batchCreator> batcher_;
  // The hash of the chain's last row, under hashMu_; none when unknown.
  std::optional<std::string> lastHash_;
  // Archive runs one at a time.
  std::mutex archiveMu_;
  // The writers' context: cancelled only when Stop runs out of time.
  ctx::Context writerCtx_;
  std::mutex stopMu_;
  std::condition_variable_any writersDone_;
  int runningWriters_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> writers_;
  // The writers' wait for more records; a short sleep when empty.
  std::function<void()> gatherWait_;
};

// The service over the product's table (product + "_audit_log" when the
// repository can switch tables, audit_log otherwise) with workerCount writer
// threads; archiveDir "" is "data/archives".
std::shared_ptr<auditService> NewAuditServiceForProduct(std::shared_ptr<repository::AuditLogRepository> repo,
                                                        log::Logger logger, int workerCount, std::string product,
                                                        std::string archiveDir);
// The same over the database: the product's table (audit_log for ""),
// its chain linked in the database, so that every instance sharing the
// database keeps one chain.
std::shared_ptr<auditService> NewAuditServiceForProduct(db::Database db, log::Logger logger, int workerCount,
                                                        std::string product, std::string archiveDir);

}  // namespace vantri::audit
