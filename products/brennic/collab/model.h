// Collaboration records: projects, members, tasks, comments, activities,
// notifications and shared views; their tables, value sets, the task
// workflow and the errors of the domain.
//
//   VT_CHECK(collab::AutoMigrate(c, db));
//   if (!TransitionAllowed(task.Status, "done")) return Fail(ErrInvalidTransition);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::collab {

using envelope::JSON;
using envelope::ToJSON;

struct Project {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string Status = "active";
  std::string OwnerID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ProjectMember {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string UserID{};
  std::string Role = "viewer";
  Time CreatedAt{};
  std::string Username{};  // not stored; filled from users when listed
};

struct Task {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Title{};
  std::string Description{};
  std::string Status = "todo";
  std::string Priority = "medium";
  std::string AssigneeID{};
  std::string RelatedEntityIDs = "[]";  // JSON array text
  std::optional<Time> DueDate{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Comment {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string TargetType{};
  std::string TargetID{};
  std::optional<uint64_t> ParentID{};
  std::string Content{};
  std::string Mentions = "[]";  // JSON array text of user ids
  std::string AuthorID{};
  Time CreatedAt{};
};

struct Activity {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string UserID{};
  std::string Action{};
  std::string TargetType{};
  std::string TargetID{};
  std::string Summary{};
  JSON Details{};
  Time CreatedAt{};
};

struct Notification {
  uint64_t ID = 0;
  std::string UserID{};
  std::string Type{};
  std::string Title{};
  std::string Content{};
  bool IsRead = false;
  Time CreatedAt{};
};

struct SharedView {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string ViewType{};
  JSON State{};
  std::string CreatedBy{};
  Time CreatedAt{};
};

const db::Table<Project>& DescribeTable(const Project*);
const db::Table<ProjectMember>& DescribeTable(const ProjectMember*);
const db::Table<Task>& DescribeTable(const Task*);
const db::Table<Comment>& DescribeTable(const Comment*);
const db::Table<Activity>& DescribeTable(const Activity*);
const db::Table<Notification>& DescribeTable(const Notification*);
const db::Table<SharedView>& DescribeTable(const SharedView*);

// Columns in table order; documents embedded (null when empty); a member's
// username after user_id when known.
Json ToJson(const Project& r);
Json ToJson(const ProjectMember& r);
Json ToJson(const Task& r);
Json ToJson(const Comment& r);
Json ToJson(const Activity& r);
Json ToJson(const Notification& r);
Json ToJson(const SharedView& r);

// Creates or updates the seven tables, projects first.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// ---- value sets and workflow

bool IsValidProjectStatus(std::string_view s);
bool IsValidRole(std::string_view r);
bool IsValidTaskStatus(std::string_view s);
bool IsValidPriority(std::string_view p);
bool IsValidCommentTarget(std::string_view t);
// todo → in_progress → review → done, with in_progress → todo and
// review → in_progress; done is final.
bool TransitionAllowed(std::string_view from, std::string_view to);
// "待办", "进行中", "审核中", "已完成"; the status itself otherwise.
std::string StatusLabel(std::string_view status);

// A JSON array of the texts; "[]" when absent.
std::string jsonStringArray(const std::optional<std::vector<std::string>>& items);
// At most 80 code points; longer texts cut there and "…" appended.
std::string truncate(std::string_view s);

// ---- errors

inline const ierr::QErr ErrProjectNotFound =
    ierr::detail::Predefined("BRENNIC_COLLAB_PROJECT_NOT_FOUND", 404, "协作项目不存在");
inline const ierr::QErr ErrTaskNotFound = ierr::detail::Predefined("BRENNIC_COLLAB_TASK_NOT_FOUND", 404, "协作任务不存在");
inline const ierr::QErr ErrCommentNotFound = ierr::detail::Predefined("BRENNIC_COLLAB_COMMENT_NOT_FOUND", 404, "评论不存在");
inline const ierr::QErr ErrMemberNotFound = ierr::detail::Predefined("BRENNIC_COLLAB_MEMBER_NOT_FOUND", 404, "项目成员不存在");
inline const ierr::QErr ErrForbidden = ierr::detail::Predefined("BRENNIC_COLLAB_FORBIDDEN", 403, "无权执行该操作");
inline const ierr::QErr ErrInvalidTransition = ierr::detail::Predefined(
    "BRENNIC_COLLAB_INVALID_TRANSITION", 409, "任务状态流转非法（todo→in_progress→review→done）");
inline const ierr::QErr ErrSharedViewNotFound =
    ierr::detail::Predefined("BRENNIC_COLLAB_SHARED_VIEW_NOT_FOUND", 404, "共享视图不存在");
inline const ierr::QErr ErrNotificationNotFound =
    ierr::detail::Predefined("BRENNIC_COLLAB_NOTIFICATION_NOT_FOUND", 404, "通知不存在");

}  // namespace vantri::brennic::collab
