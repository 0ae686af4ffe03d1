// The workflow service: definitions (create, update, validate, publish,
// delete), runs that advance inside the request that starts them or
// approves one of their tasks, task decisions and reassignment, comments
// with @-mentions and per-user notifications.
//
// Every operation takes the caller's user id from the authenticated request
// (never from a body); the route layer decides who may call what.
//
//   auto svc = workflow::NewWorkflowService(db);
//   svc->SetActionRunner(runner);                      // else automatic nodes only simulate
//   VT_TRY(auto id, svc->CreateWorkflow(ctx, req, caller));
//   VT_TRY(auto inst, svc->StartWorkflow(ctx, id, input, caller));
//   VT_CHECK(svc->ApproveTask(ctx, task_id, caller, "ok"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/workflow/model.h"

namespace vantri::caldrin::workflow {

// The idempotency keys of the actions that workflow runs start begin with
// this; no caller's key may.
inline constexpr std::string_view kRunActionKeyPrefix = "wf-";

// Budgets of one run: the text its templates build in one call (the
// expression language's 16 MiB) and its stored variables (encoded); the
// definitions' own bounds are in validate.h.
inline constexpr size_t kMaxRunText = size_t{16} << 20;
inline constexpr size_t kMaxRunVariables = size_t{16} << 20;
// What a failed run keeps of its variables: beyond this an excerpt.
inline constexpr size_t kMaxStoredFailedOutput = size_t{1} << 20;

struct ActionRunRequest {
  std::string ActionName{};
  uint64_t ObjectTypeID = 0;
  Json Params = Json::object();
  std::string UserID{};
  std::string IdempotencyKey{};
  // Claims the step in the transaction that stores the action's run; an
  // error (the run was cancelled meanwhile) means the action is not run.
  std::function<Status(const ctx::Context&, const db::Session&)> Claim{};
};
struct ActionRunResult {
  std::string Status{};
  int64_t RowsAffected = 0;
  std::optional<Json> Result{};
};
// How automatic nodes run ontology actions.
class ActionRunner {
 public:
  virtual ~ActionRunner() = default;
  virtual vantri::Result<ActionRunResult> RunAction(const ctx::Context& ctx, const ActionRunRequest& req) = 0;
};

struct NodeInput {
  std::string ID{};
  std::string Key{};
  std::string Type{};
  std::string Label{};
  Json Config = nullptr;
};
struct EdgeInput {
  std::string SourceNodeID{};
  std::string TargetNodeID{};
  std::string Condition{};
};
struct CreateWorkflowRequest {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Category{};
  std::vector<NodeInput> Nodes{};
  std::vector<EdgeInput> Edges{};
};
using UpdateWorkflowRequest = CreateWorkflowRequest;  // Name is not read
// Reads the JSON body of a create or update request.
Result<CreateWorkflowRequest> WorkflowRequestFromJson(const Json& body);

struct CreateCommentRequest {
  std::string TargetType{};
  std::string TargetID{};
  std::string Content{};
  std::string ParentID{};
};
// Reads "target_type", "target_id", "content" and "parent_id".
Result<CreateCommentRequest> CommentRequestFromJson(const Json& body);

struct WorkflowDetail {
  Workflow workflow{};
  std::vector<WorkflowNode> nodes{};
  std::vector<WorkflowEdge> edges{};
};
Json ToJson(const WorkflowDetail& d);
struct InstanceDetail {
  WorkflowInstance instance{};
  std::vector<TaskInstance> tasks{};
};
Json ToJson(const InstanceDetail& d);

class WorkflowService {
 public:
  explicit WorkflowService(db::Database db) : db_(db), repo_(std::move(db)) {}
  void SetActionRunner(std::shared_ptr<ActionRunner> r) { runner_ = std::move(r); }
  WorkflowRepository& Repository() { return repo_; }

