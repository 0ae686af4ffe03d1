// Adapters between the server and the report package: the service with its
// entity, event and hit readers over the graph store, the timeline and the
// pattern service; the built-in templates; and the twenty report routes.
#pragma once

#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::server {

class Server;

// Seeds the built-in templates (a failure is logged, start-up goes on).
std::shared_ptr<report::ReportService> BuildReport(const ctx::Context& bg, Server& s);

// The report routes on the signed-in group.
void RegisterReportRoutes(Server& s, http::RouterGroup& tok);

}  // namespace vantri::brennic::server
