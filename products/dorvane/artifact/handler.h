// The fourteen artifact routes of the delivery server, under "/api/v1":
// registration, reads, search, versions, tags, deletion, the clean-up run
// and the clean-up policies.
//
//   auto h = artifact::NewHandler(db, registry, lifecycle, artifacts, policies, audit);
//   for (const auto& r : h->Routes()) ...   // mounted behind RequirePerm(r.Perm) by the server
//
// Routes addressed by an artifact or policy id load the record, then check
// the caller's access to its project; the project routes rely on the
// server's project-scope guard, and the two creations check that the
// project exists.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "products/dorvane/artifact/cleanup.h"
#include "products/dorvane/artifact/registry.h"
#include "products/dorvane/artifact/repository.h"
#include "products/dorvane/envelope/envelope.h"

namespace vantri::dorvane::artifact {

class Handler {
 public:
  Handler(db::Database db, std::shared_ptr<RegistryService> registry, std::shared_ptr<LifecycleService> lifecycle,
          std::shared_ptr<ArtifactRepository> artifacts, std::shared_ptr<CleanupPolicyRepository> policies,
          envelope::AuditFunc audit);

  // The routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;

  void handleCreateArtifact(http::Context& c) const;
  void handleListArtifacts(http::Context& c) const;
  void handleGetArtifact(http::Context& c) const;
  void handleDeleteArtifact(http::Context& c) const;
  void handleListArtifactDeployments(http::Context& c) const;
  void handleSearchArtifacts(http::Context& c) const;
  void handleListArtifactVersions(http::Context& c) const;
  void handleAddArtifactTag(http::Context& c) const;
  void handleRemoveArtifactTag(http::Context& c) const;
  void handleRunCleanup(http::Context& c) const;
  void handleListCleanupPolicies(http::Context& c) const;
  void handleCreateCleanupPolicy(http::Context& c) const;
  void handleUpdateCleanupPolicy(http::Context& c) const;
  void handleDeleteCleanupPolicy(http::Context& c) const;

 private:
  // The artifact of the path's id, once the caller may access its project.
  Result<Artifact> accessibleArtifact(http::Context& c) const;
  Result<CleanupPolicy> accessiblePolicy(http::Context& c) const;
  void audit(http::Context& c, const std::string& event, const std::string& ref, const Json& details) const;

  db::Database db_;
  std::shared_ptr<RegistryService> registry_;
  std::shared_ptr<LifecycleService> lifecycle_;
  std::shared_ptr<ArtifactRepository> artifacts_;
  std::shared_ptr<CleanupPolicyRepository> policies_;
  envelope::AuditFunc audit_;
};

std::shared_ptr<Handler> NewHandler(db::Database db, std::shared_ptr<RegistryService> registry,
                                    std::shared_ptr<LifecycleService> lifecycle,
                                    std::shared_ptr<ArtifactRepository> artifacts,
                                    std::shared_ptr<CleanupPolicyRepository> policies, envelope::AuditFunc audit);

}  // namespace vantri::dorvane::artifact
