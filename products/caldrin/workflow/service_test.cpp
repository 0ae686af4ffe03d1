#include "products/caldrin/workflow/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/identity.h"
#include "products/caldrin/workflow/validate.h"
#include "testing/at_once.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::caldrin::workflow {
namespace {

// Claims the step in a transaction of its own, as the executor does with
// the action's run; the error of a refused claim.
Status ClaimIn(const db::Database& db, const ctx::Context& ctx, const ActionRunRequest& r) {
  if (!r.Claim) return {};
  return db.Transaction(ctx, [&](db::Tx& tx) { return r.Claim(ctx, tx); });
}

// Records the actions it runs: those whose step it claimed.
class RecordingRunner final : public ActionRunner {
 public:
  explicit RecordingRunner(db::Database d) : db(std::move(d)) {}
  Result<ActionRunResult> RunAction(const ctx::Context& ctx, const ActionRunRequest& r) override {
    VT_CHECK(ClaimIn(db, ctx, r));
    std::lock_guard l(mu);
    calls.push_back(r);
    return ActionRunResult{.Status = "success", .RowsAffected = 1, .Result = Json{{"rows_affected", 1}}};
  }
  db::Database db;
  std::mutex mu;
  std::vector<ActionRunRequest> calls;
};

std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : (e ? "plain" : "");
}

class WorkflowDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::Role>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::UserRole>(ctx, db));
    for (const char* u : {"u-alice", "u-bob", "u-admin"}) {
      model::User user{.ID = u, .Username = std::string(u).substr(2)};
      ASSERT_TRUE(db::Insert(ctx, db, user));
    }
    model::Role role{.RoleName = "approvers"};
    ASSERT_TRUE(db::Insert(ctx, db, role));
    for (const char* u : {"u-bob", "u-alice"}) {
      model::UserRole ur{.UserID = u, .RoleID = role.ID};
      ASSERT_TRUE(db::Insert(ctx, db, ur));
    }
    svc = NewWorkflowService(db);
    runner = std::make_shared<RecordingRunner>(db);
    svc->SetActionRunner(runner);
  }

  // start -> gateway -> (amount > 100) approval by a role -> auto action -> end
  //                  \-> (0 to 100) end
  CreateWorkflowRequest Approval(const std::string& name) {
    CreateWorkflowRequest r{.Name = name, .DisplayName = "Approval"};
    r.Nodes = {{.ID = "start", .Type = "start"},
               {.ID = "gw", .Type = "gateway"},
               {.ID = "review", .Type = "human_task", .Label = "Review", .Config = {{"assignee_role", "approvers"}}},
               {.ID = "apply", .Type = "auto_task", .Label = "applied",
                .Config = {{"action", "close_order"}, {"object_type_id", 7}, {"params", {{"id", "{{order_id}}"}}}}},
               {.ID = "end", .Type = "end"}};
    r.Edges = {{"start", "gw", ""}, {"gw", "review", "{{amount}} > 100"},
               {"gw", "end", "{{amount}} >= 0 && {{amount}} <= 100"}, {"review", "apply", ""},
               {"apply", "end", ""}};
    return r;
  }

  uint64_t Published(const std::string& name) {
    auto id = svc->CreateWorkflow(ctx, Approval(name), "u-alice");
    EXPECT_TRUE(id) << ErrorText(id.error());
    EXPECT_EQ(svc->PublishWorkflow(ctx, *id).value_or(0), 2);
    return *id;
  }

  // The id of r created by Alice and published.
  uint64_t PublishedFlow(const CreateWorkflowRequest& r) {
    auto id = svc->CreateWorkflow(ctx, r, "u-alice");
    EXPECT_TRUE(id) << ErrorText(id.error());
    EXPECT_TRUE(id && svc->PublishWorkflow(ctx, *id));
    return id.value_or(0);
  }

  std::vector<Notification> Inbox(const std::string& user) { return svc->ListNotifications(ctx, user).value(); }

  // A started run of start -> review by u-bob -> end; Bob's open task.
  TaskInstance BobsReview() {
    CreateWorkflowRequest r{.Name = "one_review"};
    r.Nodes = {{.ID = "s", .Type = "start"},
               {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
               {.ID = "e", .Type = "end"}};
    r.Edges = {{"s", "ok", ""}, {"ok", "e", ""}};
    auto id = svc->CreateWorkflow(ctx, r, "u-alice").value();
    EXPECT_TRUE(svc->PublishWorkflow(ctx, id));
    auto run = svc->StartWorkflow(ctx, id, nullptr, "u-alice");
    EXPECT_FALSE(run.Err) << ErrorText(run.Err);
    return svc->MyTasks(ctx, "u-bob").value().at(0);
  }

  // Runs `blocked` while another transaction holds the row change `sql`
  // written and not yet committed, and commits it once `blocked` waits on
  // it: `blocked` reads the row as it was and writes after the other
  // request, the interleaving of two requests. PostgreSQL shows the waiter
  // in its lock table, MariaDB as an UPDATE still running in its process
  // list; SQLite shows none, so there the commit
  // follows a pause long enough for `blocked` to reach its write (should it
  // read after the commit instead, it sees the change and is refused the
  // same way).
  // `waits_in`: the start of the statement `blocked` waits in (MariaDB's
  // process list is matched with it).
  void WhileWritten(const std::string& sql, const db::Args& args, const std::string& waits_in,
                    const std::function<void()>& blocked) {
    std::promise<void> written;
    std::thread holder([&] {
      EXPECT_TRUE(db.Transaction(ctx, [&](db::Tx& tx) -> Status {
        VT_CHECK(tx.Exec(ctx, sql, args));
        written.set_value();
        AwaitWaiter(waits_in);
        return {};
      }));
    });
    written.get_future().wait();
    std::thread waiter(blocked);
    holder.join();
    waiter.join();
  }
  void AwaitWaiter(const std::string& waits_in) {
    const char* waiting = dialect() == db::Dialect::Postgres
                              ? "SELECT COUNT(*) FROM pg_locks WHERE NOT granted"
                          : dialect() == db::Dialect::MySQL
                              ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND IN ('Query', 'Execute') "
                                "AND INFO LIKE CONCAT(?, '%') AND ID <> CONNECTION_ID()"
                              : nullptr;
    if (!waiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return;
    }
    for (int i = 0; i < 1000; ++i) {
      auto n = dialect() == db::Dialect::MySQL ? db.QueryRow(ctx, waiting, {waits_in}) : db.QueryRow(ctx, waiting);
      if (n && db::ToInt((*n)[0]).value_or(0) > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<WorkflowService> svc;
  std::shared_ptr<RecordingRunner> runner;
};

TEST_P(WorkflowDBTest, GatewayApprovalAndResumeAfterRestart) {
  uint64_t wid = Published("order_approval");
  auto small = svc->StartWorkflow(ctx, wid, {{"amount", 50}}, "u-alice");
  ASSERT_FALSE(small.Err) << ErrorText(small.Err);
  EXPECT_EQ(small.Instance->Status, "completed");
  EXPECT_FALSE(ToJson(*small.Instance).contains("runtime_context"));

  auto big = svc->StartWorkflow(ctx, wid, {{"amount", 500}, {"order_id", "o-9"}}, "u-alice");
  ASSERT_FALSE(big.Err) << ErrorText(big.Err);
  EXPECT_EQ(big.Instance->Status, "running");
  EXPECT_EQ(ToJson(*big.Instance)["executed_nodes"], (Json{"gw", "start"}));  // the gateway stays executed
  // The smallest user id of the role other than the starter: Alice started
  // the run, so Bob approves it.
  auto tasks = svc->MyTasks(ctx, "u-bob").value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].NodeID, "review");
  EXPECT_EQ(Inbox("u-bob")[0].Title, "您有新的待办任务 #" + std::to_string(tasks[0].ID));
  EXPECT_TRUE(svc->MyTasks(ctx, "u-alice").value().empty());

  // A new service over the same database: nothing was kept in memory. The
  // variables changed meanwhile would match no branch now; the taken
  // gateway is not decided again.
  auto stored = svc->Repository().GetInstance(ctx, big.Instance->ID).value();
  Json vars = DecodeJSON(stored->RuntimeContext);
  vars["amount"] = -5;
  stored->RuntimeContext = EncodeJSON(vars);
  ASSERT_TRUE(svc->Repository().UpdateInstance(ctx, *stored));
  svc = NewWorkflowService(db);
  svc->SetActionRunner(runner);

  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ApproveTask(ctx, tasks[0].ID, "u-alice", "no"))), "AUTHZ_ERROR");
  ASSERT_TRUE(svc->ApproveTask(ctx, tasks[0].ID, "u-bob", "ok"));
  auto done = svc->GetInstance(ctx, big.Instance->ID).value();
  EXPECT_EQ(done.instance.Status, "completed");
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].ActionName, "close_order");
  EXPECT_EQ(runner->calls[0].ObjectTypeID, 7u);
  EXPECT_EQ(runner->calls[0].Params["id"], "o-9");
  EXPECT_EQ(runner->calls[0].UserID, "u-alice");
  EXPECT_EQ(runner->calls[0].IdempotencyKey, "wf-" + std::to_string(big.Instance->ID) + "-apply");
  Json out = DecodeJSON(done.instance.OutputData);
  EXPECT_EQ(out["Review"]["decision"], "approved");
  EXPECT_EQ(out["applied"]["status"], "success");
  EXPECT_EQ(Inbox("u-alice")[0].Title, "工作流已完成");

  auto again = svc->ApproveTask(ctx, tasks[0].ID, "u-bob", "ok");
  EXPECT_EQ(Code(again.error()), "INVALID_REQUEST");
}

