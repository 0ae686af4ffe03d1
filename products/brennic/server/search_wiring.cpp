/*
 * Builds the global search service from the database and the graph store, and mounts its routes
 * with callbacks that judge each caller through the server. BuildSearch has to fill searchSvc
 * first, because RegisterSearchRoutes adds nothing while that pointer is null.
 */
#include "products/brennic/server/search_wiring.h"

#include "platform/http/context.h"
#include "products/brennic/report/service.h"
#include "products/brennic/search/routes.h"
#include "products/brennic/server/server.h"
#include "products/brennic/server/views_wiring.h"

namespace vantri::brennic::server {

std::shared_ptr<search::SearchService> BuildSearch(Server& s) {
  return search::NewSearchService(s.db, s.graphStore, search::NewSQLCollabSource(s.db));
}

void RegisterSearchRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.searchSvc) return;
  search::RegisterRoutes(
      tok, s.searchSvc,
      {// The stored administrator role (the service token: its claims).
       .is_admin = [&s](http::Context& c) -> Result<bool> { return s.isAdmin(c); },
       .read_filter = [&s](http::Context& c) {
         auto filter = readFilter<search::ReadFilter>(s, c);
         filter.entity = [&s, &c](const std::string& id) { return s.entityVisible(c, id); };
         // The user id and the administrator flag are read once and copied in, while the entity
         // check refers to c and must not outlive the request.
         filter.report = [user = currentUserID(c), admin = s.isAdmin(c)](const std::string& author) {
           return report::MayOpenReport({.Author = author}, user, admin);
         };
         return filter;
       }});
}

}  // namespace vantri::brennic::server
