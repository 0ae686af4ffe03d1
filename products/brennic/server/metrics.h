// Request metrics of the brennic server in the Prometheus text exposition:
// requests by method, route pattern and status, requests in flight, and
// the outcome of the latest health check.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/text/text.h"

namespace vantri::http {
class Context;
}

namespace vantri::brennic::server {

class Metrics {
 public:
  Metrics();
  // The engine-wide middleware.
  void Middleware(http::Context& c);
  // GET /metrics.
  void Expose(http::Context& c);
  std::string Render();

  // 0 healthy, 1 degraded, 2 anything else.
  void SetHealthStatus(const std::string& overall);
  int64_t InFlight() const { return in_flight_.load(); }

 private:
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> requests_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> health_{0};
  Time started_;
};

}  // namespace vantri::brennic::server
