// The ports of the tools over the program's services.
#include "products/caldrin/metric/service.h"
#include "products/caldrin/mcp/mcp.h"
#include "products/caldrin/ontology/service.h"

namespace vantri::caldrin::mcp {

namespace {

// Like the other adapters here, it forwards each call unchanged and shares ownership, so the
// service lives at least as long as the port. It calls through s_ without a null check and relies
// on portOf never to build it over a null service.
class ontologyPort final : public OntologyPort {
 public:
  explicit ontologyPort(std::shared_ptr<ontology::OntologyService> s) : s_(std::move(s)) {}
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context& c, const std::string& name) override {
    return s_->ResolveObjectTypeID(c, name);
  }
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context& c, uint64_t id) override {
    return s_->GetObjectType(c, id);
  }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context& c,
                                                                   const std::string& status) override {
    return s_->ListObjectTypes(c, status);
  }
  Result<std::optional<ontology::OntologyAction>> GetActionByName(const ctx::Context& c, uint64_t type_id,
                                                                  const std::string& name) override {
    return s_->GetActionByName(c, type_id, name);
  }

 private:
  std::shared_ptr<ontology::OntologyService> s_;
};

// The request arrives by value and is moved on, so it is not copied a second time on its way to
// the service.
class querier final : public SemanticQuerier {
 public:
  explicit querier(std::shared_ptr<semantic::SemanticQueryService> s) : s_(std::move(s)) {}
  Result<domain::QueryResult> Execute(const ctx::Context& c, semantic::QueryRequest req, uint64_t data_source_id,
                                      const semantic::Caller& caller) override {
    return s_->Execute(c, std::move(req), data_source_id, caller);
  }

 private:
  std::shared_ptr<semantic::SemanticQueryService> s_;
};

// No user is passed explicitly. The context must go through as it came, since it carries the
// searching user under semantic::searchUserKey.
class searcher final : public SemanticSearcher {
 public:
  explicit searcher(std::shared_ptr<semantic::SemanticSearchService> s) : s_(std::move(s)) {}
  Result<semantic::SemanticSearchResponse> Search(const ctx::Context& c,
                                                  const semantic::SemanticSearchRequest& req) override {
    return s_->Search(c, req);
  }

 private:
  std::shared_ptr<semantic::SemanticSearchService> s_;
};

class metrics final : public MetricQuerier {
 public:
  explicit metrics(std::shared_ptr<metric::MetricService> s) : s_(std::move(s)) {}
  Result<metric::MetricQueryResult> QueryMetric(const ctx::Context& c, const metric::QueryMetricRequest& req) override {
    return s_->QueryMetric(c, req);
  }

 private:
  std::shared_ptr<metric::MetricService> s_;
};

// The service is held as const, so only a const Execute can be called on it. The Outcome is
// returned whole because it can carry a response together with an error.
class executor final : public ActionExecutor {
 public:
  explicit executor(std::shared_ptr<const writepath::Executor> s) : s_(std::move(s)) {}
  writepath::Outcome Execute(const ctx::Context& c, writepath::ExecuteRequest req) override {
    return s_->Execute(c, std::move(req));
  }

 private:
  std::shared_ptr<const writepath::Executor> s_;
};

// Limits and offsets pass through untouched; a cap on listed or previewed rows has to be applied
// by the caller or by the service.
class datasets final : public DatasetPort {
 public:
  explicit datasets(std::shared_ptr<dataset::DatasetService> s) : s_(std::move(s)) {}
  Result<std::vector<dataset::Dataset>> List(const ctx::Context& c, const std::string& status, int64_t limit,
                                             int64_t offset) override {
    return s_->List(c, status, limit, offset);
  }
  Result<dataset::Dataset> Get(const ctx::Context& c, const std::string& id) override { return s_->Get(c, id); }
  Result<dataset::PreviewResult> Preview(const ctx::Context& c, const std::string& id, int64_t limit) override {
    return s_->Preview(c, id, limit);
  }

 private:
  std::shared_ptr<dataset::DatasetService> s_;
};

// A null service becomes a null port, which NewServer then refuses as an incomplete Deps. Wrapping
// the null instead would give a non-null port that passes that check and dereferences null on its
// first call.
template <class Port, class Impl, class Svc>
std::shared_ptr<Port> portOf(Svc svc) {
  return svc ? std::make_shared<Impl>(std::move(svc)) : nullptr;
}

}  // namespace

// Port and adapter are named here and the service type is deduced from the argument, so a new port
// needs just its adapter class and one such function.
std::shared_ptr<OntologyPort> OntologyOf(std::shared_ptr<ontology::OntologyService> svc) {
  return portOf<OntologyPort, ontologyPort>(std::move(svc));
}
std::shared_ptr<SemanticQuerier> QuerierOf(std::shared_ptr<semantic::SemanticQueryService> svc) {
  return portOf<SemanticQuerier, querier>(std::move(svc));
}
std::shared_ptr<SemanticSearcher> SearcherOf(std::shared_ptr<semantic::SemanticSearchService> svc) {
  return portOf<SemanticSearcher, searcher>(std::move(svc));
}
std::shared_ptr<MetricQuerier> MetricsOf(std::shared_ptr<metric::MetricService> svc) {
  return portOf<MetricQuerier, metrics>(std::move(svc));
}
// The deduced service type keeps its const, matching the pointer type the adapter stores.
std::shared_ptr<ActionExecutor> ExecutorOf(std::shared_ptr<const writepath::Executor> svc) {
  return portOf<ActionExecutor, executor>(std::move(svc));
}
std::shared_ptr<DatasetPort> DatasetsOf(std::shared_ptr<dataset::DatasetService> svc) {
  return portOf<DatasetPort, datasets>(std::move(svc));
}

}  // namespace vantri::caldrin::mcp
