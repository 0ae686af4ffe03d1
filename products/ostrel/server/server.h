// The ostrel program's composition root: every long-lived service of the AI
// product, built once by NewServer in a fixed order and shared read-only by
// all request and background tasks.
//
//   auto server = server::NewServer(cfg, logger, db, {.settings_key = key});
//   if (!server) ...;                          // "Failed to build server"
//   http::Server http((*server)->Handler(), {.port = 18080});
//   ... wait for a signal or (*server)->ShutdownRequested() ...
//   (*server)->Stop();
//
// Handlers are member functions; each family lives in its own .cpp file
// (auth_handlers, admin_handlers, datasource_handlers, settings_handlers,
// shutdown, router).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/manager.h"
#include "platform/task/wait.h"

namespace vantri::config {
struct Config;
class Watcher;
}  // namespace vantri::config
namespace vantri::http {
class Context;
class Router;
}  // namespace vantri::http
namespace vantri::auth {
class SecurityService;
class AuthService;
class MFAService;
class UserStateCache;
struct Caller;
}  // namespace vantri::auth
namespace vantri::rbac {
class RBACService;
}
namespace vantri::datasource {
class DataSourceService;
class MetadataGenerationService;
class DataCatalogService;
class ConnectorCacheService;
}  // namespace vantri::datasource
namespace vantri::audit {
class AuditService;
class AuditAdminService;
class ArchiveJob;
}  // namespace vantri::audit
namespace vantri::repository {
class SettingRepository;
class LlmGatewayRepository;
}  // namespace vantri::repository
namespace vantri::llm {
class Gateway;
class EmbeddingService;
}  // namespace vantri::llm
namespace vantri::vector {
class VectorStore;
}
namespace vantri::mailer {
class Mailer;
}
namespace vantri::instance {
class Registry;
}
namespace vantri::scheduler {
class Scheduler;
}
namespace vantri::cdc {
class Detector;
}
namespace vantri::notify {
class Hub;
}
namespace vantri::repository {
class NLQQueryLogRepository;
}
namespace vantri::ostrel::nlq {
class QueryExecutorService;
class VisualizationService;
class DSLEngine;
class RAGService;
class Text2SQLService;
class IntentRecognitionService;
class OrchestrationService;
class ConversationMemory;
class ResultMasker;
class OntologyContextService;
class OAGContextService;
class UserInFlightLimiter;
struct ExecutorOptions;
}  // namespace vantri::ostrel::nlq
namespace vantri::ostrel::knowledge {
class KnowledgeService;
}
namespace vantri::ostrel::prompt {
class PromptService;
}
namespace vantri::ostrel::monitoring {
class Checker;
class PrometheusRegistry;
class Service;
}  // namespace vantri::ostrel::monitoring
namespace vantri::ostrel::security {
class PIIGuardLLM;
class Service;
}  // namespace vantri::ostrel::security
namespace vantri::ostrel::ontology {
class Service;
}
namespace vantri::ostrel::oag {
class Client;
class Service;
}  // namespace vantri::ostrel::oag
namespace vantri::ostrel::schemaai {
class Service;
}
namespace vantri::ostrel::tools {
class ToolRegistry;
class Executor;
class ActionRefValidator;
}  // namespace vantri::ostrel::tools
namespace vantri::ostrel::workflow {
class Service;
}
namespace vantri::ostrel::agent {
class Agent;
class Service;
}  // namespace vantri::ostrel::agent
namespace vantri::ostrel::entityextract {
class Service;
}
namespace vantri::ostrel::decision {
class DecisionService;
}
namespace vantri::ostrel::automation {
class Service;
}
namespace vantri::ostrel::automation::apiclient {
class Client;
}
namespace vantri::ostrel::evaluation {
class Service;
}
namespace vantri::ostrel::orchestration {
class Service;
}
namespace vantri::ostrel::tandrel {
class Engine;
}
namespace vantri::ostrel::feedback {
class Service;
}
namespace vantri::ostrel::feishu {
class Engine;
namespace core {
class Platform;
}
}  // namespace vantri::ostrel::feishu

