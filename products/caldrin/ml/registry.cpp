// Models, versions and deployments.
#include <algorithm>
#include <array>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ml/service.h"

namespace vantri::caldrin::ml {

namespace {

// The error texts in CreateModel spell these lists out again, so a new value has to be added in
// both places.
constexpr std::array<std::string_view, 5> kModelTypes = {"classification", "regression", "ranking", "clustering",
                                                         "other"};
constexpr std::array<std::string_view, 7> kFrameworks = {"sklearn", "pytorch", "onnx", "pmml",
                                                         "custom", "external_api", "rule"};
constexpr std::array<std::string_view, 6> kFormats = {"onnx", "pmml", "pickle", "docker_image", "external_api", "rule"};
constexpr std::array<std::string_view, 3> kDeployTypes = {"realtime_api", "batch_job", "ontology_integration"};
// Statuses of a model, not of a deployment, which uses "active" and "stopped". UpdateModel takes
// one from the request; the other methods set theirs as literals.
constexpr std::array<std::string_view, 4> kStatuses = {"registered", "deployed", "deprecated", "error"};

// Compares exactly, case included: "ONNX" is not in the set, and neither is an empty string, which
// makes framework and format mandatory in CreateModel.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ^[a-z][a-z0-9_]*$
bool ModelName(std::string_view s) {
  // Tests byte ranges rather than isalpha, so the locale has no say and non-ASCII letters are
  // refused. "churn_2" passes; "2churn", "_churn" and "Churn" fail on the first byte.
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

ierr::QErr Validation(std::string d) { return ierr::New(ierr::ErrValidation, std::move(d)); }
ierr::QErr Duplicate(std::string d) { return ierr::New(ierr::ErrDuplicateEntry, std::move(d)); }

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Sets `assignment` on each active deployment of the model, one row at a
// time by its id: a statement over the model's range of the index would
// lock the gaps around it, and deploys of two models would deadlock on
// MySQL inserting into them.
Status UpdateActiveDeployments(const ctx::Context& c, db::Tx& tx, const std::string& model_id,
                               const std::string& assignment, db::Args args) {
  // Callers lock the model's row first, so another deploy of the same model cannot add an active
  // row between this read and the updates.
  VT_TRY(auto active, db::Find<MLModelDeployment>(c, tx, "model_id = ? AND status = 'active'", {model_id}));
  // Makes room for the id after the assignment's own values, matching the order of the
  // placeholders. For "version_id = ?" the arguments become {version id, deployment id}; for
  // "status = 'stopped'" just {deployment id}.
  args.emplace_back();
  for (const auto& d : active) {
    args.back() = d.ID;
    // The assignment becomes part of the SQL text, so callers pass fixed text and hand values over
    // through args.
    VT_CHECK(tx.Exec(c, "UPDATE ml_model_deployments SET " + assignment + " WHERE id = ?", args));
  }
  return {};
}

// Begins with an array so that an empty tag list is stored as an empty list and not as null.
JSON TagsJSON(const std::vector<std::string>& tags) {
  Json list = Json::array();
  for (const auto& t : tags) list.push_back(t);
  return JSON::Of(list);
}

}  // namespace

bool ValidModelName(std::string_view s) { return ModelName(s); }

// Either field can decide the engine, and rule is tested before external_api: framework
// "external_api" with format "rule" gives "rule". Otherwise the format decides, so sklearn with
// onnx gives "onnx".
std::string EngineKind(const MLModel& m) {
  if (text::EqualFold(m.Framework, "rule") || text::EqualFold(m.Format, "rule")) return "rule";
  if (text::EqualFold(m.Framework, "external_api") || text::EqualFold(m.Format, "external_api")) return "external_api";
  return text::ToLower(m.Format);
}

mlService::mlService(db::Database db, std::shared_ptr<OntologyWriter> ontology, ConnectorFor connectors)
    : db_(std::move(db)), ontology_(std::move(ontology)) {
  // One whole-request limit of 15 s, connections within 10 s, redirects
  // followed (each judged again by the guard), no header of our own.
  client_ = std::make_unique<http::Client>(http::ClientOptions{
      .timeout = std::chrono::seconds(15), .connect_timeout = std::chrono::seconds(10), .user_agent = ""});
  // Tests the member because the parameter was moved from in the initialiser list. Without both
  // parts store_ stays empty, and predictions on objects are refused unless an option supplies a
  // store.
  if (ontology_ && connectors) store_ = NewConnectorObjectDataStore(ontology_, std::move(connectors));
}

// A missing model is an empty optional here, not an error; requireModel turns it into the 404.
Result<std::optional<MLModel>> mlService::getModelByID(const ctx::Context& c, const std::string& id) {
  return db::First<MLModel>(c, db_, "id = ?", {id});
}

Result<MLModel> mlService::requireModel(const ctx::Context& c, const std::string& id) {
  VT_TRY(auto m, getModelByID(c, id));
  if (!m) return Fail(ierr::NewNotFoundError("模型 " + text::Quote(id) + " 不存在"));
  return std::move(*m);
}

// The model's row, held to the commit of tx: what is written back from it
// (db::Update, never an insert) is this transaction's own.
Result<MLModel> mlService::lockModel(const ctx::Context& c, db::Tx& tx, const std::string& id) {
  // An update that changes nothing, run to take the write lock before the read. Read first, the
  // row could be replaced by another transaction in between, and writing it back would undo that
  // change.
  VT_CHECK(tx.Exec(c, "UPDATE ml_models SET id = id WHERE id = ?", {id}));
  VT_TRY(auto m, db::First<MLModel>(c, tx, "id = ?", {id}));
  if (!m) return Fail(ierr::NewNotFoundError("模型 " + text::Quote(id) + " 不存在"));
  return std::move(*m);
}

Result<std::optional<MLModel>> mlService::modelByName(const ctx::Context& c, const std::string& name) {
  return db::First<MLModel>(c, db_, "name = ?", {name});
}

// The unique index on model_id and version means there is at most one match.
Result<std::optional<MLModelVersion>> mlService::versionByNumber(const ctx::Context& c, const std::string& model_id,
                                                                 const std::string& number) {
  return db::First<MLModelVersion>(c, db_, "model_id = ? AND version = ?", {model_id, number});
}

Result<MLModelVersion> mlService::requireVersion(const ctx::Context& c, const std::string& model_id,
                                                 const std::string& version_id) {
  // Both ids are in the condition, so a version that belongs to another model counts as not found.
  VT_TRY(auto v, db::First<MLModelVersion>(c, db_, "id = ? AND model_id = ?", {version_id, model_id}));
  if (!v) {
    return Fail(ierr::NewNotFoundError("模型 " + text::Quote(model_id) + " 的版本 " + text::Quote(version_id) +
                                       " 不存在"));
  }
  return std::move(*v);
}

// A non-blank id decides; otherwise the model's current version does. That one is stored as a
// number such as "1.0.0", not as an id, hence the second lookup. A model with no version yet is an
// invalid request, whereas a number without its row is a 404.
Result<MLModelVersion> mlService::resolveVersion(const ctx::Context& c, const MLModel& m,
                                                 const std::string& version_id) {
  if (!text::TrimSpace(version_id).empty()) return requireVersion(c, m.ID, version_id);
  if (text::TrimSpace(m.CurrentVersion).empty()) {
    return Fail(ierr::NewInvalidRequestError("模型 " + text::Quote(m.Name) + " 尚未上传任何版本"));
  }
  VT_TRY(auto v, versionByNumber(c, m.ID, m.CurrentVersion));
  if (!v) {
    return Fail(ierr::NewNotFoundError("模型 " + text::Quote(m.Name) + " 的当前版本 " + text::Quote(m.CurrentVersion) +
                                       " 记录不存在（可能被删除或回滚异常）"));
  }
  return std::move(*v);
}

// Trims and checks name, model_type, framework and format in that order, and the first bad one
// ends the call before the database is read. Only model_type has a default. The new model has no
// current version until a version is uploaded.
Result<std::string> mlService::CreateModel(const ctx::Context& c, const CreateModelRequest& req) {
  MLModel m;
  m.Name = Trim(req.Name);
  if (m.Name.empty()) return Fail(Validation("模型 name（api_name）必填"));
  if (!ModelName(m.Name)) return Fail(Validation("模型 name 须为小写字母开头的小写字母/数字/下划线"));
  m.ModelType = Trim(req.ModelType);
  if (m.ModelType.empty()) m.ModelType = "other";
  if (!In(kModelTypes, m.ModelType)) {
    return Fail(Validation("非法 model_type " + text::Quote(m.ModelType) +
                           "，允许 classification/regression/ranking/clustering/other"));
  }
  m.Framework = Trim(req.Framework);
  if (!In(kFrameworks, m.Framework)) {
    return Fail(Validation("非法 framework " + text::Quote(m.Framework) +
                           "，允许 sklearn/pytorch/onnx/pmml/custom/external_api/rule"));
  }
  m.Format = Trim(req.Format);
  if (!In(kFormats, m.Format)) {
    return Fail(Validation("非法 format " + text::Quote(m.Format) + "，允许 onnx/pmml/pickle/docker_image/external_api/rule"));
  }
  VT_TRY(auto existing, modelByName(c, m.Name));
  const std::string taken = "模型 " + text::Quote(m.Name) + " 已存在";
  if (existing) return Fail(Duplicate(taken));
  m.ID = util::NewUUID();
  m.DisplayName = req.DisplayName;
  m.Description = req.Description;
  m.Owner = req.Owner;
  m.Status = "registered";
  if (req.Tags) m.Tags = TagsJSON(*req.Tags);
  // Two creates can both find the name free above. The unique index then refuses the second
  // insert, and the caller gets the same message as from the earlier check.
  if (auto st = db::Insert(c, db_, m); !st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(Duplicate(taken));
    return Fail(st.error());
  }
  return m.ID;
}

// Three reads outside a transaction, so a change made between them can show in one part and not in
// another. The first error ends the call.
Result<MLModelDetail> mlService::GetModel(const ctx::Context& c, const std::string& id) {
  MLModelDetail d;
  VT_TRY(d.Model, requireModel(c, id));
  VT_TRY(d.Versions, ListVersions(c, id));
  VT_TRY(d.Deployments, ListDeployments(c, id));
  return d;
}

// An empty status lists all models, deprecated ones included. The status is not checked against
// kStatuses; an unknown one gives an empty list.
Result<std::vector<MLModel>> mlService::ListModels(const ctx::Context& c, const std::string& status) {
  if (status.empty()) return db::Find<MLModel>(c, db_, "", {}, {.order_by = "name ASC"});
  return db::Find<MLModel>(c, db_, "status = ?", {status}, {.order_by = "name ASC"});
}

namespace {

// The request's non-empty fields, each checked; the first refused one ends it.
Status ApplyUpdate(MLModel& m, const UpdateModelRequest& req) {
  // An empty string means "leave as it is", so these fields cannot be cleared through an update.
  // When a later field is refused, m may already be partly changed; UpdateModel then skips
  // db::Update, and nothing of it is stored.
  if (!req.DisplayName.empty()) m.DisplayName = req.DisplayName;
  if (!req.Description.empty()) m.Description = req.Description;
  // Unlike in CreateModel the value is not trimmed, so " ranking " is refused here.
  if (!req.ModelType.empty()) {
    if (!In(kModelTypes, req.ModelType)) return Fail(Validation("非法 model_type " + text::Quote(req.ModelType)));
    m.ModelType = req.ModelType;
  }
  if (!req.Framework.empty()) {
    if (!In(kFrameworks, req.Framework)) return Fail(Validation("非法 framework " + text::Quote(req.Framework)));
    m.Framework = req.Framework;
  }
  if (!req.Format.empty()) {
    if (!In(kFormats, req.Format)) return Fail(Validation("非法 format " + text::Quote(req.Format)));
    m.Format = req.Format;
  }
  if (!req.Owner.empty()) m.Owner = req.Owner;
  if (!req.Status.empty()) {
    if (!In(kStatuses, req.Status)) {
      return Fail(Validation("非法模型 status " + text::Quote(req.Status) +
                             "，允许 registered/deployed/deprecated/error"));
    }
    m.Status = req.Status;
  }
  // Tags are optional rather than merely empty: left out, the old ones stay; given as an empty
  // list, they are cleared.
  if (req.Tags) m.Tags = TagsJSON(*req.Tags);
  return {};
}

}  // namespace

Result<std::string> mlService::UpdateModel(const ctx::Context& c, const std::string& id,
                                           const UpdateModelRequest& req) {
  // Answers an unknown id without opening a transaction. The row read here is dropped, since the
  // update has to start from the locked one.
  VT_CHECK(requireModel(c, id));
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Changes go onto the row as read under the lock; from an earlier copy, a version or status
    // set meanwhile by Deploy would be overwritten.
    VT_TRY(auto m, lockModel(c, tx, id));
    VT_CHECK(ApplyUpdate(m, req));
    return db::Update(c, tx, m);
  }));
  return id;
}

