// The service token that the ostrel program signs for its calls to the
// other products.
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

namespace vantri::ostrel::server {

class serviceTokenProvider {
 public:
  explicit serviceTokenProvider(std::shared_ptr<const config::Config> cfg);
  // The cached token, renewed 5 minutes before its hour is over.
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

}  // namespace vantri::ostrel::server
