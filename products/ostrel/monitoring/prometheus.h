// Request and question counters of the ostrel program in the Prometheus
// text exposition format (no histogram buckets: a sum and a count per key),
// over the platform's registry: its request families in ostrel's form, the
// chat questions by outcome and the LLM token totals.
//
//   auto reg = monitoring::NewPrometheusRegistry(db, logger);
//   router.Use(reg->Middleware());
//   router.GET("/metrics", reg->Handler());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/db/db.h"
#include "platform/log/log.h"
#include "platform/metrics/prometheus.h"

namespace vantri::ostrel::monitoring {

class PrometheusRegistry : public metrics::PrometheusRegistry {
 public:
  PrometheusRegistry(std::optional<db::Database> db, log::Logger logger);

 protected:
  void observeLocked(std::string_view pattern, int status) override;
  // http_requests_total, http_request_duration_ms_sum and _count as
  // counters, then nlq_query_total.
  void renderRequestsLocked(std::string& out, const Requests& requests) override;
  // llm_tokens_total.
  void renderUnlocked(std::string& out) override;

 private:
  // Guarded by the registry's lock.
  std::map<std::string, std::int64_t> nlqQueries;
  std::optional<db::Database> db;
  log::Logger logger;
};

// A registry started now; no database: no token samples.
std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry(std::optional<db::Database> db,
                                                          std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::ostrel::monitoring
