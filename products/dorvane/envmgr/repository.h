// Typed repositories of environments, agents and agent tasks over the
// generic record repository (products/dorvane/store/record_repo.h).
//
//   auto envs = envmgr::NewEnvironmentRepository(db);
//   auto agents = envmgr::NewAgentRepository(db);
//   auto tasks = envmgr::NewAgentTaskRepository(db);
//   VT_TRY(auto agent, agents->FindInProject(ctx, project_id, "edge-7"));   // name or id; none outside the project
//   VT_TRY(auto task, envmgr::QueueAgentTask(ctx, *tasks, agent->ID, "restart", payload));   // "pending", priority 5
//
// Reads that find no row answer none and no error; lists are id ascending
// and empty when nothing matches; database errors come back unchanged. The
// only errors made here are the NOT_FOUND answers of the single-row
// updates ("environment %d not found", "agent %d not found", "agent task
// %d not found").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/text/text.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::envmgr {

// Create fills the column defaults into empty fields (type "kubernetes",
// status "registering") and the record then carries them.
class EnvironmentRepository : public store::RecordOperations<Environment> {
 public:
  // The environment of that name with the lowest id (names are unique only
  // per project).
  virtual Result<std::optional<Environment>> GetByName(const ctx::Context& c, const std::string& name) const = 0;
  virtual Result<std::optional<Environment>> FindByProjectAndName(const ctx::Context& c, uint64_t project_id,
                                                                  const std::string& name) const = 0;
  virtual Result<std::vector<Environment>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // Writes status (and the update time) of the row of that id.
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // A heartbeat: "last_heartbeat_at" = at and status "online", from any
  // status, in one statement.
  virtual Status TouchHeartbeat(const ctx::Context& c, uint64_t id, Time at) const = 0;
  // Writes status only while the row's heartbeat time is still `seen` (none:
  // still without one); false when the row moved on or is gone.
  virtual Result<bool> UpdateStatusIfHeartbeat(const ctx::Context& c, uint64_t id, const std::string& status,
                                               const std::optional<Time>& seen) const = 0;
};

// Create fills status "pending" into an empty status.
class AgentRepository : public store::RecordOperations<Agent> {
 public:
  virtual Result<std::optional<Agent>> GetByName(const ctx::Context& c, const std::string& name) const = 0;
  virtual Result<std::vector<Agent>> ListByEnvironment(const ctx::Context& c, uint64_t environment_id) const = 0;
  // Agents whose status is "active" or "disconnected".
  virtual Result<std::vector<Agent>> ListActiveOrDisconnected(const ctx::Context& c) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // The agent a target names within one project's environments: a positive
  // decimal target is an agent id, any other text an agent name; none when
  // no agent of the project's environments matches.
  virtual Result<std::optional<Agent>> FindInProject(const ctx::Context& c, uint64_t project_id,
                                                     const std::string& target) const = 0;
  // A heartbeat or registration of a.ID: status "active", connected_at =
  // at, disconnected_at cleared, last_ip = ip unless ip is empty; written
  // only while the row is not "revoked". False when nothing was written
  // (revoked meanwhile, or gone); a is updated to what was written.
  virtual Result<bool> MarkActive(const ctx::Context& c, Agent& a, Time at, const std::string& ip) const = 0;
};

// Create fills priority 5 and status "pending" into zero fields.
class AgentTaskRepository : public store::RecordOperations<AgentTask> {
 public:
  virtual Result<std::vector<AgentTask>> ListByAgent(const ctx::Context& c, uint64_t agent_id) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  // Writes result and error_message (and the update time) in one statement.
  virtual Status UpdateResult(const ctx::Context& c, uint64_t id, const JSON& result,
                              const std::string& error_message) const = 0;
};

std::shared_ptr<EnvironmentRepository> NewEnvironmentRepository(db::Database db);
std::shared_ptr<AgentRepository> NewAgentRepository(db::Database db);
std::shared_ptr<AgentTaskRepository> NewAgentTaskRepository(db::Database db);

// Inserts a "pending" task of priority 5 for the agent (0: none) and
// answers it with its id and times; the database error comes back
// unchanged.
Result<AgentTask> QueueAgentTask(const ctx::Context& c, const AgentTaskRepository& tasks, uint64_t agent_id,
                                 const std::string& task_type, const Json& payload);

}  // namespace vantri::dorvane::envmgr
