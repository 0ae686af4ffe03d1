// Routes, groups and middleware.
//
//   http::Router r;
//   r.Use(Logging);                                  // runs for every request, 404s too
//   auto& api = r.Group("/api/v1", {Auth});
//   api.SetBodyLimit(32 << 20);                      // this group and its children
//   api.GET("/users/:id", GetUser);                  // c.Param("id")
//   api.GET("/files/*path", GetFile);                // c.Param("path") == "/a/b"
//   api.WebSocket("/ws", Live);
//   api.POST("/sources/:id/test", Test).Blocking();  // waits on outside systems
//
// Matching works segment by segment: a static segment wins over `:param`,
// which wins over `*wildcard`, falling back when a branch finds nothing.
// Middleware is a Handler that may call c.Next() to run the rest of the
// chain; c.Abort() stops it. A route's chain is fixed when the route is
// registered: the middleware of its group and of every enclosing group.
// Register everything before the server starts; the table is then read
// without locks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/websocket.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::http {

class Context;
class Router;

using Handler = std::function<void(Context&)>;

inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// A registered route: its method, full pattern and handler chain.
struct Route {
  std::string method;
  std::string pattern;
  std::vector<Handler> chain;
  std::vector<std::string> param_names;  // in path order
  size_t body_limit = kDefaultBodyLimit;
  // Runs on the server's pool for handlers that wait on outside systems, so
  // that they never hold the threads that serve everything else.
  bool blocking = false;
};

// What a registration returns: marks the route it made.
class RouteRef {
 public:
  explicit RouteRef(Route* route = nullptr) : route_(route) {}
  // The handler waits on outside systems (connection tests, imports, model
  // calls, mail, outbound HTTP).
  RouteRef& Blocking() {
    if (route_) route_->blocking = true;
    return *this;
  }

 private:
  Route* route_;
};

class RouterGroup {
 public:
  RouterGroup(const RouterGroup&) = delete;
  RouterGroup& operator=(const RouterGroup&) = delete;

  // A child group below prefix; it runs this group's middleware, then its own.
  RouterGroup& Group(std::string_view prefix, std::vector<Handler> middleware = {});
  RouterGroup& Use(Handler middleware);
  // Largest request body accepted by this group's routes (413 beyond); for
  // a websocket route, the largest message.
  RouterGroup& SetBodyLimit(size_t bytes);

  RouteRef Handle(std::string_view method, std::string_view path, Handler handler);
  RouteRef GET(std::string_view path, Handler h) { return Handle("GET", path, std::move(h)); }
  RouteRef POST(std::string_view path, Handler h) { return Handle("POST", path, std::move(h)); }
  RouteRef PUT(std::string_view path, Handler h) { return Handle("PUT", path, std::move(h)); }
  RouteRef PATCH(std::string_view path, Handler h) { return Handle("PATCH", path, std::move(h)); }
  RouteRef DELETE(std::string_view path, Handler h) { return Handle("DELETE", path, std::move(h)); }
  RouteRef HEAD(std::string_view path, Handler h) { return Handle("HEAD", path, std::move(h)); }
  RouteRef OPTIONS(std::string_view path, Handler h) { return Handle("OPTIONS", path, std::move(h)); }
  // A GET route that upgrades to a websocket after the middleware ran; a
  // request that is no upgrade gets 400.
  void WebSocket(std::string_view path, WebSocketHandler handler);
  // The same for a websocket served on the I/O threads (WebSocketConn).
  void LiveSocket(std::string_view path, LiveSocketHandler handler, LiveSocketOptions options = {});

  const std::string& Prefix() const { return prefix_; }

 protected:
  RouterGroup(Router* router, RouterGroup* parent, std::string prefix);

 private:
  friend class Router;
  std::vector<Handler> Chain() const;
  size_t BodyLimit() const;

  Router* router_;
  RouterGroup* parent_;
  std::string prefix_;
  std::vector<Handler> middleware_;
  std::optional<size_t> body_limit_;
};

// What the router found for a request.
struct RouteMatch {
  enum class Kind { kFound, kRedirect, kMethodNotAllowed, kNotFound };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;      // kFound
  std::vector<std::string_view> params;  // views into the matched path
  std::string location;              // kRedirect: the target with its query
  int redirect_status = 0;           // 301 for GET, 307 otherwise
  std::string allow;                 // kMethodNotAllowed: "GET, POST"
};

// Shapes of the success and failure answers of c.Ok and c.Fail. The default
// success writes the data as JSON with 200; the default failure writes a
// QuendelError as {"detail","code","status"} with its status and any other
// error as the generic internal error.
struct Envelope {
  std::function<void(Context&, Json data)> ok{};
  std::function<void(Context&, const Error&)> fail{};
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();

  // Answer for paths without a route; runs after the root middleware.
  // Default: 404 "404 page not found" as plain text.
  void SetNotFound(Handler handler);
  // Answer for a path that has routes for other methods only, when 405
  // handling is on. Default: 405 "405 method not allowed" with Allow.
  void SetMethodNotAllowed(Handler handler);
  // Off by default: such requests get the not-found answer.
  void SetHandleMethodNotAllowed(bool on);
  // On by default: "/a/" redirects to "/a" (and back) when only the other
  // form has a route; 301 for GET, 307 otherwise, before any middleware.
  void SetRedirectTrailingSlash(bool on);
  void SetEnvelope(Envelope envelope);
  const Envelope& GetEnvelope() const { return envelope_; }
  // The peers whose forwarding headers (X-Forwarded-For, X-Real-IP) are
  // believed for Context::ClientIP, as IP addresses; loopback ("127.0.0.1",
  // "::1") by default, none when empty. Set before serving.
  void SetTrustedProxies(std::vector<std::string> addresses) { trusted_proxies_ = std::move(addresses); }
  const std::vector<std::string>& TrustedProxies() const { return trusted_proxies_; }

  // Every registered route, in registration order (tests check each
  // route's guards from its chain).
  const std::deque<Route>& Routes() const { return routes_; }
  // Marks the route of this method and full pattern as Blocking(), as a
  // program's table of such routes does for the routes its packages
  // register; false when there is no such route.
  bool MarkBlocking(std::string_view method, std::string_view pattern);

  // The first registration error (bad pattern, duplicate route), if any;
  // the server refuses to start with it.
  const Error& Err() const { return err_; }

  // Looks up a request; `path` is the decoded path, `raw_path` and
  // `raw_query` are as sent (for redirects). Views in the result point into
  // `path`.
  RouteMatch Find(std::string_view method, std::string_view path, std::string_view raw_path,
                  std::string_view raw_query) const;
  // Runs the chain for a match on a request context.
  void Serve(Context& c, const RouteMatch& m) const;

  // Fixes the not-found chains from the root middleware; called by the
  // first server that starts on this router.
  void Freeze();

  struct Node;

 private:
  friend class RouterGroup;
  Route* Add(std::string_view method, std::string path, std::vector<Handler> chain, size_t body_limit);
  const Route* Lookup(std::string_view method, std::string_view path,
                      std::vector<std::string_view>& params) const;

  std::deque<std::unique_ptr<RouterGroup>> groups_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // by method
  std::deque<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
  Route not_found_route_;
  Route method_not_allowed_route_;
  bool handle_method_not_allowed_ = false;
  bool redirect_trailing_slash_ = true;
  bool frozen_ = false;
  Envelope envelope_;
  std::vector<std::string> trusted_proxies_{"127.0.0.1", "::1"};
  Error err_;
};

}  // namespace vantri::http
