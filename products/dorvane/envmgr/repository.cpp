/*
 * Carries out the environment, agent and agent task repositories as SQL over the database handle
 * each one is built with. Every Create fills empty fields of the caller's record and then hands it
 * to the generic recordRepo for the insert. Reads go through db::First or db::Find. Later changes
 * are single UPDATE statements, so no record has to be loaded and saved whole. Two of them,
 * UpdateStatusIfHeartbeat and MarkActive, carry a condition beside the id and answer false when it
 * no longer holds, which lets a caller act on an earlier read without a lock.
 */
#include "products/dorvane/envmgr/repository.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "platform/db/crud.h"

namespace vantri::dorvane::envmgr {

namespace {

// What every dialect keeps of a time, so that a written time reads back
// equal.
Time Stored(Time t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

// Cuts the time exactly as the heartbeat write does, so an equality test in SQL can match the
// stored column.
db::Value OptionalTime(const std::optional<Time>& t) { return t ? db::Value(Stored(*t)) : db::Value(); }

// The updates below build this text before they run, whether or not it is needed:
// NotFound("agent", 43) gives "agent 43 not found".
std::string NotFound(const char* what, uint64_t id) { return std::string(what) + " " + std::to_string(id) + " not found"; }

// A positive decimal number, or none.
std::optional<uint64_t> PositiveDecimal(std::string_view s) {
  uint64_t v = 0;
  // The empty test must come first, since front() of an empty view is undefined.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // from_chars stops at the first character that is no digit and reports success for what came
  // before, so "12ab" yields 12 with p at the "a". Only p at the end proves that the whole text
  // was a number. A value beyond 64 bits shows up in ec, and zero is refused because callers take
  // the result as a row id.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

const db::Select kByID{.order_by = "id"};

class environmentRepository final : public store::recordRepo<Environment, EnvironmentRepository> {
 public:
  using recordRepo::recordRepo;

  // The defaults go into e before the insert, so the caller's record holds them even when the
  // insert fails.
  Status Create(const ctx::Context& c, Environment& e) const override {
    if (e.Type.empty()) e.Type = kDefaultEnvType;
    if (e.Status.empty()) e.Status = kEnvRegistering;
    return recordRepo::Create(c, e);
  }
  Result<std::optional<Environment>> GetByName(const ctx::Context& c, const std::string& name) const override {
    return db::First<Environment>(c, database(), "name = ?", {name});
  }
  Result<std::optional<Environment>> FindByProjectAndName(const ctx::Context& c, uint64_t project_id,
                                                          const std::string& name) const override {
    return db::First<Environment>(c, database(), "project_id = ? AND name = ?", {project_id, name});
  }
  Result<std::vector<Environment>> ListByProject(const ctx::Context& c, uint64_t project_id) const override {
    return db::Find<Environment>(c, database(), "project_id = ?", {project_id}, kByID);
  }
  // The id is the only condition, so the write succeeds from any previous status. Whether a move
  // is allowed has to be judged by the caller.
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return store::UpdateOne(c, database(), "UPDATE environments SET status = ?, updated_at = ? WHERE id = ?",
                            {status, db::detail::NowForWrite(), id}, NotFound("environment", id));
  }
  // The time is cut to whole microseconds: one lying 123456789 ns past a second is kept as 123456
  // us past it.
  Status TouchHeartbeat(const ctx::Context& c, uint64_t id, Time at) const override {
    return store::UpdateOne(c, database(),
                            "UPDATE environments SET last_heartbeat_at = ?, status = ?, updated_at = ? WHERE id = ?",
                            {Stored(at), std::string(kEnvOnline), db::detail::NowForWrite(), id},
                            NotFound("environment", id));
  }
  Result<bool> UpdateStatusIfHeartbeat(const ctx::Context& c, uint64_t id, const std::string& status,
                                       const std::optional<Time>& seen) const override {
    db::ExecResult res;
    // A missing heartbeat needs a statement of its own, because in SQL a comparison "= NULL" is
    // never true and would match no row.
    if (seen) {
      VT_TRY(res, database().Exec(
                      c, "UPDATE environments SET status = ?, updated_at = ? WHERE id = ? AND last_heartbeat_at = ?",
                      {status, db::detail::NowForWrite(), id, OptionalTime(seen)}));
    } else {
      VT_TRY(res, database().Exec(
                      c, "UPDATE environments SET status = ?, updated_at = ? WHERE id = ? AND last_heartbeat_at IS NULL",
                      {status, db::detail::NowForWrite(), id}));
    }
    return res.rows_affected > 0;
  }
};

class agentRepository final : public store::recordRepo<Agent, AgentRepository> {
 public:
  using recordRepo::recordRepo;

  Status Create(const ctx::Context& c, Agent& a) const override {
    if (a.Status.empty()) a.Status = kAgentPending;
    return recordRepo::Create(c, a);
  }
  Result<std::optional<Agent>> GetByName(const ctx::Context& c, const std::string& name) const override {
    return db::First<Agent>(c, database(), "name = ?", {name});
  }
  Result<std::vector<Agent>> ListByEnvironment(const ctx::Context& c, uint64_t environment_id) const override {
    return db::Find<Agent>(c, database(), "environment_id = ?", {environment_id}, kByID);
  }
  Result<std::vector<Agent>> ListActiveOrDisconnected(const ctx::Context& c) const override {
    // The two placeholders take the values in the order given; another status needs both a further
    // "?" and a further value.
    return db::Find<Agent>(c, database(), "status IN (?, ?)",
                           {std::string(kAgentActive), std::string(kAgentDisconnected)}, kByID);
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return store::UpdateOne(c, database(), "UPDATE env_agents SET status = ?, updated_at = ? WHERE id = ?",
                            {status, db::detail::NowForWrite(), id}, NotFound("agent", id));
  }
  Result<std::optional<Agent>> FindInProject(const ctx::Context& c, uint64_t project_id,
                                             const std::string& target) const override {
    // Both lookups start with this condition, so project_id must stay the first bound value, ahead
    // of the id or name.
    constexpr const char* kInProject = "environment_id IN (SELECT id FROM environments WHERE project_id = ?)";
    // "42" is looked up as id 42 only, with no second try by name. "0" and "-1" are not positive
    // decimals and are looked up as names.
    if (auto id = PositiveDecimal(target))
      return db::First<Agent>(c, database(), std::string(kInProject) + " AND id = ?", {project_id, *id});
    return db::First<Agent>(c, database(), std::string(kInProject) + " AND name = ?", {project_id, target});
  }
  Result<bool> MarkActive(const ctx::Context& c, Agent& a, Time at, const std::string& ip) const override {
    // Read once, so that the column and a.UpdatedAt get the same time.
    const Time now = db::detail::NowForWrite();
    // With an empty ip the address already in the caller's record is written back.
    const std::string last_ip = ip.empty() ? a.LastIP : ip;
    VT_TRY(auto res, database().Exec(c,
                                     "UPDATE env_agents SET status = ?, connected_at = ?, disconnected_at = NULL, "
                                     "last_ip = ?, updated_at = ? WHERE id = ? AND status <> ?",
                                     {std::string(kAgentActive), Stored(at), last_ip, now, a.ID,
                                      std::string(kAgentRevoked)}));
    // Leaves before a is touched, so after false the record still shows what the caller had read.
    if (res.rows_affected == 0) return false;
    a.Status = kAgentActive;
    a.ConnectedAt = Stored(at);
    a.DisconnectedAt.reset();
    a.LastIP = last_ip;
    a.UpdatedAt = now;
    return true;
  }
};

class agentTaskRepository final : public store::recordRepo<AgentTask, AgentTaskRepository> {
 public:
  using recordRepo::recordRepo;

  Status Create(const ctx::Context& c, AgentTask& t) const override {
    // Zero counts as not set, so a task given priority 0 is stored with 5.
    if (t.Priority == 0) t.Priority = kTaskPriority;
    if (t.Status.empty()) t.Status = kTaskPending;
    return recordRepo::Create(c, t);
  }
  Result<std::vector<AgentTask>> ListByAgent(const ctx::Context& c, uint64_t agent_id) const override {
    return db::Find<AgentTask>(c, database(), "agent_id = ?", {agent_id}, kByID);
  }
  Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const override {
    return store::UpdateOne(c, database(), "UPDATE agent_tasks SET status = ?, updated_at = ? WHERE id = ?",
                            {status, db::detail::NowForWrite(), id}, NotFound("agent task", id));
  }
  // Leaves the status alone; finishing a task takes a separate UpdateStatus.
  Status UpdateResult(const ctx::Context& c, uint64_t id, const JSON& result,
                      const std::string& error_message) const override {
    return store::UpdateOne(c, database(),
                            "UPDATE agent_tasks SET result = ?, error_message = ?, updated_at = ? WHERE id = ?",
                            {result.ToColumnValue(), error_message, db::detail::NowForWrite(), id},
                            NotFound("agent task", id));
  }
};

}  // namespace

std::shared_ptr<EnvironmentRepository> NewEnvironmentRepository(db::Database db) {
  return std::make_shared<environmentRepository>(std::move(db));
}
std::shared_ptr<AgentRepository> NewAgentRepository(db::Database db) {
  return std::make_shared<agentRepository>(std::move(db));
}
std::shared_ptr<AgentTaskRepository> NewAgentTaskRepository(db::Database db) {
  return std::make_shared<agentTaskRepository>(std::move(db));
}

Result<AgentTask> QueueAgentTask(const ctx::Context& c, const AgentTaskRepository& tasks, uint64_t agent_id,
                                 const std::string& task_type, const Json& payload) {
  // Create needs a record it can change, and the filled t is what the caller gets back. The agent
  // id is not looked up first: 0 is a valid way to queue a task that no agent owns yet.
  AgentTask t;
  t.AgentID = agent_id;
  t.TaskType = task_type;
  t.Payload = JSON::From(payload);
  t.Priority = kTaskPriority;
  t.Status = kTaskPending;
  VT_CHECK(tasks.Create(c, t));
  return t;
}

}  // namespace vantri::dorvane::envmgr
