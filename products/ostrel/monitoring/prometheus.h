// Request and question counters of the ostrel program in the Prometheus
// text exposition format (no histogram buckets: a sum and a count per key).
//
//   auto reg = monitoring::NewPrometheusRegistry(db, logger);
//   router.Use([reg](http::Context& c) { reg->Middleware()(c); });
//   router.GET("/metrics", reg->Handler());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::ostrel::monitoring {

class PrometheusRegistry {
 public:
  PrometheusRegistry(std::optional<db::Database> db, log::Logger logger);

  // The request recorder, installed on the whole router.
  http::Handler Middleware();
  // GET "/metrics".
  http::Handler Handler();
  // The whole exposition text.
  std::string render();

 private:
  void renderTokens(std::string& out);

  std::mutex mu;
  vantri::Time startedAt;
  struct httpStat {
    std::int64_t count = 0;
    double durationMS = 0;
  };
  // By "method|path|status".
  std::map<std::string, httpStat> httpStats;
  std::map<std::string, std::int64_t> nlqQueries;
  std::optional<db::Database> db;
  log::Logger logger;
};

// A registry started now; no database: no token samples.
std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry(std::optional<db::Database> db,
                                                          std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::ostrel::monitoring
