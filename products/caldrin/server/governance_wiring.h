// The server and the governance package: one marking service over the
// program's database, shared by the marking routes and, as the marking
// check, by the program's one object query service; and the "/markings"
// and "/governance" routes.
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "products/caldrin/governance/marking.h"

namespace vantri::caldrin::server {

class Server;

std::shared_ptr<governance::markingService> BuildMarkingService(db::Database db);

// On the signed-in group: every marking route behind the server's
// administrator check, over its RBAC service for the user list; the
// governance reads open to signed-in callers and their writes behind the
// same check, the applied-by falling back to the caller's stored user name.
void RegisterGovernanceWiring(http::RouterGroup& authed, Server& s);

}  // namespace vantri::caldrin::server
