// A webhook receiver for tests of outgoing requests. It listens on a
// loopback address of the caller's choice (127.0.0.2 by default, so that a
// test can open exactly this receiver through the outbound guard's
// exception setting while 127.0.0.1 stays refused). Every method and path
// is accepted and kept; the answer is the next queued reply, else the
// status set last (204 at first). POST "/redirect" answers 302 to
// "/landing" and is not kept.
//
//   testing::FakeWebhook hook;                          // or hook("127.0.0.1")
//   ASSERT_TRUE(hook.Start());
//   hook.Push({.status = 500});                         // next request answered 500
//   hook.Push({.status = 302, .location = "http://127.0.0.1:1/"});
//   ... POST hook.URL("/hook") ...
//   auto seen = hook.Requests();                        // method, path, headers, body
//   auto posts = hook.Received();                       // the POSTs: path, content type, body
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "testing/fake_llm.h"

namespace vantri::testing {

struct WebhookReply {
  int status = 204;
  // Sent as the Location header when not empty.
  std::string location{};
};

class FakeWebhook {
 public:
  struct Post {
    std::string path, content_type, body;
  };

  explicit FakeWebhook(std::string host = "127.0.0.2");
  ~FakeWebhook();
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  Status Start();
  void Stop();
  const std::string& Host() const;
  // "http://<host>:<port>" + path.
  std::string URL(const std::string& path = "/") const;

  // The status of answers without a queued reply.
  void SetStatus(int status);
  void Push(WebhookReply reply);
  std::vector<CapturedRequest> Requests() const;
  std::vector<Post> Received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
