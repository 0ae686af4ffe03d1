/*
 * Counts requests in a middleware and renders the totals as Prometheus text. The request map is
 * guarded by a mutex, while the in-flight and health gauges are atomics that need no lock. Each
 * scrape reads the current values and also takes the resident memory from the system.
 */
#include "products/brennic/server/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "platform/http/context.h"
#include "platform/http/metric_label.h"

namespace vantri::brennic::server {

namespace {

// Escapes what would end or break a quoted label value: a path a"b is written as a\"b.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// Resident memory from /proc/self/statm; 0 when unreadable.
int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return 0;
  // The file counts in pages, taken here as 4096 bytes each: 2560 pages give 10485760.
  return resident * 4096;
}

}  // namespace

Metrics::Metrics() : started_(text::Now()) {}

void Metrics::Middleware(http::Context& c) {
  in_flight_.fetch_add(1);
  // The destructor lowers the gauge on every way out, also when a handler throws; the request is
  // then not counted in the map.
  struct Leave {
    std::atomic<int64_t>& g;
    ~Leave() { g.fetch_sub(1); }
  } leave{in_flight_};
  c.Next();
  const std::string method(http::MetricMethodLabel(c.Method()));
  // The pattern stands for all ids of a route, so the map grows with the routes and not with the
  // URLs requested.
  std::string path = c.RoutePattern();
  if (path.empty()) path = "unknown";
  std::lock_guard lock(mu_);
  // Read after Next, when the handler has set the status; a new key starts at zero.
  ++requests_[{std::move(method), std::move(path), std::to_string(c.ResponseStatus())}];
}

void Metrics::Expose(http::Context& c) {
  c.Data(200, "text/plain; version=0.0.4; charset=utf-8", Render());
}

void Metrics::SetHealthStatus(const std::string& overall) {
  health_.store(overall == "healthy" ? 0 : overall == "degraded" ? 1 : 2);
}

std::string Metrics::Render() {
  std::string out;
  out += "# HELP brennic_http_requests_total HTTP 请求总数（按 method/path/status 分组）\n";
  out += "# TYPE brennic_http_requests_total counter\n";
  {
    // Held just for the walk over the map, so requests that finish meanwhile wait no longer than
    // that.
    std::lock_guard lock(mu_);
    for (const auto& [key, n] : requests_) {
      const auto& [method, path, status] = key;
      out += fmt::format("brennic_http_requests_total{{method=\"{}\",path=\"{}\",status=\"{}\"}} {}\n",
                         labelValue(method), labelValue(path), labelValue(status), n);
    }
  }
  out += "# HELP brennic_http_requests_in_flight 当前进行中的请求数\n";
  out += "# TYPE brennic_http_requests_in_flight gauge\n";
  out += fmt::format("brennic_http_requests_in_flight {}\n", in_flight_.load());
  out += "# HELP brennic_health_status 最近一次健康检查状态（0=healthy,1=degraded,2=unhealthy）\n";
  out += "# TYPE brennic_health_status gauge\n";
  out += fmt::format("brennic_health_status {}\n", health_.load());
  const double start =
      std::chrono::duration<double>(started_.time_since_epoch()).count();
  out += "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n";
  out += "# TYPE process_start_time_seconds gauge\n";
  out += fmt::format("process_start_time_seconds {:.3f}\n", start);
  out += "# HELP process_resident_memory_bytes Resident memory size in bytes.\n";
  out += "# TYPE process_resident_memory_bytes gauge\n";
  out += fmt::format("process_resident_memory_bytes {}\n", residentBytes());
  return out;
}

}  // namespace vantri::brennic::server
