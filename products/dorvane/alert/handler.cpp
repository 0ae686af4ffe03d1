/*
 * Serves the HTTP API for a project's alert rules and events, incidents, self-healing policies and
 * history, notification channels, silences and a summary of counts. A route table pairs a method
 * and path with a permission and a member function; that function runs a local lambda yielding a
 * Result, then writes its value or its error as the response. Routes that name a record by its own
 * id load it first and check the caller against the record's project. Rules, policies and channels
 * are stored through the database here, while incident transitions, healing decisions and silences
 * go to the shared engine. Bodies are parsed into small structs whose optional fields let an
 * update tell an absent value from one that was sent.
 */
#include "products/dorvane/alert/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/audit/redact.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/scope/scope.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::alert {

namespace {

using envelope::fail;
using envelope::member;
using envelope::ok;
using envelope::okStatus;

ierr::QErr validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// The match is exact: "Restart" and the empty string are both refused. The same five names are
// spelled out in kBadActionType, so a new action has to be added in both places.
bool validActionType(std::string_view t) {
  return t == "restart" || t == "rollback" || t == "scale_up" || t == "scale_down" || t == "clean_disk";
}
constexpr const char* kBadActionType = "action_type 仅支持 restart/rollback/scale_up/scale_down/clean_disk";

// A raw member present in the body (a JSON null included).
std::optional<JSON> rawMember(const Json& exact, const char* key) {
  // An absent key gives nullopt, which callers take as "leave it alone". A body with "condition":
  // null gives a JSON value instead, and callers assign that.
  auto it = exact.find(key);
  if (it == exact.end()) return std::nullopt;
  return JSON::From(*it);
}

// Three states come back: true, false, or no value. Create uses the third to apply its default and
// update uses it to keep the stored setting, so an explicit false is not mistaken for a missing
// member.
Result<std::optional<bool>> flag(const Json& body, const char* key) {
  std::optional<bool> out;
  VT_CHECK(member(body, key, out));
  return out;
}

// The body of the rule routes.
struct ruleBody {
  // Plain strings and numbers cannot show whether they were sent: a missing severity and an empty
  // one both read as "". Create fills in a default for the type, source and severity, and update
  // keeps what is stored.
  std::string name, trigger_type, metric_source, severity;
  // Optional because 0 and absent differ on update: 0 replaces the stored id, absent leaves it.
  std::optional<uint64_t> health_check_id;
  std::optional<JSON> condition, channels;
  int64_t duration = 0, cooldown = 0;
  std::optional<bool> enabled;
};

// Decodes the same body twice: typed members come from the first form, while condition and
// notification_channels are taken as raw JSON from the exact one. The first member that fails to
// convert ends the read, so no half-filled body reaches a handler.
Result<ruleBody> readRuleBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  VT_TRY(auto exact, envelope::decodeExactJSON(c));
  ruleBody b;
  VT_CHECK(member(body, "name", b.name));
  VT_CHECK(member(body, "trigger_type", b.trigger_type));
  VT_CHECK(member(body, "metric_source", b.metric_source));
  VT_CHECK(member(body, "severity", b.severity));
  VT_CHECK(member(body, "health_check_id", b.health_check_id));
  VT_CHECK(member(body, "duration_seconds", b.duration));
  VT_CHECK(member(body, "cooldown_seconds", b.cooldown));
  VT_TRY(b.enabled, flag(body, "enabled"));
  b.condition = rawMember(exact, "condition");
  b.channels = rawMember(exact, "notification_channels");
  return b;
}

// Here "" and 0 stand for "not given". The two flags are optional so that a client can switch them
// off explicitly.
struct policyBody {
  std::string name, action_type, action_target;
  uint64_t trigger_rule_id = 0;
  int64_t max_auto_attempts = 0;
  std::optional<bool> requires_approval, enabled;
};

Result<policyBody> readPolicyBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  policyBody b;
  VT_CHECK(member(body, "name", b.name));
  VT_CHECK(member(body, "trigger_rule_id", b.trigger_rule_id));
  VT_CHECK(member(body, "action_type", b.action_type));
  VT_CHECK(member(body, "action_target", b.action_target));
  VT_CHECK(member(body, "max_auto_attempts", b.max_auto_attempts));
  VT_TRY(b.requires_approval, flag(body, "requires_approval"));
  VT_TRY(b.enabled, flag(body, "enabled"));
  return b;
}

// The config stays raw JSON at this point; its shape is not checked until the channel is tested.
struct channelBody {
  std::string name, type;
  std::optional<JSON> config;
  std::optional<bool> enabled;
};

Result<channelBody> readChannelBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  VT_TRY(auto exact, envelope::decodeExactJSON(c));
  channelBody b;
  VT_CHECK(member(body, "name", b.name));
  VT_CHECK(member(body, "type", b.type));
  VT_TRY(b.enabled, flag(body, "enabled"));
  b.config = rawMember(exact, "config");
  return b;
}

