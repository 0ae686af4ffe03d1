// caldrin's observability: the start-up summary of the freshly opened
// database and LLM configuration, and the request registry behind GET
// "/metrics" with the figures read at each scrape (LLM calls, task queue,
// scheduler runs) and the state of the attached LLM gateway.
//
//   BootstrapSummary(logger, db, NewLLMGatewayReader(llm::NewGatewayFromConfig(cfg, {})).get(), -1);
//   auto reg = NewPrometheusRegistry(db, logger);
//   reg->AttachGateway(NewLLMGatewayReader(gateway));
//   router.Use(reg->Middleware());            // after logging and recovery
//   router.GET("/metrics", reg->Handler());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/metrics/prometheus.h"

namespace vantri::llm {
class Gateway;
}

namespace vantri::caldrin::monitoring {

// The registry's view of the LLM gateway.
class GatewayStateReader {
 public:
  virtual ~GatewayStateReader() = default;
  // "closed", "open" or "half_open".
  virtual std::string CircuitState(const std::string& provider) const = 0;
  // Ascending.
  virtual std::vector<std::string> Providers() const = 0;
};

// The gateway's providers and breaker states; none for no gateway.
std::shared_ptr<GatewayStateReader> NewLLMGatewayReader(std::shared_ptr<llm::Gateway> gw);

// One finding of the start-up summary.
struct CheckItem {
  std::string Name;    // tables_migrated, llm_routes, scheduler_jobs, task_queue
  std::string Status;  // "ok" or "warn"
  std::string Detail;
};
// {"name","status","detail"}.
Json ToJson(const CheckItem& item);

// The four checks, written as one info record "bootstrap_summary" (items
// as JSON text, then each check's detail under its name). A negative job
// count counts the scheduler_jobs table. No check fails: a failed one is a
// "warn" item.
std::vector<CheckItem> BootstrapSummary(const log::Logger& logger, const db::Database* db,
                                        const GatewayStateReader* gateway, int64_t scheduler_jobs);

class PrometheusRegistry final : public metrics::PrometheusRegistry {
 public:
  // Without a database the scrape shows no LLM call or scheduler samples
  // and a queue depth of 0.
  PrometheusRegistry(std::optional<db::Database> db, log::Logger logger);

  // An absent reader is ignored; otherwise it replaces the earlier one.
  void AttachGateway(std::shared_ptr<GatewayStateReader> reader);
  // A set queue depth; below 0 the task table is counted at each scrape.
  void SetTaskQueueDepth(int64_t n);
  void IncCircuitOpen(const std::string& provider);

 protected:
  // The platform's request families, then the circuit openings and states
  // (the gateway asked under the registry's lock: registry, gateway,
  // breaker).
  void renderRequestsLocked(std::string& out, const Requests& requests) override;
  // LLM calls by result, the task queue depth and the scheduler runs, read
  // from the database outside the lock.
  void renderUnlocked(std::string& out) override;

 private:
  int64_t taskQueueDepthNow();

  std::optional<db::Database> db_;
  log::Logger logger_;
  // Guards the three members below.
  std::mutex mu_;
  std::shared_ptr<GatewayStateReader> gateway_;
  std::map<std::string, int64_t> circuitOpens_;
  int64_t taskQueueDepth_ = -1;
};

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry(std::optional<db::Database> db, log::Logger logger = {});

}  // namespace vantri::caldrin::monitoring
