// The writer of the HTTP audit trail (table dorvane_audit_logs) and the
// masking of what it stores.
//
//   auto audit = access::NewAuditService(db, logger, 4);   // workers start at once
//   audit->Record(c, entry);                               // never blocks on a busy database
//   audit->Stop(ctx::Background().WithTimeout(5s));        // writes what is still queued
//
// No entry is lost: a full queue makes the caller insert its entry itself,
// after the oldest queued ones (up to a batch) in the same transaction, and
// Stop drains the queue within its deadline. Sized columns are cut to
// their widths before the insert.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audit/redact.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/queue.h"
#include "products/dorvane/access/records.h"

namespace vantri::dorvane::access {

struct AuditFilter {
  std::string UserID{};
  std::string Username{};
  std::string Action{};
  std::string Result{};
  std::string ResourceType{};
  uint64_t ProjectID = 0;
  std::optional<Time> StartTime{};
  std::optional<Time> EndTime{};
};

struct AuditSummary {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByResult;
  std::map<std::string, int64_t> ByAction;
  int64_t Last24h = 0;
};
// {"total","by_result","by_action","last_24h"}.
Json ToJson(const AuditSummary& s);

// The WHERE text and its values for a filter ("1 = 1" when empty).
std::pair<std::string, db::Args> applyAuditFilter(const AuditFilter& f);

class AuditService {
 public:
  static constexpr size_t kQueueCapacity = 1000;
  AuditService(db::Database db, log::Logger logger, int workers);
  ~AuditService();
  AuditService(const AuditService&) = delete;
  AuditService& operator=(const AuditService&) = delete;

  // Queues a copy of the entry (timestamp set when zero); when the queue is
  // full the calling task inserts it.
  void Record(const ctx::Context& c, const DorvaneAuditLog& entry);
  // Stops taking entries, writes the queued ones and joins the workers;
  // fails when the deadline of c passes first (inserts still running are
  // then cancelled and the rest is dropped).
  Status Stop(const ctx::Context& c);

 private:
  // Most entries written in one transaction.
  static constexpr size_t kBatch = 512;
  // Writes the entries in one transaction; when it is refused, one by one.
  void Write(const ctx::Context& c, std::vector<DorvaneAuditLog>& batch, std::string_view failure_message);
  void Work(std::stop_token stop);

  db::Database db_;
  log::Logger logger_;
  util::BoundedQueue<DorvaneAuditLog> queue_{kQueueCapacity};
  // The workers' inserts; cancelled when a stop runs out of time.
  ctx::Context work_ = ctx::Background().WithCancel();
  // Entries queued and not yet written (taken by a worker included).
  std::atomic<size_t> pending_{0};
  // Held by the worker that writes a batch.
  std::mutex writeMu_;
  std::vector<std::jthread> workers_;
  std::atomic<bool> stopped_{false};
};

std::shared_ptr<AuditService> NewAuditService(db::Database db, std::optional<log::Logger> logger, int workers);

// Secret masking of audited requests (shared with the other programs).
using audit::BodyLengthOnly;
using audit::IsSecretName;
using audit::RedactBody;
using audit::RedactQuery;
using audit::RedactText;

// "denied" for 401 and 403, "success" below 400, else "failure".
std::string auditResultForStatus(int status);
// The segment after "/api/v1/", or "other".
std::string auditResourceType(std::string_view path);
// The trimmed "message" of a JSON answer (200 code points and "..."), else
// "HTTP <status>".
std::string auditErrorMessageFromBody(int status, std::string_view body);
bool isAuditableContentType(std::string_view content_type);

}  // namespace vantri::dorvane::access
