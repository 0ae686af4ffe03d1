// Workflows, their runs and tasks, comments and notifications. The caller
// is always the authenticated user; definitions are changed by their owner
// or an administrator, runs cancelled by their starter, an assignee of one
// of their tasks or an administrator; the service checks the rest.
#include <optional>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/workflow/service.h"

namespace vantri::caldrin::server {

namespace {

// Starting from an array makes an empty list come out as [] and not as null.
Json listJson(const auto& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(workflow::ToJson(r));
  return out;
}

// The text member `key` of a decoded body ("" when absent or null).
Result<std::string> textMember(const Json& body, const char* key) {
  if (!body.is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: want an object"));
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  // A value of another type is refused by name and not converted: a number under "comment" gives
  // "invalid JSON body: comment: want a string".
  if (!it->is_string())
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + std::string(key) + ": want a string"));
  return it->get<std::string>();
}

// A reader's failure inside a body as the decoder's refusal.
Error asBodyError(const Error& err) {
  // The detail is preferred where the error carries one; any other error falls back to its general
  // text behind the same prefix.
  auto q = ierr::AsQuendel(err);
  return ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(err)));
}

// Turns requests into calls of the workflow service. Each method leaves right after errorResponse,
// so a request gets one answer and no later step runs on a failed result. User ids come from
// currentUserID and are passed beside the decoded request. The methods share no changing state of
// their own, only the pointers and the checker set at construction.
class workflowHandler {
 public:
  workflowHandler(std::shared_ptr<workflow::WorkflowService> svc, std::shared_ptr<workflow::ActionRunner> runner,
                  WorkflowAdminChecker admin_check)
      : svc_(std::move(svc)), runner_(std::move(runner)), admin_check_(std::move(admin_check)) {}

  void listWorkflows(http::Context& c) {
    auto list = svc_->ListWorkflows(c);
    if (!list) return errorResponse(c, list.error());
    okResponse(c, listJson(*list));
  }

  void createWorkflow(http::Context& c) {
    auto req = definitionBody(c);
    if (!req) return errorResponse(c, req.error());
    // The creator is passed as a separate argument, taken from the session and not from the
    // definition in the body.
    auto id = svc_->CreateWorkflow(c, *req, currentUserID(c));
    if (!id) return errorResponse(c, id.error());
    okResponse(c, Json{{"id", *id}}, 201);
  }

  void getWorkflow(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    auto detail = svc_->GetWorkflow(c, *id);
    if (!detail) return errorResponse(c, detail.error());
    okResponse(c, workflow::ToJson(*detail));
  }

