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

#include <string>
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

}  // namespace vantri::testing