// A missing or empty member yields Time{} and no error, leaving the caller to decide what an unset
// time means. Text such as "tomorrow" is refused with an error that names the key.
Result<Time> timeMember(const Json& body, const char* key) {
  std::string text;
  VT_CHECK(member(body, key, text));
  if (text.empty()) return Time{};
  auto t = text::ParseRFC3339(text);
  if (!t) return Fail(ierr::NewInvalidRequestError(fmt::format("invalid JSON body: \"{}\" must be an RFC 3339 time", key)));
  return *t;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

constexpr std::string_view kMasked = "****";

// A channel as the caller may see it: to a reader who may not change it,
// its headers and secrets are "****", and so is anything shaped like a
// secret (a token in its URL, a password in user-info).
Json channelJson(const http::Context& c, const NotificationChannel& ch) {
  // Masking works on this JSON copy, so the record itself keeps its real values.
  Json out = ToJson(ch);
  const access::Principal* p = access::GetPrincipal(c);
  // The full config goes to a super user or to a caller whose permissions match alert:write. With
  // no principal on the request, p is null and the masked form is returned.
  if (p && (p->IsSuper || access::PermissionMatch(p->Permissions, "alert:write"))) return out;
  auto cfg = out.find("config");
  if (cfg == out.end()) return out;
  if (cfg->is_object()) {
    // Header names stay visible and each value is replaced whatever its name or type, so
    // {"X-Team": "ops"} becomes {"X-Team": "****"}.
    if (auto h = cfg->find("headers"); h != cfg->end() && h->is_object())
      for (auto& [name, value] : h->items()) value = std::string(kMasked);
  }
  // These two passes sit outside the object test, so a config that is an array or a plain string
  // goes through them as well.
  audit::MaskSecretMembers(*cfg, kMasked);
  audit::MaskSecretValues(*cfg, kMasked);
  return out;
}

// Builds each element with channelJson so that a list reveals no more than a single read does.
// Starting from an array makes an empty list come out as [] and not null.
Json channelsJson(const http::Context& c, const std::vector<NotificationChannel>& rows) {
  Json out = Json::array();
  for (const auto& ch : rows) out.push_back(channelJson(c, ch));
  return out;
}

}  // namespace

// Asks the repository first, then falls back to the error text, since databases word this
// differently: SQLite says "UNIQUE constraint failed", MySQL "Duplicate entry", PostgreSQL
// "duplicate key value". Lowering the text first is what lets one spelling of each phrase match.
bool isUniqueViolation(const Error& err) {
  if (repository::IsDuplicateKey(err)) return true;
  const std::string t = text::ToLower(ErrorText(err));
  return t.find("unique constraint") != std::string::npos || t.find("duplicate entry") != std::string::npos ||
         t.find("duplicate key") != std::string::npos;
}

// Turns a failed write into the error the client sees. A duplicate is tested first; NOT_FOUND is
// translated just for callers that pass a text in missing, which the update handlers do. Whatever
// is left becomes an internal error with the prefix in front of the original text.
Error dbWriteErr(const std::string& prefix, const Error& err, std::string_view missing) {
  if (isUniqueViolation(err)) return ierr::New(ierr::ErrDuplicateEntry, prefix + ": 同名/同键记录已存在");
  if (!missing.empty() && ierr::HasCode(err, "NOT_FOUND")) return ierr::NewNotFoundError(std::string(missing));
  return ierr::NewInternalServerError(prefix + ": " + ErrorText(err));
}

// A webhook client given in the options is used, otherwise one is created. checks_ is built from
// db_ because o.db has been moved from by then; members are initialized in declaration order, so
// db_ must stay declared ahead of checks_ in the class.
Handler::Handler(HandlerOptions o)
    : db_(std::move(o.db)),
      engine_(std::move(o.engine)),
      audit_(std::move(o.audit)),
      client_(o.webhook_client ? std::move(o.webhook_client) : newWebhookClient()),
      checks_(monitoring::NewMonitoringRepos(db_).Checks) {}

std::shared_ptr<Handler> NewHandler(HandlerOptions options) { return std::make_shared<Handler>(std::move(options)); }

