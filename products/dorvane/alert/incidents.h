// The incident manager gathers the events of one rule into one unresolved
// incident and carries it to resolution; the silence manager keeps the
// windows in which a project's alerts stay quiet.
//
//   auto incidents = alert::NewIncidentManager(db);
//   VT_TRY(auto inc, incidents->OpenIncident(ctx, rule_id, event_id, "critical"));   // new, or joined
//   VT_TRY(auto done, incidents->Resolve(ctx, inc.ID, "fixed"));   // its firing events resolve with it
//   auto silences = alert::NewSilenceManager(db);
//   VT_TRY(bool quiet, silences->IsSilenced(ctx, project_id, rule_id, "warning"));
//
// Neither keeps state or takes a lock; only Resolve groups its writes in a
// transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/alert/repository.h"

namespace vantri::dorvane::alert {

using Clock = std::function<Time()>;

// "critical" 3, "warning" 2, "info" 1, anything else 0.
int severityRank(std::string_view severity);
// b when its rank is strictly higher than a's, else a.
std::string maxSeverity(const std::string& a, const std::string& b);

class IncidentManager {
 public:
  IncidentManager(db::Database db, log::Logger logger, Clock now = nullptr);

  // Joins the rule's unresolved incident (severity raised, never lowered)
  // or opens "告警规则「<name>」触发"; NOT_FOUND "alert rule %d not found".
  Result<Incident> OpenIncident(const ctx::Context& c, uint64_t rule_id, uint64_t event_id,
                                const std::string& severity) const;
  // 400 "incident %d 已解决，不可确认" for a resolved one.
  Result<Incident> Acknowledge(const ctx::Context& c, uint64_t incident_id, const std::string& user) const;
  // 400 "incident %d 已解决，不可调查"; an investigating one comes back unchanged.
  Result<Incident> Investigate(const ctx::Context& c, uint64_t incident_id) const;
  // A resolved one comes back unchanged; otherwise the incident and its
  // still-firing events are resolved in one transaction.
  Result<Incident> Resolve(const ctx::Context& c, uint64_t incident_id, const std::string& note) const;
  Result<std::vector<Incident>> List(const ctx::Context& c, uint64_t project_id) const;

 private:
  Result<Incident> load(const ctx::Context& c, uint64_t incident_id) const;

  db::Database db_;
  std::shared_ptr<IncidentRepository> incidentRepo_;
  std::shared_ptr<AlertRuleRepository> ruleRepo_;
  log::Logger logger_;
  Clock now_;
};

class SilenceManager {
 public:
  SilenceManager(db::Database db, log::Logger logger, Clock now = nullptr);

  // 400 "静默不能为空" / "静默名称不能为空" / "静默结束时间须晚于开始时间";
  // an empty created_by becomes "system".
  Status Create(const ctx::Context& c, Silence* sl) const;
  // Whether an active silence of the project matches the rule now; an
  // unreadable matcher of an active silence tried first fails the call.
  Result<bool> IsSilenced(const ctx::Context& c, uint64_t project_id, uint64_t rule_id,
                          const std::string& severity) const;
  // The project's silences (every one for 0), id ascending.
  Result<std::vector<Silence>> List(const ctx::Context& c, uint64_t project_id) const;
  // NOT_FOUND "silence %d not found".
  Result<Silence> Get(const ctx::Context& c, uint64_t id) const;
  Status Delete(const ctx::Context& c, uint64_t id) const;

 private:
  db::Database db_;
  std::shared_ptr<SilenceRepository> silenceRepo_;
  log::Logger logger_;
  Clock now_;
};

// Whether the silence mutes the rule: its project, then the matcher's
// numeric "rule_id" and text "severity" when present; 400
// "解析静默匹配器失败: ..." for a matcher that is not a JSON object.
Result<bool> matchSilence(const Silence& sl, uint64_t project_id, uint64_t rule_id, const std::string& severity);

std::shared_ptr<IncidentManager> NewIncidentManager(db::Database db, std::optional<log::Logger> logger = std::nullopt);
std::shared_ptr<SilenceManager> NewSilenceManager(db::Database db, std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::dorvane::alert
