/*
 * Turns HTTP requests for models, versions, deployments and predictions into MLService calls and
 * wraps the results in the product's envelope. A handler first reads its body into a request
 * struct, which checks only the JSON types, then checks permission where needed, then calls the
 * service, and stops at the first error by answering with it. Naming an endpoint in a deploy or a
 * prediction takes an administrator, and registering a prediction property takes the right to
 * change the object type. Those two checks come from outside as RouteChecks, and a missing one
 * makes the route stricter, not open.
 */
#include "products/caldrin/ml/routes.h"

#include <climits>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"

namespace vantri::caldrin::ml {

namespace {

namespace env = envelope;

// Each input is a logged prediction and an answer many times its size.
constexpr size_t kMaxBatchInputs = 1000;

// For the handlers that add a row; the others answer through env::Ok.
void created(http::Context& c, Json data) { c.JSON(201, Json{{"code", 0}, {"data", std::move(data)}}); }

// Bodies are read with their numbers as written: feature values and
// parameters are stored and sent on as they came.

// A body member into its field: a missing or null key leaves the field as
// it is.
template <class T, class Field>
Status set(Result<std::optional<T>> v, Field& out) {
  // Three outcomes: the member has the wrong type, it is absent, or it has a value to move into
  // the field.
  if (!v) return Fail(v.error());
  if (*v) out = std::move(**v);
  return {};
}

// An object member, with its numbers as written.
Status setObject(const env::Body& b, const char* key, Json& out) {
  // An absent member keeps the default of out, which is how a prediction without "input" gets an
  // empty object.
  VT_TRY(auto o, b.Object(key));
  if (o) out = o->Written();
  return {};
}

Status setObject(const env::Body& b, const char* key, JSON& out) {
  // Starts as null, and out is assigned in any case. Here an absent member therefore stores a null
  // document, while the overload above leaves its target untouched.
  Json v;
  VT_CHECK(setObject(b, key, v));
  out = JSON::Of(v);
  return {};
}

// The members a model's create and update bodies share.
template <class Request>
Status modelFields(const env::Body& b, Request& r) {
  // Create and update requests are separate types with the same field names, so a new shared
  // member is added here once. The first member of a wrong type ends the reading.
  VT_CHECK(set(b.Optional("display_name"), r.DisplayName));
  VT_CHECK(set(b.Optional("description"), r.Description));
  VT_CHECK(set(b.Optional("model_type"), r.ModelType));
  VT_CHECK(set(b.Optional("framework"), r.Framework));
  VT_CHECK(set(b.Optional("format"), r.Format));
  VT_CHECK(set(b.Optional("owner"), r.Owner));
  VT_CHECK(set(b.Strings("tags"), r.Tags));
  return {};
}

// Reads no status, since a new model doesn't get it from the caller. Empty or unknown values pass
// here and are left to the service to refuse.
Result<CreateModelRequest> createModelBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  CreateModelRequest r;
  VT_CHECK(set(b.Optional("name"), r.Name));
  VT_CHECK(modelFields(b, r));
  return r;
}

// The name is not read, so an update can't rename a model.
Result<UpdateModelRequest> updateModelBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  UpdateModelRequest r;
  VT_CHECK(modelFields(b, r));
  VT_CHECK(set(b.Optional("status"), r.Status));
  return r;
}

Result<UploadVersionRequest> versionBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  UploadVersionRequest r;
  VT_CHECK(set(b.Optional("version"), r.Version));
  VT_CHECK(set(b.Optional("artifact_url"), r.ArtifactURL));
  VT_CHECK(set(b.Integral("artifact_size"), r.ArtifactSize));
  VT_CHECK(setObject(b, "parameters", r.Parameters));
  VT_CHECK(setObject(b, "metrics", r.Metrics));
  VT_CHECK(setObject(b, "input_schema", r.InputSchema));
  VT_CHECK(setObject(b, "output_schema", r.OutputSchema));
  return r;
}

// Both deploy routes read this body, but version_id counts only on the one without a version in
// its path.
Result<DeployRequest> deployBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  DeployRequest r;
  VT_CHECK(set(b.Optional("version_id"), r.VersionID));
  VT_CHECK(set(b.Optional("deploy_type"), r.DeployType));
  VT_CHECK(set(b.Optional("endpoint_url"), r.EndpointURL));
  VT_CHECK(setObject(b, "config", r.Config));
  return r;
}

