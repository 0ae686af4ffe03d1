/*
 * Maps the alert records to their tables and JSON, and fills in, reads and creates what those
 * tables hold. Each DescribeTable builds one column list, which the migration uses to create the
 * table and ToJson uses to render a record, so a change to a column shows in both.
 * applyInsertDefaults repeats the column defaults in C++ and has to stay in step with the
 * default_value entries. The incident source document is written and read back by its own pair of
 * functions, since it lives inside a single JSON column.
 */
#include "products/dorvane/alert/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::alert {

namespace {
// Column type of the JSON document fields, shared by the descriptions below so that they cannot
// drift apart.
constexpr const char* kJsonb = "jsonb";
}

// The pointer argument is unnamed and never read; its type alone selects the overload, so a null
// pointer of the right type will do. The same holds for the descriptions that follow.
const db::Table<AlertRule>& DescribeTable(const AlertRule*) {
  using R = AlertRule;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; initialisation of a local static is thread-safe. Text defaults carry their own single
  // quotes, as in "'warning'", because they are SQL literals, while 0 and true stand bare. These
  // defaults must match applyInsertDefaults(AlertRule&).
  static const auto t =
      db::Table<R>("alert_rules")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("trigger_type", &R::TriggerType,
                  {.size = 32, .not_null = true, .default_value = "'health_check'", .indexed = true,
                   .json = "trigger_type"})
          .Column("metric_source", &R::MetricSource,
                  {.size = 32, .not_null = true, .default_value = "'health_status'", .json = "metric_source"})
          .Column("health_check_id", &R::HealthCheckID, {.indexed = true, .json = "health_check_id", .omit_empty = true})
          .Column("condition", &R::Condition, {.type = kJsonb, .json = "condition", .omit_empty = true})
          .Column("severity", &R::Severity,
                  {.size = 16, .not_null = true, .default_value = "'warning'", .json = "severity"})
          .Column("duration_seconds", &R::DurationSeconds,
                  {.not_null = true, .default_value = "0", .json = "duration_seconds"})
          .Column("cooldown_seconds", &R::CooldownSeconds,
                  {.not_null = true, .default_value = "0", .json = "cooldown_seconds"})
          .Column("notification_channels", &R::NotificationChannels,
                  {.type = kJsonb, .json = "notification_channels", .omit_empty = true})
          .Column("enabled", &R::Enabled, {.default_value = "true", .indexed = true, .json = "enabled"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
          .Index("idx_alert_rule_project_name", {"project_id", "name"}, true);
  return t;
}

// Events have no project column: the project is reached through rule_id. An event with rule 0
// therefore names no project by itself.
const db::Table<AlertEvent>& DescribeTable(const AlertEvent*) {
  using R = AlertEvent;
  // fired_at and resolved_at are optional and left out of the JSON while empty, so an event that
  // is still firing shows no resolved_at key. Severity is required but has no default, so whoever
  // creates the event has to supply it.
  static const auto t =
      db::Table<R>("alert_events")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("rule_id", &R::RuleID, {.not_null = true, .indexed = true, .json = "rule_id"})
          .Column("severity", &R::Severity, {.size = 16, .not_null = true, .indexed = true, .json = "severity"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'firing'", .indexed = true, .json = "status"})
          .Column("source", &R::Source, {.type = kJsonb, .json = "source", .omit_empty = true})
          .Column("fired_at", &R::FiredAt, {.json = "fired_at", .omit_empty = true})
          .Column("resolved_at", &R::ResolvedAt, {.json = "resolved_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The rule behind an incident has no column of its own; it sits inside source_alert_ids. Finding
// incidents by rule therefore means reading that document, as FindOpenByRule does.
const db::Table<Incident>& DescribeTable(const Incident*) {
  using R = Incident;
  // acknowledged_by and resolution_note are not marked omit_empty, so they appear in the JSON as
  // empty strings before anyone has acted, whereas resolved_at is absent until it is set.
  static const auto t =
      db::Table<R>("incidents")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("title", &R::Title, {.size = 256, .not_null = true, .json = "title"})
          .Column("severity", &R::Severity, {.size = 16, .not_null = true, .indexed = true, .json = "severity"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'open'", .indexed = true, .json = "status"})
          .Column("source_alert_ids", &R::SourceAlertIDs,
                  {.type = kJsonb, .json = "source_alert_ids", .omit_empty = true})
          .Column("acknowledged_by", &R::AcknowledgedBy, {.size = 64, .json = "acknowledged_by"})
          .Column("resolution_note", &R::ResolutionNote, {.type = "text", .json = "resolution_note"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("resolved_at", &R::ResolvedAt, {.json = "resolved_at", .omit_empty = true});
  return t;
}

// The unique index covers project and name together: two projects may each have a policy called
// "restart", but one project may not have two.
const db::Table<SelfHealingPolicy>& DescribeTable(const SelfHealingPolicy*) {
  using R = SelfHealingPolicy;
  // updated_at is set at insert and again at each write, created_at at insert only.
  // requires_approval is a plain bool whose empty value already equals the column default, so it
  // needs no line in applyInsertDefaults.
  static const auto t =
      db::Table<R>("self_healing_policies")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("trigger_rule_id", &R::TriggerRuleID, {.not_null = true, .indexed = true, .json = "trigger_rule_id"})
          .Column("action_type", &R::ActionType, {.size = 32, .not_null = true, .json = "action_type"})
          .Column("action_target", &R::ActionTarget, {.size = 256, .json = "action_target"})
          .Column("max_auto_attempts", &R::MaxAutoAttempts,
                  {.not_null = true, .default_value = "1", .json = "max_auto_attempts"})
          .Column("requires_approval", &R::RequiresApproval,
                  {.not_null = true, .default_value = "false", .json = "requires_approval"})
          .Column("enabled", &R::Enabled, {.default_value = "true", .indexed = true, .json = "enabled"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
          .Index("idx_heal_policy_project_name", {"project_id", "name"}, true);
  return t;
}

// No unique index on (incident_id, policy_id): one policy may leave several rows for the same
// incident. Callers ask HasActive whether one of them is still in progress.
const db::Table<HealingHistory>& DescribeTable(const HealingHistory*) {
  using R = HealingHistory;
  // action_type and target are stored in the row itself, so an entry can be read without loading
  // its policy.
  static const auto t =
      db::Table<R>("healing_history")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("incident_id", &R::IncidentID, {.not_null = true, .indexed = true, .json = "incident_id"})
          .Column("policy_id", &R::PolicyID, {.not_null = true, .indexed = true, .json = "policy_id"})
          .Column("action_type", &R::ActionType, {.size = 32, .not_null = true, .json = "action_type"})
          .Column("target", &R::Target, {.size = 256, .json = "target"})
          .Column("status", &R::Status,
                  {.size = 32, .not_null = true, .default_value = "'pending_approval'", .indexed = true,
                   .json = "status"})
          .Column("result", &R::Result, {.type = kJsonb, .json = "result", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The name is unique within a project because rules refer to channels by name, not by id;
// ListByNames relies on a name meaning one channel.
const db::Table<NotificationChannel>& DescribeTable(const NotificationChannel*) {
  using R = NotificationChannel;
  static const auto t =
      db::Table<R>("notification_channels")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("type", &R::Type, {.size = 32, .not_null = true, .default_value = "'webhook'", .json = "type"})
          .Column("config", &R::Config, {.type = kJsonb, .json = "config", .omit_empty = true})
          .Column("enabled", &R::Enabled, {.default_value = "true", .json = "enabled"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("idx_notify_channel_project_name", {"project_id", "name"}, true);
  return t;
}

// Unlike rules, policies and channels, silences have no unique index, so one project may hold
// several with the same name. Both ends of the window are required and indexed, because ListActive
// compares each of them with the current time.
const db::Table<Silence>& DescribeTable(const Silence*) {
  using R = Silence;
  static const auto t =
      db::Table<R>("silences")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("starts_at", &R::StartsAt, {.not_null = true, .indexed = true, .json = "starts_at"})
          .Column("ends_at", &R::EndsAt, {.not_null = true, .indexed = true, .json = "ends_at"})
          .Column("matcher", &R::Matcher, {.type = kJsonb, .json = "matcher", .omit_empty = true})
          .Column("created_by", &R::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// Fills only what is empty, and changes the caller's record so that it matches the stored row.
// Durations need no line here, since their zero value is already the column default.
void applyInsertDefaults(AlertRule& r) {
  if (r.TriggerType.empty()) r.TriggerType = "health_check";
  if (r.MetricSource.empty()) r.MetricSource = "health_status";
  if (r.Severity.empty()) r.Severity = "warning";
  // Tests whether the optional holds a value, not whether it is true: an unset Enabled becomes
  // true, while an explicit false is kept and the rule is stored disabled.
  if (!r.Enabled) r.Enabled = true;
}
// Status is the only default; an empty Severity is passed on as it is.
void applyInsertDefaults(AlertEvent& e) {
  if (e.Status.empty()) e.Status = kEventFiring;
}
void applyInsertDefaults(Incident& i) {
  if (i.Status.empty()) i.Status = kIncidentOpen;
}
void applyInsertDefaults(SelfHealingPolicy& p) {
  // Zero means "not given", so an insert cannot store a limit of 0: it becomes 1.
  if (p.MaxAutoAttempts == 0) p.MaxAutoAttempts = 1;
  if (!p.Enabled) p.Enabled = true;
}
// A row created without a status waits for approval, and HasActive counts it from that moment.
void applyInsertDefaults(HealingHistory& h) {
  if (h.Status.empty()) h.Status = kHealPending;
}
void applyInsertDefaults(NotificationChannel& ch) {
  if (ch.Type.empty()) ch.Type = "webhook";
  // As with rules, an explicit false survives, so a channel can be created switched off.
  if (!ch.Enabled) ch.Enabled = true;
}

// One overload per record type lets the vector template in the header choose the right one for its
// elements.
Json ToJson(const AlertRule& r) { return hub::RecordJson(r); }
Json ToJson(const AlertEvent& e) { return hub::RecordJson(e); }
Json ToJson(const Incident& i) { return hub::RecordJson(i); }
Json ToJson(const SelfHealingPolicy& p) { return hub::RecordJson(p); }
Json ToJson(const HealingHistory& h) { return hub::RecordJson(h); }
Json ToJson(const NotificationChannel& ch) { return hub::RecordJson(ch); }
Json ToJson(const Silence& s) { return hub::RecordJson(s); }

// Never reports an error: text that does not parse, or is not an object, gives rule 0 and no
// events. For example, {"rule_id":3,"event_ids":[7,8,-1,9]} gives rule 3 with events 7 and 8: the
// -1 ends the reading, so 9 is not seen.
IncidentSource parseIncidentSource(const JSON& doc) {
  IncidentSource out;
  if (doc.Empty()) return out;
  auto parsed = json::Parse(doc.Raw());
  if (!parsed || !parsed->is_object()) return out;
  const Json& v = *parsed;
  // Member by member, in document order, until one does not read.
  for (const auto& [key, value] : v.items()) {
    // Keys other than the two known ones match neither branch and are skipped, so extra members do
    // no harm.
    if (key == "rule_id") {
      // Accepts a number stored as unsigned, or as signed but not negative. A negative number, a
      // fraction, a string or null ends the reading with RuleID still 0, and an event_ids member
      // that comes later is then not read.
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) break;
      out.RuleID = value.get<uint64_t>();
    } else if (key == "event_ids") {
      // A null list means no events and reading goes on, unlike a null rule_id, which stops it.
      if (value.is_null()) continue;
      if (!value.is_array()) break;
      // The inner break leaves only the loop over the ids; the flag carries the fault out so that
      // the outer loop stops too.
      bool ok = true;
      for (const auto& id : value) {
        if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) {
          ok = false;
          break;
        }
        // Appended one at a time, so the ids before a bad one are kept.
        out.EventIDs.push_back(id.get<uint64_t>());
      }
      if (!ok) break;
    }
  }
  return out;
}

JSON incidentSourceJSON(const IncidentSource& s) {
  // Starts as an explicit array, because a default Json value is null: an incident without events
  // is written as "event_ids":[] rather than null.
  Json ids = Json::array();
  for (auto id : s.EventIDs) ids.push_back(id);
  return JSON::From(Json{{"rule_id", s.RuleID}, {"event_ids", std::move(ids)}});
}

// VT_CHECK returns at the first failure, so later tables are not attempted. No transaction is
// opened here, so this function does not undo the tables already handled.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<AlertRule>(c, db));
  VT_CHECK(db::Migrate<AlertEvent>(c, db));
  VT_CHECK(db::Migrate<Incident>(c, db));
  VT_CHECK(db::Migrate<SelfHealingPolicy>(c, db));
  VT_CHECK(db::Migrate<HealingHistory>(c, db));
  VT_CHECK(db::Migrate<NotificationChannel>(c, db));
  return db::Migrate<Silence>(c, db);
}

}  // namespace vantri::dorvane::alert
