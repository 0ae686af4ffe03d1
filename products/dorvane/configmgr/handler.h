// The eighteen configuration routes of the delivery server, under
// "/api/v1": a project's configuration templates with rendering and diff
// per environment, its encrypted secrets (create, read, describe, delete,
// rotate, reveal, sealed document, batch rotation) and its encryption
// settings.
//
//   auto h = configmgr::NewHandler({.db = db, .repos = repos, .git_repos = git, .render = render,
//                                   .secrets = secrets, .audit = audit});
//   server.mountRoutes(authed, h->Routes());   // each behind RequirePerm(r.Perm)
//
// A secret's value enters only through "plaintext" of the create body and
// leaves only through the decrypt answer; no answer carries key material
// or a cipher text outside the sealed document.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "products/dorvane/configmgr/render.h"
#include "products/dorvane/configmgr/repository.h"
#include "products/dorvane/configmgr/secrets.h"
#include "products/dorvane/envelope/envelope.h"

namespace vantri::dorvane::gitops {
class GitRepositoryRepository;
}

namespace vantri::dorvane::configmgr {

struct HandlerDeps {
  db::Database db;
  ConfigRepos repos;
  std::shared_ptr<gitops::GitRepositoryRepository> git_repos;
  std::shared_ptr<RenderService> render;
  std::shared_ptr<SecretManager> secrets;
  envelope::AuditFunc audit;
};

class Handler {
 public:
  explicit Handler(HandlerDeps deps) : d_(std::move(deps)) {}

  // The routes in registration order, paths relative to "/api/v1".
  std::vector<envelope::Route> Routes() const;

  void handleCreateConfigTemplate(http::Context& c) const;
  void handleListConfigTemplates(http::Context& c) const;
  void handleGetConfigTemplate(http::Context& c) const;
  void handleUpdateConfigTemplate(http::Context& c) const;
  void handleDeleteConfigTemplate(http::Context& c) const;
  void handleRenderConfigTemplate(http::Context& c) const;
  void handleDiffConfigTemplate(http::Context& c) const;
  void handleCreateSecret(http::Context& c) const;
  void handleListSecrets(http::Context& c) const;
  void handleGetSecret(http::Context& c) const;
  void handleUpdateSecret(http::Context& c) const;
  void handleDeleteSecret(http::Context& c) const;
  void handleRotateSecret(http::Context& c) const;
  void handleDecryptSecret(http::Context& c) const;
  void handleRotateSecretsBatch(http::Context& c) const;
  void handleSealedSecretYAML(http::Context& c) const;
  void handleGetEncryptionConfig(http::Context& c) const;
  void handleUpdateEncryptionConfig(http::Context& c) const;

 private:
  // The template of the id, once the caller may access its project.
  Result<ConfigTemplate> accessibleTemplate(http::Context& c, uint64_t id) const;
  Result<Secret> findSecret(http::Context& c, uint64_t id) const;
  // NOT_FOUND or 400 unless the repository is of the project.
  Status checkRepoOfProject(http::Context& c, uint64_t repo_id, uint64_t project_id) const;
  void audit(http::Context& c, const std::string& event, uint64_t ref, const std::string& result,
             const Json& details) const;

  HandlerDeps d_;
};

std::shared_ptr<Handler> NewHandler(HandlerDeps deps);

}  // namespace vantri::dorvane::configmgr
