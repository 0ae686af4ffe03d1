/*
 * Maps the seven agent, tool and orchestration records to database tables, tying each column name
 * to a struct member and to its SQL and JSON options. The overloads differ only in the type of
 * their unnamed pointer argument, which is never read, so a caller picks a table by record type.
 * Each builds its description on the first call and hands out the same object afterwards. Columns
 * cover only a record's own row: the child lists of tasks and orchestrations are matched through
 * the id columns of their child tables.
 */
#include "platform/model/ai_agents.h"

namespace vantri::model {

// The defaults are SQL text, so string values carry their own single quotes: 'v1', 'role' and
// 'parallel'. They repeat the initialisers of the struct; change both together, or a row inserted
// without the column will differ from one built in C++. The name is unique as well as the id, so
// two versions of an agent cannot share a name.
const db::Table<AgentDefinition>& DescribeTable(const AgentDefinition*) {
  using R = AgentDefinition;
  // A function-local static is initialised once, even when several threads make the first call
  // together. It is const, so the description cannot change after that.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("name", &R::Name,
              {.type = "varchar(255)", .not_null = true, .unique = true, .json = "name"})
      .Column("version", &R::Version,
              {.type = "varchar(64)", .not_null = true, .default_value = "'v1'", .json = "version"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("kind", &R::Kind,
              {.type = "varchar(64)", .not_null = true, .default_value = "'role'", .json = "kind"})
      .Column("strategy", &R::Strategy,
              {.type = "varchar(64)", .not_null = true, .default_value = "'parallel'",
               .json = "strategy"})
      .Column("system_prompt", &R::SystemPrompt, {.json = "system_prompt"})
      .Column("capabilities", &R::Capabilities, {.json = "capabilities"})
      .Column("memory_policy", &R::MemoryPolicy, {.json = "memory_policy"})
      .Column("eval_suite_ref", &R::EvalSuiteRef, {.type = "varchar(255)", .json = "eval_suite_ref"})
      .Column("yaml", &R::YAML, {.json = "yaml"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  // The reference stays valid until the program's statics are destroyed, so callers may keep it
  // and need not copy the table.
  return t;
}

// The flags is_dangerous, is_write and sandbox default to false and builtin to true, as in the
// struct. The enabled flag is not null but has no column default: C++ starts it at false, while an
// insert written by hand must supply it.
const db::Table<ToolDefinition>& DescribeTable(const ToolDefinition*) {
  using R = ToolDefinition;
  // The id is a number marked auto_increment, and a new record starts with ID 0. The definitions
  // of agents, tasks and orchestrations use string ids without that mark, so their ids have to be
  // set before the insert.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .unique = true, .json = "name"})
      .Column("description", &R::Description, {.not_null = true, .json = "description"})
      .Column("parameters_json", &R::ParametersJSON, {.not_null = true, .json = "parameters_json"})
      .Column("is_dangerous", &R::IsDangerous, {.default_value = "false", .json = "is_dangerous"})
      .Column("builtin", &R::Builtin, {.default_value = "true", .json = "builtin"})
      .Column("enabled", &R::Enabled, {.not_null = true, .json = "enabled"})
      .Column("executor_type", &R::ExecutorType,
              {.not_null = true, .default_value = "'function'", .json = "executor_type"})
      .Column("executor_config_json", &R::ExecutorConfigJSON,
              {.json = "executor_config_json", .omit_empty = true})
      .Column("is_write", &R::IsWrite, {.default_value = "false", .json = "is_write"})
      .Column("action_ref", &R::ActionRef,
              {.type = "varchar(128)", .json = "action_ref", .omit_empty = true})
      .Column("permission", &R::Permission,
              {.type = "varchar(128)", .json = "permission", .omit_empty = true})
      .Column("sandbox", &R::Sandbox, {.default_value = "false", .json = "sandbox"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<AgentStepLog>& DescribeTable(const AgentStepLog*) {
  using R = AgentStepLog;
  // The column name order is a reserved word in SQL, so a hand-written query has to quote it. It
  // holds the position of the step within its task; nothing here makes the pair of task_id and
  // order unique.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("task_id", &R::TaskID,
              {.type = "varchar(255)", .not_null = true, .indexed = true,
               .references = "agent_tasks.id", .json = "task_id"})
      .Column("order", &R::Order, {.not_null = true, .json = "order"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("tool_name", &R::ToolName, {.not_null = true, .json = "tool_name"})
      .Column("tool_input_json", &R::ToolInputJSON, {.json = "tool_input_json", .omit_empty = true})
      .Column("status", &R::Status, {.not_null = true, .json = "status"})
      .Column("result_json", &R::ResultJSON, {.json = "result_json", .omit_empty = true})
      .Column("error", &R::Error, {.json = "error", .omit_empty = true})
      .Column("llm_trace_id", &R::LLMTraceID,
              {.type = "varchar(255)", .json = "llm_trace_id", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The Steps member has no column here, so a row read through this table alone does not bring its
// steps; they are found by task_id. The start and completion times are optional and carry neither
// a default nor an automatic setting: code that moves a task on from 'pending' has to fill them in
// itself.
const db::Table<AgentTask>& DescribeTable(const AgentTask*) {
  using R = AgentTask;
  // The owner column is the only one here without a JSON name, and it gives its length through
  // size instead of type. Keep that difference in mind when copying a column line.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("mode", &R::Mode,
              {.not_null = true, .default_value = "'plan_execute'", .json = "mode"})
      .Column("goal", &R::Goal, {.not_null = true, .json = "goal"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("result_summary", &R::ResultSummary, {.json = "result_summary", .omit_empty = true})
      .Column("error", &R::Error, {.json = "error", .omit_empty = true})
      .Column("result_json", &R::ResultJSON, {.json = "result_json", .omit_empty = true})
      .Column("created_by", &R::CreatedBy,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "created_by"})
      .Column("started_at", &R::StartedAt, {.json = "started_at", .omit_empty = true})
      .Column("completed_at", &R::CompletedAt, {.json = "completed_at", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// Only orchestration_id declares a reference. The ids in agent_id and agent_task_id are plain
// strings as far as this table goes, so code that removes an agent or a task must look after them
// itself. The agent_task_id column may stay unset, as it is not marked not null.
const db::Table<OrchestrationSubTask>& DescribeTable(const OrchestrationSubTask*) {
  using R = OrchestrationSubTask;
  // Numeric defaults are written without inner quotes, such as 1 for priority, while text needs
  // them, as in 'pending'. Priority starts at 1 here but at 0 for an orchestration agent.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("orchestration_id", &R::OrchestrationID,
              {.type = "varchar(255)", .not_null = true, .indexed = true,
               .references = "orchestration_tasks.id", .json = "orchestration_id"})
      .Column("agent_id", &R::AgentID,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "agent_id"})
      .Column("description", &R::Description, {.not_null = true, .json = "description"})
      .Column("required_role", &R::RequiredRole, {.type = "varchar(100)", .json = "required_role"})
      .Column("priority", &R::Priority, {.not_null = true, .default_value = "1", .json = "priority"})
      .Column("depends_on", &R::DependsOn, {.json = "depends_on", .omit_empty = true})
      .Column("agent_task_id", &R::AgentTaskID,
              {.type = "varchar(255)", .json = "agent_task_id", .omit_empty = true})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("result_json", &R::ResultJSON, {.json = "result_json", .omit_empty = true})
      .Column("error", &R::Error, {.json = "error", .omit_empty = true})
      .Column("started_at", &R::StartedAt, {.json = "started_at", .omit_empty = true})
      .Column("completed_at", &R::CompletedAt, {.json = "completed_at", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// The agent_count column is a stored number beside the sub-tasks, and nothing in this table keeps
// the two in step: code that adds or drops agents has to write it too. SubTasks itself has no
// column and is matched by orchestration_id. Both strategy and status are indexed, and their
// defaults repeat the struct's 'parallel' and 'pending'.
const db::Table<OrchestrationTask>& DescribeTable(const OrchestrationTask*) {
  using R = OrchestrationTask;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("description", &R::Description, {.not_null = true, .json = "description"})
      .Column("strategy", &R::Strategy,
              {.not_null = true, .default_value = "'parallel'", .indexed = true,
               .json = "strategy"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("agent_count", &R::AgentCount,
              {.not_null = true, .default_value = "0", .json = "agent_count"})
      .Column("result_json", &R::ResultJSON, {.json = "result_json", .omit_empty = true})
      .Column("error", &R::Error, {.json = "error", .omit_empty = true})
      .Column("created_by", &R::CreatedBy,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Column("completed_at", &R::CompletedAt, {.json = "completed_at", .omit_empty = true})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// A new record is disabled until IsEnabled is set, because the struct starts it at false and the
// column has no default. The name must be unique, while display_name may repeat. Capabilities and
// system_prompt carry omit_empty here but not in the agent definitions, so the two records do not
// share one JSON form.
const db::Table<OrchestrationAgent>& DescribeTable(const OrchestrationAgent*) {
  using R = OrchestrationAgent;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("name", &R::Name,
              {.type = "varchar(255)", .not_null = true, .unique = true, .json = "name"})
      .Column("display_name", &R::DisplayName,
              {.type = "varchar(255)", .not_null = true, .json = "display_name"})
      .Column("role", &R::Role,
              {.type = "varchar(100)", .not_null = true, .indexed = true, .json = "role"})
      .Column("capabilities", &R::Capabilities, {.json = "capabilities", .omit_empty = true})
      .Column("model_id", &R::ModelID,
              {.type = "varchar(255)", .json = "model_id", .omit_empty = true})
      .Column("system_prompt", &R::SystemPrompt, {.json = "system_prompt", .omit_empty = true})
      .Column("is_enabled", &R::IsEnabled, {.not_null = true, .json = "is_enabled"})
      .Column("priority", &R::Priority, {.not_null = true, .default_value = "0", .json = "priority"})
      .Column("max_concurrency", &R::MaxConcurrency,
              {.not_null = true, .default_value = "3", .json = "max_concurrency"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

}  // namespace vantri::model
