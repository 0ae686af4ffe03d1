/*
 * Drives the request logger through a real server and client on loopback and checks both the
 * answer and the logged text. Each test builds a router, installs the logger before its routes,
 * and sends requests through a shared helper. Log lines are collected in a memory sink and
 * searched as one joined string.
 */
#include "platform/http/request_log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace vantri::http {
namespace {

struct Answer {
  int status = 0;
  std::string body;
};

// Starts a server for a single request and stops it before returning, so one router can be used
// for several calls in turn. Port 0 lets the system pick a free port, which is why Port() is read
// only after Start(). A failed request yields status 0, which no test expects.
Answer Get(Router& router, const std::string& path) {
  Server srv(router, {.host = "127.0.0.1", .port = 0});
  EXPECT_TRUE(srv.Start());
  auto res = Client().Do(ctx::Background(), {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(srv.Port()) + path});
  (void)srv.Stop();
  EXPECT_TRUE(res);
  return res ? Answer{res->status, res->body} : Answer{};
}

TEST(RequestLoggerTest, LogsWithoutTheQueryAndAnswersAThrowingHandler) {
  auto sink = std::make_shared<log::MemorySink>();
  Router router;
  router.Use(RequestLogger(log::Logger(sink)));
  router.GET("/ok", [](Context& c) { c.String(200, "fine"); });
  router.GET("/boom", [](Context&) -> void { throw std::runtime_error("handler broke"); });

  EXPECT_EQ(Get(router, "/ok?key=tqx_secretvalue").status, 200);
  auto broke = Get(router, "/boom");
  EXPECT_EQ(broke.status, 500);
  EXPECT_EQ(broke.body, "");

  std::string all;
  for (const auto& line : sink->Lines()) all += line + "\n";
  EXPECT_EQ(all.find("tqx_secretvalue"), std::string::npos) << all;
  EXPECT_NE(all.find("path=/ok"), std::string::npos) << all;
  EXPECT_NE(all.find("panic recovered"), std::string::npos) << all;
  EXPECT_NE(all.find("handler broke"), std::string::npos) << all;
}

TEST(RequestLoggerTest, ThePanicAnswerCanBeChosen) {
  Router router;
  router.Use(RequestLogger(log::Logger(std::make_shared<log::MemorySink>()),
                           [](Context& c) { c.String(500, "sorry"); }));
  // An int is not a std::exception, so this goes through the catch (...) branch, which has no
  // error text to log.
  router.GET("/boom", [](Context&) -> void { throw 7; });
  auto a = Get(router, "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "sorry");
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

// A request id that a later middleware stores is on the line; without the
// option, or without the value, there is none.
TEST(RequestLoggerTest, CarriesTheRequestIDWhenAsked) {
  struct Case {
    std::string key;
    bool set;
    bool want;
  };
  // The last case stores the value but leaves the key empty, which turns the lookup off.
  const Case cases[] = {{"request_id", true, true}, {"request_id", false, false}, {"", true, false}};
  for (const auto& tc : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    Router router;
    router.Use(RequestLogger(log::Logger(sink), {.request_id_key = tc.key}));
    // Registered after the logger, so it runs inside the logger's c.Next() and its value is set by
    // the time the line is written.
    router.Use([set = tc.set](Context& c) {
      if (set) c.Set("request_id", std::string("req_7f3a"));
      c.Next();
    });
    router.GET("/ok", [](Context& c) { c.String(200, "fine"); });
    EXPECT_EQ(Get(router, "/ok").status, 200);
    std::string all;
    for (const auto& line : sink->Lines()) all += line + "\n";
    EXPECT_NE(all.find("HTTP request"), std::string::npos) << all;
    EXPECT_EQ(all.find("request_id=req_7f3a") != std::string::npos, tc.want) << tc.key << "\n" << all;
  }
}

}  // namespace
}  // namespace vantri::http
