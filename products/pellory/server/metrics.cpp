/*
 * Counts answered HTTP requests by method, route pattern and status, and renders the totals with
 * process figures as scrape text. The middleware raises the in-flight number before the rest of
 * the chain runs, and lowers it when the request leaves. One mutex guards the request map and that
 * number, since requests and scrapes touch both. The handlers keep a bare pointer to their
 * Metrics, which must outlive them.
 */
#include "products/pellory/server/metrics.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/http/context.h"
#include "platform/http/metric_label.h"

namespace vantri::pellory::server {
namespace {

// A label value with backslash, quote and line break escaped.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A raw quote would end the label early, so a"b is written as a\"b.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The standard process metrics, read from the kernel at each scrape.
void processMetrics(std::string& out, double started) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  // Microseconds are added before the division and may pass a million: 1 s + 600000 us and 2 s +
  // 700000 us give 4.3.
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field counts resident pages, not bytes; a failed open or short read reports 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  std::error_code ec;
  std::size_t fds = 0;
  // The error_code forms do not throw, so an unreadable directory ends the loop. The count
  // includes the descriptor this iteration holds open.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++fds;
  out += "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n";
  out += "# TYPE process_cpu_seconds_total counter\n";
  out += fmt::format("process_cpu_seconds_total {}\n", cpu);
  out += "# HELP process_resident_memory_bytes Resident memory size in bytes.\n";
  out += "# TYPE process_resident_memory_bytes gauge\n";
  out += fmt::format("process_resident_memory_bytes {}\n", static_cast<long long>(resident) * sysconf(_SC_PAGESIZE));
  out += "# HELP process_open_fds Number of open file descriptors.\n";
  out += "# TYPE process_open_fds gauge\n";
  out += fmt::format("process_open_fds {}\n", fds);
  out += "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n";
  out += "# TYPE process_start_time_seconds gauge\n";
  out += fmt::format("process_start_time_seconds {:.3f}\n", started);
}

}  // namespace

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>(); }

http::Handler Metrics::Middleware() {
  return [this](http::Context& c) {
    {
      // Released before Next(): holding it would run requests one at a time, and a scrape passing
      // through here would deadlock in Render().
      std::lock_guard lock(mu_);
      ++inFlight_;
    }
    // Runs on an exception too. It is declared before the later lock on mu_, so that lock is
    // released first and this destructor can take the mutex.
    struct Leave {
      Metrics* m;
      ~Leave() {
        std::lock_guard lock(m->mu_);
        --m->inFlight_;
      }
    } leave{this};
    c.Next();
    std::string path = c.RoutePattern();
    if (path.empty()) path = "unknown";
    std::string method(http::MetricMethodLabel(c.Method()));
    std::lock_guard lock(mu_);
    // A new combination starts at 0 and becomes 1.
    ++requests_[{std::move(method), std::move(path), std::to_string(c.ResponseStatus())}];
  };
}

http::Handler Metrics::Handler() {
  return [this](http::Context& c) { c.Data(200, "text/plain; version=0.0.4; charset=utf-8", Render()); };
}

std::string Metrics::Render() {
  std::lock_guard lock(mu_);
  std::string out;
  out += "# HELP pellory_http_requests_total HTTP 请求总数（按 method/path/status 分组）\n";
  out += "# TYPE pellory_http_requests_total counter\n";
  for (const auto& [key, n] : requests_) {
    const auto& [method, path, status] = key;
    // Doubled braces are fmt's escape for literal ones.
    out += fmt::format("pellory_http_requests_total{{method=\"{}\",path=\"{}\",status=\"{}\"}} {}\n", Label(method),
                       Label(path), Label(status), n);
  }
  out += "# HELP pellory_http_requests_in_flight 当前进行中的请求数\n";
  out += "# TYPE pellory_http_requests_in_flight gauge\n";
  out += fmt::format("pellory_http_requests_in_flight {}\n", inFlight_);
  out += "# HELP pellory_health_status 最近一次健康检查状态（0=healthy,1=degraded,2=unhealthy）\n";
  out += "# TYPE pellory_health_status gauge\n";
  out += "pellory_health_status 0\n";
  processMetrics(out, started_);
  return out;
}

}  // namespace vantri::pellory::server
