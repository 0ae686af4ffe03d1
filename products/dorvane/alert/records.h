// The alert tables: rules, the events they fire, incidents, self-healing
// policies and their history, notification channels and silences. (The
// rule engine reads health checks and their results through the monitoring
// repositories.) One
// description per record drives its table, its rows and its JSON
// (hub::RecordJson: table order, empty JSON documents left out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::alert {

using JSON = hub::JSON;

// Table alert_rules; (project_id, name) is unique.
struct AlertRule {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string TriggerType{};   // default "health_check"
  std::string MetricSource{};  // default "health_status"
  std::optional<uint64_t> HealthCheckID{};
  JSON Condition{};
  std::string Severity{};  // default "warning"
  int64_t DurationSeconds = 0;
  int64_t CooldownSeconds = 0;
  JSON NotificationChannels{};
  std::optional<bool> Enabled{};  // default true
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table alert_events: one firing of a rule (rule 0: a failed deployment).
struct AlertEvent {
  uint64_t ID = 0;
  uint64_t RuleID = 0;
  std::string Severity{};
  std::string Status{};  // default "firing"
  JSON Source{};
  std::optional<Time> FiredAt{};
  std::optional<Time> ResolvedAt{};
  Time CreatedAt{};
};

// Table incidents: the events of one rule until it is resolved.
struct Incident {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Title{};
  std::string Severity{};
  std::string Status{};  // default "open"
  JSON SourceAlertIDs{};  // an IncidentSource
  std::string AcknowledgedBy{};
  std::string ResolutionNote{};
  Time CreatedAt{};
  std::optional<Time> ResolvedAt{};
};

// The document of Incident::SourceAlertIDs.
struct IncidentSource {
  uint64_t RuleID = 0;
  std::vector<uint64_t> EventIDs{};
};

// Table self_healing_policies; (project_id, name) is unique.
struct SelfHealingPolicy {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  uint64_t TriggerRuleID = 0;
  std::string ActionType{};
  std::string ActionTarget{};
  int64_t MaxAutoAttempts = 0;  // default 1
  bool RequiresApproval = false;
  std::optional<bool> Enabled{};  // default true
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table healing_history: one action for one incident under one policy.
struct HealingHistory {
  uint64_t ID = 0;
  uint64_t IncidentID = 0;
  uint64_t PolicyID = 0;
  std::string ActionType{};
  std::string Target{};
  std::string Status{};  // default "pending_approval"
  JSON Result{};
  Time CreatedAt{};
};

// Table notification_channels; (project_id, name) is unique.
struct NotificationChannel {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string Type{};  // default "webhook"
  JSON Config{};
  std::optional<bool> Enabled{};  // default true
  Time CreatedAt{};
};

// Table silences: a window in which matching rules of a project stay quiet.
struct Silence {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  Time StartsAt{};
  Time EndsAt{};
  JSON Matcher{};
  std::string CreatedBy{};
  Time CreatedAt{};
};

inline constexpr const char* kEventFiring = "firing";
inline constexpr const char* kEventResolved = "resolved";
inline constexpr const char* kIncidentOpen = "open";
inline constexpr const char* kIncidentAcknowledged = "acknowledged";
inline constexpr const char* kIncidentInvestigating = "investigating";
inline constexpr const char* kIncidentResolved = "resolved";
inline constexpr const char* kHealPending = "pending_approval";
inline constexpr const char* kHealApproved = "approved";
inline constexpr const char* kHealExecuting = "executing";
inline constexpr const char* kHealSuccess = "success";
inline constexpr const char* kHealFailed = "failed";
inline constexpr const char* kHealDenied = "denied";

const db::Table<AlertRule>& DescribeTable(const AlertRule*);
const db::Table<AlertEvent>& DescribeTable(const AlertEvent*);
const db::Table<Incident>& DescribeTable(const Incident*);
const db::Table<SelfHealingPolicy>& DescribeTable(const SelfHealingPolicy*);
const db::Table<HealingHistory>& DescribeTable(const HealingHistory*);
const db::Table<NotificationChannel>& DescribeTable(const NotificationChannel*);
const db::Table<Silence>& DescribeTable(const Silence*);

// The column defaults that an insert writes for empty values (the record
// then shows them).
void applyInsertDefaults(AlertRule& r);
void applyInsertDefaults(AlertEvent& e);
void applyInsertDefaults(Incident& i);
void applyInsertDefaults(SelfHealingPolicy& p);
void applyInsertDefaults(HealingHistory& h);
void applyInsertDefaults(NotificationChannel& ch);
inline void applyInsertDefaults(Silence&) {}

Json ToJson(const AlertRule& r);
Json ToJson(const AlertEvent& e);
Json ToJson(const Incident& i);
Json ToJson(const SelfHealingPolicy& p);
Json ToJson(const HealingHistory& h);
Json ToJson(const NotificationChannel& ch);
Json ToJson(const Silence& s);
template <class T>
Json ToJson(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// The rule and event ids of an incident's source; an empty or malformed
// document gives rule 0 and no events (whatever was read before a fault
// is kept).
IncidentSource parseIncidentSource(const JSON& doc);
// {"rule_id": ..., "event_ids": [...]}.
JSON incidentSourceJSON(const IncidentSource& s);

// Creates or updates alert_rules, alert_events, incidents,
// self_healing_policies, healing_history, notification_channels and
// silences, in that order; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::alert
