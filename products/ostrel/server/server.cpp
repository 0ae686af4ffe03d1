// NewServer, the composition root of the ostrel program, and Stop.
#include <chrono>

#include "platform/audit/archive_job.h"
#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/cdc/cdc.h"
#include "platform/config/config.h"
#include "platform/config/hotreload.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/instance/instance.h"
#include "platform/http/outbound.h"
#include "platform/http/router.h"
#include "platform/llm/config.h"
#include "platform/llm/embedding.h"
#include "products/ostrel/automation/apiclient/client.h"
#include "products/ostrel/automation/catalog/catalog.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/server/datasource_handlers.h"
#include "platform/llm/gateway.h"
#include "platform/llm/records.h"
#include "platform/mailer/mailer.h"
#include "platform/model/llm.h"
#include "platform/notify/notify.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/cls_policy_repository.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/llm_gateway_repository.h"
#include "platform/repository/permission_catalog_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/scheduler/scheduler.h"
#include "platform/task/manager.h"
#include "platform/vector/factory.h"
#include "platform/vector/vector.h"
#include "products/ostrel/entityextract/service.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/monitoring/health.h"
#include "products/ostrel/monitoring/prometheus.h"
#include "products/ostrel/monitoring/service.h"
#include "products/ostrel/feedback/service.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/nlq/question_embedding.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/oag/service.h"
#include "products/ostrel/ontology/service.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/tools/action_validator.h"
#include "products/ostrel/tools/builtin.h"
#include "products/ostrel/tools/pipeline.h"
#include "products/ostrel/security/pii_guard.h"
#include "products/ostrel/security/masking.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/adapters.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/server/token.h"
#include "products/ostrel/agent/service.h"
#include "products/ostrel/orchestration/orchestration.h"
#include "products/ostrel/workflow/service.h"

namespace vantri::ostrel::server {

namespace {

using namespace std::chrono_literals;

// The six routes upserted at every start; the model alias is the task type.
std::vector<model::LlmRoute> defaultLLMRoutes() {
  const std::pair<const char*, const char*> rows[] = {
      {"nlq", "自然语言查询（默认链）"},
      {"text2sql", "Text2SQL 生成（默认链）"},
      {"analysis", "数据分析/解读（默认链）"},
      {"entity_extract", "知识文档实体/关系抽取（B2-1）"},
      {"decision_answer", "决策证据链 5 步答案生成（B2-2）"},
      {"schema_annotation", "元数据语义标注/关系推断（B2-4）"},
  };
  std::vector<model::LlmRoute> routes;
  for (const auto& [task, description] : rows) {
    model::LlmRoute r;
    r.TaskType = task;
    r.ModelAlias = task;
    r.CostLimitCents = 0;
    r.Enabled = true;
    r.Description = description;
    routes.push_back(std::move(r));
  }
  return routes;
}

// Upserts the default routes; the upsert keeps a stored route's enabled
// flag, so a default route switched off is switched on again.
Status seedDefaultRoutes(const ctx::Context& c, repository::LlmGatewayRepository& repo,
                         std::vector<model::LlmRoute>& routes) {
  // Has to come first: the loop looks routes up by r.ID, which defaultLLMRoutes leaves unset and
  // the seeding fills in through the reference.
  VT_CHECK(repo.SeedDefaultRoutes(c, routes));
  for (const auto& r : routes) {
    VT_TRY(auto stored, repo.GetRouteByID(c, r.ID));
    // A route that is already on isn't written again. The first error ends the loop and leaves the
    // remaining routes as stored; NewServer logs it and starts anyway.
    if (stored.Enabled) continue;
    stored.Enabled = true;
    VT_CHECK(repo.UpdateRoute(c, stored));
  }
  return {};
}

// The knowledge service's document tree as the chunk reader of extraction.
class treeChunkReader final : public entityextract::ChunkReader {
 public:
  explicit treeChunkReader(std::shared_ptr<knowledge::TreeService> tree) : tree_(std::move(tree)) {}
  Result<std::vector<knowledge::DocNode>> ListChunkNodes(const ctx::Context& c, uint64_t doc_id) override {
    return tree_->ListChunkNodes(c, doc_id);
  }

 private:
  // Shared ownership, so the tree lives as long as the extraction service that reads through it.
  std::shared_ptr<knowledge::TreeService> tree_;
};

// The audit service as the event recorder of a domain package (schema
// inference runs, evidence-answer steps).
template <class Recorder>
class auditRecorder final : public Recorder {
 public:
  explicit auditRecorder(std::shared_ptr<audit::AuditService> audit) : audit_(std::move(audit)) {}
  // One template serves schemaai::AuditRecorder and decision::AuditRecorder because both declare
  // this same signature; if one of them changes, override turns the mismatch into a compile error.
  Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    return audit_->LogEventRef(c, user_id, event_type, ref_type, ref_id, step_type, details, result);
  }