  Status ApproveTask(const ctx::Context& ctx, uint64_t task_id, const std::string& caller, const std::string& comment);
  Status CancelInstance(const ctx::Context& ctx, uint64_t instance_id);
  Result<uint64_t> CreateComment(const ctx::Context& ctx, const CreateCommentRequest& req, const std::string& caller);
  Result<uint64_t> CreateWorkflow(const ctx::Context& ctx, const CreateWorkflowRequest& req, const std::string& caller);
  Status DeleteComment(const ctx::Context& ctx, uint64_t id, const std::string& caller);
  Status DeleteWorkflow(const ctx::Context& ctx, uint64_t id);
  Result<InstanceDetail> GetInstance(const ctx::Context& ctx, uint64_t id);
  Result<TaskInstance> GetTask(const ctx::Context& ctx, uint64_t id);
  Result<WorkflowDetail> GetWorkflow(const ctx::Context& ctx, uint64_t id);
  Result<std::vector<Comment>> ListComments(const ctx::Context& ctx, const std::string& type, const std::string& id);
  Result<std::vector<WorkflowInstance>> ListInstances(const ctx::Context& ctx, uint64_t workflow_id);
  Result<std::vector<Notification>> ListNotifications(const ctx::Context& ctx, const std::string& caller);
  Result<std::vector<Workflow>> ListWorkflows(const ctx::Context& ctx);
  Status MarkAllNotificationsRead(const ctx::Context& ctx, const std::string& caller);
  Status MarkNotificationRead(const ctx::Context& ctx, const std::string& caller, uint64_t id);
  Result<std::vector<TaskInstance>> MyTasks(const ctx::Context& ctx, const std::string& caller);
  Result<int64_t> PublishWorkflow(const ctx::Context& ctx, uint64_t id);
  // caller_is_admin: the administrator status of the authenticated request
  // (the signed roles claim); the role tables are consulted as well.
  Status ReassignTask(const ctx::Context& ctx, uint64_t task_id, const std::string& caller,
                      const std::string& new_assignee, bool caller_is_admin = false);
  Status RejectTask(const ctx::Context& ctx, uint64_t task_id, const std::string& caller, const std::string& comment);
  // The new instance, also when the run failed (then with the error).
  struct StartOutcome {
    std::optional<WorkflowInstance> Instance;
    Error Err;
  };
  StartOutcome StartWorkflow(const ctx::Context& ctx, uint64_t workflow_id, const Json& input,
                             const std::string& caller);
  Status UpdateWorkflow(const ctx::Context& ctx, uint64_t id, const UpdateWorkflowRequest& req);
  Result<std::vector<std::string>> ValidateWorkflow(const ctx::Context& ctx, uint64_t id);

  // Administrator of the workflows: the role "admin" in the role tables
  // (never the user name alone).
  bool isWorkflowAdmin(const ctx::Context& ctx, const std::string& user_id);
  // Whether the user started the run or holds one of its tasks.
  static bool TakesPart(const InstanceDetail& d, const std::string& user_id);

  // At start, for runs an earlier process left "running" with no open task
  // (it stopped while advancing them): each is ended "failed" with the
  // reason, since its next step may have been half done. Returns how many.
  Result<size_t> EndStrandedRuns(const ctx::Context& ctx, Time before);
  // Only the runs `gone` matches (Registry::GoneOwners on owner and
  // updated_at): at every recovery pass.
  Result<size_t> EndStrandedRuns(const ctx::Context& ctx, const instance::Filter& gone);
  // The registry id that the runs this process starts or goes on with
  // record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

 private:
  friend class Engine;
  Result<Workflow> loadWorkflow(const ctx::Context& ctx, uint64_t id);
  Result<TaskInstance> loadTask(const ctx::Context& ctx, uint64_t id);
  Status resolveAssignees(const ctx::Context& ctx, std::vector<WorkflowNode>& nodes);
  struct definition {
    std::vector<WorkflowNode> nodes;
    std::vector<WorkflowEdge> edges;
  };
  // The nodes and edges of the inputs, checked; nothing stored.
  Result<definition> buildDefinition(const ctx::Context& ctx, const std::vector<NodeInput>& nodes,
                                     const std::vector<EdgeInput>& edges);
  Status closeTask(const ctx::Context& ctx, uint64_t task_id, const std::string& caller, const std::string& comment,
                   bool approve);
  // Handles what an engine run left: finish, fail or pause, each saved only
  // while the instance is still running.
  Status finishRun(const ctx::Context& ctx, class Engine& e, WorkflowInstance& inst, const Result<bool>& ran,
                   const char* prefix);
  // For a run ended elsewhere while this request's actions ran: their
  // outputs recorded on the ended run, and the caller's answer saying what
  // was done.
  Error recordActed(const ctx::Context& ctx, const WorkflowInstance& closed, const class Engine& e);
  void notify(const ctx::Context& ctx, Notification n);
  void notifyWorkflowEnded(const ctx::Context& ctx, const WorkflowInstance& inst);

  db::Database db_;
  WorkflowRepository repo_;
  std::string owner_;
  std::shared_ptr<ActionRunner> runner_;
};

std::shared_ptr<WorkflowService> NewWorkflowService(db::Database db);

}  // namespace vantri::caldrin::workflow
