// Test helpers for registries: a router served on a loopback port, and the
// exposition text after its uptime family.
//
//   metrics::testing::ServedRouter served;
//   served.router.Use(reg->Middleware());
//   ASSERT_TRUE(served.Start());
//   EXPECT_EQ(served.Call("GET", "/metrics"), 200);   // served.last: the answer
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vantri::metrics::testing {

// The text after the uptime family (named `family`), which must come first.
inline std::string AfterUptime(const std::string& text, const std::string& family = "vantri_action_uptime_seconds") {
  const std::regex head("^# HELP " + family + " 服务运行时长（秒）\n# TYPE " + family + " gauge\n" + family +
                        " [0-9]+\n");
  std::smatch m;
  if (!std::regex_search(text, m, head)) return "<no uptime family>\n" + text;
  return m.suffix().str();
}

class ServedRouter {
 public:
  ServedRouter() = default;
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;
  ~ServedRouter() {
    if (server_) (void)server_->Stop();
  }

  // Serves `router` as registered so far on 127.0.0.1.
  Status Start() {
    server_.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    return server_->Start();
  }

  // The answer's status, 0 when the call failed; the answer in `last`.
  int Call(const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error()->Error());
    if (!res) return 0;
    last = *res;
    return res->status;
  }

  http::Router router;
  http::Response last;

 private:
  std::optional<http::Server> server_;
  http::Client client_;
};

// The scrape of an idle registry served at GET "/metrics": its content type
// and `idle` after the uptime family; neither the scrape nor a path without
// a route is counted.
inline void ExpectIdleScrape(ServedRouter& served, const std::string& idle,
                             const std::string& family = "vantri_action_uptime_seconds") {
  EXPECT_EQ(served.Call("GET", "/metrics"), 200);
  EXPECT_EQ(served.last.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(AfterUptime(served.last.body, family), idle);
  EXPECT_EQ(served.Call("GET", "/nowhere"), 404);
  EXPECT_EQ(served.Call("GET", "/metrics"), 200);
  EXPECT_EQ(AfterUptime(served.last.body, family), idle);
}

}  // namespace vantri::metrics::testing
