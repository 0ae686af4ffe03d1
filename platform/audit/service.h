// The hash-chained audit service of a product server.
//
//   auto repo = repository::NewAuditLogRepository(db);
//   auto audit = audit::NewAuditServiceForProduct(repo, logger, 4, "ostrel", "");
//   audit->LogEvent(ctx, user_id, "USER_LOGIN", Json{{"ip", ip}}, "SUCCESS");
//   ...
//   audit->Stop(ctx::Background().WithTimeout(5s));   // writes what is still queued
//
// Recording never waits for the database: records go into a queue of 1000
// that the writer threads drain; only a full queue makes the caller write
// the record itself. Every write reads the table's last row, links the new
// row to it (ComputeHash) and inserts it, all under one mutex, so each
// row's prev_hash is the hash of the row inserted before it. When the last
// row cannot be read the write fails and is tried again a few times; a row
// is never linked to a guessed predecessor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/log/log.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/util/queue.h"

namespace vantri::audit {

class auditService final : public AuditAdminService {
 public:
  // Use NewAuditServiceForProduct.
  auditService(std::shared_ptr<repository::AuditLogRepository> repo, log::Logger logger, int workerCount,
               std::string product, std::string archiveDir);
  // Stops as Stop does, waiting at most 5 seconds.
  ~auditService() override;
  auditService(const auditService&) = delete;
  auditService& operator=(const auditService&) = delete;

  Result<AuditArchiveResult> Archive(const ctx::Context& ctx, int retention_days) override;
  Result<std::vector<model::AuditArchive>> ArchiveStatus(const ctx::Context& ctx) override;
  Result<std::string> ExportCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter) override;
  Result<std::string> ExportJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter) override;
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

  const std::string& ArchiveDir() const { return archiveDir_; }
  const std::string& Product() const { return product_; }

 private:
  Status enqueue(const ctx::Context& ctx, model::AuditLog rec);
  // The linked write; *link_failed tells that the last row was unreadable.
  Status saveWithLink(const ctx::Context& ctx, model::AuditLog& rec, bool* link_failed);
  // saveWithLink, tried again while the last row cannot be read.
  Status writeLinked(const ctx::Context& ctx, model::AuditLog& rec);
  void writerLoop(std::stop_token stop);
  std::vector<domain::AuditLogResponse> toAuditResponses(const std::vector<model::AuditLog>& rows) const;

  std::shared_ptr<repository::AuditLogRepository> repo_;
  log::Logger logger_;
  util::BoundedQueue<model::AuditLog> logChannel_;
  int workerCount_;
  std::string archiveDir_;
  std::string product_;
  std::mutex hashMu_;

  std::shared_ptr<repository::hashLinker> linker_;
  // Archive runs one at a time.
  std::mutex archiveMu_;
  // The writers' context: cancelled only when Stop runs out of time.
  ctx::Context writerCtx_;
  std::mutex stopMu_;
  std::condition_variable_any writersDone_;
  int runningWriters_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> writers_;
};

// The service over the product's table (product + "_audit_log" when the
// repository can switch tables, audit_log otherwise) with workerCount writer
// threads; archiveDir "" is "data/archives".
std::shared_ptr<auditService> NewAuditServiceForProduct(std::shared_ptr<repository::AuditLogRepository> repo,
                                                        log::Logger logger, int workerCount, std::string product,
                                                        std::string archiveDir);

}  // namespace vantri::audit
