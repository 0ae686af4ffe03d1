// The environments' tables: environments, the agents registered in them
// and the tasks queued for those agents. One description per record drives
// its table, its rows and its JSON (ToJson, hub::RecordJson).
//
//   VT_CHECK(envmgr::AutoMigrate(ctx, db));
//   Json answer = envmgr::ToJson(agent);     // never shows the token hash
//   envmgr::validEnvTransition("offline", "registering");   // true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::envmgr {

using JSON = hub::JSON;

// Environment statuses.
inline constexpr const char* kEnvRegistering = "registering";
inline constexpr const char* kEnvOnline = "online";
inline constexpr const char* kEnvDegraded = "degraded";
inline constexpr const char* kEnvOffline = "offline";
// Agent statuses.
inline constexpr const char* kAgentPending = "pending";
inline constexpr const char* kAgentActive = "active";
inline constexpr const char* kAgentRevoked = "revoked";
inline constexpr const char* kAgentDisconnected = "disconnected";
// Every task is queued with this status and priority.
inline constexpr const char* kTaskPending = "pending";
inline constexpr int64_t kTaskPriority = 5;

inline constexpr const char* kDefaultEnvType = "kubernetes";

// Table environments; (project_id, name) is unique (idx_env_project_name).
struct Environment {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  // Stored trimmed.
  std::string Name{};
  std::string DisplayName{};
  // One of "kubernetes", "vm_cluster", "bare_metal", "edge".
  std::string Type = kDefaultEnvType;
  std::string Provider{};
  std::string Region{};
  // An object of text labels.
  JSON Labels{};
  // Never written by this package.
  std::string AgentID{};
  std::string Status = kEnvRegistering;
  JSON Config{};
  std::optional<Time> LastHeartbeatAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table env_agents: an agent of one environment; its name is unique across
// all environments.
struct Agent {
  uint64_t ID = 0;
  std::string Name{};
  uint64_t EnvironmentID = 0;
  // Lowercase hex SHA-256 of the bootstrap token; never serialised.
  std::string TokenHash{};
  // "pending", "active", "revoked" (final) or "disconnected".
  std::string Status = kAgentPending;
  std::optional<Time> ConnectedAt{};
  std::optional<Time> DisconnectedAt{};
  std::string LastIP{};
  JSON Metadata{};
  std::string Version{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table agent_tasks: work queued for an agent (agent 0: bound to none).
// Nothing in the server consumes these; they stay "pending".
struct AgentTask {
  uint64_t ID = 0;
  uint64_t AgentID = 0;
  // "health_check", "restart", "upgrade", "scale_up", "scale_down".
  std::string TaskType{};
  JSON Payload{};
  int64_t Priority = kTaskPriority;
  std::string Status = kTaskPending;
  JSON Result{};
  std::string ErrorMessage{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<Environment>& DescribeTable(const Environment*);
const db::Table<Agent>& DescribeTable(const Agent*);
const db::Table<AgentTask>& DescribeTable(const AgentTask*);

// The records as answers show them: table order, empty JSON documents and
// absent times left out.
Json ToJson(const Environment& e);
Json ToJson(const Agent& a);
Json ToJson(const AgentTask& t);

// One of the four environment types, compared exactly.
bool validEnvType(std::string_view type);
// Whether the transition table lets `from` move to `to` (a status that is
// not in the table allows nothing).
bool validEnvTransition(std::string_view from, std::string_view to);

// Creates or completes environments, env_agents and agent_tasks, in that
// order; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::envmgr
