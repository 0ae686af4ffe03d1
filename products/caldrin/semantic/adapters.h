// The ontology service as the semantic layer's definition source, and the
// semantic query service as the ontology's runner of interface queries.
#pragma once

#include <memory>

#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {

// The caller of a request as the authentication middleware put it into the
// context (user id; administrator by the "admin" role), never from request
// data. No user id gives a caller that the query service refuses.
Caller CallerFromContext(const ctx::Context& ctx);

class OntologyDefinitions final : public ObjectTypeLoader, public ObjectTypeProvider {
 public:
  explicit OntologyDefinitions(std::shared_ptr<ontology::OntologyService> s) : s_(std::move(s)) {}
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) override {
    return s_->GetObjectType(ctx, id);
  }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx,
                                                                   const std::string& status) override {
    return s_->ListObjectTypes(ctx, status);
  }

 private:
  std::shared_ptr<ontology::OntologyService> s_;
};

// Interface queries run as object queries of the request's caller.
// The ontology service holds this runner and the query service reads its
// definitions through the ontology service: the runner holds the query
// service weakly, so the two never keep each other alive.
class InterfaceQueryRunner final : public ontology::SemanticQueryRunner {
 public:
  explicit InterfaceQueryRunner(std::shared_ptr<const SemanticQueryService> s) : s_(std::move(s)) {}
  Result<Output> Run(const ctx::Context& ctx, uint64_t object_type_id, uint64_t data_source_id,
                     const std::vector<std::string>& fields) override;

 private:
  std::weak_ptr<const SemanticQueryService> s_;
};

}  // namespace vantri::caldrin::semantic
