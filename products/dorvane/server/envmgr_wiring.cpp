// Environments and agents in the program: repositories, the environment
// service, the agent manager, the heartbeat monitor and its loop, the
// guarded routes and the public agent pull and report.
#include <chrono>

#include "platform/http/router.h"
#include "platform/scheduler/scheduler.h"
#include "products/dorvane/envmgr/handler.h"
#include "products/dorvane/envmgr/heartbeat.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/envmgr/service.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireEnvironments(Server& s) {
  s.envRepo = envmgr::NewEnvironmentRepository(s.db);
  s.agentRepo = envmgr::NewAgentRepository(s.db);
  s.agentTaskRepo = envmgr::NewAgentTaskRepository(s.db);
  s.envSvc = envmgr::NewEnvironmentService(s.db, s.envRepo, s.agentRepo, s.agentTaskRepo);
  s.agentMgr = envmgr::NewAgentManager(s.db, s.envRepo, s.agentRepo, s.agentTaskRepo);
  s.envHeartbeat = envmgr::NewHeartbeatMonitor(s.db, s.envRepo, s.agentRepo, {envmgr::WithLogger(s.logger)});
  Server* server = &s;
  s.envRoutes = envmgr::NewHandler(
      {.db = s.db,
       .envs = s.envSvc,
       .agents = s.agentMgr,
       .agent_repo = s.agentRepo,
       .heartbeat = s.envHeartbeat,
       .states = s.dsRepo,
       .audit = [server](http::Context& c, const std::string& event, const std::string& ref,
                         const std::string& result, const Json& details) {
         server->recordAudit(c, event, ref, result, details);
       },
       .logger = s.logger});
}

void mountEnvironments(Server& s, http::RouterGroup& api, http::RouterGroup& authed) {
  s.envRoutes->RegisterAgentRoutes(api);
  s.mountRoutes(authed, s.envRoutes->Routes());
}

void Server::StartEnvHeartbeat(const ctx::Context& c) {
  if (!envHeartbeat || stopEnvHeartbeat) return;
  // One ageing pass per interval for every instance on the database.
  envHeartbeat->SetGate(scheduler::IntervalGate(db, "dorvane", "envmgr:heartbeat", envmgr::DefaultTickInterval, logger));
  stopEnvHeartbeat = envHeartbeat->Start(c, envmgr::DefaultTickInterval);
}

}  // namespace vantri::dorvane::server
