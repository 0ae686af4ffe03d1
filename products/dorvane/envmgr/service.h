// The environment service and the agent manager: every change users make
// to environments and agents, and the bootstrap tokens agents present.
//
//   auto envs = envmgr::NewEnvironmentService(db, env_repo, agent_repo, task_repo);
//   VT_TRY(auto env, envs->Create(ctx, &req));                // "registering", name trimmed
//   auto agents = envmgr::NewAgentManager(db, env_repo, agent_repo, task_repo);
//   VT_TRY(auto token, envmgr::GenerateBootstrapToken());     // "envt_" + 32 hex digits, shown once
//   VT_TRY(auto agent, agents->CreateAgentWithToken(ctx, env.ID, "edge-1", token.Plain));   // keeps the hash
//
// Failures are coded errors (INVALID_REQUEST, NOT_FOUND, ENVIRONMENT_CONFLICT,
// INVALID_STATE_TRANSITION, AGENT_TOKEN_INVALID); database errors of the
// repositories come back unchanged. The services keep no state besides
// their clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/envmgr/repository.h"

namespace vantri::dorvane::envmgr {

using Clock = std::function<Time()>;

// ---- bootstrap tokens

struct BootstrapToken {
  // "envt_" and 32 lowercase hex digits of 16 random bytes.
  std::string Plain;
  // HashToken(Plain).
  std::string Hash;
};
// Fails only when the system's random source does.
Result<BootstrapToken> GenerateBootstrapToken();
// Lowercase hex SHA-256 of the text's bytes.
std::string HashToken(std::string_view plain);
// HashToken(plain) equals expected_hash, compared in constant time over
// equal lengths; case matters, so an upper-case or empty hash matches
// nothing.
bool VerifyAgentToken(std::string_view plain, std::string_view expected_hash);

// ---- environments

struct CreateEnvironmentRequest {
  uint64_t ProjectID = 0;
  std::string Name{}, DisplayName{}, Type{}, Provider{}, Region{};
  JSON Labels{}, Config{};
};

// Empty texts and absent documents leave the stored value alone.
struct UpdateEnvironmentRequest {
  std::string DisplayName{}, Type{}, Provider{}, Region{};
  std::optional<JSON> Labels{}, Config{};
  std::optional<std::string> Status{};
};

struct EnvironmentSummary {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByType, ByStatus;
};
// {"total","by_type","by_status"}; both maps always present.
Json ToJson(const EnvironmentSummary& s);

class EnvironmentService {
 public:
  EnvironmentService(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                     std::shared_ptr<AgentRepository> agents, std::shared_ptr<AgentTaskRepository> tasks);
  // Replaces the clock (tests).
  void SetClock(Clock now) { now_ = std::move(now); }

  // A null request is refused.
  Result<Environment> Create(const ctx::Context& c, const CreateEnvironmentRequest* req) const;
  Result<Environment> Get(const ctx::Context& c, uint64_t id) const;
  // The project's environments (every one for 0), id ascending.
  Result<std::vector<Environment>> List(const ctx::Context& c, uint64_t project_id) const;
  // Checks everything first, then saves the whole record.
  Result<Environment> Update(const ctx::Context& c, uint64_t id, const UpdateEnvironmentRequest* req) const;
  // One transaction: the environment, its agents, their tasks and the
  // agent-less tasks whose payload names the environment.
  Status Delete(const ctx::Context& c, uint64_t id) const;
  // Queues a "health_check" task for the first active agent (0 when none).
  Result<AgentTask> TestConnection(const ctx::Context& c, uint64_t environment_id) const;
  // Counts of the project's environments (every project for 0).
  Result<EnvironmentSummary> Summary(const ctx::Context& c, uint64_t project_id) const;

 private:
  Result<Environment> mustGet(const ctx::Context& c, uint64_t id) const;

  db::Database db_;
  std::shared_ptr<EnvironmentRepository> envs_;
  std::shared_ptr<AgentRepository> agents_;
  std::shared_ptr<AgentTaskRepository> tasks_;
  Clock now_;
};

// ---- agents

class AgentManager {
 public:
  AgentManager(db::Database db, std::shared_ptr<EnvironmentRepository> envs, std::shared_ptr<AgentRepository> agents,
               std::shared_ptr<AgentTaskRepository> tasks);
  void SetClock(Clock now) { now_ = std::move(now); }

  // A "pending" agent keeping only HashToken(plain) (the token as passed).
  Result<Agent> CreateAgentWithToken(const ctx::Context& c, uint64_t environment_id, const std::string& name,
                                     const std::string& plain) const;
  // Marks the agent "active" and its environment "online". When the
  // environment write fails the saved agent comes with the error.
  struct Registration {
    std::optional<Agent> agent;
    Status status;
  };
  Registration RegisterAgent(const ctx::Context& c, const std::string& agent_name, const std::string& plain_token,
                             const std::string& ip) const;
  // "revoked" for good; an agent revoked already is answered unchanged.
  Result<Agent> RevokeAgent(const ctx::Context& c, uint64_t agent_id) const;
  Result<AgentTask> RestartAgent(const ctx::Context& c, uint64_t agent_id) const;
  Result<AgentTask> UpgradeAgent(const ctx::Context& c, uint64_t agent_id, const std::string& target_version) const;
  // The environment's agents, id ascending; the environment is not checked.
  Result<std::vector<Agent>> ListAgents(const ctx::Context& c, uint64_t environment_id) const;

 private:
  Result<Agent> mustGetAgent(const ctx::Context& c, uint64_t id) const;

  db::Database db_;
  std::shared_ptr<EnvironmentRepository> envs_;
  std::shared_ptr<AgentRepository> agents_;
  std::shared_ptr<AgentTaskRepository> tasks_;
  Clock now_;
};

std::shared_ptr<EnvironmentService> NewEnvironmentService(db::Database db,
                                                          std::shared_ptr<EnvironmentRepository> envs,
                                                          std::shared_ptr<AgentRepository> agents,
                                                          std::shared_ptr<AgentTaskRepository> tasks);
std::shared_ptr<AgentManager> NewAgentManager(db::Database db, std::shared_ptr<EnvironmentRepository> envs,
                                              std::shared_ptr<AgentRepository> agents,
                                              std::shared_ptr<AgentTaskRepository> tasks);

}  // namespace vantri::dorvane::envmgr
