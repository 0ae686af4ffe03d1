// The model registry: models, their versions and deployments in the
// program's database, and the model service that answers predictions from
// rule sets kept in a version's parameters or from remote HTTP endpoints,
// logs them, and ties models to ontology objects.
//
//   auto svc = ml::NewMLService(db, writer, connectors);
//   VT_TRY(auto id, svc->CreateModel(c, {.Name = "churn", .Framework = "rule", .Format = "rule"}));
//   VT_TRY(auto v, svc->UploadVersion(c, id, {.Version = "1.0.0", .Parameters = ml::JSON::Of(rules)}));
//   VT_TRY(auto r, svc->Predict(c, id, "", {{"score", 85}}, {}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/rawjson/rawjson.h"

namespace vantri::caldrin::ml {

// A JSON document kept as its text (stored as that text, NULL when empty;
// written into answers as the document).
using JSON = rawjson::JSON;

struct MLModel {
  std::string ID{};
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string ModelType{};
  std::string Framework{};
  std::string Format{};
  std::string CurrentVersion{};
  std::string Status = "registered";
  std::string Owner{};
  JSON Tags{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct MLModelVersion {
  std::string ID{};
  std::string ModelID{};
  std::string Version{};
  std::string ArtifactURL{};
  int64_t ArtifactSize = 0;
  JSON Parameters{};
  JSON Metrics{};
  JSON InputSchema{};
  JSON OutputSchema{};
  Time CreatedAt{};
};

struct MLModelDeployment {
  std::string ID{};
  std::string ModelID{};
  std::string VersionID{};
  std::string DeployType{};
  std::string EndpointURL{};
  JSON Config{};
  std::string Status = "deploying";
  Time CreatedAt{};
};

struct MLPredictionLog {
  std::string ID{};
  std::string ModelID{};
  std::string VersionID{};
  JSON InputData{};
  JSON OutputData{};
  double Confidence = 0;
  uint64_t ObjectTypeID = 0;
  std::string ObjectID{};
  std::string CreatedBy{};
  Time CreatedAt{};
};

const db::Table<MLModel>& DescribeTable(const MLModel*);
const db::Table<MLModelVersion>& DescribeTable(const MLModelVersion*);
const db::Table<MLModelDeployment>& DescribeTable(const MLModelDeployment*);
const db::Table<MLPredictionLog>& DescribeTable(const MLPredictionLog*);

Json ToJson(const MLModel& m);
Json ToJson(const MLModelVersion& v);
Json ToJson(const MLModelDeployment& d);
Json ToJson(const MLPredictionLog& l);

// Creates or migrates ml_models, ml_model_versions, ml_model_deployments
// and ml_prediction_logs.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

struct CreateModelRequest {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string ModelType{};
  std::string Framework{};
  std::string Format{};
  std::string Owner{};
  std::optional<std::vector<std::string>> Tags{};
};

struct UpdateModelRequest {
  std::string DisplayName{};
  std::string Description{};
  std::string ModelType{};
  std::string Framework{};
  std::string Format{};
  std::string Owner{};
  // Present (an empty list too): replaces the tags.
  std::optional<std::vector<std::string>> Tags{};
  std::string Status{};
};

struct UploadVersionRequest {
  std::string Version{};
  std::string ArtifactURL{};
  int64_t ArtifactSize = 0;
  JSON Parameters{};
  JSON Metrics{};
  JSON InputSchema{};
  JSON OutputSchema{};
};

struct DeployRequest {
  std::string VersionID{};  // not read: the version comes from Deploy's argument
  std::string DeployType{};
  std::string EndpointURL{};
  JSON Config{};
};

struct MLModelDetail {
  MLModel Model{};
  std::vector<MLModelVersion> Versions{};        // oldest first
  std::vector<MLModelDeployment> Deployments{};  // newest first
};
Json ToJson(const MLModelDetail& d);

struct PredictOptions {
  std::string CreatedBy{};  // "system" when empty
  uint64_t ObjectTypeID = 0;
  std::string ObjectID{};
  std::string EndpointURL{};  // overrides a remote model's deployed endpoint
  bool WriteBack = false;         // PredictForObject only
  std::string OutputProperty{};   // PredictForObject only
};

struct PredictionResult {
  std::string ModelID{};
  std::string VersionID{};
  std::string Version{};
  Json Output = Json::object();
  double Confidence = 0;
  std::string LogID{};
  uint64_t ObjectTypeID = 0;
  std::string ObjectID{};
};
Json ToJson(const PredictionResult& r);

// What the model service needs of the ontology.
class OntologyWriter {
 public:
  virtual ~OntologyWriter() = default;
  // The object type's new ontology version number.
  virtual Result<uint64_t> AddProperty(const ctx::Context& c, uint64_t object_type_id,
                                       const ontology::PropertyInput& in) = 0;
  virtual Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context& c, uint64_t object_type_id) = 0;
};

// One object's stored row.
class ObjectDataStore {
 public:
  virtual ~ObjectDataStore() = default;
  // Column name to value.
  virtual Result<Json> ReadObjectAttributes(const ctx::Context& c, uint64_t object_type_id,
                                            const std::string& object_id) = 0;
  virtual Status WriteObjectAttribute(const ctx::Context& c, uint64_t object_type_id, const std::string& object_id,
                                      const std::string& property, const Json& value) = 0;
};

// The connector of a data source (by id); the store closes it after each use.
using ConnectorFor = std::function<Result<connector::ConnectorPtr>(const ctx::Context&, uint64_t)>;

// Object rows on the connector of the object type's data source.
std::shared_ptr<ObjectDataStore> NewConnectorObjectDataStore(std::shared_ptr<OntologyWriter> ontology,
                                                             ConnectorFor connectors);

class MLService {
 public:
  virtual ~MLService() = default;

