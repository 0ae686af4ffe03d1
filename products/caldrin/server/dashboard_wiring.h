// The server and the chart and dashboard service: its own object query
// service with the same access checks as the program's object queries.
#pragma once

#include <memory>

#include "platform/auth/security_service.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::server {

// Chart data reads the definitions through `types`, runs on a fresh
// connector per query (`connector_for`) under the caller's row- and
// column-level security and property permissions (the security service)
// and the object read check `object_read`; plain rows show the pending
// edits of `edits`; charts naming a metric record lineage in `lineage`;
// properties behind a marking the caller lacks are hidden (`markings`).
std::shared_ptr<dashboard::DashboardService> BuildDashboardService(
    db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> types,
    std::shared_ptr<auth::SecurityService> security, semantic::AuthorizeObjectFunc object_read,
    semantic::ExecutionProvider connector_for, std::shared_ptr<semantic::EditValueReader> edits,
    std::shared_ptr<lineage::LineageRecorder> lineage, const log::Logger& logger,
    std::shared_ptr<semantic::MarkingColumnChecker> markings);

// The "/charts" and "/dashboards" routes; their administrator is the
// program's (the caller's stored role "admin", or the service token's
// signed claim).
void RegisterDashboardWiring(http::RouterGroup& authed, std::shared_ptr<dashboard::DashboardService> svc);

}  // namespace vantri::caldrin::server
