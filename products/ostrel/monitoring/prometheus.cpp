/*
 * Adds chat question outcomes and LLM token totals to the platform's metrics registry, and writes
 * its request counters in this program's form. The two functions ending in Locked use nlqQueries
 * and expect the registry's lock to be held. renderUnlocked leaves that map alone and queries the
 * database on each rendering, so a slow query need not hold the lock.
 */
#include "products/ostrel/monitoring/prometheus.h"

#include <charconv>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/value.h"
#include "platform/model/llm.h"

namespace vantri::ostrel::monitoring {

namespace {

constexpr std::string_view kChatPattern = "/api/v1/chat";

// Formats independently of the locale: 12.5 gives "12.50". A number too long for the buffer gives
// "0.00".
std::string Fixed2(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buf, end);
}

}  // namespace

PrometheusRegistry::PrometheusRegistry(std::optional<db::Database> db, log::Logger logger)
    : db(std::move(db)), logger(std::move(logger)) {}

void PrometheusRegistry::observeLocked(std::string_view pattern, int status) {
  // The pattern must match exactly, so "/api/v1/chat/sessions" is not counted. 201 is a success;
  // 302 and 500 are errors.
  if (pattern == kChatPattern) nlqQueries[status >= 200 && status <= 299 ? "success" : "error"] += 1;
}

void PrometheusRegistry::renderRequestsLocked(std::string& out, const Requests& requests) {
  using metrics::Family;
  using metrics::RequestLabels;
  Family(out, "http_requests_total", "HTTP 请求总数", "counter");
  for (const auto& [key, stat] : requests) {
    out.append("http_requests_total").append(RequestLabels(key)).append(" ");
    out.append(std::to_string(stat->count)).append("\n");
  }
  // The sum and the count are the two parts of one summary without quantiles.
  Family(out, "http_request_duration_ms", "HTTP 请求耗时总和（毫秒）与请求次数", "summary");
  for (const auto& [key, stat] : requests) {
    out.append("http_request_duration_ms_sum").append(RequestLabels(key)).append(" ");
    out.append(Fixed2(stat->durationMS)).append("\n");
  }
  for (const auto& [key, stat] : requests) {
    out.append("http_request_duration_ms_count").append(RequestLabels(key)).append(" ");
    out.append(std::to_string(stat->count)).append("\n");
  }
  Family(out, "nlq_query_total", "NLQ 查询总数", "counter");
  // Goes over fixed labels, not the map, so both samples appear with 0 before the first question.
  for (const char* label : {"success", "error"}) {
    auto it = nlqQueries.find(label);
    out.append("nlq_query_total{status=").append(text::Quote(label)).append("} ");
    out.append(std::to_string(it == nlqQueries.end() ? 0 : it->second)).append("\n");
  }
}

void PrometheusRegistry::renderUnlocked(std::string& out) {
  metrics::Family(out, "llm_tokens_total", "LLM Token 消耗总数", "counter");
  // Without a database the family keeps its header lines but has no samples.
  if (!db || !*db) return;
  // SUM over no rows is NULL; COALESCE turns that into 0.
  const std::string sql = "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) FROM " +
                          model::LLMCallLog::TableName();
  // VT_TRY returns from the function around it with an error; the lambda gives it a Result to
  // return, since renderUnlocked is void.
  auto sums = [&]() -> Result<std::pair<int64_t, int64_t>> {
    VT_TRY(auto row, db->QueryRow(ctx::Background(), sql));
    VT_TRY(int64_t prompt, db::ToInt(row[0]));
    VT_TRY(int64_t completion, db::ToInt(row[1]));
    return std::pair{prompt, completion};
  }();
  if (!sums) {
    // A failed read is logged and the rest of the exposition stays usable.
    logger.Warn("聚合 llm_call_logs token 失败", {{"error", ErrorText(sums.error())}});
    return;
  }
  out.append("llm_tokens_total{type=").append(text::Quote("prompt")).append("} ");
  out.append(std::to_string(sums->first)).append("\n");
  out.append("llm_tokens_total{type=").append(text::Quote("completion")).append("} ");
  out.append(std::to_string(sums->second)).append("\n");
}

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry(std::optional<db::Database> db,
                                                          std::optional<log::Logger> logger) {
  return std::make_shared<PrometheusRegistry>(std::move(db), logger ? *logger : log::Logger());
}

}  // namespace vantri::ostrel::monitoring
