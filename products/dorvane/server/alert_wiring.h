// Alerts in the program: the rule engine with its incidents, notifier,
// self-healing and silences, its 15 s evaluation loop, the alert routes,
// and the adapters through which self-healing and the hub reach the other
// domains.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/alert/engine.h"
#include "products/dorvane/alert/repository.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::http {
class Router;
class RouterGroup;
}  // namespace vantri::http

namespace vantri::dorvane::server {

class Server;

// Self-healing actions within the policy's project: "restart", "scale_up"
// and "scale_down" become a pending agent task for the agent the target
// names (an id or a name) among the agents of the project's environments,
// NOT_FOUND when none; "rollback" rolls the newest sync of a sync target of
// the project back through the GitOps engine; "clean_disk" has no
// implementation and is refused, so that its history ends "failed".
class dorvaneActionExecutor final : public alert::ActionExecutor {
 public:
  dorvaneActionExecutor(db::Database db, std::shared_ptr<envmgr::AgentRepository> agents,
                        std::shared_ptr<envmgr::AgentTaskRepository> tasks, std::shared_ptr<gitops::SyncEngine> engine,
                        std::shared_ptr<gitops::SyncTargetRepository> targets,
                        std::shared_ptr<gitops::SyncHistoryRepository> history, log::Logger logger);

  Result<Json> ExecuteAction(const ctx::Context& c, uint64_t project_id, const std::string& action_type,
                             const std::string& target) override;

  Result<Json> execAgentTask(const ctx::Context& c, uint64_t project_id, const std::string& action_type,
                             const std::string& target) const;
  Result<Json> execRollback(const ctx::Context& c, uint64_t project_id, const std::string& target) const;

 private:
  db::Database db_;
  std::shared_ptr<envmgr::AgentRepository> agents_;
  std::shared_ptr<envmgr::AgentTaskRepository> tasks_;
  std::shared_ptr<gitops::SyncEngine> gitopsEngine_;
  std::shared_ptr<gitops::SyncTargetRepository> targets_;
  std::shared_ptr<gitops::SyncHistoryRepository> history_;
  log::Logger logger_;
};

// A failed deployment becomes a critical firing event without a rule and
// an open incident of project 0 naming it; nothing is sent, nothing heals.
class dorvaneDeploymentFailureNotifier final : public hub::DeploymentFailureNotifier {
 public:
  dorvaneDeploymentFailureNotifier(db::Database db, log::Logger logger, alert::Clock now = nullptr);
  Status NotifyDeploymentFailure(const ctx::Context& c, uint64_t deployment_id, const std::string& reason,
                                 bool rolled_back) override;

 private:
  db::Database db_;
  std::shared_ptr<alert::AlertEventRepository> events_;
  std::shared_ptr<alert::IncidentRepository> incidents_;
  log::Logger logger_;
  alert::Clock now_;
};

// The status an agent last reported to the hub (spoke_agents); "" and no
// error for a name never reported.
class agentStatusReader final : public hub::AgentStatusReader {
 public:
  explicit agentStatusReader(db::Database db) : db_(std::move(db)) {}
  Result<std::string> GetAgentStatus(const ctx::Context& c, const std::string& agent_name) override;

 private:
  db::Database db_;
};

// Builds the executor, the rule engine (its four services copied into the
// server), the alert scheduler and the alert routes; after GitOps.
Status wireAlerts(Server& s);
// Stops the alert loop and waits for a running pass.
void stopAlertEvaluator(Server& s);
// Mounts the alert routes behind their permissions.
void mountAlerts(Server& s, http::Router& r, http::RouterGroup& api, http::RouterGroup& authed);

}  // namespace vantri::dorvane::server
