/*
 * Runs the queries of the alert tables behind the repository interfaces. A shared template adds
 * insert defaults and a filtered listing in id order to the generic operations, and most of the
 * classes only add their own conditions to it. Changes of status are single UPDATE statements that
 * name the expected old status in their WHERE clause, so a row that has already moved on is left
 * alone. Callers get the classes through the New... functions at the end, as shared pointers to
 * the interfaces.
 */
#include "products/dorvane/alert/repository.h"

namespace vantri::dorvane::alert {

namespace {

// The generic operations with the column defaults applied on insert.
template <class T, class Interface>
class alertRepo : public store::recordRepo<T, Interface> {
 public:
  using store::recordRepo<T, Interface>::recordRepo;
  Status Create(const ctx::Context& c, T& rec) const override { return insertRecord(c, this->database(), rec); }

 protected:
  // Orders by id, so results come in the order of creation and do not vary between calls. The
  // notifier's order of posting follows from this.
  Result<std::vector<T>> find(const ctx::Context& c, std::string_view where, const db::Args& args) const {
    return db::Find<T>(c, this->database(), where, args, {.order_by = "id ASC"});
  }
};

// Marks the matching events resolved and returns how many changed. The condition is pasted into
// the SQL and followed by AND, so it must be fixed text with ? for its values and no bare OR,
// which would let rows escape the status test.
Result<int64_t> resolveFiring(const ctx::Context& c, const db::Session& s, std::string_view where,
                              db::Args args, Time at) {
  // Arguments must follow the order of the placeholders: the two of SET, then the caller's, then
  // the closing status. For "id IN ?" with ids 4 and 5 that is "resolved", at, [4, 5], "firing".
  db::Args all{std::string(kEventResolved), at};
  for (auto& a : args) all.push_back(std::move(a));
  // Limits the update to firing events, so one resolved earlier keeps its first resolved_at and is
  // not counted.
  all.push_back(std::string(kEventFiring));
  VT_TRY(auto res, s.Exec(c, std::string("UPDATE alert_events SET status = ?, resolved_at = ? WHERE ") +
                                 std::string(where) + " AND status = ?",
                          all));
  return res.rows_affected;
}

// Packs the ids into one list value, since IN ? takes the whole list as a single argument.
db::List idList(const std::vector<uint64_t>& ids) {
  db::List out;
  for (auto id : ids) out.emplace_back(static_cast<int64_t>(id));
  return out;
}

class alertRuleRepository final : public alertRepo<AlertRule, AlertRuleRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::vector<AlertRule>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return find(c, "project_id = ?", {project_id});
  }
  Result<std::vector<AlertRule>> ListEnabledHealthCheck(const ctx::Context& c) const override {
    // Takes the rules of every project; disabled rules and rules with another trigger type are
    // left out.
    return find(c, "enabled = ? AND trigger_type = ?", {true, "health_check"});
  }
  Result<std::vector<AlertRule>> ListEnabledByHealthCheck(const ctx::Context& c,
                                                          uint64_t health_check_id) const override {
    // Filters on the linked health check alone and does not look at trigger_type.
    return find(c, "enabled = ? AND health_check_id = ?", {true, health_check_id});
  }
};

class alertEventRepository final : public alertRepo<AlertEvent, AlertEventRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::optional<AlertEvent>> LatestByRule(const ctx::Context& c, uint64_t rule_id) const override {
    // The newest firing wins; when two events share a fired_at, the higher id decides, which keeps
    // the answer stable.
    return db::First<AlertEvent>(c, database(), "rule_id = ?", {rule_id}, {.order_by = "fired_at DESC, id DESC"});
  }
  Result<std::vector<AlertEvent>> ListFiringByRule(const ctx::Context& c, uint64_t rule_id) const override {
    return find(c, "rule_id = ? AND status = ?", {rule_id, kEventFiring});
  }
  Result<int64_t> ResolveFiringByRule(const ctx::Context& c, uint64_t rule_id, Time at) const override {
    return resolveFiring(c, database(), "rule_id = ?", {rule_id}, at);
  }
  Result<int64_t> ResolveFiringByIDs(const ctx::Context& c, const std::vector<uint64_t>& ids,
                                     Time at) const override {
    return resolveFiringByIDs(c, database(), ids, at);
  }
};