namespace vantri::security {}

namespace vantri::ostrel::server {

// In the server, security:: is the platform's package; ostrel's own is
// ostrel::security.
namespace security = ::vantri::security;

class serviceTokenProvider;

// The chat-bot engine as the server's handlers and notifiers use it. The
// server holds none until a bot runs.
class FeishuEngine {
 public:
  virtual ~FeishuEngine() = default;
  // {"enabled","configured","app_id","uptime_seconds"}.
  virtual Json EngineStatus() const = 0;
  virtual vantri::Status PushToChat(const ctx::Context& c, const std::string& chat_id, const std::string& text) = 0;
  virtual vantri::Status PushToUser(const ctx::Context& c, const std::string& open_id, const std::string& text) = 0;
  virtual vantri::Status Stop() = 0;
};

// The engine and platform of a started bot as the server uses them.
std::shared_ptr<FeishuEngine> newFeishuBot(std::shared_ptr<feishu::Engine> engine,
                                           std::shared_ptr<feishu::core::Platform> platform);

// What submitAndWaitTask gives back.
using TaskOutcome = task::TaskOutcome;

// The input guardrail of the chat route: an error refuses the question.
class ChatInputChecker {
 public:
  virtual ~ChatInputChecker() = default;
  virtual vantri::Status CheckChatInput(const ctx::Context& c, const std::string& query) = 0;
};

struct NewServerOptions {
  // See Server::settingsKey; empty: derived from the record's signing key.
  crypto::Bytes settings_key{};
};

class Server {
 public:
  // An empty record; NewServer fills it. Tests fill the fields they need.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- process life cycle
  // The router built by setupRouter.
  http::Router& Handler();
  // Raised once by the administrator shutdown route.
  graceful::Receiver ShutdownRequested() const;
  // Stops the configuration watcher, change capture, the scheduler (5 s)
  // and the task manager (5 s), each when held.
  void Stop();
  // The configuration in force: the watcher's current record when a
  // watcher holds one, else the record the server was built with.
  std::shared_ptr<const config::Config> currentConfig() const;

