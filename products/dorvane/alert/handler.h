// The 32 alert routes of the delivery server, under "/api/v1": alert rules,
// alert events, incidents, self-healing policies and their history,
// notification channels with a test send, silences and a project's alert
// summary.
//
//   auto h = alert::NewHandler({.db = db, .engine = engine, .audit = audit});
//   for (const auto& r : h->Routes()) ...   // mounted behind RequirePerm(r.Perm) by the server
//   for (const auto& [m, p] : alert::Handler::BlockingRoutes()) router.MarkBlocking(m, "/api/v1" + p);
//
// Routes under "/projects/:id/" rely on the server's project-scope guard;
// routes addressed by a record's own id load the record and check the
// caller's access to its project. A rule's health check and a policy's
// trigger rule must belong to the record's project.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "products/dorvane/alert/engine.h"
#include "products/dorvane/envelope/envelope.h"

namespace vantri::dorvane::alert {

// A failed write: DUPLICATE_ENTRY 409 "<prefix>: 同名/同键记录已存在" for a
// unique-key clash; NOT_FOUND 404 `missing` for a record gone meanwhile,
// when `missing` is given; else INTERNAL_SERVER_ERROR 500 "<prefix>: <error>".
bool isUniqueViolation(const Error& err);
Error dbWriteErr(const std::string& prefix, const Error& err, std::string_view missing = {});

struct HandlerOptions {
  db::Database db;
  std::shared_ptr<RuleEngine> engine;  // its incidents, self-healing and silences
  envelope::AuditFunc audit{};
  // The client of channel tests; null: 10 s, no redirects.
  std::shared_ptr<http::Client> webhook_client{};
};

class Handler {
 public:
  explicit Handler(HandlerOptions options);

  // The routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;
  // The routes that wait on an action or an outside peer.
  static std::vector<std::pair<std::string, std::string>> BlockingRoutes();

  void handleCreateAlertRule(http::Context& c) const;
  void handleListAlertRules(http::Context& c) const;
  void handleGetAlertRule(http::Context& c) const;
  void handleUpdateAlertRule(http::Context& c) const;
  void handleDeleteAlertRule(http::Context& c) const;
  void handleEnableAlertRule(http::Context& c) const { handleSetAlertRuleEnabled(c, true); }
  void handleDisableAlertRule(http::Context& c) const { handleSetAlertRuleEnabled(c, false); }
  void handleListAlertEvents(http::Context& c) const;
  void handleListIncidents(http::Context& c) const;
  void handleAcknowledgeIncident(http::Context& c) const;
  void handleInvestigateIncident(http::Context& c) const;
  void handleResolveIncident(http::Context& c) const;

  void handleCreateHealingPolicy(http::Context& c) const;
  void handleListHealingPolicies(http::Context& c) const;
  void handleGetHealingPolicy(http::Context& c) const;
  void handleUpdateHealingPolicy(http::Context& c) const;
  void handleDeleteHealingPolicy(http::Context& c) const;
  void handleEnableHealingPolicy(http::Context& c) const { handleSetHealingPolicyEnabled(c, true); }
  void handleDisableHealingPolicy(http::Context& c) const { handleSetHealingPolicyEnabled(c, false); }
  void handleListHealingHistory(http::Context& c) const;
  void handleApproveHealing(http::Context& c) const { handleDecideHealing(c, true); }
  void handleDenyHealing(http::Context& c) const { handleDecideHealing(c, false); }
  void handleCreateNotificationChannel(http::Context& c) const;
  void handleListNotificationChannels(http::Context& c) const;
  void handleGetNotificationChannel(http::Context& c) const;
  void handleUpdateNotificationChannel(http::Context& c) const;
  void handleDeleteNotificationChannel(http::Context& c) const;
  void handleTestNotificationChannel(http::Context& c) const;
  void handleCreateSilence(http::Context& c) const;
  void handleListSilences(http::Context& c) const;
  void handleDeleteSilence(http::Context& c) const;
  void handleAlertSummary(http::Context& c) const;

 private:
  void handleSetAlertRuleEnabled(http::Context& c, bool enabled) const;
  void handleSetHealingPolicyEnabled(http::Context& c, bool enabled) const;
  void handleDecideHealing(http::Context& c, bool approve) const;

  // The record of the path's id once the caller may access its project.
  Result<AlertRule> accessibleRule(http::Context& c, uint64_t id) const;
  Result<SelfHealingPolicy> accessiblePolicy(http::Context& c, uint64_t id) const;
  Result<NotificationChannel> accessibleChannel(http::Context& c, uint64_t id) const;
  Status checkIncidentAccessible(http::Context& c, uint64_t id) const;
  // 400 unless the check / rule belongs to the project.
  Status checkHealthCheckInProject(const http::Context& c, uint64_t check_id, uint64_t project_id) const;
  Status checkRuleInProject(const http::Context& c, uint64_t rule_id, uint64_t project_id) const;
  // The ids of the project's rules / policies.
  Result<db::List> projectIDs(const http::Context& c, const char* table, uint64_t project_id) const;

  db::Database db_;
  std::shared_ptr<RuleEngine> engine_;
  envelope::AuditFunc audit_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<monitoring::HealthCheckRepository> checks_;
};

std::shared_ptr<Handler> NewHandler(HandlerOptions options);

}  // namespace vantri::dorvane::alert