// Forwards the plain operations to base_ and adds the two lookups that need more than a fixed
// condition.
class incidentRepository final : public IncidentRepository {
 public:
  explicit incidentRepository(db::Database db) : base_(std::move(db)) {}
  Status Create(const ctx::Context& c, Incident& rec) const override { return base_.Create(c, rec); }
  Result<std::optional<Incident>> GetByID(const ctx::Context& c, uint64_t id) const override {
    return base_.GetByID(c, id);
  }
  Status Update(const ctx::Context& c, Incident& rec, const Incident& read) const override {
    return base_.Update(c, rec, read);
  }
  Result<std::vector<Incident>> List(const ctx::Context& c, uint64_t project_id) const override {
    // Project 0 means no project filter: incidents of all projects are listed.
    if (project_id == 0) return base_.List(c, 0, 0);
    return base_.ListWhere(c, "project_id = ?", {project_id});
  }
  // The rule id is inside a JSON document, so the incidents not yet resolved are loaded, across
  // all projects, and compared here. The cost grows with the number of open incidents. If several
  // belong to the rule, the one with the lowest id is returned.
  Result<std::optional<Incident>> FindOpenByRule(const ctx::Context& c, uint64_t rule_id) const override {
    VT_TRY(auto open, base_.ListWhere(c, "status IN ?",
                                      {db::List{std::string(kIncidentOpen), std::string(kIncidentAcknowledged),
                                                std::string(kIncidentInvestigating)}}));
    // A document that cannot be read parses as rule 0, so a search for rule 0 also matches
    // incidents whose source is empty or malformed.
    for (auto& inc : open)
      if (parseIncidentSource(inc.SourceAlertIDs).RuleID == rule_id) return std::optional<Incident>(std::move(inc));
    return std::optional<Incident>();
  }

 private:
  // find is protected in alertRepo; this small subclass exposes it as ListWhere so that the
  // enclosing class can use it.
  struct base final : alertRepo<Incident, store::RecordOperations<Incident>> {
    using alertRepo::alertRepo;
    Result<std::vector<Incident>> ListWhere(const ctx::Context& c, std::string_view where,
                                            const db::Args& args) const {
      return find(c, where, args);
    }
  } base_;
};

class selfHealingPolicyRepository final : public alertRepo<SelfHealingPolicy, SelfHealingPolicyRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::vector<SelfHealingPolicy>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return find(c, "project_id = ?", {project_id});
  }
  Result<std::vector<SelfHealingPolicy>> ListEnabledByRule(const ctx::Context& c, uint64_t rule_id) const override {
    return find(c, "trigger_rule_id = ? AND enabled = ?", {rule_id, true});
  }
};

class healingHistoryRepository final : public alertRepo<HealingHistory, HealingHistoryRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::vector<HealingHistory>> ListByIncident(const ctx::Context& c, uint64_t incident_id) const override {
    return find(c, "incident_id = ?", {incident_id});
  }
  // Active means pending, approved or executing. Success, failed and denied are final, so after
  // them the same policy may act on the incident again.
  Result<bool> HasActive(const ctx::Context& c, uint64_t incident_id, uint64_t policy_id) const override {
    VT_TRY(auto n, db::Count<HealingHistory>(c, database(), "incident_id = ? AND policy_id = ? AND status IN ?",
                                             {incident_id, policy_id,
                                              db::List{std::string(kHealPending), std::string(kHealApproved),
                                                       std::string(kHealExecuting)}}));
    return n > 0;
  }
  Result<int64_t> CountSuccessByPolicy(const ctx::Context& c, uint64_t policy_id) const override {
    return db::Count<HealingHistory>(c, database(), "policy_id = ? AND status = ?", {policy_id, kHealSuccess});
  }
  // Moves an entry from one status to another only if it still has the status the caller expects.
  // If two callers both try "pending_approval" to "approved", the first changes the row and the
  // second finds no match and gets false, so only the one that got true should go on.
  Result<bool> Transition(const ctx::Context& c, uint64_t id, const std::string& from, const std::string& to,
                          const JSON& result) const override {
    // The result column is overwritten along with the status, so pass the earlier result again if
    // it has to be kept.
    VT_TRY(auto res, database().Exec(c, "UPDATE healing_history SET status = ?, result = ? WHERE id = ? AND status = ?",
                                     {to, result.ToColumnValue(), id, from}));
    return res.rows_affected > 0;
  }
};

