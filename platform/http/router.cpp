/*
 * Keeps one tree of path segments per HTTP method and turns a method and path into a route with
 * its parameters. Registration goes from a group through Handle to Add, which receives the joined
 * pattern, a snapshot of the middleware chain and the body limit, so middleware must be added
 * before the routes it should cover. At request time Find tries a match, then a slash redirect,
 * then 405, then 404. The two fallback routes get their chains from Freeze, since they belong to
 * no registration.
 */
#include "platform/http/router.h"

#include <utility>

#include "platform/http/context.h"

namespace vantri::http {

// One position in a tree. The node owns its children, while route points into the router's routes_
// and stays null on nodes that are only a prefix of longer patterns.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;  // always a leaf
  const Route* route = nullptr;
};

namespace {

// "base" + "rel", one slash between; an empty rel is the base itself.
std::string JoinPath(std::string_view base, std::string_view rel) {
  // "/api/" with "users" and "/api" with "/users" both give "/api/users".
  if (rel.empty()) return base.empty() ? std::string("/") : std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

// The segment starting at pos and the start of the next one (npos at the end).
std::pair<std::string_view, size_t> Segment(std::string_view path, size_t pos) {
  // A trailing slash yields a final empty segment: for "/a/", position 1 gives "a" and next 3, and
  // position 3 gives "" and the end. That keeps "/a" and "/a/" apart as routes.
  size_t slash = path.find('/', pos);
  if (slash == std::string_view::npos) return {path.substr(pos), std::string_view::npos};
  return {path.substr(pos, slash - pos), slash + 1};
}

// Depth-first search that uses params as a stack: a value is pushed before descending and popped
// if the branch fails. With "/users/me/x" and "/users/:id/y", the path "/users/me/y" first enters
// "me", finds no "y", then succeeds through ":id" with "me" as its value.
const Route* Match(const Router::Node& n, std::string_view path, size_t pos,
                   std::vector<std::string_view>& params) {
  if (pos == std::string_view::npos) return n.route;
  auto [seg, next] = Segment(path, pos);
  for (const auto& [name, child] : n.statics) {
    if (name == seg) {
      if (const Route* r = Match(*child, path, next, params)) return r;
      // Add reuses an existing child of the same name, so no second static child can match.
      break;
    }
  }
  if (n.param && !seg.empty()) {
    params.push_back(seg);
    if (const Route* r = Match(*n.param, path, next, params)) return r;
    params.pop_back();
  }
  if (n.wildcard) {
    params.push_back(path.substr(pos - 1));  // with its leading slash
    return n.wildcard->route;
  }
  return nullptr;
}

void DefaultNotFound(Context& c) { c.String(404, "404 page not found"); }
void DefaultMethodNotAllowed(Context& c) { c.String(405, "405 method not allowed"); }

void DefaultOk(Context& c, Json data) { c.JSON(200, data); }
void DefaultFail(Context& c, const Error& err) {
  auto q = ierr::AsQuendel(err);
  if (!q) q = ierr::ErrInternalServer;
  c.JSON(q->Status, ierr::ToJson(*q));
}

}  // namespace

// ---- RouterGroup

RouterGroup::RouterGroup(Router* router, RouterGroup* parent, std::string prefix)
    : router_(router), parent_(parent), prefix_(std::move(prefix)) {}

RouterGroup& RouterGroup::Group(std::string_view prefix, std::vector<Handler> middleware) {
  auto g = std::unique_ptr<RouterGroup>(new RouterGroup(router_, this, JoinPath(prefix_, prefix)));
  g->middleware_ = std::move(middleware);
  // The router owns every group through a pointer, so the returned reference and the parent
  // pointers of child groups stay valid as more are added.
  router_->groups_.push_back(std::move(g));
  return *router_->groups_.back();
}

RouterGroup& RouterGroup::Use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::SetBodyLimit(size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

// Builds outermost middleware first and returns a copy, so a later Use() leaves routes already
// registered unchanged.
std::vector<Handler> RouterGroup::Chain() const {
  std::vector<Handler> chain = parent_ ? parent_->Chain() : std::vector<Handler>{};
  chain.insert(chain.end(), middleware_.begin(), middleware_.end());
  return chain;
}

// The nearest group with its own limit wins, and a limit of 0 counts as set.
size_t RouterGroup::BodyLimit() const {
  if (body_limit_) return *body_limit_;
  return parent_ ? parent_->BodyLimit() : kDefaultBodyLimit;
}

RouteRef RouterGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  std::vector<Handler> chain = Chain();
  chain.push_back(std::move(handler));
  return RouteRef(router_->Add(method, JoinPath(prefix_, path), std::move(chain), BodyLimit()));
}

void RouterGroup::WebSocket(std::string_view path, WebSocketHandler handler) {
  GET(path, [handler = std::move(handler)](Context& c) { c.Upgrade(handler); });
}

void RouterGroup::LiveSocket(std::string_view path, LiveSocketHandler handler, LiveSocketOptions options) {
  GET(path, [handler = std::move(handler), options](Context& c) { c.UpgradeLive(handler, options); });
}

// ---- Router

Router::Router() : RouterGroup(this, nullptr, "") {
  envelope_ = {DefaultOk, DefaultFail};
  // Gives the fallback routes usable default chains at once. Clearing the flag afterwards lets the
  // next Freeze() rebuild them with the middleware and handlers set in the meantime.
  Freeze();
  frozen_ = false;
}

Router::~Router() = default;

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }
void Router::SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }
void Router::SetHandleMethodNotAllowed(bool on) { handle_method_not_allowed_ = on; }
void Router::SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }

