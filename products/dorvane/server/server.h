// The dorvane program's composition root: every long-lived service of the
// delivery product, built once by NewServer and shared read-only by all
// request and background tasks.
//
//   auto server = server::NewServer(cfg, logger, db);
//   http::Server http((*server)->Handler(), {.port = 18082});
//   ... wait for a signal or (*server)->ShutdownRequested() ...
//   (*server)->Stop(ctx::Background().WithTimeout(5s));   // drains the audit queues
//
// Handlers are member functions; each family lives in its own .cpp file
// (account_handlers, apikey_handlers, project_handlers, audit_handlers,
// shutdown, docs, router).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace vantri::config {
struct Config;
}
namespace vantri::http {
class Context;
class Router;
class RouterGroup;
}  // namespace vantri::http
namespace vantri::auth {
class SecurityService;
class AuthService;
class MFAService;
class UserStateCache;
}  // namespace vantri::auth
namespace vantri::instance {
class Registry;
}
namespace vantri::rbac {
class RBACService;
}
namespace vantri::audit {
class AuditService;
}
namespace vantri::dorvane::access {
class AccessService;
class AuditService;
}  // namespace vantri::dorvane::access

namespace vantri::dorvane::hub {
class DesiredStateRepository;
class DeploymentRepository;
class ChannelRepository;
class PolicyRepository;
class TrustedSignerRepository;
class ComponentStateRepository;
class DriftEventRepository;
class DesiredStateService;
class ReleaseChannelService;
class DeploymentPolicyService;
}  // namespace vantri::dorvane::hub

namespace vantri::dorvane::artifact {
class ArtifactRepository;
class CleanupPolicyRepository;
class RegistryService;
class LifecycleService;
class Handler;
}  // namespace vantri::dorvane::artifact
namespace vantri::dorvane::envelope {
struct Route;
}
namespace vantri::dorvane::security {
class PolicyService;
class SBOMService;
class ScannerService;
class Handler;
}  // namespace vantri::dorvane::security
namespace vantri::dorvane::server {
class dorvaneSecurityGate;
}
namespace vantri::dorvane::gitops {
class GitRepositoryRepository;
class SyncTargetRepository;
class SyncHistoryRepository;
class SyncEngine;
class Handler;
}  // namespace vantri::dorvane::gitops
namespace vantri::dorvane::pipeline {
class PipelineService;
class Handler;
}  // namespace vantri::dorvane::pipeline
namespace vantri::scheduler {
class Scheduler;
}
namespace vantri::dorvane::alert {
class RuleEngine;
class IncidentManager;
class Notifier;
class SelfHealing;
class SilenceManager;
class Scheduler;
class Handler;
}  // namespace vantri::dorvane::alert
namespace vantri::dorvane::monitoring {
class MonitoringService;
class Scheduler;
class Handler;
}  // namespace vantri::dorvane::monitoring
namespace vantri::dorvane::configmgr {
class SecretManager;
class Handler;
}  // namespace vantri::dorvane::configmgr
namespace vantri::dorvane::envmgr {
class EnvironmentRepository;
class AgentRepository;
class AgentTaskRepository;
class EnvironmentService;
class AgentManager;
class HeartbeatMonitor;
class Handler;
}  // namespace vantri::dorvane::envmgr

namespace vantri::dorvane::server {

// A documentation row of a route: its permission, empty for a public one.
struct docsRoute {
  std::string Method, Path, Perm;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- process life cycle
  http::Router& Handler();
  // Raised once by the administrator shutdown route.
  graceful::Receiver ShutdownRequested() const;
  // Writes what the audit queues still hold, within the deadline of c.
  void Stop(const ctx::Context& c);

