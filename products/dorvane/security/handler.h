// The sixteen security routes of the delivery server, under "/api/v1":
// bills of materials, scans and vulnerability views of artifacts and
// projects, security policies and their templates, the deployment gate on
// demand and a project's compliance report.
//
//   auto h = security::NewHandler(db, policies, sboms, scanner, registry, audit);
//   for (const auto& r : h->Routes()) ...   // mounted behind RequirePerm(r.Perm) by the server
//
// Routes addressed by an artifact or policy id load the record, then check
// the caller's access to its project (a global policy: super principals
// only); the project routes rely on the server's project-scope guard.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "products/dorvane/artifact/registry.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/security/policy.h"
#include "products/dorvane/security/sbom.h"
#include "products/dorvane/security/scanner.h"

namespace vantri::dorvane::security {

class Handler {
 public:
  Handler(db::Database db, std::shared_ptr<PolicyService> policies, std::shared_ptr<SBOMService> sboms,
          std::shared_ptr<ScannerService> scanner, std::shared_ptr<artifact::RegistryService> registry,
          envelope::AuditFunc audit);

  // The routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;

  void handleGenerateSBOM(http::Context& c) const;
  void handleGetSBOM(http::Context& c) const;
  void handleScanArtifact(http::Context& c) const;
  void handleArtifactVulnerabilities(http::Context& c) const;
  void handleProjectVulnerabilities(http::Context& c) const;
  void handleCreateSecurityPolicy(http::Context& c) const;
  void handleListSecurityPolicies(http::Context& c) const;
  void handleListPolicyTemplates(http::Context& c) const;
  void handleApplyPolicyTemplate(http::Context& c) const;
  void handleGetSecurityPolicy(http::Context& c) const;
  void handleUpdateSecurityPolicy(http::Context& c) const;
  void handleDeleteSecurityPolicy(http::Context& c) const;
  void handleEnableSecurityPolicy(http::Context& c) const;
  void handleDisableSecurityPolicy(http::Context& c) const;
  void handleEvaluateSecurityGate(http::Context& c) const;
  void handleComplianceReport(http::Context& c) const;

 private:
  // The artifact of the path's id, once the caller may access its project.
  Result<artifact::Artifact> accessibleArtifact(http::Context& c) const;
  // The policy of the path's id, once the caller may access its project.
  Result<SecurityPolicy> accessiblePolicy(http::Context& c) const;
  void setSecurityPolicyEnabled(http::Context& c, bool enabled) const;
  void audit(http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
             const Json& details) const;

  db::Database db_;
  std::shared_ptr<PolicyService> policies_;
  std::shared_ptr<SBOMService> sboms_;
  std::shared_ptr<ScannerService> scanner_;
  std::shared_ptr<artifact::RegistryService> registry_;
  envelope::AuditFunc audit_;
};

std::shared_ptr<Handler> NewHandler(db::Database db, std::shared_ptr<PolicyService> policies,
                                    std::shared_ptr<SBOMService> sboms, std::shared_ptr<ScannerService> scanner,
                                    std::shared_ptr<artifact::RegistryService> registry, envelope::AuditFunc audit);

}  // namespace vantri::dorvane::security
