// Ontology SQL and the code repositories whose macros expand in it: their
// construction over the server's collaborators and their routes.
#pragma once

#include <memory>

#include "platform/auth/security_service.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "products/caldrin/coderepo/coderepo.h"
#include "products/caldrin/query/service.h"
#include "products/caldrin/server/connector_lookup.h"

namespace vantri::caldrin::ontology {
class OntologyService;
class OntologyRepository;
}  // namespace vantri::caldrin::ontology

namespace vantri::caldrin::server {

// The one ontology SQL service: table references through the ontology
// service, the security service's rewrites and confirmation, a fresh
// connector per statement, the program's database read-only for statements
// without an object, pending edits of the ontology repository, the object
// read check and the markings.
std::shared_ptr<query::OntologySQLService> BuildOntologySQL(db::Database db,
                                                            std::shared_ptr<ontology::OntologyService> types,
                                                            std::shared_ptr<ontology::OntologyRepository> edits,
                                                            std::shared_ptr<auth::SecurityService> security,
                                                            ConnectorLookup conn_for,
                                                            query::ObjectReadAuthorizer read_check,
                                                            std::shared_ptr<semantic::MarkingColumnChecker> markings);

// The code repositories over the database, changed by their owner or an
// administrator (by stored role); their ResolveMacros becomes the ontology
// SQL service's macro resolver.
std::shared_ptr<coderepo::Service> BuildCodeRepos(db::Database db, const log::Logger& logger,
                                                  query::OntologySQLService& ontology_sql);

void RegisterOntologySQLRoutes(http::RouterGroup& authed, std::shared_ptr<query::OntologySQLService> svc);
void RegisterCodeRepoWiring(http::RouterGroup& authed, std::shared_ptr<coderepo::Service> svc);

}  // namespace vantri::caldrin::server
