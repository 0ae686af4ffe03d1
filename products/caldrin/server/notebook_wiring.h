// The server and the notebooks: SQL cells through the program's one
// ontology SQL service, changes by the owner or an administrator, and the
// "/notebooks" routes.
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/caldrin/notebook/notebook.h"
#include "products/caldrin/query/service.h"

namespace vantri::caldrin::server {

// Notebooks and their cells are changed by their owner or an administrator
// (the caller's role "admin", stored or signed), who also see every run.
std::shared_ptr<notebook::Service> BuildNotebooks(db::Database db,
                                                  std::shared_ptr<const query::OntologySQLService> ontology_sql,
                                                  const log::Logger& logger);

void RegisterNotebookWiring(http::RouterGroup& authed, std::shared_ptr<notebook::Service> svc);

}  // namespace vantri::caldrin::server
