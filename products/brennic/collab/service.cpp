/*
 * Applies the rules of collaboration projects: who may read or write, which input is accepted, and
 * what gets recorded and announced. Request parsers turn JSON bodies into typed requests; the
 * service methods then check the caller's role, validate, and write. Changes to project data go
 * through change(), which runs the writes and their activity rows in one transaction and calls
 * publish() once it has succeeded. Read marks on notifications skip that path and update the table
 * directly. The role is read from the membership table on each call, so a role change takes effect
 * on the next request.
 */
#include "products/brennic/collab/service.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::brennic::collab {

namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error forbidden(std::string detail) { return ierr::New(ErrForbidden, std::move(detail)); }

Error projectMissing(uint64_t id) { return ierr::New(ErrProjectNotFound, fmt::format("协作项目 {} 不存在", id)); }
Error taskMissing(uint64_t id) { return ierr::New(ErrTaskNotFound, fmt::format("协作任务 {} 不存在", id)); }
Error commentMissing(uint64_t id) { return ierr::New(ErrCommentNotFound, fmt::format("评论 {} 不存在", id)); }
Error viewMissing(uint64_t id) { return ierr::New(ErrSharedViewNotFound, fmt::format("共享视图 {} 不存在", id)); }
Error memberMissing() { return ierr::New(ErrMemberNotFound, "项目成员不存在"); }
Error roleInvalid(std::string_view role) {
  return validation("不支持的角色 " + text::Quote(role) + "（owner/editor/viewer）");
}

// Returns a string of its own, so the result may outlive the argument. Trimming is by Unicode
// space: a name made only of ideographic spaces (U+3000), easily typed with a Chinese input
// method, ends up empty and is refused by the callers' empty checks.
std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// ---- body members

Result<std::optional<std::vector<std::string>>> optTexts(const Json& body, const char* key) {
  // Tells "not given" from "given but empty": an absent or null member yields no value, [] yields
  // an empty vector, and ["a", 1] fails as a whole, because one element that is no string rejects
  // the list. UpdateTask depends on the difference: no value leaves the column alone, an empty
  // vector is written to it.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  auto bad = [&] {
    return ierr::New(ierr::ErrInvalidRequest,
                     std::string("invalid JSON body: json: cannot unmarshal ") + key + ": want []string");
  };
  if (!it->is_array()) return Fail(bad());
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(bad());
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Status wantBody(const Json& body) { return envelope::wantObject(body, "request"); }

// Signals a conditional write that lost a race; the caller reads again.
const Error& raced() {
  // A single static instance, since TransitionTask recognises the lost race by comparing its error
  // with this one. It is a signal inside that method and must not reach a client.
  static const Error e = NewError("collab: row changed concurrently");
  return e;
}

// Builds the row without storing it; Pending::Record does that. Null details become a default
// JSON() rather than a serialized null.
Activity activity(uint64_t project_id, const std::string& user_id, std::string action, std::string target_type,
                  std::string target_id, std::string summary, const Json& details = nullptr) {
  return Activity{.ProjectID = project_id,
                  .UserID = user_id,
                  .Action = std::move(action),
                  .TargetType = std::move(target_type),
                  .TargetID = std::move(target_id),
                  .Summary = std::move(summary),
                  .Details = details.is_null() ? JSON() : ToJSON(details)};
}

}  // namespace

// ---- requests

Result<CreateProjectRequest> CreateProjectRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  CreateProjectRequest r;
  VT_TRY(r.Name, envelope::textMember(body, "name"));
  VT_TRY(r.Description, envelope::textMember(body, "description"));
  return r;
}

// The fields are optionals, so that UpdateProject can tell a member the client left out from one
// it sent, and writes just the latter.
Result<UpdateProjectRequest> UpdateProjectRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  UpdateProjectRequest r;
  VT_CHECK(envelope::readText(body, "name", r.Name));
  VT_CHECK(envelope::readText(body, "description", r.Description));
  VT_CHECK(envelope::readText(body, "status", r.Status));
  return r;
}

Result<AddMemberRequest> AddMemberRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  AddMemberRequest r;
  VT_TRY(r.UserID, envelope::textMember(body, "user_id"));
  VT_TRY(r.Role, envelope::textMember(body, "role"));
  return r;
}

Result<UpdateMemberRoleRequest> UpdateMemberRoleRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  UpdateMemberRoleRequest r;
  VT_TRY(r.Role, envelope::textMember(body, "role"));
  return r;
}

// Checks shape only. Blank titles, the default priority and the assignee's membership are judged
// in CreateTask, where the project is known.
Result<CreateTaskRequest> CreateTaskRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  CreateTaskRequest r;
  VT_TRY(r.Title, envelope::textMember(body, "title"));
  VT_TRY(r.Description, envelope::textMember(body, "description"));
  VT_TRY(r.Priority, envelope::textMember(body, "priority"));
  VT_TRY(r.AssigneeID, envelope::textMember(body, "assignee_id"));
  VT_TRY(r.RelatedEntityIDs, optTexts(body, "related_entity_ids"));
  VT_CHECK(envelope::readTime(body, "due_date", r.DueDate));
  return r;
}

// Unlike creation, the text members are read into optionals: UpdateTask builds its column list
// from those that hold a value. Status has no place here; it moves through TransitionTask alone.
Result<UpdateTaskRequest> UpdateTaskRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  UpdateTaskRequest r;
  VT_CHECK(envelope::readText(body, "title", r.Title));
  VT_CHECK(envelope::readText(body, "description", r.Description));
  VT_CHECK(envelope::readText(body, "priority", r.Priority));
  VT_CHECK(envelope::readText(body, "assignee_id", r.AssigneeID));
  VT_TRY(r.RelatedEntityIDs, optTexts(body, "related_entity_ids"));
  VT_CHECK(envelope::readTime(body, "due_date", r.DueDate));
  return r;
}

