// The clean-up of a project's artifacts by its retention policy (scope
// "project", made with keep 10 per name the first time): artifacts that
// carry a keep tag, are younger than keep_days, are referred to by a
// deployment record, or are among the keep_count newest of their name stay;
// the rest go with their files.
//
//   auto svc = artifact::NewLifecycleService(db, artifacts, policies, "data/artifacts");
//   VT_TRY(auto result, svc->Cleanup(ctx, project_id));   // ToJson(result)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/artifact/repository.h"

namespace vantri::dorvane::artifact {

// The report of one run.
struct CleanupResult {
  int64_t Scanned = 0;
  int64_t DeletedArtifacts = 0;
  int64_t FreedBytes = 0;
  int64_t SkippedReferenced = 0;
  int64_t SkippedTagged = 0;
  int64_t SkippedRecent = 0;
  std::string PolicyUsed{};
  bool PolicyEnabled = false;
};
Json ToJson(const CleanupResult& r);

// Scope "project", keep_count 10, keep_days 0, keep_tags [], enabled.
CleanupPolicy DefaultCleanupPolicy(uint64_t project_id);

class LifecycleService {
 public:
  LifecycleService(db::Database db, std::shared_ptr<ArtifactRepository> artifacts,
                   std::shared_ptr<CleanupPolicyRepository> policies, std::filesystem::path dir,
                   std::function<Time()> now);

  // Inserts the default policy unless the project has a "project" one; a
  // concurrent insert of it is success.
  Status EnsureDefaultPolicy(const ctx::Context& c, uint64_t project_id) const;
  // Runs the policy once; the first failed file removal or row deletion
  // ends the run with its error (what was removed before stays removed).
  Result<CleanupResult> Cleanup(const ctx::Context& c, uint64_t project_id) const;

 private:
  db::Database db_;
  std::shared_ptr<ArtifactRepository> artifacts_;
  std::shared_ptr<CleanupPolicyRepository> policies_;
  std::filesystem::path dir_;
  std::function<Time()> now_;
};

// dir empty: kArtifactsDir; now empty: the system clock.
std::shared_ptr<LifecycleService> NewLifecycleService(db::Database db, std::shared_ptr<ArtifactRepository> artifacts,
                                                      std::shared_ptr<CleanupPolicyRepository> policies,
                                                      std::filesystem::path dir, std::function<Time()> now = {});

}  // namespace vantri::dorvane::artifact
