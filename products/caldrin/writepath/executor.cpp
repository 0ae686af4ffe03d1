/*
 * Executes ontology actions: it checks a request, writes to the action's data source and records
 * the outcome under the idempotency key. Execute picks the path by mode, and both validate and run
 * pass through checks first. run then registers a pending run with Begin, builds and sends the
 * write, and closes the run along with its edit records and change event. A later request with the
 * same key is answered from the stored run and does not write again. Values under sensitive names
 * are masked before they reach audit entries, edit records, events or error texts.
 */
#include "products/caldrin/writepath/executor.h"

#include <algorithm>

#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/writepath/writeback.h"

namespace vantri::caldrin::writepath {

using ontology::Coded;

namespace {

const char* kMissingMsg = "required by write path (referenced in sql_template) but missing";

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A blank, unreadable or non-object schema gives null. checks has already refused the broken ones
// by the time this is called, so the result only feeds criteriaResults.
Json SchemaMap(const OntologyAction& a) {
  if (text::TrimSpace(a.ParamSchema).empty()) return nullptr;
  auto j = json::Parse(a.ParamSchema);
  if (!j || !j->is_object()) return nullptr;
  return std::move(*j);
}

// Keeps fields in the order of their first error, which a map keyed by field would lose. Errors on
// a, b, a give a with two entries, then b with one.
std::vector<std::pair<std::string, std::vector<FieldError>>> Group(const std::vector<FieldError>& errs) {
  std::vector<std::pair<std::string, std::vector<FieldError>>> out;
  for (const auto& e : errs) {
    auto it = std::find_if(out.begin(), out.end(), [&](auto& g) { return g.first == e.Field; });
    if (it == out.end()) out.push_back({e.Field, {e}});
    else it->second.push_back(e);
  }
  return out;
}

std::string ResultJSONText(const Json& v) { return json::Write(v); }

// Text that does not parse is returned as a JSON string instead of being dropped, so a replay
// still shows what was stored.
Json DecodeResult(const std::string& stored) {
  if (stored.empty()) return nullptr;
  auto j = json::Parse(stored);
  if (!j) return stored;
  return std::move(*j);
}

int64_t toInt64(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  // Casting a double outside the int64_t range is undefined, so large values are clamped first, a
  // little short of the true limit of about 9.223e18. Within the range the fraction is cut off:
  // 2.9 gives 2.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Every status other than "failed" is answered as done, so a pending run must be turned away
// before this is called; Begin and replayIfRegistered both do that.
ExecuteResponse buildReplayResponse(const std::string& mode, const ActionRun& run) {
  ExecuteResponse r;
  r.Mode = mode;
  if (run.Status == "failed") {
    r.Status = StatusReplayedFailed;
    r.ErrorCode = run.ErrorCode;
  } else {
    r.Status = StatusReplayed;
    r.ValidationResult_ = ValidationResult{"VALID", {}};
    Json res = DecodeResult(run.ResultJSON);
    r.ResultJSON = res;
    if (res.is_object() && res.contains("rows_affected")) {
      int64_t n = toInt64(res["rows_affected"]);
      // A stored count of 0 leaves ChangedRecords unset, and ToJson then writes no "edits" at all.
      if (n > 0) r.ChangedRecords = n;
    }
  }
  if (run.ID != 0) {
    r.ReplayedFromRunID = std::to_string(run.ID);
    r.OperationID = "run_" + std::to_string(run.ID);
  }
  return r;
}

// Usually travels beside a response and does not replace it. IsReplay recognises it by its code,
// so that code ties Begin, run and the repository's insert together.
Error ReplayError() {
  return Coded("ACTION_IDEMPOTENT_REPLAY", 409, "idempotency key already processed, replaying first result");
}
// A run whose first request is still under way (or was cut by a crash
// before start-up closed it) is never answered as done.
Error InProgressError(const ActionRun& run) {
  return Coded("ACTION_IN_PROGRESS", 409,
               "action run " + std::to_string(run.ID) + " of this idempotency key is still in progress");
}
Error MismatchError() {
  return Coded("IDEMPOTENCY_KEY_MISMATCH", 409,
               "idempotency key already used for another request (action, mode, params or user differ)");
}

// A stored run answers a request only when it is the same request of the
// same user.
bool SameRequest(const ActionRun& run, const ExecuteRequest& req, const std::string& hash) {
  // Action name and user are compared next to the hash, and so is the object type, which
  // requestHash leaves out. An empty hash matches nothing, so a run stored without one is refused
  // as a mismatch and never replayed.
  return run.RequestHash == hash && !hash.empty() && run.UserID == req.UserID && run.ActionName == req.ActionName &&
         run.ObjectTypeID == req.ObjectTypeID;
}

bool IsReplay(const Error& e) { return ierr::HasCode(e, "ACTION_IDEMPOTENT_REPLAY"); }

// Begin: a new pending run, or the stored run with the replay error.
struct Begun {
  // The new run's id, or the stored run's; 0 when the lookup or the insert gave neither.
  uint64_t RunID = 0;
  // Filled for a replay and for a mismatch, but not for a run still pending. Its presence alone
  // therefore does not mean the run may be replayed.
  std::optional<ActionRun> Stored;
  // Null only when a new run was created and the caller now has to carry it out.
  Error Err;
};

// Looks the key up, inserts a pending run if there is none, and looks again if the insert lost to
// another request with the same key. The second lookup turns the loser into a replay of the
// winner's run, so one key leads to one write.
Begun Begin(const ctx::Context& ctx, RunRepository& runs, const ExecuteRequest& req, const std::string& hash,
            const std::string& mode) {
  if (req.IdempotencyKey.empty())
    return {0, std::nullopt, Coded("INVALID_REQUEST", 400, "idempotency_key is required")};
  if (req.IdempotencyKey.size() > 128)
    return {0, std::nullopt, Coded("INVALID_REQUEST", 400, "idempotency_key is longer than 128 characters")};
  auto replay = [&](ActionRun run) -> Begun {
    // Compared before the status, so a different request under the same key gets the mismatch
    // whether or not the stored run has finished.
    if (!SameRequest(run, req, hash)) return {run.ID, std::move(run), MismatchError()};
    if (run.Status == "pending") return {run.ID, std::nullopt, InProgressError(run)};
    return {run.ID, std::move(run), ReplayError()};
  };
  auto found = runs.GetActionRunByIdempotencyKey(ctx, req.IdempotencyKey);
  if (!found) return {0, std::nullopt, found.error()};
  if (*found) return replay(std::move(**found));
  ActionRun run{.ActionName = req.ActionName, .ObjectTypeID = req.ObjectTypeID, .IdempotencyKey = req.IdempotencyKey,
                .RequestHash = hash, .Mode = mode, .Status = "pending", .UserID = req.UserID};
  auto st = runs.CreateActionRun(ctx, run, req.Claim);
  if (!st) {
    // The replay code from the insert means that the key was taken since the first lookup; other
    // errors are passed on. If the second lookup finds no run, the error of the insert stands.
    if (!IsReplay(st.error())) return {0, std::nullopt, st.error()};
    auto again = runs.GetActionRunByIdempotencyKey(ctx, req.IdempotencyKey);
    if (!again) return {0, std::nullopt, again.error()};
    if (!*again) return {0, std::nullopt, st.error()};
    return replay(std::move(**again));
  }
  // An insert that reports success but leaves the id at 0 gives no run to work under, so the key
  // is looked up once more and the run found there answers.
  if (run.ID != 0) return {run.ID, std::nullopt, nullptr};
  auto again = runs.GetActionRunByIdempotencyKey(ctx, req.IdempotencyKey);
  if (!again) return {0, std::nullopt, again.error()};
  if (!*again) return {0, std::nullopt, Coded("INTERNAL_SERVER_ERROR", 500, "idempotency registration returned no run id")};
  return replay(std::move(**again));
}

Status Finish(const ctx::Context& ctx, RunRepository& runs, uint64_t id, bool ok, const Json& result,
              const std::string& code) {
  std::string text = ResultJSONText(result);
  if (ok) return runs.MarkActionRunSuccess(ctx, id, text);
  return runs.MarkActionRunFailed(ctx, id, code, text);
}

Json MaskedParamsJSON(const Json& params) { return maskParams(params); }

// A database's error text with the values of sensitive parameters masked:
// key violations quote the offending value.
std::string MaskSecretsIn(std::string text, const Json& params) {
  if (!params.is_object()) return text;
  std::vector<std::string> secrets;
  // Null and booleans are passed over, because values that common would also match unrelated parts
  // of the message.
  for (auto& [k, v] : params.items())
    if (isSensitive(k) && !v.is_null() && !v.is_boolean()) secrets.push_back(FormatValueV(v));
  return connector::MaskValues(std::move(text), std::move(secrets));
}
// The error of a refused write as the caller is answered: same code and
// status, secrets masked.
Error MaskedWriteError(const Error& e, const Json& params) {
  // The original error is returned when masking changes nothing, which keeps its type. Otherwise a
  // coded error is rebuilt with the same code and status, and any other error becomes a plain one
  // with the masked text.
  std::string text = ErrorText(e);
  std::string masked = MaskSecretsIn(text, params);
  if (masked == text) return e;
  if (auto q = ierr::AsQuendel(e)) return Coded(q->Code.c_str(), q->Status, MaskSecretsIn(q->Detail, params));
  return NewError(masked);
}

std::string SortedJSON(const Json& v) { return json::WriteSorted(v); }

// Closes the run's connector on every way out.
struct ConnGuard {
  // May be null, in which case nothing is closed. The result of Close is dropped, since a
  // destructor has no way to report it.
  connector::ConnectorPtr c;
  ~ConnGuard() {
    if (c) (void)c->Close();
  }
};

}  // namespace

// Finds the words anywhere in the lower-cased name, so "DbToken" and "reset_password_at" both
// count. All masking of rows, parameters and errors asks here, so a word added to the list takes
// effect in all of them.
bool isSensitive(std::string_view key) {
  std::string k = text::ToLower(key);
  for (const char* w : {"secret", "password", "pwd", "token"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

// The column names stay and only the values are replaced, so a reader can still see that a masked
// column was there.
Json MaskedRowJson(const RowMap& row) {
  Json o = RowJson(row);
  for (auto& [k, v] : o.items())
    if (isSensitive(k)) v = "***";
  return o;
}

// Anything other than an object gives an empty object, so the audit entry has the same shape
// whatever came in.
Json maskParams(const Json& params) {
  Json out = Json::object();
  if (!params.is_object()) return out;
  for (auto& [k, v] : params.items()) out[k] = isSensitive(k) ? Json("***") : v;
  return out;
}

// Keys are written sorted, so {"a":1,"b":2} and {"b":2,"a":1} give the same hash. The mode goes in
// as it was sent: an empty mode and an explicit run mode take the same path but hash differently,
// so one key cannot serve both.
std::string requestHash(const ExecuteRequest& req) {
  Json doc = {{"action", req.ActionName}, {"mode", req.Mode}, {"params", req.Params}};
  return crypto::Sha256Hex(json::WriteSorted(doc));
}

// Checks only the shape of the fields. Absent and null fields keep their defaults, and later steps
// decide what is required: Begin for the key, checks for the object type. The user is not read
// from the body, so the caller has to fill in UserID, or execute refuses the request.
Result<ExecuteRequest> ExecuteRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(Coded("INVALID_REQUEST", 400, "request body must be a JSON object"));
  ExecuteRequest r;
  auto str = [&](const char* k, std::string& out) -> Status {
    auto it = body.find(k);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Coded("INVALID_REQUEST", 400, std::string(k) + " must be a string"));
    out = it->get<std::string>();
    return {};
  };
  VT_CHECK(str("action_name", r.ActionName));
  VT_CHECK(str("idempotency_key", r.IdempotencyKey));
  // Compared without regard to case over the length of the prefix; substr clips, so a shorter key
  // simply does not match. The workflow engine's own keys are not affected, because RunAction
  // builds its request without passing through here.
  const auto reserved = workflow::kRunActionKeyPrefix;
  if (text::EqualFold(std::string_view(r.IdempotencyKey).substr(0, reserved.size()), reserved))
    return Fail(Coded("INVALID_REQUEST", 400,
                      "idempotency_key must not start with " + text::Quote(reserved) + " (kept for workflow runs)"));
  VT_CHECK(str("mode", r.Mode));
  if (auto it = body.find("object_type_id"); it != body.end() && !it->is_null()) {
    // Takes unsigned numbers and signed ones from 0 up. -1, 1.5 and "7" are refused.
    if (it->is_number_unsigned()) r.ObjectTypeID = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) r.ObjectTypeID = static_cast<uint64_t>(it->get<int64_t>());
    else return Fail(Coded("INVALID_REQUEST", 400, "object_type_id must be an unsigned integer"));
  }
  if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Coded("INVALID_REQUEST", 400, "params must be an object"));
    r.Params = *it;
  }
  return r;
}

