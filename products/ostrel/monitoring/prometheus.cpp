#include "products/ostrel/monitoring/prometheus.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/value.h"
#include "platform/http/context.h"
#include "platform/model/llm.h"

namespace vantri::ostrel::monitoring {

namespace {

constexpr std::string_view kChatPattern = "/api/v1/chat";

struct KeyParts {
  std::string_view method, path, status;
};

// method|path|status, split at the first two '|'.
bool SplitKey(std::string_view key, KeyParts& out) {
  size_t a = key.find('|');
  if (a == std::string_view::npos) return false;
  size_t b = key.find('|', a + 1);
  if (b == std::string_view::npos) return false;
  out = {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  return true;
}

std::string Labels(const KeyParts& k) {
  return "{method=" + text::Quote(k.method) + ",path=" + text::Quote(k.path) + ",status=" + text::Quote(k.status) +
         "}";
}

std::string Fixed2(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buf, end);
}

void Family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

PrometheusRegistry::PrometheusRegistry(std::optional<db::Database> db, log::Logger logger)
    : startedAt(text::Now()), db(std::move(db)), logger(std::move(logger)) {}

http::Handler PrometheusRegistry::Middleware() {
  return [this](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    const std::string& pattern = c.RoutePattern();
    if (pattern.empty() || pattern == "/metrics") return;
    int status = c.ResponseStatus();
    double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::string key = c.Method() + "|" + pattern + "|" + std::to_string(status);
    std::lock_guard lock(mu);
    httpStat& stat = httpStats[key];
    stat.count += 1;
    stat.durationMS += ms;
    if (pattern == kChatPattern) nlqQueries[status >= 200 && status <= 299 ? "success" : "error"] += 1;
  };
}

http::Handler PrometheusRegistry::Handler() {
  return [this](http::Context& c) {
    c.Data(200, "text/plain; version=0.0.4; charset=utf-8", render());
  };
}

std::string PrometheusRegistry::render() {
  std::string out;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(text::Now() - startedAt).count();
  Family(out, "vantri_action_uptime_seconds", "服务运行时长（秒）", "gauge");
  out.append("vantri_action_uptime_seconds ").append(std::to_string(uptime)).append("\n");
  {
    std::lock_guard lock(mu);
    // The map is ordered by key bytes; one list serves the three sections,
    // keys that do not split are skipped. Views and pointers point into the map.
    std::vector<std::pair<const httpStat*, KeyParts>> keys;
    keys.reserve(httpStats.size());
    for (const auto& [key, stat] : httpStats) {
      KeyParts parts;
      if (SplitKey(key, parts)) keys.emplace_back(&stat, parts);
    }

    Family(out, "http_requests_total", "HTTP 请求总数", "counter");
    for (const auto& [stat, parts] : keys) {
      out.append("http_requests_total").append(Labels(parts)).append(" ");
      out.append(std::to_string(stat->count)).append("\n");
    }
    Family(out, "http_request_duration_ms_sum", "HTTP 请求耗时总和（毫秒）", "counter");
    for (const auto& [stat, parts] : keys) {
      out.append("http_request_duration_ms_sum").append(Labels(parts)).append(" ");
      out.append(Fixed2(stat->durationMS)).append("\n");
    }
    Family(out, "http_request_duration_ms_count", "HTTP 请求次数", "counter");
    for (const auto& [stat, parts] : keys) {
      out.append("http_request_duration_ms_count").append(Labels(parts)).append(" ");
      out.append(std::to_string(stat->count)).append("\n");
    }
    Family(out, "nlq_query_total", "NLQ 查询总数", "counter");
    for (const char* label : {"success", "error"}) {
      auto it = nlqQueries.find(label);
      out.append("nlq_query_total{status=").append(text::Quote(label)).append("} ");
      out.append(std::to_string(it == nlqQueries.end() ? 0 : it->second)).append("\n");
    }
  }
  Family(out, "llm_tokens_total", "LLM Token 消耗总数", "counter");
  renderTokens(out);
  return out;
}

void PrometheusRegistry::renderTokens(std::string& out) {
  if (!db || !*db) return;
  const std::string sql = "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0) FROM " +
                          model::LLMCallLog::TableName();
  auto sums = [&]() -> Result<std::pair<int64_t, int64_t>> {
    VT_TRY(auto row, db->QueryRow(ctx::Background(), sql));
    VT_TRY(int64_t prompt, db::ToInt(row[0]));
    VT_TRY(int64_t completion, db::ToInt(row[1]));
    return std::pair{prompt, completion};
  }();
  if (!sums) {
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