Result<TransitionTaskRequest> TransitionTaskRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  TransitionTaskRequest r;
  VT_TRY(r.To, envelope::textMember(body, "to"));
  return r;
}

// The parent is read as an unsigned number and is optional, while the target's id is text.
Result<AddCommentRequest> AddCommentRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  AddCommentRequest r;
  VT_TRY(r.TargetType, envelope::textMember(body, "target_type"));
  VT_TRY(r.TargetID, envelope::textMember(body, "target_id"));
  VT_CHECK(envelope::readUint(body, "parent_id", r.ParentID));
  VT_TRY(r.Content, envelope::textMember(body, "content"));
  return r;
}

Result<CreateSharedViewRequest> CreateSharedViewRequestFromJson(const Json& body) {
  VT_CHECK(wantBody(body));
  CreateSharedViewRequest r;
  VT_TRY(r.Name, envelope::textMember(body, "name"));
  VT_TRY(r.ViewType, envelope::textMember(body, "view_type"));
  // The state is taken as any JSON value. Without the member r.State keeps its default, and
  // CreateSharedView stores a null state as an empty JSON().
  std::optional<Json> state;
  envelope::readAny(body, "state", state);
  if (state) r.State = std::move(*state);
  return r;
}

// ---- the service

// What a committed change announces: its activity rows (stored with it)
// and the notifications to create.
struct CollabService::Pending {
  // Held as plain values until the commit, then turned into Notification rows by publish().
  struct Note {
    std::string UserID, Type, Title, Content;
  };
  std::vector<Activity> activities;
  std::vector<Note> notes;
  // Filled by RemoveMember, so that publish() can tell the notifier about a departure before it
  // pushes anything else.
  std::vector<std::pair<uint64_t, std::string>> removed;  // project, user

  Status Record(const ctx::Context& c, db::Tx& tx, Activity a) {
    // Insert comes before the move into the list: it fills in the generated ID, so the copy pushed
    // later carries it. A failed insert returns the error to the caller's transaction function,
    // and the change fails with its activity.
    VT_CHECK(db::Insert(c, tx, a));
    activities.push_back(std::move(a));
    return {};
  }
  void Notify(std::string user_id, std::string type, std::string title, std::string content) {
    // An empty recipient is dropped here, which lets CreateTask pass the assignee of an unassigned
    // task without a test of its own.
    if (user_id.empty()) return;
    notes.push_back({std::move(user_id), std::move(type), std::move(title), std::move(content)});
  }
};

// The notifier may be null: publish() then still stores the notifications and merely pushes
// nothing.
CollabService::CollabService(db::Database db, std::shared_ptr<Notifier> notifier)
    : db_(std::move(db)), notifier_(std::move(notifier)) {}

std::shared_ptr<CollabService> NewCollabService(db::Database db, std::shared_ptr<Notifier> notifier) {
  return std::make_shared<CollabService>(std::move(db), std::move(notifier));
}

// The one way to write project data. fn does its writes through tx, not db_, and collects what is
// to be announced in Pending. If the transaction fails, VT_CHECK returns before publish() and
// Pending is dropped, so nobody hears of a change that did not happen. Announcing inside the
// transaction would break that.
Status CollabService::change(const ctx::Context& c, const std::function<Status(db::Tx&, Pending&)>& fn) {
  Pending p;
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) { return fn(tx, p); }));
  publish(c, p);
  return {};
}

// After the commit: each activity pushed to its project, then each
// notification stored and pushed to its recipient. Failures here do not
// undo the change.
void CollabService::publish(const ctx::Context& c, const Pending& p) {
  // A local shared_ptr keeps the notifier alive for the whole call.
  auto notifier = notifier_;
  // A removed member hears nothing after the commit, his removal included.
  if (notifier)
    for (const auto& [project, user] : p.removed) notifier->MemberRemoved(static_cast<int64_t>(project), user);
  if (notifier)
    for (const auto& a : p.activities) notifier->SendToProject(static_cast<int64_t>(a.ProjectID), "activity", ToJson(a));
  for (const auto& n : p.notes) {
    Notification rec{.UserID = n.UserID, .Type = n.Type, .Title = n.Title, .Content = n.Content};
    // Stored through db_, outside the finished transaction. If storing fails, the push is skipped
    // as well, so a client is not shown a notification that is missing from its list; the loop
    // goes on with the next recipient.
    if (!db::Insert(c, db_, rec)) continue;
    if (notifier) notifier->SendToUser(rec.UserID, "notification", ToJson(rec));
  }
}

// ---- role checks

Result<std::string> CollabService::requireMember(const ctx::Context& c, uint64_t project_id,
                                                 const std::string& user_id) {
  // The base of the role checks: looks up the membership row and hands back its role, so callers
  // can decide further without a second query. A failed read comes back as an error too, never as
  // a role.
  VT_TRY(auto m, db::First<ProjectMember>(c, db_, "project_id = ? AND user_id = ?", {project_id, user_id}));
  // Exactly equal: MySQL's collations ignore case and trailing blanks.
  if (!m || m->UserID != user_id) return Fail(forbidden("非项目成员，无权访问该项目"));
  // The role is returned as stored. requireWrite and requireOwner compare it exactly, so an
  // unknown value gives read access at most.
  return m->Role;
}

