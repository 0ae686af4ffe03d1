// The payment server's three metrics in the Prometheus text exposition:
// pellory_http_requests_total{method,path,status}, the in-flight gauge and
// the health gauge (nothing sets it: 0), and the standard process metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/http/router.h"

namespace vantri::pellory::server {

class Metrics {
 public:
  // Counts the request under its route pattern ("unknown" when no route
  // matched) once the rest of the chain has answered.
  http::Handler Middleware();
  // GET "/metrics".
  http::Handler Handler();
  std::string Render();

 private:
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> requests_;
  std::int64_t inFlight_ = 0;
  // Unix time of construction, for process_start_time_seconds.
  const double started_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
};

std::shared_ptr<Metrics> NewMetrics();

}  // namespace vantri::pellory::server