// Expands the static table into routes whose callbacks call back into this object. The permission
// is only attached to the route here; the handlers do not test it themselves.
std::vector<envelope::Route> Handler::Routes() const {
  // The handlers share one signature and are const, so a single member pointer type, and a single
  // lambda below, serves the whole table.
  struct row {
    const char *method, *path, *perm;
    void (Handler::*handle)(http::Context&) const;
  };
  // In paths under /projects, :id is the project's id; elsewhere it is the id of the record named
  // in the path. GET routes ask for alert:read. alert:execute guards the policy switches, the
  // healing decisions and the channel test, and the other changes ask for alert:write.
  static constexpr row kRoutes[] = {
      {"POST", "/projects/:id/alert-rules", "alert:write", &Handler::handleCreateAlertRule},
      {"GET", "/projects/:id/alert-rules", "alert:read", &Handler::handleListAlertRules},
      {"GET", "/alert-rules/:id", "alert:read", &Handler::handleGetAlertRule},
      {"PUT", "/alert-rules/:id", "alert:write", &Handler::handleUpdateAlertRule},
      {"DELETE", "/alert-rules/:id", "alert:write", &Handler::handleDeleteAlertRule},
      {"POST", "/alert-rules/:id/enable", "alert:write", &Handler::handleEnableAlertRule},
      {"POST", "/alert-rules/:id/disable", "alert:write", &Handler::handleDisableAlertRule},
      {"GET", "/projects/:id/alert-events", "alert:read", &Handler::handleListAlertEvents},
      {"GET", "/projects/:id/incidents", "alert:read", &Handler::handleListIncidents},
      {"POST", "/incidents/:id/acknowledge", "alert:write", &Handler::handleAcknowledgeIncident},
      {"POST", "/incidents/:id/investigate", "alert:write", &Handler::handleInvestigateIncident},
      {"POST", "/incidents/:id/resolve", "alert:write", &Handler::handleResolveIncident},
      {"POST", "/projects/:id/healing-policies", "alert:write", &Handler::handleCreateHealingPolicy},
      {"GET", "/projects/:id/healing-policies", "alert:read", &Handler::handleListHealingPolicies},
      {"GET", "/healing-policies/:id", "alert:read", &Handler::handleGetHealingPolicy},
      {"PUT", "/healing-policies/:id", "alert:write", &Handler::handleUpdateHealingPolicy},
      {"DELETE", "/healing-policies/:id", "alert:write", &Handler::handleDeleteHealingPolicy},
      {"POST", "/healing-policies/:id/enable", "alert:execute", &Handler::handleEnableHealingPolicy},
      {"POST", "/healing-policies/:id/disable", "alert:execute", &Handler::handleDisableHealingPolicy},
      {"GET", "/projects/:id/healing-history", "alert:read", &Handler::handleListHealingHistory},
      {"POST", "/healing-history/:id/approve", "alert:execute", &Handler::handleApproveHealing},
      {"POST", "/healing-history/:id/deny", "alert:execute", &Handler::handleDenyHealing},
      {"POST", "/projects/:id/notification-channels", "alert:write", &Handler::handleCreateNotificationChannel},
      {"GET", "/projects/:id/notification-channels", "alert:read", &Handler::handleListNotificationChannels},
      {"GET", "/notification-channels/:id", "alert:read", &Handler::handleGetNotificationChannel},
      {"PUT", "/notification-channels/:id", "alert:write", &Handler::handleUpdateNotificationChannel},
      {"DELETE", "/notification-channels/:id", "alert:write", &Handler::handleDeleteNotificationChannel},
      {"POST", "/notification-channels/:id/test", "alert:execute", &Handler::handleTestNotificationChannel},
      {"POST", "/projects/:id/silences", "alert:write", &Handler::handleCreateSilence},
      {"GET", "/projects/:id/silences", "alert:read", &Handler::handleListSilences},
      {"DELETE", "/silences/:id", "alert:write", &Handler::handleDeleteSilence},
      {"GET", "/projects/:id/alert-summary", "alert:read", &Handler::handleAlertSummary},
  };
  std::vector<envelope::Route> out;
  // The lambda copies the member pointer but holds a bare this, so the Handler has to outlive the
  // routes it returned.
  for (const auto& r : kRoutes)
    out.push_back({r.method, r.path, r.perm, [this, h = r.handle](http::Context& c) { (this->*h)(c); }});
  return out;
}

// Names two routes by the same method and path strings as the table in Routes. A path changed
// there must be changed here too, or the pair no longer matches a route.
std::vector<std::pair<std::string, std::string>> Handler::BlockingRoutes() {
  return {{"POST", "/healing-history/:id/approve"}, {"POST", "/notification-channels/:id/test"}};
}

// ---- guards

Result<AlertRule> Handler::accessibleRule(http::Context& c, uint64_t id) const {
  // The row has to be read before the access check, because the path carries just the rule's id
  // and the project is known from the row. An unknown id ends as not found before r is
  // dereferenced.
  VT_TRY(auto r, db::First<AlertRule>(c, db_, "id = ?", {id}));
  if (!r) return Fail(ierr::NewNotFoundError("alert rule not found"));
  VT_CHECK(scope::checkProjectAccessible(c, db_, r->ProjectID));
  return std::move(*r);
}

// Same guard as accessibleRule. The policy it returns is the copy that the update handler edits.
Result<SelfHealingPolicy> Handler::accessiblePolicy(http::Context& c, uint64_t id) const {
  VT_TRY(auto p, db::First<SelfHealingPolicy>(c, db_, "id = ?", {id}));
  if (!p) return Fail(ierr::NewNotFoundError("healing policy not found"));
  VT_CHECK(scope::checkProjectAccessible(c, db_, p->ProjectID));
  return std::move(*p);
}

// Also called on each turn of the channel update loop, so the access check is repeated there
// together with the read.
Result<NotificationChannel> Handler::accessibleChannel(http::Context& c, uint64_t id) const {
  VT_TRY(auto ch, db::First<NotificationChannel>(c, db_, "id = ?", {id}));
  if (!ch) return Fail(ierr::NewNotFoundError("notification channel not found"));
  VT_CHECK(scope::checkProjectAccessible(c, db_, ch->ProjectID));
  return std::move(*ch);
}

// Returns a status and not the incident, since the engine calls that follow take the id.
Status Handler::checkIncidentAccessible(http::Context& c, uint64_t id) const {
  VT_TRY(auto inc, db::First<Incident>(c, db_, "id = ?", {id}));
  if (!inc) return Fail(ierr::NewNotFoundError(fmt::format("incident {} not found", id)));
  return scope::checkProjectAccessible(c, db_, inc->ProjectID);
}

// Looks the check up by both ids, so a check of another project counts as missing. The answer is
// an invalid request and not a not-found, because the wrong id came from the body and not from the
// path.
Status Handler::checkHealthCheckInProject(const http::Context& c, uint64_t check_id, uint64_t project_id) const {
  VT_TRY(auto check, checks_->GetInProject(c, project_id, check_id));
  if (!check)
    return Fail(ierr::NewInvalidRequestError(fmt::format("health_check_id {} 不属于项目 {}", check_id, project_id)));
  return {};
}

