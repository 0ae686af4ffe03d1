/*
 * Takes requests through the router's not-found handler, which records each one and picks its
 * reply in a single locked step. Queued replies are used up in order, one per request, before the
 * standing status applies again. Tests reach the queue and the records under the same mutex, while
 * the status is atomic.
 */
#include "testing/fake_webhook.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vantri::testing {

struct FakeWebhook::Impl {
  std::string host;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::atomic<int> status{204};
  mutable std::mutex mu;
  std::deque<WebhookReply> queued;
  std::vector<CapturedRequest> requests;

  void Serve(http::Context& c) {
    // A queued reply replaces this one whole: one pushed with only a location is sent with its own
    // default 204, not the status from SetStatus.
    WebhookReply r{.status = status.load()};
    {
      // With replies queued beforehand, the nth recorded request gets the nth reply. The lock ends
      // before the answer is written.
      std::lock_guard lock(mu);
      requests.push_back({c.Method(), c.Path(), c.RequestHeaders(), c.Body()});
      if (!queued.empty()) {
        r = std::move(queued.front());
        queued.pop_front();
      }
    }
    if (!r.location.empty()) c.SetHeader("Location", r.location);
    c.Data(r.status, "text/plain", "");
  }
};

FakeWebhook::FakeWebhook(std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  // Bypasses Serve, so it uses up no queued reply.
  impl_->router.POST("/redirect", [](http::Context& c) { c.Redirect(302, "/landing"); });
  impl_->router.SetNotFound([this](http::Context& c) { impl_->Serve(c); });
}

FakeWebhook::~FakeWebhook() { Stop(); }

Status FakeWebhook::Start() {
  impl_->server = std::make_unique<http::Server>(
      impl_->router, http::ServerOptions{.host = impl_->host,
                                         .port = 0,
                                         .io_threads = 1,
                                         .workers = 4,
                                         .shutdown_timeout = std::chrono::milliseconds(500)});
  return impl_->server->Start();
}

void FakeWebhook::Stop() {
  if (impl_->server) {
    (void)impl_->server->Stop();
    // Makes a second Stop, such as the destructor's, do nothing.
    impl_->server.reset();
  }
}

const std::string& FakeWebhook::Host() const { return impl_->host; }

std::string FakeWebhook::URL(const std::string& path) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->server ? impl_->server->Port() : 0) + path;
}

void FakeWebhook::SetStatus(int status) { impl_->status = status; }

void FakeWebhook::Push(WebhookReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(std::move(reply));
}

std::vector<CapturedRequest> FakeWebhook::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeWebhook::Post> FakeWebhook::Received() const {
  std::vector<Post> out;
  // Walks the copy that Requests takes under the lock.
  for (const auto& r : Requests())
    if (r.method == "POST") out.push_back({r.path, r.Header("Content-Type"), r.body});
  return out;
}

}  // namespace vantri::testing
