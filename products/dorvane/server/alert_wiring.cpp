/*
 * Connects the alert domain to the rest of the server. Self-healing policies reach agents and
 * GitOps through an executor that turns an action name and a target into a queued agent task or a
 * rollback, after checking that the target belongs to the policy's project. Two smaller adapters
 * let the hub record failed deployments as alerts and read the last status of an agent. wireAlerts
 * builds the engine, scheduler and routes and stores them on the Server. mountAlerts,
 * StartAlertEvaluator and stopAlertEvaluator work on those stored objects, so wiring comes first.
 */
#include "products/dorvane/server/alert_wiring.h"

#include <fmt/format.h>

#include "platform/config/config.h"
#include "platform/db/crud.h"
#include "platform/http/outbound.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"
#include "platform/scheduler/scheduler.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/alert/handler.h"
#include "products/dorvane/hub/records.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {
// Shared by the scheduler's construction, its start and the database gate, so that the gate admits
// one pass in the same period in which each instance ticks.
constexpr auto kAlertInterval = std::chrono::seconds(15);
}

// ---- the action executor

dorvaneActionExecutor::dorvaneActionExecutor(db::Database db, std::shared_ptr<envmgr::AgentRepository> agents,
                                             std::shared_ptr<envmgr::AgentTaskRepository> tasks,
                                             std::shared_ptr<gitops::SyncEngine> engine,
                                             std::shared_ptr<gitops::SyncTargetRepository> targets,
                                             std::shared_ptr<gitops::SyncHistoryRepository> history,
                                             log::Logger logger)
    : db_(std::move(db)),
      agents_(std::move(agents)),
      tasks_(std::move(tasks)),
      gitopsEngine_(std::move(engine)),
      targets_(std::move(targets)),
      history_(std::move(history)),
      logger_(std::move(logger)) {}

// Action names are compared exactly, so "Restart" falls through to the unknown-type error. The
// three agent actions share one path because they differ only in the name written to the task.
Result<Json> dorvaneActionExecutor::ExecuteAction(const ctx::Context& c, uint64_t project_id,
                                                  const std::string& action_type, const std::string& target) {
  if (action_type == "restart" || action_type == "scale_up" || action_type == "scale_down")
    return execAgentTask(c, project_id, action_type, target);
  if (action_type == "rollback") return execRollback(c, project_id, target);
  if (action_type == "clean_disk")
    return Fail(ierr::NewInvalidRequestError("自愈动作 clean_disk 未实现，拒绝执行（未清理任何文件）"));
  return Fail(ierr::NewInvalidRequestError("未知自愈动作类型: " + action_type));
}

// Success means that a task row exists, not that the action has run: the returned status is
// "pending", and task_id names the row to follow.
Result<Json> dorvaneActionExecutor::execAgentTask(const ctx::Context& c, uint64_t project_id,
                                                  const std::string& action_type, const std::string& target) const {
  auto agent = agents_->FindInProject(c, project_id, target);
  if (!agent) return Fail(access::Internal("查询自愈目标 agent 失败: " + ErrorText(agent.error())));
  // The outer result tells a failed query (internal error) from a finished one, and the inner
  // value tells whether an agent was found. Without this check a miss would be dereferenced below.
  if (!*agent)
    return Fail(ierr::NewNotFoundError(fmt::format("项目 {} 的环境中没有 agent {}", project_id, text::Quote(target))));
  const uint64_t agent_id = (*agent)->ID;
  const Json payload{{"action", action_type}, {"requested_at", text::FormatRFC3339(text::Now())}, {"target", target}};
  auto task = envmgr::QueueAgentTask(c, *tasks_, agent_id, action_type, payload);
  if (!task) return Fail(access::Internal("写入自愈任务失败: " + ErrorText(task.error())));
  logger_.Info(c, "自愈动作已写入 agent_task",
               {{"action", action_type}, {"target", target}, {"agent_id", agent_id}, {"task_id", task->ID}});
  return Json{{"action", action_type}, {"agent_id", agent_id}, {"status", "pending"}, {"target", target},
              {"task_id", task->ID}};
}

Result<Json> dorvaneActionExecutor::execRollback(const ctx::Context& c, uint64_t project_id,
                                                 const std::string& target) const {
  // The target arrives as text. "web" does not parse and "0" is no valid id, so both are refused
  // before a repository is touched.
  auto target_id = text::ParseUint(target);
  if (!target_id || *target_id == 0) return Fail(ierr::NewInvalidRequestError("rollback target 需为 sync_target_id"));
  // These come from the server as they were at wiring time and may be null. The check sits here so
  // that agent actions still work when GitOps is absent.
  if (!gitopsEngine_ || !targets_ || !history_)
    return Fail(access::Internal("GitOps 同步引擎未初始化，无法回滚"));
  auto st = targets_->GetByID(c, *target_id);
  if (!st) return Fail(access::Internal("查询同步目标失败: " + ErrorText(st.error())));
  // A target that does not exist and one of another project get the same answer, so a caller
  // learns nothing about foreign ids.
  if (!*st || (*st)->ProjectID != project_id)
    return Fail(ierr::NewInvalidRequestError(fmt::format("sync target {} 不属于项目 {}", *target_id, project_id)));
  auto runs = history_->ListByTarget(c, *target_id);
  if (!runs) return Fail(access::Internal("查询同步历史失败: " + ErrorText(runs.error())));
  if (runs->empty()) return Fail(ierr::NewNotFoundError("sync target 无历史可回滚"));
  // The newest run is the one with the highest ID, whatever order the list comes in: IDs 4, 9, 7
  // give 9. The list must not be empty here, and the reference points into it, so runs has to
  // outlive its uses below.
  const gitops::SyncHistory& from = *std::max_element(
      runs->begin(), runs->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // The engine's own error is passed on unchanged. On success the new history row may still be
  // absent, in which case the result carries history_id 0 and an empty status.
  auto run = gitopsEngine_->Rollback(c, from.ID, "self-healing");
  if (!run) return Fail(run.Err);
  return Json{{"action", "rollback"},
              {"from_history_id", from.ID},
              {"history_id", run.History ? run.History->ID : 0},
              {"status", run.History ? run.History->Status : std::string()},
              {"sync_target_id", *target_id}};
}

// ---- the deployment failure notifier

dorvaneDeploymentFailureNotifier::dorvaneDeploymentFailureNotifier(db::Database db, log::Logger logger,
                                                                   alert::Clock now)
    : db_(db),
      events_(alert::NewAlertEventRepository(db)),
      incidents_(alert::NewIncidentRepository(db)),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : alert::Clock([] { return db::detail::NowForWrite(); })) {}