Result<std::string> CollabService::requireWrite(const ctx::Context& c, uint64_t project_id,
                                                const std::string& user_id) {
  // Viewers stop here. A user who is no member gets the error of requireMember instead, so the two
  // refusals stay distinct.
  VT_TRY(auto role, requireMember(c, project_id, user_id));
  if (role != "owner" && role != "editor") return Fail(forbidden("仅 owner/editor 可执行该写操作"));
  return role;
}

Status CollabService::requireOwner(const ctx::Context& c, uint64_t project_id, const std::string& user_id) {
  VT_TRY(auto role, requireMember(c, project_id, user_id));
  if (role != "owner") return Fail(forbidden("仅项目 owner 可执行该操作"));
  return {};
}

// Inside a member change: the acting user's and the member's rows locked
// in id order, then the acting user checked again, so two owners acting on
// each other at once cannot leave the project without an owner.
Status CollabService::ownerStill(const ctx::Context& c, db::Tx& tx, uint64_t project_id, const std::string& acting,
                                 const std::string& member) {
  // FOR UPDATE makes a second member change wait for the first one to end, and ORDER BY id gives
  // both the same locking order, so they do not deadlock on the two rows. SQLite has no such
  // clause, hence the dialect test. Example: owners A and B remove each other. A's transaction
  // locks both rows and deletes B's; B's then proceeds, finds no row for B and fails, so A stays
  // owner.
  VT_TRY(auto rows, tx.Query(c,
                             std::string("SELECT user_id, role FROM brennic_project_members "
                                         "WHERE project_id = ? AND user_id IN (?, ?) ORDER BY id") +
                                 (tx.GetDialect() == db::Dialect::SQLite ? "" : " FOR UPDATE"),
                             {project_id, acting, member}));
  // The query returns up to two rows, the acting user's and the member's. Only the acting user's
  // row is judged, matched by exact comparison as in requireMember.
  for (const auto& row : rows)
    if (row.Text(0) == acting) {
      if (row.Text(1) == "owner") return {};
      return Fail(forbidden("仅项目 owner 可执行该操作"));
    }
  // Reached when the acting user's row has vanished since requireOwner ran.
  return Fail(forbidden("非项目成员，无权访问该项目"));
}

Result<std::optional<Project>> CollabService::getProject(const ctx::Context& c, uint64_t id) {
  return db::First<Project>(c, db_, "id = ?", {id});
}

Result<std::optional<Task>> CollabService::getTask(const ctx::Context& c, uint64_t id) {
  return db::First<Task>(c, db_, "id = ?", {id});
}

Result<bool> CollabService::userExists(const ctx::Context& c, const std::string& user_id) {
  // The database may match more loosely than C++ does: with a collation that ignores case, "U1"
  // also finds "u1". The exact comparison below refuses that, so AddMember does not store an id
  // that differs from the real one.
  VT_TRY(auto rows, db_.Query(c, "SELECT id FROM users WHERE id = ?", {user_id}));
  for (const auto& row : rows)
    if (row.Text(0) == user_id) return true;
  return false;
}

Result<std::vector<std::string>> CollabService::resolveMentions(const ctx::Context& c, uint64_t project_id,
                                                                const std::string& text) {
  // In RE2 \w covers ASCII letters, digits and underscore only, so Han characters are added by
  // name. A mention ends at the first other character: "@bob, @张三" gives "bob" and "张三", but
  // "@bob你好" gives the single name "bob你好".
  static const RE2 mention(R"(@([\w\p{Han}]+))");
  std::vector<std::string> names;
  std::set<std::string> seen;
  re2::StringPiece input(text);
  std::string name;
  // FindAndConsume moves input past each match, which ends the loop. The set drops repeats while
  // the vector keeps the order of first mention.
  while (RE2::FindAndConsume(&input, mention, &name)) {
    name = trimmed(name);
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  }
  if (names.empty()) return std::vector<std::string>{};
  // The project's members are read once, however many names the text holds.
  VT_TRY(auto rows, db_.Query(c,
                              "SELECT u.id, u.username FROM users u JOIN brennic_project_members m "
                              "ON m.user_id = u.id WHERE m.project_id = ?",
                              {project_id}));
  std::map<std::string, std::string> member_ids;  // exact user name -> id
  for (const auto& row : rows) member_ids.emplace(std::string(row.Text(1)), std::string(row.Text(0)));
  std::vector<std::string> ids;
  // Names that belong to no member are skipped silently, so a stray "@" in a comment is no error
  // and outsiders are not notified. The lookup is case-sensitive: "@Bob" does not reach "bob".
  for (const auto& n : names) {
    auto it = member_ids.find(n);
    if (it == member_ids.end()) continue;
    if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) ids.push_back(it->second);
  }
  return ids;
}

// ---- projects

Result<uint64_t> CollabService::CreateProject(const ctx::Context& c, const CreateProjectRequest& req,
                                              const std::string& owner_id) {
  // The trimmed name is what gets measured, stored and quoted in the activity. The owner id, by
  // contrast, is trimmed only for the empty test and stored unchanged, since later checks compare
  // it exactly.
  std::string name = trimmed(req.Name);
  if (name.empty()) return Fail(validation("项目 name 不能为空"));
  VT_CHECK(envelope::checkColumnLength<Project>("项目", "name", name));
  if (trimmed(owner_id).empty()) return Fail(validation("创建者不能为空"));
  Project p{.Name = name, .Description = req.Description, .Status = "active", .OwnerID = owner_id};
  VT_CHECK(change(c, [&](db::Tx& tx, Pending& out) -> Status {
    // The insert sets p.ID, which the member row and the activity need, so it comes first. The
    // owner's membership is written in the same transaction: access is decided by the member
    // table, not by OwnerID, and without that row even the creator would be locked out.
    VT_CHECK(db::Insert(c, tx, p));
    ProjectMember m{.ProjectID = p.ID, .UserID = owner_id, .Role = "owner"};
    VT_CHECK(db::Insert(c, tx, m));
    return out.Record(c, tx, activity(p.ID, owner_id, "created", "project", std::to_string(p.ID),
                                      "创建了项目「" + name + "」"));
  }));
  return p.ID;
}

