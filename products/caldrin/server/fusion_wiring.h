// Adapters between the server and the entity-resolution package: the
// ontology as object reader, the object query as row reader (as the run's
// starter), the ontology edits and the dataset row tables as output
// writers, the security service as the caller's rights, and the routes.
#pragma once

#include <memory>

#include "platform/auth/security_service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/instance/instance.h"
#include "platform/log/log.h"
#include "products/caldrin/fusion/service.h"

namespace vantri::caldrin::ontology {
class OntologyService;
class OntologyRepository;
}  // namespace vantri::caldrin::ontology
namespace vantri::caldrin::semantic {
class SemanticQueryService;
}
namespace vantri::caldrin::dataset {
class DatasetService;
}

namespace vantri::caldrin::server {

std::shared_ptr<fusion::ObjectReader> FusionObjectReader(std::shared_ptr<ontology::OntologyService> types);
// The object query of the type's data source, run for the run's starter so
// that row and column security apply; at most fusion::kRowCap rows.
std::shared_ptr<fusion::QueryExec> FusionObjectQueryAdapter(std::shared_ptr<semantic::SemanticQueryService> query,
                                                            std::shared_ptr<ontology::OntologyService> types);
// Pending ("pre") ontology edits by "fusion", one per value.
std::shared_ptr<fusion::EditWriter> FusionEditWriterAdapter(std::shared_ptr<ontology::OntologyRepository> repo);
// Replaces the dataset's row table in one transaction, every column TEXT.
std::shared_ptr<fusion::DatasetWriter> FusionDatasetWriterAdapter(db::Database db);
// Administrators hold every permission; others by the security service.
// An output dataset must be the caller's own (or the caller an
// administrator); a dataset that does not exist yet fails the run instead.
std::shared_ptr<fusion::Access> FusionAccess(std::shared_ptr<auth::SecurityService> security,
                                             std::shared_ptr<dataset::DatasetService> datasets);

// Merge runs a gone process left running end failed: now and at every
// recovery pass of the registry.
void RecoverFusionRuns(const ctx::Context& bg, std::shared_ptr<fusion::Service> svc, instance::Registry& process,
                       const log::Logger& logger);

void RegisterFusionRoutes(http::RouterGroup& authed, std::shared_ptr<fusion::Service> svc);

}  // namespace vantri::caldrin::server
