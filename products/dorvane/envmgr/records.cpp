#include "products/dorvane/envmgr/records.h"

#include <array>
#include <utility>

#include "platform/db/migrate.h"

namespace vantri::dorvane::envmgr {

namespace {
constexpr const char* kJsonb = "jsonb";
}

const db::Table<Environment>& DescribeTable(const Environment*) {
  using R = Environment;
  static const auto t =
      db::Table<R>("environments")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 64, .not_null = true, .json = "name"})
          .Column("display_name", &R::DisplayName, {.size = 128, .json = "display_name"})
          .Column("type", &R::Type,
                  {.size = 32, .not_null = true, .default_value = "'kubernetes'", .indexed = true, .json = "type"})
          .Column("provider", &R::Provider, {.size = 64, .json = "provider"})
          .Column("region", &R::Region, {.size = 64, .json = "region"})
          .Column("labels", &R::Labels, {.type = kJsonb, .json = "labels", .omit_empty = true})
          .Column("agent_id", &R::AgentID, {.size = 64, .indexed = true, .json = "agent_id"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'registering'", .indexed = true, .json = "status"})
          .Column("config", &R::Config, {.type = kJsonb, .json = "config", .omit_empty = true})
          .Column("last_heartbeat_at", &R::LastHeartbeatAt, {.json = "last_heartbeat_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
          .Index("idx_env_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<Agent>& DescribeTable(const Agent*) {
  using R = Agent;
  static const auto t =
      db::Table<R>("env_agents")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("environment_id", &R::EnvironmentID, {.not_null = true, .indexed = true, .json = "environment_id"})
          .Column("token_hash", &R::TokenHash, {.size = 64, .not_null = true, .json = "-"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("connected_at", &R::ConnectedAt, {.json = "connected_at", .omit_empty = true})
          .Column("disconnected_at", &R::DisconnectedAt, {.json = "disconnected_at", .omit_empty = true})
          .Column("last_ip", &R::LastIP, {.size = 64, .json = "last_ip"})
          .Column("metadata", &R::Metadata, {.type = kJsonb, .json = "metadata", .omit_empty = true})
          .Column("version", &R::Version, {.size = 32, .json = "version"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<AgentTask>& DescribeTable(const AgentTask*) {
  using R = AgentTask;
  static const auto t =
      db::Table<R>("agent_tasks")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("agent_id", &R::AgentID, {.not_null = true, .indexed = true, .json = "agent_id"})
          .Column("task_type", &R::TaskType, {.size = 32, .not_null = true, .indexed = true, .json = "task_type"})
          .Column("payload", &R::Payload, {.type = kJsonb, .json = "payload", .omit_empty = true})
          .Column("priority", &R::Priority, {.not_null = true, .default_value = "5", .json = "priority"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("result", &R::Result, {.type = kJsonb, .json = "result", .omit_empty = true})
          .Column("error_message", &R::ErrorMessage, {.type = "text", .json = "error_message"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

Json ToJson(const Environment& e) { return hub::RecordJson(e); }
Json ToJson(const Agent& a) { return hub::RecordJson(a); }
Json ToJson(const AgentTask& t) { return hub::RecordJson(t); }

bool validEnvType(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kTypes = {"kubernetes", "vm_cluster", "bare_metal", "edge"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

bool validEnvTransition(std::string_view from, std::string_view to) {
  static constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {
      {kEnvRegistering, kEnvOnline}, {kEnvRegistering, kEnvDegraded}, {kEnvRegistering, kEnvOffline},
      {kEnvOnline, kEnvDegraded},    {kEnvOnline, kEnvOffline},       {kEnvDegraded, kEnvOnline},
      {kEnvDegraded, kEnvOffline},   {kEnvOffline, kEnvOnline},       {kEnvOffline, kEnvRegistering},
  };
  for (const auto& [f, t] : kAllowed)
    if (f == from && t == to) return true;
  return false;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<Environment>(c, db));
  VT_CHECK(db::Migrate<Agent>(c, db));
  return db::Migrate<AgentTask>(c, db);
}

}  // namespace vantri::dorvane::envmgr
