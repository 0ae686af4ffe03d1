// The orchestration routes under "/orchestrations": tasks (create, list,
// read, result, cancel) and the agent list for signed-in users; agent
// registration, changes, disabling and the YAML export for administrators.
// Answers use the domain envelope, except the export (a YAML attachment).
#pragma once

#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/orchestration/orchestration.h"

namespace vantri::ostrel::orchestration {

// Largest request body of the orchestration routes.
inline constexpr size_t kMaxOrchestrationBody = size_t{1} << 20;

class Handler {
 public:
  // Whether the caller holds the administrator role.
  using AdminCheck = std::function<bool(const http::Context&)>;

  Handler(std::shared_ptr<Service> svc, log::Logger logger, AdminCheck is_admin)
      : svc_(std::move(svc)), logger_(std::move(logger)), is_admin_(std::move(is_admin)) {}

  // Six routes on `authed`, four on `admin`, both under "/orchestrations".
  // `model_gate`, when set, guards the route that starts a run (the
  // program's role rule).
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, http::Handler model_gate = {}) const;

  void Create(http::Context& c) const;
  void List(http::Context& c) const;
  void ListAgents(http::Context& c) const;
  void Get(http::Context& c) const;
  void GetResult(http::Context& c) const;
  void Cancel(http::Context& c) const;
  void RegisterAgent(http::Context& c) const;
  void UpdateAgent(http::Context& c) const;
  void DeleteAgent(http::Context& c) const;
  void ExportAgents(http::Context& c) const;

 private:
  bool isAdmin(const http::Context& c) const { return is_admin_ && is_admin_(c); }

  std::shared_ptr<Service> svc_;
  log::Logger logger_;
  AdminCheck is_admin_;
};

// The JSON of an agent row (capabilities as their stored text).
Json AgentJson(const OrchestrationAgent& a);

}  // namespace vantri::ostrel::orchestration
