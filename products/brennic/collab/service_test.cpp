#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "products/brennic/collab/service.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::collab {
namespace {

using vantri::testing::Must;

// An error that is not a Quendel error yields its plain text instead of a code, so a failed
// comparison prints the underlying cause rather than dereferencing null.
std::string Code(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Code : ErrorText(e); }
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }

struct Frame {
  std::string to;  // "project:<id>" or "user:<id>"
  std::string type;
  // For activities and notifications this is the pushed JSON object; for a "removed" frame it is
  // just the user id as a string.
  Json data;
};

// Keeps pushes to projects, pushes to users and member removals in one list, in call order, so
// tests can check the order across the three kinds by index. The mutex is needed because the
// threaded tests call the service, and through it this object, from several threads at once.
class Recorder final : public Notifier {
 public:
  void SendToProject(int64_t project_id, const std::string& type, const Json& payload) override {
    std::lock_guard lock(mu);
    frames.push_back({"project:" + std::to_string(project_id), type, payload});
  }
  void SendToUser(const std::string& user_id, const std::string& type, const Json& payload) override {
    std::lock_guard lock(mu);
    frames.push_back({"user:" + user_id, type, payload});
  }
  void MemberRemoved(int64_t project_id, const std::string& user_id) override {
    std::lock_guard lock(mu);
    // "removed" is a type made up here: the callback carries none, and the label lets a removal be
    // told from the activity frame sent to the same project.
    frames.push_back({"project:" + std::to_string(project_id), "removed", user_id});
  }
  std::vector<Frame> Take() {
    std::lock_guard lock(mu);
    // Returns the frames and leaves the list empty under one lock, so no frame is lost or seen
    // twice between two calls.
    return std::exchange(frames, {});
  }
  std::mutex mu;
  std::vector<Frame> frames;
};

class CollabServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before the database is touched.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db));
    for (const char* name : {"ana", "bo", "cy", "dee", "张三"}) {
      // The id differs from the username by the "u-" prefix, so code that confuses the two is
      // caught: a mention is written @bo but must resolve to u-bo. 张三 covers names outside ASCII.
      model::User u{.ID = std::string("u-") + name, .Username = name, .HashedPassword = "x"};
      ASSERT_TRUE(db::Insert(ctx, db, u));
    }
    svc = NewCollabService(db, rec);
  }
  // Project of ana (owner) with bo editor and cy viewer; dee is outside.
  uint64_t Team() {
    uint64_t pid = Must(svc->CreateProject(ctx, {.Name = " 华辰案 "}, "u-ana"));
    EXPECT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-bo", .Role = "editor"}));
    // No role is given here, and the member becomes a viewer by default.
    EXPECT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-cy"}));
    // A second viewer, who serves as the non-ASCII mention target and as a viewer who did not
    // create a given shared view.
    EXPECT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-张三", .Role = "viewer"}));
    // Creating the project and adding members push frames too; dropping them lets each test count
    // from zero.
    rec->Take();
    return pid;
  }
  // Passes unread_only as false, so read notifications are included. Tests take index 0 as the
  // newest.
  std::vector<Notification> Inbox(const std::string& user) { return Must(svc->ListNotifications(ctx, user, false)); }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<CollabService> svc;
};

TEST_P(CollabServiceTest, RolesComeFromMembershipRowsOnly) {
  const uint64_t pid = Team();
  EXPECT_EQ(Must(svc->CanAccess(ctx, pid, "u-cy")), "viewer");
  EXPECT_TRUE(svc->IsMember(ctx, "u-cy", pid));
  EXPECT_FALSE(svc->IsMember(ctx, "u-dee", pid));
  EXPECT_FALSE(svc->IsMember(ctx, "u-ana", 0));
  // Another id, though MariaDB's collation pads blanks and folds case.
  for (const char* other : {"u-cy ", "U-CY", "u-cy  "}) EXPECT_FALSE(svc->IsMember(ctx, other, pid)) << other;
  // Each row is one user, project and check with the expected refusal. Project 999 stands for one
  // that does not exist: the answer is the same 403 as for a non-member, not a "not found".
  const struct {
    std::string user;
    uint64_t project;
    // A plain function pointer suffices because the lambdas capture nothing. requireMember and
    // requireWrite return the role, so their lambdas drop it to fit Status; requireOwner already
    // returns Status.
    Status (*check)(CollabService&, const ctx::Context&, uint64_t, const std::string&);
    const char* detail;  // empty: allowed
  } cases[] = {
      {"u-dee", 999, [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& u) -> Status {
         VT_CHECK(s.requireMember(c, p, u));
         return {};
       }, "非项目成员，无权访问该项目"},
      {"u-cy", pid, [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& u) -> Status {
         VT_CHECK(s.requireWrite(c, p, u));
         return {};
       }, "仅 owner/editor 可执行该写操作"},
      {"u-bo", pid, [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& u) -> Status {
         VT_CHECK(s.requireWrite(c, p, u));
         return {};
       }, ""},
      {"u-bo", pid, [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& u) {
         return s.requireOwner(c, p, u);
       }, "仅项目 owner 可执行该操作"},
      // Letter case and blanks never stand for another member.
      {"U-ANA", pid, [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& u) {
         return s.requireOwner(c, p, u);
       }, "非项目成员，无权访问该项目"},
  };
  for (const auto& tc : cases) {
    auto st = tc.check(*svc, ctx, tc.project, tc.user);
    if (std::string(tc.detail).empty()) {
      EXPECT_TRUE(st) << tc.user;
      continue;
    }
    ASSERT_FALSE(st) << tc.user;
    EXPECT_EQ(Code(st.error()), "BRENNIC_COLLAB_FORBIDDEN");
    EXPECT_EQ(ierr::AsQuendel(st.error())->Status, 403);
    EXPECT_EQ(Detail(st.error()), tc.detail) << tc.user;
  }
  // A non-member sees neither the project nor its tasks.
  EXPECT_TRUE(Must(svc->ListProjects(ctx, "u-dee")).empty());
  EXPECT_EQ(Must(svc->ListProjects(ctx, "u-cy")).size(), 1u);
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ListTasks(ctx, pid, "u-dee", "", ""))), "BRENNIC_COLLAB_FORBIDDEN");
}

