// The alert side of the program: the self-healing executor, the deployment
// failure notifier and the agent status reader at their interfaces, and the
// alert routes over the real server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http/outbound.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/access/records.h"
#include "products/dorvane/alert/engine.h"
#include "products/dorvane/alert/handler.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/gitops/gitops_testing.h"
#include "products/dorvane/hub/records.h"
#include "products/dorvane/monitoring/records.h"
#include "products/dorvane/server/alert_wiring.h"
#include "products/dorvane/server/handler_testing.h"
#include "testing/fake_webhook.h"
#include "testing/must.h"

namespace vantri::dorvane::server {
namespace {

using vantri::testing::Must;

// Folds status and detail into one string, such as "400 sync target 999 不属于项目 1", so that one
// comparison checks both. An error that is not of the ierr kind yields its plain text.
std::string coded(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? std::to_string(q->Status) + " " + q->Detail : ErrorText(e);
}

// Runs against the real server of the base fixture. The helpers insert rows directly, which lets a
// test set up states without going through the routes and their checks.
class AlertWiringTest : public testing::ServerTest {
 protected:
  // An environment of the project with one agent; the agent's id.
  uint64_t Agent(uint64_t project_id, const std::string& name) {
    // The agent row carries no project of its own here. It belongs to one through its environment,
    // so each agent gets a fresh environment in the wanted project.
    envmgr::Environment env;
    env.ProjectID = project_id;
    env.Name = "env-" + name;
    EXPECT_TRUE(db::Insert(c, db_, env));
    envmgr::Agent a;
    a.Name = name;
    a.EnvironmentID = env.ID;
    a.TokenHash = std::string(64, '0');
    a.Status = "active";
    EXPECT_TRUE(db::Insert(c, db_, a));
    return a.ID;
  }
  // Uses the live server's GitOps engine and repositories, so a sync made through the server is
  // visible to a rollback made through this executor.
  dorvaneActionExecutor Executor() {
    return dorvaneActionExecutor(db_, envmgr::NewAgentRepository(db_), envmgr::NewAgentTaskRepository(db_),
                                 server->gitopsEngine, server->gitTargetRepo, server->gitHistoryRepo, log::Default());
  }
  // Ordering by id returns tasks in the order they were queued, which the index checks rely on.
  std::vector<envmgr::AgentTask> Tasks() { return Must(db::Find<envmgr::AgentTask>(c, db_, "", {}, {.order_by = "id"})); }
  uint64_t Project(const std::string& name) {
    access::Project p;
    p.Name = name;
    EXPECT_TRUE(db::Insert(c, db_, p));
    return p.ID;
  }
  // Membership is a row of its own, separate from the roles a user gets from AddUser. Tests use it
  // to vary access to one project while the roles stay equal.
  void Member(uint64_t project_id, const std::string& user_id) {
    access::ProjectMember m;
    m.ProjectID = project_id;
    m.UserID = user_id;
    m.RoleID = 1;
    EXPECT_TRUE(db::Insert(c, db_, m));
  }
};

TEST_P(AlertWiringTest, AgentActionsQueueATaskOnlyForAnAgentOfThePolicysProject) {
  // One agent in each of two projects. The executor is then called for project 1 only, so edge-2
  // exists but must stay out of reach.
  const uint64_t mine = Agent(1, "edge-1");
  const uint64_t theirs = Agent(2, "edge-2");
  auto exec = Executor();

  // The same agent is addressed first by name and then by id, and both must resolve to the same
  // agent_id.
  for (const std::string& target : std::vector<std::string>{"edge-1", std::to_string(mine)}) {
    auto out = Must(exec.ExecuteAction(c, 1, "restart", target));
    EXPECT_EQ(out["agent_id"], mine);
    EXPECT_EQ(out["status"], "pending");
    EXPECT_EQ(out["action"], "restart");
  }
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].AgentID, mine);
  EXPECT_EQ(tasks[0].TaskType, "restart");
  // The executor passes no priority, so this pins the value given by the queueing helper.
  EXPECT_EQ(tasks[0].Priority, 5);
  EXPECT_EQ(tasks[0].Status, "pending");
  // The payload keeps the target as the caller wrote it. The first pass of the loop used the name,
  // so the name is expected here and not the resolved id.
  const Json payload = Must(json::Parse(tasks[0].Payload.Raw()));
  EXPECT_EQ(payload["target"], "edge-1");
  EXPECT_TRUE(payload.contains("requested_at"));

