// The audit sink every service writes to. The hash-chained implementation
// (service.h) lives beside this header; tests of other packages use
// RecordingAuditService.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/domain/audit.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/model/audit.h"
#include "platform/text/text.h"

namespace vantri::audit {

class AuditService {
 public:
  virtual ~AuditService() = default;

  virtual Result<std::vector<domain::AuditLogResponse>> GetAIDecisions(const ctx::Context& ctx,
                                                                       const std::string& trace_id, int limit,
                                                                       int offset) = 0;
  virtual Result<std::vector<domain::AuditLogResponse>> GetAuditLogs(
      const ctx::Context& ctx, const std::vector<std::string>& user_ids, const std::vector<std::string>& event_types,
      std::optional<Time> start, std::optional<Time> end, int limit, int offset) = 0;
  // details: a JSON object (null for none). Never blocks on the database.
  virtual Status LogEvent(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                          const Json& details, const std::string& result) = 0;
  virtual Status LogEventRef(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                             const Json& details, const std::string& result) = 0;
};

// Counts of events within a time range.
struct AuditSummary {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByCategory;  // event type -> count
  std::map<std::string, int64_t> ByAction;    // the same counts as ByCategory
  std::map<std::string, int64_t> ByStatus;    // result -> count
};
// {"total","by_category","by_action","by_status"}.
Json ToJson(const AuditSummary& s);

// The answer of one archive run; a run that found nothing sets only
// ArchivedAt.
struct AuditArchiveResult {
  int64_t Count = 0;
  std::string FilePath;
  int64_t SizeBytes = 0;
  Time StartTime{};
  Time EndTime{};
  Time ArchivedAt{};
};
// {"count","file_path","size_bytes","start_time","end_time","archived_at"}.
Json ToJson(const AuditArchiveResult& r);

// Takes the next piece of a streamed export; a failure (the client went
// away) ends the export.
using ChunkWriter = std::function<Status(std::string_view)>;

// The audit sink plus the operations of the audit administration routes
// and of the archive job.
class AuditAdminService : public AuditService {
 public:
  // Moves the events older than retention_days (below 0: 90) into one
  // JSON Lines file and deletes them.
  virtual Result<AuditArchiveResult> Archive(const ctx::Context& ctx, int retention_days) = 0;
  // Every archive row of the database, newest first.
  virtual Result<std::vector<model::AuditArchive>> ArchiveStatus(const ctx::Context& ctx) = 0;
  // UTF-8 CSV with a byte-order mark; the selected events newest first.
  virtual Result<std::string> ExportCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter) = 0;
  // A JSON array indented by two blanks.
  virtual Result<std::string> ExportJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter) = 0;
  // The same exports handed to `out` in pieces as the rows are read. A
  // failure of `out` is returned as it is. This default builds the whole
  // export first.
  virtual Status WriteCSV(const ctx::Context& ctx, const domain::AuditExportFilter& filter, const ChunkWriter& out) {
    VT_TRY(auto all, ExportCSV(ctx, filter));
    return out(all);
  }
  virtual Status WriteJSON(const ctx::Context& ctx, const domain::AuditExportFilter& filter, const ChunkWriter& out) {
    VT_TRY(auto all, ExportJSON(ctx, filter));
    return out(all);
  }
  virtual Result<AuditSummary> Summary(const ctx::Context& ctx, std::optional<Time> start,
                                       std::optional<Time> end) = 0;
};

// Keeps every event in memory, for tests of the services that audit.
class RecordingAuditService final : public AuditService {
 public:
  struct Event {
    std::string user_id, event_type, ref_type, ref_id, step_type;
    Json details;
    std::string result;
  };

  Result<std::vector<domain::AuditLogResponse>> GetAIDecisions(const ctx::Context&, const std::string&, int,
                                                               int) override {
    return std::vector<domain::AuditLogResponse>{};
  }
  Result<std::vector<domain::AuditLogResponse>> GetAuditLogs(const ctx::Context&, const std::vector<std::string>&,
                                                             const std::vector<std::string>&, std::optional<Time>,
                                                             std::optional<Time>, int, int) override {
    return std::vector<domain::AuditLogResponse>{};
  }
  Status LogEvent(const ctx::Context&, const std::string& user_id, const std::string& event_type, const Json& details,
                  const std::string& result) override {
    std::lock_guard lock(mu_);
    events_.push_back({user_id, event_type, "", "", "", details, result});
    return {};
  }
  Status LogEventRef(const ctx::Context&, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    std::lock_guard lock(mu_);
    events_.push_back({user_id, event_type, ref_type, ref_id, step_type, details, result});
    return {};
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace vantri::audit
