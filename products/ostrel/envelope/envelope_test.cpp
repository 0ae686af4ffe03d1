/*
 * Runs the envelope functions behind a real HTTP server on the loopback address and checks what a
 * client receives. SetUp registers a route for each answer under test and starts the server, Call
 * sends one request to it, and TearDown stops it. The tests compare status, headers and body, and
 * treat trace_id apart because it is random in each answer.
 */
#include "products/ostrel/envelope/envelope.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/ierr/ierr.h"

namespace vantri::ostrel::envelope {
namespace {

struct Bound {
  std::string name;
};
// Refuses anything but an object with a string name, so {} is valid JSON that still fails to
// decode. Fail is qualified because this namespace has its own Fail, which writes an answer
// instead of making a Status.
Status FromJson(const Json& j, Bound& out) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return vantri::Fail(NewError("name is required"));
  out.name = j["name"].get<std::string>();
  return {};
}

// The unsorted keys, the characters that some JSON writers escape, the fraction and the null are
// places where two ways of writing could differ.
Json Data() { return Json{{"z", 1}, {"a", {{"s", "<&>"}, {"l", Json::array({1.5, nullptr, true})}}}}; }

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& g = router_.Group("");
    g.GET("/ok", [](http::Context& c) { Ok(c, Json{{"n", 1}}); });
    g.GET("/data", [](http::Context& c) { Ok(c, Data()); });
    g.GET("/written", [](http::Context& c) { OkWritten(c, json::Write(Data())); });
    g.POST("/created", [](http::Context& c) { Created(c, Json{{"id", 7}}); });
    g.DELETE("/ok", [](http::Context& c) { Ok(c, Json{{"id", "a"}}, "deleted"); });
    g.GET("/coded", [](http::Context& c) { Fail(c, ierr::New(ierr::ErrNotFound, "文档不存在")); });
    g.GET("/wrapped", [](http::Context& c) {
      Fail(c, Wrap("outer: ", ierr::New(ierr::ErrNotFound, "inner")));
    });
    g.GET("/plain", [](http::Context& c) { Fail(c, NewError("disk full")); });
    g.POST("/bind", [](http::Context& c) {
      auto b = BindBody<Bound>(c);
      if (!b) return;
      Ok(c, Json{{"name", b->name}});
    });
    // Port 0 makes the system pick a free port, which Call reads back, so test runs side by side
    // don't compete for one. The server is built only here, once the routes are in place.
    server_.emplace(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { (void)server_->Stop(); }

  // A failed request is recorded and answered with a default Response, so the caller's own checks
  // still run. EXPECT is needed because ASSERT returns without a value and can't be used in a
  // function that returns one.
  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = http::Client().Do(ctx::Background(), {.method = method,
                                                      .url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path,
                                                      .body = body});
    EXPECT_TRUE(res);
    return res ? *res : http::Response{};
  }

  http::Router router_;
  // Declared after router_, from which it is built, so it is destroyed first.
  std::optional<http::Server> server_;
};

TEST_F(EnvelopeTest, AnswersEachKindInItsShape) {
  struct Case {
    std::string method, path, body;
    int status;
    Json want;  // every key but trace_id, in the order written
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", "", 200, Json{{"code", 0}, {"data", Json{{"n", 1}}}, {"message", "ok"}}},
      {"POST", "/created", "", 201, Json{{"code", 0}, {"data", Json{{"id", 7}}}, {"message", "created"}}},
      {"DELETE", "/ok", "", 200, Json{{"code", 0}, {"data", Json{{"id", "a"}}}, {"message", "deleted"}}},
      {"GET", "/coded", "", 404, Json{{"code", 404}, {"error_code", "NOT_FOUND"}, {"message", "文档不存在"}}},
      // Only the error itself counts, not one wrapped inside another.
      {"GET", "/wrapped", "", 500, Json{{"code", 500}, {"message", "outer: NOT_FOUND: inner"}}},
      {"GET", "/plain", "", 500, Json{{"code", 500}, {"message", "disk full"}}},
      {"POST", "/bind", "{\"name\":\"a\"}", 200, Json{{"code", 0}, {"data", Json{{"name", "a"}}}, {"message", "ok"}}},
  };
  for (const auto& tc : cases) {
    auto res = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.path;
    auto body = Json::parse(res.body);
    // Fatal, since the lines below read the key.
    ASSERT_TRUE(body.contains("trace_id")) << tc.path;
    EXPECT_EQ(body["trace_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(std::prev(body.end()).key(), "trace_id") << res.body;
    body.erase("trace_id");
    EXPECT_EQ(body, tc.want) << tc.path;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// Data given as its JSON text answers the bytes and headers of the value.
TEST_F(EnvelopeTest, DataWrittenBeforehandAnswersTheSameBytes) {
  auto value = Call("GET", "/data");
  auto written = Call("GET", "/written");
  EXPECT_EQ(written.status, value.status);
  EXPECT_EQ(written.Header("Content-Type"), value.Header("Content-Type"));
  auto without_trace = [](std::string body) {
    const size_t at = body.find(R"("trace_id":")");
    EXPECT_NE(at, std::string::npos) << body;
    // 12 is the length of "trace_id":" with its quotes and colon, and 36 that of the UUID, so only
    // the id's own characters are cut and "trace_id":"" stays.
    if (at != std::string::npos) body.erase(at + 12, 36);
    return body;
  };
  // Compared as text and not parsed, so key order, spacing and escaping must agree too.
  EXPECT_EQ(without_trace(written.body), without_trace(value.body));
  EXPECT_EQ(Json::parse(written.body)["trace_id"].get<std::string>().size(), 36u);
}

TEST_F(EnvelopeTest, UndecodableBodyIsAnInvalidRequestWithTheDecoderMessage) {
  // The first body is not JSON at all; the second parses but has no name, so FromJson refuses it.
  for (const std::string body : {"not json", "{}"}) {
    auto res = Call("POST", "/bind", body);
    EXPECT_EQ(res.status, 400);
    auto j = Json::parse(res.body);
    EXPECT_EQ(j["error_code"], "INVALID_REQUEST");
    EXPECT_TRUE(j["message"].get<std::string>().starts_with("请求体不合法: ")) << j.dump();
  }
  // Two answers, two trace ids.
  EXPECT_NE(Json::parse(Call("GET", "/ok").body)["trace_id"], Json::parse(Call("GET", "/ok").body)["trace_id"]);
}

}  // namespace
}  // namespace vantri::ostrel::envelope
