// The agent task routes under "/agents" of the signed-in group, in the
// domain envelope:
//
//   POST "/tasks"      runs {"goal", "mode"?} to its end (blocking, 1 MiB body)
//   GET  "/tasks"      the caller's tasks, newest first (?page, ?page_size)
//   GET  "/tasks/:id"  one task with its steps
//
// The caller is the request's authenticated user; administrators (the
// stored "admin" role) see every task, anyone else only their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/agent/service.h"

namespace vantri::ostrel::agent {

inline constexpr size_t kMaxAgentBody = size_t{1} << 20;

class Handler {
 public:
  // Whether the request's caller is an administrator; none counts as no.
  using AdminChecker = std::function<bool(const http::Context&)>;

  Handler(std::shared_ptr<const Service> svc, AdminChecker is_admin, log::Logger logger)
      : svc_(std::move(svc)), is_admin_(std::move(is_admin)), logger_(std::move(logger)) {}

  // `model_gate`, when set, guards the route that runs a task (the
  // program's role rule).
  void RegisterRoutes(http::RouterGroup& authed, http::Handler model_gate = {}) const;

  void CreateTask(http::Context& c) const;
  void ListTasks(http::Context& c) const;
  void GetTask(http::Context& c) const;

 private:
  bool isAdmin(const http::Context& c) const { return is_admin_ && is_admin_(c); }

  std::shared_ptr<const Service> svc_;
  AdminChecker is_admin_;
  log::Logger logger_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const Service> svc, Handler::AdminChecker is_admin,
                                    log::Logger logger);

// The task as the routes show it: {"task_id","mode","goal","status",
// "result_summary","error","steps","result","created_at","created_by"}.
Json toTaskResponse(const model::AgentTask& t);

}  // namespace vantri::ostrel::agent
