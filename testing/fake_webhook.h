// A webhook receiver on 127.0.0.1 for tests of outgoing notifications: every
// POST is kept (path, content type, body as sent) and answered with the
// status set last (204 at first); "/redirect" answers 302 to "/landing".
//
//   testing::FakeWebhook hook;
//   ASSERT_TRUE(hook.Start());
//   channel_url = hook.URL("/alerts");
//   ASSERT_TRUE(testing::Eventually([&] { return hook.Received().size() == 1; }));
//   EXPECT_EQ(hook.Received()[0].body, R"({"channel":"ops",...})");
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::http {
class Router;
class Server;
}  // namespace vantri::http

namespace vantri::testing {

class FakeWebhook {
 public:
  struct Post {
    std::string path, content_type, body;
  };

  FakeWebhook();
  ~FakeWebhook();
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  Status Start();
  void Stop();

  void SetStatus(int status) { status_ = status; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;
  std::vector<Post> Received() const;

 private:
  std::atomic<int> status_{204};
  mutable std::mutex mu_;
  std::vector<Post> posts_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vantri::testing
