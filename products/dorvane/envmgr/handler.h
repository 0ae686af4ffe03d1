// The environment and agent routes of the delivery server, under "/api/v1":
// fifteen guarded routes (environments, their connectivity test, resource
// and application views, agents with their one-time bootstrap token,
// revocation, restart and upgrade) and the two public agent routes, GET
// "/agent/pull" and POST "/agent/report", which check the agent's token
// themselves.
//
//   auto h = envmgr::NewHandler({.db = db, .envs = envs, .agents = mgr, .agent_repo = agent_repo,
//                                .heartbeat = hb, .states = ds_repo, .audit = audit, .logger = logger});
//   for (const auto& r : h->Routes()) ...        // mounted behind RequirePerm(r.Perm) by the server
//   h->RegisterAgentRoutes(api);                  // the public pull and report
//
// Project routes rely on the server's project-scope guard; routes addressed
// by an environment or agent id load it and check the caller's access to
// its project before anything changes.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "platform/log/log.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/envmgr/heartbeat.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/envmgr/service.h"

namespace vantri::http {
class RouterGroup;
}
namespace vantri::dorvane::hub {
class DesiredStateRepository;
}

namespace vantri::dorvane::envmgr {

struct HandlerDeps {
  db::Database db;
  std::shared_ptr<EnvironmentService> envs;
  std::shared_ptr<AgentManager> agents;
  std::shared_ptr<AgentRepository> agent_repo;
  std::shared_ptr<HeartbeatMonitor> heartbeat;
  std::shared_ptr<hub::DesiredStateRepository> states;
  envelope::AuditFunc audit;
  log::Logger logger;
};

class Handler {
 public:
  explicit Handler(HandlerDeps deps);

  // The guarded routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;
  // GET "/agent/pull" and POST "/agent/report" on the public group.
  void RegisterAgentRoutes(http::RouterGroup& api) const;

  void handleCreateEnvironment(http::Context& c) const;
  void handleListEnvironments(http::Context& c) const;
  void handleEnvironmentSummary(http::Context& c) const;
  void handleGetEnvironment(http::Context& c) const;
  void handleUpdateEnvironment(http::Context& c) const;
  void handleDeleteEnvironment(http::Context& c) const;
  void handleTestEnvironmentConnection(http::Context& c) const;
  void handleEnvironmentResources(http::Context& c) const;
  void handleEnvironmentApplications(http::Context& c) const;
  void handleCreateAgent(http::Context& c) const;
  void handleListEnvironmentAgents(http::Context& c) const;
  void handleGetAgent(http::Context& c) const;
  void handleRevokeAgent(http::Context& c) const;
  void handleRestartAgent(http::Context& c) const;
  void handleUpgradeAgent(http::Context& c) const;

  // Plain JSON: the newest active desired state, or 404
  // "NO_ACTIVE_DESIRED_STATE".
  void handleAgentPull(http::Context& c) const;
  // Keeps the report in spoke_agents, then counts it as a heartbeat.
  void handleAgentReport(http::Context& c) const;

 private:
  // The environment of the path's id, once the caller may access its
  // project.
  Result<Environment> accessibleEnvironment(http::Context& c, uint64_t id) const;
  Result<Agent> loadAgentForGuard(const ctx::Context& c, uint64_t id) const;
  Status checkAgentProjectAccessible(http::Context& c, const Agent& a) const;
  // The agent of that id, once the caller may access its environment's
  // project.
  Result<Agent> guardedAgent(http::Context& c, uint64_t id) const;
  // The same for the path's "id" (400 when it does not parse).
  Result<Agent> agentOfPath(http::Context& c) const;
  Result<Environment> environmentOfPath(http::Context& c) const;
  void audit(http::Context& c, const std::string& event, uint64_t ref, const Json& details) const;

  HandlerDeps d_;
};

std::shared_ptr<Handler> NewHandler(HandlerDeps deps);

}  // namespace vantri::dorvane::envmgr
