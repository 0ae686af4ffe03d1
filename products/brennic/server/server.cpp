// NewServer, the composition root of the brennic program, and Stop.
#include "products/brennic/server/server.h"
#include "products/brennic/server/policy_roles.h"

#include <chrono>

#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/auth/session.h"
#include "platform/cdc/cdc.h"
#include "platform/connector/connector.h"
#include "platform/crypto/secret.h"
#include "platform/instance/instance.h"
#include "platform/http/router.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/startup/startup.h"
#include "platform/text/text.h"
#include "platform/task/manager.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/fusion/service.h"
#include "products/brennic/graph/factory.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/ops/ops.h"
#include "products/brennic/server/bootstrap.h"
#include "products/brennic/server/demo.h"
#include "products/brennic/server/fusion_wiring.h"
#include "products/brennic/server/mapping_wiring.h"
#include "products/brennic/server/resolution_wiring.h"
#include "products/brennic/server/metrics.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/timeline/timeline.h"
#include "products/brennic/server/timeline_wiring.h"
#include "products/brennic/server/geo_wiring.h"
#include "products/brennic/server/pattern_wiring.h"
#include "products/brennic/server/report_wiring.h"
#include "products/brennic/server/collab_wiring.h"
#include "products/brennic/server/ws_wiring.h"
#include "products/brennic/server/views_wiring.h"
#include "products/brennic/server/search_wiring.h"

namespace vantri::brennic::server {

using namespace std::chrono_literals;

// Defaulted here and not in the header, which only forward-declares http::Router: the unique_ptr
// that owns it needs the complete type to destroy it.
Server::Server() = default;
Server::~Server() = default;

// Dereferences a pointer that NewServer fills near its end, so call it only on a server that
// NewServer returned. The same holds for ShutdownRequested below.
http::Router& Server::Handler() { return *router; }

graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

// Each pointer is tested before use, so a server that holds only some of its services can be
// stopped too. What starts work by itself goes first, then the services that carry it out, then
// the graph store and the audit writers.
void Server::Stop() {
  if (patternScheduler) patternScheduler->Stop();
  if (cdcDetector) cdcDetector->Stop();
  // Every timeout is made anew from Background, so a slow scheduler takes nothing from the task
  // manager's 5 s. Five calls in this function work that way, which adds up to 25 s if each uses
  // its whole limit.
  if (scheduler) scheduler->Stop(ctx::Background().WithTimeout(5s));
  if (taskMgr) taskMgr->Stop(ctx::Background().WithTimeout(5s));
  // Before leaving: a backup still going keeps the other instances' runs of
  // it waiting.
  if (opsSvc) opsSvc->ShutdownScheduler();
  if (process) process->Leave();
  if (graphMappingSvc) graphMappingSvc->Stop(ctx::Background().WithTimeout(5s));
  if (fusionSvc) fusionSvc->Stop(ctx::Background().WithTimeout(5s));
  if (abacSvc) abacSvc->Close();
  // After every writer of the graph: the file store folds its journal into
  // the snapshot.
  if (graphStore) {
    if (auto st = graphStore->Close(); !st)
      logger.Error("图存储关闭失败（最近的变更仍在日志中）", {{"error", ErrorText(st.error())}});
  }
  // Last: what the steps above logged still reaches the audit table.
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    // The server holds the audit service by its interface, and the cast finds the class that has
    // the writers. With another implementation, or none, this step is skipped.
    if (auto st = writers->Stop(ctx::Background().WithTimeout(5s)); !st)
      logger.Warn("audit writers stopped before the queue was empty", {{"error", ErrorText(st.error())}});
  }
}

// The role must match in full, so "admin " is not "admin". For other callers only the start of the
// action counts: "write:report" is refused, but "execute:write" passes and is left to the
// policies.
bool roleGate(const std::vector<std::string>& roles, const std::string& action, const std::string& admin_role) {
  for (const auto& r : roles)
    if (r == admin_role) return true;
  return !(action.starts_with("delete") || action.starts_with("export") || action.starts_with("write"));
}