Result<std::vector<Project>> CollabService::ListProjects(const ctx::Context& c, const std::string& user_id) {
  // The join on the member table is the access check here, so requireMember is not needed. Columns
  // are qualified because both tables have an id; the highest project id comes first.
  VT_TRY(auto projects,
         db::Find<Project>(c, db_, "m.user_id = ?", {user_id},
                           {.joins = "JOIN brennic_project_members m ON m.project_id = brennic_projects.id",
                            .order_by = "brennic_projects.id DESC"}));
  return projects;
}

Result<Project> CollabService::GetProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id) {
  // Membership is checked before the project is read, so a caller gets the same refusal for a
  // foreign project and for an id that does not exist. The not-found error below is left for a
  // membership row without its project.
  VT_CHECK(requireMember(c, project_id, user_id));
  VT_TRY(auto p, getProject(c, project_id));
  if (!p) return Fail(projectMissing(project_id));
  return std::move(*p);
}

Status CollabService::UpdateProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                    const UpdateProjectRequest& req) {
  VT_CHECK(requireWrite(c, project_id, user_id));
  // Read for its name, which the activity text quotes. If the request renames the project, p->Name
  // is replaced below and the text shows the new name.
  VT_TRY(auto p, getProject(c, project_id));
  if (!p) return Fail(projectMissing(project_id));
  // The named columns only, so a concurrent writer's other columns are kept.
  db::ColumnValues set;
  if (req.Name) {
    p->Name = trimmed(*req.Name);
    if (p->Name.empty()) return Fail(validation("项目 name 不能为空"));
    VT_CHECK(envelope::checkColumnLength<Project>("项目", "name", p->Name));
    set.emplace_back("name", p->Name);
  }
  if (req.Description) set.emplace_back("description", *req.Description);
  // The status is tested as sent, without trimming, and an unsupported value fails the whole
  // request before anything is written.
  if (req.Status) {
    if (!IsValidProjectStatus(*req.Status))
      return Fail(validation("不支持的项目状态 " + text::Quote(*req.Status) + "（active/archived/closed）"));
    set.emplace_back("status", *req.Status);
  }
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_TRY(auto matched, db::UpdateColumns(c, tx, "brennic_projects", project_id, set));
    // The project may have been deleted since it was read; failing here rolls back and leaves no
    // activity for a missing project.
    if (matched != 1) return Fail(projectMissing(project_id));
    return out.Record(c, tx, activity(project_id, user_id, "updated", "project", std::to_string(project_id),
                                      "更新了项目「" + p->Name + "」"));
  });
}

Status CollabService::ArchiveProject(const ctx::Context& c, uint64_t project_id, const std::string& user_id) {
  VT_CHECK(requireWrite(c, project_id, user_id));
  VT_TRY(auto p, getProject(c, project_id));
  if (!p) return Fail(projectMissing(project_id));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    // Writes the status and the time alone, so a rename running at the same moment is kept. The
    // statement is hand-written and therefore sets updated_at itself.
    VT_TRY(auto res, tx.Exec(c, "UPDATE brennic_projects SET status = ?, updated_at = ? WHERE id = ?",
                             {"archived", db::detail::NowForWrite(), project_id}));
    if (res.rows_affected != 1) return Fail(projectMissing(project_id));
    return out.Record(c, tx, activity(project_id, user_id, "updated", "project", std::to_string(project_id),
                                      "归档了项目「" + p->Name + "」"));
  });
}

// ---- members

Status CollabService::AddMember(const ctx::Context& c, uint64_t project_id, const std::string& acting_user,
                                const AddMemberRequest& req) {
  // Adding members is for owners; editors may change content but not who belongs to the project.
  VT_CHECK(requireOwner(c, project_id, acting_user));
  if (trimmed(req.UserID).empty()) return Fail(validation("成员 user_id 不能为空"));
  VT_CHECK(envelope::checkColumnLength<ProjectMember>("成员", "user_id", req.UserID));
  std::string role = trimmed(req.Role);
  // A blank role means the weakest one, so leaving it out never grants write access.
  if (role.empty()) role = "viewer";
  if (!IsValidRole(role)) return Fail(roleInvalid(role));
  VT_TRY(bool exists, userExists(c, req.UserID));
  if (!exists) return Fail(validation("用户 " + req.UserID + " 不存在"));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    ProjectMember m{.ProjectID = project_id, .UserID = req.UserID, .Role = role};
    if (auto st = db::Insert(c, tx, m); !st) {
      // No lookup beforehand: the table's unique key decides, so of two simultaneous requests for
      // the same user one succeeds and the other gets this error. Other database errors are passed
      // on unchanged.
      if (repository::IsDuplicateKey(st.error())) return Fail(ierr::New(ierr::ErrDuplicateEntry, "该用户已是项目成员"));
      return st;
    }
    return out.Record(c, tx, activity(project_id, acting_user, "member_added", "member", req.UserID,
                                      "添加了成员 " + req.UserID + "（" + role + "）"));
  });
}