  // ---- fields, in construction order; set once by NewServer
  std::shared_ptr<config::Config> config;
  log::Logger logger;
  db::Database db;
  // This process in the registry of dorvane's instances: pipeline runs
  // record it as their owner.
  std::shared_ptr<instance::Registry> process;
  std::unique_ptr<http::Router> router;
  std::shared_ptr<auth::AuthService> authService;
  std::shared_ptr<auth::SecurityService> securityService;
  std::shared_ptr<rbac::RBACService> rbacService;
  std::shared_ptr<audit::AuditService> auditService;
  std::shared_ptr<auth::MFAService> mfaService;
  std::shared_ptr<access::AccessService> accessSvc;
  // The users that tokens name, as stored now (auth::ResolveCaller).
  std::shared_ptr<auth::UserStateCache> userStates;
  std::shared_ptr<access::AuditService> httpAudit;
  std::shared_ptr<hub::DesiredStateRepository> dsRepo;
  std::shared_ptr<hub::DeploymentRepository> depRepo;
  std::shared_ptr<hub::ChannelRepository> chRepo;
  std::shared_ptr<hub::PolicyRepository> polRepo;
  std::shared_ptr<hub::TrustedSignerRepository> signerRepo;
  std::shared_ptr<hub::ComponentStateRepository> compRepo;
  std::shared_ptr<hub::DriftEventRepository> evtRepo;
  std::shared_ptr<hub::DesiredStateService> dsSvc;
  std::shared_ptr<hub::ReleaseChannelService> channelSvc;
  std::shared_ptr<hub::DeploymentPolicyService> policySvc;
  std::unique_ptr<graceful::Shutdown> shutdown;
  // The artifact registry (artifact_wiring.cpp).
  std::shared_ptr<artifact::ArtifactRepository> artifactRepo;
  std::shared_ptr<artifact::CleanupPolicyRepository> cleanupPolicyRepo;
  std::shared_ptr<artifact::RegistryService> artifactSvc;
  std::shared_ptr<artifact::LifecycleService> lifecycleSvc;
  std::shared_ptr<artifact::Handler> artifactRoutes;
  // Security policies, bills of materials, scans and the deployment gate
  // (security_wiring.cpp).
  std::shared_ptr<security::SBOMService> secSBOMSvc;
  std::shared_ptr<security::ScannerService> secScanSvc;
  std::shared_ptr<security::PolicyService> secPolicySvc;
  std::shared_ptr<dorvaneSecurityGate> gate;
  std::shared_ptr<security::Handler> securityRoutes;
  // GitOps (gitops_wiring.cpp): the repositories, the sync engine (its
  // security gate installed with SetSecurityGate), the scheduler of its
  // scheduled targets (shared with dorvane's other instances through the
  // database; Stop stops it) and the routes.
  std::shared_ptr<gitops::GitRepositoryRepository> gitRepoRepo;
  std::shared_ptr<gitops::SyncTargetRepository> gitTargetRepo;
  std::shared_ptr<gitops::SyncHistoryRepository> gitHistoryRepo;
  std::shared_ptr<gitops::SyncEngine> gitopsEngine;
  std::shared_ptr<scheduler::Scheduler> gitScheduler;
  std::shared_ptr<gitops::Handler> gitopsRoutes;
  // Release pipelines (pipeline_wiring.cpp): the service with its workers
  // and the routes.
  std::shared_ptr<pipeline::PipelineService> pipelineSvc;
  std::shared_ptr<pipeline::Handler> pipelineRoutes;
  // Alerts (alert_wiring.cpp): the rule engine, the four services it built,
  // its 15 s loop and the routes.
  std::shared_ptr<alert::RuleEngine> alertEngine;
  std::shared_ptr<alert::IncidentManager> alertIncidents;
  std::shared_ptr<alert::Notifier> alertNotifier;
  std::shared_ptr<alert::SelfHealing> alertHeal;
  std::shared_ptr<alert::SilenceManager> alertSilence;
  std::shared_ptr<alert::Scheduler> alertSched;
  std::shared_ptr<alert::Handler> alertRoutes;
  // Health checks (monitoring_wiring.cpp): the service, its probe loop
  // (started with the server, stopped by Stop) and the routes.
  std::shared_ptr<monitoring::MonitoringService> monitoringSvc;
  std::shared_ptr<monitoring::Scheduler> monitoringLoop;
  std::shared_ptr<monitoring::Handler> monitoringRoutes;
  // Configuration templates and sealed secrets (configmgr_wiring.cpp).
  std::shared_ptr<configmgr::SecretManager> secretMgr;
  std::shared_ptr<configmgr::Handler> configRoutes;
  // Environments and agents (envmgr_wiring.cpp): repositories, services,
  // the heartbeat monitor with the stop of its loop, and the routes.
  std::shared_ptr<envmgr::EnvironmentRepository> envRepo;
  std::shared_ptr<envmgr::AgentRepository> agentRepo;
  std::shared_ptr<envmgr::AgentTaskRepository> agentTaskRepo;
  std::shared_ptr<envmgr::EnvironmentService> envSvc;
  std::shared_ptr<envmgr::AgentManager> agentMgr;
  std::shared_ptr<envmgr::HeartbeatMonitor> envHeartbeat;
  std::function<void()> stopEnvHeartbeat;
  std::shared_ptr<envmgr::Handler> envRoutes;

