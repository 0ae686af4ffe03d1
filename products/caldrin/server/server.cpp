// NewServer, the composition root of the caldrin program, and Stop.
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/server/server.h"

#include <chrono>

#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/cdc/cdc.h"
#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/datasource/target_policy.h"
#include "platform/instance/instance.h"
#include "platform/http/router.h"
#include "platform/metrics/prometheus.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/catalog_repository.h"
#include "platform/repository/cls_policy_repository.h"
#include "platform/repository/permission_catalog_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "products/caldrin/ontology/functions.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/server/bootstrap.h"
#include "products/caldrin/server/connector_lookup.h"
#include "products/caldrin/server/ml_wiring.h"
#include "products/caldrin/server/datasource_handlers.h"
#include "products/caldrin/semantic/adapters.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/workflow/service.h"
#include "products/caldrin/writepath/executor.h"
#include "products/caldrin/server/dataset_wiring.h"
#include "products/caldrin/server/sync_wiring.h"
#include "products/caldrin/server/pipeline_wiring.h"
#include "products/caldrin/server/fusion_wiring.h"
#include "products/caldrin/monitoring/monitoring.h"
#include "platform/llm/config.h"
#include "products/caldrin/server/metric_wiring.h"
#include "products/caldrin/server/query_wiring.h"
#include "products/caldrin/server/governance_wiring.h"
#include "products/caldrin/server/dashboard_wiring.h"
#include "products/caldrin/server/notebook_wiring.h"
#include "products/caldrin/server/apps_wiring.h"
#include "products/caldrin/server/marketplace_wiring.h"
#include "products/caldrin/server/mcp_wiring.h"
#include "products/caldrin/server/nexus_wiring.h"
#include "products/caldrin/server/report_wiring.h"
#include "products/caldrin/server/stream_wiring.h"