// Optional parts are written only when they are set, while mode, status and rows_affected are
// always there.
Json ToJson(const ExecuteResponse& r) {
  Json o = Json::object();
  o["mode"] = r.Mode;
  o["status"] = r.Status;
  if (!r.ErrorCode.empty()) o["error_code"] = r.ErrorCode;
  if (!r.Validation.empty()) {
    Json v = Json::object();
    for (const auto& [field, errs] : r.Validation) {
      Json list = Json::array();
      for (const auto& e : errs) list.push_back({{"field", e.Field}, {"message", e.Message}});
      v[field] = std::move(list);
    }
    o["validation"] = std::move(v);
  }
  if (r.ValidationResult_) {
    Json vr = {{"result", r.ValidationResult_->Result}};
    if (!r.ValidationResult_->CriteriaResults.empty()) {
      Json list = Json::array();
      for (const auto& c : r.ValidationResult_->CriteriaResults) list.push_back({{"rule", c.Rule}, {"passed", c.Passed}});
      vr["criteria_results"] = std::move(list);
    }
    o["validation_result"] = std::move(vr);
  }
  // ChangedRecords is optional, so a conflict can write an explicit 0 here. affected_records is a
  // plain number and is left out at 0.
  if (r.ChangedRecords) o["edits"] = {{"changed_records", *r.ChangedRecords}};
  if (r.AffectedRecords != 0) o["affected_records"] = r.AffectedRecords;
  o["rows_affected"] = r.RowsAffected;
  if (r.LatestState) o["latest_state"] = *r.LatestState;
  if (r.ResultJSON) o["result"] = *r.ResultJSON;
  if (!r.ReplayedFromRunID.empty()) o["replayed_from_run_id"] = r.ReplayedFromRunID;
  if (!r.OperationID.empty()) o["operation_id"] = r.OperationID;
  return o;
}