TEST_P(WorkflowDBTest, NodesAreKeyedPerWorkflowAndReplacedTogether) {
  uint64_t a = Published("first");
  uint64_t b = Published("second");  // the same node ids "start", "gw", ... in another workflow
  EXPECT_EQ(svc->GetWorkflow(ctx, a)->nodes.size(), 5u);
  EXPECT_EQ(svc->GetWorkflow(ctx, b)->nodes.size(), 5u);

  // A refused definition stores nothing: the name stays free.
  auto draft = svc->CreateWorkflow(ctx, {.Name = "auto"}, "u-alice");
  EXPECT_EQ(ErrorText(draft.error()), "VALIDATION_ERROR: 工作流 DAG 校验失败: 工作流至少需要一个节点");
  EXPECT_FALSE(svc->Repository().GetWorkflowByName(ctx, "auto").value());
  CreateWorkflowRequest lone{.Name = "auto", .DisplayName = "first"};
  lone.Nodes = {{.Type = "start"}, {.Type = "end"}};
  lone.Edges = {{"n1", "n2", ""}};
  auto wid = svc->CreateWorkflow(ctx, lone, "u-alice").value();
  EXPECT_EQ(Code(svc->CreateWorkflow(ctx, lone, "u-alice").error()), "DUPLICATE_ENTRY");
  // A refused change leaves texts and definition as they were.
  UpdateWorkflowRequest bad{.DisplayName = "changed"};
  EXPECT_EQ(Code(svc->UpdateWorkflow(ctx, wid, bad).error()), "VALIDATION_ERROR");
  EXPECT_EQ(svc->GetWorkflow(ctx, wid)->workflow.DisplayName, "first");
  EXPECT_EQ(svc->GetWorkflow(ctx, wid)->nodes.size(), 2u);
  UpdateWorkflowRequest up;
  up.Nodes = {{.Type = "start"}, {.Type = "end"}};
  up.Edges = {{"n1", "n2", ""}};
  ASSERT_TRUE(svc->UpdateWorkflow(ctx, wid, up));
  auto d = svc->GetWorkflow(ctx, wid).value();
  ASSERT_EQ(d.nodes.size(), 2u);
  EXPECT_EQ(d.nodes[0].ID.size(), 36u);
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(d.edges[0].TargetNodeID, d.nodes[0].Type == "end" ? d.nodes[0].ID : d.nodes[1].ID);
  EXPECT_EQ(Code(svc->StartWorkflow(ctx, wid, nullptr, "").Err), "INVALID_REQUEST");
  ASSERT_TRUE(svc->PublishWorkflow(ctx, wid));
  auto run = svc->StartWorkflow(ctx, wid, nullptr, "");
  ASSERT_FALSE(run.Err);
  EXPECT_EQ(run.Instance->TriggerUser, "system");
  EXPECT_EQ(run.Instance->Status, "completed");
}

TEST_P(WorkflowDBTest, CancelRejectAndReassign) {
  uint64_t wid = Published("cancel_me");
  auto r1 = svc->StartWorkflow(ctx, wid, {{"amount", 500}}, "u-alice");
  auto t1 = svc->MyTasks(ctx, "u-bob").value().at(0);
  ASSERT_TRUE(svc->CancelInstance(ctx, r1.Instance->ID));
  EXPECT_EQ(svc->GetTask(ctx, t1.ID)->Status, "skipped");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->CancelInstance(ctx, r1.Instance->ID))), "INVALID_REQUEST");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ApproveTask(ctx, t1.ID, "u-bob", ""))), "INVALID_REQUEST");
  EXPECT_EQ(svc->GetInstance(ctx, r1.Instance->ID)->instance.Status, "cancelled");
  EXPECT_TRUE(runner->calls.empty());

  auto r2 = svc->StartWorkflow(ctx, wid, {{"amount", 500}}, "u-alice");
  auto t2 = svc->MyTasks(ctx, "u-bob").value().at(0);
  // Only the assignee or an administrator reassigns: not the starter, who
  // would hand their own approval to themselves, and never to the starter.
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-alice", "u-carl"))), "AUTHZ_ERROR");
  // The user named "admin" is no administrator by its name; the role or the signed status is.
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-admin", "u-carl"))), "AUTHZ_ERROR");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-admin", " ", true))), "VALIDATION_ERROR");
  model::Role admin{.RoleName = "admin"};
  ASSERT_TRUE(db::Insert(ctx, db, admin));
  model::UserRole ur{.UserID = "u-admin", .RoleID = admin.ID};
  ASSERT_TRUE(db::Insert(ctx, db, ur));
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-admin", " "))), "VALIDATION_ERROR");
  for (const char* to : {"u-alice", " u-alice "})
    EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-admin", to))), "AUTHZ_ERROR") << to;
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ReassignTask(ctx, t2.ID, "u-bob", "u-alice"))), "AUTHZ_ERROR");
  ASSERT_TRUE(svc->ReassignTask(ctx, t2.ID, "u-bob", "u-carl"));
  EXPECT_EQ(Inbox("u-carl")[0].Content, "任务已由其他用户转交给您");

  // Two rejections at once: one wins, the run fails once.
  std::vector<Status> res(2);
  vantri::testing::AtOnce(2, [&](int i) { res[static_cast<size_t>(i)] = svc->RejectTask(ctx, t2.ID, "u-carl", "too much"); });
  EXPECT_EQ(static_cast<int>(res[0].has_value()) + static_cast<int>(res[1].has_value()), 1);
  auto inst = svc->GetInstance(ctx, r2.Instance->ID).value().instance;
  EXPECT_EQ(inst.Status, "failed");
  EXPECT_EQ(DecodeJSON(inst.OutputData), (Json{{"error", "任务 " + std::to_string(t2.ID) + " 被 u-carl 拒绝: too much"}}));
  EXPECT_EQ(Inbox("u-alice")[0].Title, "工作流执行失败");
}