 private:
  std::shared_ptr<audit::AuditService> audit_;
};

}  // namespace

// Builds one client per product that has a base URL, keyed by the product's word. A product
// without a URL has no entry, so callers look the key up first, as logAPIClients does. token_fn is
// copied into the clients next to the fixed token and may be called long after this function
// returns, so what it captures must live that long.
std::map<std::string, std::shared_ptr<automation::apiclient::Client>> buildAPIClients(
    const config::Config& cfg, std::function<std::string()> token_fn) {
  using automation::apiclient::NewClient;
  using automation::apiclient::WithServiceToken;
  using automation::apiclient::WithServiceTokenFunc;
  auto trimmed = [](const std::string& s) { return std::string(text::TrimUnicodeSpace(s)); };
  // Zero and negative settings mean 15 seconds: 2500 gives 2.5 seconds, 0 gives 15.
  auto timeout = [](int64_t ms) { return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(15s); };
  std::map<std::string, std::shared_ptr<automation::apiclient::Client>> out;
  // The table points into cfg, so nothing is copied and a new product of this kind needs just a
  // row here.
  const std::pair<const char*, const config::ServiceLinkConfig*> links[] = {
      {"dorvane", &cfg.Dorvane}, {"brennic", &cfg.BrennicAPI}, {"ostrel", &cfg.Ostrel}};
  for (const auto& [word, link] : links) {
    if (link->BaseURL.empty()) continue;
    out[word] = NewClient(link->BaseURL, timeout(link->TimeoutMS),
                          {WithServiceToken(trimmed(link->ServiceToken)), WithServiceTokenFunc(token_fn)});
  }
  // The OAG address wins over the general one, and blanks count as empty.
  std::string caldrin = trimmed(cfg.Caldrin.OAG.BaseURL);
  if (caldrin.empty()) caldrin = trimmed(cfg.Caldrin.BaseURL);
  if (!caldrin.empty()) {
    // Chosen apart from the address: with OAG.BaseURL empty and OAG.ServiceToken set, the client
    // gets the general address and the OAG token.
    std::string token = trimmed(cfg.Caldrin.OAG.ServiceToken);
    if (token.empty()) token = trimmed(cfg.Caldrin.ActionValidatorToken);
    out["caldrin"] = NewClient(caldrin, 15s, {WithServiceToken(token), WithServiceTokenFunc(token_fn)});
  }
  return out;
}

void logAPIClients(const log::Logger& logger, const config::Config& cfg,
                   const std::map<std::string, std::shared_ptr<automation::apiclient::Client>>& clients) {
  // Reads caldrin's address from the built client, because it may come from either of two
  // settings; a missing client gives an empty string. The other three addresses have one source
  // and are logged straight from the configuration.
  auto base = [&](const char* word) { return clients.contains(word) ? clients.at(word)->BaseURL() : std::string(); };
  logger.Info("通用 API 客户端装配", {{"caldrin_base_url", base("caldrin")},
                                       {"dorvane_base_url", cfg.Dorvane.BaseURL},
                                       {"brennic_base_url", cfg.BrennicAPI.BaseURL},
                                       {"ostrel_base_url", cfg.Ostrel.BaseURL}});
  if (!clients.contains("caldrin"))
    logger.Warn("caldrin API client 未创建（caldrin base_url 为空），call_caldrin_api 将返回 CLIENT_UNAVAILABLE");
  // The map is ordered, so the list comes out alphabetically whatever the order of assembly.
  std::vector<std::string> products;
  for (const auto& [word, _] : clients) products.push_back(word);
  logger.Info("通用API客户端已装配产品", {{"products", text::FormatList(products)}});
}

// Stops what starts work before what carries it out. Recovery ends first, so no closing pass runs
// during the teardown; then the bot, the configuration reload, change capture and the workflow
// timers; then the scheduler and the task manager. The null checks let it run on a Server that has
// just some of its services.
void Server::Stop() {
  if (process) process->StopRecovery();
  stopFeishuBot();
  if (hotReload) hotReload->Stop();
  if (cdcDetector) cdcDetector->Stop();
  if (workflowService) workflowService->StopCron();
  // The scheduler, the task manager and the audit writers get five seconds each, counted from
  // their own step, so the three waits can add up to fifteen.
  if (scheduler) scheduler->Stop(ctx::Background().WithTimeout(5s));
  if (taskMgr) taskMgr->Stop(ctx::Background().WithTimeout(5s));
  // Leaves once the work has been stopped. Other instances close the runs of a process that is
  // gone, so leaving earlier could have them close runs still under way here.
  if (process) process->Leave();
  // Last: the events of the steps above still reach the audit table.
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    // Stop belongs to the concrete audit service, hence the cast above; a null or different
    // implementation skips this step. A queue that doesn't drain in time is logged and the
    // shutdown goes on.
    if (auto st = writers->Stop(ctx::Background().WithTimeout(5s)); !st)
      logger.Warn("audit writers stopped before the queue was empty", {{"error", ErrorText(st.error())}});
  }
}

