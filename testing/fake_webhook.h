// A webhook receiver for tests, on a loopback address other than 127.0.0.1
// (127.0.0.2 by default), so that a test can open exactly this receiver
// through the outbound guard's exception setting while 127.0.0.1 stays
// refused.
//
//   testing::FakeWebhook hook;
//   ASSERT_TRUE(hook.Start());
//   hook.Push({.status = 500});                         // next request answered 500
//   hook.Push({.status = 302, .location = "http://127.0.0.1:1/"});
//   ... POST hook.URL("/hook") ...
//   auto seen = hook.Requests();                        // method, path, headers, body
//
// Every method and path is accepted; without a queued reply the answer is
// 204.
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
  explicit FakeWebhook(std::string host = "127.0.0.2");
  ~FakeWebhook();
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  Status Start();
  void Stop();
  const std::string& Host() const;
  // "http://<host>:<port>" + path.
  std::string URL(const std::string& path = "/") const;

  void Push(WebhookReply reply);
  std::vector<CapturedRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