void Router::SetEnvelope(Envelope envelope) {
  if (!envelope.ok) envelope.ok = DefaultOk;
  if (!envelope.fail) envelope.fail = DefaultFail;
  envelope_ = std::move(envelope);
}

void Router::Freeze() {
  // Later calls change nothing, so root middleware or fallback handlers set after freezing do not
  // reach these chains.
  if (frozen_) return;
  frozen_ = true;
  not_found_route_.chain = Chain();
  not_found_route_.chain.push_back(not_found_ ? not_found_ : Handler(DefaultNotFound));
  not_found_route_.body_limit = BodyLimit();
  method_not_allowed_route_.chain = Chain();
  method_not_allowed_route_.chain.push_back(method_not_allowed_ ? method_not_allowed_
                                                                : Handler(DefaultMethodNotAllowed));
  method_not_allowed_route_.body_limit = BodyLimit();
}

Route* Router::Add(std::string_view method, std::string path, std::vector<Handler> chain, size_t body_limit) {
  // Only the first error is kept. The null result is passed on to RouteRef, whose Blocking() then
  // does nothing.
  auto fail = [&](std::string_view why) -> Route* {
    if (!err_) err_ = NewError("http: route " + std::string(method) + " " + path + ": " + std::string(why));
    return nullptr;
  };
  if (path.empty() || path.front() != '/') return fail("path must begin with \"/\"");

  Node* root = nullptr;
  for (auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (!root) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }

  // Takes a copy of path, because the string_view below and the error messages still read the
  // original.
  Route route{std::string(method), path, std::move(chain), {}, body_limit};
  Node* n = root;
  std::string_view p = path;
  for (size_t pos = 1; pos != std::string_view::npos;) {
    auto [seg, next] = Segment(p, pos);
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) return fail("parameter without a name");
      route.param_names.emplace_back(seg.substr(1));
      // All parameter names at one position share this node, and the names are kept on the route.
      // "/u/:id" and "/u/:name" therefore collide as duplicates.
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (seg.size() == 1) return fail("wildcard without a name");
      if (next != std::string_view::npos) return fail("wildcard must be the last segment");
      route.param_names.emplace_back(seg.substr(1));
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
    } else {
      Node* child = nullptr;
      for (auto& [name, c] : n->statics) {
        if (name == seg) child = c.get();
      }
      if (!child) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        child = n->statics.back().second.get();
      }
      n = child;
    }
    pos = next;
  }
  // Checked before the route is stored, so a rejected one never appears in routes_.
  if (n->route) return fail("already registered as " + n->route->pattern);
  routes_.push_back(std::move(route));
  // A deque keeps its elements in place on push_back, which keeps this pointer and those held by
  // RouteRef valid.
  n->route = &routes_.back();
  return &routes_.back();
}

bool Router::MarkBlocking(std::string_view method, std::string_view pattern) {
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      r.blocking = true;
      return true;
    }
  }
  return false;
}

const Route* Router::Lookup(std::string_view method, std::string_view path,
                            std::vector<std::string_view>& params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& [m, n] : trees_) {
    if (m == method) {
      params.clear();
      return Match(*n, path, 1, params);
    }
  }
  return nullptr;
}

RouteMatch Router::Find(std::string_view method, std::string_view path, std::string_view raw_path,
                        std::string_view raw_query) const {
  RouteMatch m;
  if ((m.route = Lookup(method, path, m.params))) {
    m.kind = RouteMatch::Kind::kFound;
    return m;
  }
  m.params.clear();
  std::vector<std::string_view> scratch;
  if (redirect_trailing_slash_ && path.size() > 1 && method != "CONNECT") {
    std::string alt(path);
    // The decoded path serves for the lookup, the raw one for the Location header, so escapes
    // survive. Both must end in a slash for one to be removed: "/a%2F" decodes to "/a/" but its
    // raw form does not, so no redirect is made.
    std::string target(raw_path);
    bool ok = true;
    if (alt.back() == '/') {
      alt.pop_back();
      if (target.empty() || target.back() != '/') ok = false;
      else target.pop_back();
    } else {
      alt += '/';
      target += '/';
    }
    // Never point at "//host" (or "/\\host"), which a browser reads as another site.
    if (ok && target.size() > 1 && (target[1] == '/' || target[1] == '\\')) ok = false;
    // The parameters go to scratch because they are views into the local alt, which ends with this
    // block.
    if (ok && Lookup(method, alt, scratch)) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.redirect_status = method == "GET" ? 301 : 307;
      m.location = std::move(target);
      if (!raw_query.empty()) m.location += "?" + std::string(raw_query);
      return m;
    }
  }
  if (handle_method_not_allowed_) {
    for (const auto& [other, tree] : trees_) {
      if (other == method) continue;
      scratch.clear();
      // Methods are listed in the order their first route was registered.
      if (Match(*tree, path, 1, scratch)) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += other;
      }
    }
    if (!m.allow.empty()) {
      m.kind = RouteMatch::Kind::kMethodNotAllowed;
      m.route = &method_not_allowed_route_;
      return m;
    }
  }
  m.kind = RouteMatch::Kind::kNotFound;
  m.route = &not_found_route_;
  return m;
}

// Expects the context to hold the matched chain already, since m supplies only the Allow header,
// which is set before any handler can write the answer.
void Router::Serve(Context& c, const RouteMatch& m) const {
  if (m.kind == RouteMatch::Kind::kMethodNotAllowed) c.SetHeader("Allow", m.allow);
  c.Next();
}

}  // namespace vantri::http
