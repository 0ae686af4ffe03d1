/*
 * Checks the envelope helpers in two ways: as plain function calls, and through small routes on a
 * real HTTP server on the loopback address. The fixture registers one route per behaviour, starts
 * the server for each test and stops it afterwards. Tests send requests through Get and compare
 * the JSON that comes back. Audit events go to a recorder instead, which the last test reads
 * directly.
 */
#include "products/dorvane/server/respond.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/audit/audit_service.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {
namespace {

// A known name decides the code whatever the status says: NOT_FOUND with status 500 still gives
// 40401. Some names are returned as text and others as a number, hence the Json type of `want`. An
// unknown name falls back on the status: 422 gives 42201, 409 gives 40901, and both 502 and 503
// give 50001.
TEST(CodeForErrorTest, NameBeforeStatus) {
  struct Case {
    std::string code;
    int status;
    Json want;
  };
  const Case cases[] = {
      {"BUNDLE_INVALID", 400, "BUNDLE_INVALID"},
      {"VERIFY_SIGNER_NOT_TRUSTED", 403, "VERIFY_SIGNER_NOT_TRUSTED"},
      {"ARTIFACT_CONFLICT", 409, "ARTIFACT_CONFLICT"},
      {"INVALID_REQUEST", 400, 40001},
      {"VALIDATION_ERROR", 422, 40002},
      {"NOT_FOUND", 500, 40401},
      {"AUTH_CHECK_FAILED", 401, 40101},
      {"RATE_LIMIT_EXCEEDED", 429, 42901},
      {"SOMETHING_ELSE", 422, 42201},
      {"SOMETHING_ELSE", 409, 40901},
      {"SOMETHING_ELSE", 502, 50001},
      {"SOMETHING_ELSE", 503, 50001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeForError(ierr::QuendelError("d", c.code, c.status)), c.want) << c.code << " " << c.status;
}

TEST(SmallHelpersTest, DefaultStringAndDecimal) {
  // The fallback replaces blank values, including the ideographic space U+3000, but a value with
  // other text comes back untrimmed.
  for (auto [value, want] : {std::pair{"x", "x"}, {" x ", " x "}, {"", "fb"}, {" \t\u3000", "fb"}})
    EXPECT_EQ(defaultString(value, "fb"), want) << value;
  // The largest 64-bit value shows that no signed conversion happens on the way.
  EXPECT_EQ(strconvUint(18446744073709551615u), "18446744073709551615");
}

// The helpers on a real request.
class RequestHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/page", [](http::Context& c) {
      auto [page, size] = parsePage(c);
      auto [from, to] = parseTimeRange(c);
      c.JSON(200, Json{{"page", page}, {"size", size}, {"from", from.has_value()}, {"to", to.has_value()}});
    });
    router_.GET("/id", [](http::Context& c) {
      auto id = parseQueryID(c, "x");
      if (!id) return fail(c, id.error());
      ok(c, *id);
    });
    router_.GET("/fail", [](http::Context& c) {
      c.Set("request_id", std::string("rid-1"));
      // Wraps the coded error in outer text, to show what the envelope makes of it.
      if (c.Query("wrapped") == "1") return fail(c, Wrap("outer: ", ierr::New(ierr::ErrNotFound, "inner")));
      fail(c, ierr::New(ierr::ErrNotFound, "gone"));
    });
    audited_.auditService = recorder_;
    router_.GET("/event", [this](http::Context& c) {
      // Without `as` no user is set at all, which gives the anonymous case.
      if (c.Query("as") != "") c.Set(std::string(ctx::kUserID), c.Query("as"));
      audited_.recordAudit(c, "DEPLOYMENT_START", c.Query("ref"), "success", Json{{"k", 1}});
      ok(c, nullptr);
    });
    router_.POST("/body", [](http::Context& c) {
      auto j = decodeJSON(c);
      if (!j) return fail(c, j.error());
      okStatus(c, 201, *j);
    });
    // Port 0 lets the system pick a free port; Get asks the server which one it was.
    server_ = std::make_unique<http::Server>(router_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override { (void)server_->Stop(); }
  // Sends a POST when a body is given, despite the name. Failed checks here do not stop the test:
  // a failed request or a reply that is not JSON returns a null value, and the caller's own
  // comparisons then fail too.
  Json Get(const std::string& path, int want_status, const std::string& body = "") {
    http::Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    req.body = body;
    auto res = http::Client().Do(ctx::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want_status) << path << " " << res->body;
    auto j = res->JSON();
    return j ? *j : Json();
  }
  // Declared before server_, which is built on it, so it is destroyed after it.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  Server audited_;
  std::shared_ptr<audit::RecordingAuditService> recorder_ = std::make_shared<audit::RecordingAuditService>();
};