// The options of a prediction body; the creator is the signed-in caller.
Status readOptions(const http::Context& c, const env::Body& b, PredictOptions& o) {
  VT_CHECK(set(b.Unsigned("object_type_id"), o.ObjectTypeID));
  VT_CHECK(set(b.Optional("object_id"), o.ObjectID));
  VT_CHECK(set(b.Bool("write_back"), o.WriteBack));
  VT_CHECK(set(b.Optional("output_property"), o.OutputProperty));
  VT_CHECK(set(b.Optional("endpoint_url"), o.EndpointURL));
  // Taken from the request's context and not from the body, so a caller can't log a prediction
  // under another name.
  o.CreatedBy = env::ActingUser(c);
  return {};
}

// Whether a deploy body names an endpoint, in either of its fields.
bool namesEndpoint(const DeployRequest& r) {
  if (!text::TrimSpace(r.EndpointURL).empty()) return true;
  const Json config = r.Config.Document();
  if (!config.is_object()) return false;
  auto it = config.find("endpoint_url");
  return it != config.end() && it->is_string() && !text::TrimSpace(it->get_ref<const std::string&>()).empty();
}

// The input starts as an empty object, not null, so a body without one still hands the service an
// object.
struct PredictBody {
  Json Input = Json::object();
  PredictOptions Options{};
};

Result<PredictBody> predictBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  PredictBody r;
  VT_CHECK(setObject(b, "input", r.Input));
  VT_CHECK(readOptions(c, b, r.Options));
  return r;
}

struct BatchBody {
  std::vector<Json> Inputs{};
  std::string VersionID{};
  PredictOptions Options{};
};

Result<BatchBody> batchBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  BatchBody r;
  // A missing list leaves Inputs empty, which BatchPredict refuses with its own message.
  if (auto v = b.Value("inputs")) {
    if (!v->is_array()) return Fail(env::Body::Mismatch("inputs", "a list of objects"));
    for (const auto& e : *v) {
      // One wrong element refuses the whole batch: [{"a":1}, 3] fails, while [{"a":1}, null] is
      // read as two inputs, the second one empty.
      if (!e.is_object() && !e.is_null()) return Fail(env::Body::Mismatch("inputs", "a list of objects"));
      r.Inputs.push_back(e.is_null() ? Json::object() : e);
    }
  }
  VT_CHECK(set(b.Optional("version_id"), r.VersionID));
  VT_CHECK(readOptions(c, b, r.Options));
  return r;
}

struct RegisterBody {
  std::string PropertyName{};
  uint64_t ObjectTypeID = 0;
  std::string ModelID{};
};

// No member is required here. RegisterPredictionProperty fills a missing model or object type from
// the prediction log.
Result<RegisterBody> registerBody(const http::Context& c) {
  VT_TRY(env::Body b, env::Body::ReadAsWritten(c));
  RegisterBody r;
  VT_CHECK(set(b.Optional("property_name"), r.PropertyName));
  VT_CHECK(set(b.Unsigned("object_type_id"), r.ObjectTypeID));
  VT_CHECK(set(b.Optional("model_id"), r.ModelID));
  return r;
}

// An unsigned decimal query value as a limit; anything else is 0.
int queryLimit(const http::Context& c, std::string_view key) {
  auto n = text::ParseUint(c.Query(key));
  if (!n) return 0;
  // Clamped before the cast, as the value may not fit an int: "3000000000" gives 2147483647, "20"
  // gives 20.
  return *n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(*n);
}

}  // namespace

MLHandler::MLHandler(std::shared_ptr<MLService> svc, RouteChecks checks)
    : svc_(std::move(svc)), checks_(std::move(checks)) {}

std::shared_ptr<MLHandler> NewMLHandler(std::shared_ptr<MLService> svc, RouteChecks checks) {
  return std::make_shared<MLHandler>(std::move(svc), std::move(checks));
}

