// The audit sink every service writes to. The hash-chained implementation
// lives beside this header; tests of other packages use RecordingAuditService.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/domain/audit.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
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