// Keeps a policy from being triggered by a rule of another project. If rule 7 belongs to project
// 2, asking for it under project 1 counts 0 rows and is refused.
Status Handler::checkRuleInProject(const http::Context& c, uint64_t rule_id, uint64_t project_id) const {
  VT_TRY(auto n, db::Count<AlertRule>(c, db_, "id = ? AND project_id = ?", {rule_id, project_id}));
  if (n == 0)
    return Fail(ierr::NewInvalidRequestError(fmt::format("trigger_rule_id {} 不属于项目 {}", rule_id, project_id)));
  return {};
}

// Collects the ids that later fill an "IN ?" condition. The table name is formatted into the SQL
// because a placeholder cannot stand for a table, so callers must pass a fixed literal, as they do
// with alert_rules and self_healing_policies. The project id is bound as a parameter.
Result<db::List> Handler::projectIDs(const http::Context& c, const char* table, uint64_t project_id) const {
  VT_TRY(auto rows, db_.Query(c, fmt::format("SELECT id FROM {} WHERE project_id = ?", table), {project_id}));
  db::List ids;
  for (const auto& row : rows) ids.push_back(row[0]);
  return ids;
}

// ---- alert rules

void Handler::handleCreateAlertRule(http::Context& c) const {
  // The work sits in a lambda because VT_TRY and VT_CHECK leave by returning an error, which the
  // void handler cannot do. The response is then written once, below. The other handlers follow
  // the same pattern.
  auto run = [&]() -> Result<AlertRule> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readRuleBody(c));
    // Trimming comes before the empty test, so a name made of blanks is refused, and the trimmed
    // form is what gets stored.
    const std::string name = trimmed(b.name);
    if (name.empty()) return Fail(validation("规则名称不能为空"));
    AlertRule r;
    r.ProjectID = project_id;
    r.Name = name;
    r.TriggerType = envelope::defaultString(b.trigger_type, "health_check");
    r.MetricSource = envelope::defaultString(b.metric_source, "health_status");
    r.Severity = envelope::defaultString(b.severity, "warning");
    r.HealthCheckID = b.health_check_id;
    if (b.condition) r.Condition = *b.condition;
    r.DurationSeconds = b.duration;
    r.CooldownSeconds = b.cooldown;
    if (b.channels) r.NotificationChannels = *b.channels;
    // A rule created without the member starts out enabled; an explicit false is kept.
    r.Enabled = b.enabled.value_or(true);
    // An absent id or 0 means there is no check to look up. Otherwise the check must belong to the
    // project in the path, and this is settled before the insert.
    if (r.HealthCheckID && *r.HealthCheckID != 0) VT_CHECK(checkHealthCheckInProject(c, *r.HealthCheckID, project_id));
    if (auto st = insertRecord(c, db_, r); !st) return Fail(dbWriteErr("创建告警规则失败", st.error()));
    return r;
  };
  auto r = run();
  r ? okStatus(c, 201, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleListAlertRules(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<AlertRule>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    return db::Find<AlertRule>(c, db_, "project_id = ?", {project_id}, {.order_by = "id ASC"});
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleGetAlertRule(http::Context& c) const {
  auto run = [&]() -> Result<AlertRule> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    return accessibleRule(c, id);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

// A partial update: empty strings and numbers of 0 or less count as "not sent". With 60 seconds
// stored, a body with duration_seconds 0 leaves 60 and one with 90 stores 90.
void Handler::handleUpdateAlertRule(http::Context& c) const {
  auto run = [&]() -> Result<AlertRule> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readRuleBody(c));
    VT_TRY(auto r, accessibleRule(c, id));
    // This copy must be taken before the edits below, because Update is given both the edited row
    // and the row as it was read.
    const AlertRule read = r;
    if (auto name = trimmed(b.name); !name.empty()) r.Name = name;
    if (!b.trigger_type.empty()) r.TriggerType = b.trigger_type;
    if (!b.metric_source.empty()) r.MetricSource = b.metric_source;
    if (!b.severity.empty()) r.Severity = b.severity;
    if (b.health_check_id) {
      // The project comes from the stored rule, since the path names none. An id of 0 skips the
      // lookup and is stored as sent.
      if (*b.health_check_id != 0) VT_CHECK(checkHealthCheckInProject(c, *b.health_check_id, r.ProjectID));
      r.HealthCheckID = b.health_check_id;
    }
    if (b.condition) r.Condition = *b.condition;
    if (b.channels) r.NotificationChannels = *b.channels;
    if (b.duration > 0) r.DurationSeconds = b.duration;
    if (b.cooldown > 0) r.CooldownSeconds = b.cooldown;
    if (b.enabled) r.Enabled = b.enabled;
    // Passing the last text makes a NOT_FOUND from the write reach the client as a missing rule
    // and not as an internal error.
    if (auto st = NewAlertRuleRepository(db_)->Update(c, r, read); !st)
      return Fail(dbWriteErr("更新告警规则失败", st.error(), "alert rule not found"));
    return r;
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleDeleteAlertRule(http::Context& c) const {
  auto run = [&]() -> Result<uint64_t> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    // The loaded rule is dropped; the call is made for its not-found and access checks, which must
    // pass before the delete.
    VT_CHECK(accessibleRule(c, id));
    auto n = db::Delete<AlertRule>(c, db_, "id = ?", {id});
    if (!n) return Fail(dbWriteErr("删除告警规则失败", n.error()));
    // The guard did see the row, so zero deleted rows means that it went away between the two
    // statements.
    if (*n == 0) return Fail(ierr::NewNotFoundError("alert rule not found"));
    return id;
  };
  auto r = run();
  r ? ok(c, Json{{"id", *r}, {"deleted", true}}) : fail(c, r.error());
}

// Writes just the flag and the time stamp, so other columns changed by a concurrent edit are not
// overwritten. updated_at is set by hand because this is a plain SQL statement.
void Handler::handleSetAlertRuleEnabled(http::Context& c, bool enabled) const {
  auto run = [&]() -> Result<Json> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(accessibleRule(c, id));
    auto res = db_.Exec(c, "UPDATE alert_rules SET enabled = ?, updated_at = ? WHERE id = ?",
                        {enabled, db::detail::NowForWrite(), id});
    if (!res) return Fail(dbWriteErr("更新告警规则启用状态失败", res.error()));
    if (res->rows_affected == 0) return Fail(ierr::NewNotFoundError("alert rule not found"));
    auto again = db::First<AlertRule>(c, db_, "id = ?", {id});
    // The flag is already stored here, so a failed or empty re-read is not reported as an error.
    // The client gets a short answer instead, such as {"id": 7, "enabled": false}.
    if (!again || !*again) return Json{{"id", id}, {"enabled", enabled}};
    return ToJson(**again);
  };
  auto r = run();
  r ? ok(c, *r) : fail(c, r.error());
}

void Handler::handleListAlertEvents(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<AlertEvent>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto rules, projectIDs(c, "alert_rules", project_id));
    // Events are found through their rule, so a project without rules has none to show. Returning
    // here also keeps an empty list out of the IN condition.
    if (rules.empty()) return std::vector<AlertEvent>{};
    // Highest id first, unlike the rule list, which starts from the lowest.
    return db::Find<AlertEvent>(c, db_, "rule_id IN ?", {std::move(rules)}, {.order_by = "id DESC"});
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

// ---- incidents

void Handler::handleListIncidents(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<Incident>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    return engine_->Incidents->List(c, project_id);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleAcknowledgeIncident(http::Context& c) const {
  auto run = [&]() -> Result<Incident> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    // The check has to come before the engine call, which changes the incident.
    VT_CHECK(checkIncidentAccessible(c, id));
    return engine_->Incidents->Acknowledge(c, id, envelope::currentUsername(c));
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleInvestigateIncident(http::Context& c) const {
  auto run = [&]() -> Result<Incident> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(checkIncidentAccessible(c, id));
    VT_TRY(auto inc, engine_->Incidents->Investigate(c, id));
    // The audit callback is optional and skipped when empty. It runs after Investigate has
    // succeeded, so a failed call leaves no "success" entry from here.
    if (audit_)
      audit_(c, "INCIDENT_INVESTIGATE", std::to_string(inc.ID), "success",
             Json{{"project_id", inc.ProjectID},
                  {"investigator", envelope::currentUsername(c)},
                  {"status", inc.Status}});
    return inc;
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleResolveIncident(http::Context& c) const {
  auto run = [&]() -> Result<Incident> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(checkIncidentAccessible(c, id));
    VT_TRY(auto body, envelope::decodeJSON(c));
    // Stays empty when the body has no note, and is then passed to the engine as an empty string.
    std::string note;
    VT_CHECK(member(body, "note", note));
    return engine_->Incidents->Resolve(c, id, note);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

// ---- self-healing policies

void Handler::handleCreateHealingPolicy(http::Context& c) const {
  auto run = [&]() -> Result<SelfHealingPolicy> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readPolicyBody(c));
    const std::string name = trimmed(b.name);
    if (name.empty()) return Fail(validation("策略名称不能为空"));
    // Unlike a rule's type, the action has no default on create: leaving it out gives "" and fails
    // here.
    if (!validActionType(b.action_type)) return Fail(validation(kBadActionType));
    // 0 is also what a missing member reads as, so this gives a clearer message than the project
    // check below would.
    if (b.trigger_rule_id == 0) return Fail(validation("trigger_rule_id 不能为空"));
    VT_CHECK(checkRuleInProject(c, b.trigger_rule_id, project_id));
    SelfHealingPolicy p;
    p.ProjectID = project_id;
    p.Name = name;
    p.TriggerRuleID = b.trigger_rule_id;
    p.ActionType = b.action_type;
    p.ActionTarget = b.action_target;
    // A missing, zero or negative limit becomes 1, so -3 is stored as 1 and 5 as 5.
    p.MaxAutoAttempts = b.max_auto_attempts > 0 ? b.max_auto_attempts : 1;
    // A body with neither flag makes a policy that is enabled and does not require approval.
    p.RequiresApproval = b.requires_approval.value_or(false);
    p.Enabled = b.enabled.value_or(true);
    if (auto st = insertRecord(c, db_, p); !st) return Fail(dbWriteErr("创建自愈策略失败", st.error()));
    return p;
  };
  auto r = run();
  r ? okStatus(c, 201, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleListHealingPolicies(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<SelfHealingPolicy>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    return db::Find<SelfHealingPolicy>(c, db_, "project_id = ?", {project_id}, {.order_by = "id ASC"});
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleGetHealingPolicy(http::Context& c) const {
  auto run = [&]() -> Result<SelfHealingPolicy> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    return accessiblePolicy(c, id);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleUpdateHealingPolicy(http::Context& c) const {
  auto run = [&]() -> Result<SelfHealingPolicy> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readPolicyBody(c));
    VT_TRY(auto p, accessiblePolicy(c, id));
    const SelfHealingPolicy read = p;
    if (auto name = trimmed(b.name); !name.empty()) p.Name = name;
    // Checked just when a new rule is named, and against the stored policy's project, as the path
    // holds only the policy id.
    if (b.trigger_rule_id != 0) {
      VT_CHECK(checkRuleInProject(c, b.trigger_rule_id, p.ProjectID));
      p.TriggerRuleID = b.trigger_rule_id;
    }
    // An empty action keeps the stored one, so validation applies just to a value that was sent.
    if (!b.action_type.empty()) {
      if (!validActionType(b.action_type)) return Fail(validation(kBadActionType));
      p.ActionType = b.action_type;
    }
    if (!b.action_target.empty()) p.ActionTarget = b.action_target;
    // A value of 0 or less keeps the stored limit; the fallback to 1 belongs to create.
    if (b.max_auto_attempts > 0) p.MaxAutoAttempts = b.max_auto_attempts;
    // The condition tests whether the flag was sent and not whether it is true, so false is
    // written as well.
    if (b.requires_approval) p.RequiresApproval = *b.requires_approval;
    if (b.enabled) p.Enabled = b.enabled;
    if (auto st = NewSelfHealingPolicyRepository(db_)->Update(c, p, read); !st)
      return Fail(dbWriteErr("更新自愈策略失败", st.error(), "healing policy not found"));
    return p;
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleDeleteHealingPolicy(http::Context& c) const {
  auto run = [&]() -> Result<uint64_t> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(accessiblePolicy(c, id));
    auto n = db::Delete<SelfHealingPolicy>(c, db_, "id = ?", {id});
    if (!n) return Fail(dbWriteErr("删除自愈策略失败", n.error()));
    // Reached when the policy disappeared after the guard had read it.
    if (*n == 0) return Fail(ierr::NewNotFoundError("healing policy not found"));
    return id;
  };
  auto r = run();
  r ? ok(c, Json{{"id", *r}, {"deleted", true}}) : fail(c, r.error());
}

// Works like handleSetAlertRuleEnabled: guard, narrow update, then a re-read for the answer.
void Handler::handleSetHealingPolicyEnabled(http::Context& c, bool enabled) const {
  auto run = [&]() -> Result<Json> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(accessiblePolicy(c, id));
    auto res = db_.Exec(c, "UPDATE self_healing_policies SET enabled = ?, updated_at = ? WHERE id = ?",
                        {enabled, db::detail::NowForWrite(), id});
    if (!res) return Fail(dbWriteErr("更新自愈策略启用状态失败", res.error()));
    if (res->rows_affected == 0) return Fail(ierr::NewNotFoundError("healing policy not found"));
    auto again = db::First<SelfHealingPolicy>(c, db_, "id = ?", {id});
    // The change has been made by now, so trouble with the re-read shortens the answer and does
    // not fail the request.
    if (!again || !*again) return Json{{"id", id}, {"enabled", enabled}};
    return ToJson(**again);
  };
  auto r = run();
  r ? ok(c, *r) : fail(c, r.error());
}

void Handler::handleListHealingHistory(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<HealingHistory>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto policies, projectIDs(c, "self_healing_policies", project_id));
    // History is listed through the project's policies, so without policies there is nothing to
    // query.
    if (policies.empty()) return std::vector<HealingHistory>{};
    return db::Find<HealingHistory>(c, db_, "policy_id IN ?", {std::move(policies)}, {.order_by = "id DESC"});
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

// Approves or denies one healing record. Access is decided through the incident the record points
// to, so three steps must stay in order: load the record, load its incident and check the project,
// then call the engine.
void Handler::handleDecideHealing(http::Context& c, bool approve) const {
  auto run = [&]() -> Result<HealingHistory> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_TRY(auto h, db::First<HealingHistory>(c, db_, "id = ?", {id}));
    if (!h) return Fail(ierr::NewNotFoundError(fmt::format("healing history {} not found", id)));
    VT_TRY(auto inc, db::First<Incident>(c, db_, "id = ?", {h->IncidentID}));
    // Without the incident the project cannot be determined, so the decision is then left to super
    // users, and a request with no principal is refused as well.
    if (inc) {
      VT_CHECK(scope::checkProjectAccessible(c, db_, inc->ProjectID));
    } else {
      const auto* p = access::GetPrincipal(c);
      if (!p || !p->IsSuper)
        return Fail(ierr::New(ierr::ErrAuthorization,
                              fmt::format("自愈记录 {} 的事件单已不存在，无法确定所属项目", id)));
    }
    const std::string by = envelope::currentUsername(c);
    VT_CHECK(approve ? engine_->Healing->Approve(c, id, by) : engine_->Healing->Deny(c, id, by));
    // Approve and Deny give back a status, and h was read before the decision, so the row is
    // loaded again to answer with its current state.
    VT_TRY(auto again, db::First<HealingHistory>(c, db_, "id = ?", {id}));
    if (!again) return Fail(ierr::NewNotFoundError(fmt::format("healing history {} not found", id)));
    return std::move(*again);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

// ---- notification channels

void Handler::handleCreateNotificationChannel(http::Context& c) const {
  auto run = [&]() -> Result<NotificationChannel> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readChannelBody(c));
    const std::string name = trimmed(b.name);
    if (name.empty()) return Fail(validation("渠道名称不能为空"));
    NotificationChannel ch;
    ch.ProjectID = project_id;
    ch.Name = name;
    // A channel without a type becomes a webhook, the one type for which
    // handleTestNotificationChannel sends a request.
    ch.Type = envelope::defaultString(b.type, "webhook");
    if (b.config) ch.Config = *b.config;
    ch.Enabled = b.enabled.value_or(true);
    if (auto st = insertRecord(c, db_, ch); !st) return Fail(dbWriteErr("创建通知渠道失败", st.error()));
    return ch;
  };
  auto r = run();
  // Handlers that return a channel go through channelJson, which keeps the masking rule in one
  // place.
  r ? okStatus(c, 201, channelJson(c, *r)) : fail(c, r.error());
}

void Handler::handleListNotificationChannels(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<NotificationChannel>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    return db::Find<NotificationChannel>(c, db_, "project_id = ?", {project_id}, {.order_by = "id ASC"});
  };
  auto r = run();
  r ? ok(c, channelsJson(c, *r)) : fail(c, r.error());
}

void Handler::handleGetNotificationChannel(http::Context& c) const {
  auto run = [&]() -> Result<NotificationChannel> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    return accessibleChannel(c, id);
  };
  auto r = run();
  r ? ok(c, channelJson(c, *r)) : fail(c, r.error());
}

void Handler::handleUpdateNotificationChannel(http::Context& c) const {
  auto run = [&]() -> Result<NotificationChannel> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_TRY(auto b, readChannelBody(c));
    // A configuration that keeps stored values is written only over the
    // configuration it took them from; a change in between is read again.
    for (;;) {
      // Each turn starts from a fresh row and checks access again. The parsed body is not
      // modified, so its edits can be applied anew; a channel deleted in the meantime ends the
      // loop here.
      VT_TRY(auto ch, accessibleChannel(c, id));
      const NotificationChannel read = ch;
      if (auto name = trimmed(b.name); !name.empty()) ch.Name = name;
      if (!b.type.empty()) ch.Type = b.type;
      bool kept = false;
      if (b.config) {
        // "****" sent back keeps the stored value.
        const Json sent = b.config->Value();
        // A second copy is edited so that it can be compared with what was sent. With {"token":
        // "abc"} stored and {"token": "****"} sent, incoming becomes {"token": "abc"}, differs
        // from sent, and kept turns true.
        Json incoming = sent;
        audit::KeepMaskedValues(incoming, read.Config.Value(), kMasked);
        kept = incoming != sent;
        // When nothing was filled in, the JSON is stored as it arrived and is not rebuilt from the
        // parsed value.
        ch.Config = kept ? JSON::From(incoming) : *b.config;
      }
      if (b.enabled) ch.Enabled = b.enabled;
      // Without kept values the new config does not depend on the stored one, so a plain update is
      // enough and the loop ends on its first turn.
      if (!kept) {
        if (auto st = NewNotificationChannelRepository(db_)->Update(c, ch, read); !st)
          return Fail(dbWriteErr("更新通知渠道失败", st.error(), "notification channel not found"));
        return ch;
      }
      // The condition binds the config as it was read. If another request has replaced it since,
      // no row matches, false comes back and the next turn merges into the newer config; without
      // this, an outdated secret could overwrite a new one.
      auto written = store::UpdateChanged(c, db_, read, ch, "config = ?", {read.Config.ToColumnValue()});
      if (!written) return Fail(dbWriteErr("更新通知渠道失败", written.error(), "notification channel not found"));
      if (*written) return ch;
    }
  };
  auto r = run();
  r ? ok(c, channelJson(c, *r)) : fail(c, r.error());
}

void Handler::handleDeleteNotificationChannel(http::Context& c) const {
  auto run = [&]() -> Result<uint64_t> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_CHECK(accessibleChannel(c, id));
    auto n = db::Delete<NotificationChannel>(c, db_, "id = ?", {id});
    if (!n) return Fail(dbWriteErr("删除通知渠道失败", n.error()));
    if (*n == 0) return Fail(ierr::NewNotFoundError("notification channel not found"));
    return id;
  };
  auto r = run();
  r ? ok(c, Json{{"id", *r}, {"deleted", true}}) : fail(c, r.error());
}