Status dorvaneDeploymentFailureNotifier::NotifyDeploymentFailure(const ctx::Context& c, uint64_t deployment_id,
                                                                 const std::string& reason, bool rolled_back) {
  // Without a database there is nowhere to record the failure, and the caller gets success.
  if (!db_) return {};
  // Read once, so that the event and the incident carry the same time.
  const Time now = now_();
  alert::AlertEvent ev;
  ev.RuleID = 0;
  ev.Severity = "critical";
  ev.Status = alert::kEventFiring;
  ev.Source = alert::JSON::From(Json{{"deployment_id", deployment_id}, {"reason", reason}, {"rolled_back", rolled_back}});
  ev.FiredAt = now;
  // The event goes in first because the incident's source stores ev.ID, which is filled in by this
  // insert.
  if (auto st = events_->Create(c, ev); !st)
    return Fail(access::Internal("写入部署失败告警事件失败: " + ErrorText(st.error())));
  alert::Incident inc;
  inc.ProjectID = 0;
  inc.Title = rolled_back ? "部署失败（已自动回滚）" : "部署失败（未自动回滚）";
  inc.Severity = "critical";
  inc.Status = alert::kIncidentOpen;
  inc.SourceAlertIDs = alert::incidentSourceJSON({.RuleID = 0, .EventIDs = {ev.ID}});
  inc.CreatedAt = now;
  if (auto st = incidents_->Create(c, inc); !st)
    return Fail(access::Internal("写入部署失败事件单失败: " + ErrorText(st.error())));
  logger_.Warn(c, "部署失败已写入告警事件与事件单",
               {{"deployment_id", deployment_id}, {"rolled_back", rolled_back}, {"event_id", ev.ID},
                {"incident_id", inc.ID}});
  return {};
}

// ---- the agent status reader

Result<std::string> agentStatusReader::GetAgentStatus(const ctx::Context& c, const std::string& agent_name) {
  // A query error is returned as it is, which keeps it distinct from the empty status of an
  // unknown name.
  auto row = db::First<hub::SpokeAgent>(c, db_, "agent_name = ?", {agent_name});
  if (!row) return Fail(row.error());
  return *row ? (*row)->Status : std::string();
}

// ---- wiring

Status wireAlerts(Server& s) {
  // Webhook addresses come from data: the guard's exceptions are the one
  // setting http.outbound_allow.
  VT_CHECK(http::SetOutboundAllow(s.config->HTTP.OutboundAllow));
  // The agent repositories fall back to new ones over the same database when the server has none.
  // The GitOps pointers are copied as they stand, so setting them on the server after this point
  // would not enable rollback.
  auto executor = std::make_shared<dorvaneActionExecutor>(
      s.db, s.agentRepo ? s.agentRepo : envmgr::NewAgentRepository(s.db),
      s.agentTaskRepo ? s.agentTaskRepo : envmgr::NewAgentTaskRepository(s.db), s.gitopsEngine, s.gitTargetRepo,
      s.gitHistoryRepo, s.logger);
  s.alertEngine = alert::NewRuleEngine(s.db, executor, s.logger);
  s.alertIncidents = s.alertEngine->Incidents;
  s.alertNotifier = s.alertEngine->Notifier;
  s.alertHeal = s.alertEngine->Healing;
  s.alertSilence = s.alertEngine->Silence;
  s.alertSched = alert::NewScheduler(s.alertEngine, kAlertInterval, s.logger);
  // The audit callback keeps this raw pointer, so the server must outlive the routes that hold the
  // callback.
  Server* server = &s;
  s.alertRoutes = alert::NewHandler(
      {.db = s.db,
       .engine = s.alertEngine,
       .audit = [server](http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
                         const Json& details) { server->recordAudit(c, event, ref, result, details); }});
  return {};
}

void mountAlerts(Server& s, http::Router& r, http::RouterGroup& api, http::RouterGroup& authed) {
  s.mountRoutes(authed, s.alertRoutes->Routes());
  // Blocking routes are listed relative to the API group, while the router knows full patterns,
  // hence the prefix.
  for (const auto& [method, path] : alert::Handler::BlockingRoutes()) r.MarkBlocking(method, api.Prefix() + path);
}

void Server::StartAlertEvaluator(const ctx::Context& c) {
  // No scheduler means that alerts were not wired, and starting is then a no-op.
  if (!alertSched) return;
  // One evaluation per interval for every instance on the database.
  alertSched->SetGate(scheduler::IntervalGate(db, "dorvane", "alert:evaluate", kAlertInterval, logger));
  // Started after the gate is set, so that the first pass is already gated.
  alertSched->Start(c, kAlertInterval);
}

void stopAlertEvaluator(Server& s) {
  // May be called on a server whose alerts were never wired.
  if (s.alertSched) s.alertSched->Stop();
}

}  // namespace vantri::dorvane::server
