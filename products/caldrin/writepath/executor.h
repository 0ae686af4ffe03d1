// The action executor: one request to run an ontology action validates its
// parameters (schema and rules), checks the action permission, the record
// scope and the property permissions, registers an idempotent run, writes
// back to the source database through a connector and records edit
// records, a change event, an audit event and a lineage edge.
//
//   writepath::Executor ex(ports);
//   writepath::ExecuteRequest req = *writepath::ExecuteRequestFromJson(body);
//   req.UserID = caller.user_id;              // identity from the authenticated request only
//   req.Username = caller.username;
//   auto [resp, err] = ex.Execute(ctx, std::move(req));
//   // resp present: answer it (HTTP status from err when err is coded, 200 otherwise;
//   //   a "replayed" response is answered 200 whatever err says);
//   // resp absent: answer err.
//
// The executor holds no state between calls and is shared by every request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/workflow/service.h"

namespace vantri::caldrin::writepath {

using ontology::ActionRun;
using ontology::ObjectChangeEvent;
using ontology::ObjectTypeDetail;
using ontology::OntologyAction;
using ontology::OntologyEdit;
using ontology::OntologyProperty;

// Modes of a request; compared exactly.
inline constexpr std::string_view ModeRun = "RUN";
inline constexpr std::string_view ModeAsync = "ASYNC";
inline constexpr std::string_view ModeValidate = "VALIDATE";
inline constexpr std::string_view ModeValidateAndExecute = "VALIDATE_AND_EXECUTE";

// Outcomes of a request (ExecuteResponse::Status).
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusValidationFailed = "validation_failed";
inline constexpr std::string_view StatusForbidden = "forbidden";
inline constexpr std::string_view StatusRecordDenied = "record_denied";
inline constexpr std::string_view StatusConflict = "conflict";
inline constexpr std::string_view StatusReplayed = "replayed";
inline constexpr std::string_view StatusReplayedFailed = "replayed_failed";

inline constexpr std::string_view AsyncNote = "ASYNC 本次同步执行，异步调度后续由调度器扩展";

struct FieldError {
  std::string Field{};
  std::string Message{};
  bool operator==(const FieldError&) const = default;
};
struct CriteriaResult {
  std::string Rule{};
  bool Passed = false;
  bool operator==(const CriteriaResult&) const = default;
};
struct ValidationResult {
  std::string Result;  // "VALID" or "INVALID"
  std::vector<CriteriaResult> CriteriaResults{};
};

// One action request. UserID and Username are the authenticated caller's
// and are never read from a request body.
struct ExecuteRequest {
  std::string ActionName{};
  uint64_t ObjectTypeID = 0;
  Json Params = Json::object();
  std::string IdempotencyKey{};
  std::string Mode{};
  std::string UserID{};
  std::string Username{};
  // Written in the transaction that stores the run's pending record (a
  // workflow's step claim); its error means the action is not run.
  ontology::OntologyRepository::RunClaim Claim{};
};
// Reads "action_name", "object_type_id", "params", "idempotency_key" and
// "mode" of a request body; identity members in the body are ignored.
Result<ExecuteRequest> ExecuteRequestFromJson(const Json& body);

struct ExecuteResponse {
  std::string Mode{};
  std::string Status{};
  std::string ErrorCode{};
  // Field errors grouped by field, groups in the order they first appear.
  std::vector<std::pair<std::string, std::vector<FieldError>>> Validation{};
  std::optional<ValidationResult> ValidationResult_{};
  std::optional<int64_t> ChangedRecords;  // "edits": {"changed_records": n}
  int64_t AffectedRecords = 0;
  int64_t RowsAffected = 0;
  std::optional<Json> LatestState{};
  std::optional<Json> ResultJSON{};
  std::string ReplayedFromRunID{};
  std::string OperationID{};
};
Json ToJson(const ExecuteResponse& r);

// What Execute gives: a response, an error, or both (an answered refusal).
struct Outcome {
  std::optional<ExecuteResponse> Response{};
  Error Err;
};

// A row of a source table: column name to value as the driver gave it.
using RowMap = std::map<std::string, db::Value, std::less<>>;

// Ports of the executor.
class OntologyReader {
 public:
  virtual ~OntologyReader() = default;
  virtual Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context& ctx, uint64_t object_type_id,
                                                                const std::string& name) = 0;
  virtual Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t object_type_id) = 0;
};
class RunRepository {
 public:
  virtual ~RunRepository() = default;
  virtual Status CreateActionRun(const ctx::Context& ctx, ActionRun& run,
                                 const ontology::OntologyRepository::RunClaim& claim) = 0;
  virtual Result<std::optional<ActionRun>> GetActionRunByIdempotencyKey(const ctx::Context& ctx,
                                                                        const std::string& key) = 0;
  virtual Status MarkActionRunFailed(const ctx::Context& ctx, uint64_t id, const std::string& code,
                                     const std::string& result_json) = 0;
  virtual Status MarkActionRunSuccess(const ctx::Context& ctx, uint64_t id, const std::string& result_json) = 0;
};
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Result<bool> AuthorizeUser(const ctx::Context& ctx, const std::string& user_id, const std::string& username,
                                     const std::string& permission) = 0;
};
class EventLogger {
 public:
  virtual ~EventLogger() = default;
  virtual Status LogEventRef(const ctx::Context& ctx, const std::string& user_id, const std::string& event_type,
                             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                             const Json& details, const std::string& result) = 0;
};
class RecordScopeChecker {
 public:
  virtual ~RecordScopeChecker() = default;
  // Whether every row the WHERE text targets is visible to the user.
  virtual Result<bool> CheckScopeVisible(const ctx::Context& ctx, const std::string& user_id, uint64_t data_source_id,
                                         const std::string& table, const std::string& pk_column,
                                         const std::string& where, const db::Args& values) = 0;
};
class PropertyPermissionChecker {
 public:
  virtual ~PropertyPermissionChecker() = default;
  // 0 none, 1 read, 2 edit property, 3 edit policy property.
  virtual Result<int> PropertyPermissionLevel(const ctx::Context& ctx, const std::string& user_id,
                                              const std::string& object_name, const std::string& property_name,
                                              bool is_policy_property) = 0;
};
using ConnectorProvider =
    std::function<Result<connector::ConnectorPtr>(const ctx::Context& ctx, uint64_t data_source_id)>;
