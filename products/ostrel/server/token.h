// The service token that the ostrel program signs for its calls to the
// other products: an HS256 token for the user "admin" with the id
// "service-account", valid for one hour.
//
//   auto provider = std::make_shared<serviceTokenProvider>(cfg);
//   client.SetTokenFunc([provider] { return provider->Token(); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text/text.h"

namespace vantri::config {
struct Config;
}
namespace vantri::log {
class Logger;
}
namespace vantri::ostrel::oag {
class Client;
class Service;
}  // namespace vantri::ostrel::oag

namespace vantri::ostrel::server {

// A freshly signed service token ({"sub","id","roles","scope","iat","exp"},
// exp one hour after iat) over the bytes of security.secret_key; empty
// without a configuration or when signing fails.
std::string issueServiceToken(const config::Config* cfg, vantri::Time now = text::Now());

class serviceTokenProvider {
 public:
  // The clock is the system clock and issue signs with cfg's key at the
  // provider's clock; both may be replaced.
  explicit serviceTokenProvider(std::shared_ptr<const config::Config> cfg);
  // The cached token while it is younger than ttl - renewBefore (55
  // minutes), else a new one. A failed issue keeps the cached token.
  std::string Token();

  std::shared_ptr<const config::Config> cfg;
  std::chrono::seconds ttl{3600};
  std::chrono::seconds renewBefore{300};
  std::function<vantri::Time()> now;
  std::function<std::string()> issue;

 private:
  std::mutex mu;
  std::string token;
  vantri::Time issuedAt{};
};

// The token of the workflow calls to the data platform, chosen at every
// call: trimmed caldrin.oag.service_token, else trimmed
// caldrin.action_validator_token, else the provider's token.
std::function<std::string()> caldrinServiceTokenFunc(std::shared_ptr<const config::Config> cfg,
                                                     std::shared_ptr<serviceTokenProvider> provider);

// Trimmed caldrin.oag.base_url, else trimmed caldrin.base_url; empty
// without a configuration.
std::string caldrinBaseURLForEvents(const config::Config* cfg);

// The ontology context service and its ontology API client from
// caldrin.oag; neither when it is switched off or no address is set.
struct oagWiring {
  std::shared_ptr<oag::Service> service;
  std::shared_ptr<oag::Client> client;
};
oagWiring buildOAGServiceFromConfig(const config::Config* cfg, const log::Logger& logger,
                                    std::function<std::string()> token_fn);

}  // namespace vantri::ostrel::server
