// The administrators' oversight routes of the caldrin program: the
// attribute-based access policies of the security service with the
// question any signed-in caller may ask of them, and the audit trail's
// list, summary, export and archive.
//
//   oversight::RegisterRoutes(authed, {.security = sec, .audit = audit,
//                                      .requireAdmin = [&](http::Context& c) { return srv.requireAdmin(c); }});
//
// Policy records are written with their field names as keys (ID,
// PolicyName, Description as {"String","Valid"}, ...); every other answer is
// {"code":0,"data":...}, failures {"code","error"} under the error's status.
// Exports stream the rows to the client as they are read.
#pragma once

#include <functional>
#include <memory>

namespace vantri::http {
class Context;
class RouterGroup;
}  // namespace vantri::http
namespace vantri::auth {
class SecurityService;
}
namespace vantri::audit {
class AuditAdminService;
}

namespace vantri::caldrin::oversight {

struct Deps {
  std::shared_ptr<auth::SecurityService> security;
  // None: policy changes are not audited and the audit routes answer 503.
  std::shared_ptr<audit::AuditAdminService> audit;
  // The program's administrator check: false once it has written its 403.
  std::function<bool(http::Context&)> requireAdmin;
};

// On the authenticated group: the five "/security/abac-policies" routes
// and the five audit routes in an administrators' group of their own (the
// check runs before the body or the path is read), GET
// "/security/authorize" for every caller.
void RegisterRoutes(http::RouterGroup& g, Deps deps);

}  // namespace vantri::caldrin::oversight
