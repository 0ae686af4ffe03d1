/*
 * Counts finished requests by method, route pattern and status, and writes the totals as
 * Prometheus text. The middleware times the rest of the chain and adds to a map under the mutex;
 * the metrics handler walks the same map under the same mutex. Derived registries hook in at three
 * points: after each counted request, for the request families, and after the lock is released.
 */
#include "platform/metrics/prometheus.h"

#include <charconv>
#include <chrono>

#include "platform/http/context.h"
#include "platform/http/metric_label.h"

namespace vantri::metrics {

namespace {

// method|path|status, split at the first two '|'.
bool SplitKey(std::string_view key, RequestKey& out) {
  size_t a = key.find('|');
  if (a == std::string_view::npos) return false;
  size_t b = key.find('|', a + 1);
  if (b == std::string_view::npos) return false;
  // The views point into key, which must outlive them. "GET|/users|200" has its bars at 3 and 10,
  // so the path is the 6 characters from 4.
  out = {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  return true;
}

std::string Decimal(double v) {
  char buf[64];
  // to_chars gives the shortest digits that read back as the same double, whatever the locale, and
  // writes no NUL, so the string is cut at end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

void Family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string RequestLabels(const RequestKey& k) {
  return "{method=" + text::Quote(k.method) + ",path=" + text::Quote(k.path) + ",status=" + text::Quote(k.status) +
         "}";
}

PrometheusRegistry::PrometheusRegistry(RegistryOptions options) : options(std::move(options)), startedAt(text::Now()) {}
PrometheusRegistry::~PrometheusRegistry() = default;

http::Handler PrometheusRegistry::Middleware() {
  // Captures the bare this pointer: the registry must outlive the router that holds the handler.
  return [this](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    if (!options.count_failed_handlers) {
      c.Next();
      return record(c, c.ResponseStatus(), start);
    }
    try {
      c.Next();
    } catch (...) {
      // The recovery further out has not answered yet, so the response status would not show the
      // 500.
      record(c, 500, start);
      throw;
    }
    // Outside the try, so an exception from record itself is not counted again as a failed
    // handler.
    record(c, c.ResponseStatus(), start);
  };
}

void PrometheusRegistry::record(const http::Context& c, int status, std::chrono::steady_clock::time_point start) {
  const std::string& pattern = c.RoutePattern();
  // Counting by pattern, not by URL, bounds the number of keys by the routes.
  if (pattern.empty() || pattern == "/metrics") return;
  double ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::string key = std::string(http::MetricMethodLabel(c.Method())) + "|" + pattern + "|" + std::to_string(status);
  std::lock_guard lock(mu);
  RequestStat& stat = httpStats[key];
  stat.count += 1;
  stat.durationMS += ms;
  // The mutex is still held, so an override must not call render, which would lock it again.
  observeLocked(pattern, status);
}

http::Handler PrometheusRegistry::Handler() {
  return [this](http::Context& c) { c.Data(200, std::string(kContentType), render()); };
}

std::string PrometheusRegistry::render() {
  std::string out;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(text::Now() - startedAt).count();
  Family(out, options.uptime_family, "服务运行时长（秒）", "gauge");
  out.append(options.uptime_family).append(" ").append(std::to_string(uptime)).append("\n");
  {
    // This block ends the lock before renderUnlocked, so slow work there does not hold up
    // requests.
    std::lock_guard lock(mu);
    // The map is ordered by key bytes; keys that do not split are skipped.
    // Views and pointers point into the map.
    Requests requests;
    requests.reserve(httpStats.size());
    for (const auto& [key, stat] : httpStats) {
      RequestKey parts;
      if (SplitKey(key, parts)) requests.emplace_back(parts, &stat);
    }
    renderRequestsLocked(out, requests);
  }
  renderUnlocked(out);
  return out;
}

void PrometheusRegistry::observeLocked(std::string_view, int) {}

void PrometheusRegistry::renderRequestsLocked(std::string& out, const Requests& requests) {
  Family(out, "http_requests_total", "HTTP 请求总数", "counter");
  for (const auto& [key, stat] : requests)
    out.append("http_requests_total").append(RequestLabels(key)).append(" ").append(std::to_string(stat->count)).append("\n");
  Family(out, "http_request_duration_seconds", "HTTP 请求耗时（秒）", "summary");
  // A second loop, because the format wants the lines of one family together. Milliseconds become
  // seconds here: 1500 gives 1.5.
  for (const auto& [key, stat] : requests) {
    const std::string labels = RequestLabels(key);
    out.append("http_request_duration_seconds_sum").append(labels).append(" ");
    out.append(Decimal(stat->durationMS / 1000)).append("\n");
    out.append("http_request_duration_seconds_count").append(labels).append(" ");
    out.append(std::to_string(stat->count)).append("\n");
  }
}

void PrometheusRegistry::renderUnlocked(std::string&) {}

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry() { return std::make_shared<PrometheusRegistry>(); }

}  // namespace vantri::metrics
