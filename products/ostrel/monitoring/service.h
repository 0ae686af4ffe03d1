// Query figures of the ostrel program from the question log and the model
// call log: totals, success rate, latencies (mean and 95th percentile),
// questions per intent, model failures and tokens, and a day-by-day history
// on the server's local calendar. The figures are cached for 10 seconds.
//
//   auto svc = monitoring::NewService(db, logger);
//   auto h = std::make_shared<monitoring::Handler>(svc, logger);
//   monitoring::Handler::RegisterRoutes(authed, h);   // "/monitoring/metrics", "/monitoring/history"
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::ostrel::monitoring {

struct Metrics {
  int64_t TotalQueries = 0;
  double SuccessRate = 0;
  double AvgLatencyMS = 0;
  double P95LatencyMS = 0;
  std::optional<double> LLMFailureRate{};
  std::optional<int64_t> LLMTokensTotal{};
  std::map<std::string, int64_t> ByIntent{};
  int64_t FailedQueries = 0;
};
// Absent model figures and an empty intent table are left out.
Json ToJson(const Metrics& m);

struct HistoryPoint {
  std::string TS{};  // local date, "2026-03-07"
  int64_t Queries = 0;
  double SuccessRate = 0;
  double AvgLatencyMS = 0;
};
Json ToJson(const HistoryPoint& p);

// Days of a history window: 1 for "1d", 30 for "30d", 7 for any other text.
int HistoryDays(std::string_view window);

class Service {
 public:
  // now: the clock of the cache and of "today"; empty: text::Now.
  Service(db::Database db, log::Logger logger, std::function<Time()> now = nullptr);

  // The figures of every user: the cached snapshot while it is younger
  // than 10 seconds, else a new one, computed outside the lock by one
  // caller at a time: callers that find it stale meanwhile wait for that
  // reading (and read again themselves when it failed) until their own
  // context ends.
  Result<Metrics> GetMetrics(const ctx::Context& c);
  // The figures of one user's questions and model calls, read each time.
  Result<Metrics> GetUserMetrics(const ctx::Context& c, const std::string& user_id) const;
  // One point per local date, from (days - 1) days ago to today; of one
  // user's questions when user_id is not empty.
  Result<std::vector<HistoryPoint>> GetHistory(const ctx::Context& c, std::string_view window,
                                               const std::string& user_id = "") const;

 private:
  // Of every user when user_id is empty.
  Result<Metrics> computeMetrics(const ctx::Context& c, const std::string& user_id) const;
  Result<double> p95Latency(const ctx::Context& c, const std::string& user_id) const;

  db::Database db;
  log::Logger logger;
  std::function<Time()> now;
  std::mutex mu;  // guards the cache fields and `computing`
  std::condition_variable_any computed;
  bool computing = false;  // a reading is under way
  std::optional<Metrics> metricsCache;
  Time metricsCacheAt{};
};

std::shared_ptr<Service> NewService(db::Database db, std::optional<log::Logger> logger = std::nullopt,
                                    std::function<Time()> now = nullptr);

// The two routes of signed-in users, in the answer form with message and
// trace_id: an administrator reads every user's figures, anyone else their
// own.
class Handler {
 public:
  using AdminCheck = std::function<bool(const http::Context&)>;
  Handler(std::shared_ptr<Service> svc, log::Logger logger, AdminCheck is_admin = {});
  // GET "/monitoring/metrics" and "/monitoring/history" on `group`.
  static void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Handler> h);

  void Metrics(http::Context& c) const;
  // `window` as given (even empty), else "7d"; echoed in the answer.
  void History(http::Context& c) const;

 private:
  // The user whose figures the caller reads; "" for every user.
  std::string scope(const http::Context& c) const;

  std::shared_ptr<Service> svc;
  log::Logger logger;
  AdminCheck isAdmin;
};

}  // namespace vantri::ostrel::monitoring
