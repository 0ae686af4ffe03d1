/*
 * Checks who gets past the guards of each route by sending real requests to a local server that
 * has the guards but not the handlers. GuardProbe copies the routes of a router, replacing each
 * handler with one that only leaves a mark, and Passes looks for that mark in the answer.
 * ExpectRouteAccess first compares the table with the registered routes in both directions, then
 * tries each route found in both as three callers.
 */
#include "testing/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/text/text.h"

namespace vantri::testing {

namespace {

// Passing is judged by this header and not by the status, since a guard may answer with 200
// itself.
constexpr const char* kReached = "X-Route-Guards-Passed";

const char* Name(Access a) {
  switch (a) {
    case Access::kPublic:
      return "public";
    case Access::kSignedIn:
      return "signed-in";
    case Access::kAdmin:
      return "administrator";
  }
  return "?";
}

// A path the pattern matches: parameters and wildcards filled in.
std::string SamplePath(const std::string& pattern) {
  std::string out;
  for (const std::string& seg : text::Split(pattern, "/")) {
    if (seg.empty()) continue;
    out += "/";
    out += seg.front() == ':' ? "p1" : seg.front() == '*' ? "w1" : seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// The server is built on a reference to the probe's router, so that router must exist before it
// and stay alive while it runs. Port 0 lets the system choose; Passes asks the server for the real
// port.
struct GuardProbe::Serving {
  explicit Serving(http::Router& r) : server(r, http::ServerOptions{.host = "127.0.0.1", .port = 0}) {}
  http::Server server;
  http::Client client;
};

GuardProbe::GuardProbe(const http::Router& router) : probe_(std::make_unique<http::Router>()) {
  for (const http::Route& route : router.Routes()) {
    routes_.emplace_back(route.method, route.pattern);
    // The last entry of a chain is the handler, and all before it are guards. An empty chain has
    // nothing to drop, hence the 0.
    std::vector<http::Handler> guards(route.chain.begin(), route.chain.end() - (route.chain.empty() ? 0 : 1));
    probe_->Group("", std::move(guards)).Handle(route.method, route.pattern, [](http::Context& c) {
      c.SetHeader(kReached, "1");
      c.String(200, "reached");
    });
  }
  serving_ = std::make_unique<Serving>(*probe_);
  auto started = serving_->server.Start();
  EXPECT_TRUE(started) << ErrorText(started.error());
}

GuardProbe::~GuardProbe() { (void)serving_->server.Stop(); }

// An empty `auth` sends no Authorization header at all. A request without an answer fails the test
// and counts as not passed.
bool GuardProbe::Passes(const std::string& method, const std::string& pattern, const std::string& auth) {
  http::Request req{.method = method,
                    .url = "http://127.0.0.1:" + std::to_string(serving_->server.Port()) + SamplePath(pattern)};
  if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  auto res = serving_->client.Do(ctx::Background(), req);
  EXPECT_TRUE(res) << method << " " << pattern << ": " << (res ? "" : ErrorText(res.error()));
  return res && !res->Header(kReached).empty();
}

void ExpectRouteAccess(const http::Router& router, const std::vector<RouteAccess>& table,
                       const AccessCallers& callers) {
  std::map<std::pair<std::string, std::string>, Access> want;
  for (const auto& row : table) {
    // For a route listed twice the first row is the one that is checked.
    if (!want.emplace(std::make_pair(row.method, row.pattern), row.access).second)
      ADD_FAILURE() << "route listed twice: " << row.method << " " << row.pattern;
  }

  GuardProbe probe(router);
  const std::set<std::pair<std::string, std::string>> registered(probe.Routes().begin(), probe.Routes().end());
  for (const auto& [key, access] : want) {
    if (!registered.contains(key))
      ADD_FAILURE() << "listed but not registered: " << key.first << " " << key.second << " (" << Name(access) << ")";
  }
  for (const auto& key : registered) {
    if (!want.contains(key)) ADD_FAILURE() << "registered but not listed: " << key.first << " " << key.second;
  }

  for (const auto& [key, access] : want) {
    // Already reported above; a request to it would only add a second failure.
    if (!registered.contains(key)) continue;
    const auto& [method, pattern] = key;
    const bool anonymous = probe.Passes(method, pattern, "");
    const bool user = probe.Passes(method, pattern, callers.user);
    const bool admin = probe.Passes(method, pattern, callers.admin);
    // The callers who must be stopped count as much as those let through: an unguarded route
    // listed as signed-in fails because the anonymous request passes. For a public route only the
    // anonymous result decides.
    const bool ok = (access == Access::kPublic && anonymous) ||
                    (access == Access::kSignedIn && !anonymous && user && admin) ||
                    (access == Access::kAdmin && !anonymous && !user && admin);
    EXPECT_TRUE(ok) << method << " " << pattern << " must be " << Name(access) << "; its guards passed: anonymous "
                    << anonymous << ", user " << user << ", administrator " << admin;
  }
}

}  // namespace vantri::testing
