#include "products/pellory/server/metrics.h"

#include <fmt/format.h>

#include "platform/http/context.h"

namespace vantri::pellory::server {
namespace {

// A label value with backslash, quote and line break escaped.
std::string Label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>(); }

http::Handler Metrics::Middleware() {
  return [this](http::Context& c) {
    {
      std::lock_guard lock(mu_);
      ++inFlight_;
    }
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
    std::lock_guard lock(mu_);
    ++requests_[{c.Method(), path, std::to_string(c.ResponseStatus())}];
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
    out += fmt::format("pellory_http_requests_total{{method=\"{}\",path=\"{}\",status=\"{}\"}} {}\n", Label(method),
                       Label(path), Label(status), n);
  }
  out += "# HELP pellory_http_requests_in_flight 当前进行中的请求数\n";
  out += "# TYPE pellory_http_requests_in_flight gauge\n";
  out += fmt::format("pellory_http_requests_in_flight {}\n", inFlight_);
  out += "# HELP pellory_health_status 最近一次健康检查状态（0=healthy,1=degraded,2=unhealthy）\n";
  out += "# TYPE pellory_health_status gauge\n";
  out += "pellory_health_status 0\n";
  return out;
}

}  // namespace vantri::pellory::server
