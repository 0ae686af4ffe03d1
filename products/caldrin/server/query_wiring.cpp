/*
 * Puts together the ontology SQL service and the code repository service and mounts their routes.
 * The SQL service has to be built first, because BuildCodeRepos installs the repositories' macro
 * resolver in it. The link runs one way: the resolver holds the repositories, while the
 * repositories get no handle on the SQL service, so the two shared pointers form no cycle.
 */
#include "products/caldrin/server/query_wiring.h"

#include "platform/auth/user_state.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<query::OntologySQLService> BuildOntologySQL(db::Database db,
                                                            std::shared_ptr<ontology::OntologyService> types,
                                                            std::shared_ptr<ontology::OntologyRepository> edits,
                                                            std::shared_ptr<auth::SecurityService> security,
                                                            ConnectorLookup conn_for,
                                                            query::ObjectReadAuthorizer read_check,
                                                            std::shared_ptr<semantic::MarkingColumnChecker> markings) {
  auto svc = std::make_shared<query::OntologySQLService>(std::make_shared<query::OntologyServiceReader>(std::move(types)),
                                                         std::make_shared<query::PlatformSecurity>(std::move(security)));
  svc->WithRunner(std::make_shared<query::PlatformReadOnlyRunner>(std::move(db)))
      .WithConnectorProvider(std::move(conn_for))
      .WithEditOverlay(std::make_shared<semantic::RepositoryEditReader>(std::move(edits)))
      .WithObjectAuthorizer(std::move(read_check))
      .WithMarkingChecker(std::move(markings));
  return svc;
}

std::shared_ptr<coderepo::Service> BuildCodeRepos(db::Database db, const log::Logger& logger,
                                                  query::OntologySQLService& ontology_sql) {
  auto repos = std::make_shared<coderepo::Service>(std::move(db), logger);
  // A caller with an empty id is refused before the owner is compared, even an administrator;
  // otherwise an empty id would equal the empty owner of a row. No caller at all is refused too.
  repos->WithChangeCheck([](const ctx::Context& c, const std::string& owner) {
    const auth::Caller* caller = currentCaller(c);
    return caller && !caller->UserID.empty() && (caller->Admin || caller->UserID == owner);
  });
  // The lambda captures the shared pointer by value, so the repositories live as long as the
  // resolver does, even if the caller drops the returned pointer.
  ontology_sql.SetMacroResolver(
      [repos](const ctx::Context& c, const std::string& sql) { return repos->ResolveMacros(c, sql); });
  return repos;
}

void RegisterOntologySQLRoutes(http::RouterGroup& authed, std::shared_ptr<query::OntologySQLService> svc) {
  query::RegisterRoutes(authed, std::move(svc));
}

void RegisterCodeRepoWiring(http::RouterGroup& authed, std::shared_ptr<coderepo::Service> svc) {
  coderepo::RegisterCodeRepoRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
