/*
 * Runs a metrics registry behind a real HTTP server and compares the exposition text it writes
 * with fixed expectations. The fixture installs the registry's middleware, its scrape handler and
 * a few routes, then starts the server; the tests send requests through it and read the last
 * answer or render the registry directly. Uptime and duration sums change from run to run, so they
 * are stripped or only bounded.
 */
#include "platform/metrics/prometheus.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/http/context.h"
#include "platform/metrics/prometheus_testing.h"

namespace vantri::metrics {
namespace {

using testing::AfterUptime;

const char* const kIdleFamilies =
    "# HELP http_requests_total HTTP 请求总数\n"
    "# TYPE http_requests_total counter\n"
    "# HELP http_request_duration_seconds HTTP 请求耗时（秒）\n"
    "# TYPE http_request_duration_seconds summary\n";

// Sample lines, without the value of each duration sum (a time).
std::string Samples(const std::string& text) {
  std::string out;
  // Without an uptime family, AfterUptime puts a marker line in front that does not start with
  // "#", so it lands among the samples and the comparison fails.
  for (const auto& line : text::Split(AfterUptime(text), "\n")) {
    if (line.empty() || line.starts_with("#")) continue;
    // The value follows the last space: a sum line ending in status="200"} 0.02 is cut after the
    // brace. Count lines keep their value.
    out += line.starts_with("http_request_duration_seconds_sum") ? line.substr(0, line.rfind(' ')) : line;
    out += "\n";
  }
  return out;
}

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Use(reg->Middleware());
    router.GET("/metrics", reg->Handler());
    auto& api = router.Group("/api/v1");
    api.GET("/objects/:id", [](http::Context& c) { c.JSON(c.Param("id") == "404" ? 404 : 200, Json::object()); });
    api.Handle("PROPFIND", "/objects/:id", [](http::Context& c) { c.String(207, ""); });
    api.GET("/metrics", [](http::Context& c) { c.String(200, "catalog"); });
    router.GET("/slow", [](http::Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.String(200, "slow");
    });
    // Comes last because only routes registered so far are served; a fatal failure here also keeps
    // the test body from running.
    ASSERT_TRUE(served.Start());
  }

  int Call(const std::string& method, const std::string& path) { return served.Call(method, path); }

  // Declared before served and so destroyed after it: the server stops while the registry still
  // exists.
  std::shared_ptr<PrometheusRegistry> reg = NewPrometheusRegistry();
  testing::ServedRouter served;
  http::Router& router = served.router;
  const http::Response& last = served.last;
};

TEST_F(PrometheusTest, IdleRegistryWritesEveryFamilyAndSkipsTheScrapeAndUnmatchedPaths) {
  testing::ExpectIdleScrape(served, kIdleFamilies);
  // A method that the path has no route for.
  EXPECT_EQ(Call("FOO", "/slow"), 404);
  EXPECT_EQ(Call("GET", "/metrics"), 200);
  EXPECT_EQ(AfterUptime(last.body), kIdleFamilies);
}

// Route patterns, not paths; methods outside the standard ones as "OTHER";
// a route below a prefix that ends in "/metrics" is counted.
TEST_F(PrometheusTest, RequestsCountUnderMethodLabelRoutePatternAndStatus) {
  EXPECT_EQ(Call("GET", "/api/v1/objects/7"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/objects/8"), 200);
  EXPECT_EQ(Call("GET", "/api/v1/objects/404"), 404);
  EXPECT_EQ(Call("PROPFIND", "/api/v1/objects/9"), 207);
  EXPECT_EQ(Call("GET", "/api/v1/metrics"), 200);
  // Objects 7 and 8 share a pattern and a status and add up to 2; the 404 answer gets its own
  // series. Lines are ordered by labels, not by calls: /api/v1/metrics was requested last but
  // comes first.
  EXPECT_EQ(Samples(reg->render()),
            R"(http_requests_total{method="GET",path="/api/v1/metrics",status="200"} 1
http_requests_total{method="GET",path="/api/v1/objects/:id",status="200"} 2
http_requests_total{method="GET",path="/api/v1/objects/:id",status="404"} 1
http_requests_total{method="OTHER",path="/api/v1/objects/:id",status="207"} 1
http_request_duration_seconds_sum{method="GET",path="/api/v1/metrics",status="200"}
http_request_duration_seconds_count{method="GET",path="/api/v1/metrics",status="200"} 1
http_request_duration_seconds_sum{method="GET",path="/api/v1/objects/:id",status="200"}
http_request_duration_seconds_count{method="GET",path="/api/v1/objects/:id",status="200"} 2
http_request_duration_seconds_sum{method="GET",path="/api/v1/objects/:id",status="404"}
http_request_duration_seconds_count{method="GET",path="/api/v1/objects/:id",status="404"} 1
http_request_duration_seconds_sum{method="OTHER",path="/api/v1/objects/:id",status="207"}
http_request_duration_seconds_count{method="OTHER",path="/api/v1/objects/:id",status="207"} 1
)");
}

TEST_F(PrometheusTest, DurationSumIsInSecondsOfWholeMilliseconds) {
  EXPECT_EQ(Call("GET", "/slow"), 200);
  EXPECT_EQ(Call("GET", "/slow"), 200);
  std::smatch m;
  const std::string text = reg->render();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(\nhttp_request_duration_seconds_sum\{method="GET",path="/slow",status="200"\} ([0-9]+)(\.([0-9]+))?\n)")))
      << text;
  // Two sleeps of at least 20 ms give at least 0.040. The groups rejoin the number, such as "0"
  // and ".041"; without decimals the second one is empty.
  EXPECT_GE(std::stod(m[1].str() + m[2].str()), 0.040) << m[0];
  // Whole milliseconds: at most three decimals.
  EXPECT_LE(m[3].length(), 3u) << m[0];
}

}  // namespace
}  // namespace vantri::metrics