TEST_P(CollabServiceTest, ProjectsAndMembers) {
  const uint64_t pid = Must(svc->CreateProject(ctx, {.Name = " 华辰案 ", .Description = " d "}, "u-ana"));
  auto p = Must(svc->GetProject(ctx, pid, "u-ana"));
  EXPECT_EQ(p.Name, "华辰案");
  EXPECT_EQ(p.Status, "active");
  EXPECT_EQ(p.OwnerID, "u-ana");
  auto frames = rec->Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].to, "project:" + std::to_string(pid));
  EXPECT_EQ(frames[0].type, "activity");
  EXPECT_EQ(frames[0].data["summary"], "创建了项目「华辰案」");
  EXPECT_TRUE(frames[0].data["details"].is_null());

  // None of these may add a member or an activity row; the member count of 3 and the activity
  // count of 5 further down depend on that. u-ana is a duplicate because creating the project
  // already made her a member.
  const struct {
    AddMemberRequest req;
    const char* code;
    const char* detail;
  } refused[] = {
      {{.UserID = " "}, "VALIDATION_ERROR", "成员 user_id 不能为空"},
      {{.UserID = "u-bo", .Role = "admin"}, "VALIDATION_ERROR", "不支持的角色 \"admin\"（owner/editor/viewer）"},
      {{.UserID = "u-nobody"}, "VALIDATION_ERROR", "用户 u-nobody 不存在"},
      {{.UserID = "u-ana"}, "DUPLICATE_ENTRY", "该用户已是项目成员"},
  };
  for (const auto& tc : refused) {
    auto st = svc->AddMember(ctx, pid, "u-ana", tc.req);
    ASSERT_FALSE(st) << tc.req.UserID;
    EXPECT_EQ(Code(st.error()), tc.code);
    EXPECT_EQ(Detail(st.error()), tc.detail);
  }
  // A role of blanks counts as no role, so bo becomes a viewer, as the member list shows below.
  ASSERT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-bo", .Role = " "}));
  ASSERT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-cy", .Role = "owner"}));
  auto members = Must(svc->ListMembers(ctx, pid, "u-bo"));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].Role, "viewer");
  // Comparing the whole dump also catches a key that is added or missing. The id and created_at
  // are not known in advance, so they are copied from the result itself.
  EXPECT_EQ(ToJson(members[1]).dump(),
            Json({{"id", members[1].ID}, {"project_id", pid}, {"user_id", "u-bo"}, {"username", "bo"},
                  {"role", "viewer"}, {"created_at", ToJson(members[1])["created_at"]}})
                .dump());

  // An owner keeps himself, and may demote or remove another owner.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->RemoveMember(ctx, pid, "u-ana", "u-ana"))), "不能移除项目 owner 自身");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->UpdateMemberRole(ctx, pid, "u-ana", "u-ana", "editor"))), "不能修改项目 owner 自身角色");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->UpdateMemberRole(ctx, pid, "u-dee", "u-ana", "editor"))),
            "BRENNIC_COLLAB_MEMBER_NOT_FOUND");
  // The role is trimmed before it is checked and stored, unlike a task status, where a leading
  // blank is refused.
  ASSERT_TRUE(svc->UpdateMemberRole(ctx, pid, "u-cy", "u-ana", " editor "));
  EXPECT_EQ(Must(svc->CanAccess(ctx, pid, "u-cy")), "editor");
  rec->Take();
  ASSERT_TRUE(svc->RemoveMember(ctx, pid, "u-bo", "u-ana"));
  // His subscriptions go before the removal is announced to the project.
  frames = rec->Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "removed");
  EXPECT_EQ(frames[0].to, "project:" + std::to_string(pid));
  EXPECT_EQ(frames[0].data, "u-bo");
  EXPECT_EQ(frames[1].type, "activity");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->RemoveMember(ctx, pid, "u-bo", "u-ana"))), "BRENNIC_COLLAB_MEMBER_NOT_FOUND");
  // The second removal failed, so neither a removal nor an activity may reach the project.
  EXPECT_TRUE(rec->Take().empty());

  // A limit of 0 means the default, which is enough for all rows here. Newest first, the five are:
  // bo removed, cy's role changed, cy added, bo added, project created. The refused calls in
  // between left no row.
  auto acts = Must(svc->ListActivities(ctx, pid, "u-ana", 0));
  ASSERT_EQ(acts.size(), 5u);
  EXPECT_EQ(acts[0].Summary, "移除了成员 u-bo");
  EXPECT_EQ(acts[1].Summary, "将成员 u-cy 角色更新为 editor");
  EXPECT_EQ(acts[1].Details.String(), R"({"role":"editor"})");
  EXPECT_EQ(acts[3].Summary, "添加了成员 u-bo（viewer）");

  // Archive (status any way round); the role checks ignore the status.
  ASSERT_TRUE(svc->ArchiveProject(ctx, pid, "u-cy"));
  EXPECT_EQ(Must(svc->GetProject(ctx, pid, "u-cy")).Status, "archived");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->UpdateProject(ctx, pid, "u-ana", {.Status = "gone"}))),
            "不支持的项目状态 \"gone\"（active/archived/closed）");
  // The project is archived at this point and is still renamed and set back to active in a single
  // update; the name is trimmed as on creation.
  ASSERT_TRUE(svc->UpdateProject(ctx, pid, "u-ana", {.Name = " 新名 ", .Status = "active"}));
  EXPECT_EQ(Must(svc->GetProject(ctx, pid, "u-ana")).Name, "新名");
}