Status CollabService::RemoveMember(const ctx::Context& c, uint64_t project_id, const std::string& member_id,
                                   const std::string& acting_user) {
  VT_CHECK(requireOwner(c, project_id, acting_user));
  VT_CHECK(envelope::checkColumnLength<ProjectMember>("成员", "user_id", member_id));
  // An owner cannot remove himself. Together with ownerStill() this keeps at least one owner:
  // whoever removes someone else is an owner and stays.
  if (member_id == acting_user) return Fail(validation("不能移除项目 owner 自身"));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    // Must run before the delete, as it takes the locks. The requireOwner call above read outside
    // the transaction and may be out of date by now; it serves to refuse early.
    VT_CHECK(ownerStill(c, tx, project_id, acting_user, member_id));
    VT_TRY(int64_t n, db::Delete<ProjectMember>(c, tx, "project_id = ? AND user_id = ?", {project_id, member_id}));
    if (n == 0) return Fail(memberMissing());
    // Makes publish() report the departure before it pushes the "member_removed" activity to the
    // project.
    out.removed.emplace_back(project_id, member_id);
    return out.Record(c, tx, activity(project_id, acting_user, "member_removed", "member", member_id,
                                      "移除了成员 " + member_id));
  });
}

Status CollabService::UpdateMemberRole(const ctx::Context& c, uint64_t project_id, const std::string& member_id,
                                       const std::string& acting_user, const std::string& role_in) {
  VT_CHECK(requireOwner(c, project_id, acting_user));
  VT_CHECK(envelope::checkColumnLength<ProjectMember>("成员", "user_id", member_id));
  const std::string role = trimmed(role_in);
  // No default here, unlike AddMember: a change of role has to name the new one.
  if (!IsValidRole(role)) return Fail(roleInvalid(role));
  // The same rule as for removal: an owner cannot demote himself, so the one who acts remains an
  // owner.
  if (member_id == acting_user) return Fail(validation("不能修改项目 owner 自身角色"));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    // Locks and checks again as in RemoveMember. Of two owners who demote each other at once, the
    // second finds himself no longer owner and is refused.
    VT_CHECK(ownerStill(c, tx, project_id, acting_user, member_id));
    VT_TRY(auto res, tx.Exec(c, "UPDATE brennic_project_members SET role = ? WHERE project_id = ? AND user_id = ?",
                             {role, project_id, member_id}));
    if (res.rows_affected == 0) return Fail(memberMissing());
    return out.Record(c, tx, activity(project_id, acting_user, "member_role_updated", "member", member_id,
                                      "将成员 " + member_id + " 角色更新为 " + role, Json{{"role", role}}));
  });
}

Result<std::vector<ProjectMember>> CollabService::ListMembers(const ctx::Context& c, uint64_t project_id,
                                                              const std::string& user_id) {
  VT_CHECK(requireMember(c, project_id, user_id));
  VT_TRY(auto members, db::Find<ProjectMember>(c, db_, "project_id = ?", {project_id}, {.order_by = "id"}));
  // Collects distinct user ids for one query over the users table instead of one query per member.
  // The early return spares a query with an empty IN list.
  db::List ids;
  std::set<std::string> seen;
  for (const auto& m : members)
    if (seen.insert(m.UserID).second) ids.emplace_back(m.UserID);
  if (ids.empty()) return members;
  // Names are a courtesy: a failed read leaves them out.
  auto rows = db_.Query(c, "SELECT id, username FROM users WHERE id IN ?", {ids});
  if (!rows) return members;
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& row : *rows) names[std::string(row.Text(0))] = std::string(row.Text(1));
  for (auto& m : members)
    if (auto it = names.find(m.UserID); it != names.end()) m.Username = it->second;
  return members;
}

Result<std::string> CollabService::CanAccess(const ctx::Context& c, uint64_t project_id, const std::string& user_id) {
  return requireMember(c, project_id, user_id);
}

// The yes-or-no form of CanAccess, with user and project in the opposite order. A failed read
// counts as no, so a database error does not open a project. Zero and empty ids are refused
// without a query.
bool CollabService::IsMember(const ctx::Context& c, const std::string& user_id, uint64_t project_id) {
  if (project_id == 0 || user_id.empty()) return false;
  return CanAccess(c, project_id, user_id).has_value();
}

// ---- tasks

Result<uint64_t> CollabService::CreateTask(const ctx::Context& c, uint64_t project_id, const std::string& user_id,
                                           const CreateTaskRequest& req) {
  VT_CHECK(requireWrite(c, project_id, user_id));
  const std::string title = trimmed(req.Title);
  if (title.empty()) return Fail(validation("任务 title 不能为空"));
  VT_CHECK(envelope::checkColumnLength<Task>("任务", "title", title));
  VT_CHECK(envelope::checkColumnLength<Task>("任务", "assignee_id", req.AssigneeID));
  std::string priority = trimmed(req.Priority);
  // Blank becomes "medium" before the check, so the default passes through the same validation as
  // a given value.
  if (priority.empty()) priority = "medium";
  if (!IsValidPriority(priority))
    return Fail(validation("不支持的优先级 " + text::Quote(priority) + "（low/medium/high）"));
  // An empty assignee means unassigned and is allowed. Otherwise the user must belong to this
  // project, since tasks can be read by members only.
  if (!req.AssigneeID.empty() && !requireMember(c, project_id, req.AssigneeID))
    return Fail(validation("assignee 必须是项目成员"));
  Task t{.ProjectID = project_id,
         .Title = title,
         .Description = req.Description,
         .Status = "todo",
         .Priority = priority,
         .AssigneeID = req.AssigneeID,
         .RelatedEntityIDs = jsonStringArray(req.RelatedEntityIDs),
         .DueDate = req.DueDate,
         .CreatedBy = user_id};
  VT_CHECK(change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_CHECK(db::Insert(c, tx, t));
    // Comes after the insert, which sets t.ID. The id is needed both in the activity and as the
    // method's result.
    VT_CHECK(out.Record(c, tx, activity(project_id, user_id, "created", "task", std::to_string(t.ID),
                                        "创建了任务「" + title + "」")));
    // Assigning a task to oneself sends no notice.
    if (t.AssigneeID != user_id)
      out.Notify(t.AssigneeID, "task_assigned", "任务分配", user_id + " 将任务「" + title + "」分配给你");
    return {};
  }));
  return t.ID;
}

