// The server and the low-code applications: the one application service
// over the program's object queries (aggregates on a fresh guarded
// connector per query), the action executor and the audit service, and the
// "/apps" routes with the program's administrator test.
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::server {

class Server;

// Executions are audited through `audit` (the action executor's logger).
std::shared_ptr<apps::AppService> BuildApps(db::Database db, std::shared_ptr<writepath::OntologyReader> ontology,
                                            std::shared_ptr<const semantic::SemanticQueryService> objects,
                                            semantic::ExecutionProvider fresh_connector,
                                            std::shared_ptr<const writepath::Executor> executor,
                                            std::shared_ptr<writepath::EventLogger> audit);

void RegisterAppsWiring(http::RouterGroup& authed, Server& s);

}  // namespace vantri::caldrin::server