  // Another project's agent, by name or id, and a name no agent has: none,
  // and no task for agent 0.
  for (const std::string& target : std::vector<std::string>{"edge-2", std::to_string(theirs), "ghost", "0"}) {
    auto out = exec.ExecuteAction(c, 1, "scale_up", target);
    ASSERT_FALSE(out) << target;
    EXPECT_EQ(ierr::AsQuendel(out.error())->Status, 404) << target;
  }
  // Still the two tasks from the successful calls: the four refusals wrote nothing.
  EXPECT_EQ(Tasks().size(), 2u);
  // An unknown action is a bad request even though its target is a valid agent, because the type
  // is decided before the agent is looked up.
  EXPECT_EQ(coded(::vantri::testing::MustFail(exec.ExecuteAction(c, 1, "reboot", "edge-1"))), "400 未知自愈动作类型: reboot");
}

TEST_P(AlertWiringTest, CleanDiskIsRefusedSoItsHistoryEndsFailed) {
  auto exec = std::make_shared<dorvaneActionExecutor>(Executor());
  // First the refusal at the executor itself, then the same action through a policy, to see what
  // becomes of the error.
  ASSERT_FALSE(exec->ExecuteAction(c, 1, "clean_disk", "/var"));
  alert::SelfHealing heal(db_, exec, log::Default());
  // TriggerRuleID 3 matches the RuleID of the event passed below, which is what makes this policy
  // apply.
  alert::SelfHealingPolicy p{.ProjectID = 1, .Name = "disk", .TriggerRuleID = 3, .ActionType = "clean_disk",
                             .ActionTarget = "/var"};
  ASSERT_TRUE(alert::insertRecord(c, db_, p));
  // Healing reports success although the action fails. The failure shows in the history row and
  // not in the return value.
  ASSERT_TRUE(heal.MaybeHeal(c, 10, alert::AlertEvent{.RuleID = 3}));
  auto h = Must(db::First<alert::HealingHistory>(c, db_, "policy_id = ?", {p.ID}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Status, "failed");
  // The executor's message names the action and must survive into the stored result, where an
  // operator can read why nothing was done.
  EXPECT_NE(Must(json::Parse(h->Result.Raw()))["error"].get<std::string>().find("clean_disk"), std::string::npos);
}

TEST_P(AlertWiringTest, RollbackTakesOnlyASyncTargetOfTheProjectThroughGitOps) {
  gitops::testing::Folder folder;
  // The declaration lies in a local folder whose path serves as the repository URL, so the sync
  // needs no remote host.
  folder.Write("deploy/declaration.yaml", gitops::testing::Declaration("web"));
  gitops::GitRepository repo;
  repo.ProjectID = 1;
  repo.Name = "r";
  repo.URL = folder.path.string();
  ASSERT_TRUE(db::Insert(c, db_, repo));
  // Three targets for three outcomes: mine is in project 1 and gets synced, theirs is in project
  // 2, and fresh is in project 1 but is never synced.
  gitops::SyncTarget mine, theirs, fresh;
  for (auto* t : {&mine, &theirs, &fresh}) {
    t->ProjectID = t == &theirs ? 2 : 1;
    t->GitRepoID = repo.ID;
    t->GitPath = "deploy";
    ASSERT_TRUE(server->gitTargetRepo->Create(c, *t));
  }
  // Gives mine its one history row, the run that the rollback has to pick.
  auto synced = server->gitopsEngine->Sync(c, mine.ID, "manual", "admin");
  ASSERT_TRUE(synced) << ErrorText(synced.Err);
  auto exec = Executor();

  auto out = Must(exec.ExecuteAction(c, 1, "rollback", std::to_string(mine.ID)));
  EXPECT_EQ(out["action"], "rollback");
  EXPECT_EQ(out["from_history_id"], synced.History->ID);
  EXPECT_EQ(out["sync_target_id"], mine.ID);
  // A rollback writes a history row of its own. It is read back by the returned history_id to show
  // that the result describes a stored run, with its trigger and author.
  auto back = Must(server->gitHistoryRepo->GetByID(c, out["history_id"].get<uint64_t>()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TriggerType, "rollback");
  EXPECT_EQ(back->TriggeredBy, "self-healing");
  EXPECT_EQ(out["status"], back->Status);

  struct Case {
    std::string target, want;
  };
  // The cases follow the order of the executor's checks: text that is no id, a target of another
  // project, an id without a row, and a target of the right project without history. The second
  // and third share their wording on purpose of the ownership check.
  const Case cases[] = {
      {"web", "400 rollback target 需为 sync_target_id"},
      {std::to_string(theirs.ID), "400 sync target " + std::to_string(theirs.ID) + " 不属于项目 1"},
      {"999", "400 sync target 999 不属于项目 1"},
      {std::to_string(fresh.ID), "404 sync target 无历史可回滚"},
  };
  for (const auto& k : cases) EXPECT_EQ(coded(::vantri::testing::MustFail(exec.ExecuteAction(c, 1, "rollback", k.target))), k.want);
}

TEST_P(AlertWiringTest, AFailedDeploymentWritesACriticalEventAndAnIncidentOfNoProject) {
  dorvaneDeploymentFailureNotifier notifier(db_, log::Default());
  // One call for each value of rolled_back, since the flag chooses the incident's title.
  ASSERT_TRUE(notifier.NotifyDeploymentFailure(c, 17, "readiness timed out", true));
  ASSERT_TRUE(notifier.NotifyDeploymentFailure(c, 18, "agent lost", false));
  auto events = Must(db::Find<alert::AlertEvent>(c, db_, "", {}, {.order_by = "id"}));
  auto incidents = Must(db::Find<alert::Incident>(c, db_, "", {}, {.order_by = "id"}));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(incidents.size(), 2u);
  // Rule 0 marks an event that no alert rule raised.
  EXPECT_EQ(events[0].RuleID, 0u);
  EXPECT_EQ(events[0].Severity, "critical");
  EXPECT_EQ(events[0].Status, "firing");
  EXPECT_TRUE(events[0].FiredAt);
  const Json source = Must(json::Parse(events[0].Source.Raw()));
  EXPECT_EQ(source["deployment_id"], 17);
  EXPECT_EQ(source["reason"], "readiness timed out");
  EXPECT_EQ(source["rolled_back"], true);
  // With the three keys checked above, the size shows that nothing else went into the source.
  EXPECT_EQ(source.size(), 3u);
  EXPECT_EQ(incidents[0].ProjectID, 0u);
  EXPECT_EQ(incidents[0].Title, "部署失败（已自动回滚）");
  EXPECT_EQ(incidents[1].Title, "部署失败（未自动回滚）");
  EXPECT_EQ(incidents[0].Status, "open");
  // Read through the alert domain's own parser, which shows that it understands what the notifier
  // wrote. The incident must point at exactly the event of the same call, so the second event's id
  // may not appear.
  const auto src = alert::parseIncidentSource(incidents[0].SourceAlertIDs);
  EXPECT_EQ(src.RuleID, 0u);
  EXPECT_EQ(src.EventIDs, std::vector<uint64_t>{events[0].ID});
}

TEST_P(AlertWiringTest, TheAgentStatusIsWhatTheAgentLastReported) {
  hub::SpokeAgent a;
  a.AgentName = "edge-9";
  a.Status = "online";
  ASSERT_TRUE(db::Insert(c, db_, a));
  agentStatusReader reader(db_);
  EXPECT_EQ(Must(reader.GetAgentStatus(c, "edge-9")), "online");
  // Must demands a result without an error, so this also shows that an unknown name is no failure.
  EXPECT_EQ(Must(reader.GetAgentStatus(c, "never")), "");
}

TEST_P(AlertWiringTest, TheLoopRunsWithTheServerAndApprovalsAndTestsAreBlockingRoutes) {
  ASSERT_TRUE(server->alertEngine && server->alertSched && server->alertRoutes);
  // The server's shortcuts must be the engine's own objects. Separate instances would let the
  // routes and the evaluation loop work on different services.
  EXPECT_EQ(server->alertIncidents, server->alertEngine->Incidents);
  EXPECT_EQ(server->alertHeal, server->alertEngine->Healing);
  std::map<std::string, const http::Route*> routes;
  // Keyed by method and full pattern, the form in which mountAlerts marks routes as blocking.
  for (const auto& r : server->Handler().Routes()) routes[r.method + " " + r.pattern] = &r;
  for (const char* key : {"POST /api/v1/healing-history/:id/approve", "POST /api/v1/notification-channels/:id/test"}) {
    ASSERT_TRUE(routes.contains(key)) << key;
    EXPECT_TRUE(routes[key]->blocking) << key;
  }
  // Denying sits beside approving under the same record but is not in the blocking list, so the
  // mark has to apply to single routes and not to a whole path group.
  EXPECT_FALSE(routes["POST /api/v1/healing-history/:id/deny"]->blocking);
}

// ---- the routes

TEST_P(AlertWiringTest, ReferencesStayInsideTheRecordsProject) {
  const auto admin = Bearer(AdminToken());
  const uint64_t p1 = Project("one"), p2 = Project("two");
  monitoring::HealthCheck mine, theirs;
  // One health check in each project, alike except for the owner, so the project alone can explain
  // a refusal.
  for (auto* hc : {&mine, &theirs}) {
    hc->ProjectID = hc == &mine ? p1 : p2;
    hc->Name = "c";
    hc->CheckType = "http";
    ASSERT_TRUE(db::Insert(c, db_, *hc));
  }
  const std::string base = "/projects/" + std::to_string(p1);
  auto bad = Call("POST", base + "/alert-rules", json::Write(Json{{"name", "r"}, {"health_check_id", theirs.ID}}), admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["message"], "health_check_id " + std::to_string(theirs.ID) + " 不属于项目 " + std::to_string(p1));
  // Padding in the name is trimmed, a blank severity becomes "warning", and a rule is enabled when
  // the body does not say.
  auto rule = Call("POST", base + "/alert-rules",
                   json::Write(Json{{"name", "  r  "}, {"health_check_id", mine.ID}, {"severity", " "}}), admin);
  ASSERT_EQ(rule.status, 201) << rule.body;
  EXPECT_EQ(rule.json["data"]["name"], "r");
  EXPECT_EQ(rule.json["data"]["severity"], "warning");
  EXPECT_EQ(rule.json["data"]["enabled"], true);
  const uint64_t rule_id = rule.json["data"]["id"];
  // The reference is checked on update as well. Otherwise a rule could be created with its own
  // project's check and then moved to a foreign one.
  auto moved = Call("PUT", "/alert-rules/" + std::to_string(rule_id), json::Write(Json{{"health_check_id", theirs.ID}}), admin);
  EXPECT_EQ(moved.status, 400);
  // Conflicts with the rule sent as "  r  ", which was stored as "r". The blank name in the next
  // call is empty once trimmed and fails validation instead.
  EXPECT_EQ(Call("POST", base + "/alert-rules", json::Write(Json{{"name", "r"}}), admin).status, 409);
  EXPECT_EQ(Call("POST", base + "/alert-rules", json::Write(Json{{"name", " "}}), admin).status, 422);

  auto other_rule = Call("POST", "/projects/" + std::to_string(p2) + "/alert-rules", json::Write(Json{{"name", "x"}}), admin);
  const uint64_t other_rule_id = other_rule.json["data"]["id"];
  // Only the trigger rule varies between calls. The max_auto_attempts of 0 is sent on purpose: the
  // created policy must come back with 1.
  auto policy = [&](uint64_t trigger) {
    return Call("POST", base + "/healing-policies",
                json::Write(Json{{"name", "p"}, {"trigger_rule_id", trigger}, {"action_type", "restart"},
                                 {"max_auto_attempts", 0}}),
                admin);
  };
  auto foreign = policy(other_rule_id);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.json["message"], "trigger_rule_id " + std::to_string(other_rule_id) + " 不属于项目 " + std::to_string(p1));
  auto made = policy(rule_id);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["data"]["max_auto_attempts"], 1);
  // The Part's validation order still holds before the reference check.
  auto typed = Call("POST", base + "/healing-policies",
                    json::Write(Json{{"name", "q"}, {"action_type", "Restart"}}), admin);
  // The capital letter is enough to fail, as action types are matched exactly.
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.json["message"], "action_type 仅支持 restart/rollback/scale_up/scale_down/clean_disk");
}