Result<workflow::ActionRunResult> WorkflowActions::RunAction(const ctx::Context& ctx,
                                                           const workflow::ActionRunRequest& req) {
  if (!ex_) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "writepath executor 未注入"));
  // The empty mode makes execute take the run path. It is also what the request hash sees, so a
  // retried workflow step with the same key and input matches its first run.
  Outcome o = ex_->Execute(ctx, ExecuteRequest{.ActionName = req.ActionName, .ObjectTypeID = req.ObjectTypeID,
                                               .Params = req.Params, .IdempotencyKey = req.IdempotencyKey,
                                               .Mode = "", .UserID = req.UserID, .Username = "",
                                               .Claim = req.Claim});
  // The status is looked at before the error, because a replayed success arrives with both a
  // response and the replay error, and for a workflow that is a success. A replayed failure has
  // another status and goes on to the error below.
  if (o.Response && (o.Response->Status == StatusSuccess || o.Response->Status == StatusReplayed)) {
    workflow::ActionRunResult r{.Status = o.Response->Status, .RowsAffected = o.Response->RowsAffected, .Result = std::nullopt};
    if (o.Response->ResultJSON) r.Result = *o.Response->ResultJSON;
    // buildReplayResponse does not set RowsAffected, so the count is taken from the stored result:
    // {"rows_affected":3} gives 3.
    if (o.Response->Status == StatusReplayed && r.Result && r.Result->is_object() && r.Result->contains("rows_affected"))
      r.RowsAffected = toInt64((*r.Result)["rows_affected"]);
    return r;
  }
  if (o.Err) return Fail(o.Err);
  if (!o.Response) return Fail(NewError("action " + text::Quote(req.ActionName) + " gave no answer"));
  // An answer without an error is the engine's to judge, whatever its status.
  workflow::ActionRunResult r{.Status = o.Response->Status, .RowsAffected = o.Response->RowsAffected,
                              .Result = std::nullopt};
  if (o.Response->ResultJSON) r.Result = *o.Response->ResultJSON;
  return r;
}

// ---- ontology store adapter ----

Result<std::shared_ptr<const ObjectTypeDetail>> OntologyStore::definition(const ctx::Context& ctx, uint64_t id) {
  // Definitions are cached by type id, all belonging to the one version in version_, and a
  // different version empties the map. A null pointer without an error means the repository has no
  // version to go by; the callers then read from it directly.
  VT_TRY(std::optional<int64_t> stored, repo_->DefinitionVersion(ctx));
  if (!stored) return std::shared_ptr<const ObjectTypeDetail>();
  const int64_t version = *stored;
  {
    // The lock covers the map and the version but not the repository reads, so a slow read does
    // not hold up others. Two callers may load the same definition at once, and the later one
    // replaces the entry.
    std::lock_guard lock(mu_);
    if (version != version_) {
      definitions_.clear();
      version_ = version;
    }
    if (auto it = definitions_.find(id); it != definitions_.end()) return it->second;
  }
  // Read after the version: what is kept is at least as new as it.
  VT_TRY(auto full, repo_->GetFullDefinition(ctx, id));
  auto kept = std::make_shared<const ObjectTypeDetail>(std::move(full));
  std::lock_guard lock(mu_);
  // The copy is kept only if the version has not moved on meanwhile; the caller gets it either
  // way. The shared pointer keeps it alive for readers even after the map is cleared.
  if (version == version_) definitions_[id] = kept;
  return kept;
}

Result<std::optional<OntologyAction>> OntologyStore::GetActionByName(const ctx::Context& ctx, uint64_t type_id,
                                                                     const std::string& name) {
  auto d = definition(ctx, type_id);
  // An error and a null definition are treated alike: the action is looked for in the repository's
  // own list, and only an error there reaches the caller.
  if (!d || !*d) {
    // A type that cannot be read has no actions to find, as before.
    VT_TRY(auto actions, repo_->GetActionsByObjectType(ctx, type_id));
    for (auto& a : actions)
      if (a.Name == name) return std::optional<OntologyAction>(std::move(a));
    return std::optional<OntologyAction>();
  }
  for (const auto& a : (*d)->actions)
    if (a.Name == name) return std::optional<OntologyAction>(a);
  return std::optional<OntologyAction>();
}
Result<ObjectTypeDetail> OntologyStore::GetObjectType(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto d, definition(ctx, id));
  // Unlike GetActionByName, an error has already been returned by the line above; only the case
  // without a version reads directly.
  if (!d) return repo_->GetFullDefinition(ctx, id);
  return *d;
}
Status OntologyStore::CompleteRun(const ctx::Context& ctx, uint64_t id, const std::string& result_json,
                                  std::vector<OntologyEdit>& edits, ObjectChangeEvent* event) {
  return repo_->CompleteActionRun(ctx, id, result_json, edits, event);
}
Status OntologyStore::CreateActionRun(const ctx::Context& ctx, ActionRun& run,
                                      const ontology::OntologyRepository::RunClaim& claim) {
  return repo_->CreateActionRun(ctx, run, claim);
}
Result<std::optional<ActionRun>> OntologyStore::GetActionRunByIdempotencyKey(const ctx::Context& ctx,
                                                                             const std::string& key) {
  return repo_->GetActionRunByIdempotencyKey(ctx, key);
}
Status OntologyStore::MarkActionRunFailed(const ctx::Context& ctx, uint64_t id, const std::string& code,
                                          const std::string& result_json) {
  return repo_->MarkActionRunFailed(ctx, id, code, result_json);
}
Status OntologyStore::MarkActionRunSuccess(const ctx::Context& ctx, uint64_t id, const std::string& result_json) {
  return repo_->MarkActionRunSuccess(ctx, id, result_json);
}
Status OntologyStore::CreateEditRecord(const ctx::Context& ctx, OntologyEdit& e) { return repo_->CreateEditRecord(ctx, e); }
Status OntologyStore::PublishObjectChange(const ctx::Context& ctx, ObjectChangeEvent& e) {
  return repo_->PublishObjectChange(ctx, e);
}

// ---- record scope ----

namespace {
// Counts the rows a where clause matches, then the rows left once ApplyRLS has rewritten the same
// query for the user. Equal counts mean no target row is hidden: 3 against 2 is not visible, 3
// against 3 is. No match at all gives 0 and 0, which counts as visible.
class ScopeChecker final : public RecordScopeChecker {
 public:
  ScopeChecker(std::shared_ptr<RLSEnforcer> s, ConnectorProvider c) : security_(std::move(s)), conn_for_(std::move(c)) {}
  Result<bool> CheckScopeVisible(const ctx::Context& ctx, const std::string& user_id, uint64_t ds,
                                 const std::string& table, const std::string& pk, const std::string& where,
                                 const db::Args& values) override {
    // An incomplete set-up is an error and not an answer, so it can never pass for "visible".
    if (!security_ || !conn_for_) return Fail(NewError("record scope checker not fully wired"));
    if (Trim(table).empty() || Trim(pk).empty()) return Fail(NewError("record scope checker: empty table or pk column"));
    VT_TRY(auto c, conn_for_(ctx, ds));
    ConnGuard g{c};
    VT_TRY(auto h, c->Connect(ctx));
    // Names cannot be sent as bound arguments, so table and key column go in as text and must be
    // checked by the caller. The values stay separate from the SQL.
    VT_TRY(auto probe, security_->ApplyRLS(ctx, "SELECT " + pk + " FROM " + table + " WHERE " + where, user_id,
                                           connector::DatabaseDialect(*c)));
    VT_TRY(auto all, h.QueryRow(ctx, "SELECT COUNT(*) FROM " + table + " WHERE " + where, values));
    // Both queries bind the same values, so the rewritten probe must keep the number and order of
    // its placeholders. The alias is there because some databases, MySQL among them, demand one
    // for a derived table.
    VT_TRY(auto vis, h.QueryRow(ctx, "SELECT COUNT(*) FROM (" + probe + ") AS t", values));
    VT_TRY(auto a, db::ToInt(all[0]));
    VT_TRY(auto b, db::ToInt(vis[0]));
    return a == b;
  }

 private:
  std::shared_ptr<RLSEnforcer> security_;
  ConnectorProvider conn_for_;
};
}  // namespace

std::shared_ptr<RecordScopeChecker> NewRecordScopeChecker(std::shared_ptr<RLSEnforcer> security,
                                                          ConnectorProvider conn_for) {
  return std::make_shared<ScopeChecker>(std::move(security), std::move(conn_for));
}

// ---- executor ----