void Handler::handleTestNotificationChannel(http::Context& c) const {
  auto run = [&]() -> Result<Json> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    VT_TRY(auto ch, accessibleChannel(c, id));
    const Time now = text::Now();
    // For other types no request is sent: the test is logged and answered as done, with a note
    // where a webhook's answer has status_code.
    if (ch.Type != "webhook") {
      log::Info(c, "通知渠道测试(占位)", {{"channel", ch.Name}, {"type", ch.Type}});
      return Json{{"channel_id", ch.ID}, {"type", ch.Type}, {"test", true}, {"note", "该渠道类型为占位实现，仅记录日志"}};
    }
    auto cfg = json::Parse(ch.Config.Raw());
    // Collects the reason from whichever shape check fails first, so that one error line below
    // serves them all. A url of null passes these checks and is caught as a missing url further
    // down.
    std::string why;
    if (!cfg) {
      why = ErrorText(cfg.error());
    } else if (!cfg->is_object()) {
      why = std::string("cannot read a JSON ") + cfg->type_name() + " as a channel configuration";
    } else if (auto it = cfg->find("url"); it != cfg->end() && !it->is_null() && !it->is_string()) {
      why = std::string("cannot read a JSON ") + it->type_name() + " as url";
    }
    if (!why.empty()) return Fail(validation("解析 webhook 渠道配置失败: " + why));
    // value() needs an object, which the checks above ensure. An absent or null url falls back to
    // "".
    const std::string url = cfg->value("url", Json(nullptr)).is_string() ? (*cfg)["url"].get<std::string>() : "";
    // A url made of blanks counts as missing.
    if (text::TrimSpace(url).empty()) return Fail(validation("webhook 渠道缺少 url 配置"));
    // Has to pass before the request is built, since the address comes from the stored channel
    // config.
    VT_CHECK(ValidateWebhookURL(url));
    const Json message{{"channel", ch.Name},
                       {"event", "test"},
                       {"message", "Meravoy 通知渠道测试"},
                       {"sent_at", text::FormatRFC3339(now)}};
    auto res = postWebhook(c, *client_, url, json::Write(message));
    // Covers a request that got no usable response; a response with an unwanted status is handled
    // next.
    if (!res) return Fail(ierr::New(ierr::ErrExternalAPI, "Webhook 测试请求失败: " + ErrorText(res.error())));
    // Redirects count as failures too: 204 passes, while 302 and 500 are reported with their
    // status and reason.
    if (res->status >= 300)
      return Fail(ierr::New(ierr::ErrExternalAPI,
                            fmt::format("Webhook 测试返回非 2xx 状态码: {} {}", res->status, res->reason)));
    return Json{{"channel_id", ch.ID}, {"type", ch.Type}, {"test", true}, {"status_code", res->status}};
  };
  auto r = run();
  r ? ok(c, *r) : fail(c, r.error());
}

