// The caldrin program's composition root: every long-lived service of the
// data platform, built once by NewServer in a fixed order and shared
// read-only by all request and background tasks.
//
//   auto server = server::NewServer(cfg, logger, db);
//   if (!server) ...;                          // "Failed to build server"
//   http::Server http((*server)->Handler(), {.port = 18081});
//   ... wait for a signal or (*server)->ShutdownRequested() ...
//   (*server)->Stop();
//
// Handlers are member functions; each family lives in its own .cpp file
// (auth_handlers, ontology_handlers, link_handlers, action_handlers,
// query_handlers, apikey_handlers, datasource_handlers, shutdown, router);
// the workflow routes are registered by RegisterWorkflowRoutes
// (workflow_handlers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/task/wait.h"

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
class UserStateCache;
struct UserState;
struct Caller;
}  // namespace vantri::auth
namespace vantri::rbac {
class RBACService;
}
namespace vantri::datasource {
class DataSourceService;
class ConnectorCacheService;
class MetadataGenerationService;
}  // namespace vantri::datasource
namespace vantri::audit {
class AuditAdminService;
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
namespace vantri::metrics {
class PrometheusRegistry;
}
namespace vantri::caldrin::apikey {
class Service;
}
namespace vantri::caldrin::ontology {
class OntologyService;
class OntologyRepository;
class FunctionService;
struct OntologyVersion;
struct ObjectSnapshot;
}  // namespace vantri::caldrin::ontology
namespace vantri::caldrin::semantic {
class SemanticQueryService;
class SemanticSearchService;
}  // namespace vantri::caldrin::semantic
namespace vantri::caldrin::writepath {
class Executor;
}
namespace vantri::caldrin::workflow {
class WorkflowService;
class ActionRunner;
}  // namespace vantri::caldrin::workflow
namespace vantri::caldrin::lineage {
class LineageService;
}
namespace vantri::caldrin::dataset {
class DatasetService;
}
namespace vantri::caldrin::quality {
class ProfileService;
}
namespace vantri::caldrin::ml {
class MLService;
}  // namespace vantri::caldrin::ml
namespace vantri::caldrin::sync {
class SyncService;
}
namespace vantri::caldrin::pipeline {
class QualityService;
class PipelineService;
}  // namespace vantri::caldrin::pipeline
namespace vantri::llm {
class Gateway;
}
namespace vantri::caldrin::fusion {
class Service;
}
namespace vantri::caldrin::metric {
class MetricService;
}
namespace vantri::caldrin::query {
class OntologySQLService;
}
namespace vantri::caldrin::coderepo {
class Service;
}
namespace vantri::caldrin::governance {
class markingService;
}
namespace vantri::caldrin::dashboard {
class DashboardService;
}
namespace vantri::caldrin::notebook {
class Service;
}
namespace vantri::caldrin::report {
class Service;
}
namespace vantri::caldrin::stream {
class Service;
}
namespace vantri::caldrin::apps {
class AppService;
}
namespace vantri::caldrin::marketplace {
class Service;
}
namespace vantri::caldrin::mcp {
class Server;
}
namespace vantri::caldrin::nexus {
class Service;
}

namespace vantri::caldrin::server {

// Reading the registered data sources (their list and records).
inline constexpr std::string_view kDataSourceReadPermission = "datasource:read";
// Acknowledging and fixing data-quality issues.
inline constexpr std::string_view kQualityWritePermission = "quality:write";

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
  // Stops change capture, the scheduler (5 s) and the task manager (5 s),
  // each when held, then drains the audit writers.
  void Stop();