TEST_F(RequestHelpersTest, PageAndTimeRange) {
  struct Case {
    std::string query;
    int page, size;
  };
  // Page falls back to 1 and size to 20 for missing, zero, negative or non-numeric values, while a
  // size of 500 is cut to 100 instead of being refused.
  for (const auto& c : {Case{"", 1, 20}, Case{"?page=0&page_size=0", 1, 20}, Case{"?page=3&page_size=500", 3, 100},
                        Case{"?page=x&page_size=-4", 1, 20}, Case{"?page=2&page_size=7", 2, 7}}) {
    Json j = Get("/page" + c.query, 200);
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["size"], c.size) << c.query;
  }
  // An unreadable time counts as not given and the request still succeeds. The plus sign of the
  // offset is sent as %2B because a bare plus in a query can be read as a space.
  Json t = Get("/page?from=yesterday&to=2026-01-02T03:04:05.5%2B08:00", 200);
  EXPECT_EQ(t["from"], false);
  EXPECT_EQ(t["to"], true);
}

// A missing or blank id gives 0 without an error. An explicit 0 is refused, so a handler can take
// 0 to mean "no filter given".
TEST_F(RequestHelpersTest, QueryID) {
  EXPECT_EQ(Get("/id", 200)["data"], 0);
  EXPECT_EQ(Get("/id?x=%20%20", 200)["data"], 0);
  EXPECT_EQ(Get("/id?x=42", 200)["data"], 42);
  EXPECT_EQ(Get("/id?x=0", 400)["message"], "invalid x: 0");
  EXPECT_EQ(Get("/id?x=-3", 400)["code"], 40001);
}

TEST_F(RequestHelpersTest, FailureEnvelope) {
  Json coded = Get("/fail", 404);
  // Comparing the whole text also fixes the set of keys and their order.
  EXPECT_EQ(coded.dump(), R"({"code":40401,"message":"gone","request_id":"rid-1"})");
  // Wrapping loses the 404: the reply becomes a 500 with code 50001, and the inner code survives
  // only as text in the message.
  Json wrapped = Get("/fail?wrapped=1", 500);
  EXPECT_EQ(wrapped["code"], 50001);
  EXPECT_EQ(wrapped["message"], "outer: NOT_FOUND: inner");
  Json bad = Get("/body", 400, "{oops");
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("invalid JSON body: ")) << bad;
  Json good = Get("/body", 201, R"({"a":1})");
  EXPECT_EQ(good.dump(), R"({"code":0,"data":{"a":1},"message":"ok","request_id":""})");
}

TEST_F(RequestHelpersTest, PlatformAuditEvent) {
  Get("/event", 200);
  Get("/event?as=u-1&ref=42", 200);
  auto events = recorder_->Events();
  // Stops here on a wrong count, since the lines below index into the list. The requests run one
  // after the other, so the events are in request order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].user_id, "anonymous");
  EXPECT_EQ(events[0].ref_id, "-");
  EXPECT_EQ(events[0].ref_type, "dorvane");
  EXPECT_EQ(events[0].step_type, "DEPLOYMENT_START");
  EXPECT_EQ(events[1].user_id, "u-1");
  EXPECT_EQ(events[1].ref_id, "42");
  EXPECT_EQ(events[1].details, Json({{"k", 1}}));
}

}  // namespace
}  // namespace vantri::dorvane::server