TEST_P(AlertWiringTest, RecordsAddressedByIdAreForMembersOfTheirProject) {
  const uint64_t p1 = Project("one");
  // Both users hold the same role and differ only in membership of the project, so the 403 answers
  // below come from membership and not from missing permissions.
  const std::string member = AddUser("member", {"developer"});
  const std::string outsider = AddUser("outsider", {"developer"});
  Member(p1, member);
  const auto admin = Bearer(AdminToken());
  auto rule = Call("POST", "/projects/" + std::to_string(p1) + "/alert-rules", json::Write(Json{{"name", "r"}}), admin);
  const std::string path = "/alert-rules/" + std::to_string(rule.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Call("GET", path, "", Bearer(Token(member, "member"))).status, 200);
  EXPECT_EQ(Call("GET", path, "", Bearer(Token(outsider, "outsider"))).status, 403);
  EXPECT_EQ(Call("PUT", path, json::Write(Json{{"name", "x"}}), Bearer(Token(outsider, "outsider"))).status, 403);
  EXPECT_EQ(Call("PUT", path, "not json", Bearer(Token(outsider, "outsider"))).status, 400);  // body first
  EXPECT_EQ(Call("DELETE", path, "", admin).status, 200);
  // The second delete finds no record, and even an admin gets 404 and not a silent success.
  auto again = Call("DELETE", path, "", admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["message"], "alert rule not found");
}