// Builds the two access services and the user state cache over one set of repositories, so token
// checks and role management work on the same stored users and roles. NewServer and the router
// tests both call it. audit reaches the role service alone and may be null, as in those tests;
// settings and cfg are moved into the security service.
accessServices buildAccessServices(const db::Database& db, std::shared_ptr<config::Config> cfg,
                                   const log::Logger& logger,
                                   std::shared_ptr<repository::SettingRepository> settings,
                                   std::shared_ptr<audit::AuditService> audit) {
  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto user_roles = repository::NewUserRoleRepository(db);
  auto role_permissions = repository::NewRolePermissionRepository(db);
  auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto role_rls_policies = repository::NewRoleRLSPolicyRepository(db);
  accessServices out;
  // With the column-level stores, as the data platform builds it: column
  // policies apply to questions as they do to object queries.
  out.security = auth::NewSecurityServiceWithAccessControl(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
      auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
      auth::FromPlatform(std::move(settings)),
      auth::FromPlatform(repository::NewColumnLevelSecurityPolicyRepository(db)),
      auth::FromPlatform(repository::NewRoleCLSPolicyRepository(db)), nullptr, std::move(cfg), logger);
  out.userStates = auth::NewUserStateCache(users, db);
  out.rbac = rbac::NewRBACService(
      users, roles, role_permissions, user_roles, logger, rls_policies, role_rls_policies, std::move(audit),
      {rbac::WithPermissionCatalogSource(repository::NewPermissionCatalogRepository(db)),
       rbac::WithLastAdministratorBindingKept(db)});
  // NewServer binds the security service and the user states to the database right after this; the
  // router tests use them as returned.
  return out;
}

