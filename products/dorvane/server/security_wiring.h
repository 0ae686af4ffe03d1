// The security side of the program: the policy, bill-of-materials and scan
// services, their routes, and the deployment gate that the desired-state
// service (and the GitOps sync) consult before a desired state becomes
// active.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::security {
class PolicyService;
}

namespace vantri::dorvane::server {

class Server;

// The security policies decide an activation: the declaration becomes a
// "deployment" evaluation of the project's policies (0: the global ones),
// with the severities of the scan findings of the artifacts whose sha256 is
// the declaration's digest or whose storage path is "bundle://" + digest.
// A deny is AUTHZ_ERROR 403; a failed look-up of those findings refuses
// too (500), so that a database fault never lets a release through.
class dorvaneSecurityGate final : public hub::DeploymentGate {
 public:
  dorvaneSecurityGate(db::Database db, std::shared_ptr<security::PolicyService> policy_svc, log::Logger logger);

  Status EvaluateDeployment(const ctx::Context& c, uint64_t project_id,
                            const hub::DesiredStateDeclaration& declaration) override;
  // [{"severity": s}, ...], one per distinct severity; [] for a blank digest.
  Result<Json> findVulnsByDigest(const ctx::Context& c, const std::string& digest) const;

 private:
  db::Database db_;
  std::shared_ptr<security::PolicyService> policySvc_;
  log::Logger logger_;
};

// Builds the security services, the gate (installed in the desired-state
// service) and the security routes; after the artifact registry.
void wireSecurity(Server& s);
// Installs that gate in the GitOps sync engine, once both are built.
void installGitOpsGate(Server& s);

}  // namespace vantri::dorvane::server