TEST_P(CollabServiceTest, TaskWorkflowAndItsNotices) {
  const uint64_t pid = Team();
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->CreateTask(ctx, pid, "u-cy", {.Title = "t"}))), "仅 owner/editor 可执行该写操作");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->CreateTask(ctx, pid, "u-bo", {.Title = "t", .AssigneeID = "u-dee"}))),
            "assignee 必须是项目成员");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->CreateTask(ctx, pid, "u-bo", {.Title = "t", .Priority = "urgent"}))),
            "不支持的优先级 \"urgent\"（low/medium/high）");
  const uint64_t tid = Must(svc->CreateTask(ctx, pid, "u-bo", {.Title = " 核查账户 ", .AssigneeID = "u-cy"}));
  const uint64_t own = Must(svc->CreateTask(ctx, pid, "u-bo", {.Title = "自己的", .AssigneeID = "u-bo"}));
  // The three refused creations pushed nothing. The first stored task gives an activity and a
  // notice to cy, the second only an activity, hence three frames.
  auto frames = rec->Take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data["summary"], "创建了任务「核查账户」");
  EXPECT_EQ(frames[1].to, "user:u-cy");
  EXPECT_EQ(frames[1].type, "notification");
  EXPECT_EQ(frames[1].data["content"], "u-bo 将任务「核查账户」分配给你");
  EXPECT_EQ(frames[2].type, "activity");  // the self-assigned task: no notice
  EXPECT_TRUE(Inbox("u-bo").empty());

  auto json = ToJson(Must(svc->GetTask(ctx, tid, "u-cy")));
  // The ids are held as JSON text, so a task created without them shows the string "[]", not an
  // empty array.
  EXPECT_EQ(json["related_entity_ids"], "[]");
  EXPECT_TRUE(json["due_date"].is_null());
  EXPECT_EQ(json["status"], "todo");
  EXPECT_EQ(json["created_by"], "u-bo");

  // todo → done is refused unchanged; a status outside the four is 422.
  auto skip = svc->TransitionTask(ctx, tid, "u-bo", "done");
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error(), Error(ErrInvalidTransition));
  // The status is compared as given, without trimming: " review" is an unknown status and not a
  // refused move.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->TransitionTask(ctx, tid, "u-bo", " review"))), "不支持的任务状态 \" review\"");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->TransitionTask(ctx, tid, "u-cy", "in_progress"))), "仅 owner/editor 可执行该写操作");
  const struct {
    const char* to;
    bool allowed;
  } moves[] = {{"in_progress", true}, {"in_progress", false}, {"todo", true},   {"in_progress", true},
               {"review", true},      {"in_progress", true},  {"review", true}, {"done", true},
               {"review", false},     {"todo", false}};
  for (const auto& m : moves) {
    auto st = svc->TransitionTask(ctx, tid, "u-bo", m.to);
    EXPECT_EQ(static_cast<bool>(st), m.allowed) << m.to;
    if (!st) {
      EXPECT_EQ(Code(st.error()), "BRENNIC_COLLAB_INVALID_TRANSITION");
    }
  }
  auto acts = Must(svc->ListActivities(ctx, pid, "u-cy", 1));
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Summary, "将任务「核查账户」状态从 审核中 流转为 已完成");
  // The details keep the raw status values, while the summary uses their display names.
  EXPECT_EQ(acts[0].Details.String(), R"({"from":"review","to":"done"})");
  auto inbox = Inbox("u-cy");
  ASSERT_EQ(inbox.size(), 8u);  // one assignment, seven moves
  EXPECT_EQ(inbox[0].Type, "task_status");
  EXPECT_EQ(inbox[0].Content, "任务「核查账户」已被标记为已完成");

  // Reassignment notices: a new assignee only; "" unassigns silently.
  ASSERT_TRUE(svc->UpdateTask(ctx, own, "u-ana", {.AssigneeID = "u-bo"}));
  ASSERT_TRUE(svc->UpdateTask(ctx, own, "u-ana", {.AssigneeID = "u-cy"}));
  ASSERT_TRUE(svc->UpdateTask(ctx, own, "u-ana", {.AssigneeID = "u-cy"}));
  ASSERT_TRUE(svc->UpdateTask(ctx, own, "u-ana", {.AssigneeID = ""}));
  // bo already held the task when ana assigned it to him, so nothing was sent. Of the later
  // updates only the first one naming cy counts, as the second changes nothing and the empty id
  // has no recipient: 8 earlier notices plus 1 make 9.
  EXPECT_EQ(Inbox("u-bo").size(), 0u);
  EXPECT_EQ(Inbox("u-cy").size(), 9u);
  EXPECT_EQ(Inbox("u-cy")[0].Content, "u-ana 将任务「自己的」重新分配给你");
  EXPECT_EQ(Must(svc->GetTask(ctx, own, "u-ana")).AssigneeID, "");

  // An assignee who left the project hears no more of the task.
  ASSERT_TRUE(svc->UpdateTask(ctx, own, "u-ana", {.AssigneeID = "u-cy", .RelatedEntityIDs = std::vector<std::string>{"e1"}}));
  ASSERT_TRUE(svc->RemoveMember(ctx, pid, "u-cy", "u-ana"));
  ASSERT_TRUE(svc->TransitionTask(ctx, own, "u-bo", "in_progress"));
  // The tenth notice comes from the reassignment made while cy was still a member; the move to
  // in_progress after his removal adds none. His inbox stays readable because it belongs to the
  // user, not to the project.
  EXPECT_EQ(Inbox("u-cy").size(), 10u);
  EXPECT_EQ(Must(svc->GetTask(ctx, own, "u-bo")).RelatedEntityIDs, R"(["e1"])");
  EXPECT_EQ(Must(svc->GetTask(ctx, own, "u-bo")).Status, "in_progress");

  ASSERT_TRUE(svc->DeleteTask(ctx, own, "u-bo"));
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->GetTask(ctx, own, "u-bo"))), "协作任务 " + std::to_string(own) + " 不存在");
  // The summary still carries the title although the task row is gone.
  EXPECT_EQ(Must(svc->ListActivities(ctx, pid, "u-bo", 1))[0].Summary, "删除了任务「自己的」");
}