void Executor::stepAudit(const ctx::Context& ctx, const OntologyAction& a, const std::string& result,
                         const std::vector<RowMap>& rows, const ExecuteRequest& req, const Json& extra) const {
  // Parameters and prior rows go in masked. The logger's result is dropped, so a failed audit
  // entry does not change the answer to the caller.
  Json d = {{"action_name", a.Name}, {"params", maskParams(req.Params)}, {"idempotency_key", req.IdempotencyKey},
            {"mode", req.Mode}};
  if (!rows.empty()) {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(MaskedRowJson(r));
    d["prior_state"] = std::move(list);
  }
  // Merged last, so a key in extra replaces a standard key of the same name.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) d[k] = v;
  (void)p_.Logger->LogEventRef(ctx, req.UserID, "ACTION_EXECUTE", "ontology_action", a.Name, "ACTION_EXECUTE", d, result);
}

namespace {
// The definitions one request reads, each read once.
class RequestDefinitions final : public OntologyReader {
 public:
  explicit RequestDefinitions(std::shared_ptr<OntologyReader> inner) : inner_(std::move(inner)) {}
  Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context& ctx, uint64_t object_type_id,
                                                        const std::string& name) override {
    return inner_->GetActionByName(ctx, object_type_id, name);
  }
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t object_type_id) override {
    // Only successful reads are remembered; after an error the next call asks the inner reader
    // again.
    if (auto it = read_.find(object_type_id); it != read_.end()) return it->second;
    VT_TRY(auto d, inner_->GetObjectType(ctx, object_type_id));
    return read_.emplace(object_type_id, std::move(d)).first->second;
  }

 private:
  std::shared_ptr<OntologyReader> inner_;
  // Has no lock, as Execute makes a new object for each call.
  std::map<uint64_t, ObjectTypeDetail> read_;
};
}  // namespace

// Runs the request on a local copy of the executor whose reader remembers object types. The checks
// and the write read the same type several times, and this way they work from one definition even
// if it is changed meanwhile. once_ keeps the copy from being wrapped again, and a missing
// ontology goes straight to execute, which refuses it.
Outcome Executor::Execute(const ctx::Context& ctx, ExecuteRequest req) const {
  if (!p_.Ontology || once_) return execute(ctx, std::move(req));
  Executor once(p_);
  once.p_.Ontology = std::make_shared<RequestDefinitions>(p_.Ontology);
  once.once_ = true;
  return once.execute(ctx, std::move(req));
}

Outcome Executor::execute(const ctx::Context& ctx, ExecuteRequest req) const {
  if (!p_.Ontology || !p_.Runs || !p_.Authz || !p_.Logger)
    return {std::nullopt, Coded("INTERNAL_SERVER_ERROR", 500, "writepath executor is not fully wired")};
  // Permissions, record scope and the match with a stored run all depend on the user, so nothing
  // is read without one.
  if (req.UserID.empty()) return {std::nullopt, ierr::New(ierr::ErrAuthentication, "missing caller identity")};
  // Later steps search Params by name and need an object for that, even an empty one.
  if (!req.Params.is_object()) req.Params = Json::object();
  std::string mode = req.Mode.empty() ? std::string(ModeRun) : req.Mode;
  if (mode == ModeRun || mode == ModeAsync) return run(ctx, req, mode);
  if (mode == ModeValidate) return validate(ctx, req);
  // validate goes first and any error ends the request, including the replay error for a key
  // already used. run then repeats the checks, because the data may have changed between the two
  // passes.
  if (mode == ModeValidateAndExecute) {
    Outcome v = validate(ctx, req);
    if (v.Err) return v;
    if (v.Response && v.Response->Status == StatusSuccess) return run(ctx, req, std::string(ModeValidateAndExecute));
    return v;
  }
  return {std::nullopt, Coded("INVALID_REQUEST", 400, "unknown action mode " + text::Quote(req.Mode))};
}

// Answers a parameter that the SQL needs but the schema did not ask for. It takes the shape of a
// schema failure, so callers handle both in the same way.
Outcome Executor::paramMissing(const ctx::Context& ctx, const OntologyAction& a, const ExecuteRequest& req,
                               const std::string& mode, const std::string& key) const {
  std::vector<FieldError> errs{{key, kMissingMsg}};
  ExecuteResponse r;
  r.Mode = mode;
  r.Status = StatusValidationFailed;
  r.Validation = Group(errs);
  r.ValidationResult_ = ValidationResult{"INVALID", criteriaResults(SchemaMap(a), errs)};
  stepAudit(ctx, a, "validation_failed", {}, req);
  return {std::move(r), Coded("VALIDATION_FAILED", 422, "action parameter validation failed")};
}

// Returns nothing when the request may go on, and otherwise the finished answer. On the way it
// fills in action and may change req.Params, and the callers depend on both. The order is part of
// the contract, since each step may reveal something that the steps before it have to permit.
std::optional<Outcome> Executor::checks(const ctx::Context& ctx, ExecuteRequest& req, const std::string& answer_mode,
                                        bool in_validation, OntologyAction& action) const {
  // loadAction
  if (req.ObjectTypeID == 0)
    return Outcome{std::nullopt, Coded("INVALID_REQUEST", 400, "缺少 object_type_id，且动作所属对象未能在请求中定位")};
  auto got = p_.Ontology->GetActionByName(ctx, req.ObjectTypeID, req.ActionName);
  if (!got) return Outcome{std::nullopt, got.error()};
  if (!*got)
    return Outcome{std::nullopt, Coded("NOT_FOUND", 404,
                                       "action " + text::Quote(req.ActionName) + " not found on object type " +
                                           std::to_string(req.ObjectTypeID))};
  action = std::move(**got);
  // For refusals that have a status but no field errors. The audit entry is written here, so a
  // refusal built another way has to call stepAudit itself.
  auto reply = [&](std::string status, Error err, std::string audit) {
    ExecuteResponse r;
    r.Mode = answer_mode;
    r.Status = std::move(status);
    stepAudit(ctx, action, audit, {}, req);
    return Outcome{std::move(r), std::move(err)};
  };
  // stepSchema
  if (!text::TrimSpace(action.ParamSchema).empty()) {
    // A schema that cannot be read stops the action. Treating it as absent would let unchecked
    // parameters through to the SQL.
    auto schema = json::Parse(action.ParamSchema);
    if (!schema || !schema->is_object())
      return Outcome{std::nullopt, NewError("invalid param_schema for action " + text::Quote(action.Name) + ": " +
                                            (schema ? std::string("json: not an object") : ErrorText(schema.error())))};
    // Changes req.Params in place ahead of the validation, so the rules, the request hash and the
    // bound values all see the normalised form.
    normalizeBoolParams(*schema, req.Params);
    auto errs = Validate(*schema, req.Params);
    if (!errs) return Outcome{std::nullopt, errs.error()};
    if (!errs->empty()) {
      ExecuteResponse r;
      r.Mode = answer_mode;
      r.Status = StatusValidationFailed;
      r.Validation = Group(*errs);
      // Only the validation path lists the criteria one by one; a run answers with the field
      // errors alone.
      if (in_validation) r.ValidationResult_ = ValidationResult{"INVALID", criteriaResults(*schema, *errs)};
      stepAudit(ctx, action, "validation_failed", {}, req);
      return Outcome{std::move(r), Coded("VALIDATION_FAILED", 422, "action parameter validation failed")};
    }
  }
  // stepRBAC, ahead of the rules: they read the target record, and their
  // answers must not tell a caller without the permission about it.
  auto allowed = p_.Authz->AuthorizeUser(ctx, req.UserID, req.Username, "action:" + action.Name);
  // If the permission cannot be determined, the caller is refused: the status is forbidden, with
  // the authoriser's own error beside it.
  if (!allowed) return reply(std::string(StatusForbidden), allowed.error(), "forbidden");
  if (!*allowed)
    return reply(std::string(StatusForbidden),
                 Coded("FORBIDDEN", 403,
                       "user " + req.UserID + " is not authorized for action " + text::Quote(action.Name)),
                 "forbidden");
  // The statement stays on the action's own object type before anything
  // reads or writes the source.
  if (!text::TrimSpace(action.WriteBackConfig).empty()) {
    auto ot = p_.Ontology->GetObjectType(ctx, req.ObjectTypeID);
    if (!ot) return Outcome{std::nullopt, ot.error()};
    auto cfg = parseWriteBackConfig(action.WriteBackConfig);
    if (!cfg) return Outcome{std::nullopt, cfg.error()};
    if (auto st = confineToObjectType(*cfg, action, &*ot); !st) return Outcome{std::nullopt, st.error()};
  }
  // The record scope too: a rule's answer must not tell about a record hidden
  // from the caller.
  auto denied = stepRecordScope(ctx, action, req);
  if (!denied) {
    // The scope check binds the where clause, so it can be the first step to meet a missing
    // parameter. That is the caller's mistake and is answered as a validation failure.
    if (auto m = As<MissingParamError>(denied.error())) return paramMissing(ctx, action, req, answer_mode, m->Key);
    return Outcome{std::nullopt, denied.error()};
  }
  if (*denied)
    return reply(std::string(StatusRecordDenied), Coded("RECORD_ACCESS_DENIED", 403, "record-level access denied"),
                 "record_denied");
  auto rules = StepValidationRules(ctx, req, action);
  if (!rules) return Outcome{std::nullopt, rules.error()};
  if (!rules->empty()) {
    ExecuteResponse r;
    r.Mode = answer_mode;
    r.Status = StatusValidationFailed;
    r.Validation = Group(*rules);
    stepAudit(ctx, action, "validation_failed", {}, req);
    return Outcome{std::move(r), Coded("VALIDATION_FAILED", 422, "action validation rules failed")};
  }
  if (auto st = stepPropertyPermission(ctx, action, req, false); !st)
    return reply(std::string(StatusForbidden), st.error(), "forbidden");
  // A create is checked a second time, now for the properties its insert would fill, which the
  // first pass does not take from the insert plan.
  if (Trim(action.EditType) == "create")
    if (auto st = stepPropertyPermission(ctx, action, req, true); !st)
      return reply(std::string(StatusForbidden), st.error(), "forbidden");
  return std::nullopt;
}