  // ---- fields, in construction order; set once by NewServer.
  std::shared_ptr<config::Config> config;
  log::Logger logger;
  db::Database db;
  std::unique_ptr<graceful::Shutdown> shutdown;
  std::shared_ptr<audit::AuditAdminService> auditService;
  std::shared_ptr<auth::SecurityService> securityService;
  std::shared_ptr<auth::AuthService> authService;
  std::shared_ptr<auth::UserStateCache> userStates;
  // API keys: one state per process (keys read, use times to write).
  std::shared_ptr<apikey::Service> apiKeys;
  std::shared_ptr<rbac::RBACService> rbacService;
  std::shared_ptr<datasource::ConnectorCacheService> connectorCache;
  std::shared_ptr<datasource::DataSourceService> dataSourceSvc;
  std::shared_ptr<datasource::MetadataGenerationService> metadataSvc;
  std::shared_ptr<ontology::OntologyRepository> ontologyRepo;
  std::shared_ptr<ontology::OntologyService> ontologySvc;
  std::shared_ptr<ontology::FunctionService> functionSvc;
  std::shared_ptr<semantic::SemanticQueryService> semanticSvc;
  std::shared_ptr<semantic::SemanticSearchService> searchSvc;
  std::shared_ptr<const writepath::Executor> executor;
  std::shared_ptr<workflow::WorkflowService> workflowSvc;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<task::Manager> taskMgr;
  std::shared_ptr<instance::Registry> process;
  std::shared_ptr<cdc::Detector> cdcDetector;
  // The lineage graph behind every recorder; the datasets.
  std::shared_ptr<lineage::LineageService> lineageSvc;
  std::shared_ptr<dataset::DatasetService> datasetSvc;
  // Quality profiles and sync targets over the datasets.
  std::shared_ptr<quality::ProfileService> profileSvc;
  std::shared_ptr<sync::SyncService> syncSvc;
  // The model registry and its predictions.
  std::shared_ptr<ml::MLService> mlSvc;
  // Rule-based data quality and SQL pipelines.
  std::shared_ptr<pipeline::QualityService> qualitySvc;
  std::shared_ptr<pipeline::PipelineService> pipelineSvc;
  // The program's LLM gateway from the configured providers (always built).
  std::shared_ptr<llm::Gateway> caldrinGW;
  // Entity resolution over the ontology's objects.
  std::shared_ptr<fusion::Service> fusionSvc;
  // Metric definitions and queries; the semantic search's metric provider.
  std::shared_ptr<metric::MetricService> metricSvc;
  // Ontology SQL and the code repositories whose macros expand in it.
  std::shared_ptr<query::OntologySQLService> ontSQLSvc;
  std::shared_ptr<coderepo::Service> codeRepo;
  // Markings: the marking routes' service and the object queries' marking
  // check (built before the object query service).
  std::shared_ptr<governance::markingService> markingSvc;
  // Charts and dashboards (their data as the caller's object queries).
  std::shared_ptr<dashboard::DashboardService> dashboardSvc;
  // Notebooks of markdown, ontology SQL and chart cells.
  std::shared_ptr<notebook::Service> notebookSvc;
  // Reports: runs, snapshots, delivery and their cron jobs.
  std::shared_ptr<report::Service> reportSvc;
  // Stream rules on the change-capture bus.
  std::shared_ptr<stream::Service> streamSvc;
  // Low-code applications (built once, also the marketplace's) and the
  // marketplace.
  std::shared_ptr<apps::AppService> appsSvc;
  std::shared_ptr<marketplace::Service> marketplaceSvc;
  // The MCP endpoint; none while caldrin.mcp.enabled is off.
  std::shared_ptr<mcp::Server> mcpSrv;
  // Federated search over the catalogues.
  std::shared_ptr<nexus::Service> nexusSvc;
  // Request counters behind GET "/metrics"; none: no metrics middleware
  // and no such route.
  std::shared_ptr<metrics::PrometheusRegistry> promRegistry;
  std::unique_ptr<http::Router> router;
  // How long the metadata import route waits for its task.
  std::chrono::milliseconds importWait = task::kRequestWait;
  // How long the pipeline run route waits for its task.
  std::chrono::milliseconds pipelineRunWait = task::kRequestWait;

