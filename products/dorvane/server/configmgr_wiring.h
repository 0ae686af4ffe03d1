// Configuration templates and sealed secrets in the program: the renderer
// over the GitOps repositories and the environments, the secret manager
// with project keys wrapped under the program's master key, and their
// routes.
#pragma once

namespace vantri::dorvane::server {

class Server;

// Builds the renderer, the secret manager and the routes' handler; after
// the GitOps repositories.
void wireConfigMgr(Server& s);

}  // namespace vantri::dorvane::server
