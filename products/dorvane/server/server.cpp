// NewServer, the composition root of the dorvane program, and Stop.
#include "products/dorvane/server/server.h"

#include <chrono>

#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/http/router.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/audit.h"
#include "products/dorvane/hub/hub.h"
#include "products/dorvane/server/alert_wiring.h"
#include "products/dorvane/server/security_wiring.h"
#include "products/dorvane/server/monitoring_wiring.h"
#include "products/dorvane/server/configmgr_wiring.h"

namespace vantri::dorvane::server {

Server::Server() = default;
Server::~Server() = default;

http::Router& Server::Handler() { return *router; }

graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

void Server::Stop(const ctx::Context& c) {
  stopAlertEvaluator(*this);
  stopMonitoring(*this);
  if (stopEnvHeartbeat) stopEnvHeartbeat();
  if (httpAudit) {
    if (auto st = httpAudit->Stop(c); !st)
      logger.Error("HTTP 审计队列未能在停止期限内写完", {{"error", ErrorText(st.error())}});
  }
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    if (auto st = writers->Stop(c); !st)
      logger.Error("审计队列未能在停止期限内写完", {{"error", ErrorText(st.error())}});
  }
}

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db) {
  if (!cfg) return Fail(NewError("config is nil"));
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = db;

  s->auditService = audit::NewAuditServiceForProduct(repository::NewAuditLogRepository(db), logger, 4, "dorvane", "");

  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto user_roles = repository::NewUserRoleRepository(db);
  auto role_permissions = repository::NewRolePermissionRepository(db);
  auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto role_rls_policies = repository::NewRoleRLSPolicyRepository(db);
  auto settings = repository::NewSettingRepository(db);
  s->securityService = auth::NewSecurityService(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
      auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
      auth::FromPlatform(settings), cfg, logger);
  s->rbacService = rbac::NewRBACService(users, roles, role_permissions, user_roles, logger, rls_policies,
                                        role_rls_policies, s->auditService);
  s->mfaService = auth::NewMFAService(db, logger, crypto::DeriveMasterKey(cfg->Security.SecretKey));
  s->authService = auth::NewAuthService(logger, s->securityService, users, auth::RoleLookupOf(s->rbacService),
                                        s->auditService, s->mfaService, {.lockout_period = auth::LockoutPeriod(*cfg)});

  auto security = s->securityService;
  s->userStates = auth::NewUserStateCache(users, db);
  if (auto bound = auth::BindInstance(ctx::Background(), db, *s->securityService, *s->userStates); !bound)
    return Fail(Wrap("database instance: ", bound.error()));
  s->accessSvc = access::NewAccessService(
      db, [security](const ctx::Context& c, const std::string& token) { return security->ParseToken(c, token); },
      logger, s->userStates);
  s->httpAudit = access::NewAuditService(db, logger, 4);

  s->dsRepo = hub::NewDesiredStateRepository(db);
  s->depRepo = hub::NewDeploymentRepository(db);
  s->chRepo = hub::NewChannelRepository(db);
  s->polRepo = hub::NewPolicyRepository(db);
  s->signerRepo = hub::NewTrustedSignerRepository(db);
  s->compRepo = hub::NewComponentStateRepository(db);
  s->evtRepo = hub::NewDriftEventRepository(db);
  hub::EnsureAppBundleVersionIndex(ctx::Background(), db, logger);
  s->dsSvc = hub::NewDesiredStateService(db, s->dsRepo, s->chRepo);
  s->channelSvc = hub::NewReleaseChannelService(db, s->chRepo, s->dsRepo);
  s->policySvc = hub::NewDeploymentPolicyService(db, s->polRepo);
  wireEnvironments(*s);
  wireArtifacts(*s);
  wireSecurity(*s);
  wireGitOps(*s);
  wirePipelines(*s);
  wireMonitoring(*s);
  wireConfigMgr(*s);
  installGitOpsGate(*s);
  VT_CHECK(wireAlerts(*s));
  s->shutdown = std::make_unique<graceful::Shutdown>();
  s->router = s->setupRouter();
  // Peers whose X-Forwarded-For / X-Real-IP are believed (comma-separated
  // addresses); loopback when unset.
  if (const char* v = std::getenv("DORVANE_TRUSTED_PROXIES"); v && *v) {
    std::vector<std::string> proxies;
    for (const auto& item : text::Split(v, ","))
      if (auto ip = std::string(text::TrimSpace(item)); !ip.empty()) proxies.push_back(ip);
    s->router->SetTrustedProxies(std::move(proxies));
  }
  s->StartEnvHeartbeat(ctx::Background());
  s->StartGitOpsScheduler(ctx::Background());
  s->StartPipelineWorker(ctx::Background());
  startMonitoring(*s);
  s->StartAlertEvaluator(ctx::Background());
  return s;
}

}  // namespace vantri::dorvane::server
