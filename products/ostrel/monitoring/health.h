// Health checks of the ostrel program and the /health, /health/ready and
// /health/live answers.
//
//   auto checker = monitoring::NewChecker(logger);
//   checker->Register("database", monitoring::CheckDatabase(db));
//   router.GET("/health", checker->Handle());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::vector {
class VectorStore;
}

namespace vantri::ostrel::monitoring {

// A check: no error means healthy.
using CheckFunc = std::function<Status(const ctx::Context&)>;

struct CheckResult {
  std::string Status;         // "ok" or "error"
  std::int64_t LatencyMS = 0;  // left out of the JSON when 0
  std::string Message;        // left out of the JSON when empty
};
Json ToJson(const CheckResult& r);

struct HealthResponse {
  std::string Status;  // "ok", "degraded" or "unhealthy"
  std::map<std::string, CheckResult> Checks;
  vantri::Time Timestamp;
};
Json ToJson(const HealthResponse& r);

class Checker {
 public:
  explicit Checker(log::Logger logger);
  // Filled at start-up, read-only afterwards.
  void Register(const std::string& name, CheckFunc check);
  HealthResponse RunAll(const ctx::Context& c) const;
  http::Handler Handle() const;  // 503 when "unhealthy"
  http::Handler Ready() const;   // "ready" when database and vector are "ok"
  http::Handler Live() const;    // always 200 "alive"

 private:
  std::map<std::string, CheckFunc> checks;
  log::Logger logger;
};

std::shared_ptr<Checker> NewChecker(std::optional<log::Logger> logger = std::nullopt);

CheckFunc CheckDatabase(db::Database db);
CheckFunc CheckVector(std::shared_ptr<vector::VectorStore> store);
// `failing` answers the failing providers by name (the gateway's
// CheckHealth); fails only when every watched name is failing.
CheckFunc CheckLLMGateway(std::function<std::map<std::string, Error>(const ctx::Context&)> failing,
                          std::vector<std::string> providers);
CheckFunc CheckDiskSpace(std::string dir);

}  // namespace vantri::ostrel::monitoring