  // ---- route table and middleware (router.cpp)
  std::unique_ptr<http::Router> setupRouter();
  void authMiddleware(http::Context& c);
  // Administrator: the role "admin" of the caller in the database, or in the
  // signed roles of its token; otherwise 403 "需要 admin 权限" is written and
  // false returned.
  bool requireAdmin(http::Context& c);
  // The gate of the administrator group.
  void adminMiddleware(http::Context& c);
  // Changes to an object type (its header, versions, links and actions):
  // administrators, or callers holding "ontology:<name>:write"; otherwise
  // 403 "AUTHZ_ERROR". By id, a missing type answers 404; by version id,
  // the version's object type (a missing version passes: the operation
  // answers it).
  Status authorizeTypeWrite(const ctx::Context& c, const std::string& type_name);
  Status authorizeTypeWrite(const http::Context& c, uint64_t type_id);
  // Administrators, or a signed-in caller holding the permission; otherwise
  // 403 "AUTHZ_ERROR" with `refusal`.
  Status authorizePermission(const ctx::Context& c, const std::string& permission, const std::string& refusal);
  // Moving type `type_id` (0: a new one) from one table to another: the
  // administrator, or the data-source read permission and the read
  // permission of every other type already over the target table (their
  // readers' rules would not hold for it). Unchanged targets pass.
  Status authorizeTableTarget(const ctx::Context& c, uint64_t type_id, uint64_t from_source,
                              const std::string& from_table, uint64_t to_source, const std::string& to_table);
  Status authorizeVersionWrite(const http::Context& c, uint64_t version_id);
  // What a draft does to the markings (the ontology service's draft guard):
  // a draft that changes which properties a marking hides (maps a marked
  // column, or takes a marked property off it) is edited by the
  // administrator or a holder of every such marking, and merged by one
  // after an approval, since its latest submission, of an administrator or
  // of a holder other than its author.
  // A rollback passes it as an edit.
  Status guardDraftMarkings(const ctx::Context& c, const ontology::OntologyVersion& draft, bool merging,
                            const ontology::ObjectSnapshot& main, const ontology::ObjectSnapshot& next);
  // The stored owner of a valid API key; 401 "invalid api key" when the
  // owner is gone or locked, 500 when it cannot be read.
  Result<std::shared_ptr<const auth::UserState>> activeKeyOwner(const ctx::Context& c, const std::string& user_id);

  // ---- sign-in and identity (auth_handlers.cpp)
  void handleLogin(http::Context& c);
  void handleRegister(http::Context& c);
  void handleMe(http::Context& c);

  // ---- object types, versions, documents (ontology_handlers.cpp)
  void handleListObjectTypes(http::Context& c);
  void handleCreateObjectType(http::Context& c);
  void handleGetObjectType(http::Context& c);
  void handleUpdateObjectType(http::Context& c);
  void handleDeleteObjectType(http::Context& c);
  void handleListVersions(http::Context& c);
  void handleCreateDraft(http::Context& c);
  void handleUpdateDraft(http::Context& c);
  void handleSubmitReview(http::Context& c);
  void handleMergeDraft(http::Context& c);
  void handleApproveVersion(http::Context& c);
  void handleRejectVersion(http::Context& c);
  void handleDeleteObjectVersion(http::Context& c);
  void handleRollback(http::Context& c);
  void handleImportObjects(http::Context& c);
  void handleExportObject(http::Context& c);
  void handleExportObjectShacl(http::Context& c);
  void handleExportBatchObjects(http::Context& c);
  void handleExportOWLAll(http::Context& c);
  void handleAnalyzeImpact(http::Context& c);

  // ---- links, actions, interfaces, shared properties, value types, change
  // feed (link_handlers.cpp)
  void handleListAllActions(http::Context& c);
  void handleAddAction(http::Context& c);
  void handleUpdateAction(http::Context& c);
  void handleDeleteAction(http::Context& c);
  void handleActionRunStatus(http::Context& c);
  // ---- action validation and execution (action_handlers.cpp)
  void handleActionValidate(http::Context& c);
  void handleActionExecute(http::Context& c);
  void handleListAllLinks(http::Context& c);
  void handleAddLink(http::Context& c);
  void handleUpdateLink(http::Context& c);
  void handleDeleteLink(http::Context& c);
  void handleListInterfaces(http::Context& c);
  void handleCreateInterface(http::Context& c);
  void handleGetInterface(http::Context& c);
  void handleUpdateInterface(http::Context& c);
  void handleDeleteInterface(http::Context& c);
  void handleGetObjectsByInterface(http::Context& c);
  void handleQueryByInterface(http::Context& c);
  void handleListSharedProperties(http::Context& c);
  void handleCreateSharedProperty(http::Context& c);
  void handleGetSharedProperty(http::Context& c);
  void handleUpdateSharedProperty(http::Context& c);
  void handleDeleteSharedProperty(http::Context& c);
  void handleListValueTypes(http::Context& c);
  void handleNormalizeValueTypes(http::Context& c);
  void handleListChangeEvents(http::Context& c);

