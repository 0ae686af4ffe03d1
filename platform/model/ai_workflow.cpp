/*
 * Describes workflow definitions, their executions and the node executions within them. An
 * execution points to its definition through workflow_id, and a node execution to its run through
 * execution_id, both indexed for lookups from parent to children. Ids in all three tables are text
 * without auto_increment, so the writer has to assign one before inserting, and a parent's id must
 * be known before its children are written.
 */
#include "platform/model/ai_workflow.h"

namespace vantri::model {

// name is unique, so a workflow has one row and version is a number on that row, not a further row
// as with prompts. secrets_by is required with an empty SQL default, and its json name is "-",
// unlike the other columns.
const db::Table<WorkflowDefinition>& DescribeTable(const WorkflowDefinition*) {
  using R = WorkflowDefinition;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("name", &R::Name,
              {.type = "varchar(255)", .not_null = true, .unique = true, .json = "name"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("version", &R::Version, {.not_null = true, .default_value = "1", .json = "version"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
      .Column("definition_json", &R::DefinitionJSON, {.not_null = true, .json = "definition_json"})
      .Column("trigger_config_json", &R::TriggerConfigJSON, {.json = "trigger_config_json"})
      .Column("global_vars_json", &R::GlobalVarsJSON, {.json = "global_vars_json"})
      .Column("created_by", &R::CreatedBy,
              {.type = "varchar(255)", .not_null = true, .json = "created_by"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Column("secrets_by", &R::SecretsBy,
              {.type = "varchar(255)", .not_null = true, .default_value = "''", .json = "-"});
  return t;
}

// workflow_version keeps the number the run belongs to, so a run marked 2 can still be told apart
// once its definition has moved on to 3.
const db::Table<WorkflowExecution>& DescribeTable(const WorkflowExecution*) {
  using R = WorkflowExecution;
  // created_at and updated_at carry automatic time options, but started_at, completed_at and
  // duration_ms do not, so the code that runs the workflow must fill them in. completed_at is also
  // marked omit_empty, which suits a run that has not finished. owner, like created_by in the
  // documents table, has no json name.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("workflow_id", &R::WorkflowID,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "workflow_id"})
      .Column("workflow_version", &R::WorkflowVersion,
              {.not_null = true, .default_value = "1", .json = "workflow_version"})
      .Column("trigger_type", &R::TriggerType,
              {.type = "varchar(50)", .not_null = true, .json = "trigger_type"})
      .Column("trigger_data_json", &R::TriggerDataJSON, {.json = "trigger_data_json"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
      .Column("context_json", &R::ContextJSON, {.json = "context_json"})
      .Column("result_json", &R::ResultJSON, {.json = "result_json"})
      .Column("error_message", &R::ErrorMessage, {.json = "error_message"})
      .Column("started_at", &R::StartedAt, {.json = "started_at"})
      .Column("completed_at", &R::CompletedAt, {.json = "completed_at", .omit_empty = true})
      .Column("duration_ms", &R::DurationMS, {.json = "duration_ms"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Column("user_id", &R::UserID, {.type = "varchar(255)", .indexed = true, .json = "user_id"})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// node_id is not unique, because the same node appears again in each run of its workflow; pair it
// with execution_id to find a row. Unlike the execution table, this one has no created_at or
// updated_at, so a row's only times are those its writer sets.
const db::Table<WorkflowNodeExecution>& DescribeTable(const WorkflowNodeExecution*) {
  using R = WorkflowNodeExecution;
  // status is left without an index here, unlike in the other two tables, so searches should
  // narrow by execution_id first. retry_count starts at 0 when an insert leaves it out.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(255)", .primary_key = true, .json = "id"})
      .Column("execution_id", &R::ExecutionID,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "execution_id"})
      .Column("node_id", &R::NodeID, {.type = "varchar(255)", .not_null = true, .json = "node_id"})
      .Column("node_type", &R::NodeType,
              {.type = "varchar(50)", .not_null = true, .json = "node_type"})
      .Column("node_config_json", &R::NodeConfigJSON, {.json = "node_config_json"})
      .Column("status", &R::Status,
              {.not_null = true, .default_value = "'pending'", .json = "status"})
      .Column("input_json", &R::InputJSON, {.json = "input_json"})
      .Column("output_json", &R::OutputJSON, {.json = "output_json"})
      .Column("error_message", &R::ErrorMessage, {.json = "error_message"})
      .Column("retry_count", &R::RetryCount,
              {.not_null = true, .default_value = "0", .json = "retry_count"})
      .Column("started_at", &R::StartedAt, {.json = "started_at"})
      .Column("completed_at", &R::CompletedAt, {.json = "completed_at", .omit_empty = true})
      .Column("duration_ms", &R::DurationMS, {.json = "duration_ms"});
  return t;
}

}  // namespace vantri::model