TEST_P(WorkflowDBTest, CommentsMentionsAndNotifications) {
  auto c = svc->CreateComment(ctx, {.TargetType = "order", .TargetID = "9", .Content = "@bob look, @bob.@ghost @"}, "u-alice");
  ASSERT_TRUE(c) << ErrorText(c.error());
  auto inbox = Inbox("u-bob");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].LinkURL, "/order/9");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(svc->CreateComment(ctx, {.TargetType = " ", .TargetID = "9"}, "u-alice"))),
            "VALIDATION_ERROR: target_type 与 target_id 不能为空");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->CreateComment(ctx, {.TargetType = "order", .TargetID = "9", .Content = "x"}, ""))),
            "AUTH_ERROR");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->DeleteComment(ctx, *c, "u-bob"))), "AUTHZ_ERROR");
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->MarkNotificationRead(ctx, "u-alice", inbox[0].ID))), "AUTHZ_ERROR");
  ASSERT_TRUE(svc->MarkAllNotificationsRead(ctx, "u-bob"));
  EXPECT_TRUE(Inbox("u-bob")[0].IsRead);
  ASSERT_TRUE(svc->DeleteComment(ctx, *c, "u-alice"));
  EXPECT_TRUE(svc->ListComments(ctx, "order", "9")->empty());
}

// What the author writes as the target stays inside one path segment of a
// same-origin link.
TEST_P(WorkflowDBTest, AMentionLinkStaysOnThisSite) {
  struct Case {
    std::string type, id, link;
  };
  for (const auto& k : std::vector<Case>{
           {"/evil.example", "x", "/%2Fevil.example/x"},
           {"\\evil.example", "x", "/%5Cevil.example/x"},
           {"\t/evil.example", "x", "/%09%2Fevil.example/x"},
           {"javascript:alert(1)", "x", "/javascript%3Aalert%281%29/x"},
           {"order", "9/../../admin?a=1#b", "/order/9%2F..%2F..%2Fadmin%3Fa%3D1%23b"},
           {"order", "a b%", "/order/a%20b%25"},
           {"order", std::string(128, '/'), "/order/" + [] {
              std::string s;
              for (int i = 0; i < 83; ++i) s += "%2F";
              return s;
            }()},  // cut to the column, at a whole escape
       }) {
    ASSERT_TRUE(svc->CreateComment(ctx, {.TargetType = k.type, .TargetID = k.id, .Content = "@bob"}, "u-alice"));
    auto inbox = Inbox("u-bob");
    ASSERT_FALSE(inbox.empty());
    EXPECT_EQ(inbox[0].LinkURL, k.link) << k.type << " " << k.id;
  }
}