Result<std::vector<FieldError>> Executor::StepValidationRules(const ctx::Context& ctx, const ExecuteRequest& req,
                                                              const OntologyAction& a) const {
  VT_TRY(auto rules, parseValidationRules(a.ValidationRules));
  std::vector<FieldError> out;
  // Returns before any connection is opened, so actions without rules cost no read.
  if (rules.empty()) return out;
  // recordForRules: the current row, read without the lock clause.
  Json record = nullptr;
  // Every failure in here leaves the record null and the rules still run. A rule that uses the
  // record then has to cope with null.
  if (p_.ConnectorFor && !text::TrimSpace(a.WriteBackConfig).empty()) {
    if (auto cfg = parseWriteBackConfig(a.WriteBackConfig)) {
      if (auto c = p_.ConnectorFor(ctx, cfg->DataSourceID)) {
        ConnGuard g{*c};
        auto rows = selectTargetRows(ctx, *cfg, c->get(), false, req.Params);
        if (!rows.empty()) record = RowJson(rows[0]);
      }
    }
  }
  Json vars = req.Params.is_object() ? req.Params : Json::object();
  // Set after the parameters are copied, so a parameter named "record" is overwritten and cannot
  // pose as the stored row.
  vars["record"] = record;
  for (size_t i = 0; i < rules.size(); ++i) {
    auto ok = workflow::EvalCondition(normalizeExprVars(rules[i].Expr), vars);
    // A rule that cannot be evaluated counts as failed, with its error handed to the message. The
    // loop goes on, so the caller sees all failing rules at once.
    if (!ok) out.push_back({"validation_rules", ruleFailureMessage(rules[i].Expr, rules[i].Message, i, ok.error())});
    else if (!*ok) out.push_back({"validation_rules", ruleFailureMessage(rules[i].Expr, rules[i].Message, i, nullptr)});
  }
  return out;
}

// True means denied, the reverse of CheckScopeVisible, which is why its answers are negated on
// return.
Result<bool> Executor::stepRecordScope(const ctx::Context& ctx, const OntologyAction& a,
                                       const ExecuteRequest& req) const {
  if (!p_.RecordScope || text::TrimSpace(a.WriteBackConfig).empty()) return false;
  VT_TRY(auto ot, p_.Ontology->GetObjectType(ctx, req.ObjectTypeID));
  VT_TRY(auto cfg, parseWriteBackConfig(a.WriteBackConfig));
  std::string et = Trim(a.EditType);
  // A blank edit type is probed like a modify. Other types, such as create and link, are not
  // probed here.
  if (!et.empty() && et != "modify" && et != "delete") return false;
  // A delete without a template has no where clause to borrow, so the probe is built from the base
  // table and the primary key, as "id = ?" bound to the parameter named "id".
  if (et == "delete" && text::TrimSpace(cfg.SQLTemplate).empty()) {
    std::string table = ot.object_type ? Trim(ot.object_type->BaseTable) : "";
    std::string pk = primaryKeyColumn(&ot);
    auto it = req.Params.find(pk);
    if (table.empty() || it == req.Params.end()) return false;
    // Both names become part of the SQL text, so anything that does not pass as an identifier is
    // refused.
    if (!Identifier(pk) || !RelTableIdentifier(table))
      return Fail(Coded("WRITE_CONFIG_ERROR", 400, "对象物理表名 " + text::Quote(table) + " 或主键列 " + text::Quote(pk) + " 非法标识符"));
    VT_TRY(auto vis, p_.RecordScope->CheckScopeVisible(ctx, req.UserID, cfg.DataSourceID, table, pk, pk + " = ?",
                                                       {ArgOf(*it)}));
    return !vis;
  }
  // The rows the write targets whatever lock value the caller sends: a lock
  // value that matches nothing must not make a hidden row pass the probe.
  std::string locked = applyOptimisticLock(cfg.SQLTemplate, cfg.Lock);
  std::string unlocked = stripOptimisticLock(locked, cfg.Lock);
  // If the lock was the only condition, taking it away leaves no where clause, and the locked form
  // is used so that there is still something to probe.
  VT_TRY(auto t, parseTargetSQL(text::TrimSpace(extractWhere(unlocked)).empty() ? locked : unlocked));
  // A statement without a where clause would reach every row of the table, so it counts as denied.
  if (text::TrimSpace(t.Where).empty()) return true;
  std::string pk = primaryKeyColumn(&ot);
  if (!Identifier(pk))
    return Fail(Coded("WRITE_CONFIG_ERROR", 400, "主键列 " + text::Quote(pk) + " 非法标识符"));
  // Only the where clause is bound, so a missing SET parameter does not matter at this point.
  VT_TRY(auto b, bindSQL(t.Where, cfg.ParamMap, req.Params));
  VT_TRY(auto vis, p_.RecordScope->CheckScopeVisible(ctx, req.UserID, cfg.DataSourceID, t.Table, pk, b.SQL, b.Values));
  return !vis;
}