  // ---- fields, in construction order; set once by NewServer (hotReload by
  // the entry before serving, feishuEngine only by a running bot).
  std::shared_ptr<config::Config> config;
  log::Logger logger;
  db::Database db;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<config::Watcher> hotReload;
  std::shared_ptr<auth::AuthService> authService;
  std::shared_ptr<auth::SecurityService> securityService;
  std::shared_ptr<auth::MFAService> mfaService;
  // The current state of the users that tokens name (every request).
  std::shared_ptr<auth::UserStateCache> userStates;
  std::shared_ptr<datasource::DataSourceService> dataSourceSvc;
  std::shared_ptr<datasource::MetadataGenerationService> metadataSvc;
  std::shared_ptr<datasource::DataCatalogService> catalog;
  std::shared_ptr<audit::AuditAdminService> auditService;
  std::shared_ptr<datasource::ConnectorCacheService> connectorCache;
  std::shared_ptr<rbac::RBACService> rbacService;
  std::shared_ptr<repository::SettingRepository> settingRepo;
  std::shared_ptr<llm::Gateway> llmGateway;
  std::shared_ptr<repository::LlmGatewayRepository> llmRepo;
  // The gateway behind the personal-data guard: what every model-using
  // service is given.
  std::shared_ptr<ostrel::security::PIIGuardLLM> guardedLLM;
  crypto::Bytes llmMasterKey;
  // Encrypts the secret-bearing rows of system_settings: derived from the
  // signing key in force before the stored settings were applied.
  crypto::Bytes settingsKey;
  std::shared_ptr<vector::VectorStore> vectorStore;
  std::shared_ptr<llm::EmbeddingService> embedding;
  std::shared_ptr<knowledge::KnowledgeService> knowledgeService;
  std::string defaultDataSourceName;
  std::shared_ptr<ontology::Service> ontologyService;
  std::shared_ptr<ostrel::security::Service> securitySvc;
  std::shared_ptr<serviceTokenProvider> tokenProvider;
  // Both absent unless caldrin.oag is enabled with an address.
  std::shared_ptr<oag::Client> oagClient;
  std::shared_ptr<oag::Service> oagService;
  std::shared_ptr<monitoring::PrometheusRegistry> promRegistry;
  std::shared_ptr<monitoring::Checker> healthChecker;
  std::shared_ptr<FeishuEngine> feishuEngine;
  std::shared_ptr<mailer::Mailer> mailer;
  std::unique_ptr<graceful::Shutdown> shutdown;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<task::Manager> taskMgr;
  std::shared_ptr<instance::Registry> process;
  std::shared_ptr<cdc::Detector> cdcDetector;
  std::shared_ptr<notify::Hub> notifyHub;
  std::shared_ptr<audit::ArchiveJob> auditArchiveJob;
  // Question answering (each null when it could not be built).
  std::shared_ptr<nlq::QueryExecutorService> queryExecutor;
  std::shared_ptr<nlq::VisualizationService> visualizationSvc;
  std::shared_ptr<nlq::DSLEngine> dslEngine;
  std::shared_ptr<repository::NLQQueryLogRepository> queryLogRepo;
  std::shared_ptr<nlq::RAGService> ragService;
  std::shared_ptr<nlq::Text2SQLService> text2sqlService;
  // The prompt template library; SQL generation reads its text2sql_main.
  std::shared_ptr<prompt::PromptService> promptService;
  std::shared_ptr<nlq::IntentRecognitionService> intentService;
  std::shared_ptr<nlq::OrchestrationService> orchestrator;
  std::shared_ptr<nlq::ConversationMemory> conversationMemory;
  // Questions each user has in flight (app.max_questions_in_flight_per_user).
  std::shared_ptr<nlq::UserInFlightLimiter> questionSlots;
  // Collaborators of question answering that other packages provide,
  // plugged in by buildQuestionAnswering (each null without its service):
  // result masking of sensitive columns, the product's ontology context,
  // the data platform's ontology context and the chat input guardrail.
  std::shared_ptr<nlq::ResultMasker> resultMasker;
  std::shared_ptr<nlq::OntologyContextService> ontologyContext;
  std::shared_ptr<nlq::OAGContextService> oagContext;
  std::shared_ptr<ChatInputChecker> chatGuard;
  std::shared_ptr<schemaai::Service> schemaaiSvc;
  // Tools: the registry (built-in tools registered, stored flags applied),
  // the one execution pipeline and the action-reference check of saves.
  std::shared_ptr<tools::ToolRegistry> toolRegistry;
  std::shared_ptr<tools::Executor> toolExecutor;
  std::shared_ptr<tools::ActionRefValidator> actionRefValidator;
  // Workflows: definitions, runs and their executions.
  std::shared_ptr<workflow::Service> workflowService;
  // Agent tasks: the rule agent over the tool pipeline.
  std::shared_ptr<agent::Agent> ruleAgent;
  std::shared_ptr<agent::Service> agentService;
  // Entity extraction from knowledge documents; also retrieval's entity store.
  std::shared_ptr<entityextract::Service> entityService;
  // Evidence answers (their routes are the package's).
  std::shared_ptr<decision::DecisionService> decisionService;
  // The copilot and its API clients by product word (dorvane, brennic,
  // ostrel, caldrin).
  std::shared_ptr<automation::Service> automationService;
  std::map<std::string, std::shared_ptr<automation::apiclient::Client>> apiClients;
  // Evaluation of question-to-SQL against the stored test cases.
  std::shared_ptr<evaluation::Service> evaluationService;
  // Multi-agent orchestration runs and the agent registry.
  std::shared_ptr<orchestration::Service> orchestrationService;
  // The local tool endpoint; null unless tandrel.enabled (tandrel_wiring.cpp).
  std::shared_ptr<tandrel::Engine> tandrelEngine;
  vantri::Status buildTandrel();
  // Called by the program around its main listener.
  vantri::Status StartTandrelIfEnabled();
  void StopTandrel();
  // The chat bot (feishu_wiring.cpp): started by NewServer when `feishu`
  // is enabled with an app id (a failure is logged, the server runs on;
  // feishuEngine holds it then), stopped by Stop.
  vantri::Status startFeishuBot();
  void stopFeishuBot();
  // Query figures and answer ratings (their routes are the packages').
  std::shared_ptr<monitoring::Service> monitoringService;
  std::shared_ptr<feedback::Service> feedbackService;

