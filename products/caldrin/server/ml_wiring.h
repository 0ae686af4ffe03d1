// Adapters between the server and the model package: the ontology service
// as its ontology writer and the data sources' connectors for object rows;
// the model routes under the server's access rules.
#pragma once

#include <memory>

#include "platform/db/db.h"
#include "platform/http/router.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/connector_lookup.h"

namespace vantri::caldrin::server {

std::shared_ptr<ml::OntologyWriter> MLOntologyWriter(std::shared_ptr<ontology::OntologyService> s);

// The model service over the program's database; objects are read and
// written through the connector of their object type's data source.
std::shared_ptr<ml::MLService> NewServerMLService(db::Database db, std::shared_ptr<ontology::OntologyService> ontology,
                                                  ConnectorLookup connectors);

class Server;

// The "/ml" routes on the signed-in group over the server's model service:
// a prediction's own endpoint_url only from an administrator, a registered
// property only by those who may change its object type.
void RegisterMLWiring(http::RouterGroup& authed, Server& s);

}  // namespace vantri::caldrin::server
