// The model service's implementation, shared by its source files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "products/caldrin/ml/ml.h"

namespace vantri::caldrin::ml {

// ^[a-z][a-z0-9_]*$: model names and written-back property names.
bool ValidModelName(std::string_view s);

// "rule", "external_api" or the lower-cased format.
std::string EngineKind(const MLModel& m);

// Why the endpoint may not be called: a bad scheme or no host (422), and,
// unless the guard is disabled, a loopback, private, link-local or
// unspecified address, literal or resolved (422).
Status ValidateExternalEndpoint(std::string_view endpoint);
// Only the scheme and the host (deployments): an empty endpoint passes.
Status ValidateExternalEndpointScheme(std::string_view endpoint);

// What a remote call yields on success. The defaults are an empty object and 0, so an answer that
// fills in neither member still reads as an object and a number.
struct RemoteAnswer {
  Json Output = Json::object();
  double Confidence = 0;
};

// Implements MLService on one database handle and a few collaborators. The overrides report
// failure through their Result or Status. The private helpers first load a model and a version,
// and the inference helpers then work on those loaded records. Holding client_ by unique_ptr makes
// the class non-copyable.
class mlService final : public MLService {
 public:
  // The object data store is not among the arguments; it is handed over later through
  // SetObjectDataStore.
  mlService(db::Database db, std::shared_ptr<OntologyWriter> ontology, ConnectorFor connectors);

  Result<std::string> CreateModel(const ctx::Context& c, const CreateModelRequest& req) override;
  Result<MLModelDetail> GetModel(const ctx::Context& c, const std::string& id) override;
  Result<std::vector<MLModel>> ListModels(const ctx::Context& c, const std::string& status) override;
  Result<std::string> UpdateModel(const ctx::Context& c, const std::string& id, const UpdateModelRequest& req) override;
  Status DeleteModel(const ctx::Context& c, const std::string& id) override;
  Result<std::string> UploadVersion(const ctx::Context& c, const std::string& model_id,
                                    const UploadVersionRequest& req) override;
  Result<std::vector<MLModelVersion>> ListVersions(const ctx::Context& c, const std::string& model_id) override;
  Result<std::string> RollbackVersion(const ctx::Context& c, const std::string& model_id,
                                      const std::string& version_id) override;
  Result<std::string> Deploy(const ctx::Context& c, const std::string& model_id, const std::string& version_id,
                             const DeployRequest& req) override;
  Status Undeploy(const ctx::Context& c, const std::string& model_id) override;
  Result<std::vector<MLModelDeployment>> ListDeployments(const ctx::Context& c, const std::string& model_id) override;

  Result<PredictionResult> Predict(const ctx::Context& c, const std::string& model_id, const std::string& version_id,
                                   const Json& input, const PredictOptions& opts) override;
  // One opts applies to the whole batch, and the Result wraps the whole list: an error comes back
  // in place of the predictions, not beside them.
  Result<std::vector<PredictionResult>> BatchPredict(const ctx::Context& c, const std::string& model_id,
                                                     const std::string& version_id, const std::vector<Json>& inputs,
                                                     const PredictOptions& opts) override;
  Result<std::vector<MLPredictionLog>> ListPredictionLogs(const ctx::Context& c, const std::string& model_id,
                                                          int limit) override;
  Result<MLPredictionLog> GetPredictionLog(const ctx::Context& c, const std::string& log_id) override;

  // Object types are numbered while models are identified by text.
  Result<uint64_t> RegisterPredictionProperty(const ctx::Context& c, uint64_t object_type_id,
                                              const std::string& property_name, const std::string& model_id) override;
  // Unlike Predict it takes no input, so the input has to be derived from the object named by
  // object_id.
  Result<PredictionResult> PredictForObject(const ctx::Context& c, uint64_t object_type_id,
                                            const std::string& object_id, const std::string& model_id,
                                            const PredictOptions& opts) override;

  // Assigns without a lock, so call it during set-up, before several threads use the service. A
  // later call replaces the earlier store.
  void SetObjectDataStore(std::shared_ptr<ObjectDataStore> store) { store_ = std::move(store); }

 private:
  // Three outcomes: an error when the lookup failed, an empty optional when there is no such
  // model, or the model. Check both layers before reading it.
  Result<std::optional<MLModel>> getModelByID(const ctx::Context& c, const std::string& id);
  // The return type has no place for "not found", so a missing model has to come back as an error
  // and callers need a single check.
  Result<MLModel> requireModel(const ctx::Context& c, const std::string& id);
  // In a transaction: the model's row locked until it ends, read as it now
  // stands, so that writes of one model happen one after the other.
  Result<MLModel> lockModel(const ctx::Context& c, db::Tx& tx, const std::string& id);
  // Keeps "no model of this name" apart from a failed lookup, as getModelByID does for ids.
  Result<std::optional<MLModel>> modelByName(const ctx::Context& c, const std::string& name);
  // The number is looked up within one model, so model_id belongs to the key. It is not the
  // version's id, which requireVersion takes.
  Result<std::optional<MLModelVersion>> versionByNumber(const ctx::Context& c, const std::string& model_id,
                                                        const std::string& number);
  Result<MLModelVersion> requireVersion(const ctx::Context& c, const std::string& model_id,
                                        const std::string& version_id);
  // Needs the loaded model, not its id, so the model must be read first.
  Result<MLModelVersion> resolveVersion(const ctx::Context& c, const MLModel& m, const std::string& version_id);

  // Takes model and version as loaded records: a caller goes through the model and version lookups
  // before it gets here.
  Result<PredictionResult> runInference(const ctx::Context& c, const MLModel& m, const MLModelVersion& v,
                                        const Json& input, const PredictOptions& opts);
  // Choosing the address can fail by itself, apart from the call made with it. The options take
  // part, so the result may differ between two predictions of one version.
  Result<std::string> resolveEndpoint(const ctx::Context& c, const MLModel& m, const MLModelVersion& v,
                                      const PredictOptions& opts);
  // Receives neither model nor version; whatever depends on them must already be in the endpoint
  // or the input.
  Result<RemoteAnswer> predictExternalAPI(const ctx::Context& c, const std::string& endpoint, const Json& input);

  // Returns a bare string, so a failure inside cannot reach the caller and must be settled here.
  // The same holds for buildModelInput.
  std::string outputDataType(const ctx::Context& c, const MLModel& m);
  Json buildModelInput(const ctx::Context& c, const MLModel& m, const Json& attributes);

  db::Database db_;
  std::shared_ptr<OntologyWriter> ontology_;
  // Null until SetObjectDataStore is called.
  std::shared_ptr<ObjectDataStore> store_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace vantri::caldrin::ml