  virtual Result<std::string> CreateModel(const ctx::Context& c, const CreateModelRequest& req) = 0;
  virtual Result<MLModelDetail> GetModel(const ctx::Context& c, const std::string& id) = 0;
  virtual Result<std::vector<MLModel>> ListModels(const ctx::Context& c, const std::string& status) = 0;
  virtual Result<std::string> UpdateModel(const ctx::Context& c, const std::string& id,
                                          const UpdateModelRequest& req) = 0;
  virtual Status DeleteModel(const ctx::Context& c, const std::string& id) = 0;
  virtual Result<std::string> UploadVersion(const ctx::Context& c, const std::string& model_id,
                                            const UploadVersionRequest& req) = 0;
  virtual Result<std::vector<MLModelVersion>> ListVersions(const ctx::Context& c, const std::string& model_id) = 0;
  virtual Result<std::string> RollbackVersion(const ctx::Context& c, const std::string& model_id,
                                              const std::string& version_id) = 0;
  virtual Result<std::string> Deploy(const ctx::Context& c, const std::string& model_id,
                                     const std::string& version_id, const DeployRequest& req) = 0;
  virtual Status Undeploy(const ctx::Context& c, const std::string& model_id) = 0;
  virtual Result<std::vector<MLModelDeployment>> ListDeployments(const ctx::Context& c,
                                                                 const std::string& model_id) = 0;

  virtual Result<PredictionResult> Predict(const ctx::Context& c, const std::string& model_id,
                                           const std::string& version_id, const Json& input,
                                           const PredictOptions& opts) = 0;
  virtual Result<std::vector<PredictionResult>> BatchPredict(const ctx::Context& c, const std::string& model_id,
                                                             const std::string& version_id,
                                                             const std::vector<Json>& inputs,
                                                             const PredictOptions& opts) = 0;
  virtual Result<std::vector<MLPredictionLog>> ListPredictionLogs(const ctx::Context& c,
                                                                  const std::string& model_id, int limit) = 0;
  virtual Result<MLPredictionLog> GetPredictionLog(const ctx::Context& c, const std::string& log_id) = 0;

  virtual Result<uint64_t> RegisterPredictionProperty(const ctx::Context& c, uint64_t object_type_id,
                                                      const std::string& property_name,
                                                      const std::string& model_id) = 0;
  virtual Result<PredictionResult> PredictForObject(const ctx::Context& c, uint64_t object_type_id,
                                                    const std::string& object_id, const std::string& model_id,
                                                    const PredictOptions& opts) = 0;
};

class mlService;
// Applied to the new service in order.
using Option = std::function<void(mlService&)>;
// Replaces the object data store (tests).
Option WithObjectDataStore(std::shared_ptr<ObjectDataStore> store);

// The object data store is built over `connectors` when an ontology writer
// and connectors are given.
std::shared_ptr<MLService> NewMLService(db::Database db, std::shared_ptr<OntologyWriter> ontology,
                                        ConnectorFor connectors, std::vector<Option> options = {});

// "1" in CALDRIN_ML_ALLOW_LOCAL_ENDPOINTS, read at every call: remote model
// endpoints may then be on loopback and private addresses.
bool EndpointGuardDisabled();

}  // namespace vantri::caldrin::ml
