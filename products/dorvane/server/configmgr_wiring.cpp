#include "products/dorvane/server/configmgr_wiring.h"

#include "platform/config/config.h"
#include "platform/crypto/secret.h"
#include "products/dorvane/configmgr/handler.h"
#include "products/dorvane/configmgr/render.h"
#include "products/dorvane/configmgr/secrets.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

void wireConfigMgr(Server& s) {
  auto repos = configmgr::NewConfigRepos(s.db);
  auto render = configmgr::NewRenderService(s.db, repos, s.gitRepoRepo, envmgr::NewEnvironmentRepository(s.db),
                                            s.logger, s.config->Dorvane.GitopsSnapshotMaxBytes);
  auto kms = configmgr::NewLocalKMS(repos.Encryption, crypto::DeriveMasterKey(s.config->Security.SecretKey), s.logger);
  s.secretMgr = configmgr::NewSecretManager(s.db, repos, kms, s.logger);
  Server* server = &s;
  s.configRoutes = configmgr::NewHandler(
      {.db = s.db,
       .repos = repos,
       .git_repos = s.gitRepoRepo,
       .render = render,
       .secrets = s.secretMgr,
       .audit = [server](http::Context& c, const std::string& event, const std::string& ref,
                         const std::string& result, const Json& details) {
         server->recordAudit(c, event, ref, result, details);
       }});
}

}  // namespace vantri::dorvane::server