TEST_P(AlertWiringTest, ASilenceIsCreatedByTheCallerAndDecisionsNeedTheIncidentsProject) {
  const uint64_t p1 = Project("one");
  const std::string member = AddUser("member", {"developer", "operator"});
  Member(p1, member);
  const auto as_member = Bearer(Token(member, "member"));
  const std::string base = "/projects/" + std::to_string(p1);
  // The body claims another author. The stored created_by must come from the caller's token, so
  // "mallory" is dropped.
  auto sl = Call("POST", base + "/silences",
                 json::Write(Json{{"name", "night"}, {"starts_at", "2026-01-01T00:00:00Z"},
                                  {"ends_at", "2026-01-02T00:00:00Z"}, {"created_by", "mallory"}}),
                 as_member);
  ASSERT_EQ(sl.status, 201) << sl.body;
  EXPECT_EQ(sl.json["data"]["created_by"], "member");

  // A pending record of an incident of the project, and one whose incident is gone.
  alert::Incident inc{.ProjectID = p1, .Title = "t", .Severity = "info"};
  ASSERT_TRUE(alert::insertRecord(c, db_, inc));
  // Neither record sets a status, so both start in the default one, which still accepts a
  // decision.
  alert::HealingHistory pending{.IncidentID = inc.ID, .PolicyID = 1, .ActionType = "restart", .Target = "x"};
  alert::HealingHistory orphan{.IncidentID = 9999, .PolicyID = 1, .ActionType = "restart", .Target = "x"};
  ASSERT_TRUE(alert::insertRecord(c, db_, pending));
  ASSERT_TRUE(alert::insertRecord(c, db_, orphan));
  // The denial records who decided, again taken from the token.
  auto denied = Call("POST", "/healing-history/" + std::to_string(pending.ID) + "/deny", "", as_member);
  ASSERT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(denied.json["data"]["status"], "denied");
  EXPECT_EQ(denied.json["data"]["result"]["denied_by"], "member");
  // A decision is final: the approval arrives after the denial and is refused with the current
  // status in the message.
  auto late = Call("POST", "/healing-history/" + std::to_string(pending.ID) + "/approve", "", as_member);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json["message"], "healing history " + std::to_string(pending.ID) + " 状态非待审批（当前 denied）");
  // Incident 9999 does not exist, so no project can be found for the membership check. The member
  // is refused and the admin may still decide.
  EXPECT_EQ(Call("POST", "/healing-history/" + std::to_string(orphan.ID) + "/deny", "", as_member).status, 403);
  EXPECT_EQ(Call("POST", "/healing-history/" + std::to_string(orphan.ID) + "/deny", "", Bearer(AdminToken())).status,
            200);
  // An incident deleted after its record was written: the project cannot
  // be told, so only the super user decides, for either decision.
  alert::Incident gone{.ProjectID = p1, .Title = "gone", .Severity = "info"};
  ASSERT_TRUE(alert::insertRecord(c, db_, gone));
  alert::HealingHistory left{.IncidentID = gone.ID, .PolicyID = 1, .ActionType = "restart", .Target = "x"};
  ASSERT_TRUE(alert::insertRecord(c, db_, left));
  // Deleted by SQL so that the healing record stays behind and points at a row that once existed,
  // unlike the orphan above.
  ASSERT_TRUE(db_.Exec(c, "DELETE FROM incidents WHERE id = ?", {gone.ID}));
  // Kept for comparison after the refused calls, so the test does not depend on the name of the
  // initial status.
  const std::string before = Must(db::First<alert::HealingHistory>(c, db_, "id = ?", {left.ID}))->Status;
  for (const char* decision : {"/approve", "/deny"}) {
    auto refused = Call("POST", "/healing-history/" + std::to_string(left.ID) + decision, "", as_member);
    EXPECT_EQ(refused.status, 403) << decision << " " << refused.body;
  }
  EXPECT_EQ(Must(db::First<alert::HealingHistory>(c, db_, "id = ?", {left.ID}))->Status, before) << "nothing decided";
  // Works only because the refusals left the record undecided. A status changed by either of them
  // would make this a 400, as with the late approval.
  EXPECT_EQ(Call("POST", "/healing-history/" + std::to_string(left.ID) + "/deny", "", Bearer(AdminToken())).status, 200);

  auto inv = Call("POST", "/incidents/" + std::to_string(inc.ID) + "/investigate", "", as_member);
  EXPECT_EQ(inv.json["data"]["status"], "investigating");
  // Resolving needs a JSON body: an empty one is refused and leaves the incident open to the next
  // call, where "{}" is enough.
  EXPECT_EQ(Call("POST", "/incidents/" + std::to_string(inc.ID) + "/resolve", "", as_member).status, 400);
  auto done = Call("POST", "/incidents/" + std::to_string(inc.ID) + "/resolve", "{}", as_member);
  EXPECT_EQ(done.json["data"]["status"], "resolved");
  auto summary = Call("GET", base + "/alert-summary", "", as_member);
  ASSERT_EQ(summary.status, 200);
  // Comparing the written JSON pins the full set of fields. One incident is counted because the
  // other was deleted, none is open because it was resolved, and the denied healing record does
  // not add to healing_total.
  EXPECT_EQ(json::Write(summary.json["data"]),
            json::Write(Json{{"project_id", p1}, {"rule_count", 0}, {"incident_count", 1}, {"open_incident_count", 0},
                             {"event_count", 0}, {"healing_total", 0}, {"healing_success", 0}}));
}