TEST_P(CollabServiceTest, MentionsReachMembersOnlyAndQuoteEightyCharacters) {
  const uint64_t pid = Team();
  // dee is a member of another project only; "nobody" is no user at all.
  Must(svc->CreateProject(ctx, {.Name = "别的"}, "u-dee"));
  rec->Take();
  const std::string tail(90, 'x');
  // One text covers the cases: bo is named twice, the second time directly before a full-width
  // comma that must end the name; ana is the author; dee is a user but no member; nobody is not a
  // user; 张三 is a member with a non-ASCII name.
  const std::string content = "@bo 请看 @ana @bo，@dee @nobody @张三 " + tail;
  const uint64_t cid = Must(svc->AddComment(ctx, pid, "u-ana", {.TargetType = "entity", .TargetID = "e-7",
                                                                .Content = "  " + content + "\n"}));
  auto comments = Must(svc->ListComments(ctx, pid, "u-cy", "entity", "e-7"));
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Content, content);
  // bo appears once, at the place of his first mention. The author is left out of the stored list
  // too, not just out of the notices.
  EXPECT_EQ(comments[0].Mentions, R"(["u-bo","u-张三"])");
  EXPECT_TRUE(ToJson(comments[0])["parent_id"].is_null());
  EXPECT_TRUE(Inbox("u-dee").empty());
  EXPECT_TRUE(Inbox("u-ana").empty());
  auto note = Inbox("u-bo");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].Type, "mention");
  EXPECT_EQ(note[0].Title, "评论提及");
  // The part before the tail is 33 characters long, so the 80 quoted characters hold 80 - 33 = 47
  // of the 90 x's, and the ellipsis makes 81. The substr works in bytes, which is correct here
  // because each x of the tail is one byte.
  const std::string quoted = content.substr(0, content.size() - tail.size()) + std::string(80 - 33, 'x') + "…";
  EXPECT_EQ(text::CodePointCount(quoted), 81u);
  EXPECT_EQ(note[0].Content, "u-ana 在评论中 @了你：" + quoted);
  EXPECT_EQ(Inbox("u-张三").size(), 1u);

  auto frames = rec->Take();
  // One activity comes first, then one notice for each mentioned member, in the order of the
  // mentions.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data["summary"], "在 entity e-7 上发表了评论");
  EXPECT_EQ(json::Write(frames[0].data["details"]), R"({"comment_id":)" + std::to_string(cid) + "}");
  EXPECT_EQ(frames[1].to, "user:u-bo");
  EXPECT_EQ(frames[2].to, "user:u-张三");

  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->AddComment(ctx, pid, "u-cy", {.TargetType = "entity", .Content = "x"}))),
            "仅 owner/editor 可执行该写操作");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->AddComment(ctx, pid, "u-bo", {.TargetType = "node", .Content = "x"}))),
            "不支持的评论目标类型 \"node\"（entity/relationship/alert/report/task）");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->AddComment(ctx, pid, "u-bo", {.TargetType = "task", .Content = " \t"}))),
            "评论内容不能为空");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->DeleteComment(ctx, cid, "u-cy"))), "BRENNIC_COLLAB_FORBIDDEN");
  // bo did not write the comment; being an editor is enough to delete it.
  ASSERT_TRUE(svc->DeleteComment(ctx, cid, "u-bo"));
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->DeleteComment(ctx, cid, "u-bo"))), "评论 " + std::to_string(cid) + " 不存在");
}