TEST_P(WorkflowDBTest, FailingNodesFailTheRun) {
  CreateWorkflowRequest r{.Name = "broken"};
  r.Nodes = {{.ID = "s", .Type = "start"}, {.ID = "g", .Type = "gateway"}, {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "g", ""}, {"g", "e", "{{x}} > 1"}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto run = svc->StartWorkflow(ctx, *id, {{"x", 0}}, "u-alice");
  ASSERT_TRUE(run.Instance);
  EXPECT_EQ(Code(run.Err), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(run.Instance->Status, "failed");
  std::string err = DecodeJSON(run.Instance->OutputData)["error"];
  EXPECT_NE(err.find("无匹配条件分支"), std::string::npos) << err;
}

// Cancels the run from inside its first action, as a concurrent request would.
// Cancels the run at its first action, before the step is claimed (the
// cancel wins and the action never runs) or, with `after_claim`, while the
// claimed action runs (the cancel is refused); records the actions run.
class CancellingRunner final : public ActionRunner {
 public:
  Result<ActionRunResult> RunAction(const ctx::Context& ctx, const ActionRunRequest& r) override {
    calls.push_back(r.IdempotencyKey);
    const uint64_t id = instance ? instance : std::stoull(r.IdempotencyKey.substr(3));  // "wf-<instance>-<node>"
    if (calls.size() == 1 && !after_claim) {
      EXPECT_TRUE(svc->CancelInstance(ctx, id));
    }
    VT_CHECK(ClaimIn(svc->Repository().DB(), ctx, r));
    if (calls.size() == 1 && after_claim) refused = svc->CancelInstance(ctx, id);
    ran.push_back(r.IdempotencyKey);
    return ActionRunResult{.Status = "success", .RowsAffected = 1, .Result = std::nullopt};
  }
  WorkflowService* svc = nullptr;
  uint64_t instance = 0;  // 0: the instance the action's key names
  bool after_claim = false;
  Status refused;
  std::vector<std::string> calls, ran;
};

TEST_P(WorkflowDBTest, ACancelledRunNeverGoesOn) {
  CreateWorkflowRequest r{.Name = "two_actions"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "a2", .Type = "auto_task", .Config = {{"action", "two"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "ok", ""}, {"ok", "a1", ""}, {"a1", "a2", ""}, {"a2", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto run = svc->StartWorkflow(ctx, *id, nullptr, "u-alice");
  ASSERT_FALSE(run.Err);
  auto cancelling = std::make_shared<CancellingRunner>();
  cancelling->svc = svc.get();
  cancelling->instance = run.Instance->ID;
  svc->SetActionRunner(cancelling);
  auto task = svc->MyTasks(ctx, "u-bob").value().at(0);
  EXPECT_EQ(Code(svc->ApproveTask(ctx, task.ID, "u-bob", "go").error()), "INVALID_REQUEST");
  EXPECT_EQ(cancelling->calls.size(), 1u);  // the second action was never tried
  EXPECT_TRUE(cancelling->ran.empty());     // and the first, cancelled before its claim, never ran
  EXPECT_EQ(svc->GetInstance(ctx, run.Instance->ID)->instance.Status, "cancelled");
}

// An edit that read the draft before a publish committed: the publish
// stays, and the edit is refused with nothing of it stored.
TEST_P(WorkflowDBTest, AnEditRacingAPublishNeverUndoesIt) {
  CreateWorkflowRequest r{.Name = "edited", .DisplayName = "first"};
  r.Nodes = {{.Type = "start"}, {.Type = "end"}};
  r.Edges = {{"n1", "n2", ""}};
  const uint64_t id = svc->CreateWorkflow(ctx, r, "u-alice").value();
  UpdateWorkflowRequest up{.DisplayName = "second"};
  up.Nodes = {{.Type = "start"}, {.Type = "wait"}, {.Type = "end"}};
  up.Edges = {{"n1", "n2", ""}, {"n2", "n3", ""}};
  Status edited;
  WhileWritten("UPDATE workflows SET status = 'active', version = version + 1 WHERE id = ?", {id},
               "UPDATE workflows", [&] { edited = svc->UpdateWorkflow(ctx, id, up); });
  EXPECT_EQ(Code(edited.error()), "INVALID_REQUEST");
  auto d = svc->GetWorkflow(ctx, id).value();
  EXPECT_EQ(d.workflow.Status, "active");
  EXPECT_EQ(d.workflow.Version, 2);
  EXPECT_EQ(d.workflow.DisplayName, "first");
  EXPECT_EQ(d.nodes.size(), 2u);
}

// A cancel while a claimed action runs is refused: the run goes on to its
// end, and a cancel answered never has an action run after it.
TEST_P(WorkflowDBTest, ACancelWhileAnActionRunsIsRefused) {
  CreateWorkflowRequest r{.Name = "two_actions"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "a2", .Type = "auto_task", .Config = {{"action", "two"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "a1", ""}, {"a1", "a2", ""}, {"a2", "e", ""}};
  const uint64_t id = PublishedFlow(r);
  auto cancelling = std::make_shared<CancellingRunner>();
  cancelling->svc = svc.get();
  cancelling->after_claim = true;
  svc->SetActionRunner(cancelling);
  auto run = svc->StartWorkflow(ctx, id, nullptr, "u-alice");
  ASSERT_FALSE(run.Err) << ErrorText(run.Err);
  EXPECT_EQ(Code(cancelling->refused.error()), "INVALID_REQUEST");
  EXPECT_EQ(cancelling->ran.size(), 2u);
  EXPECT_EQ(svc->GetInstance(ctx, run.Instance->ID)->instance.Status, "completed");
}

// A cancel and an approval sent at once, many times: when the cancel is
// answered, the action after the approval never ran.
TEST_P(WorkflowDBTest, ACancelRacingAnApprovalNeverRunsTheNextAction) {
  CreateWorkflowRequest r{.Name = "race"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "ok", ""}, {"ok", "a1", ""}, {"a1", "e", ""}};
  const uint64_t id = PublishedFlow(r);
  int both = 0, cancels = 0;
  for (int i = 0; i < 40; ++i) {
    auto run = svc->StartWorkflow(ctx, id, nullptr, "u-alice");
    ASSERT_FALSE(run.Err) << ErrorText(run.Err);
    auto task = svc->MyTasks(ctx, "u-bob").value().at(0);
    Status outcome[2];
    vantri::testing::AtOnce(2, [&](int k) {
      outcome[k] = k == 0 ? svc->ApproveTask(ctx, task.ID, "u-bob", "ok") : svc->CancelInstance(ctx, run.Instance->ID);
    });
    const std::string key = "wf-" + std::to_string(run.Instance->ID) + "-a1";
    bool ran = false;
    {
      std::lock_guard l(runner->mu);
      for (const auto& c : runner->calls) ran = ran || c.IdempotencyKey == key;
    }
    const auto status = svc->GetInstance(ctx, run.Instance->ID)->instance.Status;
    if (outcome[1]) {
      ++cancels;
      EXPECT_EQ(status, "cancelled");
      if (ran) ++both;
    } else {
      EXPECT_EQ(Code(outcome[1].error()), "INVALID_REQUEST") << ErrorText(outcome[1].error());
    }
    EXPECT_TRUE(status == "cancelled" || status == "completed") << status;
  }
  EXPECT_EQ(both, 0) << "of " << cancels << " cancels";
}

// A reassignment that read the task before an approval closed it must not
// write the task back open.
TEST_P(WorkflowDBTest, AReassignmentNeverReopensAClosedTask) {
  auto task = BobsReview();
  model::Role admin{.RoleName = "admin"};
  ASSERT_TRUE(db::Insert(ctx, db, admin));
  model::UserRole ur{.UserID = "u-admin", .RoleID = admin.ID};
  ASSERT_TRUE(db::Insert(ctx, db, ur));

  // The administrator's reassignment reads the task open while the
  // assignee's approval closes it.
  Status reassigned;
  WhileWritten("UPDATE task_instances SET status = 'completed' WHERE id = ?", {task.ID},
               "UPDATE task_instances SET assignee_id", [&] { reassigned = svc->ReassignTask(ctx, task.ID, "u-admin", "u-carl"); });
  EXPECT_FALSE(reassigned);
  auto after = svc->GetTask(ctx, task.ID).value();
  EXPECT_EQ(after.Status, "completed");
  EXPECT_EQ(after.AssigneeID, "u-bob");
  EXPECT_TRUE(svc->MyTasks(ctx, "u-carl").value().empty());
}

// An approval that checked its caller before a reassignment moved the task
// to someone else does not close it.
TEST_P(WorkflowDBTest, AnApprovalAfterAReassignmentIsRefused) {
  auto task = BobsReview();
  Status approved;
  WhileWritten("UPDATE task_instances SET assignee_id = 'u-carl' WHERE id = ?", {task.ID},
               "UPDATE task_instances SET status", [&] { approved = svc->ApproveTask(ctx, task.ID, "u-bob", "ok"); });
  EXPECT_FALSE(approved);
  auto after = svc->GetTask(ctx, task.ID).value();
  EXPECT_EQ(after.Status, "assigned");
  EXPECT_EQ(after.AssigneeID, "u-carl");
  ASSERT_TRUE(svc->ApproveTask(ctx, task.ID, "u-carl", "ok"));
  EXPECT_EQ(svc->GetInstance(ctx, task.WorkflowInstanceID)->instance.Status, "completed");
}

// A cancel that commits while an approval is under way: the action step
// claims itself by a statement that reads the run's status, so it waits for
// the cancel and runs nothing. (On SQLite the approval's own first write
// waits for the cancel as well, so there the case holds with or without
// the claim.)
TEST_P(WorkflowDBTest, ACancelDuringAnApprovalRunsNoAction) {
  CreateWorkflowRequest r{.Name = "review_then_act"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "ok", ""}, {"ok", "a1", ""}, {"a1", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto run = svc->StartWorkflow(ctx, *id, nullptr, "u-alice");
  ASSERT_FALSE(run.Err);
  auto task = svc->MyTasks(ctx, "u-bob").value().at(0);
  Status approved;
  WhileWritten("UPDATE workflow_instances SET status = 'cancelled' WHERE id = ?", {run.Instance->ID},
               "UPDATE workflow_instances", [&] { approved = svc->ApproveTask(ctx, task.ID, "u-bob", "ok"); });
  EXPECT_FALSE(approved);
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_EQ(svc->GetInstance(ctx, run.Instance->ID)->instance.Status, "cancelled");
}

// The starter of a run never approves its approval: a role's starter is
// passed over, and a task that reaches the starter otherwise (an
// administrator's reassignment before this rule, a role of one) is refused
// to them unless the node names the starter.
TEST_P(WorkflowDBTest, TheStarterNeverApprovesTheirOwnRun) {
  CreateWorkflowRequest r{.Name = "self"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_role", "approvers"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "ok", ""}, {"ok", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice").value();
  ASSERT_TRUE(svc->PublishWorkflow(ctx, id));
  auto run = svc->StartWorkflow(ctx, id, nullptr, "u-alice");
  ASSERT_FALSE(run.Err);
  auto task = svc->MyTasks(ctx, "u-bob").value().at(0);
  ASSERT_TRUE(db.Exec(ctx, "UPDATE task_instances SET assignee_id = 'u-alice' WHERE id = ?", {task.ID}));
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->ApproveTask(ctx, task.ID, "u-alice", "mine"))), "AUTHZ_ERROR");
  EXPECT_EQ(svc->GetTask(ctx, task.ID)->Status, "assigned");
  // A node that names the starter asks the starter.
  CreateWorkflowRequest own{.Name = "own"};
  own.Nodes = {{.ID = "s", .Type = "start"},
               {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-alice"}}},
               {.ID = "e", .Type = "end"}};
  own.Edges = {{"s", "ok", ""}, {"ok", "e", ""}};
  auto oid = svc->CreateWorkflow(ctx, own, "u-alice").value();
  ASSERT_TRUE(svc->PublishWorkflow(ctx, oid));
  ASSERT_FALSE(svc->StartWorkflow(ctx, oid, nullptr, "u-alice").Err);
  auto mine = svc->MyTasks(ctx, "u-alice").value();
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& t : mine) {
    if (t.ID != task.ID) {
      EXPECT_TRUE(svc->ApproveTask(ctx, t.ID, "u-alice", "ok"));
    }
  }
}

// A run's text, variables, assignments and nodes are bounded: a definition
// that doubles a text per assignment fails at the bound with a clear error.
TEST_P(WorkflowDBTest, ARunThatGrowsWithoutBoundFails) {
  CreateWorkflowRequest r{.Name = "doubling"};
  r.Nodes = {{.ID = "s", .Type = "start"}};
  std::string prev = "s";
  for (int i = 0; i < 30; ++i) {
    std::string id = "d" + std::to_string(i);
    r.Nodes.push_back({.ID = id, .Type = "script_task",
                       .Config = {{"script_type", "set_var"}, {"assign", {{"x", "{{x}}{{x}}"}}}}});
    r.Edges.push_back({prev, id, ""});
    prev = id;
  }
  r.Nodes.push_back({.ID = "e", .Type = "end"});
  r.Edges.push_back({prev, "e", ""});
  auto id = svc->CreateWorkflow(ctx, r, "u-alice").value();
  ASSERT_TRUE(svc->PublishWorkflow(ctx, id));
  auto run = svc->StartWorkflow(ctx, id, {{"x", std::string(1024, 'a')}}, "u-alice");
  EXPECT_EQ(Code(run.Err), "INTERNAL_SERVER_ERROR");
  EXPECT_NE(ErrorText(run.Err).find("超过上限"), std::string::npos) << ErrorText(run.Err);
  ASSERT_TRUE(run.Instance);
  auto stored = svc->GetInstance(ctx, run.Instance->ID)->instance;
  EXPECT_EQ(stored.Status, "failed");
  // A bounded excerpt with the error, as JSON.
  EXPECT_LE(stored.OutputData.size(), kMaxStoredFailedOutput);
  Json out = DecodeJSON(stored.OutputData);
  EXPECT_NE(out.value("error", "").find("超过上限"), std::string::npos) << stored.OutputData.substr(0, 300);
  EXPECT_EQ(out["output_truncated"], true);
  EXPECT_GT(out["output_bytes"].get<size_t>(), kMaxStoredFailedOutput);

  CreateWorkflowRequest wide{.Name = "wide"};
  Json assign = Json::object();
  for (size_t i = 0; i <= kMaxAssignmentsPerNode; ++i) assign["v" + std::to_string(i)] = 1;
  wide.Nodes = {{.ID = "s", .Type = "start"},
                {.ID = "set", .Type = "script_task", .Config = {{"script_type", "set_var"}, {"assign", assign}}},
                {.ID = "e", .Type = "end"}};
  wide.Edges = {{"s", "set", ""}, {"set", "e", ""}};
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->CreateWorkflow(ctx, wide, "u-alice"))), "VALIDATION_ERROR");
  CreateWorkflowRequest big{.Name = "big"};
  for (size_t i = 0; i <= kMaxNodesPerWorkflow; ++i) big.Nodes.push_back({.ID = "n" + std::to_string(i), .Type = "wait"});
  EXPECT_NE(ErrorText(::vantri::testing::MustFail(svc->CreateWorkflow(ctx, big, "u-alice"))).find("超过上限"), std::string::npos);
}

