/*
 * Groups a rule's alert events into incidents, carries incidents through their states, and decides
 * whether a silence covers an alert. OpenIncident either joins an event to the rule's unresolved
 * incident or creates a new one, and Resolve closes the incident together with the events listed
 * in its source. The two meet on the incident's row: both write only while its status is not
 * resolved, so an event joins before the resolution or opens a new incident after it. Silences are
 * separate: Create validates them, and IsSilenced tries the active ones of a project with
 * matchSilence until one hits.
 */
#include "products/dorvane/alert/incidents.h"

#include <fmt/format.h>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::alert {

namespace {

constexpr std::string_view kIncidentsTable = "incidents";

// A null clock falls back to the database layer's time for writes.
Clock orSystem(Clock now) {
  return now ? std::move(now) : Clock([] { return db::detail::NowForWrite(); });
}

std::string idsText(const std::vector<uint64_t>& ids) {
  std::vector<std::string> parts;
  for (auto id : ids) parts.push_back(std::to_string(id));
  return text::FormatList(parts);
}

}  // namespace

// An unknown severity ranks 0, below "info", so it never displaces a known one in maxSeverity.
int severityRank(std::string_view severity) {
  if (severity == "critical") return 3;
  if (severity == "warning") return 2;
  if (severity == "info") return 1;
  return 0;
}

// On equal rank a stays: ("warning", "critical") gives "critical", while ("critical", "info")
// keeps "critical".
std::string maxSeverity(const std::string& a, const std::string& b) {
  return severityRank(b) > severityRank(a) ? b : a;
}

// ---- incidents

IncidentManager::IncidentManager(db::Database db, log::Logger logger, Clock now)
    : db_(db),
      incidentRepo_(NewIncidentRepository(db)),
      ruleRepo_(NewAlertRuleRepository(db)),
      logger_(std::move(logger)),
      now_(orSystem(std::move(now))) {}

std::shared_ptr<IncidentManager> NewIncidentManager(db::Database db, std::optional<log::Logger> logger) {
  return std::make_shared<IncidentManager>(std::move(db), logger.value_or(log::Default()));
}

Result<Incident> IncidentManager::load(const ctx::Context& c, uint64_t incident_id) const {
  VT_TRY(auto inc, incidentRepo_->GetByID(c, incident_id));
  if (!inc) return Fail(ierr::NewNotFoundError(fmt::format("incident {} not found", incident_id)));
  return std::move(*inc);
}

// The rule is loaded first because a new incident takes its project and title from it. The open
// incident found here is only a candidate, read without a lock; the transaction checks it again.
Result<Incident> IncidentManager::OpenIncident(const ctx::Context& c, uint64_t rule_id, uint64_t event_id,
                                               const std::string& severity) const {
  VT_TRY(auto rule, ruleRepo_->GetByID(c, rule_id));
  if (!rule) return Fail(ierr::NewNotFoundError(fmt::format("alert rule {} not found", rule_id)));
  VT_TRY(auto open, incidentRepo_->FindOpenByRule(c, rule_id));
  if (open) {
    // The source and severity alone, built from the row as held under its
    // lock, so that events joining at once all stay; and only while the
    // incident is unresolved: one resolved meanwhile stays resolved and the
    // event opens a new one.
    int64_t n = 0;
    VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // The lock must come before the read. Were events 7 and 8 to join a list [5] unlocked, both
      // could read [5] and write [5,7] and [5,8], losing one; with it the second reads [5,7] and
      // writes [5,7,8].
      VT_CHECK(db::LockRow(c, tx, kIncidentsTable, open->ID));
      VT_TRY(auto held, db::First<Incident>(c, tx, "id = ? AND status <> ?", {open->ID, kIncidentResolved}));
      // Returning OK with n still 0 leads to the creation of a new incident below.
      if (!held) return {};
      IncidentSource src = parseIncidentSource(held->SourceAlertIDs);
      src.EventIDs.push_back(event_id);
      // Severity only rises by rank: a "warning" event joining a "critical" incident leaves it
      // critical.
      VT_TRY(n, db::UpdateColumnsWhere(c, tx, kIncidentsTable, held->ID,
                                       {{"source_alert_ids", incidentSourceJSON(src).ToColumnValue()},
                                        {"severity", maxSeverity(held->Severity, severity)}},
                                       "status <> ?", {kIncidentResolved}, false));
      return {};
    }));
    if (n > 0) {
      logger_.Info(c, "事件单归并告警事件", {{"incident_id", open->ID}, {"event_id", event_id}, {"rule_id", rule_id}});
      return load(c, open->ID);
    }
  }
  // Reached when the rule has no open incident or the one found was resolved before the event
  // could join.
  Incident inc;
  inc.ProjectID = rule->ProjectID;
  inc.Title = "告警规则「" + rule->Name + "」触发";
  inc.Severity = severity;
  inc.Status = kIncidentOpen;
  inc.SourceAlertIDs = incidentSourceJSON({.RuleID = rule_id, .EventIDs = {event_id}});
  inc.CreatedAt = now_();
  VT_CHECK(incidentRepo_->Create(c, inc));
  logger_.Info(c, "新建事件单", {{"incident_id", inc.ID}, {"rule_id", rule_id}, {"severity", severity}});
  return inc;
}