// On false the answer has already been written, so callers just return. The RequireAdmin hook has
// to keep to that too. Without a hook everyone is refused.
bool MLHandler::requireAdmin(http::Context& c) {
  if (checks_.RequireAdmin) return checks_.RequireAdmin(c);
  env::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  return false;
}

void MLHandler::ListModels(http::Context& c) {
  auto out = svc_->ListModels(c, c.Query("status"));
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, env::List(*out));
}

void MLHandler::CreateModel(http::Context& c) {
  auto req = createModelBody(c);
  if (!req) return env::Fail(c, req.error());
  auto id = svc_->CreateModel(c, *req);
  if (!id) return env::Fail(c, id.error());
  created(c, Json{{"id", *id}});
}

void MLHandler::GetModel(http::Context& c) {
  auto out = svc_->GetModel(c, c.Param("id"));
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, ToJson(*out));
}

void MLHandler::UpdateModel(http::Context& c) {
  auto req = updateModelBody(c);
  if (!req) return env::Fail(c, req.error());
  auto id = svc_->UpdateModel(c, c.Param("id"), *req);
  if (!id) return env::Fail(c, id.error());
  env::Ok(c, Json{{"id", *id}});
}

void MLHandler::DeleteModel(http::Context& c) {
  if (auto st = svc_->DeleteModel(c, c.Param("id")); !st) return env::Fail(c, st.error());
  env::Ok(c, Json{{"deleted", true}});
}

void MLHandler::UploadVersion(http::Context& c) {
  auto req = versionBody(c);
  if (!req) return env::Fail(c, req.error());
  auto id = svc_->UploadVersion(c, c.Param("id"), *req);
  if (!id) return env::Fail(c, id.error());
  created(c, Json{{"id", *id}});
}

void MLHandler::ListVersions(http::Context& c) {
  auto out = svc_->ListVersions(c, c.Param("id"));
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, env::List(*out));
}

// The body is read before the permission check, because whether an administrator is needed depends
// on what it holds.
void MLHandler::deploy(http::Context& c, bool version_from_path) {
  auto req = deployBody(c);
  if (!req) return env::Fail(c, req.error());
  // The stored endpoint is where every later prediction of the model goes.
  if (namesEndpoint(*req) && !requireAdmin(c)) return;
  // The version in the path wins over one in the body. On the other route an empty version_id goes
  // on to the service, which takes the current version.
  const std::string version = version_from_path ? c.Param("vid") : req->VersionID;
  auto id = svc_->Deploy(c, c.Param("id"), version, *req);
  if (!id) return env::Fail(c, id.error());
  env::Ok(c, Json{{"deployment_id", *id}});
}

void MLHandler::DeployVersion(http::Context& c) { deploy(c, true); }
void MLHandler::Deploy(http::Context& c) { deploy(c, false); }

void MLHandler::Undeploy(http::Context& c) {
  if (auto st = svc_->Undeploy(c, c.Param("id")); !st) return env::Fail(c, st.error());
  env::Ok(c, Json{{"undeployed", true}});
}

// Shared by both prediction routes. The version comes from the path or is empty, and the body has
// no say in it.
void MLHandler::predict(http::Context& c, const std::string& version_id) {
  auto req = predictBody(c);
  if (!req) return env::Fail(c, req.error());
  // Another endpoint than the deployed one: only an administrator names it.
  if (!text::TrimSpace(req->Options.EndpointURL).empty() && !requireAdmin(c)) return;
  auto out = svc_->Predict(c, c.Param("id"), version_id, req->Input, req->Options);
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, ToJson(*out));
}

void MLHandler::PredictVersion(http::Context& c) { predict(c, c.Param("vid")); }
void MLHandler::Predict(http::Context& c) { predict(c, ""); }

// Unlike the single prediction, the version comes from the body. The number of inputs is checked
// before the permission and before the service is called, so a batch that is too long is refused
// as a whole.
void MLHandler::BatchPredict(http::Context& c) {
  auto req = batchBody(c);
  if (!req) return env::Fail(c, req.error());
  if (req->Inputs.empty())
    return env::Fail(c, ierr::New(ierr::ErrValidation, "inputs 必填（至少一条预测特征）"));
  // 1000 inputs pass, 1001 do not.
  if (req->Inputs.size() > kMaxBatchInputs) {
    return env::Fail(c, ierr::New(ierr::ErrValidation, "inputs 至多 " + std::to_string(kMaxBatchInputs) + " 条"));
  }
  if (!text::TrimSpace(req->Options.EndpointURL).empty() && !requireAdmin(c)) return;
  auto out = svc_->BatchPredict(c, c.Param("id"), req->VersionID, req->Inputs, req->Options);
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, env::List(*out));
}

