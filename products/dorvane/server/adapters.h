// The contracts through which the delivery domains meet. Each is declared
// here with the operations its consumer calls; NewServer hands an adapter
// over another domain's service to the consumer once both domains are part
// of the program. The hub's and the alerts' contracts are their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/alert/healing.h"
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

// Self-healing actions within a policy's project (alert_wiring.h holds
// the server's adapter).
using ActionExecutor = alert::ActionExecutor;

}  // namespace vantri::dorvane::server