// Each state change is one statement on the states it may start from; the
// loser of a race re-reads the incident and answers as if it had come
// second.
Result<Incident> IncidentManager::Acknowledge(const ctx::Context& c, uint64_t incident_id,
                                              const std::string& user) const {
  // Any state but resolved may be acknowledged: an incident under investigation goes back to
  // acknowledged, and a later user replaces the earlier one in acknowledged_by.
  auto refused = [&] {
    return Fail(ierr::NewInvalidRequestError(fmt::format("incident {} 已解决，不可确认", incident_id)));
  };
  VT_TRY(auto inc, load(c, incident_id));
  if (inc.Status == kIncidentResolved) return refused();
  VT_TRY(auto n, db::UpdateColumnsWhere(c, db_, kIncidentsTable, incident_id,
                                        {{"status", kIncidentAcknowledged}, {"acknowledged_by", user}},
                                        "status <> ?", {kIncidentResolved}, false));
  // Read again before n is judged, so that an incident deleted meanwhile answers NOT_FOUND rather
  // than "resolved".
  VT_TRY(inc, load(c, incident_id));
  if (n == 0) return refused();
  return inc;
}

Result<Incident> IncidentManager::Investigate(const ctx::Context& c, uint64_t incident_id) const {
  auto refused = [&] {
    return Fail(ierr::NewInvalidRequestError(fmt::format("incident {} 已解决，不可调查", incident_id)));
  };
  VT_TRY(auto inc, load(c, incident_id));
  if (inc.Status == kIncidentResolved) return refused();
  // Repeating the request succeeds without a write or a second log line.
  if (inc.Status == kIncidentInvestigating) return inc;
  // Only open and acknowledged incidents move here, so of two simultaneous requests one changes
  // the row and the other gets 0.
  VT_TRY(auto n, db::UpdateColumnsWhere(c, db_, kIncidentsTable, incident_id, {{"status", kIncidentInvestigating}},
                                        "status IN ?",
                                        {db::List{std::string(kIncidentOpen), std::string(kIncidentAcknowledged)}},
                                        false));
  VT_TRY(inc, load(c, incident_id));
  if (n == 0) {
    if (inc.Status == kIncidentResolved) return refused();
    return inc;  // investigating already
  }
  logger_.Info(c, "事件单进入调查", {{"incident_id", inc.ID}});
  return inc;
}

Result<Incident> IncidentManager::Resolve(const ctx::Context& c, uint64_t incident_id, const std::string& note) const {
  VT_TRY(auto inc, load(c, incident_id));
  // A repeated Resolve returns the stored incident and drops the new note, so the first note and
  // time stand.
  if (inc.Status == kIncidentResolved) return inc;
  // One time serves both the incident and its events, so they close at the same moment.
  const Time now = now_();
  bool moved = false;
  IncidentSource src;
  // Status and events change in one transaction; if closing the events fails, the incident stays
  // unresolved and can be resolved again.
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // This update comes before the events are read. A join that committed first is in the list
    // read below; a join that comes later finds the incident resolved and adds nothing to it.
    VT_TRY(auto n, db::UpdateColumnsWhere(c, tx, kIncidentsTable, incident_id,
                                          {{"status", kIncidentResolved}, {"resolution_note", note},
                                           {"resolved_at", now}},
                                          "status <> ?", {kIncidentResolved}, false));
    if (n == 0) return {};
    moved = true;
    // The events as stored now: one that joined after the read above is
    // closed too.
    VT_TRY(auto stored, db::First<Incident>(c, tx, "id = ?", {incident_id}));
    if (stored) src = parseIncidentSource(stored->SourceAlertIDs);
    // An incident whose source lists no events needs no event update.
    if (!src.EventIDs.empty()) VT_CHECK(resolveFiringByIDs(c, tx, src.EventIDs, now));
    return {};
  }));
  // Resolved by another request first (or gone): the stored incident, with
  // its first note.
  VT_TRY(inc, load(c, incident_id));
  // Only the request that made the change logs it.
  if (!moved) return inc;
  logger_.Info(c, "事件单已解决并闭合关联告警事件",
               {{"incident_id", inc.ID}, {"rule_id", src.RuleID}, {"event_ids", idsText(src.EventIDs)},
                {"note", note}});
  return inc;
}

