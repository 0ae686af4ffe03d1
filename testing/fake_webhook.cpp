#include "testing/fake_webhook.h"

#include <chrono>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vantri::testing {

FakeWebhook::FakeWebhook() : router_(std::make_unique<http::Router>()) {
  router_->POST("/redirect", [](http::Context& c) { c.Redirect(302, "/landing"); });
  router_->SetNotFound([this](http::Context& c) {
    if (c.Method() != "POST") {
      c.String(405, "");
      return;
    }
    {
      std::lock_guard lock(mu_);
      posts_.push_back({c.Path(), c.Header("Content-Type"), c.Body()});
    }
    c.String(status_, "");
  });
}

FakeWebhook::~FakeWebhook() { Stop(); }

Status FakeWebhook::Start() {
  server_ = std::make_unique<http::Server>(
      *router_, http::ServerOptions{.host = "127.0.0.1", .port = 0, .shutdown_timeout = std::chrono::milliseconds(500)});
  return server_->Start();
}

void FakeWebhook::Stop() {
  if (server_) (void)server_->Stop();
}

std::string FakeWebhook::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
}

std::vector<FakeWebhook::Post> FakeWebhook::Received() const {
  std::lock_guard lock(mu_);
  return posts_;
}

}  // namespace vantri::testing
