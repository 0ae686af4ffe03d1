// Typed repositories of the alert records over the generic record
// repository (products/dorvane/store/record_repo.h). An insert writes the
// column defaults for empty values and the record shows them.
//
//   auto rules = alert::NewAlertRuleRepository(db);
//   VT_TRY(auto watching, rules->ListEnabledByHealthCheck(ctx, check_id));
//   auto events = alert::NewAlertEventRepository(db);
//   VT_TRY(auto n, events->ResolveFiringByRule(ctx, rule_id, now));
//
// Database errors come back unchanged; a missing row is no record and no
// error. The free functions over a db::Session run the same statements
// inside a caller's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::alert {

class AlertRuleRepository : public store::RecordOperations<AlertRule> {
 public:
  virtual Result<std::vector<AlertRule>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // Enabled rules of trigger type "health_check", id ascending.
  virtual Result<std::vector<AlertRule>> ListEnabledHealthCheck(const ctx::Context& c) const = 0;
  // Enabled rules of any trigger type that watch the check, id ascending.
  virtual Result<std::vector<AlertRule>> ListEnabledByHealthCheck(const ctx::Context& c,
                                                                  uint64_t health_check_id) const = 0;
};

class AlertEventRepository : public store::RecordOperations<AlertEvent> {
 public:
  // The rule's event first by "fired_at DESC, id DESC"; none without events.
  virtual Result<std::optional<AlertEvent>> LatestByRule(const ctx::Context& c, uint64_t rule_id) const = 0;
  virtual Result<std::vector<AlertEvent>> ListFiringByRule(const ctx::Context& c, uint64_t rule_id) const = 0;
  // Every firing event of the rule becomes resolved at `at`; the count.
  virtual Result<int64_t> ResolveFiringByRule(const ctx::Context& c, uint64_t rule_id, Time at) const = 0;
  // The firing events among ids become resolved at `at`; the count (an
  // empty list: 0, no statement).
  virtual Result<int64_t> ResolveFiringByIDs(const ctx::Context& c, const std::vector<uint64_t>& ids,
                                             Time at) const = 0;
};

class IncidentRepository {
 public:
  virtual ~IncidentRepository() = default;
  virtual Status Create(const ctx::Context& c, Incident& rec) const = 0;
  virtual Result<std::optional<Incident>> GetByID(const ctx::Context& c, uint64_t id) const = 0;
  // As RecordOperations::Update: the columns changed from `read`.
  virtual Status Update(const ctx::Context& c, Incident& rec, const Incident& read) const = 0;
  // The incidents of the project (every one for 0), id ascending.
  virtual Result<std::vector<Incident>> List(const ctx::Context& c, uint64_t project_id) const = 0;
  // The unresolved incident with the lowest id whose source names the rule.
  virtual Result<std::optional<Incident>> FindOpenByRule(const ctx::Context& c, uint64_t rule_id) const = 0;
};

class SelfHealingPolicyRepository : public store::RecordOperations<SelfHealingPolicy> {
 public:
  virtual Result<std::vector<SelfHealingPolicy>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // Enabled policies triggered by the rule, id ascending.
  virtual Result<std::vector<SelfHealingPolicy>> ListEnabledByRule(const ctx::Context& c, uint64_t rule_id) const = 0;
};

class HealingHistoryRepository : public store::RecordOperations<HealingHistory> {
 public:
  virtual Result<std::vector<HealingHistory>> ListByIncident(const ctx::Context& c, uint64_t incident_id) const = 0;
  // A row of (incident, policy) that is pending approval, approved or executing.
  virtual Result<bool> HasActive(const ctx::Context& c, uint64_t incident_id, uint64_t policy_id) const = 0;
  virtual Result<int64_t> CountSuccessByPolicy(const ctx::Context& c, uint64_t policy_id) const = 0;
  // Moves the row from status `from` to `to` with `result`, in one
  // conditional statement; false when the row was not in `from`.
  virtual Result<bool> Transition(const ctx::Context& c, uint64_t id, const std::string& from, const std::string& to,
                                  const JSON& result) const = 0;
};

class NotificationChannelRepository : public store::RecordOperations<NotificationChannel> {
 public:
  virtual Result<std::vector<NotificationChannel>> ListByProject(const ctx::Context& c,
                                                                 uint64_t project_id) const = 0;
  // The enabled channels of the project with one of the names, id
  // ascending; no names: empty, no statement.
  virtual Result<std::vector<NotificationChannel>> ListByNames(const ctx::Context& c, uint64_t project_id,
                                                               const std::vector<std::string>& names) const = 0;
};

class SilenceRepository : public store::RecordOperations<Silence> {
 public:
  virtual Result<std::vector<Silence>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // The project's silences with starts_at <= at <= ends_at, id ascending;
  // project 0: empty, no statement.
  virtual Result<std::vector<Silence>> ListActive(const ctx::Context& c, Time at, uint64_t project_id) const = 0;
};

std::shared_ptr<AlertRuleRepository> NewAlertRuleRepository(db::Database db);
std::shared_ptr<AlertEventRepository> NewAlertEventRepository(db::Database db);
std::shared_ptr<IncidentRepository> NewIncidentRepository(db::Database db);
std::shared_ptr<SelfHealingPolicyRepository> NewSelfHealingPolicyRepository(db::Database db);
std::shared_ptr<HealingHistoryRepository> NewHealingHistoryRepository(db::Database db);
std::shared_ptr<NotificationChannelRepository> NewNotificationChannelRepository(db::Database db);
std::shared_ptr<SilenceRepository> NewSilenceRepository(db::Database db);

// The same statements on any session (a transaction included).
Result<int64_t> resolveFiringByIDs(const ctx::Context& c, const db::Session& s, const std::vector<uint64_t>& ids,
                                   Time at);
// Inserts the record with its column defaults applied.
template <class T>
Status insertRecord(const ctx::Context& c, const db::Session& s, T& rec) {
  applyInsertDefaults(rec);
  return db::Insert(c, s, rec);
}

}  // namespace vantri::dorvane::alert
