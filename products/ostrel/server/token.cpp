#include "products/ostrel/server/token.h"

#include "platform/config/config.h"

namespace vantri::ostrel::server {

serviceTokenProvider::serviceTokenProvider(std::shared_ptr<const config::Config> c) : cfg(std::move(c)) {}

std::string serviceTokenProvider::Token() { return {}; }

}  // namespace vantri::ostrel::server
