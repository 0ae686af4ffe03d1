/*
 * Describes the four model tables and turns their records into JSON. A column entry carries both
 * the SQL shape and the JSON key, so storage and output are settled in one place. ToJson for a
 * record starts from its plain columns and then swaps the raw JSON columns for parsed documents;
 * the model detail is put together from those results. PredictionResult has no table here, so its
 * keys are written by hand. AutoMigrate has to succeed before a service works on the database.
 */
#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/ml/ml.h"

namespace vantri::caldrin::ml {

namespace {

// 36 characters is the length of a UUID written with its hyphens. The model_id and version_id
// columns repeat the type so that they match the ids they refer to.
const db::ColumnOptions kID{.type = "varchar(36)", .primary_key = true, .json = "id"};

// The record's columns as JSON, each raw JSON column as its document (left
// out when empty where the column says omit_empty, null otherwise).
template <class T>
Json RecordJson(const T& rec, std::initializer_list<std::pair<const char*, JSON T::*>> raw) {
  Json out = model::ColumnsToJson(rec);
  // Each key has to equal the json name in the column entry: a key that matches none is skipped
  // silently, and the column keeps its raw form.
  for (const auto& [key, member] : raw) {
    const JSON& v = rec.*member;
    // Assigning through out[key] would create a missing key, so without the test a column dropped
    // for omit_empty, such as empty tags, would come back.
    if (out.contains(key)) out[key] = v.Document();
  }
  return out;
}

}  // namespace

// The pointer is unnamed and unused; its type picks the overload. The static is built once, on
// first use, so the returned reference stays valid for callers that keep it. The unique name is
// what settles two CreateModel calls that both found it free. default_value is SQL text, which is
// why 'registered' carries its own quotes.
const db::Table<MLModel>& DescribeTable(const MLModel*) {
  static const auto t =
      db::Table<MLModel>("ml_models")
          .Column("id", &MLModel::ID, kID)
          .Column("name", &MLModel::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &MLModel::DisplayName, {.size = 128, .json = "display_name"})
          .Column("description", &MLModel::Description, {.json = "description"})
          .Column("model_type", &MLModel::ModelType, {.size = 32, .not_null = true, .json = "model_type"})
          .Column("framework", &MLModel::Framework, {.size = 32, .not_null = true, .json = "framework"})
          .Column("format", &MLModel::Format, {.size = 32, .not_null = true, .json = "format"})
          .Column("current_version", &MLModel::CurrentVersion, {.size = 32, .json = "current_version"})
          .Column("status", &MLModel::Status,
                  {.size = 16, .not_null = true, .default_value = "'registered'", .indexed = true, .json = "status"})
          .Column("owner", &MLModel::Owner, {.size = 64, .json = "owner"})
          .Column("tags", &MLModel::Tags, {.json = "tags", .omit_empty = true})
          .Column("created_at", &MLModel::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &MLModel::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// The index over model_id and version lets two models each have a 1.0.0, while a second 1.0.0 in
// the same model fails as a duplicate key, which UploadVersion reports as such. The four JSON
// columns are left out of the output when empty.
const db::Table<MLModelVersion>& DescribeTable(const MLModelVersion*) {
  static const auto t =
      db::Table<MLModelVersion>("ml_model_versions")
          .Column("id", &MLModelVersion::ID, kID)
          .Column("model_id", &MLModelVersion::ModelID,
                  {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "model_id"})
          .Column("version", &MLModelVersion::Version, {.size = 32, .not_null = true, .json = "version"})
          .Column("artifact_url", &MLModelVersion::ArtifactURL, {.size = 512, .json = "artifact_url"})
          .Column("artifact_size", &MLModelVersion::ArtifactSize, {.json = "artifact_size"})
          .Column("parameters", &MLModelVersion::Parameters, {.json = "parameters", .omit_empty = true})
          .Column("metrics", &MLModelVersion::Metrics, {.json = "metrics", .omit_empty = true})
          .Column("input_schema", &MLModelVersion::InputSchema, {.json = "input_schema", .omit_empty = true})
          .Column("output_schema", &MLModelVersion::OutputSchema, {.json = "output_schema", .omit_empty = true})
          .Column("created_at", &MLModelVersion::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          // A version number is unique within its model.
          .Index("idx_ml_model_versions_model_version", {"model_id", "version"}, true);
  return t;
}

// The default 'deploying' applies to a row inserted without a status; Deploy sets "active" itself.
// The table does not hold a model to one active deployment: Deploy keeps that rule by stopping the
// active rows in the transaction that inserts the new one.
const db::Table<MLModelDeployment>& DescribeTable(const MLModelDeployment*) {
  static const auto t =
      db::Table<MLModelDeployment>("ml_model_deployments")
          .Column("id", &MLModelDeployment::ID, kID)
          .Column("model_id", &MLModelDeployment::ModelID,
                  {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "model_id"})
          .Column("version_id", &MLModelDeployment::VersionID,
                  {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "version_id"})
          .Column("deploy_type", &MLModelDeployment::DeployType, {.size = 32, .not_null = true, .json = "deploy_type"})
          .Column("endpoint_url", &MLModelDeployment::EndpointURL, {.size = 512, .json = "endpoint_url"})
          .Column("config", &MLModelDeployment::Config, {.json = "config", .omit_empty = true})
          .Column("status", &MLModelDeployment::Status,
                  {.size = 16, .not_null = true, .default_value = "'deploying'", .indexed = true, .json = "status"})
          .Column("created_at", &MLModelDeployment::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// version_id may be NULL, unlike model_id. The object columns are filled for predictions made on
// an object and are left out of the JSON otherwise. There is no updated_at, as a log row is a
// record of one prediction.
const db::Table<MLPredictionLog>& DescribeTable(const MLPredictionLog*) {
  static const auto t =
      db::Table<MLPredictionLog>("ml_prediction_logs")
          .Column("id", &MLPredictionLog::ID, kID)
          .Column("model_id", &MLPredictionLog::ModelID,
                  {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "model_id"})
          .Column("version_id", &MLPredictionLog::VersionID, {.type = "varchar(36)", .indexed = true, .json = "version_id"})
          .Column("input_data", &MLPredictionLog::InputData, {.json = "input_data"})
          .Column("output_data", &MLPredictionLog::OutputData, {.json = "output_data"})
          .Column("confidence", &MLPredictionLog::Confidence, {.json = "confidence"})
          .Column("object_type_id", &MLPredictionLog::ObjectTypeID,
                  {.indexed = true, .json = "object_type_id", .omit_empty = true})
          .Column("object_id", &MLPredictionLog::ObjectID,
                  {.size = 128, .indexed = true, .json = "object_id", .omit_empty = true})
          .Column("created_by", &MLPredictionLog::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &MLPredictionLog::CreatedAt, {.indexed = true, .set_at_insert = true, .json = "created_at"});
  return t;
}

Json ToJson(const MLModel& m) { return RecordJson(m, {{"tags", &MLModel::Tags}}); }

Json ToJson(const MLModelVersion& v) {
  return RecordJson(v, {{"parameters", &MLModelVersion::Parameters},
                        {"metrics", &MLModelVersion::Metrics},
                        {"input_schema", &MLModelVersion::InputSchema},
                        {"output_schema", &MLModelVersion::OutputSchema}});
}

Json ToJson(const MLModelDeployment& d) { return RecordJson(d, {{"config", &MLModelDeployment::Config}}); }

// Neither column has omit_empty, so both keys are present in the output, with null standing for an
// empty value.
Json ToJson(const MLPredictionLog& l) {
  return RecordJson(l, {{"input_data", &MLPredictionLog::InputData}, {"output_data", &MLPredictionLog::OutputData}});
}

Json ToJson(const MLModelDetail& d) {
  // Starting from arrays makes a model without versions or deployments give [] for them; a default
  // Json would give null. The order of the vectors is kept.
  Json versions = Json::array(), deployments = Json::array();
  for (const auto& v : d.Versions) versions.push_back(ToJson(v));
  for (const auto& x : d.Deployments) deployments.push_back(ToJson(x));
  return {{"model", ToJson(d.Model)}, {"versions", versions}, {"deployments", deployments}};
}

// Version, output and confidence are written even when empty or null, while the ids appear only
// when set. A prediction for object "2" of type 1 adds "object_type_id": 1 and "object_id": "2";
// with type 0, meaning no object, the first key is absent.
Json ToJson(const PredictionResult& r) {
  Json out = {{"model_id", r.ModelID}};
  if (!r.VersionID.empty()) out["version_id"] = r.VersionID;
  out["version"] = r.Version;
  out["output"] = r.Output;
  out["confidence"] = r.Confidence;
  if (!r.LogID.empty()) out["log_id"] = r.LogID;
  if (r.ObjectTypeID != 0) out["object_type_id"] = r.ObjectTypeID;
  if (!r.ObjectID.empty()) out["object_id"] = r.ObjectID;
  return out;
}

// Stops at the first table that fails and returns its error, so the tables after it are not
// migrated. A later call starts again from the first one.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<MLModel>(c, s));
  VT_CHECK(db::Migrate<MLModelVersion>(c, s));
  VT_CHECK(db::Migrate<MLModelDeployment>(c, s));
  return db::Migrate<MLPredictionLog>(c, s);
}

}  // namespace vantri::caldrin::ml
