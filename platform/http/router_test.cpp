/*
 * Checks route matching, redirects, groups, registration errors, blocking marks and the choice of
 * client address by calling the routing code directly, without a server or a socket. The router
 * tests register Nop under various patterns, call Find and inspect the RouteMatch it returns, so
 * no handler runs. Routes are registered before the lookups that depend on them, and each test
 * builds its own Router, because registered routes, settings and a kept error stay with the
 * object.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/context.h"

namespace vantri::http {
namespace {

void Nop(Context&) {}

struct Case {
  std::string method;
  std::string path;
  RouteMatch::Kind kind;
  std::string pattern_or_location;  // pattern when found, Location when redirected
  std::vector<std::string> params;
};

TEST(RouterTest, FindsRoutesByPrecedenceWithFallback) {
  Router r;
  // These four patterns overlap on purpose: static text wins over a parameter, and a parameter
  // over a wildcard. A dead end is retried with the next kind: "/a/b/d" first follows the static
  // "b", finds only "c" below it, then matches "/a/:x/d" with x = "b".
  r.GET("/users/new", Nop);
  r.GET("/users/:id", Nop);
  r.GET("/users/:id/posts/:post", Nop);
  r.GET("/users/*rest", Nop);
  r.GET("/a/b/c", Nop);
  r.GET("/a/:x/d", Nop);
  r.GET("/files/*path", Nop);
  r.GET("/", Nop);
  r.POST("/users", Nop);
  r.GET("/slash/", Nop);
  ASSERT_FALSE(r.Err()) << ErrorText(r.Err());

  using K = RouteMatch::Kind;
  std::vector<Case> cases = {
      {"GET", "/users/new", K::kFound, "/users/new", {}},
      {"GET", "/users/42", K::kFound, "/users/:id", {"42"}},
      {"GET", "/users/42/posts/7", K::kFound, "/users/:id/posts/:post", {"42", "7"}},
      {"GET", "/users/42/x/y", K::kFound, "/users/*rest", {"/42/x/y"}},
      {"GET", "/users/new/posts/1", K::kFound, "/users/:id/posts/:post", {"new", "1"}},  // static branch falls back
      {"GET", "/a/b/c", K::kFound, "/a/b/c", {}},
      {"GET", "/a/b/d", K::kFound, "/a/:x/d", {"b"}},
      {"GET", "/files/", K::kFound, "/files/*path", {"/"}},
      {"GET", "/files/x/y.txt", K::kFound, "/files/*path", {"/x/y.txt"}},
      {"GET", "/", K::kFound, "/", {}},
      {"GET", "/files", K::kRedirect, "/files/", {}},
      {"GET", "/slash", K::kRedirect, "/slash/", {}},
      {"POST", "/users/", K::kRedirect, "/users", {}},
      {"GET", "/nothing", K::kNotFound, "", {}},
      {"DELETE", "/users", K::kNotFound, "", {}},  // 405 handling is off by default
      {"GET", "//evil.com/", K::kNotFound, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The server passes the decoded path, the raw path and the query without its "?". These paths
    // contain no escapes, so one string serves as both.
    RouteMatch m = r.Find(c.method, c.path, c.path, "");
    // Must be an ASSERT: the lines below dereference m.route, which is only meaningful for a found
    // route.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::kFound) {
      EXPECT_EQ(m.route->pattern, c.pattern_or_location);
      std::vector<std::string> got(m.params.begin(), m.params.end());
      EXPECT_EQ(got, c.params);
    }
    if (c.kind == K::kRedirect) {
      EXPECT_EQ(m.location, c.pattern_or_location);
    }
  }
}

TEST(RouterTest, RedirectKeepsQueryAndStatusByMethod) {
  Router r;
  r.GET("/items", Nop);
  r.PUT("/items", Nop);
  RouteMatch get = r.Find("GET", "/items/", "/items/", "a=1&b=2");
  EXPECT_EQ(get.redirect_status, 301);
  EXPECT_EQ(get.location, "/items?a=1&b=2");
  // 307 obliges the client to repeat the same method and body, which 301 does not guarantee for
  // methods other than GET.
  EXPECT_EQ(r.Find("PUT", "/items/", "/items/", "").redirect_status, 307);
  // "/\\host" is read by browsers as "//host": no redirect to another site.
  r.GET("/:page", Nop);
  // Without its last slash this path would fit "/:page", so not-found here shows that the redirect
  // was refused, not that a route was lacking. "/home/" below proves that the same route does
  // redirect otherwise.
  EXPECT_EQ(r.Find("GET", "/\\evil.com/", "/\\evil.com/", "").kind, RouteMatch::Kind::kNotFound);
  EXPECT_EQ(r.Find("GET", "/home/", "/home/", "").location, "/home");

  r.SetRedirectTrailingSlash(false);
  EXPECT_EQ(r.Find("GET", "/items/", "/items/", "").kind, RouteMatch::Kind::kNotFound);
}

TEST(RouterTest, MethodNotAllowedListsTheOtherMethods) {
  Router r;
  r.GET("/items/:id", Nop);
  r.DELETE("/items/:id", Nop);
  r.SetHandleMethodNotAllowed(true);
  RouteMatch m = r.Find("POST", "/items/3", "/items/3", "");
  ASSERT_EQ(m.kind, RouteMatch::Kind::kMethodNotAllowed);
  EXPECT_EQ(m.allow, "GET, DELETE");
  // A path that no method knows stays not-found even with the setting on.
  EXPECT_EQ(r.Find("POST", "/other", "/other", "").kind, RouteMatch::Kind::kNotFound);
}

TEST(RouterTest, GroupsJoinPrefixesAndInheritLimits) {
  Router r;
  auto& api = r.Group("/api/");
  // Set on the outer group before the inner one is created; the limit must reach "/api/v1/x"
  // through v1, yet leave "/plain" on the root router at the default.
  api.SetBodyLimit(10);
  auto& v1 = api.Group("v1");
  v1.GET("/x", Nop);
  // An empty pattern names the group's prefix itself, here "/api/v1". The prefix parts "/api/" and
  // "v1" join with exactly one slash between them.
  v1.GET("", Nop);
  r.GET("/plain", Nop);
  RouteMatch m = r.Find("GET", "/api/v1/x", "/api/v1/x", "");
  ASSERT_EQ(m.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(m.route->body_limit, 10u);
  EXPECT_EQ(r.Find("GET", "/api/v1", "/api/v1", "").kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(r.Find("GET", "/plain", "/plain", "").route->body_limit, kDefaultBodyLimit);
}

TEST(RouterTest, RegistrationErrorsAreKept) {
  struct Bad {
    std::string first, second;
  };
  std::vector<Bad> cases = {
      {"/a/:id", "/a/:name"},       // same shape twice
      {"/a/*rest/b", ""},            // wildcard not last
      {"/a/:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A fresh router for each case, since an error kept from an earlier one would make every later
    // check pass.
    Router r;
    r.GET(c.first, Nop);
    if (!c.second.empty()) r.GET(c.second, Nop);
    EXPECT_TRUE(r.Err());
  }
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

TEST(RouterTest, RoutesAreMarkedBlockingByRegistrationOrByPattern) {
  Router r;
  auto& api = r.Group("/api");
  api.POST("/sources/:id/test", Nop).Blocking();
  api.GET("/sources/:id", Nop);
  api.POST("/mail/test", Nop);
  api.GET("/mail/test", Nop);
  // Marks a route after its registration, by method and full pattern; the result tells whether
  // such a route exists. The server runs marked routes on its blocking pool instead of the loop's
  // thread.
  EXPECT_TRUE(r.MarkBlocking("POST", "/api/mail/test"));
  EXPECT_FALSE(r.MarkBlocking("POST", "/mail/test"));  // the full pattern names a route
  EXPECT_FALSE(r.MarkBlocking("PUT", "/api/mail/test"));
  // Blocking() can still be chained on the refused registration, and the first route must stay
  // unmarked, which the "/api/sources/7" row checks.
  api.GET("/sources/:id", Nop).Blocking();  // a refused duplicate marks nothing
  ASSERT_TRUE(r.Err());

  struct {
    const char* method;
    const char* path;
    bool blocking;
  } cases[] = {
      {"POST", "/api/sources/7/test", true},
      {"GET", "/api/sources/7", false},
      {"POST", "/api/mail/test", true},
      {"GET", "/api/mail/test", false},
  };
  for (const auto& c : cases) {
    RouteMatch m = r.Find(c.method, c.path, c.path, "");
    ASSERT_EQ(m.kind, RouteMatch::Kind::kFound) << c.path;
    EXPECT_EQ(m.route->blocking, c.blocking) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

TEST(ClientAddressTest, ForwardingHeadersCountOnlyFromTrustedProxies) {
  const std::vector<std::string> loopback = Router().TrustedProxies();
  EXPECT_EQ(loopback, (std::vector<std::string>{"127.0.0.1", "::1"}));
  // The blanks around the last entry are deliberate: it must still match the hop
  // "2001:db8:0:0:0:0:0:1", so entries are trimmed and compared as addresses, not as text.
  const std::vector<std::string> proxies = {"127.0.0.1", "::1", "192.0.2.1", " 2001:db8::1 "};
  struct Case {
    std::string peer, xff, real;
    // Null means an empty list, replaced by `none` in the loop below.
    const std::vector<std::string>* trusted;
    std::string want;
  };
  const Case cases[] = {
      // An untrusted peer: its headers are its own words.
      {"203.0.113.50", "198.51.100.7", "198.51.100.8", &proxies, "203.0.113.50"},
      {"10.0.0.5", "198.51.100.7", "", &loopback, "10.0.0.5"},
      {"not-an-ip", "198.51.100.7", "", &proxies, "not-an-ip"},
      // Nothing is trusted.
      {"127.0.0.1", "198.51.100.7", "198.51.100.8", nullptr, "127.0.0.1"},
      // From a trusted proxy: the first untrusted hop from the right.
      {"127.0.0.1", "198.51.100.7", "", &loopback, "198.51.100.7"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.7", "", &loopback, "198.51.100.7"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.7, 192.0.2.1", "", &proxies, "198.51.100.7"},
      {"127.0.0.1", "6.6.6.6, 198.51.100.7, 192.0.2.1", "", &loopback, "192.0.2.1"},
      {"::1", " 2001:db8::9 ,2001:db8:0:0:0:0:0:1", "", &proxies, "2001:db8::9"},
      // Every hop trusted: the leftmost.
      {"127.0.0.1", "192.0.2.1, 127.0.0.1", "", &proxies, "192.0.2.1"},
      // A hop that is no address ends the walk.
      {"127.0.0.1", "198.51.100.7, bogus", "198.51.100.8", &loopback, "198.51.100.8"},
      {"127.0.0.1", "bogus, 198.51.100.7", "198.51.100.8", &loopback, "198.51.100.7"},
      {"127.0.0.1", "198.51.100.7, bogus", "", &loopback, "127.0.0.1"},
      {"127.0.0.1", "", " 198.51.100.8 ", &loopback, "198.51.100.8"},
      {"127.0.0.1", "", "nope", &loopback, "127.0.0.1"},
      // IPv4-mapped peers and hops are judged as IPv4.
      {"::ffff:127.0.0.1", "198.51.100.7", "", &loopback, "198.51.100.7"},
      {"127.0.0.1", "198.51.100.7, ::ffff:192.0.2.1", "", &proxies, "198.51.100.7"},
      {"::ffff:203.0.113.50", "198.51.100.7", "", &loopback, "::ffff:203.0.113.50"},
  };
  const std::vector<std::string> none;
  for (const auto& c : cases)
    EXPECT_EQ(ClientAddress(c.peer, c.xff, c.real, c.trusted ? *c.trusted : none), c.want)
        << c.peer << " | " << c.xff << " | " << c.real;
}

}  // namespace
}  // namespace vantri::http
