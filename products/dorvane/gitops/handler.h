// The GitOps routes of the delivery server, under "/api/v1": repositories
// (local folders), sync targets, syncs, rollbacks, pause and resume, the
// history and drift of a target, and the public signed webhook.
//
//   auto h = gitops::NewHandler({.db = db, .repos = ..., .engine = engine, .master_key = key, .audit = audit});
//   for (const auto& r : h->Routes()) ...   // mounted behind RequirePerm(r.Perm) by the server
//   h->RegisterWebhook(api);                // POST /webhooks/git/:repo_id, before authentication
//
// A repository's url is a folder of the server: registering a repository
// and changing its url are for administrators; members holding
// "git-repo:write" change its other fields and define targets on it.
// Routes addressed by a record's id load it and check the caller's access to
// its project. auth_config and webhook_secret are kept in EncryptSecret's
// form and never answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/db/db.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/dorvane/envelope/envelope.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/gitops/repository.h"
#include "products/dorvane/hub/hub.h"

namespace vantri::dorvane::gitops {

// The largest webhook body that is signed over; more is cut off unread.
inline constexpr size_t kWebhookBodyLimit = size_t{1} << 20;
inline constexpr const char* kSignatureHeader = "X-Meravoy-Signature";

struct HandlerDeps {
  db::Database db;
  std::shared_ptr<GitRepositoryRepository> repos;
  std::shared_ptr<SyncTargetRepository> targets;
  std::shared_ptr<SyncHistoryRepository> history;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<hub::DriftEventRepository> drift;
  // The key of EncryptSecret (crypto::DeriveMasterKey of the signing key).
  crypto::Bytes master_key;
  envelope::AuditFunc audit;
  log::Logger logger;
};

class Handler {
 public:
  explicit Handler(HandlerDeps deps);

  // The nineteen guarded routes in registration order, paths relative to
  // "/api/v1".
  std::vector<envelope::Route> Routes() const;
  // The routes of Routes() that run syncs inside the request (method, path).
  static std::vector<std::pair<std::string, std::string>> BlockingRoutes();
  // POST "/webhooks/git/:repo_id" on the public group, a blocking route.
  void RegisterWebhook(http::RouterGroup& api) const;

  void handleCreateGitRepo(http::Context& c) const;
  void handleListGitRepos(http::Context& c) const;
  void handleGetGitRepo(http::Context& c) const;
  void handleUpdateGitRepo(http::Context& c) const;
  void handleDeleteGitRepo(http::Context& c) const;
  void handleTestGitRepoConnection(http::Context& c) const;
  void handleRefreshGitRepo(http::Context& c) const;
  void handleCreateSyncTarget(http::Context& c) const;
  void handleListSyncTargets(http::Context& c) const;
  void handleGetSyncTarget(http::Context& c) const;
  void handleUpdateSyncTarget(http::Context& c) const;
  void handleDeleteSyncTarget(http::Context& c) const;
  void handleSyncTargetSync(http::Context& c) const;
  void handleSyncTargetRollback(http::Context& c) const;
  void handlePauseSyncTarget(http::Context& c) const;
  void handleResumeSyncTarget(http::Context& c) const;
  void handleSyncTargetHistory(http::Context& c) const;
  void handleSyncTargetDrift(http::Context& c) const;
  void handleGetSyncHistory(http::Context& c) const;
  void handleGitWebhook(http::Context& c) const;

 private:
  // The repository of the path's id, once the caller may access its project.
  Result<GitRepository> accessibleRepo(http::Context& c) const;
  // checkSyncTargetAccessible: the target, or 404 / the project check.
  Result<SyncTarget> accessibleTarget(const http::Context& c, uint64_t id) const;
  // checkSyncHistoryAccessible.
  Result<SyncHistory> accessibleHistory(const http::Context& c, uint64_t id) const;
  // Syncs each target; {"triggered": [...], "failed": [...]}.
  Json syncEach(const ctx::Context& c, const std::vector<SyncTarget>& targets, const std::string& trigger,
                const std::string& triggered_by, size_t& triggered, size_t& failed) const;
  void setTargetStatus(http::Context& c, const char* status, const char* event) const;
  void audit(http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
             const Json& details) const;
  Result<std::string> seal(std::string_view plain, const char* what) const;

  HandlerDeps d_;
};

std::shared_ptr<Handler> NewHandler(HandlerDeps deps);

}  // namespace vantri::dorvane::gitops