  // ---- route table and middleware (router.cpp)
  std::unique_ptr<http::Router> setupRouter();
  // The guarded routes with their permissions, as setupRouter registered
  // them: the API document lists these.
  const std::vector<docsRoute>& guardedRoutes() const { return guarded_; }
  void projectScopeAccessGuard(http::Context& c);
  // Mounts a domain package's routes on the group, each behind RequirePerm
  // of its permission, and lists them among the guarded routes.
  void mountRoutes(http::RouterGroup& group, const std::vector<envelope::Route>& routes);
  void httpAuditMiddleware(http::Context& c);

  // ---- login, registration, users, roles (account_handlers.cpp)
  void handleLogin(http::Context& c);
  void handleRegister(http::Context& c);
  void handleMe(http::Context& c);
  void handleListUsers(http::Context& c);
  void handleCreateUser(http::Context& c);
  void handleGetUser(http::Context& c);
  void handleAssignRoleToUser(http::Context& c);
  void handleRemoveRoleFromUser(http::Context& c);
  void handleListRoles(http::Context& c);
  void handleCreateRole(http::Context& c);
  void handleGetRole(http::Context& c);

  // ---- API keys (apikey_handlers.cpp)
  void handleListAPIKeys(http::Context& c);
  void handleCreateAPIKey(http::Context& c);
  void handleDeleteAPIKey(http::Context& c);

  // ---- projects and members (project_handlers.cpp)
  void handleListProjects(http::Context& c);
  void handleCreateProject(http::Context& c);
  void handleListProjectMembers(http::Context& c);
  void handleAddProjectMember(http::Context& c);
  void handleRemoveProjectMember(http::Context& c);

  // ---- audit (audit_handlers.cpp)
  void handleListAuditLogs(http::Context& c);
  void handleAuditSummary(http::Context& c);
  // One event of the platform's hash-chained trail (dorvane_audit_log).
  void recordAudit(http::Context& c, const std::string& event_type, const std::string& ref_id,
                   const std::string& result, const Json& details);

  // ---- shutdown and documentation (shutdown.cpp, docs.cpp)
  void handleShutdown(http::Context& c);
  void handleAPIDocs(http::Context& c);

  // ---- background loops
  // Registers the scheduled targets and starts gitScheduler (gitops_wiring.cpp).
  void StartGitOpsScheduler(const ctx::Context& c);
  // Makes c the pipelines' execution context and starts their workers.
  void StartPipelineWorker(const ctx::Context& c);
  // Starts the alert loop (alert_wiring.cpp); Stop stops it.
  void StartAlertEvaluator(const ctx::Context& c);
  // The heartbeat monitor's ageing loop, every 30 s until Stop
  // (envmgr_wiring.cpp).
  void StartEnvHeartbeat(const ctx::Context& c);

 private:
  std::vector<docsRoute> guarded_;
};

// Builds every service in order and the route table; the HTTP audit
// writers start at once.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db);

// Builds the artifact repositories, registry, clean-up and routes.
void wireArtifacts(Server& s);
// Builds the GitOps repositories, the sync engine and its routes' handler.
void wireGitOps(Server& s);
// Mounts the GitOps routes behind their permissions and the public webhook.
void mountGitOps(Server& s, http::Router& r, http::RouterGroup& api, http::RouterGroup& authed);
// Builds the pipeline service (deployment steps through the sync engine)
// and its routes' handler.
void wirePipelines(Server& s);
// Builds the environment and agent repositories, services, the heartbeat
// monitor and the routes' handler.
void wireEnvironments(Server& s);
// Mounts the environment routes behind their permissions and the public
// agent pull and report.
void mountEnvironments(Server& s, http::RouterGroup& api, http::RouterGroup& authed);

// The project id of a path "/api/v1/projects/<id>[/...]"; 0 when the path
// is not project-scoped or the id is not a positive decimal number.
uint64_t parseProjectScopeID(std::string_view path);

const std::vector<docsRoute>& publicRoutes();

}  // namespace vantri::dorvane::server