class notificationChannelRepository final
    : public alertRepo<NotificationChannel, NotificationChannelRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::vector<NotificationChannel>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return find(c, "project_id = ?", {project_id});
  }
  Result<std::vector<NotificationChannel>> ListByNames(const ctx::Context& c, uint64_t project_id,
                                                       const std::vector<std::string>& names) const override {
    // An empty list can match nothing, so the query is skipped and no IN with an empty list is
    // sent.
    if (names.empty()) return std::vector<NotificationChannel>{};
    db::List list;
    for (const auto& n : names) list.emplace_back(n);
    // Unknown and disabled names are simply absent from the result, a name given twice yields its
    // channel once, and the order is by id, not that of names.
    return find(c, "project_id = ? AND name IN ? AND enabled = ?", {project_id, std::move(list), true});
  }
};

class silenceRepository final : public alertRepo<Silence, SilenceRepository> {
 public:
  using alertRepo::alertRepo;
  Result<std::vector<Silence>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return find(c, "project_id = ?", {project_id});
  }
  Result<std::vector<Silence>> ListActive(const ctx::Context& c, Time at, uint64_t project_id) const override {
    // Project 0 has no silences, so an event without a project is never held back by one.
    if (project_id == 0) return std::vector<Silence>{};
    // Both ends are inclusive: a silence from 10:00 to 11:00 is still active at exactly 11:00. The
    // same time is bound twice, once for each comparison.
    return find(c, "project_id = ? AND starts_at <= ? AND ends_at >= ?", {project_id, at, at});
  }
};

}  // namespace

// Takes a session rather than a repository, so a caller can run it on a session it already holds;
// the event repository calls it with its own database.
Result<int64_t> resolveFiringByIDs(const ctx::Context& c, const db::Session& s, const std::vector<uint64_t>& ids,
                                   Time at) {
  // Nothing to resolve is a success with count 0, and no statement is sent.
  if (ids.empty()) return int64_t{0};
  return resolveFiring(c, s, "id IN ?", {idList(ids)}, at);
}

// The class is local to this file, so this function is the only way to create it; the handle is
// moved into the repository. The functions below do the same for the other tables.
std::shared_ptr<AlertRuleRepository> NewAlertRuleRepository(db::Database db) {
  return std::make_shared<alertRuleRepository>(std::move(db));
}
std::shared_ptr<AlertEventRepository> NewAlertEventRepository(db::Database db) {
  return std::make_shared<alertEventRepository>(std::move(db));
}
std::shared_ptr<IncidentRepository> NewIncidentRepository(db::Database db) {
  return std::make_shared<incidentRepository>(std::move(db));
}
std::shared_ptr<SelfHealingPolicyRepository> NewSelfHealingPolicyRepository(db::Database db) {
  return std::make_shared<selfHealingPolicyRepository>(std::move(db));
}
std::shared_ptr<HealingHistoryRepository> NewHealingHistoryRepository(db::Database db) {
  return std::make_shared<healingHistoryRepository>(std::move(db));
}
std::shared_ptr<NotificationChannelRepository> NewNotificationChannelRepository(db::Database db) {
  return std::make_shared<notificationChannelRepository>(std::move(db));
}
std::shared_ptr<SilenceRepository> NewSilenceRepository(db::Database db) {
  return std::make_shared<silenceRepository>(std::move(db));
}

}  // namespace vantri::dorvane::alert