// Levels build on each other: 1 may read, 2 may edit ordinary properties, 3 may edit policy
// properties too. A user at level 2 passes for an ordinary property and is refused for a policy
// one. The first refused property ends the check.
Status Executor::checkPropertyLevels(const ctx::Context& ctx, const std::vector<const OntologyProperty*>& props,
                                     const std::string& object_name, const std::string& user_id) const {
  for (const auto* p : props) {
    bool policy = semantic::IsPolicyPropertyJSON(p->ColumnSecurity);
    VT_TRY(int level, p_.PropertyPerm->PropertyPermissionLevel(ctx, user_id, object_name, p->Name, policy));
    // Level 2 needs a label only for policy properties, because an ordinary property is not
    // refused at that level.
    auto label = [&](bool policy_labels) -> std::string {
      if (level == 1) return "Read（只读）";
      if (policy_labels && level == 2) return "EditProperty";
      return "None（隐藏）";
    };
    if (policy && level < 3)
      return Fail(Coded("PROPERTY_EDIT_DENIED", 403,
                        "user " + user_id + " 无权修改策略属性 " + text::Quote(p->Name) + "（对象 " +
                            text::Quote(object_name) + "，需 EditPolicyProperty，实际等级 " + label(true) + "）"));
    if (!policy && level < 2)
      return Fail(Coded("PROPERTY_EDIT_DENIED", 403,
                        "user " + user_id + " 无权修改属性 " + text::Quote(p->Name) + "（对象 " +
                            text::Quote(object_name) + "，需 EditProperty，实际等级 " + label(false) + "）"));
  }
  return {};
}

Status Executor::stepPropertyPermission(const ctx::Context& ctx, const OntologyAction& a, const ExecuteRequest& req,
                                        bool create) const {
  if (!p_.PropertyPerm || text::TrimSpace(a.WriteBackConfig).empty()) return {};
  VT_TRY(auto ot, p_.Ontology->GetObjectType(ctx, req.ObjectTypeID));
  VT_TRY(auto cfg, parseWriteBackConfig(a.WriteBackConfig));
  std::string name = ot.object_type ? ot.object_type->Name : "";
  // The properties come from the SQL template and not from the parameters sent, so leaving a
  // parameter out does not avoid the check.
  if (!create) return checkPropertyLevels(ctx, modifiedProperties(cfg.SQLTemplate, &ot), name, req.UserID);
  auto plan = createInsertPlanOf(cfg, &ot, req.Params, controlParams(cfg, a));
  // Without an insert plan there are no created properties to check.
  if (!plan) return {};
  return checkPropertyLevels(ctx, plan->props, name, req.UserID);
}

// Lets validate answer a repeated key before it looks for a lock conflict; otherwise a repeat
// could meet the row its own first run changed and be told of a conflict. A failed lookup counts
// as not found here, because run asks again through Begin and reports the error there.
std::optional<Outcome> Executor::replayIfRegistered(const ctx::Context& ctx, const OntologyAction& a,
                                                    const ExecuteRequest& req) const {
  if (req.IdempotencyKey.empty()) return std::nullopt;
  auto found = p_.Runs->GetActionRunByIdempotencyKey(ctx, req.IdempotencyKey);
  if (!found || !*found) return std::nullopt;
  // The hash is taken after checks has normalised the parameters, just as in run, so the same
  // request gives the same value on both paths.
  if (!SameRequest(**found, req, requestHash(req))) return Outcome{std::nullopt, MismatchError()};
  if ((*found)->Status == "pending") return Outcome{std::nullopt, InProgressError(**found)};
  ExecuteResponse r = buildReplayResponse(req.Mode, **found);
  stepAudit(ctx, a, r.Status, {}, req);
  return Outcome{std::move(r), ReplayError()};
}

// An early look that can only report a conflict, never rule one out. Whenever something is missing
// or cannot be read it returns nothing, and the write's own where clause decides. What it returns
// is the current row, masked.
std::optional<Json> Executor::optimisticConflictCheck(const ctx::Context& ctx, const OntologyAction& a,
                                                      const ExecuteRequest& req) const {
  if (!p_.ConnectorFor || text::TrimSpace(a.WriteBackConfig).empty()) return std::nullopt;
  auto ot = p_.Ontology->GetObjectType(ctx, req.ObjectTypeID);
  if (!ot) return std::nullopt;
  auto cfg = parseWriteBackConfig(a.WriteBackConfig);
  if (!cfg || !cfg->LockEnabled()) return std::nullopt;
  auto t = parseTargetSQL(applyOptimisticLock(cfg->SQLTemplate, cfg->Lock));
  if (!t || text::TrimSpace(t->Where).empty()) return std::nullopt;
  auto c = p_.ConnectorFor(ctx, cfg->DataSourceID);
  if (!c) return std::nullopt;
  ConnGuard g{*c};
  auto rows = selectTargetRows(ctx, *cfg, c->get(), false, req.Params);
  if (rows.empty()) return std::nullopt;
  auto it = req.Params.find(cfg->Lock->ExpectedParam);
  if (it == req.Params.end() || it->is_null()) return std::nullopt;
  auto cur = rows[0].find(cfg->Lock->Column);
  // A row without the lock column is compared as null, so the check is still made.
  db::Value v = cur == rows[0].end() ? db::Value() : cur->second;
  if (lockValuesEqual(v, *it)) return std::nullopt;
  return MaskedRowJson(rows[0]);
}

// Goes as far as a run would before its first write: the checks, a trial build of the statement,
// the stored run and the lock. It registers no run, so the key stays free for the real request.
Outcome Executor::validate(const ctx::Context& ctx, ExecuteRequest& req) const {
  OntologyAction a;
  if (auto end = checks(ctx, req, req.Mode, true, a)) return std::move(*end);
  // What the run would refuse when it builds its statement (a parameter
  // the statement needs, the lock's expected value among them) is refused
  // here too.
  if (auto ot = p_.Ontology->GetObjectType(ctx, req.ObjectTypeID); ot && !text::TrimSpace(a.WriteBackConfig).empty()) {
    // The statement is built only to see whether that works; it is never executed here.
    if (auto w = buildWriteSQL(a, &*ot, req.Params); !w) {
      if (auto m = As<MissingParamError>(w.error())) return paramMissing(ctx, a, req, req.Mode, m->Key);
      return {std::nullopt, w.error()};
    }
  }
  // In plain validation the key is not looked at, so a used key does not keep a caller from
  // validating.
  if (req.Mode != ModeValidate)
    if (auto replay = replayIfRegistered(ctx, a, req)) return std::move(*replay);
  if (auto latest = optimisticConflictCheck(ctx, a, req)) {
    ExecuteResponse r;
    r.Mode = req.Mode;
    r.Status = StatusConflict;
    r.ErrorCode = "ACTION_CONFLICT";
    r.LatestState = *latest;
    r.ChangedRecords = 0;
    stepAudit(ctx, a, "conflict", {}, req);
    return {std::move(r), Coded("ACTION_CONFLICT", 409, "optimistic lock conflict precheck")};
  }
  // With validate-and-execute the success entry is left to run, so one action does not appear
  // twice as successful.
  if (req.Mode == ModeValidate) stepAudit(ctx, a, "success", {}, req);
  ExecuteResponse r;
  r.Mode = req.Mode;
  r.Status = StatusSuccess;
  r.ValidationResult_ = ValidationResult{"VALID", criteriaResults(SchemaMap(a), {})};
  return {std::move(r), nullptr};
}

