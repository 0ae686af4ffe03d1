// The AI product's agents, tool registry and multi-agent orchestration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// A declared agent with its prompt, capabilities, memory policy and YAML.
struct AgentDefinition {
  static std::string TableName() { return "agent_definitions"; }

  std::string ID{};
  std::string Name{};
  std::string Version = "v1";
  std::string Description{};
  std::string Kind = "role";
  std::string Strategy = "parallel";
  std::string SystemPrompt{};
  std::string Capabilities{};
  std::string MemoryPolicy{};
  std::string EvalSuiteRef{};
  std::string YAML{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One tool of the agents' registry.
struct ToolDefinition {
  static std::string TableName() { return "tool_definitions"; }

  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string ParametersJSON{};
  bool IsDangerous = false;
  bool Builtin = true;
  bool Enabled = false;
  std::string ExecutorType = "function";
  std::string ExecutorConfigJSON{};
  bool IsWrite = false;
  std::string ActionRef{};
  std::string Permission{};
  bool Sandbox = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One step of an agent task, in Order.
struct AgentStepLog {
  static std::string TableName() { return "agent_step_logs"; }

  uint64_t ID = 0;
  std::string TaskID{};
  int64_t Order = 0;
  std::string Description{};
  std::string ToolName{};
  std::string ToolInputJSON{};
  std::string Status{};
  std::string ResultJSON{};
  std::string Error{};
  std::string LLMTraceID{};
  Time CreatedAt{};
};

// One run of an agent towards a goal.
struct AgentTask {
  static std::string TableName() { return "agent_tasks"; }

  std::string ID{};
  std::string Mode = "plan_execute";
  std::string Goal{};
  std::string Status = "pending";
  std::string ResultSummary{};
  std::string Error{};
  std::string ResultJSON{};
  std::string CreatedBy{};
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
  std::vector<AgentStepLog> Steps{};  // task_id = ID
};

// One sub-task of an orchestration, assigned to an agent.
struct OrchestrationSubTask {
  static std::string TableName() { return "orchestration_sub_tasks"; }

  std::string ID{};
  std::string OrchestrationID{};
  std::string AgentID{};
  std::string Description{};
  std::string RequiredRole{};
  int64_t Priority = 1;
  std::string DependsOn{};
  std::string AgentTaskID{};
  std::string Status = "pending";
  std::string ResultJSON{};
  std::string Error{};
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One multi-agent orchestration.
struct OrchestrationTask {
  static std::string TableName() { return "orchestration_tasks"; }

  std::string ID{};
  std::string Description{};
  std::string Strategy = "parallel";
  std::string Status = "pending";
  int64_t AgentCount = 0;
  std::string ResultJSON{};
  std::string Error{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> CompletedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
  std::vector<OrchestrationSubTask> SubTasks{};  // orchestration_id = ID
};

// One agent that orchestrations can assign sub-tasks to.
struct OrchestrationAgent {
  static std::string TableName() { return "orchestration_agents"; }

  std::string ID{};
  std::string Name{};
  std::string DisplayName{};
  std::string Role{};
  std::string Capabilities{};
  std::string ModelID{};
  std::string SystemPrompt{};
  bool IsEnabled = false;
  int64_t Priority = 0;
  int64_t MaxConcurrency = 3;
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<AgentDefinition>& DescribeTable(const AgentDefinition*);
const db::Table<ToolDefinition>& DescribeTable(const ToolDefinition*);
const db::Table<AgentStepLog>& DescribeTable(const AgentStepLog*);
const db::Table<AgentTask>& DescribeTable(const AgentTask*);
const db::Table<OrchestrationSubTask>& DescribeTable(const OrchestrationSubTask*);
const db::Table<OrchestrationTask>& DescribeTable(const OrchestrationTask*);
const db::Table<OrchestrationAgent>& DescribeTable(const OrchestrationAgent*);

}  // namespace vantri::model
