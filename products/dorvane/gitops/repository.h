// Typed repositories of the GitOps tables over the generic record
// repository (products/dorvane/store/record_repo.h).
//
//   auto repos = gitops::NewGitRepositoryRepository(db);
//   VT_TRY(auto found, repos->GetByName(ctx, project_id, "shop"));   // none without error
//   auto history = gitops::NewSyncHistoryRepository(db);
//   VT_CHECK(history->Complete(ctx, id, summary, commit, message));  // 404 "sync history %d not found"
//
// Database errors come back unchanged; the single-column writes answer a
// missing row with their record's NOT_FOUND.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::gitops {

class GitRepositoryRepository : public store::RecordOperations<GitRepository> {
 public:
  virtual Result<std::optional<GitRepository>> GetByName(const ctx::Context& c, uint64_t project_id,
                                                         const std::string& name) const = 0;
  virtual Result<std::vector<GitRepository>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
  virtual Status UpdateLastSyncAt(const ctx::Context& c, uint64_t id, Time at) const = 0;
};

class SyncTargetRepository : public store::RecordOperations<SyncTarget> {
 public:
  virtual Result<std::vector<SyncTarget>> ListByProject(const ctx::Context& c, uint64_t project_id) const = 0;
  virtual Result<std::vector<SyncTarget>> ListByRepo(const ctx::Context& c, uint64_t repo_id) const = 0;
  virtual Result<std::vector<SyncTarget>> ListByEnvironment(const ctx::Context& c, uint64_t environment_id) const = 0;
  // Active targets of policy "scheduled", id ascending.
  virtual Result<std::vector<SyncTarget>> ListScheduled(const ctx::Context& c) const = 0;
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status) const = 0;
};

// The generic Create, GetByID and List only: entries are written through
// the operations below.
class SyncHistoryRepository {
 public:
  virtual ~SyncHistoryRepository() = default;
  virtual Status Create(const ctx::Context& c, SyncHistory& rec) const = 0;
  virtual Result<std::optional<SyncHistory>> GetByID(const ctx::Context& c, uint64_t id) const = 0;
  virtual Result<std::vector<SyncHistory>> List(const ctx::Context& c, int64_t limit, int64_t offset) const = 0;
  // Oldest first.
  virtual Result<std::vector<SyncHistory>> ListByTarget(const ctx::Context& c, uint64_t target_id) const = 0;
  // Sets status and error together.
  virtual Status UpdateStatus(const ctx::Context& c, uint64_t id, const std::string& status,
                              const std::string& error) const = 0;
  // Status "success", the summary, commit id and message, finished now.
  virtual Status Complete(const ctx::Context& c, uint64_t id, const JSON& summary, const std::string& commit_sha,
                          const std::string& commit_msg) const = 0;
  virtual Status UpdateOperationSummary(const ctx::Context& c, uint64_t id, const JSON& summary) const = 0;
  virtual Status MarkFinished(const ctx::Context& c, uint64_t id, Time at) const = 0;
};

std::shared_ptr<GitRepositoryRepository> NewGitRepositoryRepository(db::Database db);
std::shared_ptr<SyncTargetRepository> NewSyncTargetRepository(db::Database db);
std::shared_ptr<SyncHistoryRepository> NewSyncHistoryRepository(db::Database db);

}  // namespace vantri::dorvane::gitops