  // ---- route table and middleware (router.cpp)
  std::unique_ptr<http::Router> setupRouter();
  void authMiddleware(http::Context& c);
  void adminMiddleware(http::Context& c);
  // The caller a verified token stands for by its user's current state;
  // none when refused. Errors are failures to read the store.
  Result<std::optional<auth::Caller>> tokenCaller(const ctx::Context& c, const std::string& token);

  // ---- login, registration, current user (auth_handlers.cpp)
  void handleLogin(http::Context& c);
  void handleRegister(http::Context& c);
  void assignConfiguredDefaultRole(const ctx::Context& c, const std::string& user_id, const std::string& username);
  void handleMe(http::Context& c);

  // ---- data sources and metadata import (datasource_handlers.cpp)
  void handleListDataSources(http::Context& c);
  void handleCreateDataSource(http::Context& c);
  void handleGetDataSource(http::Context& c);
  void handleUpdateDataSource(http::Context& c);
  void handleDeleteDataSource(http::Context& c);
  void handleTestDataSource(http::Context& c);
  void handleImportMetadata(http::Context& c);
  TaskOutcome submitAndWaitTask(http::Context& c, const std::string& task_type, const std::optional<Json>& payload,
                                task::Runner runner);
  Result<std::optional<Json>> runImportMetadataTask(const ctx::Context& c, const task::Task& t,
                                                    const task::ReportFunc& progress);

  // ---- users, roles, permissions (admin_handlers.cpp)
  void handleListUsers(http::Context& c);
  void handleCreateUser(http::Context& c);
  void handleGetUser(http::Context& c);
  void handleUpdateUser(http::Context& c);
  void handleDeleteUser(http::Context& c);
  void handleGetUserRoles(http::Context& c);
  void handleAssignUserRole(http::Context& c);
  void handleRemoveUserRole(http::Context& c);
  void handleResetPassword(http::Context& c);
  void handleSetUserLock(http::Context& c);
  void handleListRoles(http::Context& c);
  void handleCreateRole(http::Context& c);
  void handleGetRole(http::Context& c);
  void handleUpdateRole(http::Context& c);
  void handleDeleteRole(http::Context& c);
  void handleGetRolePermissions(http::Context& c);
  void handleUpdateRolePermissions(http::Context& c);
  void handleListPermissions(http::Context& c);

  // ---- settings, e-mail, bot (settings_handlers.cpp)
  void handleListSettings(http::Context& c);
  void handleUpsertSetting(http::Context& c);
  void handleGetSetting(http::Context& c);
  void handleDeleteSetting(http::Context& c);
  void handleEmailStatus(http::Context& c);
  void handleEmailTest(http::Context& c);
  void handleFeishuStatus(http::Context& c);
  void handleFeishuPush(http::Context& c);

  // ---- question, audit and scheduler routes (nlq_handlers.cpp)
  void handleChat(http::Context& c);
  void handleAuditLogs(http::Context& c);
  void handleAIDecisionAudit(http::Context& c);
  void handleListSchedulerJobs(http::Context& c);
  void handleListSchedulerRuns(http::Context& c);
  // ---- evaluation run (evaluation_handlers.cpp)
  void handleRunEvaluation(http::Context& c);
  // The runner of "evaluation_run": the statements run as the user who
  // created the task (in the request: its caller).
  Result<std::optional<Json>> runEvaluationTask(const ctx::Context& c, const task::Task& t,
                                                const task::ReportFunc& progress);
  // Builds the question-answering services in their order (retrieval,
  // generation, execution, charts, intent, orchestrator, memory) over the
  // services built before; called by NewServer.
  void buildQuestionAnswering();
  // ---- ontology action proxy to the data platform (oag_handlers.cpp)
  void handleOAGActionValidate(http::Context& c);
  void handleOAGActionExecute(http::Context& c);
  void handleOAGActionRunStatus(http::Context& c);