Result<Task> CollabService::GetTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id) {
  // The task is loaded first because the project to check the caller against is known only from
  // its row.
  VT_TRY(auto t, getTask(c, task_id));
  if (!t) return Fail(taskMissing(task_id));
  VT_CHECK(requireMember(c, t->ProjectID, user_id));
  return std::move(*t);
}

Result<std::vector<Task>> CollabService::ListTasks(const ctx::Context& c, uint64_t project_id,
                                                   const std::string& user_id, const std::string& status,
                                                   const std::string& assignee_id) {
  VT_CHECK(requireMember(c, project_id, user_id));
  std::string where = "project_id = ?";
  db::Args args{project_id};
  if (!status.empty()) {
    where += " AND status = ?";
    args.emplace_back(status);
  }
  if (!assignee_id.empty()) {
    where += " AND assignee_id = ?";
    args.emplace_back(assignee_id);
  }
  return db::Find<Task>(c, db_, where, args, {.order_by = "id"});
}

Status CollabService::UpdateTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id,
                                 const UpdateTaskRequest& req) {
  VT_TRY(auto t, getTask(c, task_id));
  if (!t) return Fail(taskMissing(task_id));
  VT_CHECK(requireWrite(c, t->ProjectID, user_id));
  // The assignee before the change, kept to tell a real reassignment from a request that repeats
  // the same one.
  const std::string previous = t->AssigneeID;
  // Only the named columns, never the status: a concurrent move or
  // update of other members is kept.
  db::ColumnValues set;
  if (req.Title) {
    // Also replaces the title in the loaded copy, so the notice and the activity quote the new
    // one.
    t->Title = trimmed(*req.Title);
    if (t->Title.empty()) return Fail(validation("任务 title 不能为空"));
    VT_CHECK(envelope::checkColumnLength<Task>("任务", "title", t->Title));
    set.emplace_back("title", t->Title);
  }
  if (req.Description) set.emplace_back("description", *req.Description);
  if (req.Priority) {
    // Neither trimmed nor defaulted, unlike CreateTask: a priority that is named must be valid as
    // it stands.
    if (!IsValidPriority(*req.Priority)) return Fail(validation("不支持的优先级 " + text::Quote(*req.Priority)));
    set.emplace_back("priority", *req.Priority);
  }
  if (req.AssigneeID) {
    VT_CHECK(envelope::checkColumnLength<Task>("任务", "assignee_id", *req.AssigneeID));
    // An empty string passes and clears the assignee; any other value must be a member of the
    // task's project.
    if (!req.AssigneeID->empty() && !requireMember(c, t->ProjectID, *req.AssigneeID))
      return Fail(validation("assignee 必须是项目成员"));
    set.emplace_back("assignee_id", *req.AssigneeID);
  }
  if (req.RelatedEntityIDs) set.emplace_back("related_entity_ids", jsonStringArray(req.RelatedEntityIDs));
  if (req.DueDate) set.emplace_back("due_date", *req.DueDate);
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_TRY(auto matched, db::UpdateColumns(c, tx, "brennic_tasks", task_id, set));
    if (matched != 1) return Fail(taskMissing(task_id));
    // Four conditions for a notice: the assignee was sent, is not empty, is not the caller, and
    // differs from before. With previous "u1" and caller "u2", sending "u1" writes the column
    // quietly, while "u3" is notified.
    if (req.AssigneeID && !req.AssigneeID->empty() && *req.AssigneeID != user_id && *req.AssigneeID != previous)
      out.Notify(*req.AssigneeID, "task_assigned", "任务分配", user_id + " 将任务「" + t->Title + "」重新分配给你");
    return out.Record(c, tx, activity(t->ProjectID, user_id, "updated", "task", std::to_string(task_id),
                                      "更新了任务「" + t->Title + "」"));
  });
}

Status CollabService::DeleteTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id) {
  VT_TRY(auto t, getTask(c, task_id));
  if (!t) return Fail(taskMissing(task_id));
  VT_CHECK(requireWrite(c, t->ProjectID, user_id));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_TRY(int64_t n, db::Delete<Task>(c, tx, "id = ?", {task_id}));
    // Two deletions may both have read the task; the one that finds no row left reports it missing
    // and records nothing. The title for the activity comes from the copy read earlier.
    if (n == 0) return Fail(taskMissing(task_id));
    return out.Record(c, tx, activity(t->ProjectID, user_id, "updated", "task", std::to_string(task_id),
                                      "删除了任务「" + t->Title + "」"));
  });
}