// Makes one record for each pair of row and written property, so 2 rows and 3 properties give 6
// records, all sharing the operation id. The list is empty without an edit store, a config or
// rows, which is why callers look for a substitute row first.
std::vector<OntologyEdit> Executor::editRecords(const OntologyAction& a, const ObjectTypeDetail* ot,
                                  const WriteBackConfig* cfg, const std::string& op_id, const ExecuteRequest& req,
                                  const std::vector<RowMap>& rows) const {
  std::vector<OntologyEdit> out;
  if (!p_.Edits || rows.empty() || !cfg) return out;
  // Only what the statement writes is an edit: another parameter would lay
  // a value of the caller's choosing over query results.
  ParamSet edited = editedParams(*cfg, a, ot, req.Params);
  std::vector<std::string> props(edited.begin(), edited.end());
  std::string mode = writeBackMode(cfg);
  std::string pk = primaryKeyColumn(ot);
  for (const auto& row : rows) {
    auto idv = row.find(pk);
    // A row without the primary key column still gets its records, with an empty object id.
    std::string object_id = idv == row.end() ? "" : stringifyRowValue(idv->second);
    // The prior state keeps no secret: sensitive columns are masked like the parameters.
    Json prior = MaskedRowJson(row);
    for (const auto& p : props) {
      bool secret = isSensitive(p);
      auto old = row.find(p);
      OntologyEdit e;
      e.OperationID = op_id;
      e.ActionID = a.ID;
      e.ObjectTypeID = req.ObjectTypeID;
      e.ObjectID = object_id;
      e.PropertyAPIName = p;
      // The mask is written with its quotes, so the old and new values are JSON text whether
      // masked or not.
      e.OldValue = secret ? "\"***\"" : json::Write(old == row.end() ? Json(nullptr) : RowValueJson(old->second));
      e.NewValue = secret ? "\"***\"" : json::Write(req.Params[p]);
      e.PriorState = SortedJSON(prior);
      e.Mode = mode;
      e.CreatedBy = req.UserID;
      out.push_back(std::move(e));
    }
  }
  return out;
}

Status Executor::persistEditState(const ctx::Context& ctx, const OntologyAction& a, const ObjectTypeDetail* ot,
                                  const WriteBackConfig* cfg, const std::string& op_id, const ExecuteRequest& req,
                                  const std::vector<RowMap>& rows) const {
  // Stops at the first record that fails; those before it stay. Without an edit store editRecords
  // returns nothing, so p_.Edits is not used when it is null.
  for (auto& e : editRecords(a, ot, cfg, op_id, req, rows)) VT_CHECK(p_.Edits->CreateEditRecord(ctx, e));
  return {};
}

Status Executor::completeRun(const ctx::Context& ctx, uint64_t run_id, const Json& result,
                             std::vector<OntologyEdit> edits, std::optional<ObjectChangeEvent> event) const {
  std::string text = ResultJSONText(result);
  // The preferred way hands run, edits and event over in one call. If that is not wired or fails,
  // the steps below do the same work separately.
  if (p_.Completion && p_.Completion->CompleteRun(ctx, run_id, text, edits, event ? &*event : nullptr)) return {};
  // One by one: the run is marked done whatever becomes of the records.
  VT_CHECK(p_.Runs->MarkActionRunSuccess(ctx, run_id, text));
  // No null checks are needed: edits come from editRecords, which gives none without an edit
  // store, and the event from changeEvent, which gives none without an event sink.
  for (auto& e : edits) (void)p_.Edits->CreateEditRecord(ctx, e);
  if (event) (void)p_.Events->PublishObjectChange(ctx, *event);
  return {};
}

std::optional<ObjectChangeEvent> Executor::changeEvent(const OntologyAction& a, const ObjectTypeDetail* ot,
                                  const std::string& op_id, const std::string& edit_type, const ExecuteRequest& req,
                                  const std::vector<RowMap>& prior, const std::vector<RowMap>& after) const {
  if (!p_.Events) return std::nullopt;
  ObjectChangeEvent e;
  e.ObjectTypeID = req.ObjectTypeID;
  e.ObjectTypeName = ot && ot->object_type ? ot->object_type->Name : "";
  e.ActionName = a.Name;
  std::string pk = primaryKeyColumn(ot);
  // Takes the first row that has a non-null key, prior rows first. After a delete there is no
  // later row, so the prior one has to name the object.
  for (const auto* rows : {&prior, &after}) {
    if (rows->empty()) continue;
    auto it = (*rows)[0].find(pk);
    if (it != (*rows)[0].end() && !db::IsNull(it->second)) {
      e.ObjectID = stringifyRowValue(it->second);
      break;
    }
  }
  // With no usable row, the parameter named after the primary key identifies the object; if that
  // is absent too, the id stays empty.
  if (e.ObjectID.empty())
    if (auto it = req.Params.find(pk); it != req.Params.end()) e.ObjectID = stringifyRowValue(ArgOf(*it).value());
  Json masked = MaskedParamsJSON(req.Params);
  e.ParamsJSON = SortedJSON(masked);
  // For create and link, run passes the new row as prior, so it must not be shown as an earlier
  // state. Only modify and delete have one.
  e.PriorStateJSON = (edit_type == "modify" || edit_type == "delete") && !prior.empty() ? SortedJSON(MaskedRowJson(prior[0])) : "null";
  if (edit_type == "delete") e.NewStateJSON = "null";
  else e.NewStateJSON = !after.empty() ? SortedJSON(MaskedRowJson(after[0])) : SortedJSON(masked);
  e.OperationID = op_id;
  e.UserID = req.UserID;
  return e;
}