// The id is trimmed before it is parsed, so " 7 " is a valid number and gets the not-found error.
// "abc" and "-3" do not parse, and "0" parses but is refused by the second test. The message
// quotes the id as it came, blanks included.
Error watcherSourceError(const std::string& id) {
  auto n = text::ParseUint(text::TrimUnicodeSpace(id));
  if (!n || *n == 0) return ierr::New(ierr::ErrInvalidRequest, "数据源 ID 须为 ingestion_sources 数字 ID: " + id);
  return ierr::New(ierr::ErrNotFound, "接入源不存在: " + id);
}

// A step that the server cannot run without returns an error, as with the database binding, the
// graph store or entity resolution. The demonstration seed, the task recovery and the change
// detector only log a warning and let the start go on.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db,
                                          NewServerOptions options) {
  if (!cfg) return Fail(NewError("config is nil"));
  const ctx::Context bg = ctx::Background();
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = db;
  s->metrics = std::make_shared<Metrics>();
  // This process among the instances of brennic on the database: recovery
  // (at start and about once a lease after) closes only what a gone process
  // left.
  VT_TRY(s->process, instance::Join(bg, db, "brennic", logger));

  // Made ahead of the role and sign-in services because both take it as an argument.
  s->auditService = audit::NewAuditServiceForProduct(db, logger, 4, "brennic", "");

  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto user_roles = repository::NewUserRoleRepository(db);
  auto role_permissions = repository::NewRolePermissionRepository(db);
  auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto role_rls_policies = repository::NewRoleRLSPolicyRepository(db);
  auto settings = repository::NewSettingRepository(db);
  s->userRepo = users;
  s->userStates = auth::NewUserStateCache(users, db);
  s->securityService = auth::NewSecurityService(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
      auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
      auth::FromPlatform(settings), cfg, logger);
  // Takes the security service and the user cache together, so it cannot move above either of
  // them.
  if (auto bound = auth::BindInstance(bg, db, *s->securityService, *s->userStates); !bound)
    return Fail(Wrap("database instance: ", bound.error()));
  s->rbacService = rbac::NewRBACService(users, roles, role_permissions, user_roles, logger, rls_policies,
                                        role_rls_policies, s->auditService);
  auto mfa = auth::NewMFAService(db, logger, crypto::DeriveMasterKey(cfg->Security.SecretKey));
  s->authService = auth::NewAuthService(logger, s->securityService, users, auth::RoleLookupOf(s->rbacService),
                                        s->auditService, mfa, {.lockout_period = auth::LockoutPeriod(*cfg)});
  s->sessionManager = auth::NewSessionManager(db);

  // The file store belongs to one process: a second instance on the same
  // folder would keep a graph of its own. Several instances use Neo4j.
  if (!text::EqualFold(text::TrimUnicodeSpace(cfg->Brennic.Graph.Mode), "neo4j")) {
    // Reached for every mode but neo4j, compared without case or outer blanks: " Neo4J " takes no
    // lock, an empty mode does. The lock's name is the path in use plus ".lock", the default path
    // included.
    const std::string path =
        cfg->Brennic.Graph.Path.empty() ? std::string(graph::kDefaultGraphPath) : cfg->Brennic.Graph.Path;
    auto lock = startup::LockFile(path + ".lock");
    if (!lock)
      return Fail(Wrap("图存储文件已被另一个 brennic 进程使用（多个实例请配置 Neo4j 图存储 brennic.graph.mode=neo4j）: ",
                       lock.error()));
    // Moved into the server so that the lock outlasts this block and stays held while the store is
    // in use.
    s->graphLock = std::make_shared<startup::FileLock>(std::move(*lock));
  }
  // Opened only after the lock is held, so a second process on the same path fails before it
  // touches the store.
  auto store = graph::NewGraphStoreFromConfig(cfg->Brennic.Graph, graph::Logger("graph", logger));
  if (!store) return Fail(Wrap("初始化图存储失败: ", store.error()));
  s->graphStore = *store;

  // Read once and copied into the gate below, which therefore keeps this name until the next
  // start.
  const std::string admin_role = s->adminRoleName();
  // The rest of the server sees only the wrapped service. A decision record that cannot be written
  // is logged through the callback.
  s->abacSvc = RecordingPolicyRoles(
      abac::NewAccessControlService(
          db, [admin_role](const std::vector<std::string>& r, const std::string& action) -> Result<bool> {
            return roleGate(r, action, admin_role);
          },
          [logger](const Error& err) { logger.Error("ABAC 决策记录写入失败", {{"error", ErrorText(err)}}); }),
      db);

  // Needs the open graph store. When it fails, seed stays without a value.
  if (auto seeded = DemoSeed(bg, db, logger, *s->graphStore); !seeded) {
    logger.Warn("Brennic demo seed 失败（服务继续启动）", {{"error", ErrorText(seeded.error())}});
  } else {
    s->seed = *seeded;
  }
  // The roles the policies name, as they stand at start.
  if (auto st = RecordPolicyRoleNames(bg, db); !st)
    return Fail(Wrap("记录访问策略引用的角色失败: ", st.error()));

  s->opsSvc =
      ops::NewOpsService(db, logger, cfg, {.platform_db_path = options.sqlite_path, .registry = s->process});
  // Copies the shared pointer and not s, so the check itself keeps the store alive.
  s->opsSvc->SetGraphHealth([store = s->graphStore](const ctx::Context& c) { return store->Health(c); });
  s->opsSvc->SetEventBusHealth([](const ctx::Context&) -> Status { return {}; });
  (void)s->opsSvc->RestoreScheduler(bg);

  s->scheduler = scheduler::New(db, "brennic", logger);
  s->taskMgr = task::NewManager(db, "brennic", logger);
  // Set before the recovery step is added, since that step makes its first pass at once.
  s->taskMgr->SetRegistry(s->process);
  // Now and at every recovery pass: the running tasks of a gone process
  // fail, its queued ones run here.
  if (auto st = s->process->AddRecovery(bg, "tasks", task::RecoveryOf(s->taskMgr)); !st)
    logger.Warn("异步任务启动恢复失败（忽略，任务状态以库内为准）", {{"error", ErrorText(st.error())}});
  s->scheduler->Start();

  auto bus = std::make_shared<cdc::EventBus>(db, logger);
  // The lookup passed here never yields a connector: each id gets an error from
  // watcherSourceError.
  s->cdcDetector = std::make_shared<cdc::Detector>(
      db, bus,
      [](const std::string& id) -> Result<connector::ConnectorPtr> { return Fail(watcherSourceError(id)); },
      cdc::NewSchedulerCompat(s->scheduler), logger);
  if (auto st = s->cdcDetector->Start(bg); !st)
    logger.Warn("CDC 检测器启动失败（忽略，可手动 Poll）", {{"error", ErrorText(st.error())}});

  // From here on each builder receives the whole server and can read what is already set, while
  // later members are still null. Before moving a line, check which members its builder reads.
  s->eventBus = BuildEventBus(*s);
  s->timelineSvc = BuildTimeline(*s);
  s->geoSvc = BuildGeo(*s);
  auto fusion_svc = BuildFusion(bg, *s);
  if (!fusion_svc) return Fail(Wrap("ingestion: ", fusion_svc.error()));
  s->fusionSvc = *fusion_svc;
  s->graphMappingSvc = BuildGraphMapping(*s);
  auto resolver = BuildResolution(bg, *s);
  if (!resolver) return Fail(Wrap("entity resolution: ", resolver.error()));
  s->resolver = *resolver;
  s->patternSvc = BuildPattern(bg, *s);
  s->patternScheduler = StartPatternScheduler(bg, *s);
  s->reportSvc = BuildReport(bg, *s);
  s->collabSvc = BuildCollab(*s);
  BuildWebSocket(*s);
  s->viewSvc = BuildViews(*s);
  s->searchSvc = BuildSearch(*s);

  s->shutdown = std::make_unique<graceful::Shutdown>();
  // Comes after the services because RegisterSearchRoutes, for one, leaves its routes out when its
  // service is null.
  s->router = s->setupRouter();
  // Every step is registered: from now on a live instance closes what a
  // process that died left, without a restart.
  s->process->StartRecovery();
  return s;
}

}  // namespace vantri::brennic::server