TEST_P(AlertWiringTest, AChannelTestPostsThroughTheGuardAndReportsThePeersStatusLine) {
  // Listens on loopback, an address the outbound guard refuses by default, so the test can show
  // both the refusal and the permitted call.
  vantri::testing::FakeWebhook hook{"127.0.0.1"};
  ASSERT_TRUE(hook.Start());
  const uint64_t p1 = Project("one");
  const auto admin = Bearer(AdminToken());
  // The type is only spaces and must come back as "webhook".
  auto made = Call("POST", "/projects/" + std::to_string(p1) + "/notification-channels",
                   json::Write(Json{{"name", "ops"}, {"type", "  "}, {"config", {{"url", hook.URL("/t")}}}}), admin);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["data"]["type"], "webhook");
  const std::string test = "/notification-channels/" + std::to_string(made.json["data"]["id"].get<uint64_t>()) + "/test";

  // Strict by default: loopback is refused before anything is sent.
  ::unsetenv("ALERT_WEBHOOK_STRICT");
  auto strict = Call("POST", test, "", admin);
  EXPECT_EQ(strict.status, 400);
  EXPECT_EQ(strict.json["message"], "webhook url 禁止指向环回地址（ALERT_WEBHOOK_STRICT 严格模式）");
  ::setenv("ALERT_WEBHOOK_STRICT", "off", 1);
  // Strict mode is off and the address is on the allow list before the second attempt. Both
  // settings are reset at the end so that later tests start from the defaults.
  ASSERT_TRUE(http::SetOutboundAllow({"127.0.0.1"}));
  auto sent = Call("POST", test, "", admin);
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json["data"]["status_code"], 204);
  // Exactly one request: the permitted one arrived, and the strict refusal before it sent nothing.
  ASSERT_EQ(hook.Received().size(), 1u);
  const Json body = Must(json::Parse(hook.Received()[0].body));
  EXPECT_EQ(body["channel"], "ops");
  EXPECT_EQ(body["event"], "test");
  // The peer now answers 404. The route reports that as 502, since the failure lies with the
  // webhook, and puts the peer's status line in the message so it is not mistaken for a missing
  // channel.
  hook.SetStatus(404);
  auto refused = Call("POST", test, "", admin);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json["message"], "Webhook 测试返回非 2xx 状态码: 404 Not Found");
  (void)http::SetOutboundAllow({});
  ::unsetenv("ALERT_WEBHOOK_STRICT");
}

// TEST_P bodies run only when the suite is instantiated, so the tests above depend on this line.
VT_INSTANTIATE_DIALECTS(AlertWiringTest);

}  // namespace
}  // namespace vantri::dorvane::server