  void updateWorkflow(http::Context& c) {
    // Ownership is settled before the body is read, so a caller without the right gets the refusal
    // and not a report on the body. The helper has then already answered, hence the bare return.
    auto id = ownedWorkflow(c);
    if (!id) return;
    auto req = definitionBody(c);
    if (!req) return errorResponse(c, req.error());
    if (auto st = svc_->UpdateWorkflow(c, *id, *req); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"id", *id}});
  }

  void deleteWorkflow(http::Context& c) {
    auto id = ownedWorkflow(c);
    if (!id) return;
    if (auto st = svc_->DeleteWorkflow(c, *id); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"deleted", true}, {"id", *id}});
  }

  void validateWorkflow(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    // Problems in the definition are a normal answer with "valid" false and the list of them; only
    // a check that could not be carried out goes to errorResponse.
    auto problems = svc_->ValidateWorkflow(c, *id);
    if (!problems) return errorResponse(c, problems.error());
    Json errors = Json::array();
    for (const auto& p : *problems) errors.push_back(p);
    okResponse(c, Json{{"valid", problems->empty()}, {"errors", std::move(errors)}});
  }

  void publishWorkflow(http::Context& c) {
    auto id = ownedWorkflow(c);
    if (!id) return;
    auto version = svc_->PublishWorkflow(c, *id);
    if (!version) return errorResponse(c, version.error());
    // The version is the one the service returned, while "active" is written here and not read
    // back.
    okResponse(c, Json{{"id", *id}, {"version", *version}, {"status", "active"}});
  }

  // The body is optional; its trigger_type is read and not used (a run
  // started here is always "manual", by the caller).
  void startWorkflow(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    // The input stays null for a blank body, an absent "input" and an explicit null alike. A body
    // of {"input": {"n": 1}} passes {"n": 1} on.
    Json input = nullptr;
    if (!text::TrimSpace(c.Body()).empty()) {
      auto body = decodeJSON(c);
      if (!body) return errorResponse(c, body.error());
      if (!body->is_object()) return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: want an object"));
      // Only the type is checked: a number here is refused although a text value would go unused.
      if (auto trigger = textMember(*body, "trigger_type"); !trigger) return errorResponse(c, trigger.error());
      if (auto it = body->find("input"); it != body->end() && !it->is_null()) {
        if (!it->is_object())
          return errorResponse(c, ierr::NewInvalidRequestError("invalid JSON body: input: want an object"));
        input = *it;
      }
    }
    auto started = svc_->StartWorkflow(c, *id, input, currentUserID(c));
    // The error is looked at first, so a start that yields both an error and an instance is
    // answered as a failure. The next check guards the dereference below.
    if (started.Err) return errorResponse(c, started.Err);
    if (!started.Instance) return errorResponse(c, ierr::New(ierr::ErrInternalServer, "工作流实例未创建"));
    okResponse(c, workflow::ToJson(*started.Instance));
  }

  void listInstances(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    auto list = svc_->ListInstances(c, *id);
    if (!list) return errorResponse(c, list.error());
    // Administrators get the list as it is, which spares them the lookup for each run below.
    if (requireWorkflowAdmin(c)) return okResponse(c, listJson(*list));
    // Others see the runs they started or hold a task of.
    Json out = Json::array();
    for (const auto& inst : *list) {
      // Taking part depends on the run's tasks, which the listed record is not used for, so each
      // run is loaded in detail. If one load fails the whole listing fails, and no run is silently
      // left out.
      auto detail = svc_->GetInstance(c, inst.ID);
      if (!detail) return errorResponse(c, detail.error());
      if (workflow::WorkflowService::TakesPart(*detail, currentUserID(c))) out.push_back(workflow::ToJson(inst));
    }
    okResponse(c, out);
  }

  // A run and its tasks as a read answers them: to its starter, its
  // assignees and administrators; to anyone else as a missing one.
  Result<workflow::InstanceDetail> visibleInstance(http::Context& c, uint64_t id) {
    VT_TRY(auto detail, svc_->GetInstance(c, id));
    // The administrator check comes second, so it is made only for callers who take no part in the
    // run.
    if (!workflow::WorkflowService::TakesPart(detail, currentUserID(c)) && !requireWorkflowAdmin(c))
      return Fail(ierr::New(ierr::ErrNotFound, "工作流实例 " + std::to_string(id) + " 不存在"));
    return detail;
  }

  // The run is found by its own id; the workflow segment is not consulted.
  void getInstance(http::Context& c) {
    auto id = parseUintParam(c, "instanceId");
    if (!id) return errorResponse(c, id.error());
    auto detail = visibleInstance(c, *id);
    if (!detail) return errorResponse(c, detail.error());
    okResponse(c, workflow::ToJson(*detail));
  }

  void cancelInstance(http::Context& c) {
    auto id = parseUintParam(c, "instanceId");
    if (!id) return errorResponse(c, id.error());
    auto detail = svc_->GetInstance(c, *id);
    if (!detail) return errorResponse(c, detail.error());
    const std::string caller = currentUserID(c);
    // Empty ids are excluded on both sides of the rule, so a run without a recorded starter, or a
    // task without an assignee, does not match a caller whose id is empty.
    bool allowed = !detail->instance.TriggerUser.empty() && detail->instance.TriggerUser == caller;
    // One matching task is enough: with tasks assigned to "a", nobody and "b", the caller "b" may
    // cancel.
    for (const auto& t : detail->tasks) allowed = allowed || (!t.AssigneeID.empty() && t.AssigneeID == caller);
    if (!allowed && !requireWorkflowAdmin(c))
      return errorResponse(c, ierr::New(ierr::ErrAuthorization, "仅实例发起人、任务被分配人或 admin 可取消实例"));
    if (auto st = svc_->CancelInstance(c, *id); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"id", *id}, {"status", "cancelled"}});
  }

  void myTasks(http::Context& c) {
    auto list = svc_->MyTasks(c, currentUserID(c));
    if (!list) return errorResponse(c, list.error());
    okResponse(c, listJson(*list));
  }

  void getTask(http::Context& c) {
    auto id = parseUintParam(c, "taskId");
    if (!id) return errorResponse(c, id.error());
    auto task = svc_->GetTask(c, *id);
    if (!task) return errorResponse(c, task.error());
    // The assignee needs no look at the run. For others the run's visibility decides, and whatever
    // error that lookup gives becomes "not found" for the task, so the answer names the task asked
    // for and not its run.
    if (task->AssigneeID != currentUserID(c))
      if (auto run = visibleInstance(c, task->WorkflowInstanceID); !run)
        return errorResponse(c, ierr::New(ierr::ErrNotFound, "任务 " + std::to_string(*id) + " 不存在"));
    okResponse(c, workflow::ToJson(*task));
  }

  void approveTask(http::Context& c) { decideTask(c, true); }
  void rejectTask(http::Context& c) { decideTask(c, false); }

  void reassignTask(http::Context& c) {
    auto id = parseUintParam(c, "taskId");
    if (!id) return errorResponse(c, id.error());
    auto body = decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto assignee = textMember(*body, "new_assignee_id");
    if (!assignee) return errorResponse(c, assignee.error());
    const std::string caller = currentUserID(c);
    // The administrator check is passed on as a flag and refuses nothing here; the service decides
    // with it. An absent "new_assignee_id" reaches the service as an empty string.
    if (auto st = svc_->ReassignTask(c, *id, caller, *assignee, requireWorkflowAdmin(c)); !st)
      return errorResponse(c, st.error());
    okResponse(c, Json{{"id", *id}, {"assignee_id", *assignee}});
  }

  void listComments(http::Context& c) {
    const std::string type = c.Query("target_type"), target = c.Query("target_id");
    // An empty parameter is treated like an absent one, and the service is not asked.
    if (type.empty() || target.empty())
      return errorResponse(c, ierr::NewInvalidRequestError("target_type 与 target_id 为必填 query 参数"));
    auto list = svc_->ListComments(c, type, target);
    if (!list) return errorResponse(c, list.error());
    okResponse(c, listJson(*list));
  }

  void createComment(http::Context& c) {
    auto body = decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto req = workflow::CommentRequestFromJson(*body);
    // The reader's error is rewritten so that a wrong field and a wrong body look alike to the
    // client.
    if (!req) return errorResponse(c, asBodyError(req.error()));
    auto id = svc_->CreateComment(c, *req, currentUserID(c));
    if (!id) return errorResponse(c, id.error());
    okResponse(c, Json{{"id", *id}}, 201);
  }

  void deleteComment(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    // The service gets the caller's id but no administrator flag, unlike when a task is
    // reassigned.
    if (auto st = svc_->DeleteComment(c, *id, currentUserID(c)); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"deleted", true}, {"id", *id}});
  }

  void listNotifications(http::Context& c) {
    auto list = svc_->ListNotifications(c, currentUserID(c));
    if (!list) return errorResponse(c, list.error());
    okResponse(c, listJson(*list));
  }

  void markAllRead(http::Context& c) {
    // The service reports only success or failure, so the answer carries no count of the
    // notifications marked.
    if (auto st = svc_->MarkAllNotificationsRead(c, currentUserID(c)); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"marked", true}});
  }

  void markRead(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) return errorResponse(c, id.error());
    // The user id comes before the notification id here, the reverse of DeleteComment, which takes
    // the record's id first.
    if (auto st = svc_->MarkNotificationRead(c, currentUserID(c), *id); !st) return errorResponse(c, st.error());
    okResponse(c, Json{{"id", *id}, {"is_read", true}});
  }

 private:
  bool requireWorkflowAdmin(const http::Context& c) const {
    // With no checker set nobody is an administrator, and the rules for owners, starters and
    // assignees alone apply.
    return admin_check_ && admin_check_(c, currentUserID(c));
  }

  // The path's workflow when the caller owns it or is an administrator;
  // otherwise the refusal is written and nothing returned.
  std::optional<uint64_t> ownedWorkflow(http::Context& c) {
    auto id = parseUintParam(c, "id");
    if (!id) {
      errorResponse(c, id.error());
      return std::nullopt;
    }
    auto detail = svc_->GetWorkflow(c, *id);
    if (!detail) {
      errorResponse(c, detail.error());
      return std::nullopt;
    }
    const std::string& owner = detail->workflow.OwnerID;
    // A workflow without an owner belongs to nobody, so only an administrator passes. The empty
    // test keeps it from matching a caller whose id is empty too.
    if ((owner.empty() || owner != currentUserID(c)) && !requireWorkflowAdmin(c)) {
      errorResponse(c, ierr::New(ierr::ErrAuthorization, "仅工作流 owner 或 admin 可执行该操作"));
      return std::nullopt;
    }
    return *id;
  }

  Result<workflow::CreateWorkflowRequest> definitionBody(const http::Context& c) {
    // A body that cannot be decoded returns its error unchanged; only errors from reading the
    // decoded members are reworded below.
    VT_TRY(auto body, decodeJSON(c));
    auto req = workflow::WorkflowRequestFromJson(body);
    if (!req) return Fail(asBodyError(req.error()));
    return std::move(*req);
  }

  // Approval and rejection differ only in the service call and the status reported. The body is
  // decoded in both cases, and {} is enough, since the comment is then empty.
  void decideTask(http::Context& c, bool approve) {
    auto id = parseUintParam(c, "taskId");
    if (!id) return errorResponse(c, id.error());
    auto body = decodeJSON(c);
    if (!body) return errorResponse(c, body.error());
    auto comment = textMember(*body, "comment");
    if (!comment) return errorResponse(c, comment.error());
    const std::string caller = currentUserID(c);
    auto st = approve ? svc_->ApproveTask(c, *id, caller, *comment) : svc_->RejectTask(c, *id, caller, *comment);
    if (!st) return errorResponse(c, st.error());
    // The status follows from the approve flag once the service has succeeded; the task is not
    // read again.
    okResponse(c, Json{{"id", *id}, {"status", approve ? "completed" : "rejected"}});
  }

  std::shared_ptr<workflow::WorkflowService> svc_;
  std::shared_ptr<workflow::ActionRunner> runner_;  // held for the automatic nodes; no route uses it
  WorkflowAdminChecker admin_check_;
};

}  // namespace

