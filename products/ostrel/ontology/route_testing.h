// Test fixture of the domain packages' routes: a router whose "/api/v1"
// group stands for both the authenticated and the administrator groups
// (access is checked by the server's route table test), a real HTTP server
// on 127.0.0.1 and a client that sends JSON.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace vantri::ostrel::testing {

struct Answer {
  int status = 0;
  Json json;
};

class RouteServer {
 public:
  // mount(authed, admin) registers the routes; headers go with every call.
  explicit RouteServer(const std::function<void(http::RouterGroup&, http::RouterGroup&)>& mount) {
    auto& api = router_.Group("/api/v1");
    mount(api, api);
    http_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    auto st = http_->Start();
    EXPECT_TRUE(st) << (st ? "" : ErrorText(st.error()));
  }
  ~RouteServer() {
    if (http_) (void)http_->Stop();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const http::Headers& headers = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(http_->Port()) + "/api/v1" + path;
    req.body = body;
    req.headers = headers;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, Json()};
    if (auto j = res->JSON()) a.json = *j;
    return a;
  }

 private:
  http::Router router_;
  std::optional<http::Server> http_;
  http::Client client_;
};

}  // namespace vantri::ostrel::testing
