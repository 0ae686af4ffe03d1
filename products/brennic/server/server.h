// The brennic program's composition root: every long-lived service of the
// investigation product, built once by NewServer in a fixed order and
// shared read-only by all request and background tasks.
//
//   auto server = server::NewServer(cfg, logger, db);
//   if (!server) ...;                              // "Failed to build brennic server"
//   http::Server http((*server)->Handler(), {.port = 18083});
//   ... wait for a signal or (*server)->ShutdownRequested() ...
//   (*server)->Stop();
//
// Handlers are member functions; each family lives in its own .cpp file
// (auth_handlers, policy_handlers, graph_handlers, analysis_handlers,
// ops_handlers, docs, router).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/graceful/shutdown.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/brennic/envelope/envelope.h"

namespace vantri::http {
class Context;
class Router;
using Handler = std::function<void(Context&)>;
}  // namespace vantri::http
namespace vantri::auth {
class SecurityService;
class AuthService;
class MFAService;
class SessionManager;
class UserStateCache;
struct Caller;
}  // namespace vantri::auth
namespace vantri::rbac {
class RBACService;
}
namespace vantri::audit {
class AuditAdminService;
}
namespace vantri::repository {
class UserRepository;
}
namespace vantri::instance {
class Registry;
}
namespace vantri::startup {
class FileLock;
}
namespace vantri::scheduler {
class Scheduler;
}
namespace vantri::task {
class Manager;
}
namespace vantri::cdc {
class Detector;
}
namespace vantri::brennic::graph {
class GraphStore;
struct GraphNode;
}
namespace vantri::brennic::abac {
class AccessControlService;
}
namespace vantri::brennic::ops {
class OpsService;
}
namespace vantri::brennic::fusion {
class FusionService;
}
namespace vantri::brennic::fusion::mapping {
class GraphMappingService;
}
namespace vantri::brennic::resolution {
class Resolver;
}
namespace vantri::brennic::eventbus {
class Bus;
}
namespace vantri::brennic::timeline {
class TimelineService;
}
namespace vantri::brennic::pattern {
class PatternService;
class Scheduler;
}
namespace vantri::brennic::geo {
class GeoService;
}
namespace vantri::brennic::report {
class ReportService;
}
namespace vantri::brennic::collab {
class CollabService;
class Hub;
class Handler;
}
namespace vantri::brennic::views {
class ViewService;
}
namespace vantri::brennic::search {
class SearchService;
}

namespace vantri::brennic::server {

class Metrics;

// The role permission that opens ingestion batches and fused entities to a
// caller who is not an administrator.
inline constexpr const char* kIngestionReadPermission = "ingestion:read";

// The denial of the write guard, shared by every request.
inline const ierr::QErr ErrABACDenied = ierr::detail::Predefined("ABAC_DENIED", 403, "ABAC 策略禁止该操作");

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
  // Change capture, the scheduler (5 s), the task manager (5 s), the backup
  // schedule, then the audit writers, each when held.
  void Stop();

  // ---- fields, in construction order; set once by NewServer
  std::shared_ptr<config::Config> config;
  log::Logger logger;
  db::Database db;
  std::unique_ptr<http::Router> router;
  std::shared_ptr<auth::AuthService> authService;
  std::shared_ptr<auth::SecurityService> securityService;
  std::shared_ptr<rbac::RBACService> rbacService;
  // The users that tokens name, as stored now (auth::ResolveCaller).
  std::shared_ptr<auth::UserStateCache> userStates;
  std::shared_ptr<audit::AuditAdminService> auditService;
  std::shared_ptr<auth::SessionManager> sessionManager;
  std::shared_ptr<repository::UserRepository> userRepo;
  std::shared_ptr<graph::GraphStore> graphStore;
  std::shared_ptr<abac::AccessControlService> abacSvc;
  std::shared_ptr<ops::OpsService> opsSvc;
  std::optional<Json> seed;  // counts of the demonstration data
  std::unique_ptr<graceful::Shutdown> shutdown;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<task::Manager> taskMgr;
  std::shared_ptr<instance::Registry> process;
  // Held while the file graph store is open.
  std::shared_ptr<startup::FileLock> graphLock;
  std::shared_ptr<cdc::Detector> cdcDetector;
  std::shared_ptr<Metrics> metrics;
  // Ingestion sources, batches and fused entities (fusion_wiring).
  std::shared_ptr<fusion::FusionService> fusionSvc;
  // Graph mappings of the ingestion sources (mapping_wiring).
  std::shared_ptr<fusion::mapping::GraphMappingService> graphMappingSvc;
  // Entity resolution and its review (resolution_wiring).
  std::shared_ptr<resolution::Resolver> resolver;
  // The one event bus of the process (eventbus_wiring); built before the
  // services that publish.
  std::shared_ptr<eventbus::Bus> eventBus;
  // Timeline events and their analyses (timeline_wiring).
  std::shared_ptr<timeline::TimelineService> timelineSvc;
  // Map features, layers and their queries (geo_wiring).
  std::shared_ptr<geo::GeoService> geoSvc;
  // Pattern rules, hits and evaluations, and their scheduler, started after
  // the seeds (pattern_wiring).
  std::shared_ptr<pattern::PatternService> patternSvc;
  std::shared_ptr<pattern::Scheduler> patternScheduler;
  // Intelligence reports, their snapshots and exports (report_wiring).
  std::shared_ptr<report::ReportService> reportSvc;
  // Linked views and global search (views_wiring, search_wiring).
  std::shared_ptr<views::ViewService> viewSvc;
  std::shared_ptr<search::SearchService> searchSvc;
  // Projects, members, tasks, comments, activities, notifications and shared
  // views (collab_wiring).
  std::shared_ptr<collab::CollabService> collabSvc;
  // Live connections and GET "/ws" (ws_wiring); last, so that they go first.
  std::shared_ptr<collab::Hub> wsHub;
  std::shared_ptr<collab::Handler> wsHandler;

