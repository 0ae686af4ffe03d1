// The AI product's workflows, their runs and node runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// A workflow with its definition, trigger settings and global variables as
// JSON text.
struct WorkflowDefinition {
  static std::string TableName() { return "workflow_definitions"; }

  std::string ID{};
  std::string Name{};
  std::string Description{};
  int64_t Version = 1;
  std::string Status = "draft";
  std::string DefinitionJSON{};
  std::string TriggerConfigJSON{};
  std::string GlobalVarsJSON{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
  // Who sent the stored secrets: a user id, "-" for more than one, empty
  // for rows from before it was kept (their creator). Never answered.
  std::string SecretsBy{};
};

// One run of a workflow.
struct WorkflowExecution {
  static std::string TableName() { return "workflow_executions"; }

  std::string ID{};
  std::string WorkflowID{};
  int64_t WorkflowVersion = 1;
  std::string TriggerType{};
  std::string TriggerDataJSON{};
  std::string Status = "pending";
  std::string ContextJSON{};
  std::string ResultJSON{};
  std::string ErrorMessage{};
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};
  int64_t DurationMS = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  // The user the run ran as: the caller of a manual run, the creator of the
  // workflow for cron, event and webhook runs.
  std::string UserID{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

// One node run within a workflow run.
struct WorkflowNodeExecution {
  static std::string TableName() { return "workflow_node_executions"; }

  std::string ID{};
  std::string ExecutionID{};
  std::string NodeID{};
  std::string NodeType{};
  std::string NodeConfigJSON{};
  std::string Status = "pending";
  std::string InputJSON{};
  std::string OutputJSON{};
  std::string ErrorMessage{};
  int64_t RetryCount = 0;
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};
  int64_t DurationMS = 0;
};

const db::Table<WorkflowDefinition>& DescribeTable(const WorkflowDefinition*);
const db::Table<WorkflowExecution>& DescribeTable(const WorkflowExecution*);
const db::Table<WorkflowNodeExecution>& DescribeTable(const WorkflowNodeExecution*);

}  // namespace vantri::model
