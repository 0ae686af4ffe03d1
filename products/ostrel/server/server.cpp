#include "products/ostrel/server/server.h"

#include "platform/config/hotreload.h"
#include "platform/http/router.h"
#include "platform/ierr/ierr.h"

namespace vantri::ostrel::server {

Server::Server() = default;
Server::~Server() = default;

http::Router& Server::Handler() { return *router; }

graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

void Server::Stop() {}

std::shared_ptr<const config::Config> Server::currentConfig() const {
  return config::CurrentConfig(hotReload.get(), config);
}

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config>, log::Logger, db::Database,
                                          NewServerOptions) {
  return Fail(NewError("not yet built"));
}

}  // namespace vantri::ostrel::server
