// A service to be watched, on 127.0.0.1, for tests of health checks: every
// GET answers the status set last (200 at first) with a short body, and
// "/redirect" answers 302 to "/" first. Requests are counted.
//
//   testing::FakeTarget target;
//   ASSERT_TRUE(target.Start());
//   target.SetStatus(503);
//   check_url = target.URL("/healthz");     // "http://127.0.0.1:<port>/healthz"
//   EXPECT_EQ(target.Hits(), 1);
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/ierr/error.h"

namespace vantri::http {
class Router;
class Server;
}  // namespace vantri::http

namespace vantri::testing {

class FakeTarget {
 public:
  FakeTarget();
  ~FakeTarget();
  FakeTarget(const FakeTarget&) = delete;
  FakeTarget& operator=(const FakeTarget&) = delete;

  Status Start();
  void Stop();

  void SetStatus(int status) { status_ = status; }
  int Hits() const { return hits_; }
  int Port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;

 private:
  std::atomic<int> status_{200};
  std::atomic<int> hits_{0};
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vantri::testing
