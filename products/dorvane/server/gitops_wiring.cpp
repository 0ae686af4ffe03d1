// GitOps in the program: the repositories, the sync engine over the hub's
// desired states, its cron scheduler and the routes.
#include "platform/config/config.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireGitOps(Server& s) {
  s.gitRepoRepo = gitops::NewGitRepositoryRepository(s.db);
  s.gitTargetRepo = gitops::NewSyncTargetRepository(s.db);
  s.gitHistoryRepo = gitops::NewSyncHistoryRepository(s.db);
  const int64_t budget = s.config->Dorvane.GitopsSnapshotMaxBytes;
  s.gitopsEngine = gitops::NewSyncEngine(
      s.dsSvc, s.dsRepo, s.gitRepoRepo, s.gitTargetRepo, s.gitHistoryRepo, nullptr, s.logger,
      {.SnapshotMaxBytes = budget > 0 ? budget : gitops::kDefaultSnapshotMaxBytes, .Clock = nullptr});
}

void Server::StartGitOpsScheduler(const ctx::Context& c) {
  if (gitopsEngine) gitScheduler = gitopsEngine->StartScheduler(c);
}

}  // namespace vantri::dorvane::server
