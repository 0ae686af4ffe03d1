// The access table of a program: every registered route with the group it
// must be in, checked against the program's real router. Each route's own
// middleware chain runs (its handler does not) for three callers, so a
// route registered on the wrong group, or one missing from the table,
// fails the test.
//
//   const std::vector<testing::RouteAccess> table = {
//       {"POST", "/api/v1/auth/login", testing::Access::kPublic},
//       {"GET", "/api/v1/me", testing::Access::kSignedIn},
//       {"GET", "/api/v1/users", testing::Access::kAdmin},
//   };
//   testing::ExpectRouteAccess(router, table, {.user = "Bearer " + user_token,
//                                              .admin = "Bearer " + admin_token});
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/router.h"

namespace vantri::testing {

enum class Access {
  kPublic,    // reached without a token
  kSignedIn,  // refused without a token, reached with any valid one
  kAdmin,     // reached with an administrator's token only
};

struct RouteAccess {
  std::string method;
  std::string pattern;  // as registered: "/api/v1/users/:id"
  Access access;
};

// The Authorization header values of a signed-in user without the
// administrator role and of an administrator.
struct AccessCallers {
  std::string user;
  std::string admin;
};

// Adds a test failure for every registered route that is not in the table
// (and every table entry that is not registered), and for every route whose
// guards admit or refuse a caller against its row.
void ExpectRouteAccess(const http::Router& router, const std::vector<RouteAccess>& table,
                       const AccessCallers& callers);

// Each route of a router again, with its own guards and a handler that only
// says it was reached, served on 127.0.0.1; parameters of the sample path
// are "p1" (wildcards "w1").
//
//   GuardProbe probe(router);
//   EXPECT_TRUE(probe.Passes("DELETE", "/api/v1/api-keys/:id", "Bearer " + token));
class GuardProbe {
 public:
  explicit GuardProbe(const http::Router& router);
  ~GuardProbe();
  GuardProbe(const GuardProbe&) = delete;
  GuardProbe& operator=(const GuardProbe&) = delete;

  // Whether the route's guards let a request with this Authorization header
  // (none when empty) through to its handler.
  bool Passes(const std::string& method, const std::string& pattern, const std::string& auth);
  // The registered (method, pattern) pairs.
  const std::vector<std::pair<std::string, std::string>>& Routes() const { return routes_; }

 private:
  struct Serving;
  std::unique_ptr<http::Router> probe_;
  std::unique_ptr<Serving> serving_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

}  // namespace vantri::testing
