// GitOps in the program: the repositories, the sync engine over the hub's
// desired states, its cron scheduler and the routes.
#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "platform/http/router.h"
#include "platform/scheduler/scheduler.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/gitops/handler.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireGitOps(Server& s) {
  s.gitRepoRepo = gitops::NewGitRepositoryRepository(s.db);
  s.gitTargetRepo = gitops::NewSyncTargetRepository(s.db);
  s.gitHistoryRepo = gitops::NewSyncHistoryRepository(s.db);
  const int64_t budget = s.config->Dorvane.GitopsSnapshotMaxBytes;
  // The scheduled syncs are jobs of the scheduler shared by dorvane's
  // instances: each tick claimed by one, stored jobs followed by all, no run
  // beside a live instance's run of the same target.
  s.gitScheduler = scheduler::New(s.db, "dorvane", s.logger);
  s.gitScheduler->SetRegistry(s.process);
  s.gitopsEngine = gitops::NewSyncEngine(
      s.dsSvc, s.dsRepo, s.gitRepoRepo, s.gitTargetRepo, s.gitHistoryRepo, nullptr, s.logger,
      {.SnapshotMaxBytes = budget > 0 ? budget : gitops::kDefaultSnapshotMaxBytes, .Scheduler = s.gitScheduler});
  Server* server = &s;
  s.gitopsRoutes = gitops::NewHandler(
      {.db = s.db,
       .repos = s.gitRepoRepo,
       .targets = s.gitTargetRepo,
       .history = s.gitHistoryRepo,
       .engine = s.gitopsEngine,
       .drift = s.evtRepo,
       .master_key = crypto::DeriveMasterKey(s.config->Security.SecretKey),
       .audit = [server](http::Context& c, const std::string& event, const std::string& ref,
                         const std::string& result, const Json& details) {
         server->recordAudit(c, event, ref, result, details);
       },
       .logger = s.logger});
}

void mountGitOps(Server& s, http::Router& r, http::RouterGroup& api, http::RouterGroup& authed) {
  s.mountRoutes(authed, s.gitopsRoutes->Routes());
  for (const auto& [method, path] : gitops::Handler::BlockingRoutes()) r.MarkBlocking(method, api.Prefix() + path);
  s.gitopsRoutes->RegisterWebhook(api);
}

void Server::StartGitOpsScheduler(const ctx::Context& c) {
  if (gitopsEngine) (void)gitopsEngine->StartScheduler(c);
}

}  // namespace vantri::dorvane::server