class LineageRecorder {
 public:
  virtual ~LineageRecorder() = default;
  virtual Status RecordActionWrite(const ctx::Context& ctx, const std::string& object_type_name,
                                   const std::string& action_name) = 0;
};
class EditRecorder {
 public:
  virtual ~EditRecorder() = default;
  virtual Status CreateEditRecord(const ctx::Context& ctx, OntologyEdit& edit) = 0;
};
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status PublishObjectChange(const ctx::Context& ctx, ObjectChangeEvent& event) = 0;
};
// The platform's rows of a run whose write committed, in one transaction:
// the success mark, the edit records and the change event (when given).
// On failure nothing is written and the executor writes them one by one.
class RunCompleter {
 public:
  virtual ~RunCompleter() = default;
  virtual Status CompleteRun(const ctx::Context& ctx, uint64_t id, const std::string& result_json,
                             std::vector<OntologyEdit>& edits, ObjectChangeEvent* event) = 0;
};

// Row-level rewriting of a statement for one user.
class RLSEnforcer {
 public:
  virtual ~RLSEnforcer() = default;
  virtual Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
};
// The record-scope check over a row-level enforcer and the connectors.
std::shared_ptr<RecordScopeChecker> NewRecordScopeChecker(std::shared_ptr<RLSEnforcer> security,
                                                          ConnectorProvider conn_for);

// The ontology repository as reader, run store, edit recorder and change
// publisher. Object type definitions are kept per type under the
// definition version, read again once any process changed a definition.
class OntologyStore final : public OntologyReader,
                            public RunRepository,
                            public EditRecorder,
                            public EventPublisher,
                            public RunCompleter {
 public:
  explicit OntologyStore(std::shared_ptr<ontology::OntologyRepository> repo) : repo_(std::move(repo)) {}
  Result<std::optional<OntologyAction>> GetActionByName(const ctx::Context& ctx, uint64_t object_type_id,
                                                        const std::string& name) override;
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t object_type_id) override;
  Status CreateActionRun(const ctx::Context& ctx, ActionRun& run,
                         const ontology::OntologyRepository::RunClaim& claim) override;
  Result<std::optional<ActionRun>> GetActionRunByIdempotencyKey(const ctx::Context& ctx,
                                                                const std::string& key) override;
  Status MarkActionRunFailed(const ctx::Context& ctx, uint64_t id, const std::string& code,
                             const std::string& result_json) override;
  Status MarkActionRunSuccess(const ctx::Context& ctx, uint64_t id, const std::string& result_json) override;
  Status CreateEditRecord(const ctx::Context& ctx, OntologyEdit& edit) override;
  Status PublishObjectChange(const ctx::Context& ctx, ObjectChangeEvent& event) override;
  Status CompleteRun(const ctx::Context& ctx, uint64_t id, const std::string& result_json,
                     std::vector<OntologyEdit>& edits, ObjectChangeEvent* event) override;

 private:
  Result<std::shared_ptr<const ObjectTypeDetail>> definition(const ctx::Context& ctx, uint64_t id);

  std::shared_ptr<ontology::OntologyRepository> repo_;
  std::mutex mu_;
  int64_t version_ = -1;  // of the kept definitions
  std::map<uint64_t, std::shared_ptr<const ObjectTypeDetail>> definitions_;
};