void MLHandler::ListPredictionLogs(http::Context& c) {
  auto out = svc_->ListPredictionLogs(c, c.Param("id"), queryLimit(c, "limit"));
  if (!out) return env::Fail(c, out.error());
  env::Ok(c, env::List(*out));
}

// The id in the path is that of a prediction log, not of a model. The log is loaded before the
// permission check because the object type to be checked may come from it.
void MLHandler::RegisterPredictionProperty(http::Context& c) {
  auto req = registerBody(c);
  if (!req) return env::Fail(c, req.error());
  auto log = svc_->GetPredictionLog(c, c.Param("id"));
  if (!log) return env::Fail(c, log.error());
  const std::string model = req->ModelID.empty() ? log->ModelID : req->ModelID;
  // 0 means "no type" in the body as well as in the log. The body wins: 7 in the body and 5 in the
  // log gives 7, while 0 in the body gives 5.
  const uint64_t type_id = req->ObjectTypeID != 0 ? req->ObjectTypeID : log->ObjectTypeID;
  if (type_id == 0) {
    return env::Fail(c, ierr::NewInvalidRequestError("预测日志未关联对象类型，请在请求体提供 object_type_id"));
  }
  // A new property of the object type: a change of the ontology.
  if (!checks_.AuthorizeTypeWrite) {
    // Without a check for the single type, only an administrator may go on.
    if (!requireAdmin(c)) return;
  } else if (auto st = checks_.AuthorizeTypeWrite(c, type_id); !st) {
    return env::Fail(c, st.error());
  }
  auto id = svc_->RegisterPredictionProperty(c, type_id, req->PropertyName, model);
  if (!id) return env::Fail(c, id.error());
  // Returns the type that was actually used, since it may have come from the log and not from the
  // caller.
  created(c, Json{{"property_id", *id}, {"object_type_id", type_id}});
}

void RegisterMLRoutes(http::RouterGroup& g, std::shared_ptr<MLHandler> h) {
  // Makes a route callback out of a member function. Each callback holds its own copy of the
  // shared pointer, so the handler lives as long as its routes do.
  auto bind = [h](void (MLHandler::*m)(http::Context&)) {
    return [h, m](http::Context& c) { ((*h).*m)(c); };
  };
  g.GET("/ml/models", bind(&MLHandler::ListModels));
  g.POST("/ml/models", bind(&MLHandler::CreateModel));
  g.GET("/ml/models/:id", bind(&MLHandler::GetModel));
  g.PUT("/ml/models/:id", bind(&MLHandler::UpdateModel));
  g.DELETE("/ml/models/:id", bind(&MLHandler::DeleteModel));
  g.POST("/ml/models/:id/versions", bind(&MLHandler::UploadVersion));
  g.GET("/ml/models/:id/versions", bind(&MLHandler::ListVersions));
  g.POST("/ml/models/:id/versions/:vid/deploy", bind(&MLHandler::DeployVersion));
  g.POST("/ml/models/:id/deploy", bind(&MLHandler::Deploy));
  g.POST("/ml/models/:id/undeploy", bind(&MLHandler::Undeploy));
  // Predictions may wait on a remote model.
  g.POST("/ml/models/:id/versions/:vid/predict", bind(&MLHandler::PredictVersion)).Blocking();
  g.POST("/ml/models/:id/predict", bind(&MLHandler::Predict)).Blocking();
  g.POST("/ml/models/:id/batch-predict", bind(&MLHandler::BatchPredict)).Blocking();
  g.GET("/ml/models/:id/predictions", bind(&MLHandler::ListPredictionLogs));
  // Here :id is a prediction log's id, while under /ml/models it is the model's.
  g.POST("/ml/predictions/:id/register-property", bind(&MLHandler::RegisterPredictionProperty));
}

}  // namespace vantri::caldrin::ml
