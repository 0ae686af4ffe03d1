/*
 * Maps the collaboration records to database tables and JSON, and holds the checks on their fixed
 * words. The DescribeTable overloads give each record its column names, sizes, indexes and JSON
 * keys; migration goes through the record types, and the ToJson overloads start from the columns
 * and then adjust only what a plain column cannot express. Status, role and priority are stored as
 * short strings, so the predicates further down are the place where their allowed values are
 * spelled out. The functions keep no state apart from the table descriptions, which are built
 * once.
 */
#include "products/brennic/collab/model.h"

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::collab {

namespace {

// All seven tables take their id column from here, so a change reaches every one of them.
db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// Used by the five tables whose rows belong to a project. Projects themselves and notifications do
// not use it: a notification belongs to a user.
db::ColumnOptions ProjectRef() { return {.not_null = true, .indexed = true, .json = "project_id"}; }
// Set at insert only, unlike the updated_at columns of projects and tasks, which are set at each
// write.
db::ColumnOptions Created() { return {.set_at_insert = true, .json = "created_at"}; }

}  // namespace

// The pointer is unnamed and never read; its type alone picks the overload, so a null pointer of
// the right type is enough.
const db::Table<Project>& DescribeTable(const Project*) {
  using T = Project;
  // A function-local static is built on the first call, once even when threads race, and the
  // returned reference stays valid afterwards. The default is SQL text and so carries its own
  // quotes, 'active' inside the C++ string; it repeats the initial Status in the struct, and the
  // two should change together.
  static const auto t =
      db::Table<T>("brennic_projects")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .indexed = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'active'", .indexed = true, .json = "status"})
          .Column("owner_id", &T::OwnerID, {.size = 64, .indexed = true, .json = "owner_id"})
          .Column("created_at", &T::CreatedAt, Created())
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<ProjectMember>& DescribeTable(const ProjectMember*) {
  using T = ProjectMember;
  // Username has no column, because it is not stored; ToJson adds it. The index covers the pair
  // with project_id first.
  static const auto t =
      db::Table<T>("brennic_project_members")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, ProjectRef())
          .Column("user_id", &T::UserID, {.size = 64, .not_null = true, .indexed = true, .json = "user_id"})
          .Column("role", &T::Role, {.size = 16, .not_null = true, .default_value = "'viewer'", .json = "role"})
          .Column("created_at", &T::CreatedAt, Created())
          .Index("idx_project_user", {"project_id", "user_id"}, true);
  return t;
}

const db::Table<Task>& DescribeTable(const Task*) {
  using T = Task;
  static const auto t =
      db::Table<T>("brennic_tasks")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, ProjectRef())
          .Column("title", &T::Title, {.size = 256, .not_null = true, .json = "title"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'todo'", .indexed = true, .json = "status"})
          .Column("priority", &T::Priority,
                  {.size = 16, .not_null = true, .default_value = "'medium'", .json = "priority"})
          .Column("assignee_id", &T::AssigneeID, {.size = 64, .indexed = true, .json = "assignee_id"})
          .Column("related_entity_ids", &T::RelatedEntityIDs, {.type = "text", .json = "related_entity_ids"})
          .Column("due_date", &T::DueDate, {.json = "due_date"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, Created())
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<Comment>& DescribeTable(const Comment*) {
  using T = Comment;
  // parent_id stays nullable for a comment that answers no other. target_id is text, not a number.
  static const auto t =
      db::Table<T>("brennic_comments")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, ProjectRef())
          .Column("target_type", &T::TargetType, {.size = 24, .not_null = true, .indexed = true, .json = "target_type"})
          .Column("target_id", &T::TargetID, {.size = 64, .indexed = true, .json = "target_id"})
          .Column("parent_id", &T::ParentID, {.json = "parent_id"})
          .Column("content", &T::Content, {.type = "text", .not_null = true, .json = "content"})
          .Column("mentions", &T::Mentions, {.type = "text", .json = "mentions"})
          .Column("author_id", &T::AuthorID, {.size = 64, .indexed = true, .json = "author_id"})
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

const db::Table<Activity>& DescribeTable(const Activity*) {
  using T = Activity;
  // Details is a document kept in a text column; ToJson turns it back into embedded JSON.
  static const auto t =
      db::Table<T>("brennic_activities")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, ProjectRef())
          .Column("user_id", &T::UserID, {.size = 64, .indexed = true, .json = "user_id"})
          .Column("action", &T::Action, {.size = 32, .not_null = true, .json = "action"})
          .Column("target_type", &T::TargetType, {.size = 24, .json = "target_type"})
          .Column("target_id", &T::TargetID, {.size = 64, .json = "target_id"})
          .Column("summary", &T::Summary, {.type = "text", .json = "summary"})
          .Column("details", &T::Details, {.type = "text", .json = "details"})
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

const db::Table<Notification>& DescribeTable(const Notification*) {
  using T = Notification;
  // is_read is indexed next to user_id, each on its own; its default is the unquoted SQL word
  // false.
  static const auto t =
      db::Table<T>("brennic_notifications")
          .Column("id", &T::ID, Key())
          .Column("user_id", &T::UserID, {.size = 64, .not_null = true, .indexed = true, .json = "user_id"})
          .Column("type", &T::Type, {.size = 32, .not_null = true, .json = "type"})
          .Column("title", &T::Title, {.size = 256, .not_null = true, .json = "title"})
          .Column("content", &T::Content, {.type = "text", .json = "content"})
          .Column("is_read", &T::IsRead,
                  {.not_null = true, .default_value = "false", .indexed = true, .json = "is_read"})
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

const db::Table<SharedView>& DescribeTable(const SharedView*) {
  using T = SharedView;
  // There is no updated_at here, so a row records only when the view was created.
  static const auto t =
      db::Table<T>("brennic_shared_views")
          .Column("id", &T::ID, Key())
          .Column("project_id", &T::ProjectID, ProjectRef())
          .Column("name", &T::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("view_type", &T::ViewType, {.size = 24, .not_null = true, .json = "view_type"})
          .Column("state", &T::State, {.type = "text", .json = "state"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, Created());
  return t;
}

Json ToJson(const Project& r) { return model::ColumnsToJson(r); }

// An empty username leaves the key out altogether instead of sending an empty string.
Json ToJson(const ProjectMember& r) {
  Json out = model::ColumnsToJson(r);
  if (!r.Username.empty()) model::detail::InsertAfter(out, "user_id", "username", r.Username);
  return out;
}

// RelatedEntityIDs, like Mentions in a comment, is a plain string holding array text, and no step
// here turns it into an array.
Json ToJson(const Task& r) { return model::ColumnsToJson(r); }
Json ToJson(const Comment& r) { return model::ColumnsToJson(r); }

Json ToJson(const Activity& r) {
  Json out = model::ColumnsToJson(r);
  // The key already exists from the columns, so the assignment replaces its value with the parsed
  // document and keeps its place in the order.
  out["details"] = r.Details.Document();
  return out;
}

Json ToJson(const Notification& r) { return model::ColumnsToJson(r); }

Json ToJson(const SharedView& r) {
  Json out = model::ColumnsToJson(r);
  // Same replacement as for an activity's details.
  out["state"] = r.State.Document();
  return out;
}

// Runs table by table and returns the first error, so the tables after a failing one are not
// attempted. No transaction is opened here.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<Project>(c, db));
  VT_CHECK(db::Migrate<ProjectMember>(c, db));
  VT_CHECK(db::Migrate<Task>(c, db));
  VT_CHECK(db::Migrate<Comment>(c, db));
  VT_CHECK(db::Migrate<Activity>(c, db));
  VT_CHECK(db::Migrate<Notification>(c, db));
  return db::Migrate<SharedView>(c, db);
}

// These checks compare exactly: "Active" and the empty string are both rejected, so a caller with
// an optional value must handle its absence first.
bool IsValidProjectStatus(std::string_view s) { return s == "active" || s == "archived" || s == "closed"; }
bool IsValidRole(std::string_view r) { return r == "owner" || r == "editor" || r == "viewer"; }
// The same four words appear in TransitionAllowed and StatusLabel; a new status has to be added in
// all three.
bool IsValidTaskStatus(std::string_view s) { return s == "todo" || s == "in_progress" || s == "review" || s == "done"; }
bool IsValidPriority(std::string_view p) { return p == "low" || p == "medium" || p == "high"; }
bool IsValidCommentTarget(std::string_view t) {
  return t == "entity" || t == "relationship" || t == "alert" || t == "report" || t == "task";
}

bool TransitionAllowed(std::string_view from, std::string_view to) {
  if (from == "todo") return to == "in_progress";
  if (from == "in_progress") return to == "todo" || to == "review";
  if (from == "review") return to == "in_progress" || to == "done";
  return false;
}

std::string StatusLabel(std::string_view status) {
  if (status == "todo") return "待办";
  if (status == "in_progress") return "进行中";
  if (status == "review") return "审核中";
  if (status == "done") return "已完成";
  // An unknown status is shown as it is rather than as an empty label.
  return std::string(status);
}

std::string jsonStringArray(const std::optional<std::vector<std::string>>& items) {
  // An absent list and an empty one both give "[]", so the stored text does not tell them apart.
  if (!items) return "[]";
  try {
    return json::Write(Json(*items));
  } catch (const std::exception&) {
    // If writing throws, the whole list becomes "[]", which keeps the result valid JSON.
    return "[]";
  }
}

std::string truncate(std::string_view s) {
  constexpr size_t kMax = 80;
  // Counts code points, not bytes, so 80 Chinese characters (240 bytes in UTF-8) pass unchanged
  // and no character is cut in its middle. A text of 81 becomes its first 80 plus the ellipsis,
  // which is again 81 code points.
  if (text::CodePointCount(s) <= kMax) return std::string(s);
  return std::string(text::FirstCodePoints(s, kMax)) + "…";
}

}  // namespace vantri::brennic::collab
