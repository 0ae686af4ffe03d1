/*
 * Builds the notebook service over the database and an adapter to the ontology SQL service, and
 * gives it the rule for changes before returning it for its routes to be registered.
 */
#include "products/caldrin/server/notebook_wiring.h"

#include "platform/auth/user_state.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<notebook::Service> BuildNotebooks(db::Database db,
                                                  std::shared_ptr<const query::OntologySQLService> ontology_sql,
                                                  const log::Logger& logger) {
  auto svc = std::make_shared<notebook::Service>(
      std::move(db), std::make_shared<notebook::OntologySQLAdapter>(std::move(ontology_sql)), logger);
  svc->WithChangeCheck([](const ctx::Context& c, const std::string& owner) {
    const auth::Caller* caller = currentCaller(c);
    // The caller's id must not be empty, or a caller without one would match a notebook whose
    // owner is empty.
    return caller && !caller->UserID.empty() && (caller->Admin || caller->UserID == owner);
  });
  return svc;
}

void RegisterNotebookWiring(http::RouterGroup& authed, std::shared_ptr<notebook::Service> svc) {
  notebook::RegisterRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