// Marks the model deprecated and keeps its row, so the name stays taken and versions, deployments
// and logs are left as they were. Deleting it again succeeds without a write.
Status mlService::DeleteModel(const ctx::Context& c, const std::string& id) {
  VT_CHECK(requireModel(c, id));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto m, lockModel(c, tx, id));
    if (m.Status == "deprecated") return {};
    m.Status = "deprecated";
    return db::Update(c, tx, m);
  });
}

Result<std::string> mlService::UploadVersion(const ctx::Context& c, const std::string& model_id,
                                             const UploadVersionRequest& req) {
  VT_TRY(auto m, requireModel(c, model_id));
  MLModelVersion v;
  v.Version = Trim(req.Version);
  if (v.Version.empty()) return Fail(Validation("版本号（version）必填，如 1.0.0"));
  const std::string taken = "模型 " + text::Quote(m.Name) + " 已存在版本 " + text::Quote(v.Version);
  VT_TRY(auto existing, versionByNumber(c, m.ID, v.Version));
  if (existing) return Fail(Duplicate(taken));
  v.ID = util::NewUUID();
  v.ModelID = m.ID;
  v.ArtifactURL = Trim(req.ArtifactURL);
  v.ArtifactSize = req.ArtifactSize;
  v.Parameters = req.Parameters;
  v.Metrics = req.Metrics;
  v.InputSchema = req.InputSchema;
  v.OutputSchema = req.OutputSchema;
  // The version, and the model's current version while it has none, are
  // written together: a version left behind by a failed upload could not be
  // uploaded again and would never become current.
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // Taken before the insert so that uploads to one model queue here, and just the first of them
    // finds no current version.
    VT_TRY(auto now, lockModel(c, tx, m.ID));
    // The unique (model_id, version) index settles two uploads that both
    // passed the check.
    if (auto st = db::Insert(c, tx, v); !st) {
      if (repository::IsDuplicateKey(st.error())) return Fail(Duplicate(taken));
      return Fail(st.error());
    }
    // Only a model without a current version takes the new one. After 1.0.0, an upload of 1.1.0
    // leaves 1.0.0 current until Deploy or RollbackVersion changes it.
    if (!text::TrimSpace(now.CurrentVersion).empty()) return {};
    now.CurrentVersion = v.Version;
    return db::Update(c, tx, now);
  }));
  return v.ID;
}

