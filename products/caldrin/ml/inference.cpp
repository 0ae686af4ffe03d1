// Predictions and their logs.
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ml/rules.h"
#include "products/caldrin/ml/service.h"

namespace vantri::caldrin::ml {

// Picks a model and a version, runs the engine named by EngineKind and stores a log row for a
// prediction that succeeds. Predict drives this in a fixed order (model, version, inference,
// insert) and returns at the first step that fails. runInference fills only the answer and the
// version fields and writes nothing; LogID and the object fields are left to Predict. BatchPredict
// calls Predict once per input, so a batch of three good inputs leaves three rows that the two log
// readers can return.
Result<PredictionResult> mlService::runInference(const ctx::Context& c, const MLModel& m, const MLModelVersion& v,
                                                 const Json& input, const PredictOptions& opts) {
  PredictionResult r;
  r.ModelID = m.ID;
  r.VersionID = v.ID;
  r.Version = v.Version;
  const std::string kind = EngineKind(m);
  if (kind == "rule") {
    VT_TRY(auto rules, ParseRules(v.Parameters.Text()));
    VT_TRY(auto match, InferRules(rules, input));
    r.Output = {{"matched", match.Matched}};
    if (match.Matched) r.Output["result"] = match.Then;
    r.Confidence = match.Matched ? 1.0 : 0.0;
    return r;
  }
  if (kind == "external_api") {
    VT_TRY(auto endpoint, resolveEndpoint(c, m, v, opts));
    VT_TRY(auto answer, predictExternalAPI(c, endpoint, input));
    r.Output = std::move(answer.Output);
    r.Confidence = answer.Confidence;
    return r;
  }
  return Fail(ierr::NewInvalidRequestError("推理引擎 " + text::Quote(kind) +
                                           " 暂不支持（MVP 支持 rule 与 external_api，ONNX/PMML/Python 子进程留远期）"));
}

Result<PredictionResult> mlService::Predict(const ctx::Context& c, const std::string& model_id,
                                            const std::string& version_id, const Json& input,
                                            const PredictOptions& opts) {
  VT_TRY(auto m, requireModel(c, model_id));
  VT_TRY(auto v, resolveVersion(c, m, version_id));
  VT_TRY(auto r, runInference(c, m, v, input, opts));
  // Built only after inference has returned, so a refused engine or a failed remote call leaves no
  // row.
  MLPredictionLog log;
  log.ID = util::NewUUID();
  log.ModelID = m.ID;
  log.VersionID = v.ID;
  log.InputData = JSON::Of(input);
  log.OutputData = JSON::Of(r.Output);
  log.Confidence = r.Confidence;
  log.ObjectTypeID = opts.ObjectTypeID;
  log.ObjectID = opts.ObjectID;
  log.CreatedBy = opts.CreatedBy.empty() ? "system" : opts.CreatedBy;
  // A failed insert fails the whole prediction; for external_api the remote call has already been
  // made by then.
  VT_CHECK(db::Insert(c, db_, log));
  r.LogID = log.ID;
  r.ObjectTypeID = opts.ObjectTypeID;
  r.ObjectID = opts.ObjectID;
  return r;
}

Result<std::vector<PredictionResult>> mlService::BatchPredict(const ctx::Context& c, const std::string& model_id,
                                                              const std::string& version_id,
                                                              const std::vector<Json>& inputs,
                                                              const PredictOptions& opts) {
  std::vector<PredictionResult> out;
  out.reserve(inputs.size());
  for (const Json& input : inputs) {
    // The first failing input ends the batch and the results so far are dropped, but rows already
    // logged by earlier Predict calls stay.
    VT_TRY(auto r, Predict(c, model_id, version_id, input, opts));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<MLPredictionLog>> mlService::ListPredictionLogs(const ctx::Context& c, const std::string& model_id,
                                                                   int limit) {
  // Makes an unknown model a NOT_FOUND error; the query alone would just give an empty list.
  VT_CHECK(requireModel(c, model_id));
  // 0 and negative limits become 50, while a positive limit such as 500 is passed on unchanged.
  return db::Find<MLPredictionLog>(c, db_, "model_id = ?", {model_id},
                                   {.order_by = "created_at DESC", .limit = limit <= 0 ? 50 : limit});
}

Result<MLPredictionLog> mlService::GetPredictionLog(const ctx::Context& c, const std::string& log_id) {
  VT_TRY(auto log, db::First<MLPredictionLog>(c, db_, "id = ?", {log_id}));
  if (!log) return Fail(ierr::NewNotFoundError("预测日志 " + text::Quote(log_id) + " 不存在"));
  return std::move(*log);
}

}  // namespace vantri::caldrin::ml