  // ---- route table and middleware (router.cpp)
  std::unique_ptr<http::Router> setupRouter();
  void authMiddleware(http::Context& c);
  void adminMiddleware(http::Context& c);
  // The admitted caller's stored administrator role (the service token: its
  // signed claims).
  bool isAdmin(const ctx::Context& c) const;
  // The write guard of one route.
  http::Handler abacPEP(std::string resource, std::string action);
  std::string adminRoleName() const;

  // ---- policy enforcement (pep.cpp)
  Status enforceWrite(http::Context& c, const std::string& resource, const std::string& action);
  bool classificationAllowed(http::Context& c, const std::string& resource, const std::string& classification);
  // The read filter of one graph node, and of a list (visible nodes masked,
  // in order; the ids of hidden ones into `hidden` when given).
  bool nodeVisible(http::Context& c, const graph::GraphNode& node);
  // The read filter of an entity named by id (a map feature's, a timeline
  // event's, a pattern hit's target): the graph node of that id, else the
  // fused entities resolved to it or known by it as their external id, must
  // be readable; a blank id names none and passes. A lookup that fails
  // hides it. Remembered for the rest of the request.
  bool entityVisible(http::Context& c, const std::string& entity_id);
  // Administrators and holders of kIngestionReadPermission read what the
  // ingestion sources brought in: batches and fused entities.
  bool mayReadIngestion(const ctx::Context& c);
  std::vector<graph::GraphNode> visibleNodes(http::Context& c, std::vector<graph::GraphNode> nodes,
                                             std::set<std::string>* hidden);

  // ---- sign-in and sessions (auth_handlers.cpp)
  void handleLogin(http::Context& c);
  void handleRegister(http::Context& c);
  void handleRefresh(http::Context& c);
  void handleLogout(http::Context& c);
  void handleMe(http::Context& c);
  void handleAuditVerify(http::Context& c);
  void handleShutdown(http::Context& c);

  // ---- access policies (policy_handlers.cpp)
  void handleListAccessPolicies(http::Context& c);
  void handleGetAccessPolicy(http::Context& c);
  void handleCreateAccessPolicy(http::Context& c);
  void handleUpdateAccessPolicy(http::Context& c);
  void handleDeleteAccessPolicy(http::Context& c);
  void handleEvaluateAccessPolicy(http::Context& c);
  void handleListAccessTraces(http::Context& c);

  // ---- graph (graph_handlers.cpp)
  void handleListGraphNodes(http::Context& c);
  void handleCreateGraphNode(http::Context& c);
  void handleGetGraphNode(http::Context& c);
  void handleDeleteGraphNode(http::Context& c);
  void handleCreateGraphEdge(http::Context& c);
  void handleDeleteGraphEdge(http::Context& c);
  void handleGraphStats(http::Context& c);
  void handleGraphNeighbors(http::Context& c);
  void handleGraphMergeNodes(http::Context& c);
  void handleGraphSubgraph(http::Context& c);
  void handleGraphExpand(http::Context& c);
  void handleGraphPath(http::Context& c);
  void handleGraphCentrality(http::Context& c);
  void handleGraphCommunity(http::Context& c);

  // ---- analysis (analysis_handlers.cpp)
  void handleAnalysisPageRank(http::Context& c);
  void handleAnalysisCloseness(http::Context& c);
  void handleAnalysisLabelPropagation(http::Context& c);
  void handleAnalysisSCC(http::Context& c);
  void handleAnalysisSubgraph(http::Context& c);
  void handleAnalysisGraphStats(http::Context& c);
  void handleGraphPartition(http::Context& c);
  void handleListGraphPartitions(http::Context& c);
  void handleTemporalSubgraph(http::Context& c);
  void handleTemporalTrend(http::Context& c);
  void handleTemporalPath(http::Context& c);

  // ---- operations (ops_handlers.cpp)
  void handleOpsHealth(http::Context& c);
  void handleOpsBackups(http::Context& c);
  void handleOpsRunBackup(http::Context& c);
  void handleOpsGetBackup(http::Context& c);
  void handleOpsSchedule(http::Context& c);
  void handleOpsUpdateSchedule(http::Context& c);
};

struct NewServerOptions {
  // The SQLite file the bootstrap opened (backups copy it); empty on
  // PostgreSQL.
  std::string sqlite_path{};
};

// Builds every service in order, starts the background engines and the
// route table. Fails when the graph store cannot be opened.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db,
                                          NewServerOptions options = {});

// The administrator role in the caller's roles, exactly; otherwise actions
// beginning with "delete", "export" or "write" are refused.
bool roleGate(const std::vector<std::string>& roles, const std::string& action, const std::string& admin_role);

// Why a change-capture watcher's source cannot be connected: its id must be
// a numeric ingestion-source id, and ingestion sources are not built yet, so
// every valid id is answered "接入源不存在".
Error watcherSourceError(const std::string& id);

// ---- request helpers (products/brennic/envelope)
using envelope::currentRoles;
using envelope::currentUserID;
using envelope::decodeJSON;
using envelope::errorResponse;
using envelope::okData;
using envelope::parseQueryFloat;
using envelope::parseQueryInt;
using envelope::parseUintID;
using envelope::textMember;

// ---- API document (docs.cpp)
Json OpenAPISpec();
void RegisterDocsRoutes(http::Router& router);

}  // namespace vantri::brennic::server