Result<std::vector<MLModelVersion>> mlService::ListVersions(const ctx::Context& c, const std::string& model_id) {
  // Tells an unknown model, a 404, from one that has no versions yet, an empty list.
  VT_CHECK(requireModel(c, model_id));
  return db::Find<MLModelVersion>(c, db_, "model_id = ?", {model_id}, {.order_by = "created_at ASC"});
}

// Makes the given version of this model current, whether older or newer than the present one. The
// model's status does not change.
Result<std::string> mlService::RollbackVersion(const ctx::Context& c, const std::string& model_id,
                                               const std::string& version_id) {
  VT_TRY(auto m, requireModel(c, model_id));
  VT_TRY(auto v, requireVersion(c, model_id, version_id));
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto now, lockModel(c, tx, m.ID));
    now.CurrentVersion = v.Version;
    VT_CHECK(db::Update(c, tx, now));
    // In the same transaction as the model's row, so active deployments do not go on pointing at
    // the former version.
    VT_CHECK(UpdateActiveDeployments(c, tx, m.ID, "version_id = ?", {v.ID}));
    return {};
  }));
  return v.ID;
}

// Checks the request in full before the transaction, so a refused deploy leaves the running
// deployment alone. A blank version_id deploys the current version.
Result<std::string> mlService::Deploy(const ctx::Context& c, const std::string& model_id,
                                      const std::string& version_id, const DeployRequest& req) {
  VT_TRY(auto m, requireModel(c, model_id));
  MLModelVersion v;
  if (!text::TrimSpace(version_id).empty()) {
    VT_TRY(v, requireVersion(c, model_id, version_id));
  } else {
    VT_TRY(v, resolveVersion(c, m, ""));
  }
  MLModelDeployment d;
  d.DeployType = Trim(req.DeployType);
  if (d.DeployType.empty()) d.DeployType = "realtime_api";
  if (!In(kDeployTypes, d.DeployType)) {
    return Fail(Validation("非法 deploy_type " + text::Quote(d.DeployType) +
                           "，允许 realtime_api/batch_job/ontology_integration"));
  }
  Json config = req.Config.Document();
  d.EndpointURL = Trim(req.EndpointURL);
  // The request's own field wins. The config's "endpoint_url" is used when that field is blank,
  // and just if the config is an object and the value a string; otherwise the endpoint stays
  // empty.
  if (d.EndpointURL.empty() && config.is_object()) {
    if (auto it = config.find("endpoint_url"); it != config.end() && it->is_string()) {
      d.EndpointURL = Trim(it->get<std::string>());
    }
  }
  // Judged by EngineKind, so either the framework or the format can demand the endpoint. The other
  // two deploy types may go without one.
  if (EngineKind(m) == "external_api" && d.DeployType == "realtime_api" && d.EndpointURL.empty()) {
    return Fail(Validation("external_api 模型部署 realtime_api 必须提供 endpoint_url（HTTP 转发目标）"));
  }
  // Runs for each engine kind, also with the empty endpoint a rule model usually has.
  VT_CHECK(ValidateExternalEndpointScheme(d.EndpointURL));
  d.ID = util::NewUUID();
  d.ModelID = m.ID;
  d.VersionID = v.ID;
  d.Config = req.Config;
  d.Status = "active";
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto now, lockModel(c, tx, m.ID));
    // Has to come before the insert: the new row is already "active" and would otherwise be
    // stopped with the old ones.
    VT_CHECK(UpdateActiveDeployments(c, tx, m.ID, "status = 'stopped'", {}));
    VT_CHECK(db::Insert(c, tx, d));
    // The deployed version also becomes the current one, so predictions that name no version
    // resolve to it.
    now.CurrentVersion = v.Version;
    now.Status = "deployed";
    return db::Update(c, tx, now);
  }));
  return d.ID;
}

