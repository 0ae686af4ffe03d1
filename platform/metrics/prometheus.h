// Request counters of a program in the Prometheus text exposition format
// (version 0.0.4): requests and their summed durations by method, route
// pattern and status, and the uptime. A program that publishes more
// derives from the registry and adds its families.
//
//   auto reg = metrics::NewPrometheusRegistry();
//   router.Use(reg->Middleware());            // after logging and recovery
//   router.GET("/metrics", reg->Handler());
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"
#include "platform/text/text.h"

namespace vantri::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The "# HELP" and "# TYPE" lines of a family.
void Family(std::string& out, std::string_view name, std::string_view help, std::string_view type);

// One request key split into its labels.
struct RequestKey {
  std::string_view method, path, status;
};
// {method="...",path="...",status="..."}
std::string RequestLabels(const RequestKey& k);

// The counters of one request key; the count goes with the duration sum.
struct RequestStat {
  std::int64_t count = 0;
  double durationMS = 0;
};

struct RegistryOptions {
  // The name of the uptime gauge.
  std::string uptime_family = "vantri_action_uptime_seconds";
  // A handler that throws is counted with status 500 (what the recovery
  // answers) before the exception goes on; off, it is not counted.
  bool count_failed_handlers = false;
};

class PrometheusRegistry {
 public:
  explicit PrometheusRegistry(RegistryOptions options = {});
  virtual ~PrometheusRegistry();
  PrometheusRegistry(const PrometheusRegistry&) = delete;
  PrometheusRegistry& operator=(const PrometheusRegistry&) = delete;

  // The request recorder, installed on the whole router. Requests without a
  // matched route and GET "/metrics" itself are not counted; the method is
  // its metric label (http::MetricMethodLabel), the duration kept in whole
  // milliseconds.
  http::Handler Middleware();
  // GET "/metrics".
  http::Handler Handler();
  // The whole exposition text: the uptime gauge, then the request families
  // and what the hooks add, under the registry's lock, then renderUnlocked.
  std::string render();

  using Requests = std::vector<std::pair<RequestKey, const RequestStat*>>;

 protected:
  // Every counted request, under the lock, after its counters were added.
  virtual void observeLocked(std::string_view pattern, int status);
  // The request families, under the lock; keys in ascending byte order.
  // Default: http_requests_total (counter) and http_request_duration_seconds
  // (a summary without quantiles: _sum in seconds and _count).
  virtual void renderRequestsLocked(std::string& out, const Requests& requests);
  // Families written after the lock is released (nothing by default).
  virtual void renderUnlocked(std::string& out);

 private:
  void record(const http::Context& c, int status, std::chrono::steady_clock::time_point start);

  RegistryOptions options;
  std::mutex mu;
  Time startedAt;
  // By "method|path|status".
  std::map<std::string, RequestStat> httpStats;
};

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry();

}  // namespace vantri::metrics