void RegisterWorkflowRoutes(http::RouterGroup& g, std::shared_ptr<workflow::WorkflowService> svc,
                            std::shared_ptr<workflow::ActionRunner> runner,
                            std::vector<WorkflowAdminChecker> admin_checks) {
  auto h = std::make_shared<workflowHandler>(std::move(svc), std::move(runner),
                                             admin_checks.empty() ? WorkflowAdminChecker() : admin_checks.front());
  // Each route's function holds the handler by shared pointer, so the one handler lives as long as
  // a route refers to it.
  auto bind = [h](void (workflowHandler::*m)(http::Context&)) {
    return [h, m](http::Context& c) { ((*h).*m)(c); };
  };
  g.GET("/workflows", bind(&workflowHandler::listWorkflows));
  g.POST("/workflows", bind(&workflowHandler::createWorkflow));
  g.GET("/workflows/:id", bind(&workflowHandler::getWorkflow));
  g.PUT("/workflows/:id", bind(&workflowHandler::updateWorkflow));
  g.DELETE("/workflows/:id", bind(&workflowHandler::deleteWorkflow));
  g.POST("/workflows/:id/validate", bind(&workflowHandler::validateWorkflow));
  g.POST("/workflows/:id/publish", bind(&workflowHandler::publishWorkflow));
  // Starting is marked Blocking like the two decisions below, which also set a run in motion.
  g.POST("/workflows/:id/start", bind(&workflowHandler::startWorkflow)).Blocking();
  g.GET("/workflows/:id/instances", bind(&workflowHandler::listInstances));
  g.GET("/workflows/:id/instances/:instanceId", bind(&workflowHandler::getInstance));
  g.POST("/workflows/:id/instances/:instanceId/cancel", bind(&workflowHandler::cancelInstance));
  // "my" has to win over the ":taskId" pattern of the next route, whose handler would try to read
  // it as a number.
  g.GET("/tasks/my", bind(&workflowHandler::myTasks));
  g.GET("/tasks/:taskId", bind(&workflowHandler::getTask));
  // A decision resumes the run, whose automatic nodes write to the sources.
  g.POST("/tasks/:taskId/approve", bind(&workflowHandler::approveTask)).Blocking();
  g.POST("/tasks/:taskId/reject", bind(&workflowHandler::rejectTask)).Blocking();
  g.POST("/tasks/:taskId/reassign", bind(&workflowHandler::reassignTask));
  g.GET("/comments", bind(&workflowHandler::listComments));
  g.POST("/comments", bind(&workflowHandler::createComment));
  g.DELETE("/comments/:id", bind(&workflowHandler::deleteComment));
  g.GET("/notifications", bind(&workflowHandler::listNotifications));
  // This path has one element fewer than the route for a single notification, so "read-all" is not
  // mistaken for an id.
  g.POST("/notifications/read-all", bind(&workflowHandler::markAllRead));
  g.POST("/notifications/:id/read", bind(&workflowHandler::markRead));
}

}  // namespace vantri::caldrin::server