namespace vantri::caldrin::server {

namespace {

using namespace std::chrono_literals;

// Whether the caller may read objects of the type: object types over a data
// source need the permission "ontology:<name>:read" (administrators hold
// every one). `user_key` names the context value of the caller's id.
semantic::AuthorizeObjectFunc objectReadAuthorizer(std::weak_ptr<ontology::OntologyService> types,
                                                   std::weak_ptr<auth::SecurityService> security,
                                                   std::string_view user_key, bool types_without_source) {
  return [types, security, key = std::string(user_key), types_without_source](const ctx::Context& c,
                                                                                uint64_t id) -> Result<bool> {
    const std::string user_id = c.StringValue(key);
    auto svc = types.lock();
    auto sec = security.lock();
    if (user_id.empty() || !svc || !sec) return false;
    VT_TRY(auto detail, svc->GetObjectType(c, id));
    if (!detail.object_type) return false;
    if (types_without_source && detail.object_type->DataSourceID == 0) return true;
    return sec->AuthorizeUser(c, user_id, permissionUsername(c), "ontology:" + detail.object_type->Name + ":read");
  };
}

// The platform security service as the executor's action permission,
// record scope (row-level rewriting) and property permission; an
// administrator caller holds every permission and edit level.
class executorSecurity final : public writepath::Authorizer,
                               public writepath::RLSEnforcer,
                               public writepath::PropertyPermissionChecker {
 public:
  explicit executorSecurity(std::shared_ptr<auth::SecurityService> s) : s_(std::move(s)) {}
  Result<bool> AuthorizeUser(const ctx::Context& c, const std::string& user_id, const std::string& username,
                             const std::string& permission) override {
    if (isAdminCaller(c, user_id)) return true;
    return s_->AuthorizeUser(c, user_id, username, permission);
  }
  Result<std::string> ApplyRLS(const ctx::Context& c, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override {
    return s_->ApplyRLS(c, sql, user_id, dialect);
  }
  Result<int> PropertyPermissionLevel(const ctx::Context& c, const std::string& user_id,
                                      const std::string& object_name, const std::string& property_name,
                                      bool is_policy_property) override {
    if (isAdminCaller(c, user_id)) return static_cast<int>(auth::PropertyPermissionEditPolicyProperty);
    VT_TRY(auto level, s_->PropertyPermissionLevel(c, user_id, object_name, property_name, is_policy_property));
    return static_cast<int>(level);
  }

 private:
  std::shared_ptr<auth::SecurityService> s_;
};

// The product's audit service as the executor's event logger.
class executorAudit final : public writepath::EventLogger {
 public:
  explicit executorAudit(std::shared_ptr<audit::AuditAdminService> a) : a_(std::move(a)) {}
  Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    return a_->LogEventRef(c, user_id, event_type, ref_type, ref_id, step_type, details, result);
  }

 private:
  std::shared_ptr<audit::AuditAdminService> a_;
};

}  // namespace

Server::Server() = default;
Server::~Server() = default;

http::Router& Server::Handler() { return *router; }

graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

void Server::Stop() {
  if (process) process->StopRecovery();
  if (cdcDetector) cdcDetector->Stop();
  if (scheduler) scheduler->Stop(ctx::Background().WithTimeout(5s));
  if (taskMgr) taskMgr->Stop(ctx::Background().WithTimeout(5s));
  if (process) process->Leave();
  // Last: the events of the steps above still reach the audit table.
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    if (auto st = writers->Stop(ctx::Background().WithTimeout(5s)); !st)
      logger.Warn("audit writers stopped before the queue was empty", {{"error", ErrorText(st.error())}});
  }
}

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db) {
  if (!cfg) return Fail(NewError("config is nil"));
  const ctx::Context bg = ctx::Background();
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = db;
  s->shutdown = std::make_unique<graceful::Shutdown>();
  // This process among the instances of caldrin on the database: recovery
  // (at start and about once a lease after) closes only what a gone process
  // left.
  VT_TRY(s->process, instance::Join(bg, db, "caldrin", logger));
  const auto master_key = crypto::DeriveMasterKey(cfg->Security.SecretKey);

  // Audit, identity and access.
  auto audit_svc = audit::NewAuditServiceForProduct(db, logger, 4, "caldrin",
                                                     auditArchiveDir(*cfg));
  // The archives hold user activity: a folder and files for the owner only.
  audit_svc->SetArchiveModes({.folder = 0700, .file = 0600, .narrow_existing = true});
  s->auditService = audit_svc;
  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto user_roles = repository::NewUserRoleRepository(db);
  auto role_permissions = repository::NewRolePermissionRepository(db);
  auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto role_rls_policies = repository::NewRoleRLSPolicyRepository(db);
  // With the column-level and attribute-based stores: column policies apply
  // to object queries.
  s->securityService = auth::NewSecurityServiceWithAccessControl(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
      auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
      auth::FromPlatform(repository::NewSettingRepository(db)),
      auth::FromPlatform(repository::NewColumnLevelSecurityPolicyRepository(db)),
      auth::FromPlatform(repository::NewRoleCLSPolicyRepository(db)),
      auth::FromPlatform(repository::NewABACPolicyRepository(db)), cfg, logger);
  s->userStates = auth::NewUserStateCache(users, db);
  s->apiKeys = std::make_shared<apikey::Service>(db);
  if (auto bound = auth::BindInstance(bg, db, *s->securityService, *s->userStates); !bound)
    return Fail(Wrap("database instance: ", bound.error()));
  s->rbacService = rbac::NewRBACService(
      users, roles, role_permissions, user_roles, logger, rls_policies, role_rls_policies, s->auditService,
      {rbac::WithPermissionCatalogSource(repository::NewPermissionCatalogRepository(db))});
  s->authService = auth::NewAuthService(logger, s->securityService, users, auth::RoleLookupOf(s->rbacService),
                                        s->auditService, auth::NewMFAService(db, logger, master_key),
                                        {.lockout_period = auth::LockoutPeriod(*cfg)});

  // Data sources: never the platform database, SQLite files only under the
  // configured folders.
  auto targets = datasource::PlatformTargetPolicy(bg, db, *cfg);
  if (!targets) return Fail(Wrap("data source policy: ", targets.error()));
  datasource::ConnectorCacheService::Options cache_options;
  cache_options.logger = logger;
  cache_options.factory = datasource::GuardedFactory(*targets, {});
  s->connectorCache =
      std::make_shared<datasource::ConnectorCacheService>(db, datasource::kDefaultCacheExpiry, cache_options);
  s->connectorCache->SetMasterKey(master_key);
  auto data_sources = datasource::NewDataSourceServiceWithCache(db, s->auditService, cfg, s->connectorCache);
  data_sources->SetTargetPolicy(*targets);
  s->dataSourceSvc = data_sources;
  // No language model yet: an import asking for AI descriptions is refused.
  s->metadataSvc = datasource::NewMetadataGenerationService(db, nullptr, s->dataSourceSvc, cfg, s->connectorCache);

  // Ontology, functions and object queries.
  s->ontologyRepo = ontology::NewOntologyRepository(db);
  s->ontologyRepo->SetRunOwner(s->process->ID());
  auto ontology_svc = ontology::NewOntologyService(db, s->ontologyRepo);
  s->ontologySvc = ontology_svc;
  s->functionSvc = ontology::NewFunctionService(db);
  if (auto st = s->functionSvc->registerUserFunctions(bg); !st)
    logger.Warn("ontology functions not registered at start", {{"error", ErrorText(st.error())}});
  auto definitions = std::make_shared<semantic::OntologyDefinitions>(s->ontologySvc);
  auto source_rows = repository::NewDataSourceRepository(db);
  // A connector of its own for every query, closed after it: from the
  // stored row, under the data-source target policy.
  auto guarded = datasource::GuardedFactory(*targets, {});
  auto fresh_connector = NewConnectorLookup(source_rows, guarded, master_key, logger);
  // The one object query service: every object query run for a user, the
  // metrics layer's among them, goes through its checks: row- and
  // column-level security, property permissions, the object read check and
  // the markings.
  s->markingSvc = BuildMarkingService(db);
  ontology_svc->SetDraftGuard([raw = s.get()](const ctx::Context& c, const ontology::OntologyVersion& draft,
                                              bool merging, const ontology::ObjectSnapshot& main,
                                              const ontology::ObjectSnapshot& next) {
    return raw->guardDraftMarkings(c, draft, merging, main, next);
  });
  auto edit_reader = std::make_shared<semantic::RepositoryEditReader>(s->ontologyRepo);
  auto query_security = std::make_shared<semantic::PlatformSecurity>(s->securityService);
  auto semantic_svc = std::make_shared<semantic::SemanticQueryService>(definitions, query_security);
  semantic_svc->WithRunnerProvider(fresh_connector)
      .WithEditReader(edit_reader)
      .WithPropertyPermission(query_security)
      .WithObjectAuthorizer(objectReadAuthorizer(s->ontologySvc, s->securityService, semantic::CtxUserIDKey, true))
      .WithMarkingChecker(s->markingSvc);
  s->semanticSvc = semantic_svc;
  s->ontologySvc->SetInterfaceQueryRunner(std::make_shared<semantic::InterfaceQueryRunner>(semantic_svc));
  // The metrics layer translates its queries on that same service.
  s->metricSvc = BuildMetricService(db, definitions, semantic_svc, fresh_connector, edit_reader);
  s->searchSvc = std::make_shared<semantic::SemanticSearchService>(definitions, s->metricSvc);
  s->searchSvc->WithObjectAuthorizer(objectReadAuthorizer(s->ontologySvc, s->securityService, semantic::searchUserKey, false))
      .WithDataSourceNameResolver([source_rows](const ctx::Context& c, uint64_t id) -> Result<std::string> {
        VT_TRY(auto row, source_rows->GetByID(c, id));
        return row ? row->Name : std::string();
      });

  // The action executor over the ontology store, the security service, the
  // audit service and the data source's shared connector.
  auto pooled_connector = NewPooledConnectorLookup(source_rows, s->connectorCache);
  s->lineageSvc = std::make_shared<lineage::LineageService>(db);
  s->metricSvc->SetLineageRecorder(s->lineageSvc);
  auto store = std::make_shared<writepath::OntologyStore>(s->ontologyRepo);
  auto executor_security = std::make_shared<executorSecurity>(s->securityService);
  writepath::Ports ports;
  ports.Ontology = store;
  ports.Runs = store;
  ports.Authz = executor_security;
  ports.Logger = std::make_shared<executorAudit>(s->auditService);
  ports.RecordScope = writepath::NewRecordScopeChecker(executor_security, pooled_connector);
  ports.PropertyPerm = executor_security;
  ports.ConnectorFor = pooled_connector;
  ports.Edits = store;
  ports.Events = store;
  ports.Completion = store;
  ports.Lineage = ActionLineage(s->lineageSvc);
  s->executor = std::make_shared<const writepath::Executor>(std::move(ports));

  // Models: object predictions read and write through the object type's
  // data source.
  s->mlSvc = NewServerMLService(db, s->ontologySvc, pooled_connector);

  // Workflows: automatic nodes run their actions on the executor.
  s->workflowSvc = workflow::NewWorkflowService(db);
  s->workflowSvc->SetOwner(s->process->ID());
  s->workflowSvc->SetActionRunner(std::make_shared<writepath::WorkflowActions>(s->executor));
  // What a gone process left under way: its pending action runs are marked
  // failed, and its runs left running with no open task are ended failed
  // (their next step may have been half done), before any request. Rows
  // begun after the start of a live instance of caldrin are left to it.
  (void)s->process->AddRecovery(
      bg, "action and workflow runs",
      [runs = s->ontologyRepo, workflows = s->workflowSvc, logger](const ctx::Context& c,
                                                                   const instance::Registry& r) -> Status {
        recoverInterruptedRuns(c, *runs, *workflows, r, logger);
        return {};
      });

  // Datasets: source queries on a connector of their own, closed after the fetch.
  s->datasetSvc = dataset::NewDatasetService(db, DatasetConnectorProvider(fresh_connector), logger);
  s->datasetSvc->SetLineage(DatasetLineage(s->lineageSvc));
  s->datasetSvc->SetDataSourceAuthorizer(NewDataSourceReadAuthorizer());

  // Scheduler, background tasks (every runner is registered before the
  // queued tasks are restored) and change capture.
  s->scheduler = scheduler::New(db, "caldrin", logger);
  s->scheduler->SetRegistry(s->process);
  s->taskMgr = task::NewManager(db, "caldrin", logger, 5);
  s->taskMgr->SetRegistry(s->process);
  s->taskMgr->RegisterRunner(kImportMetadataTask, ImportMetadataRunner(s->metadataSvc));
  // Pipelines: a connector of their own per run; "pipeline_run" is
  // registered before Restore, the cron jobs after it.
  s->qualitySvc = pipeline::NewQualityService(db);
  s->pipelineSvc = BuildPipelines(bg, db, s->ontologyRepo, fresh_connector, s->qualitySvc, s->lineageSvc,
                                  *s->taskMgr, *s->process, logger);
  // Quality profiles and sync targets over the datasets; their jobs and the
  // "sync_run" runner exist only in this process, so they are registered at
  // every start.
  auto jobs = SchedulerAdapter(s->scheduler);
  s->profileSvc = quality::NewProfileService(db, s->datasetSvc, logger);
  s->profileSvc->SetIssueCreator(ProfileIssueBridge(s->qualitySvc));
  s->profileSvc->SetScheduler(jobs);
  s->syncSvc = sync::NewSyncService(db, s->datasetSvc, DatasetConnectorProvider(fresh_connector), jobs, logger);
  s->syncSvc->SetOwner(s->process->ID());
  s->syncSvc->SetTaskManager(TaskManagerAdapter(s->taskMgr));
  s->syncSvc->SetDataSourceAuthorizer(NewDataSourceReadAuthorizer());
  s->syncSvc->SetLineage(DatasetLineage(s->lineageSvc));
  s->syncSvc->SetQualityRunner(DatasetProfileBridge(s->profileSvc));
  s->taskMgr->RegisterRunner(sync::kSyncRunTask, s->syncSvc->TaskRunner());
  // The LLM gateway and entity resolution; merge runs left running by an
  // earlier process end failed before any request.
  s->caldrinGW = llm::NewGatewayFromConfig(*cfg, {.Logger = logger});
  s->fusionSvc = fusion::NewService(db, FusionObjectReader(s->ontologySvc),
                                    FusionObjectQueryAdapter(semantic_svc, s->ontologySvc), s->caldrinGW, logger);
  s->fusionSvc->SetOwner(s->process->ID());
  s->fusionSvc->WithTaskManager(s->taskMgr)
      .WithEditWriter(FusionEditWriterAdapter(s->ontologyRepo))
      .WithDatasetWriter(FusionDatasetWriterAdapter(db))
      .WithAccess(FusionAccess(s->securityService, s->datasetSvc));
  RecoverFusionRuns(bg, s->fusionSvc, *s->process, logger);
  // Ontology SQL on a fresh connector per statement, and the code
  // repositories as its macro resolver.
  s->ontSQLSvc = BuildOntologySQL(db, s->ontologySvc, s->ontologyRepo, s->securityService, fresh_connector,
                                  objectReadAuthorizer(s->ontologySvc, s->securityService, semantic::CtxUserIDKey, true),
                                  s->markingSvc);
  s->codeRepo = BuildCodeRepos(db, logger, *s->ontSQLSvc);
  // Charts and dashboards read their data as object queries are checked;
  // notebooks run their SQL cells through the one ontology SQL service.
  s->dashboardSvc = BuildDashboardService(
      db, definitions, s->securityService,
      objectReadAuthorizer(s->ontologySvc, s->securityService, semantic::CtxUserIDKey, true), fresh_connector,
      edit_reader, s->lineageSvc, logger, s->markingSvc);
  s->notebookSvc = BuildNotebooks(db, s->ontSQLSvc, logger);
  // Reports: blocks from charts, aggregate object queries and metrics.
  s->reportSvc = BuildReports(db, *cfg, s->dashboardSvc, ReportOOLExecutor(semantic_svc, s->ontologySvc, fresh_connector),
                              s->metricSvc, s->lineageSvc, s->auditService, s->scheduler, logger);
  // Applications over the object queries and the action executor; the
  // marketplace over them and the other content services.
  s->appsSvc = BuildApps(db, store, semantic_svc, fresh_connector, s->executor,
                         std::make_shared<executorAudit>(s->auditService));
  s->marketplaceSvc = BuildMarketplace(
      *s, objectReadAuthorizer(s->ontologySvc, s->securityService, semantic::CtxUserIDKey, true));
  (void)s->process->AddRecovery(bg, "tasks", task::RecoveryOf(s->taskMgr));
  SchedulePipelines(bg, *s->pipelineSvc, s->scheduler, logger);
  ScheduleReports(bg, *s->reportSvc);
  s->scheduler->Start();
  RecoverSyncAndQuality(bg, s->syncSvc, *s->profileSvc, s->taskMgr, *s->process);
  auto bus = std::make_shared<cdc::EventBus>(db, logger);
  s->cdcDetector = std::make_shared<cdc::Detector>(
      db, bus,
      [fresh_connector](const std::string& id) -> Result<connector::ConnectorPtr> {
        auto n = text::ParseInt(id);
        if (!n || *n <= 0) return Fail(ierr::NewInvalidRequestError("数据源 ID 须为正整数: " + id));
        return fresh_connector(ctx::Background(), static_cast<uint64_t>(*n));
      },
      cdc::NewSchedulerCompat(s->scheduler), logger);
  if (auto st = s->cdcDetector->Start(bg); !st)
    logger.Warn("CDC 检测器启动失败（忽略，可手动 Poll）", {{"error", ErrorText(st.error())}});
  s->streamSvc = BuildStreamService(*s, bus);

  auto registry = monitoring::NewPrometheusRegistry(db, logger);
  registry->AttachGateway(monitoring::NewLLMGatewayReader(s->caldrinGW));
  s->promRegistry = registry;
  s->mcpSrv = BuildMCP(*cfg, *s);
  s->nexusSvc = BuildNexus(*s);
  s->router = s->setupRouter();
  // Every step is registered: from now on a live instance closes what a
  // process that died left, without a restart.
  s->process->StartRecovery();
  return s;
}

}  // namespace vantri::caldrin::server