struct Ports {
  std::shared_ptr<OntologyReader> Ontology{};
  std::shared_ptr<RunRepository> Runs{};
  std::shared_ptr<Authorizer> Authz{};
  std::shared_ptr<EventLogger> Logger{};
  std::shared_ptr<RecordScopeChecker> RecordScope{};
  std::shared_ptr<PropertyPermissionChecker> PropertyPerm{};
  ConnectorProvider ConnectorFor{};
  std::shared_ptr<LineageRecorder> Lineage{};
  std::shared_ptr<EditRecorder> Edits{};
  std::shared_ptr<EventPublisher> Events{};
  std::shared_ptr<RunCompleter> Completion{};
};

struct WriteBackConfig;

class Executor {
 public:
  explicit Executor(Ports ports) : p_(std::move(ports)) {}
  // Runs or validates one request; the request's parameters are normalised
  // in the copy the executor owns.
  Outcome Execute(const ctx::Context& ctx, ExecuteRequest req) const;

 private:
  struct Run;
  Outcome execute(const ctx::Context& ctx, ExecuteRequest req) const;
  Outcome validate(const ctx::Context& ctx, ExecuteRequest& req) const;
  Outcome run(const ctx::Context& ctx, ExecuteRequest& req, const std::string& mode) const;
  // The check sequence; a set Outcome ends the request.
  std::optional<Outcome> checks(const ctx::Context& ctx, ExecuteRequest& req, const std::string& answer_mode,
                                bool in_validation, OntologyAction& action) const;
  // extra: members added to the details (the post-mode write-back error).
  void stepAudit(const ctx::Context& ctx, const OntologyAction& a, const std::string& result,
                 const std::vector<RowMap>& rows, const ExecuteRequest& req, const Json& extra = nullptr) const;
  Result<std::vector<FieldError>> StepValidationRules(const ctx::Context& ctx, const ExecuteRequest& req,
                                                      const OntologyAction& a) const;
  Result<bool> stepRecordScope(const ctx::Context& ctx, const OntologyAction& a, const ExecuteRequest& req) const;
  Status stepPropertyPermission(const ctx::Context& ctx, const OntologyAction& a, const ExecuteRequest& req,
                                bool create) const;
  Status checkPropertyLevels(const ctx::Context& ctx, const std::vector<const OntologyProperty*>& props,
                             const std::string& object_name, const std::string& user_id) const;
  Outcome paramMissing(const ctx::Context& ctx, const OntologyAction& a, const ExecuteRequest& req,
                       const std::string& mode, const std::string& key) const;
  std::optional<Outcome> replayIfRegistered(const ctx::Context& ctx, const OntologyAction& a,
                                            const ExecuteRequest& req) const;
  std::optional<Json> optimisticConflictCheck(const ctx::Context& ctx, const OntologyAction& a,
                                              const ExecuteRequest& req) const;
  std::vector<OntologyEdit> editRecords(const OntologyAction& a, const ObjectTypeDetail* ot,
                                        const WriteBackConfig* cfg, const std::string& op_id,
                                        const ExecuteRequest& req, const std::vector<RowMap>& rows) const;
  Status persistEditState(const ctx::Context& ctx, const OntologyAction& a, const ObjectTypeDetail* ot,
                          const WriteBackConfig* cfg, const std::string& op_id, const ExecuteRequest& req,
                          const std::vector<RowMap>& rows) const;
  std::optional<ObjectChangeEvent> changeEvent(const OntologyAction& a, const ObjectTypeDetail* ot,
                                               const std::string& op_id, const std::string& edit_type,
                                               const ExecuteRequest& req, const std::vector<RowMap>& prior,
                                               const std::vector<RowMap>& after) const;
  // The success mark, edit records and change event of a run whose write
  // committed: in one transaction when the ports can, else one by one.
  Status completeRun(const ctx::Context& ctx, uint64_t run_id, const Json& result, std::vector<OntologyEdit> edits,
                     std::optional<ObjectChangeEvent> event) const;

  Ports p_;
  bool once_ = false;  // the definitions are read once for this request
};

// The executor as the workflows' action runner: a run under the
// instance's trigger user and the node's idempotency key; a replay of the
// same request (a resumed run) counts as done.
class WorkflowActions final : public workflow::ActionRunner {
 public:
  explicit WorkflowActions(std::shared_ptr<const Executor> ex) : ex_(std::move(ex)) {}
  Result<workflow::ActionRunResult> RunAction(const ctx::Context& ctx, const workflow::ActionRunRequest& req) override;

 private:
  std::shared_ptr<const Executor> ex_;
};

// Request hash: SHA-256 hex of {"action","mode","params"} written with
// sorted keys.
std::string requestHash(const ExecuteRequest& req);
// Whether a parameter name holds a secret (secret, password, pwd, token).
bool isSensitive(std::string_view key);
Json maskParams(const Json& params);
// Text form of a row value (object ids, lock values).
std::string stringifyRowValue(const db::Value& v);
// JSON of a row value as read.
Json RowValueJson(const db::Value& v);
Json RowJson(const RowMap& row);
// RowJson with the value of every sensitive column name as "***": the form
// rows take in answers, audit details, edit records and change events.
Json MaskedRowJson(const RowMap& row);

}  // namespace vantri::caldrin::writepath
