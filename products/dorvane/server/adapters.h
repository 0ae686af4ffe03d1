// The contracts through which the delivery domains meet. Each is declared
// here with the operations its consumer calls; NewServer hands an adapter
// over another domain's service to the consumer once both domains are part
// of the program (desired-state hub, GitOps and pipelines, environments and
// alerts: not built yet, so no adapter exists).
#pragma once

#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::dorvane::server {

// A desired state's declaration as the hub parses it.
struct DesiredStateDeclaration;

// A pipeline's deploy step runs a GitOps sync of the target.
class DeployTrigger {
 public:
  virtual ~DeployTrigger() = default;
  virtual Status TriggerDeploy(const ctx::Context& c, uint64_t sync_target_id, const std::string& triggered_by) = 0;
};

// The security policies decide whether a desired state may become active;
// no error means allowed. A failed vulnerability lookup refuses (500).
class DeploymentGate {
 public:
  virtual ~DeploymentGate() = default;
  virtual Status EvaluateDeployment(const ctx::Context& c, uint64_t project_id,
                                    const DesiredStateDeclaration& declaration) = 0;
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

// A failed deployment raises a critical alert event and opens an incident.
class DeploymentFailureNotifier {
 public:
  virtual ~DeploymentFailureNotifier() = default;
  virtual Status NotifyDeploymentFailure(const ctx::Context& c, uint64_t deployment_id, const std::string& reason,
                                         bool rolled_back) = 0;
};

// The status an agent last reported ("" when it never reported).
class AgentStatusReader {
 public:
  virtual ~AgentStatusReader() = default;
  virtual Result<std::string> GetAgentStatus(const ctx::Context& c, const std::string& agent_name) = 0;
};

}  // namespace vantri::dorvane::server
