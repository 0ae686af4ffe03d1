// The workflow routes: definitions under "/workflows" (reads, runs and
// cancels for signed-in users, changes for administrators) and the public
// webhook "/webhooks/:name", in the domain envelope. Bodies are read with
// exact numbers; runs and the webhook run to their end in the request.
#pragma once

#include <functional>
#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/ostrel/workflow/service.h"

namespace vantri::ostrel::workflow {

class Handler {
 public:
  // Whether the caller is an administrator (who sees every execution).
  using AdminCheck = std::function<bool(const http::Context&)>;
  // The context a manual run acts under: the request's, with the caller's
  // bearer token under the ontology client's key.
  using CallContext = std::function<ctx::Context(const http::Context&)>;

  Handler(std::shared_ptr<Service> svc, log::Logger logger, AdminCheck is_admin, CallContext call_context = {})
      : svc_(std::move(svc)),
        logger_(std::move(logger)),
        is_admin_(std::move(is_admin)),
        call_context_(std::move(call_context)) {}

  // Mounts the twelve routes under "/workflows" on `authed` and `admin`,
  // and POST "/webhooks/:name" on `open`. A manual run, which may call the
  // model and read data sources for the caller, passes `model_gate` first.
  void RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin, http::RouterGroup& open,
                      http::Handler model_gate = {}) const;

  void List(http::Context& c) const;
  void NodeTypes(http::Context& c) const;
  void Get(http::Context& c) const;
  void ListExecutions(http::Context& c) const;
  void GetExecution(http::Context& c) const;
  void Run(http::Context& c) const;
  void Cancel(http::Context& c) const;
  void Create(http::Context& c) const;
  void Update(http::Context& c) const;
  void Delete(http::Context& c) const;
  void Publish(http::Context& c) const;
  void Unpublish(http::Context& c) const;
  void Webhook(http::Context& c) const;

 private:
  Viewer viewer(const http::Context& c) const;

  std::shared_ptr<Service> svc_;
  log::Logger logger_;
  AdminCheck is_admin_;
  CallContext call_context_;
};

// Largest request body of the workflow routes, the webhook's included.
inline constexpr size_t kMaxWorkflowBody = size_t{1} << 20;

}  // namespace vantri::ostrel::workflow
