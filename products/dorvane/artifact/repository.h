// Typed repositories of the artifact registry over the generic record
// repository (products/dorvane/store/record_repo.h).
//
//   auto artifacts = artifact::NewArtifactRepository(db);
//   VT_TRY(auto found, artifacts->GetByNameVersion(ctx, project_id, "web", "1.0"));   // none without error
//   auto policies = artifact::NewCleanupPolicyRepository(db);
//   VT_TRY(auto p, policies->GetByProjectAndScope(ctx, project_id, artifact::kScopeProject));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::artifact {

class ArtifactRepository : public store::RecordOperations<Artifact> {
 public:
  // The row of (project, name, version), exact texts; none when missing.
  virtual Result<std::optional<Artifact>> GetByNameVersion(const ctx::Context& c, uint64_t project_id,
                                                           const std::string& name,
                                                           const std::string& version) const = 0;
  // Every artifact of the project, id ascending.
  virtual Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  // Artifacts of the project (every project for 0) whose name is LIKE
  // "%keyword%" when the trimmed keyword is not empty (its own % and _ act
  // as wildcards); limit and offset applied when above 0; id ascending.
  virtual Result<std::vector<Artifact>> Search(const ctx::Context& c, uint64_t project_id,
                                               const std::string& keyword, int64_t limit, int64_t offset) const = 0;
  // The versions of (project, name) in registration order.
  virtual Result<std::vector<std::string>> Versions(const ctx::Context& c, uint64_t project_id,
                                                    const std::string& name) const = 0;
  virtual Result<std::vector<ArtifactDeployment>> ListDeployments(const ctx::Context& c,
                                                                  uint64_t artifact_id) const = 0;
  virtual Status RecordDeployment(const ctx::Context& c, ArtifactDeployment& d) const = 0;
};

class CleanupPolicyRepository : public store::RecordOperations<CleanupPolicy> {
 public:
  // The policy of (project, scope); none when missing.
  virtual Result<std::optional<CleanupPolicy>> GetByProjectAndScope(const ctx::Context& c, uint64_t project_id,
                                                                    const std::string& scope) const = 0;
  // The project's policies, id ascending.
  virtual Result<std::vector<CleanupPolicy>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
};

std::shared_ptr<ArtifactRepository> NewArtifactRepository(db::Database db);
std::shared_ptr<CleanupPolicyRepository> NewCleanupPolicyRepository(db::Database db);

}  // namespace vantri::dorvane::artifact
