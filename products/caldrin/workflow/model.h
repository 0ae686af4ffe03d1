// Approval workflows: definitions with their nodes and edges, runs
// (instances) with their tasks, comments and notifications, and the one
// repository that reads and writes them.
//
// JSON document columns hold the document's text as written (empty for
// none) and appear in JSON output as that document (null when empty).
// Nodes are keyed by (workflow_id, id): two definitions may each have a
// node "start".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::workflow {

struct Workflow {
  static std::string TableName() { return "workflows"; }
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Category{};
  std::string Status = "draft";
  int64_t Version = 1;
  std::string OwnerID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct WorkflowNode {
  static std::string TableName() { return "workflow_nodes"; }
  std::string ID{};
  uint64_t WorkflowID = 0;
  std::string Type{};
  std::string Label{};
  std::string Config{};  // JSON
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct WorkflowEdge {
  static std::string TableName() { return "workflow_edges"; }
  uint64_t ID = 0;
  uint64_t WorkflowID = 0;
  std::string SourceNodeID{};
  std::string TargetNodeID{};
  std::string Condition{};
  Time CreatedAt{};
};

struct WorkflowInstance {
  static std::string TableName() { return "workflow_instances"; }
  uint64_t ID = 0;
  uint64_t WorkflowID = 0;
  int64_t WorkflowVersion = 1;
  std::string Status = "running";
  std::string TriggerType = "manual";
  std::string TriggerUser{};
  std::string InputData{};       // JSON
  std::string OutputData{};      // JSON
  std::string RuntimeContext{};  // JSON, left out of JSON when empty
  std::string ExecutedNodes{};   // JSON, left out of JSON when empty
  // The node whose action a request is running (claimed with the action's
  // run) until the run pauses or ends; a cancel needs it empty. Not in JSON.
  std::string RunningStep{};
  // The registry id of the process advancing it: the one that started it
  // or decided its last task ("" before owners were recorded). Not in JSON.
  std::string Owner{};
  Time StartedAt{};
  std::optional<Time> EndedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct TaskInstance {
  static std::string TableName() { return "task_instances"; }
  uint64_t ID = 0;
  uint64_t WorkflowInstanceID = 0;
  std::string NodeID{};
  std::string Type{};
  std::string Status = "pending";
  std::string AssigneeID{};
  std::string InputData{};   // JSON
  std::string OutputData{};  // JSON
  std::string Comment{};
  Time CreatedAt{};
  std::optional<Time> CompletedAt{};
  std::optional<Time> DueAt{};
};

struct Comment {
  static std::string TableName() { return "comments"; }
  uint64_t ID = 0;
  std::string TargetType{};
  std::string TargetID{};
  std::string UserID{};
  std::string Content{};
  std::string ParentID{};
  Time CreatedAt{};
};

struct Notification {
  static std::string TableName() { return "notifications"; }
  uint64_t ID = 0;
  std::string UserID{};
  std::string Type{};
  std::string Title{};
  std::string Content{};
  std::string LinkURL{};
  bool IsRead = false;
  Time CreatedAt{};
};

const db::Table<Workflow>& DescribeTable(const Workflow*);
const db::Table<WorkflowNode>& DescribeTable(const WorkflowNode*);
const db::Table<WorkflowEdge>& DescribeTable(const WorkflowEdge*);
const db::Table<WorkflowInstance>& DescribeTable(const WorkflowInstance*);
const db::Table<TaskInstance>& DescribeTable(const TaskInstance*);
const db::Table<Comment>& DescribeTable(const Comment*);
const db::Table<Notification>& DescribeTable(const Notification*);

// Creates or completes the seven tables, in order.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

Json ToJson(const Workflow& r);
Json ToJson(const WorkflowNode& r);
Json ToJson(const WorkflowEdge& r);
Json ToJson(const WorkflowInstance& r);
Json ToJson(const TaskInstance& r);
Json ToJson(const Comment& r);
Json ToJson(const Notification& r);

// The document of a stored JSON text; null when empty or unreadable.
Json DecodeJSON(std::string_view raw);
// The compact text of a value; empty for null.
std::string EncodeJSON(const Json& v);

// Open task statuses.
bool IsOpenTaskStatus(std::string_view s);

class WorkflowRepository {
 public:
  explicit WorkflowRepository(db::Database db) : db_(std::move(db)) {}
  const db::Database& DB() const { return db_; }

  Status CreateComment(const ctx::Context& ctx, Comment& c);
  Status CreateInstance(const ctx::Context& ctx, WorkflowInstance& i);
  Status CreateNotification(const ctx::Context& ctx, Notification& n);
  Status CreateTask(const ctx::Context& ctx, TaskInstance& t);
  Status CreateWorkflow(const ctx::Context& ctx, Workflow& w);
  Status DeleteComment(const ctx::Context& ctx, uint64_t id);
  // The nodes, edges and row of the definition, in one transaction.
  Status DeleteWorkflow(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<Comment>> GetComment(const ctx::Context& ctx, uint64_t id);
  Result<std::vector<WorkflowEdge>> GetEdgesByWorkflow(const ctx::Context& ctx, uint64_t workflow_id);
  Result<std::optional<WorkflowInstance>> GetInstance(const ctx::Context& ctx, uint64_t id);
  Result<std::vector<WorkflowNode>> GetNodesByWorkflow(const ctx::Context& ctx, uint64_t workflow_id);
  Result<std::optional<Notification>> GetNotification(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<TaskInstance>> GetTask(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<Workflow>> GetWorkflowByID(const ctx::Context& ctx, uint64_t id);
  Result<std::optional<Workflow>> GetWorkflowByName(const ctx::Context& ctx, const std::string& name);
  Result<std::vector<Comment>> ListComments(const ctx::Context& ctx, const std::string& type, const std::string& id);
  Result<std::vector<WorkflowInstance>> ListInstances(const ctx::Context& ctx, uint64_t workflow_id);
  Result<std::vector<Notification>> ListNotifications(const ctx::Context& ctx, const std::string& user_id);
  Result<std::vector<TaskInstance>> ListTasksByAssignee(const ctx::Context& ctx, const std::string& user_id,
                                                        const std::vector<std::string>& statuses);
  Result<std::vector<TaskInstance>> ListTasksByInstance(const ctx::Context& ctx, uint64_t instance_id);
  Result<std::vector<Workflow>> ListWorkflows(const ctx::Context& ctx);
  // Nodes and edges of a definition replaced together in one transaction.
  Status ReplaceDefinition(const ctx::Context& ctx, uint64_t workflow_id, std::vector<WorkflowNode>& nodes,
                           std::vector<WorkflowEdge>& edges);
  // A new workflow row with its definition, in one transaction: the nodes
  // and edges take the new id.
  Status CreateWithDefinition(const ctx::Context& ctx, Workflow& w, std::vector<WorkflowNode>& nodes,
                              std::vector<WorkflowEdge>& edges);
  // The texts of a draft and its definition, in one transaction; false when
  // the workflow is gone or no longer a draft (nothing written).
  Result<bool> UpdateDraft(const ctx::Context& ctx, const Workflow& w, std::vector<WorkflowNode>& nodes,
                           std::vector<WorkflowEdge>& edges);
  // Raises the version and makes the workflow "active" when `check` passes
  // on its definition as stored under the row's lock; the new version, or
  // none when the workflow is gone. check's error is returned, nothing
  // written.
  using DefinitionCheck =
      std::function<Status(const std::vector<WorkflowNode>&, const std::vector<WorkflowEdge>&)>;
  Result<std::optional<int64_t>> Publish(const ctx::Context& ctx, uint64_t id, const DefinitionCheck& check);
  // Whole-row write of a run this writer holds (tests; never inserts).
  Status UpdateInstance(const ctx::Context& ctx, WorkflowInstance& i);
  // Saves the run's state only while it is still in status `from`; false
  // when another request moved it first.
  Result<bool> UpdateInstanceIf(const ctx::Context& ctx, WorkflowInstance& i, const std::string& from);
  // The output and executed nodes of a run that ended elsewhere while this
  // process's step ran, only while it still has the status `status` (never
  // "running"); false when it moved on.
  Result<bool> RecordClosedRunOutput(const ctx::Context& ctx, uint64_t id, const std::string& status,
                                     const std::string& output, const std::string& executed_nodes);
  // Claims the action step `node_id` of a running run, on `s` (the
  // transaction that stores the action's run): false when the run is no
  // longer "running" (a cancel came first). A cancel is refused from then
  // until UpdateInstanceIf records where the run paused or ended.
  Result<bool> ClaimStep(const ctx::Context& ctx, const db::Session& s, uint64_t instance_id,
                         const std::string& node_id);
  // Stores a new task of a run in the transaction that finds the run still
  // "running"; false (nothing stored) when it is not.
  Result<bool> CreateTaskIfRunning(const ctx::Context& ctx, TaskInstance& t);
  // Cancels a running run between steps and skips its open tasks, in one
  // transaction; false when the run is not running or a step of it is
  // under way.
  Result<bool> CancelIfIdle(const ctx::Context& ctx, uint64_t instance_id, Time at);
  // Runs still "running" and unchanged since `before`, with none of their
  // tasks open: a process that stopped while advancing them left them.
  Result<std::vector<WorkflowInstance>> ListStrandedInstances(const ctx::Context& ctx, Time before);
  // Those of the runs that `gone` matches (Registry::GoneOwners on owner
  // and updated_at).
  Result<std::vector<WorkflowInstance>> ListStrandedInstances(const ctx::Context& ctx, const instance::Filter& gone);
  Status MarkNotificationRead(const ctx::Context& ctx, uint64_t id);
  Status MarkAllNotificationsRead(const ctx::Context& ctx, const std::string& user_id);
  // Closes an open task with a decision; false when it is no longer open
  // (or, with `assignee`, no longer assigned to that user).
  // With `run_owner`, the task's run takes that owner in the same
  // transaction: the process that goes on with the run.
  Result<bool> CloseTaskIfOpen(const ctx::Context& ctx, uint64_t id, const std::string& status,
                               const std::string& comment, Time at, const std::string& output,
                               const std::optional<std::string>& assignee = std::nullopt,
                               const std::optional<std::string>& run_owner = std::nullopt);
  // Gives an open task another assignee; false when it is no longer open.
  Result<bool> ReassignTaskIfOpen(const ctx::Context& ctx, uint64_t id, const std::string& assignee);

 private:
  db::Database db_;
};

}  // namespace vantri::caldrin::workflow