Status mlService::Undeploy(const ctx::Context& c, const std::string& model_id) {
  VT_TRY(auto m, requireModel(c, model_id));
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(auto now, lockModel(c, tx, m.ID));
    VT_CHECK(UpdateActiveDeployments(c, tx, m.ID, "status = 'stopped'", {}));
    // Deployments are stopped whatever the model's status, but only "deployed" goes back to
    // "registered"; "deprecated" and "error" are kept. The current version stays set.
    if (now.Status != "deployed") return {};
    now.Status = "registered";
    return db::Update(c, tx, now);
  });
}

Result<std::vector<MLModelDeployment>> mlService::ListDeployments(const ctx::Context& c,
                                                                  const std::string& model_id) {
  VT_CHECK(requireModel(c, model_id));
  // Newest first, the reverse of ListVersions.
  return db::Find<MLModelDeployment>(c, db_, "model_id = ?", {model_id}, {.order_by = "created_at DESC"});
}

Option WithObjectDataStore(std::shared_ptr<ObjectDataStore> store) {
  // The lambda keeps its own reference and passes a copy on each call, so one option can serve
  // several services, which then share the store.
  return [store = std::move(store)](mlService& s) { s.SetObjectDataStore(store); };
}

// Options run in the order given, after the constructor, so a store passed by WithObjectDataStore
// is set after the one built from the connectors.
std::shared_ptr<MLService> NewMLService(db::Database db, std::shared_ptr<OntologyWriter> ontology,
                                        ConnectorFor connectors, std::vector<Option> options) {
  auto s = std::make_shared<mlService>(std::move(db), std::move(ontology), std::move(connectors));
  for (auto& o : options) o(*s);
  return s;
}

}  // namespace vantri::caldrin::ml
