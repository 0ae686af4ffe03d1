// The HTTP routes of markings and of the glossary, classifications and
// retention policies, mounted on the signed-in group. Answers are
// {"code":0,"data":...} (201 for creations); failures {"code","error"} with
// the error's status.
//
// Markings, every route behind the administrator gate (which runs before
// the body is read):
//   GET    /markings                              list
//   POST   /markings                              create        201 {id}
//   GET    /markings/bindings                     every binding
//   GET    /markings/user-markings                grants (user_id, else marking_id, else all)
//   POST   /markings/user-markings                grant         201 {id, user_id, marking_id}
//   DELETE /markings/user-markings/:id            revoke
//   GET    /markings/users                        the users of the RBAC service
//   GET    /markings/:id                          one
//   PUT    /markings/:id                          update
//   DELETE /markings/:id                          delete with its bindings and grants
//   GET    /markings/:id/bindings                 its bindings
//   POST   /markings/:id/bindings                 bind          201 {id, marking_id}
//   DELETE /markings/:id/bindings/:bindingId      unbind (by the binding id alone)
//
// Governance: reads for every signed-in caller; writes (create, update,
// delete, link, unlink, classify, unclassify) behind the administrator gate:
//   /governance/glossary[/:id], /governance/glossary/:id/link,
//   /governance/glossary/:id/properties, /governance/glossary-links/:linkId,
//   /governance/classifications[/:id],
//   /governance/properties/:objId/:propId[/classify|/classifications],
//   /governance/property-classifications/:pcId,
//   /governance/retention-policies[/:id]
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/caldrin/governance/marking.h"

namespace vantri::rbac {
class RBACService;
}

namespace vantri::caldrin::governance {

// A middleware that answers 403 and aborts unless the caller is an
// administrator. Without one (empty) the gated routes refuse everybody.
using AdminGate = http::Handler;
// The stored user name of the request's caller (for a request by API key,
// the key owner's), empty when unknown.
using CallerName = std::function<std::string(const http::Context& c)>;

// Without an RBAC service, GET /markings/users answers 500
// "RBAC 服务未注入，无法列出用户".
void RegisterMarkingRoutes(http::RouterGroup& g, std::shared_ptr<MarkingService> svc,
                           std::shared_ptr<rbac::RBACService> rbac, AdminGate admin_gate);

// Each request works on a GovernanceService over db. The applied-by of a
// classification is the body's non-empty applied_by, else caller_name's
// answer, else the request's user id ("anonymous" without one).
void RegisterGovernanceRoutes(http::RouterGroup& g, db::Database db, AdminGate admin_gate, CallerName caller_name);

}  // namespace vantri::caldrin::governance
