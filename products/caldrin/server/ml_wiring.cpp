/*
 * Joins the model service to the ontology service through a small adapter that forwards property
 * writes and type lookups. Construction passes the database, that adapter and the connector lookup
 * on to the model package. Route registration is a separate step, which takes the model service
 * from the server, so the server must hold it by then.
 */
#include "products/caldrin/server/ml_wiring.h"

#include "platform/http/context.h"
#include "products/caldrin/ml/routes.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

class ontologyWriter final : public ml::OntologyWriter {
 public:
  explicit ontologyWriter(std::shared_ptr<ontology::OntologyService> s) : s_(std::move(s)) {}

  Result<uint64_t> AddProperty(const ctx::Context& c, uint64_t object_type_id,
                               const ontology::PropertyInput& in) override {
    VT_TRY(auto version, s_->AddProperty(c, object_type_id, in));
    return static_cast<uint64_t>(version);
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context& c, uint64_t object_type_id) override {
    return s_->GetObjectType(c, object_type_id);
  }

 private:
  std::shared_ptr<ontology::OntologyService> s_;
};

}  // namespace

std::shared_ptr<ml::OntologyWriter> MLOntologyWriter(std::shared_ptr<ontology::OntologyService> s) {
  return std::make_shared<ontologyWriter>(std::move(s));
}

std::shared_ptr<ml::MLService> NewServerMLService(db::Database db, std::shared_ptr<ontology::OntologyService> ontology,
                                                  ConnectorLookup connectors) {
  return ml::NewMLService(std::move(db), MLOntologyWriter(std::move(ontology)), std::move(connectors));
}

void RegisterMLWiring(http::RouterGroup& authed, Server& s) {
  // Both checks keep a reference to the server and ask it on each call, so the server must outlive
  // the routes registered here.
  ml::RouteChecks checks{
      .RequireAdmin = [&s](http::Context& c) { return s.requireAdmin(c); },
      .AuthorizeTypeWrite = [&s](const http::Context& c, uint64_t type_id) { return s.authorizeTypeWrite(c, type_id); },
  };
  ml::RegisterMLRoutes(authed, ml::NewMLHandler(s.mlSvc, std::move(checks)));
}

}  // namespace vantri::caldrin::server
