// The contracts through which the delivery domains meet. Each is declared
// here with the operations its consumer calls; NewServer hands an adapter
// over another domain's service to the consumer once both domains are part
// of the program (GitOps and pipelines, environments and alerts: not built
// yet, so no adapter exists). The hub's contracts are its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::server {

using DesiredStateDeclaration = hub::DesiredStateDeclaration;
using DeploymentGate = hub::DeploymentGate;
using DeploymentFailureNotifier = hub::DeploymentFailureNotifier;
using AgentStatusReader = hub::AgentStatusReader;

// A pipeline's deploy step runs a GitOps sync of the target.
class DeployTrigger {
 public:
  virtual ~DeployTrigger() = default;
  virtual Status TriggerDeploy(const ctx::Context& c, uint64_t sync_target_id, const std::string& triggered_by) = 0;
};

// Self-healing actions ("restart", "scale_up", "scale_down", "rollback")
// become agent tasks or GitOps rollbacks; the result describes the work
// queued. An action that cannot be carried out is an error, never a result.
class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual Result<Json> ExecuteAction(const ctx::Context& c, const std::string& action_type,
                                     const std::string& target) = 0;
};

}  // namespace vantri::dorvane::server
