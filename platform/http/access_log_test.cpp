/*
 * Runs the middleware inside a real server, sends one request whose handler throws and one that
 * succeeds, and then checks both answers and the records kept by a memory sink.
 */
#include "platform/http/access_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace vantri::http {
namespace {

TEST(AccessLogTest, LogsPathsWithoutQueriesAndRecoversFromThrowingHandlers) {
  auto sink = std::make_shared<log::MemorySink>();
  Router router;
  router.Use(AccessLog(log::Logger(sink), [](Context& c) { c.String(500, "recovered"); }));
  router.GET("/boom", [](Context&) { throw std::runtime_error("kaput"); });
  router.GET("/ok", [](Context& c) { c.String(200, "fine"); });
  Server server(router, {.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  Client client;
  auto boom = client.Do(ctx::Background(), {.method = "GET", .url = base + "/boom?token=secret-1"});
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "recovered");
  auto ok = client.Do(ctx::Background(), {.method = "GET", .url = base + "/ok?token=secret-2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  (void)server.Stop();
  int requests = 0, panics = 0;
  for (const auto& line : sink->Lines()) {
    // Both queries contain this text, so a query leaking into either kind of record fails here.
    EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    if (line.find("HTTP request") != std::string::npos) ++requests;
    // The exception's text has to stand in the same record as the message.
    if (line.find("panic recovered") != std::string::npos && line.find("kaput") != std::string::npos) ++panics;
  }
  // The request that threw is logged too: two requests give two records, and only /boom adds a
  // panic.
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(panics, 1);
}

}  // namespace
}  // namespace vantri::http