Result<std::vector<Incident>> IncidentManager::List(const ctx::Context& c, uint64_t project_id) const {
  return incidentRepo_->List(c, project_id);
}

// ---- silences

SilenceManager::SilenceManager(db::Database db, log::Logger logger, Clock now)
    : db_(db), silenceRepo_(NewSilenceRepository(db)), logger_(std::move(logger)), now_(orSystem(std::move(now))) {}

std::shared_ptr<SilenceManager> NewSilenceManager(db::Database db, std::optional<log::Logger> logger) {
  return std::make_shared<SilenceManager>(std::move(db), logger.value_or(log::Default()));
}

// Fills in the caller's record: an empty CreatedBy becomes "system" in place.
Status SilenceManager::Create(const ctx::Context& c, Silence* sl) const {
  if (!sl) return Fail(ierr::NewInvalidRequestError("静默不能为空"));
  if (text::TrimSpace(sl->Name).empty()) return Fail(ierr::NewInvalidRequestError("静默名称不能为空"));
  // Equal times are refused too, since such a silence would cover no span.
  if (!(sl->EndsAt > sl->StartsAt)) return Fail(ierr::NewInvalidRequestError("静默结束时间须晚于开始时间"));
  if (sl->CreatedBy.empty()) sl->CreatedBy = "system";
  return silenceRepo_->Create(c, *sl);
}

// The conditions add up: {"rule_id":9,"severity":"warning"} hits a warning of rule 9 but not its
// critical alert. A key left out sets no condition, so an empty matcher silences the whole
// project.
Result<bool> matchSilence(const Silence& sl, uint64_t project_id, uint64_t rule_id, const std::string& severity) {
  if (sl.ProjectID != project_id) return false;
  if (sl.Matcher.Empty()) return true;
  auto m = json::Parse(sl.Matcher.Raw());
  // An unreadable matcher is an error, not a miss, so the caller can tell the two apart.
  if (!m) return Fail(ierr::NewInvalidRequestError("解析静默匹配器失败: " + ErrorText(m.error())));
  if (!m->is_object())
    return Fail(ierr::NewInvalidRequestError(std::string("解析静默匹配器失败: cannot read a JSON ") + m->type_name() +
                                             " as a matcher object"));
  if (auto it = m->find("rule_id"); it != m->end() && it->is_number()) {
    const double v = it->get<double>();
    // Integers are compared as integers because a double is exact only up to 2^53:
    // 9007199254740993 would become 9007199254740992 and match another rule.
    const uint64_t want = it->is_number_unsigned() ? it->get<uint64_t>()
                          : it->is_number_integer() ? static_cast<uint64_t>(it->get<int64_t>())
                                                    : static_cast<uint64_t>(v);
    if (want != rule_id) return false;
  }
  if (auto it = m->find("severity"); it != m->end() && it->is_string())
    if (it->get<std::string>() != severity) return false;
  return true;
}

Result<bool> SilenceManager::IsSilenced(const ctx::Context& c, uint64_t project_id, uint64_t rule_id,
                                        const std::string& severity) const {
  // An alert without a project cannot be silenced, as silences are looked up by project.
  if (project_id == 0) return false;
  VT_TRY(auto active, silenceRepo_->ListActive(c, now_(), project_id));
  for (const auto& sl : active) {
    // A matcher that cannot be read ends the search with its error, before later silences are
    // tried; a hit ends it as well.
    VT_TRY(bool hit, matchSilence(sl, project_id, rule_id, severity));
    if (hit) return true;
  }
  return false;
}

Result<std::vector<Silence>> SilenceManager::List(const ctx::Context& c, uint64_t project_id) const {
  // Here 0 means no project filter, unlike in IsSilenced, where it means no match.
  if (project_id == 0) return silenceRepo_->List(c, 0, 0);
  return silenceRepo_->ListByProject(c, project_id);
}

Result<Silence> SilenceManager::Get(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto sl, silenceRepo_->GetByID(c, id));
  if (!sl) return Fail(ierr::NewNotFoundError(fmt::format("silence {} not found", id)));
  return std::move(*sl);
}

Status SilenceManager::Delete(const ctx::Context& c, uint64_t id) const {
  // Loaded first so that an unknown id answers NOT_FOUND.
  VT_TRY(auto sl, Get(c, id));
  return silenceRepo_->Delete(c, sl.ID);
}

}  // namespace vantri::dorvane::alert
