/*
 * Database access for the hub's tables, plus the policy rules as JSON and the two calls that serve
 * agents. The repositories are thin: each holds a database handle and turns a method into one db
 * call, with the shared lookups in byID and byName. An agent's pull reads the newest active
 * desired state through DesiredStateRepository, while its report goes straight to the SpokeAgent
 * table. The tables must exist before any of this is used, which is what AutoMigrate is for.
 */
#include "products/dorvane/hub/hub.h"

#include "platform/db/crud.h"
#include "platform/db/migrate.h"

namespace vantri::dorvane::hub {

namespace {

template <class... T>
Status migrateAll(const ctx::Context& c, const db::Session& s) {
  // The fold below runs the migrations in the order of the type list and stops at the first
  // failure, which st then holds. Tables handled before that point are not rolled back here.
  Status st;
  (void)((st = db::Migrate<T>(c, s)) && ...);
  return st;
}

// The nested return type keeps two outcomes apart: a failed query is an error, while a missing row
// is a success without a value. Callers have to check both before using the row.
template <class T>
Result<std::optional<T>> byID(const ctx::Context& c, const db::Database& db, uint64_t id) {
  return db::First<T>(c, db, "id = ?", {id});
}

// Needs a table with a "name" column. The name is bound as given, without trimming.
template <class T>
Result<std::optional<T>> byName(const ctx::Context& c, const db::Database& db, const std::string& name) {
  return db::First<T>(c, db, "name = ?", {name});
}

}  // namespace

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  // The extra parentheses keep the commas of the type list from being read as separators of macro
  // arguments. If this batch fails, the second one is not started.
  VT_CHECK((migrateAll<DesiredState, DeploymentRecord, ReleaseChannel, DeploymentPolicy, TrustedSigner,
                       ComponentState, DesiredStateComponent, DriftEvent>(c, db)));
  return migrateAll<BundleRecord, SpokeAgent>(c, db);
}

// A failure is logged as a warning and not returned, so the caller carries on without the index.
// As the message says, concurrent registrations may then produce duplicate version numbers.
void EnsureAppBundleVersionIndex(const ctx::Context& c, const db::Database& db, const log::Logger& logger) {
  if (auto st = db.Exec(c, kAppBundleVersionIndexSQL); !st)
    logger.Warn(c, "补建 desired_states (app, bundle_version) 唯一索引失败，并发登记可能产生重复版本号",
                {{"error", ErrorText(st.error())}});
}

Result<std::optional<DesiredState>> DesiredStateRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return byID<DesiredState>(c, db_, id);
}
Result<std::optional<DesiredState>> DesiredStateRepository::GetByName(const ctx::Context& c,
                                                                      const std::string& name) const {
  return byName<DesiredState>(c, db_, name);
}
Result<std::optional<DesiredState>> DesiredStateRepository::LatestActive(const ctx::Context& c) const {
  // The newest is the one with the highest id, not the one changed last. With ids 3 and 7 active
  // and 9 in another status, the result is 7.
  return db::First<DesiredState>(c, db_, "status = ?", {kStatusActive}, {.order_by = "id DESC"});
}

Result<std::optional<DeploymentRecord>> DeploymentRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return byID<DeploymentRecord>(c, db_, id);
}

Result<std::optional<ReleaseChannel>> ChannelRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return byID<ReleaseChannel>(c, db_, id);
}
Result<std::optional<ReleaseChannel>> ChannelRepository::GetByName(const ctx::Context& c,
                                                                   const std::string& name) const {
  return byName<ReleaseChannel>(c, db_, name);
}

Result<std::optional<DeploymentPolicy>> PolicyRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return byID<DeploymentPolicy>(c, db_, id);
}
Result<std::optional<DeploymentPolicy>> PolicyRepository::GetByName(const ctx::Context& c,
                                                                    const std::string& name) const {
  return byName<DeploymentPolicy>(c, db_, name);
}

Result<std::optional<TrustedSigner>> TrustedSignerRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return byID<TrustedSigner>(c, db_, id);
}
Result<std::optional<TrustedSigner>> TrustedSignerRepository::GetByName(const ctx::Context& c,
                                                                       const std::string& name) const {
  return byName<TrustedSigner>(c, db_, name);
}
Status TrustedSignerRepository::Create(const ctx::Context& c, TrustedSigner& s) const { return db::Insert(c, db_, s); }

Result<std::vector<ComponentState>> ComponentStateRepository::ListByDeployment(const ctx::Context& c,
                                                                              uint64_t deployment_id) const {
  // Without an explicit order SQL promises none, so the rows are sorted by id to keep the list
  // stable between calls.
  return db::Find<ComponentState>(c, db_, "deployment_id = ?", {deployment_id}, {.order_by = "id"});
}