// A task is handled by the user id it holds: an assignee given by user name
// is stored as the id, one that names no user is refused at design time.
TEST_P(WorkflowDBTest, AnAssigneeGivenByNameIsResolvedOrRefused) {
  CreateWorkflowRequest r{.Name = "by_name"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "bob"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "ok", ""}, {"ok", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id) << ErrorText(id.error());
  EXPECT_EQ(parseConfig(svc->GetWorkflow(ctx, *id)->nodes[1].Config)["assignee_user"], "u-bob");
  r.Name = "nobody";
  r.Nodes[1].Config = {{"assignee_user", "nobody"}};
  EXPECT_EQ(Code(::vantri::testing::MustFail(svc->CreateWorkflow(ctx, r, "u-alice"))), "VALIDATION_ERROR");
}

// A run records the process that goes on with it: the one that started
// it, then the one that decided its last task (the transaction that closes
// the task moves it), so recovery judges the run by the right process.
TEST_P(WorkflowDBTest, ARunIsOwnedByTheProcessThatGoesOnWithIt) {
  svc->SetOwner("process-a");
  CreateWorkflowRequest r{.Name = "two_reviews"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "first", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
             {.ID = "second", .Type = "human_task", .Config = {{"assignee_user", "u-admin"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "first", ""}, {"first", "second", ""}, {"second", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id) << ErrorText(id.error());
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto run = svc->StartWorkflow(ctx, *id, nullptr, "u-alice");
  ASSERT_TRUE(run.Instance) << ErrorText(run.Err);
  auto owner = [&] {
    auto row = db.QueryRow(ctx, "SELECT owner FROM workflow_instances WHERE id = ?", {run.Instance->ID});
    return row ? std::string(row->Text(0)) : ErrorText(row.error());
  };
  EXPECT_EQ(owner(), "process-a");
  auto other = NewWorkflowService(db);
  other->SetOwner("process-b");
  auto task = svc->MyTasks(ctx, "u-bob");
  ASSERT_TRUE(task && task->size() == 1u);
  ASSERT_TRUE(other->ApproveTask(ctx, task->at(0).ID, "u-bob", "ok"));
  EXPECT_EQ(owner(), "process-b");
  // A refused decision moves nothing.
  auto again = NewWorkflowService(db);
  again->SetOwner("process-c");
  EXPECT_FALSE(again->ApproveTask(ctx, task->at(0).ID, "u-bob", "again"));
  EXPECT_EQ(owner(), "process-b");
}

// At start, runs an earlier process left running with no open task are
// ended failed; runs waiting on a task are left as they are.
TEST_P(WorkflowDBTest, RunsLeftRunningWithoutATaskAreEndedAtStart) {
  auto waiting = BobsReview();
  WorkflowInstance stranded{.WorkflowID = 1, .Status = "running", .TriggerType = "manual", .TriggerUser = "u-alice",
                            .InputData = "{}", .StartedAt = text::Now()};
  ASSERT_TRUE(svc->Repository().CreateInstance(ctx, stranded));
  auto ended = svc->EndStrandedRuns(ctx, text::Now() + std::chrono::seconds(1));
  ASSERT_TRUE(ended) << ErrorText(ended.error());
  EXPECT_EQ(*ended, 1u);
  auto s = svc->GetInstance(ctx, stranded.ID)->instance;
  EXPECT_EQ(s.Status, "failed");
  EXPECT_NE(DecodeJSON(s.OutputData)["error"].get<std::string>().find("中断"), std::string::npos);
  EXPECT_EQ(svc->GetInstance(ctx, waiting.WorkflowInstanceID)->instance.Status, "running");
  EXPECT_EQ(*svc->EndStrandedRuns(ctx, text::Now() + std::chrono::seconds(1)), 0u);
}

TEST_P(WorkflowDBTest, ACancelledRunAssignsNoTask) {
  CreateWorkflowRequest r{.Name = "act_then_review"};
  r.Nodes = {{.ID = "s", .Type = "start"},
             {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "ok", .Type = "human_task", .Config = {{"assignee_user", "u-bob"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "a1", ""}, {"a1", "ok", ""}, {"ok", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto cancelling = std::make_shared<CancellingRunner>();
  cancelling->svc = svc.get();
  svc->SetActionRunner(cancelling);
  auto run = svc->StartWorkflow(ctx, *id, nullptr, "u-alice");
  ASSERT_TRUE(run.Instance);
  EXPECT_EQ(Code(run.Err), "INVALID_REQUEST");
  EXPECT_EQ(svc->GetInstance(ctx, run.Instance->ID)->instance.Status, "cancelled");
  EXPECT_TRUE(svc->MyTasks(ctx, "u-bob").value().empty());
  EXPECT_TRUE(Inbox("u-bob").empty());
}

// Cuts the request that runs it, as a caller going away would.
class CuttingRunner final : public ActionRunner {
 public:
  explicit CuttingRunner(ctx::Context c) : cut(std::move(c)) {}
  Result<ActionRunResult> RunAction(const ctx::Context&, const ActionRunRequest&) override {
    cut.Cancel();
    return Fail(cut.Err());
  }
  ctx::Context cut;
};

TEST_P(WorkflowDBTest, ARunCutByItsRequestIsStillFinished) {
  CreateWorkflowRequest r{.Name = "cut"};
  r.Nodes = {{.ID = "s", .Type = "start"}, {.ID = "a1", .Type = "auto_task", .Config = {{"action", "one"}}},
             {.ID = "e", .Type = "end"}};
  r.Edges = {{"s", "a1", ""}, {"a1", "e", ""}};
  auto id = svc->CreateWorkflow(ctx, r, "u-alice");
  ASSERT_TRUE(id);
  ASSERT_TRUE(svc->PublishWorkflow(ctx, *id));
  auto cut = ctx.WithCancel();
  svc->SetActionRunner(std::make_shared<CuttingRunner>(cut));
  auto run = svc->StartWorkflow(cut, *id, nullptr, "u-alice");
  ASSERT_TRUE(run.Instance);
  EXPECT_TRUE(run.Err);
  EXPECT_EQ(svc->GetInstance(ctx, run.Instance->ID)->instance.Status, "failed");  // not left running
}

INSTANTIATE_TEST_SUITE_P(Dialects, WorkflowDBTest,
                         ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::workflow

namespace vantri::caldrin::workflow {
namespace {

TEST(RequestJson, WorkflowAndComment) {
  auto w = WorkflowRequestFromJson(*json::Parse(
      R"({"name":"n","nodes":[{"key":"a","type":"start","config":{"x":1}},{"type":"end"}],"edges":[{"source_node_id":"a","target_node_id":"n2"}]})"));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Nodes.size(), 2u);
  EXPECT_EQ(w->Nodes[0].Config, (Json{{"x", 1}}));
  EXPECT_TRUE(w->Nodes[1].Config.is_null());
  EXPECT_EQ(w->Edges[0].TargetNodeID, "n2");
  EXPECT_FALSE(WorkflowRequestFromJson(*json::Parse(R"({"nodes":[1]})")));
  auto c = CommentRequestFromJson(*json::Parse(R"({"target_type":"order","target_id":"9","content":"hi"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TargetID, "9");
  EXPECT_FALSE(CommentRequestFromJson(*json::Parse(R"({"target_id":9})")));
}

}  // namespace
}  // namespace vantri::caldrin::workflow
