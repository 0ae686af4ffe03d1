/*
 * Checks the path classification directly, and the file handler through real HTTP requests on the
 * loopback interface. The fixture lays out a temporary folder with a small front end and, beside
 * it, a file that must not be served. Each row of the case table starts its own server over the
 * shared router, sends one request and stops the server again.
 */
#include "products/caldrin/server/web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

namespace vantri::caldrin::server {
namespace {

namespace fs = std::filesystem;

TEST(WebTest, OpsPaths) {
  for (const char* p : {"/api/v1/x", "/metrics", "/metrics/x", "/health", "/healthz", "/api/docs/ui"})
    EXPECT_TRUE(isOpsPath(p)) << p;
  // "/api" is no operations path because that prefix ends in a slash, whereas "/healthz" above
  // matches since "/health" does not.
  for (const char* p : {"/", "/api", "/reports/7", "/assets/app.js"}) EXPECT_FALSE(isOpsPath(p)) << p;
}

class WebServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal that follows
    // clears what an aborted run with the same id may have left.
    base = fs::temp_directory_path() / ("caldrin-web-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "dist" / "assets");
    std::ofstream(base / "dist" / "index.html") << "<html>app</html>";
    std::ofstream(base / "dist" / "assets" / "app.js") << "console.log(1)";
    std::ofstream(base / "dist" / "LICENSE") << "plain";
    // This file lies outside dist, so its text could reach an answer only through the link or a
    // ".." path.
    std::ofstream(base / "secret.txt") << "outside";
    fs::create_symlink(base / "secret.txt", base / "dist" / "link.txt");
  }
  void TearDown() override { fs::remove_all(base); }

  struct Answer {
    int status;
    std::string type, body;
  };
  Answer Get(http::Router& router, const std::string& method, const std::string& path) {
    // Port 0 lets the system choose a free port, so the real one can be asked for only after
    // Start.
    http::Server srv(router, {.host = "127.0.0.1", .port = 0});
    EXPECT_TRUE(srv.Start());
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + path;
    auto res = http::Client().Do(ctx::Background(), req);
    (void)srv.Stop();
    EXPECT_TRUE(res);
    // The server is already stopped here, even after a failed request. The empty answer has status
    // 0, which no case expects, so the failure shows in the comparison too.
    if (!res) return {};
    std::string type;
    for (const auto& [k, v] : res->headers)
      if (k == "Content-Type" || k == "content-type") type = v;
    return {res->status, type, res->body};
  }
  fs::path base;
};

TEST_F(WebServeTest, FilesClientRoutesAndRefusals) {
  // A folder without a readable index page yields no handler, and a missing folder is such a case.
  EXPECT_FALSE(newWebHandler((base / "missing").string()));
  auto web = newWebHandler((base / "dist").string());
  ASSERT_TRUE(web);
  http::Router router;
  // A matched route shows that the front end takes only what the router leaves over.
  router.GET("/api/v1/ping", [](http::Context& c) { c.String(200, "pong"); });
  router.SetNotFound(*web);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"GET", "/", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"GET", "/reports/7", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/LICENSE", 200, "plain", "text/html; charset=utf-8"},
      {"GET", "/assets/missing.js", 404, "404 page not found", ""},
      {"GET", "/api/v1/nothing", 404, "404 page not found", ""},
      {"GET", "/api/v1/ping", 200, "pong", ""},
      {"POST", "/", 404, "404 page not found", ""},
      {"GET", "/link.txt", 404, "404 page not found", ""},  // a link out of the folder
      {"GET", "/assets/../../secret.txt", 404, "404 page not found", ""},
  };
  for (const auto& tc : cases) {
    auto a = Get(router, tc.method, tc.path);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(a.body, tc.body) << tc.path;
    // An empty type in a row means that the content type is not compared.
    if (!tc.type.empty()) {
      EXPECT_EQ(a.type, tc.type) << tc.path;
    }
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