// ---- silences

void Handler::handleCreateSilence(http::Context& c) const {
  auto run = [&]() -> Result<Silence> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto body, envelope::decodeJSON(c));
    VT_TRY(auto exact, envelope::decodeExactJSON(c));
    Silence sl;
    sl.ProjectID = project_id;
    VT_CHECK(member(body, "name", sl.Name));
    // A time left out of the body arrives as Time{} and is handed on like that; whether the
    // silence is accepted depends on what Create returns.
    VT_TRY(sl.StartsAt, timeMember(body, "starts_at"));
    VT_TRY(sl.EndsAt, timeMember(body, "ends_at"));
    if (auto m = rawMember(exact, "matcher")) sl.Matcher = *m;
    // Who created it is the caller, whatever the body says.
    sl.CreatedBy = envelope::currentUsername(c);
    // Create receives the address of sl, and the same object is then returned as the response.
    VT_CHECK(engine_->Silence->Create(c, &sl));
    return sl;
  };
  auto r = run();
  r ? okStatus(c, 201, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleListSilences(http::Context& c) const {
  auto run = [&]() -> Result<std::vector<Silence>> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    return engine_->Silence->List(c, project_id);
  };
  auto r = run();
  r ? ok(c, ToJson(*r)) : fail(c, r.error());
}