Status CollabService::TransitionTask(const ctx::Context& c, uint64_t task_id, const std::string& user_id,
                                     const std::string& to) {
  VT_TRY(auto t, getTask(c, task_id));
  if (!t) return Fail(taskMissing(task_id));
  VT_CHECK(requireWrite(c, t->ProjectID, user_id));
  // The target is fixed for all attempts, so it is validated once. Whether the move is allowed
  // depends on the current status and is judged in each round.
  if (!IsValidTaskStatus(to)) return Fail(validation("不支持的任务状态 " + text::Quote(to)));
  // The move is conditional on the status read; a lost race judges the
  // move again from the status the winner left.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Judged against the latest status read. If the winner of a race moved the task to where this
    // step is no longer allowed, the caller gets this error instead of a forced move.
    if (!TransitionAllowed(t->Status, to)) return Fail(ErrInvalidTransition);
    // Status notices quote the task: only to an assignee still in the project.
    const bool tell = !t->AssigneeID.empty() && t->AssigneeID != user_id &&
                      requireMember(c, t->ProjectID, t->AssigneeID).has_value();
    // Each attempt is a change of its own with a fresh Pending, so lost attempts announce nothing.
    auto st = change(c, [&](db::Tx& tx, Pending& out) -> Status {
      VT_TRY(auto res, tx.Exec(c, "UPDATE brennic_tasks SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                               {to, db::detail::NowForWrite(), task_id, t->Status}));
      if (res.rows_affected != 1) return Fail(raced());
      VT_CHECK(out.Record(c, tx, activity(t->ProjectID, user_id, "task_moved", "task", std::to_string(task_id),
                                          "将任务「" + t->Title + "」状态从 " + StatusLabel(t->Status) + " 流转为 " +
                                              StatusLabel(to),
                                          Json{{"from", t->Status}, {"to", to}})));
      if (tell)
        out.Notify(t->AssigneeID, "task_status", "任务状态变更", "任务「" + t->Title + "」已被标记为" + StatusLabel(to));
      return {};
    });
    // Success and ordinary errors leave the loop; only the lost race goes round again.
    if (st || !Is(st.error(), raced())) return st;
    // Replaces the whole task, not just the status, so the next attempt also sees a new title or
    // assignee. The task may have been deleted meanwhile.
    VT_TRY(t, getTask(c, task_id));
    if (!t) return Fail(taskMissing(task_id));
  }
  // Reached after five lost races in a row. The bound keeps a heavily contested task from holding
  // the request forever.
  return Fail(ierr::New(ErrInvalidTransition, "任务状态并发变更，请重试"));
}

// ---- comments

Result<uint64_t> CollabService::AddComment(const ctx::Context& c, uint64_t project_id, const std::string& author_id,
                                           const AddCommentRequest& req) {
  // Commenting counts as a write, so viewers can read comments but not add them.
  VT_CHECK(requireWrite(c, project_id, author_id));
  if (!IsValidCommentTarget(req.TargetType))
    return Fail(validation("不支持的评论目标类型 " + text::Quote(req.TargetType) +
                           "（entity/relationship/alert/report/task）"));
  VT_CHECK(envelope::checkColumnLength<Comment>("评论", "target_id", req.TargetID));
  const std::string content = trimmed(req.Content);
  if (content.empty()) return Fail(validation("评论内容不能为空"));
  // Resolved before the transaction, from the trimmed content that is also stored. The result
  // holds user ids, not names.
  VT_TRY(auto mentioned, resolveMentions(c, project_id, content));
  // Authors who mention themselves are dropped before the list is stored, so they appear neither
  // in Mentions nor among the notified.
  std::erase(mentioned, author_id);
  Comment cm{.ProjectID = project_id,
             .TargetType = req.TargetType,
             .TargetID = req.TargetID,
             .ParentID = req.ParentID,
             .Content = content,
             .Mentions = jsonStringArray(mentioned),
             .AuthorID = author_id};
  VT_CHECK(change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_CHECK(db::Insert(c, tx, cm));
    // The activity points at the thing commented on, not at the comment, whose id is found in the
    // details. That id exists only after the insert.
    VT_CHECK(out.Record(c, tx, activity(project_id, author_id, "commented", cm.TargetType, cm.TargetID,
                                        "在 " + cm.TargetType + " " + cm.TargetID + " 上发表了评论",
                                        Json{{"comment_id", cm.ID}})));
    // The notice carries a shortened quote; the full text stays in the comment row.
    const std::string quoted = truncate(content);
    for (const auto& id : mentioned)
      out.Notify(id, "mention", "评论提及", author_id + " 在评论中 @了你：" + quoted);
    return {};
  }));
  return cm.ID;
}

Result<std::vector<Comment>> CollabService::ListComments(const ctx::Context& c, uint64_t project_id,
                                                         const std::string& user_id, const std::string& target_type,
                                                         const std::string& target_id) {
  VT_CHECK(requireMember(c, project_id, user_id));
  // The two filters are independent. With target_id "7" and no type, comments on task 7 and on
  // alert 7 both match; give both to single out one target.
  std::string where = "project_id = ?";
  db::Args args{project_id};
  if (!target_type.empty()) {
    where += " AND target_type = ?";
    args.emplace_back(target_type);
  }
  if (!target_id.empty()) {
    where += " AND target_id = ?";
    args.emplace_back(target_id);
  }
  return db::Find<Comment>(c, db_, where, args, {.order_by = "id"});
}

Status CollabService::DeleteComment(const ctx::Context& c, uint64_t comment_id, const std::string& user_id) {
  VT_TRY(auto cm, db::First<Comment>(c, db_, "id = ?", {comment_id}));
  if (!cm) return Fail(commentMissing(comment_id));
  // The role decides, not authorship: an owner or editor may delete anyone's comment, and an
  // author who is now a viewer can no longer delete his own.
  VT_CHECK(requireWrite(c, cm->ProjectID, user_id));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_TRY(int64_t n, db::Delete<Comment>(c, tx, "id = ?", {comment_id}));
    if (n == 0) return Fail(commentMissing(comment_id));
    return out.Record(c, tx, activity(cm->ProjectID, user_id, "updated", "comment", std::to_string(comment_id),
                                      "删除了一条评论"));
  });
}