TEST_P(CollabServiceTest, NotificationsAreTheRecipientsOwn) {
  const uint64_t pid = Team();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc->CreateTask(ctx, pid, "u-ana", {.Title = "t", .AssigneeID = "u-bo"}));
  auto inbox = Inbox("u-bo");
  ASSERT_EQ(inbox.size(), 3u);
  const std::string other = "通知 " + std::to_string(inbox[0].ID) + " 不存在";
  // For another user's notification the answer is the same "does not exist" as for an unknown id,
  // not a 403.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->MarkNotificationRead(ctx, "u-cy", inbox[0].ID))), other);
  ASSERT_TRUE(svc->MarkNotificationRead(ctx, "u-bo", inbox[0].ID));
  // Marking a notification that is already read succeeds, so the call can be repeated; the unread
  // count still drops by only one, from 3 to 2.
  ASSERT_TRUE(svc->MarkNotificationRead(ctx, "u-bo", inbox[0].ID));
  EXPECT_EQ(Must(svc->ListNotifications(ctx, "u-bo", true)).size(), 2u);
  ASSERT_TRUE(svc->MarkAllRead(ctx, "u-bo"));
  EXPECT_TRUE(Must(svc->ListNotifications(ctx, "u-bo", true)).empty());
  EXPECT_EQ(Inbox("u-bo").size(), 3u);
}

TEST_P(CollabServiceTest, SharedViewsDeletedByWritersOrTheirCreator) {
  const uint64_t pid = Team();
  // cy is an editor only while he creates his view. Once he is a viewer again, the deletion at the
  // end can succeed only because he is its creator.
  ASSERT_TRUE(svc->UpdateMemberRole(ctx, pid, "u-cy", "u-ana", "editor"));
  const uint64_t mine = Must(svc->CreateSharedView(ctx, pid, "u-cy", {.Name = " 视图 "}));
  const uint64_t kept = Must(svc->CreateSharedView(
      ctx, pid, "u-bo", {.Name = "v", .ViewType = "graph", .State = Json::parse(R"({"zoom":2})")}));
  ASSERT_TRUE(svc->UpdateMemberRole(ctx, pid, "u-cy", "u-ana", "viewer"));
  auto v = Must(svc->GetSharedView(ctx, mine, "u-张三"));
  // The request named no view type and no state, so the type takes its default and the state reads
  // as null.
  EXPECT_EQ(v.ViewType, "cross_filter");
  EXPECT_TRUE(ToJson(v)["state"].is_null());
  EXPECT_EQ(json::Write(ToJson(Must(svc->GetSharedView(ctx, kept, "u-cy")))["state"]), R"({"zoom":2})");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->DeleteSharedView(ctx, mine, "u-张三"))), "仅 owner/editor 或创建者可删除共享视图");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->DeleteSharedView(ctx, kept, "u-cy"))), "仅 owner/editor 或创建者可删除共享视图");
  ASSERT_TRUE(svc->DeleteSharedView(ctx, mine, "u-cy"));
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->GetSharedView(ctx, kept, "u-dee"))), "BRENNIC_COLLAB_FORBIDDEN");
  EXPECT_EQ(Must(svc->ListSharedViews(ctx, pid, "u-cy")).size(), 1u);
  EXPECT_EQ(Detail(::vantri::testing::MustFail(svc->CreateSharedView(ctx, pid, "u-bo", {.Name = " "}))), "共享视图 name 不能为空");
}