  // ---- shutdown routes (shutdown.cpp)
  void handleShutdown(http::Context& c);
  void handleShutdownProducts(http::Context& c);

  // ---- notifiers (adapters.cpp)
  vantri::Status notifyViaFeishu(const ctx::Context& c, const std::vector<std::string>& recipients,
                                 const std::string& subject, const std::string& body);
  vantri::Status notifyViaEmail(const ctx::Context& c, const std::vector<std::string>& recipients,
                                const std::string& subject, const std::string& body,
                                const std::map<std::string, std::string>& metadata);
  // The same; the log lines write the subject as `shown_subject`.
  vantri::Status notifyViaEmail(const ctx::Context& c, const std::vector<std::string>& recipients,
                                const std::string& subject, const std::string& body,
                                const std::map<std::string, std::string>& metadata, const std::string& shown_subject);
};

// Builds every service in order, starts the background engines and the
// route table. Fails when the vector store cannot be created.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db,
                                          NewServerOptions options = {});

// The security service and RBAC (with the permission catalogue) over the
// identity tables of db, as NewServer builds them.
struct accessServices {
  std::shared_ptr<auth::SecurityService> security;
  std::shared_ptr<rbac::RBACService> rbac;
  std::shared_ptr<auth::UserStateCache> userStates;
};
accessServices buildAccessServices(const db::Database& db, std::shared_ptr<config::Config> cfg,
                                   const log::Logger& logger,
                                   std::shared_ptr<repository::SettingRepository> settings,
                                   std::shared_ptr<audit::AuditService> audit);

// The copilot's product API clients (dorvane, brennic, ostrel, caldrin)
// from the configuration, each with its static token and token_fn; and
// the start-up lines that list them.
std::map<std::string, std::shared_ptr<automation::apiclient::Client>> buildAPIClients(
    const config::Config& cfg, std::function<std::string()> token_fn);
void logAPIClients(const log::Logger& logger, const config::Config& cfg,
                   const std::map<std::string, std::shared_ptr<automation::apiclient::Client>>& clients);

// ---- request helpers (router.cpp)
// A QuendelError (the coded error itself) with its status and
// {"error","code"}; any other error 500 {"code":"INTERNAL_SERVER_ERROR"}.
void errorResponse(http::Context& c, const Error& err);
// user_id of the request context, else "anonymous".
std::string currentUserID(const http::Context& c);
// The caller the authentication middleware admitted; null before it ran.
const auth::Caller* currentCaller(const http::Context& c);
// The rule of chat for every route that calls the model or reads a data
// source for the caller: a caller who holds no role (and is no
// administrator) is answered 403 and true is returned.
bool refusedWithoutRole(http::Context& c);
// refusedWithoutRole as a route guard: the route does not run.
void roleGuard(http::Context& c);

// The caller's token in an Authorization header: after "Bearer " (any
// letter case), else the whole header, as the sign-in reads it; empty
// for an empty header.
std::string extractBearerToken(std::string_view header);
// The request's context, with the caller's bearer token under the ontology
// client's oag::TokenCtxKey when the Authorization header carries one: the
// data platform then applies that caller's security to calls made for the
// request.
ctx::Context callerTokenContext(const http::Context& c);

// The statement limits of question answering (app.query_*), which
// query_data shares.
nlq::ExecutorOptions questionExecutorOptions(const config::Config* cfg);

// ---- API document (docs.cpp)
Json OpenAPISpec();
void RegisterDocsRoutes(http::Router& router);

}  // namespace vantri::ostrel::server
