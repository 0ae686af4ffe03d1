#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

void Server::Stop() {}

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config>, log::Logger, db::Database,
                                          NewServerOptions) {
  return Fail(NewError("not yet built"));
}

}  // namespace vantri::ostrel::server