void Handler::handleDeleteSilence(http::Context& c) const {
  auto run = [&]() -> Result<uint64_t> {
    VT_TRY(auto id, scope::parseIDParam(c, "id"));
    // The silence is loaded first because its project is needed for the access check, which must
    // pass before Delete runs.
    VT_TRY(auto sl, engine_->Silence->Get(c, id));
    VT_CHECK(scope::checkProjectAccessible(c, db_, sl.ProjectID));
    VT_CHECK(engine_->Silence->Delete(c, id));
    return id;
  };
  auto r = run();
  r ? ok(c, Json{{"id", *r}, {"deleted", true}}) : fail(c, r.error());
}

// ---- summary

void Handler::handleAlertSummary(http::Context& c) const {
  auto run = [&]() -> Result<Json> {
    VT_TRY(auto project_id, scope::parseIDParam(c, "id"));
    VT_TRY(auto rules, db::Count<AlertRule>(c, db_, "project_id = ?", {project_id}));
    VT_TRY(auto incidents, db::Count<Incident>(c, db_, "project_id = ?", {project_id}));
    // Open means any status other than resolved, so an incident that was acknowledged but not
    // resolved is still counted.
    VT_TRY(auto open, db::Count<Incident>(c, db_, "project_id = ? AND status <> ?", {project_id, kIncidentResolved}));
    // Stays 0 for a project without rules, where the query is skipped so that the IN list is not
    // empty.
    int64_t events = 0;
    VT_TRY(auto rule_ids, projectIDs(c, "alert_rules", project_id));
    if (!rule_ids.empty()) {
      VT_TRY(events, db::Count<AlertEvent>(c, db_, "rule_id IN ?", {std::move(rule_ids)}));
    }
    // The project is taken from the incident here, whereas the history list goes through the
    // policies. A record whose incident is gone has a NULL project after the join, fails the
    // filter and is not counted.
    const db::Select joined{.joins = "LEFT JOIN incidents ON incidents.id = healing_history.incident_id"};
    // Counts runs that are executing, succeeded or failed and leaves out other statuses. With 3
    // succeeded, 1 failed, 1 executing and 2 in another status, healing_total is 5 and
    // healing_success is 3.
    VT_TRY(auto total, db::Count<HealingHistory>(
                           c, db_, "incidents.project_id = ? AND healing_history.status IN ?",
                           {project_id, db::List{std::string(kHealExecuting), std::string(kHealSuccess),
                                                 std::string(kHealFailed)}},
                           joined));
    // Uses the same join and project filter as the total, so that the two numbers can be set
    // against each other as a rate.
    VT_TRY(auto success, db::Count<HealingHistory>(c, db_, "incidents.project_id = ? AND healing_history.status = ?",
                                                   {project_id, kHealSuccess}, joined));
    return Json{{"project_id", project_id},  {"rule_count", rules},    {"incident_count", incidents},
                {"open_incident_count", open}, {"event_count", events}, {"healing_total", total},
                {"healing_success", success}};
  };
  auto r = run();
  r ? ok(c, *r) : fail(c, r.error());
}

}  // namespace vantri::dorvane::alert