// Carries out one action. From Begin onward a refusal has to go through fail as well as return,
// because a run left pending makes its key answer ACTION_IN_PROGRESS.
Outcome Executor::run(const ctx::Context& ctx, ExecuteRequest& req, const std::string& mode) const {
  OntologyAction a;
  if (auto end = checks(ctx, req, mode, false, a)) return std::move(*end);
  // Must come after checks, which normalises the parameters; hashed earlier, the value would
  // differ from the one replayIfRegistered computes.
  std::string hash = requestHash(req);
  Begun b = Begin(ctx, *p_.Runs, req, hash, mode);
  if (b.Err) {
    // Both conditions are needed: a mismatch also carries the stored run, and its content must not
    // be shown to a different request.
    if (b.Stored && IsReplay(b.Err)) {
      ExecuteResponse r = buildReplayResponse(mode, *b.Stored);
      stepAudit(ctx, a, r.Status, {}, req);
      return {std::move(r), b.Err};
    }
    return {std::nullopt, b.Err};
  }
  uint64_t run_id = b.RunID;
  std::string op_id = "run_" + std::to_string(run_id);
  // The run is finished even when the request is cut meanwhile: a run left
  // pending would be replayed as if it had run.
  const ctx::Context finish_ctx = ctx.WithoutCancel();
  auto fail = [&](const std::string& code, const Json& result) {
    (void)Finish(finish_ctx, *p_.Runs, run_id, false, result, code);
  };

  auto ot_r = p_.Ontology->GetObjectType(ctx, req.ObjectTypeID);
  if (!ot_r) {
    // The run is finished, never left pending to be replayed as if it ran.
    fail("OBJECT_TYPE_LOAD_FAILED", Json{{"error", ErrorText(ot_r.error())}});
    return {std::nullopt, ot_r.error()};
  }
  const ObjectTypeDetail& ot = *ot_r;
  auto w = buildWriteSQL(a, &ot, req.Params);
  if (!w) {
    if (auto m = As<MissingParamError>(w.error())) {
      fail("VALIDATION_FAILED", Json{{"error", m->Error()}});
      return paramMissing(ctx, a, req, mode, m->Key);
    }
    fail("WRITE_CONFIG_ERROR", Json{{"error", ErrorText(w.error())}});
    return {std::nullopt, w.error()};
  }
  const WriteBackConfig& cfg = w->Config;
  if (!p_.ConnectorFor) {
    fail("WRITE_CONFIG_ERROR", nullptr);
    return {std::nullopt, Coded("WRITE_CONFIG_ERROR", 500, "writepath executor missing connector provider")};
  }
  auto conn = p_.ConnectorFor(ctx, cfg.DataSourceID);
  if (!conn) {
    fail("WRITE_CONFIG_ERROR", nullptr);
    return {std::nullopt, conn.error()};
  }
  ConnGuard guard{*conn};
  connector::Connector* c = conn->get();
  std::string et = Trim(a.EditType);
  std::vector<RowMap> prior;
  // Read before the write, since the old values are gone afterwards. The true argument keeps the
  // lock clause, unlike the reads that pass false, so a row with another lock value is not
  // recorded as the one changed.
  if (p_.Edits && et != "create" && et != "link") {
    prior = selectTargetRows(ctx, cfg, c, true, req.Params);
    // Without a row there would be no edit records of the delete, so a substitute is built from
    // the type and the parameters.
    if (et == "delete" && prior.empty()) prior = fallbackPriorRow(&ot, req.Params);
  }
  std::string wb_mode = writeBackMode(&cfg);
  // The write is not cut by the caller going away: its outcome, as the
  // database returned it, is what the run records.
  auto n = c->ExecWrite(finish_ctx, w->SQL, w->Values);
  if (!n) {
    std::string write_error = MaskSecretsIn(ErrorText(n.error()), req.Params);
    // In post mode a refused write does not fail the action. The run is completed with its edit
    // records, and the result carries 0 rows and the masked error. No change event is sent,
    // because the source did not change.
    if (wb_mode == "post") {
      // The refused write is recorded, never answered as a plain success.
      log::Warn(finish_ctx, "action write-back refused", {{"action", a.Name}, {"operation_id", op_id}, {"error", write_error}});
      Json result = {{"rows_affected", 0}, {"write_back_error", write_error}};
      if (mode == ModeAsync) result["note"] = AsyncNote;
      std::vector<OntologyEdit> edits;
      if (p_.Edits) {
        // editRecords gives nothing for an empty list, so the rows are sought in turn: those read
        // before the write, the link's own row, then one made from the parameters.
        std::vector<RowMap> rows = prior;
        if (rows.empty() && et == "link") rows = linkPriorRow(&ot, cfg, a, req.Params);
        if (rows.empty()) rows = fallbackPriorRow(&ot, req.Params);
        edits = editRecords(a, &ot, &cfg, op_id, req, rows);
      }
      if (auto st = completeRun(finish_ctx, run_id, result, std::move(edits), std::nullopt); !st)
        return {std::nullopt, st.error()};
      stepAudit(finish_ctx, a, "success", prior, req, Json{{"write_back_error", write_error}});
      ExecuteResponse r;
      r.Mode = mode;
      r.Status = StatusSuccess;
      r.ValidationResult_ = ValidationResult{"VALID", {}};
      r.ChangedRecords = 0;
      r.ResultJSON = result;
      r.OperationID = op_id;
      return {std::move(r), nullptr};
    }
    fail("SQL_EXECUTION_ERROR", Json{{"error", write_error}});
    return {std::nullopt, MaskedWriteError(n.error(), req.Params)};
  }
  int64_t affected = *n;
  // Under a lock, 0 rows can mean that someone else changed the row, that it is gone, or that the
  // expected value is only written differently from the stored one. The last case is retried
  // below. Without a lock, 0 rows is an ordinary success.
  if (cfg.LockEnabled() && affected == 0) {
    // Read without the lock clause, because with it the read would miss the row just as the write
    // did.
    auto latest_rows = selectTargetRows(finish_ctx, cfg, c, false, req.Params);
    Json latest = latest_rows.empty() ? Json(nullptr) : MaskedRowJson(latest_rows[0]);
    bool recovered = false;
    // Format-mismatch retry: the lock stays, bound to the value just read,
    // so a write by someone else in between still finds no row.
    auto it = req.Params.find(cfg.Lock->ExpectedParam);
    // A retry makes sense only if the row still exists and the caller gave an expected value.
    if (!latest_rows.empty() && !cfg.Lock->Column.empty() && it != req.Params.end() && !it->is_null()) {
      auto cur = latest_rows[0].find(cfg.Lock->Column);
      db::Value cv = cur == latest_rows[0].end() ? db::Value() : cur->second;
      auto raw = selectLockText(finish_ctx, cfg, c, req.Params);
      // The text bound is checked too: the row may have changed since the read above.
      if (!db::IsNull(cv) && raw && lockValuesEqual(cv, *it) && lockValuesEqual(db::Value(*raw), *it)) {
        // The statement of the first write: SET parameters left out stay out.
        std::string tmpl = applyOptimisticLock(cfg.SQLTemplate, cfg.Lock);
        // If the template cannot be shortened it is used as it is, and binding then decides
        // whether the retry goes ahead.
        if (et == "modify" || et.empty()) tmpl = dropMissingSetParams(tmpl, cfg.ParamMap, req.Params).value_or(tmpl);
        auto bound = bindSQLLockedTo(tmpl, cfg, req.Params, db::Value(*raw));
        // A statement whose where clause came out empty would write to the whole table, so it is
        // not sent.
        if (bound && !text::TrimSpace(extractWhere(bound->SQL)).empty()) {
          auto again = c->ExecWrite(finish_ctx, bound->SQL, bound->Values);
          // A retry that fails or again finds no row leaves recovered false and ends as a
          // conflict.
          if (again && *again > 0) {
            affected = *again;
            recovered = true;
          }
        }
      }
    }
    if (!recovered) {
      // Post mode keeps edit records of a conflicting request as well. Their result is dropped,
      // because the answer is a conflict either way.
      if (wb_mode == "post" && p_.Edits)
        (void)persistEditState(finish_ctx, a, &ot, &cfg, op_id, req,
                               latest_rows.empty() ? fallbackPriorRow(&ot, req.Params) : latest_rows);
      // Closes the run as failed, so a repeat with the same key replays ACTION_CONFLICT and does
      // not try again. To retry with a fresh lock value the caller needs a new key.
      fail("ACTION_CONFLICT", Json{{"latest_state", latest}});
      ExecuteResponse r;
      r.Mode = mode;
      r.Status = StatusConflict;
      r.OperationID = op_id;
      r.ErrorCode = "ACTION_CONFLICT";
      if (!latest.is_null()) r.LatestState = latest;
      r.ChangedRecords = 0;
      stepAudit(finish_ctx, a, "conflict", prior, req);
      return {std::move(r), Coded("ACTION_CONFLICT", 409, "optimistic lock conflict: affected rows = 0")};
    }
  }
  // A create or link had no row to read beforehand, so its new row takes the place of prior;
  // otherwise editRecords would have nothing to work on.
  if (p_.Edits && prior.empty()) {
    if (et == "create") prior = selectInsertedRow(finish_ctx, &ot, c, req.Params);
    else if (et == "link") prior = linkPriorRow(&ot, cfg, a, req.Params);
  }
  Json result = {{"rows_affected", affected}};
  if (mode == ModeAsync) result["note"] = AsyncNote;
  std::vector<RowMap> after;
  // For create and link prior already holds the new row. A modify is read again, but only when an
  // event will carry the new state; for a delete the list stays empty.
  if (et == "create" || et == "link") after = prior;
  else if (et == "modify" && p_.Events) after = selectTargetRows(finish_ctx, cfg, c, false, req.Params);
  if (auto st = completeRun(finish_ctx, run_id, result, editRecords(a, &ot, &cfg, op_id, req, prior),
                            changeEvent(a, &ot, op_id, et, req, prior, after));
      !st)
    return {std::nullopt, st.error()};
  // The result is dropped: the write is done and the run is closed, so lineage cannot change the
  // outcome.
  if (p_.Lineage && ot.object_type) (void)p_.Lineage->RecordActionWrite(finish_ctx, ot.object_type->Name, a.Name);
  stepAudit(finish_ctx, a, "success", prior, req);
  ExecuteResponse r;
  r.Mode = mode;
  r.Status = StatusSuccess;
  // The same count fills three fields because ToJson writes each under its own name:
  // rows_affected, affected_records and edits.changed_records.
  r.RowsAffected = affected;
  r.AffectedRecords = affected;
  r.ChangedRecords = affected;
  r.ValidationResult_ = ValidationResult{"VALID", {}};
  r.ResultJSON = result;
  r.OperationID = op_id;
  return {std::move(r), nullptr};
}

}  // namespace vantri::caldrin::writepath
