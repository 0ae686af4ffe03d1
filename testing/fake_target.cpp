/*
 * Every path except GET /redirect goes through the router's not-found handler, so one handler
 * gives the current status and counts the hit. A redirect that the client follows therefore counts
 * twice.
 */
#include "testing/fake_target.h"

#include "platform/http/router.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace vantri::testing {

FakeTarget::FakeTarget() : router_(std::make_unique<http::Router>()) {
  router_->GET("/redirect", [this](http::Context& c) {
    ++hits_;
    c.Redirect(302, "/");
  });
  router_->SetNotFound([this](http::Context& c) {
    ++hits_;
    c.String(status_.load(), "status " + std::to_string(status_.load()));
  });
}

FakeTarget::~FakeTarget() { Stop(); }

Status FakeTarget::Start() {
  server_ = std::make_unique<http::Server>(*router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
  return server_->Start();
}

void FakeTarget::Stop() {
  if (server_) (void)server_->Stop();
}

// 0 before Start; Stop keeps the server object, so a later call still asks it.
int FakeTarget::Port() const { return server_ ? server_->Port() : 0; }

std::string FakeTarget::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

}  // namespace vantri::testing