TEST_P(CollabServiceTest, ActivityLimitsClamp) {
  const uint64_t pid = Team();
  // With 520 rows inserted directly, both the default of 100 and the cap of 500 are below what is
  // stored, so the sizes checked show the limit and not a shortage of rows.
  std::vector<Activity> rows(520, Activity{.ProjectID = pid, .UserID = "u-ana", .Action = "updated"});
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));
  EXPECT_EQ(Must(svc->ListActivities(ctx, pid, "u-cy", 0)).size(), 100u);
  EXPECT_EQ(Must(svc->ListActivities(ctx, pid, "u-cy", -3)).size(), 100u);
  EXPECT_EQ(Must(svc->ListActivities(ctx, pid, "u-cy", 1000)).size(), 500u);
  EXPECT_EQ(Must(svc->ListActivities(ctx, pid, "u-cy", 7)).size(), 7u);
}

// A change and its activity row commit together; nothing is pushed or
// notified for a change that did not commit.
TEST_P(CollabServiceTest, AChangeWithoutItsActivityIsNotStored) {
  const uint64_t pid = Team();
  const uint64_t tid = Must(svc->CreateTask(ctx, pid, "u-ana", {.Title = "t", .AssigneeID = "u-bo"}));
  rec->Take();
  // Without the table the activity insert fails inside each transaction, after which the change
  // made beside it must be rolled back. The task created beforehand leaves one row and one notice,
  // which the counts below take as their base.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE brennic_activities"));
  EXPECT_FALSE(svc->UpdateProject(ctx, pid, "u-ana", {.Name = "改名"}));
  EXPECT_FALSE(svc->TransitionTask(ctx, tid, "u-ana", "in_progress"));
  EXPECT_FALSE(svc->CreateTask(ctx, pid, "u-ana", {.Title = "t2", .AssigneeID = "u-bo"}));
  EXPECT_FALSE(svc->CreateProject(ctx, {.Name = "p2"}, "u-dee"));
  EXPECT_EQ(Must(svc->GetProject(ctx, pid, "u-ana")).Name, "华辰案");
  EXPECT_EQ(Must(svc->GetTask(ctx, tid, "u-ana")).Status, "todo");
  EXPECT_EQ(Must(db::Count<Task>(ctx, db, "")), 1);
  EXPECT_EQ(Must(db::Count<Project>(ctx, db, "")), 1);
  // Creating a project also writes the owner's membership row, so that one must be gone as well.
  EXPECT_EQ(Must(db::Count<ProjectMember>(ctx, db, "user_id = ?", {"u-dee"})), 0);
  EXPECT_EQ(Inbox("u-bo").size(), 1u);
  EXPECT_TRUE(rec->Take().empty());
}