// An id of 0 and an empty agent name each mean "do not filter". List(c, 7, "", 20) runs with "1 =
// 1 AND desired_state_id = ?" and the single argument 7.
Result<std::vector<DriftEvent>> DriftEventRepository::List(const ctx::Context& c, uint64_t desired_state_id,
                                                           const std::string& agent_name, int limit) const {
  // The always-true start lets each filter be appended with AND, whether or not another came
  // before it. Arguments must be added in the same order as their placeholders.
  std::string where = "1 = 1";
  db::Args args;
  if (desired_state_id != 0) {
    where += " AND desired_state_id = ?";
    args.emplace_back(desired_state_id);
  }
  if (!agent_name.empty()) {
    where += " AND agent_name = ?";
    args.emplace_back(agent_name);
  }
  // Events with equal created_at are ordered by id, so the cut made by the limit is repeatable.
  // Negative limits are passed on as 0.
  return db::Find<DriftEvent>(c, db_, where, args,
                              {.order_by = "created_at DESC, id DESC", .limit = limit > 0 ? limit : 0});
}
Status DriftEventRepository::Create(const ctx::Context& c, DriftEvent& e) const { return db::Insert(c, db_, e); }

// This and the factories below take the handle by value and move it into the new repository, so
// the caller's own handle is left alone unless it is moved in.
std::shared_ptr<DesiredStateRepository> NewDesiredStateRepository(db::Database db) {
  return std::make_shared<DesiredStateRepository>(std::move(db));
}
std::shared_ptr<DeploymentRepository> NewDeploymentRepository(db::Database db) {
  return std::make_shared<DeploymentRepository>(std::move(db));
}
std::shared_ptr<ChannelRepository> NewChannelRepository(db::Database db) {
  return std::make_shared<ChannelRepository>(std::move(db));
}
std::shared_ptr<PolicyRepository> NewPolicyRepository(db::Database db) {
  return std::make_shared<PolicyRepository>(std::move(db));
}
std::shared_ptr<TrustedSignerRepository> NewTrustedSignerRepository(db::Database db) {
  return std::make_shared<TrustedSignerRepository>(std::move(db));
}
std::shared_ptr<ComponentStateRepository> NewComponentStateRepository(db::Database db) {
  return std::make_shared<ComponentStateRepository>(std::move(db));
}
std::shared_ptr<DriftEventRepository> NewDriftEventRepository(db::Database db) {
  return std::make_shared<DriftEventRepository>(std::move(db));
}

// Tests whether a rule is set, not its value: AutoRollback = false and MaxConcurrent = 0 are both
// written, while an unset rule gets no key. A backoff that is set but has no members becomes an
// empty object.
Json ToJson(const PolicyRules& r) {
  Json j = Json::object();
  if (r.AutoRollback) j["auto_rollback"] = *r.AutoRollback;
  if (r.MaxConcurrent) j["max_concurrent"] = *r.MaxConcurrent;
  if (r.ReadinessTimeoutSec) j["readiness_timeout_sec"] = *r.ReadinessTimeoutSec;
  if (r.ReconcileBackoff) {
    Json b = Json::object();
    if (r.ReconcileBackoff->InitialS) b["initial_s"] = *r.ReconcileBackoff->InitialS;
    if (r.ReconcileBackoff->Multiplier) b["multiplier"] = *r.ReconcileBackoff->Multiplier;
    if (r.ReconcileBackoff->MaxS) b["max_s"] = *r.ReconcileBackoff->MaxS;
    j["reconcile_backoff"] = std::move(b);
  }
  return j;
}

PolicyRules DefaultPolicyRules() {
  // Sets each rule that ToJson knows, so the defaults written as JSON carry all the keys.
  // Designated initializers must follow the order in which the members are declared.
  return {.AutoRollback = true,
          .MaxConcurrent = 2,
          .ReadinessTimeoutSec = 60,
          .ReconcileBackoff = BackoffSpec{.InitialS = 5, .Multiplier = 2.0, .MaxS = 300}};
}

// Takes no agent, so whoever asks gets the same state. No active state is a success without a
// value, not an error.
Result<std::optional<DesiredState>> PullDesiredState(const ctx::Context& c, const DesiredStateRepository& states) {
  return states.LatestActive(c);
}

// Keeps one row per agent name: the first report creates it and later ones overwrite it, so
// earlier reports are not kept in this table.
Status RecordAgentReport(const ctx::Context& c, const db::Database& db, const AgentReport& report) {
  SpokeAgent a;
  a.AgentName = report.AgentName;
  a.Status = report.Status;
  a.DesiredStateID = report.DesiredStateID;
  a.LastReport = report.Report;
  // Taken from the clock on this side at the time of the call, not from the report, so an agent's
  // own clock has no influence on it.
  a.LastSeenAt = db::detail::NowForWrite();
  // The first list is the key that identifies an existing row, the second the columns replaced in
  // it. A new field must be set above and named here too, or existing rows would keep their old
  // value.
  return db::Upsert(c, db, a, {"agent_name"}, {"status", "desired_state_id", "last_report", "last_seen_at", "updated_at"});
}

}  // namespace vantri::dorvane::hub