  // ---- semantic search and object queries (query_handlers.cpp)
  void handleSemanticSearch(http::Context& c);
  void handleObjectQuery(http::Context& c);
  void handleObjectQueryByAPIName(http::Context& c);

  // ---- API keys (apikey_handlers.cpp)
  void handleVerifyAPIKey(http::Context& c);
  void handleCreateAPIKey(http::Context& c);
  void handleListAPIKeys(http::Context& c);
  void handleRevokeAPIKey(http::Context& c);
  void handleDeleteAPIKey(http::Context& c);

  // ---- data sources (datasource_handlers.cpp)
  void handleListDataSources(http::Context& c);
  void handleCreateDataSource(http::Context& c);
  void handleGetDataSource(http::Context& c);
  void handleUpdateDataSource(http::Context& c);
  void handleDeleteDataSource(http::Context& c);
  void handleTestDataSource(http::Context& c);
  void handleImportMetadata(http::Context& c);

  // ---- administrator shutdown (shutdown.cpp)
  void handleShutdown(http::Context& c);

  // The object type that the path parameter `id` names: a decimal id, or a
  // name with an optional "object-type:" prefix.
  Result<uint64_t> resolveObjectID(http::Context& c);
};

// Builds every service in order, starts the background engines and the
// route table.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db);

// Whether the user is an administrator of the workflows, for the request
// context it is asked in.
using WorkflowAdminChecker = std::function<bool(const ctx::Context& c, const std::string& user_id)>;

// The workflow, task, comment and notification routes on `g`, over the
// service; only the first admin checker is used (none: nobody is an
// administrator). The runner is held for the automatic nodes' side.
void RegisterWorkflowRoutes(http::RouterGroup& g, std::shared_ptr<workflow::WorkflowService> svc,
                            std::shared_ptr<workflow::ActionRunner> runner,
                            std::vector<WorkflowAdminChecker> admin_checks = {});

// ---- request helpers (router.cpp)
// user_id of the request, else "anonymous".
std::string currentUserID(const http::Context& c);
// username of the request, else "".
std::string currentUsername(const http::Context& c);
// roles of the request, else none.
std::vector<std::string> currentRoles(const http::Context& c);
// The caller the authentication middleware admitted; null before it ran
// (also for a request's context handed on to a service).
const auth::Caller* currentCaller(const ctx::Context& c);
// The admitted caller's stored user name, else the request's name: for
// permission checks, where the name "apikey" of a request by API key must
// not reach the roles of a user called so.
std::string permissionUsername(const ctx::Context& c);
// The admitted caller's roles, with "admin" for the program's administrator
// (a caller by API key carries no roles): what the dashboard rules take.
std::vector<std::string> dashboardRoles(const ctx::Context& c);
// Whether user_id is the admitted caller and that caller an administrator.
bool isAdminCaller(const ctx::Context& c, const std::string& user_id);
// Whether the request was admitted by an API key (not a token sign-in).
bool byAPIKey(const http::Context& c);
// The first JSON value of the body; 400 "INVALID_REQUEST" "invalid JSON
// body: ..." on an empty, malformed or oversized body.
Result<Json> decodeJSON(const http::Context& c);
// A QuendelError (itself, not wrapped) with its status and {"code","error"};
// any other error 500 {"code":"INTERNAL_SERVER_ERROR","error": text}.
void errorResponse(http::Context& c, const Error& err);
// 200 {"code":0,"data":data} (or another status).
void okResponse(http::Context& c, Json data, int status = 200);

// The folder of audit archives: app.data_path ("data" when empty) and
// "archives" inside it.
std::string auditArchiveDir(const config::Config& cfg);

// Parsers shared by the handlers; failures are 400 "INVALID_REQUEST".
Result<uint64_t> parseUint(std::string_view text);
Result<uint64_t> parseUintParam(const http::Context& c, std::string_view name);
Result<uint64_t> parseUintQuery(const http::Context& c, std::string_view name);

}  // namespace vantri::caldrin::server