// An update waits behind another writer's open transaction after reading
// the row; what it does not name must survive that writer's commit.
TEST_P(CollabServiceTest, AnUpdateWritesOnlyTheMembersItNames) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "writers wait before they read";
  const uint64_t pid = Team();
  const uint64_t tid = Must(svc->CreateTask(ctx, pid, "u-bo", {.Title = "走访"}));
  // The first promise tells that the holder's transaction has its row locks, the second lets it
  // commit.
  std::promise<void> locked, release;
  std::thread holder([&] {
    EXPECT_TRUE(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      // The holder changes a project's status and a task's description, while the updates below
      // name only the name and the title. An update that wrote back the whole row it had read
      // would restore the status "active" and the empty description.
      VT_CHECK(tx.Exec(ctx, "UPDATE brennic_projects SET status = ? WHERE id = ?", {"archived", pid}));
      VT_CHECK(tx.Exec(ctx, "UPDATE brennic_tasks SET description = ? WHERE id = ?", {"带上录音笔", tid}));
      locked.set_value();
      release.get_future().wait();
      return {};
    }));
  });
  // The updates must not start earlier, or they could finish before the rows are locked.
  locked.get_future().wait();
  std::thread project([&] { EXPECT_TRUE(svc->UpdateProject(ctx, pid, "u-ana", {.Name = "新名"})); });
  std::thread task([&] { EXPECT_TRUE(svc->UpdateTask(ctx, tid, "u-bo", {.Title = "再访"})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both have read and wait to write
  // This has to come before the joins: the updates wait for the holder's commit, and the holder
  // waits for this signal.
  release.set_value();
  holder.join();
  project.join();
  task.join();
  const Project p = Must(svc->GetProject(ctx, pid, "u-ana"));
  EXPECT_EQ(p.Name, "新名");
  EXPECT_EQ(p.Status, "archived");
  const Task t = Must(svc->GetTask(ctx, tid, "u-bo"));
  EXPECT_EQ(t.Title, "再访");
  EXPECT_EQ(t.Description, "带上录音笔");
}

// Two owners acting on each other at once: one wins, and the project keeps
// an owner (the loser's check sees the winner's commit).
TEST_P(CollabServiceTest, OwnersActingOnEachOtherAtOnceLeaveAnOwner) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "writers wait before they read";
  const struct {
    const char* name;
    // The fourth argument is the acting owner and the fifth the one acted upon; the service
    // methods take them the other way round.
    Status (*act)(CollabService&, const ctx::Context&, uint64_t, const std::string&, const std::string&);
  } cases[] = {
      {"remove", [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& actor,
                    const std::string& other) { return s.RemoveMember(c, p, other, actor); }},
      {"demote", [](CollabService& s, const ctx::Context& c, uint64_t p, const std::string& actor,
                    const std::string& other) { return s.UpdateMemberRole(c, p, other, actor, "viewer"); }},
  };
  for (const auto& tc : cases) {
    const uint64_t pid = Must(svc->CreateProject(ctx, {.Name = tc.name}, "u-ana"));
    ASSERT_TRUE(svc->AddMember(ctx, pid, "u-ana", {.UserID = "u-bo", .Role = "owner"}));
    std::promise<void> locked, release;
    std::thread holder([&] {
      EXPECT_TRUE(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
        // Setting the role to itself changes nothing but locks the project's member rows, so both
        // owners' calls are held up at the same point.
        VT_CHECK(tx.Exec(ctx, "UPDATE brennic_project_members SET role = role WHERE project_id = ?", {pid}));
        locked.set_value();
        release.get_future().wait();
        return {};
      }));
    });
    locked.get_future().wait();
    Status by_ana, by_bo;
    // When the rows are released, one call goes first. If ana removes bo, bo's call then finds in
    // its own transaction that he is no longer an owner and is refused, although he was one when
    // he started.
    std::thread ana([&] { by_ana = tc.act(*svc, ctx, pid, "u-ana", "u-bo"); });
    std::thread bo([&] { by_bo = tc.act(*svc, ctx, pid, "u-bo", "u-ana"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both checked and wait to write
    release.set_value();
    holder.join();
    ana.join();
    bo.join();
    // Exactly one of the two may succeed; two refusals fail the test just as two successes do.
    EXPECT_NE(by_ana.has_value(), by_bo.has_value()) << tc.name;
    const Status& lost = by_ana ? by_bo : by_ana;
    // If both calls succeeded, lost refers to a success without an error to read; the expectation
    // above has then already failed.
    if (!lost) {
      EXPECT_EQ(Code(lost.error()), "BRENNIC_COLLAB_FORBIDDEN") << tc.name;
    }
    int owners = 0;
    // Read straight from the table, because either owner may have lost access to the service's own
    // listing.
    for (const auto& m : Must(db::Find<ProjectMember>(ctx, db, "project_id = ?", {pid})))
      owners += m.Role == "owner";
    EXPECT_EQ(owners, 1) << tc.name;
  }
}

// Caller texts are measured in characters against their columns, alike on
// every database: a text at the column's size is stored, one character
// more is refused with 422 before anything is written.
TEST_P(CollabServiceTest, TextsLongerThanTheirColumnsAreRefused) {
  const uint64_t pid = Team();
  const uint64_t tid = Must(svc->CreateTask(ctx, pid, "u-ana", {.Title = "t"}));
  auto chars = [](size_t n) {
    std::string s;
    // The character takes three bytes in UTF-8, so 64 of them are 192 bytes. A limit counted in
    // bytes would refuse the texts that must be accepted.
    for (size_t i = 0; i < n; ++i) s += "案";
    return s;
  };
  // Both users really exist: the 64-character id must be accepted as a member, and the
  // 65-character one must be refused for its length, not because the user is unknown.
  for (size_t n : {64, 65}) {
    model::User u{.ID = chars(n), .Username = "long" + std::to_string(n), .HashedPassword = "x"};
    ASSERT_TRUE(db::Insert(ctx, db, u));
  }
  auto done = [](const Result<uint64_t>& r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // What is stored.
  auto snapshot = [&] {
    std::string s;
    for (int64_t n : {Must(db::Count<Project>(ctx, db, "")), Must(db::Count<ProjectMember>(ctx, db, "")),
                      Must(db::Count<Task>(ctx, db, "")), Must(db::Count<Comment>(ctx, db, "")),
                      Must(db::Count<Activity>(ctx, db, "")), Must(db::Count<Notification>(ctx, db, "")),
                      Must(db::Count<SharedView>(ctx, db, ""))})
      s += std::to_string(n) + " ";
    const Task t = Must(svc->GetTask(ctx, tid, "u-ana"));
    s += Must(svc->GetProject(ctx, pid, "u-ana")).Name + " " + t.Title + " " + t.AssigneeID;
    for (const auto& m : Must(svc->ListMembers(ctx, pid, "u-ana"))) s += " " + m.UserID + ":" + m.Role;
    return s;
  };
  // In order: the member of the longest id is added before he is given a
  // role, assigned and removed.
  const struct {
    // The field text is the start of the expected message, and max is the size of the column in
    // characters.
    const char* field;
    size_t max;
    std::function<Status(const std::string&)> write;
  } cases[] = {
      {"项目 name", 128, [&](const std::string& s) { return done(svc->CreateProject(ctx, {.Name = s}, "u-ana")); }},
      {"项目 name", 128, [&](const std::string& s) { return svc->UpdateProject(ctx, pid, "u-ana", {.Name = s}); }},
      {"成员 user_id", 64, [&](const std::string& s) { return svc->AddMember(ctx, pid, "u-ana", {.UserID = s}); }},
      {"成员 user_id", 64, [&](const std::string& s) { return svc->UpdateMemberRole(ctx, pid, s, "u-ana", "editor"); }},
      {"任务 title", 256, [&](const std::string& s) { return done(svc->CreateTask(ctx, pid, "u-ana", {.Title = s})); }},
      {"任务 title", 256, [&](const std::string& s) { return svc->UpdateTask(ctx, tid, "u-ana", {.Title = s}); }},
      {"任务 assignee_id", 64,
       [&](const std::string& s) { return done(svc->CreateTask(ctx, pid, "u-ana", {.Title = "t", .AssigneeID = s})); }},
      {"任务 assignee_id", 64, [&](const std::string& s) { return svc->UpdateTask(ctx, tid, "u-ana", {.AssigneeID = s}); }},
      {"评论 target_id", 64,
       [&](const std::string& s) {
         return done(svc->AddComment(ctx, pid, "u-ana", {.TargetType = "entity", .TargetID = s, .Content = "c"}));
       }},
      {"共享视图 name", 128, [&](const std::string& s) { return done(svc->CreateSharedView(ctx, pid, "u-ana", {.Name = s})); }},
      {"共享视图 view_type", 24,
       [&](const std::string& s) { return done(svc->CreateSharedView(ctx, pid, "u-ana", {.Name = "v", .ViewType = s})); }},
      {"成员 user_id", 64, [&](const std::string& s) { return svc->RemoveMember(ctx, pid, s, "u-ana"); }},
  };
  for (const auto& tc : cases) {
    const std::string longer = chars(tc.max + 1);
    // Taken anew for each case, since the accepted write at the end of the previous one changed
    // the data and pushed frames.
    const std::string before = snapshot();
    rec->Take();
    auto st = tc.write(longer);
    if (st) {
      // A stored text leaves no error to inspect, so the case ends here and the remaining ones
      // still run.
      ADD_FAILURE() << tc.field << ": stored";
      continue;
    }
    EXPECT_EQ(Code(st.error()), "VALIDATION_ERROR") << tc.field << ": " << ErrorText(st.error());
    EXPECT_EQ(Detail(st.error()), fmt::format("{} 长度不能超过 {} 个字符", tc.field, tc.max));
    // An error of another kind counts as 500, which fails the comparison without a null
    // dereference.
    EXPECT_EQ(ierr::AsQuendel(st.error()) ? ierr::AsQuendel(st.error())->Status : 500, 422) << tc.field;
    EXPECT_EQ(snapshot(), before) << tc.field;
    EXPECT_TRUE(rec->Take().empty()) << tc.field;

    auto at_size = tc.write(chars(tc.max));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(at_size) << tc.field << ": " << ErrorText(at_size.error());
  }
  // The title is read back in full, which shows that a text at the limit is stored whole and not
  // cut.
  EXPECT_EQ(Must(svc->GetTask(ctx, tid, "u-ana")).Title, chars(256));
  EXPECT_EQ(Must(db::Count<Comment>(ctx, db, "target_id = ?", {chars(64)})), 1);
}

// TEST_P bodies run only for the parameters that an instantiation supplies, so without this line
// no test above would run.
VT_INSTANTIATE_DIALECTS(CollabServiceTest);

}  // namespace
}  // namespace vantri::brennic::collab