// ---- activities and notifications

Result<std::vector<Activity>> CollabService::ListActivities(const ctx::Context& c, uint64_t project_id,
                                                            const std::string& user_id, int64_t limit) {
  VT_CHECK(requireMember(c, project_id, user_id));
  // Zero and negative limits mean 100, larger ones are cut to 500: 0 gives 100, 500 stays, 501
  // gives 500. The query is therefore always bounded.
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  return db::Find<Activity>(c, db_, "project_id = ?", {project_id}, {.order_by = "id DESC", .limit = limit});
}

Result<std::vector<Notification>> CollabService::ListNotifications(const ctx::Context& c, const std::string& user_id,
                                                                   bool unread_only) {
  // Notifications belong to a user, not to a project, so no membership is checked and those from
  // projects since left remain listed. The newest 200 at most are returned.
  std::string where = "user_id = ?";
  db::Args args{user_id};
  if (unread_only) {
    where += " AND is_read = ?";
    args.emplace_back(false);
  }
  return db::Find<Notification>(c, db_, where, args, {.order_by = "id DESC", .limit = 200});
}

Status CollabService::MarkNotificationRead(const ctx::Context& c, const std::string& user_id,
                                           uint64_t notification_id) {
  // The user id is part of the search and is compared again exactly. Someone else's notification
  // is thus reported as missing, just like an id that does not exist.
  VT_TRY(auto n, db::First<Notification>(c, db_, "id = ? AND user_id = ?", {notification_id, user_id}));
  if (!n || n->UserID != user_id)
    return Fail(ierr::New(ErrNotificationNotFound, fmt::format("通知 {} 不存在", notification_id)));
  // Marking twice succeeds without a second write.
  if (n->IsRead) return {};
  // The id alone suffices here because the row's owner was checked above.
  VT_CHECK(db_.Exec(c, "UPDATE brennic_notifications SET is_read = ? WHERE id = ?", {true, notification_id}));
  return {};
}

Status CollabService::MarkAllRead(const ctx::Context& c, const std::string& user_id) {
  // Touches unread rows only; having none is no error.
  VT_CHECK(db_.Exec(c, "UPDATE brennic_notifications SET is_read = ? WHERE user_id = ? AND is_read = ?",
                    {true, user_id, false}));
  return {};
}

// ---- shared views

Result<uint64_t> CollabService::CreateSharedView(const ctx::Context& c, uint64_t project_id,
                                                 const std::string& user_id, const CreateSharedViewRequest& req) {
  VT_CHECK(requireWrite(c, project_id, user_id));
  const std::string name = trimmed(req.Name);
  if (name.empty()) return Fail(validation("共享视图 name 不能为空"));
  std::string view_type = trimmed(req.ViewType);
  // A blank type falls back to "cross_filter". Other types are limited by column length alone, not
  // by a fixed list.
  if (view_type.empty()) view_type = "cross_filter";
  VT_CHECK(envelope::checkColumnLength<SharedView>("共享视图", "name", name));
  VT_CHECK(envelope::checkColumnLength<SharedView>("共享视图", "view_type", view_type));
  SharedView v{.ProjectID = project_id,
               .Name = name,
               .ViewType = view_type,
               .State = req.State.is_null() ? JSON() : ToJSON(req.State),
               .CreatedBy = user_id};
  VT_CHECK(change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_CHECK(db::Insert(c, tx, v));
    // Uses v.ID, so it has to follow the insert.
    return out.Record(c, tx, activity(project_id, user_id, "created", "shared_view", std::to_string(v.ID),
                                      "创建了共享视图「" + name + "」"));
  }));
  return v.ID;
}

Result<std::vector<SharedView>> CollabService::ListSharedViews(const ctx::Context& c, uint64_t project_id,
                                                               const std::string& user_id) {
  VT_CHECK(requireMember(c, project_id, user_id));
  return db::Find<SharedView>(c, db_, "project_id = ?", {project_id}, {.order_by = "id DESC"});
}

Result<SharedView> CollabService::GetSharedView(const ctx::Context& c, uint64_t view_id, const std::string& user_id) {
  // As with tasks, the view's own row names the project whose membership is checked.
  VT_TRY(auto v, db::First<SharedView>(c, db_, "id = ?", {view_id}));
  if (!v) return Fail(viewMissing(view_id));
  VT_CHECK(requireMember(c, v->ProjectID, user_id));
  return std::move(*v);
}

Status CollabService::DeleteSharedView(const ctx::Context& c, uint64_t view_id, const std::string& user_id) {
  VT_TRY(auto v, db::First<SharedView>(c, db_, "id = ?", {view_id}));
  if (!v) return Fail(viewMissing(view_id));
  // Asks for membership rather than write access, because the creator may delete his view whatever
  // his role. An editor who made a view and was later demoted to viewer can still remove it; once
  // removed from the project he cannot, as requireMember fails first.
  VT_TRY(auto role, requireMember(c, v->ProjectID, user_id));
  if (role != "owner" && role != "editor" && v->CreatedBy != user_id)
    return Fail(forbidden("仅 owner/editor 或创建者可删除共享视图"));
  return change(c, [&](db::Tx& tx, Pending& out) -> Status {
    VT_TRY(int64_t n, db::Delete<SharedView>(c, tx, "id = ?", {view_id}));
    if (n == 0) return Fail(viewMissing(view_id));
    return out.Record(c, tx, activity(v->ProjectID, user_id, "updated", "shared_view", std::to_string(view_id),
                                      "删除了共享视图「" + v->Name + "」"));
  });
}

}  // namespace vantri::brennic::collab