// Assembles the server in dependency order: a service is built after those it takes. A step the
// server can't do without returns an error, such as the outbound list, the data source policy, the
// vector store or the built-in tools. Others log a warning and the start goes on, such as gateway
// sync, change capture, audit archiving and the bot. Runners and timed jobs must be registered
// before the scheduler starts, and recovery steps before StartRecovery.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db,
                                          NewServerOptions options) {
  if (!cfg) return Fail(NewError("config is nil"));
  // Set before the gateway, the embeddings and the product clients are built; a list that is
  // refused ends the start.
  if (auto allowed = http::SetOutboundAllow(cfg->HTTP.OutboundAllow); !allowed) return Fail(allowed.error());
  const ctx::Context bg = ctx::Background();
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = db;
  // This process among the instances of ostrel on the database: recovery
  // (at start and about once a lease after) closes only what a gone process
  // left.
  VT_TRY(s->process, instance::Join(bg, db, "ostrel", logger));
  // Second factors, the model gateway, sample masking and workflows all take this key or one
  // derived from it, so another SecretKey changes the key for all four at once. Settings use it
  // too, unless the caller passes a key of its own.
  const auto master_key = crypto::DeriveMasterKey(cfg->Security.SecretKey);
  s->settingsKey = options.settings_key.empty() ? master_key : options.settings_key;

  // Audit and settings.
  s->auditService = audit::NewAuditServiceForProduct(db, logger, 4, "ostrel", "");
  s->settingRepo = repository::NewSettingRepository(db);

  // Security, access control, login.
  auto access = buildAccessServices(db, cfg, logger, s->settingRepo, s->auditService);
  s->securityService = std::move(access.security);
  s->rbacService = std::move(access.rbac);
  s->userStates = std::move(access.userStates);
  // Done while nothing but these two services exists to use them: the login service is built over
  // securityService just below, and a failed binding ends the start.
  if (auto bound = auth::BindInstance(bg, db, *s->securityService, *s->userStates); !bound)
    return Fail(Wrap("database instance: ", bound.error()));
  s->mfaService = auth::NewMFAService(db, logger, master_key);
  s->authService = auth::NewAuthService(logger, s->securityService, repository::NewUserRepository(db),
                                        auth::RoleLookupOf(s->rbacService), s->auditService, s->mfaService,
                                        {.lockout_period = auth::LockoutPeriod(*cfg)});

  // LLM gateway.
  s->llmMasterKey = master_key;
  s->llmGateway = llm::NewGatewayFromConfig(
      *cfg, {.Logger = logger, .Recorder = llm::NewDBUsageRecorder(db, logger), .DB = db, .MasterKey = s->llmMasterKey});
  // First of two reads: it picks up what administrators stored. If it fails, the gateway keeps the
  // configuration's values.
  if (auto st = s->llmGateway->SyncFromDB(bg, db); !st)
    logger.Warn("llm gateway: sync from DB failed, use config defaults", {{"error", ErrorText(st.error())}});
  s->llmRepo = repository::NewLlmGatewayRepository(db);
  auto routes = defaultLLMRoutes();
  if (auto st = seedDefaultRoutes(bg, *s->llmRepo, routes); !st)
    logger.Warn("llm gateway: seed default routes failed", {{"error", ErrorText(st.error())}});
  // The second read brings routes that seeding has just added or switched back on into the running
  // gateway; without it they would wait for a later sync.
  if (auto st = s->llmGateway->SyncFromDB(bg, db); !st)
    logger.Warn("llm gateway: re-sync after seed failed", {{"error", ErrorText(st.error())}});

  // Guarded model access: personal data replaced before a prompt leaves.
  s->guardedLLM = ostrel::security::NewPIIGuardLLM(
      s->llmGateway,
      [sec = s->securityService](const ctx::Context& c, const std::string& text) -> Result<std::string> {
        // An error here goes back to the wrapper in place of any text, so a failed clean-up never
        // passes the original text on as its result.
        VT_TRY(auto clean, sec->SanitizePII(c, text));
        return std::move(clean.Text);
      },
      logger);

  // Data sources and the metadata catalogue: never the platform database,
  // SQLite files only under the configured folders.
  auto targets = datasource::PlatformTargetPolicy(bg, db, *cfg);
  // The policy is used three times: in the connector cache, in the data source service and in the
  // connection function of change capture and schema inference. A new way of opening a data source
  // needs it as well.
  if (!targets) return Fail(Wrap("data source policy: ", targets.error()));
  datasource::ConnectorCacheService::Options cache_options;
  cache_options.logger = logger;
  cache_options.factory = datasource::GuardedFactory(*targets, {});
  s->connectorCache =
      std::make_shared<datasource::ConnectorCacheService>(db, datasource::kDefaultCacheExpiry, cache_options);
  auto data_sources = datasource::NewDataSourceServiceWithCache(db, s->auditService, cfg, s->connectorCache);
  // Set before other services receive the data source service, so none of them can use it without
  // the policy.
  data_sources->SetTargetPolicy(*targets);
  s->dataSourceSvc = data_sources;
  // Kept in a local as well, because its sample guard needs securitySvc, which is built further
  // down.
  auto metadata = datasource::NewMetadataGenerationService(
      db, std::make_shared<gatewayTextGeneration>(s->llmGateway), s->dataSourceSvc, cfg, s->connectorCache);
  s->metadataSvc = metadata;
  s->catalog = datasource::NewDataCatalogService(db);
  // Worked out once and handed to evidence answers, tools and workflows, so that they fall back to
  // the same source.
  s->defaultDataSourceName = resolveDefaultDataSourceName(*cfg, logger);

  // Vector store and embeddings.
  auto store = vector::NewVectorStore(&logger, cfg->VectorStore);
  if (!store) return Fail(Wrap("init vector store: ", store.error()));
  s->vectorStore = *store;
  // Within a question (nlq::QuestionEmbedding::Attach) a text list is
  // embedded once for all of its retrieval channels.
  s->embedding = std::make_shared<nlq::QuestionEmbedding>(llm::NewDashScopeEmbedding(llm::DashScopeEmbeddingOptions{
      .base_url = cfg->LLM.APIKeys.DashScopeBaseURL,
      .api_key = cfg->LLM.APIKeys.DashScope,
      .model = llm::EmbeddingModelFromSettings(cfg->VectorStore.RAGEmbeddingModel, cfg->LLM.Models.DashScopeEmbedding),
      .logger = logger}));
  if (!s->embedding->Available())
    logger.Warn("未配置嵌入模型（DashScope API Key 为空）：知识检索使用本地确定性替代向量，语义召回退化为近似字面匹配",
                {{"model", llm::EmbeddingModelFromSettings(cfg->VectorStore.RAGEmbeddingModel,
                                                            cfg->LLM.Models.DashScopeEmbedding)}});
  s->knowledgeService = knowledge::NewService(db, s->vectorStore, s->embedding, logger);

  // Ontology and security settings.
  s->ontologyService = ontology::NewService(db, logger);
  s->securitySvc = ostrel::security::NewService(db, s->auditService, s->settingRepo, logger, "ostrel_audit_log");
  // Masking gets a subkey derived for its own purpose, so its hashes aren't made with the master
  // key itself.
  metadata->SetSampleGuard(newSampleGuard(s->securitySvc, s->securityService,
                                         crypto::DeriveSubkey(master_key, ostrel::security::kMaskHashKeyPurpose)));

  // Service token and the data platform's ontology API.
  s->tokenProvider = std::make_shared<serviceTokenProvider>(cfg);
  // The lambda shares the provider and asks it at the time of use, so a token renewed later is
  // picked up without building the client again. The service and its client come out of the same
  // wiring.
  auto oag_wiring = buildOAGServiceFromConfig(cfg.get(), logger, [p = s->tokenProvider] { return p->Token(); });
  s->oagService = std::move(oag_wiring.service);
  s->oagClient = std::move(oag_wiring.client);

  // Query execution, charts, retrieval, SQL generation and the
  // question-to-SQL orchestrator with its memory, over the ontology
  // contexts, masking and guardrail built above.
  s->buildQuestionAnswering();

  // Metrics, health.
  s->promRegistry = monitoring::NewPrometheusRegistry(db, logger);
  s->healthChecker = monitoring::NewChecker(logger);
  registerHealthChecks(*s->healthChecker, db, s->vectorStore, s->llmGateway);
  s->monitoringService = monitoring::NewService(db, logger);
  s->feedbackService = feedback::NewService(db, logger);

  // Mail.
  mailer::Config mail{.Enabled = cfg->Email.Enabled,
                      .Server = cfg->Email.Server,
                      .Port = cfg->Email.Port,
                      .Username = cfg->Email.Username,
                      .Password = cfg->Email.Password,
                      .From = cfg->Email.From,
                      .FromName = cfg->Email.FromName,
                      .StartTLS = cfg->Email.StartTLS,
                      .SSL = cfg->Email.SSL};
  s->mailer = mailer::New(&mail, logger);

  // Scheduler and background tasks.
  s->scheduler = scheduler::New(db, "ostrel", logger);
  s->scheduler->SetRegistry(s->process);
  s->taskMgr = task::NewManager(db, "ostrel", logger, 5);
  s->taskMgr->SetRegistry(s->process);
  // Runners and notification callbacks keep this raw pointer. It stays good when the unique_ptr is
  // moved, because the Server itself doesn't move, but the callbacks must not run after the Server
  // is destroyed.
  Server* self = s.get();
  s->taskMgr->RegisterRunner("import_metadata",
                             [self](const ctx::Context& c, const task::Task& t, const task::ReportFunc& report) {
                               return self->runImportMetadataTask(c, t, report);
                             });
  // Memory is optional: without it there is no cleanup job. The callback shares ownership, so the
  // memory can't vanish during a run.
  if (s->conversationMemory) {
    auto memory = s->conversationMemory;
    // The spec means 04:00 every day. A failed registration is logged and costs the cleanup, not
    // the start.
    auto st = s->scheduler->Register("ostrel:memory-cleanup", "0 4 * * *",
                                     [memory](const ctx::Context& c, const std::string&) -> Status {
                                       VT_CHECK(memory->Cleanup(c, 30));
                                       return {};
                                     });
    if (!st) {
      logger.Warn("会话记忆清理调度注册失败", {{"error", ErrorText(st.error())}});
    } else {
      logger.Info("会话记忆清理调度已注册", {{"job", "ostrel:memory-cleanup"}, {"spec", "0 4 * * *"}});
    }
  }
  // Entity extraction: its runner is known before the queue is restored,
  // so a restored extraction runs.
  {
    std::vector<entityextract::Option> options{entityextract::WithTaskManager(s->taskMgr)};
    // The chunk reader is added when the knowledge service also offers the document tree; with
    // another implementation the cast gives null and extraction is built without it.
    if (auto tree = std::dynamic_pointer_cast<knowledge::TreeService>(s->knowledgeService))
      options.push_back(entityextract::WithChunkReader(std::make_shared<treeChunkReader>(tree)));
    s->entityService = entityextract::NewService(db, s->guardedLLM, logger, std::move(options));
    // The process id marks the runs this instance creates. Recovery compares that owner with the
    // processes that are gone, so it must be set before a run can start.
    s->entityService->SetOwner(s->process->ID());
    s->taskMgr->RegisterRunner(entityextract::kTaskType, s->entityService->TaskRunner());
    if (!nlq::AttachEntityStore(s->ragService, s->entityService))
      logger.Warn("RAG 实体通道注入失败（ragService 非 multi 实现或抽取服务为 nil）");
  }
  // Evaluation: its runner is known before the queue is restored; runs a
  // stopped process left "running" are closed before any run of this one.
  if (s->text2sqlService && s->queryExecutor) {
    // Built when both SQL generation and query execution exist. Otherwise the member stays null
    // and its routes are not registered, which the route test checks with /api/v1/evaluation/runs.
    s->evaluationService =
        evaluation::NewService(db, s->text2sqlService, s->queryExecutor, s->catalog, logger);
    s->evaluationService->SetOwner(s->process->ID());
    s->taskMgr->RegisterRunner(evaluation::kTaskType,
                               [self](const ctx::Context& c, const task::Task& t, const task::ReportFunc& report) {
                                 return self->runEvaluationTask(c, t, report);
                               });
    (void)s->process->AddRecovery(
        bg, "evaluation runs",
        [svc = s->evaluationService, logger](const ctx::Context& c, const instance::Registry& r) -> Status {
          // Names the owner and creation columns and gets back the owners that are gone, so runs
          // of an instance still alive are left alone. The other recovery steps that call
          // GoneOwners work the same way.
          VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
          VT_TRY(auto closed, svc->CloseInterruptedRuns(c, gone));
          // Logged when something was closed; the step also runs in the periodic passes, which
          // would otherwise fill the log with zeros.
          if (closed > 0) logger.Info("重启中断的评测运行已标记失败", {{"runs", closed}});
          return {};
        });
  }
  (void)s->process->AddRecovery(bg, "tasks", task::RecoveryOf(s->taskMgr));
  (void)s->process->AddRecovery(
      bg, "extraction runs",
      [svc = s->entityService, tasks = std::weak_ptr(s->taskMgr), logger](const ctx::Context& c,
                                                                        const instance::Registry& r) -> Status {
        // Held weakly because the task manager was itself given the process registry above: a
        // strong pointer stored in that registry could keep both alive in a circle. A manager that
        // is gone means there is nothing to close, which counts as success.
        auto manager = tasks.lock();
        if (!manager) return {};
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
        VT_TRY(auto closed, svc->CloseInterruptedRuns(c, manager.get(), gone));
        if (closed > 0) logger.Info("重启中断的抽取运行已标记失败", {{"runs", closed}});
        return {};
      });
  // Started after the task runners for imports, extraction and evaluation are known and the
  // cleanup job is registered, so the first tick finds them.
  s->scheduler->Start();

  // Change capture.
  auto connect = newDataSourceConnection(s->dataSourceSvc, db, s->llmMasterKey, datasource::GuardedFactory(*targets, {}));
  auto bus = std::make_shared<cdc::EventBus>(db, logger);
  // The detector's callback receives no context, so connections opened for it use the background
  // context and carry no deadline from a caller.
  s->cdcDetector = std::make_shared<cdc::Detector>(
      db, bus, [connect](const std::string& id) { return connect(ctx::Background(), id); },
      cdc::NewSchedulerCompat(s->scheduler), logger);
  if (auto st = s->cdcDetector->Start(bg); !st)
    logger.Warn("CDC 检测器启动失败（忽略，可手动 Poll）", {{"error", ErrorText(st.error())}});

  // Notifications.
  s->notifyHub = notify::NewHub(logger);
  // The mail channel works over the mailer built above, whereas the Feishu channel below calls
  // back into the Server through self.
  s->notifyHub->Register(notify::NewEmailChannel(s->mailer, {}, logger));
  s->notifyHub->Register(std::make_shared<feishuNotifyChannel>(
      [self](const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
             const std::string& body) { return self->notifyViaFeishu(c, to, subject, body); }));

  // Audit archiving.
  s->auditArchiveJob = std::make_shared<audit::ArchiveJob>();
  // The job's fields are plain members and Start works with what they hold, so they are filled in
  // before it is called.
  s->auditArchiveJob->auditAdmin = s->auditService;
  s->auditArchiveJob->sched = audit::RegisterWith(s->scheduler);
  s->auditArchiveJob->logger = logger;
  s->auditArchiveJob->settingRepo = repository::NewSettingRepository(db);
  if (auto st = s->auditArchiveJob->Start(bg); !st)
    logger.Warn("审计归档任务启动失败（忽略，可经 PUT /audit/archive-config 重试）", {{"error", ErrorText(st.error())}});

  // Schema inference over the catalogue, sampling through a connector of its own per run.
  s->schemaaiSvc = schemaai::NewSchemaAIService(
      db, nullptr, s->guardedLLM,
      [connect](const ctx::Context& c, const std::string& id) { return connect(c, id); }, s->taskMgr, logger);
  // Wraps the shared audit service in the recorder type that schema inference expects; evidence
  // answers get theirs from the same template.
  s->schemaaiSvc->SetAudit(std::make_shared<auditRecorder<schemaai::AuditRecorder>>(s->auditService));

  // Evidence answers: retrieval, extracted entities and a query run as the
  // asking user, the guarded model, one audit event per step.
  std::shared_ptr<decision::NLQRunner> decision_nlq;
  // The cast gives null both for a missing orchestrator and for one that can't run a question on a
  // given data source. Evidence answers then work without the query channel and mark it as
  // skipped.
  if (auto forced = std::dynamic_pointer_cast<nlq::nlqForcedDataSourceRunner>(s->orchestrator)) {
    decision_nlq = newDecisionNLQAdapter(forced, logger);
  } else {
    logger.Warn("决策结构化 NLQ 通道接线失败：orchestrator 未提供 HandleQueryOnDataSource，通道按未注入降级为 skipped");
  }
  // The constructor is told not to close interrupted answers, because the recovery step below does
  // so by owner; closing them here could hit answers another live instance is still working on. A
  // missing retrieval service is passed on as null.
  s->decisionService = decision::NewDecisionService(db, s->ragService ? newDecisionRetriever(s->ragService) : nullptr,
                                                    decision::NewTableEntityLookup(db, logger), decision_nlq,
                                                    s->guardedLLM, logger, /*close_interrupted=*/false);
  s->decisionService->SetOwner(s->process->ID());
  // Answers a gone process left under way: now and at every recovery pass.
  (void)s->process->AddRecovery(bg, "decision answers",
                                [svc = std::weak_ptr(s->decisionService)](const ctx::Context& c,
                                                                         const instance::Registry& r) -> Status {
                                  auto decisions = svc.lock();
                                  if (!decisions) return {};
                                  VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
                                  VT_CHECK(decisions->FailInterrupted(c, gone));
                                  return {};
                                });
  s->decisionService->SetAudit(std::make_shared<auditRecorder<decision::AuditRecorder>>(s->auditService));
  // The same name the tools and the workflows receive, so an answer without an explicit source
  // queries the one they would.
  s->decisionService->SetDefaultDataSource(s->defaultDataSourceName);

  // Tools: the five built-in ones over the services above, with the flags
  // administrators stored; one pipeline for every run.
  s->actionRefValidator =
      tools::BuildActionRefValidatorFromConfig(cfg.get(), logger, caldrinServiceTokenFunc(cfg, s->tokenProvider));
  // Filled by RegisterBuiltins before the executor is built on it, so agent steps find the
  // built-in tools from the first run. A failed registration ends the start.
  s->toolRegistry = tools::NewToolRegistry();
  if (auto st = tools::RegisterBuiltins({.DB = db,
                                    .ConnectorCache = s->connectorCache,
                                    .Catalog = s->catalog,
                                    .DataSourceSvc = s->dataSourceSvc,
                                    .Security = s->securityService,
                                    .Audit = s->auditService,
                                    .LLM = s->guardedLLM,
                                    .DefaultDataSourceName = s->defaultDataSourceName,
                                    .ActionRefValidator = s->actionRefValidator,
                                    .OAGClient = s->oagClient,
                                    .Logger = logger,
                                    .UserStates = s->userStates,
                                    .Masker = s->resultMasker,
                                    .QueryOptions = questionExecutorOptions(cfg.get())},
                                   *s->toolRegistry);
      !st)
    return Fail(st.error());
  // Shared by whatever runs tools from here on: permission checks and audit entries are wired in
  // at this one point.
  s->toolExecutor = tools::NewExecutor(s->toolRegistry, s->securityService, s->auditService, logger);
  // Agent tasks run their steps through that pipeline; tasks a stopped
  // process left running are closed first.
  s->ruleAgent = agent::NewRuleAgent(s->toolExecutor, logger);
  s->agentService = agent::NewService(db, s->ruleAgent, s->auditService, logger);
  // Set before the recovery step is added, so that tasks created by this process carry its id and
  // are told apart from those of a gone one.
  s->agentService->SetOwner(s->process->ID());
  (void)s->process->AddRecovery(bg, "agent tasks",
                                [svc = s->agentService](const ctx::Context& c, const instance::Registry& r) -> Status {
                                  VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
                                  VT_CHECK(svc->CloseInterruptedTasks(c, gone));
                                  return {};
                                });
  // Workflows, over the services above; runs a stopped process left open
  // are closed before anything runs.
  {
    // Collects services that already exist, so this block has to stay below the question
    // answering, tool and token sections.
    workflow::Deps deps;
    deps.DB = db;
    deps.Logger = logger;
    deps.LLM = s->guardedLLM;
    deps.ConnectorCache = s->connectorCache;
    // query_data's executor: the user's row policies always apply.
    deps.Executor = nlq::NewQueryDataExecutor(s->connectorCache, s->securityService, s->userStates, s->resultMasker,
                                              logger, questionExecutorOptions(cfg.get()));
    deps.Security = s->securityService;
    deps.Catalog = s->catalog;
    deps.DataSourceSvc = s->dataSourceSvc;
    deps.Orchestrator = s->orchestrator;
    deps.Audit = s->auditService;
    deps.FeishuNotify = [self](const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                               const std::string& body) { return self->notifyViaFeishu(c, to, subject, body); };
    deps.EmailNotify = [self](const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                              const std::string& body, const std::map<std::string, std::string>& metadata) {
      return self->notifyViaEmail(c, to, subject, body, metadata);
    };
    deps.DefaultDataSourceName = s->defaultDataSourceName;
    deps.OAGClient = s->oagClient;
    deps.CaldrinBaseURL = caldrinBaseURLForEvents(cfg.get());
    deps.CaldrinServiceTokenFunc = caldrinServiceTokenFunc(cfg, s->tokenProvider);
    // Taken from the configuration as it stands, in milliseconds, with no default applied here.
    deps.EventPollInterval = std::chrono::milliseconds(cfg->Caldrin.EventPollIntervalMs);
    // deps is copied, not moved: the same call also reads deps.CaldrinServiceTokenFunc, and C++
    // doesn't fix the order in which arguments are evaluated, so a move could leave that function
    // empty.
    s->workflowService = workflow::NewService(
        db, deps, {.master_key = master_key, .service_token = deps.CaldrinServiceTokenFunc, .process = s->process});
    s->workflowService->SetOwner(s->process->ID());
    (void)s->process->AddRecovery(
        bg, "workflow executions",
        [svc = std::weak_ptr(s->workflowService)](const ctx::Context& c, const instance::Registry& r) -> Status {
          // Weak because the workflow service holds the process through its options, and the
          // process holds this step; a strong pointer would keep both alive for good.
          auto workflows = svc.lock();
          if (!workflows) return {};
          VT_CHECK(workflows->CloseRunsOfGoneProcesses(c, r));
          return {};
        });
    // Timed workflows begin here, after the owner is set and the step that closes leftover runs
    // has been added.
    s->workflowService->StartCron();
  }
  // Orchestration runs through the guarded model, audited; it holds the
  // agent task service.
  s->orchestrationService = orchestration::NewService(db, s->guardedLLM, s->agentService, logger);
  s->orchestrationService->WithAudit(s->auditService);
  // Follows the same order as the services above: build, set the owner, then add the recovery step
  // that relies on it.
  s->orchestrationService->SetOwner(s->process->ID());
  (void)s->process->AddRecovery(
      bg, "orchestration runs",
      [svc = s->orchestrationService](const ctx::Context& c, const instance::Registry& r) -> Status {
        // An error from either call is returned to the recovery pass instead of being swallowed
        // here.
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
        VT_CHECK(svc->CloseInterruptedRuns(c, gone));
        return {};
      });

  // Product API clients and the copilot.
  s->apiClients = buildAPIClients(*cfg, [p = s->tokenProvider] { return p->Token(); });
  logAPIClients(logger, *cfg, s->apiClients);
  // Comes late because it takes the workflow service, the OAG client, the product clients and the
  // role service. It receives its own copy of the product catalogue, and its sanitizer uses the
  // same SanitizePII step as the guarded model, since its chat client comes straight from the
  // gateway.
  s->automationService = automation::NewService(
      db, automation::NewToolChat(s->llmGateway->OpenAICompatibleClientFor("automation")), s->workflowService,
      s->oagClient, s->auditService, logger, "",
      std::map<std::string, automation::catalog::ProductCatalog>(automation::catalog::Registry()), s->apiClients,
      s->rbacService,
      {.owner_tokens = automation::NewOwnerTokenIssuer(db, cfg->Security.SecretKey, s->userStates->Instance()),
       .sanitizer = [sec = s->securityService](const ctx::Context& c, const std::string& text) -> Result<std::string> {
         VT_TRY(auto clean, sec->SanitizePII(c, text));
         return std::move(clean.Text);
       }});

  // Unlike the bot further down, an engine that can't be built ends the start with an error.
  if (auto st = s->buildTandrel(); !st) return Fail(Wrap("装配 Tandrel MCP 引擎失败: ", st.error()));
  // Every step is registered: from now on a live instance closes what a
  // process that died left, without a restart.
  s->process->StartRecovery();

  // Built when the services are in place, because a route such as the evaluation run is registered
  // only if its service exists; a service added below this line would be missing from the table.
  s->router = s->setupRouter();
  s->shutdown = std::make_unique<graceful::Shutdown>();
  // Last: the bot's engine uses the services above.
  if (auto st = s->startFeishuBot(); !st)
    logger.Error("飞书机器人启动失败，服务继续运行（无机器人）", {{"error", ErrorText(st.error())}});
  // The router is ready but nothing listens yet: the caller binds it to an address, as the tests
  // do with http::Server, and calls Stop when done.
  return s;
}

}  // namespace vantri::ostrel::server
