// The collaboration service: projects and members, tasks and their
// workflow, comments with @mentions, the activity feed, notifications and
// shared views. Every change is stored with its activity row in one
// transaction; notifications and live pushes follow the commit.
//
//   auto svc = collab::NewCollabService(db, hub);
//   VT_TRY(uint64_t pid, svc->CreateProject(c, {.Name = "华辰案"}, user_id));
//   VT_TRY(uint64_t tid, svc->CreateTask(c, pid, user_id, {.Title = "核查账户", .AssigneeID = other}));
//   VT_CHECK(svc->TransitionTask(c, tid, user_id, "in_progress"));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "products/brennic/collab/model.h"
#include "products/brennic/collab/notifier.h"

namespace vantri::brennic::collab {

// ---- requests (an explicit null counts as absent)

struct CreateProjectRequest {
  std::string Name{};
  std::string Description{};
};
struct UpdateProjectRequest {
  std::optional<std::string> Name{}, Description{}, Status{};
};
struct AddMemberRequest {
  std::string UserID{};
  std::string Role{};
};
struct UpdateMemberRoleRequest {
  std::string Role{};
};
struct CreateTaskRequest {
  std::string Title{};
  std::string Description{};
  std::string Priority{};
  std::string AssigneeID{};
  std::optional<std::vector<std::string>> RelatedEntityIDs{};
  std::optional<Time> DueDate{};
};
struct UpdateTaskRequest {
  std::optional<std::string> Title{}, Description{}, Priority{}, AssigneeID{};
  std::optional<std::vector<std::string>> RelatedEntityIDs{};
  std::optional<Time> DueDate{};
};
struct TransitionTaskRequest {
  std::string To{};
};
struct AddCommentRequest {
  std::string TargetType{};
  std::string TargetID{};
  std::optional<uint64_t> ParentID{};
  std::string Content{};
};
struct CreateSharedViewRequest {
  std::string Name{};
  std::string ViewType{};
  Json State{};  // null: none
};

// Decoders of the JSON bodies; a member of the wrong type is 400
// "invalid JSON body: ...".
Result<CreateProjectRequest> CreateProjectRequestFromJson(const Json& body);
Result<UpdateProjectRequest> UpdateProjectRequestFromJson(const Json& body);
Result<AddMemberRequest> AddMemberRequestFromJson(const Json& body);
Result<UpdateMemberRoleRequest> UpdateMemberRoleRequestFromJson(const Json& body);
Result<CreateTaskRequest> CreateTaskRequestFromJson(const Json& body);
Result<UpdateTaskRequest> UpdateTaskRequestFromJson(const Json& body);
Result<TransitionTaskRequest> TransitionTaskRequestFromJson(const Json& body);
Result<AddCommentRequest> AddCommentRequestFromJson(const Json& body);
Result<CreateSharedViewRequest> CreateSharedViewRequestFromJson(const Json& body);

class CollabService {
 public:
  CollabService(db::Database db, std::shared_ptr<Notifier> notifier);

  // The hub, installed once at start-up before the first request.
  void SetNotifier(std::shared_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }

  // ---- projects
  Result<uint64_t> CreateProject(const ctx::Context& c, const CreateProjectRequest& req, const std::string& owner_id);
  Result<std::vector<Project>> ListProjects(const ctx::Context& c, const std::string& user_id);
  Result<Project> GetProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id);
  Status UpdateProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                       const UpdateProjectRequest& req);
  Status ArchiveProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id);

  // ---- members
  Status AddMember(const ctx::Context& c, uint64_t project_id, const std::string& acting_user,
                   const AddMemberRequest& req);
  Status RemoveMember(const ctx::Context& c, uint64_t project_id, const std::string& member_id,
                      const std::string& acting_user);
  Status UpdateMemberRole(const ctx::Context& c, uint64_t project_id, const std::string& member_id,
                          const std::string& acting_user, const std::string& role);
  Result<std::vector<ProjectMember>> ListMembers(const ctx::Context& c, uint64_t project_id,
                                                 const std::string& user_id);
  // The caller's role in the project; 403 for a non-member.
  Result<std::string> CanAccess(const ctx::Context& c, uint64_t project_id, const std::string& user_id);
  // A member in any role (the websocket subscription check); any failure,
  // and project 0, is false.
  bool IsMember(const ctx::Context& c, const std::string& user_id, uint64_t project_id);

  // ---- tasks
  Result<uint64_t> CreateTask(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                              const CreateTaskRequest& req);
  Result<Task> GetTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id);
  Result<std::vector<Task>> ListTasks(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                      const std::string& status, const std::string& assignee_id);
  Status UpdateTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id, const UpdateTaskRequest& req);
  Status DeleteTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id);
  Status TransitionTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id, const std::string& to);

  // ---- comments
  Result<uint64_t> AddComment(const ctx::Context& c, uint64_t project_id, const std::string& author_id,
                              const AddCommentRequest& req);
  Result<std::vector<Comment>> ListComments(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                            const std::string& target_type, const std::string& target_id);
  Status DeleteComment(const ctx::Context& c, uint64_t comment_id, const std::string& user_id);

  // ---- activities and notifications
  Result<std::vector<Activity>> ListActivities(const ctx::Context& c, uint64_t project_id,
                                               const std::string& user_id, int64_t limit);
  Result<std::vector<Notification>> ListNotifications(const ctx::Context& c, const std::string& user_id,
                                                      bool unread_only);
  Status MarkNotificationRead(const ctx::Context& c, const std::string& user_id, uint64_t notification_id);
  Status MarkAllRead(const ctx::Context& c, const std::string& user_id);

  // ---- shared views
  Result<uint64_t> CreateSharedView(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                    const CreateSharedViewRequest& req);
  Result<std::vector<SharedView>> ListSharedViews(const ctx::Context& c, uint64_t project_id,
                                                  const std::string& user_id);
  Result<SharedView> GetSharedView(const ctx::Context& c, uint64_t view_id, const std::string& user_id);
  Status DeleteSharedView(const ctx::Context& c, uint64_t view_id, const std::string& user_id);

  // ---- role checks (membership rows only)
  Result<std::string> requireMember(const ctx::Context& c, uint64_t project_id, const std::string& user_id);
  Result<std::string> requireWrite(const ctx::Context& c, uint64_t project_id, const std::string& user_id);
  Status requireOwner(const ctx::Context& c, uint64_t project_id, const std::string& user_id);
  Result<std::optional<Project>> getProject(const ctx::Context& c, uint64_t id);
  Result<std::optional<Task>> getTask(const ctx::Context& c, uint64_t id);
  Result<bool> userExists(const ctx::Context& c, const std::string& user_id);
  // The ids of the users named by @mentions who are members of the
  // project, in order of first mention; other names are dropped.
  Result<std::vector<std::string>> resolveMentions(const ctx::Context& c, uint64_t project_id,
                                                   const std::string& text);

 private:
  struct Pending;
  // fn runs in one transaction; what it queued is notified after the commit.
  Status change(const ctx::Context& c, const std::function<Status(db::Tx&, Pending&)>& fn);
  void publish(const ctx::Context& c, const Pending& p);
  // In a member change's transaction: the acting user is still an owner.
  Status ownerStill(const ctx::Context& c, db::Tx& tx, uint64_t project_id, const std::string& acting,
                    const std::string& member);

  db::Database db_;
  std::shared_ptr<Notifier> notifier_;
};

std::shared_ptr<CollabService> NewCollabService(db::Database db, std::shared_ptr<Notifier> notifier = {});

}  // namespace vantri::brennic::collab
