// The investigation product's attribute-based access policies: records,
// the matching rules, the evaluation that leaves a decision trace per call,
// and the policy management.
//
//   auto svc = abac::NewAccessControlService(db, gate);
//   VT_TRY(auto r, svc->EvaluatePolicies(c, {.UserID = uid, .UserAttrs = {{"role", "analyst"}},
//                                            .ResourceAttrs = {{"type", "graph.node"}}, .Action = "execute:write"}));
//   if (r.Decision == "deny") ...
//
// Any matching "deny" wins; otherwise any matching "allow" allows, and with
// nothing matching the answer is "allow" ("无策略默认").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::brennic::abac {

inline const ierr::QErr ErrPolicyNotFound = ierr::detail::Predefined("BRENNIC_POLICY_NOT_FOUND", 404, "访问策略不存在");

// One policy (table access_policies). The three condition columns hold one
// JSON document each, as text ("null" when absent).
struct AccessPolicy {
  static std::string TableName() { return "access_policies"; }
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string Effect{};
  int64_t Priority = 0;
  std::string SubjectAttrs{};
  std::string ResourceAttrs{};
  std::string Action{};
  std::string EnvironmentAttrs{};
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};

  // The condition maps; an empty object for no bytes, null or a non-object.
  Json SubjectAttrsMap() const;
  Json ResourceAttrsMap() const;
  Json EnvironmentAttrsMap() const;
};
const db::Table<AccessPolicy>& DescribeTable(const AccessPolicy*);
Json ToJson(const AccessPolicy& p);

// One evaluation (table access_decision_traces).
struct AccessDecisionTrace {
  static std::string TableName() { return "access_decision_traces"; }
  uint64_t ID = 0;
  std::string PolicyIDs{};        // JSON array, or "null" on the gate's deny
  std::string Decision{};
  std::string MatchedPolicies{};  // JSON array of snapshots
  std::string Context{};          // JSON object: the request and the reason
  std::string UserID{};
  bool Simulated = false;
  Time DecisionTime{};
  Time CreatedAt{};
};
const db::Table<AccessDecisionTrace>& DescribeTable(const AccessDecisionTrace*);
Json ToJson(const AccessDecisionTrace& t);

struct EvalRequest {
  std::string UserID{};
  std::optional<std::vector<std::string>> Roles{};
  std::optional<Json> UserAttrs{};  // objects
  std::optional<Json> ResourceAttrs{};
  std::string Action{};
  // Absent: the environment is unknown, and a deny policy with environment
  // conditions applies.
  std::optional<Json> EnvironmentAttrs{};
  bool Simulated = false;
  std::string TraceUserID{};  // never read from or written to JSON
};
Result<EvalRequest> EvalRequestFromJson(const Json& j);

struct EvalResult {
  std::string Decision{};
  std::string Reason{};
  std::vector<uint64_t> MatchedPolicyIDs{};
};
Json ToJson(const EvalResult& r);

struct PolicyCreateRequest {
  std::string Name{};
  std::string Description{};
  std::string Effect{};
  int64_t Priority = 0;
  std::optional<Json> SubjectAttrs{};
  std::optional<Json> ResourceAttrs{};
  std::string Action{};
  std::optional<Json> EnvironmentAttrs{};
  std::optional<bool> Enabled{};
};
Result<PolicyCreateRequest> PolicyCreateRequestFromJson(const Json& j);

// Every field optional: only the supplied ones change.
struct PolicyUpdateRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> Effect{};
  std::optional<int64_t> Priority{};
  std::optional<Json> SubjectAttrs{};
  std::optional<Json> ResourceAttrs{};
  std::optional<std::string> Action{};
  std::optional<Json> EnvironmentAttrs{};
  std::optional<bool> Enabled{};
};
Result<PolicyUpdateRequest> PolicyUpdateRequestFromJson(const Json& j);

// The role gate of the full evaluation: (roles, action) -> allowed.
using RBACGate = std::function<Result<bool>(const std::vector<std::string>& roles, const std::string& action)>;

class AccessControlService {
 public:
  virtual ~AccessControlService() = default;
  virtual Result<uint64_t> CreatePolicy(const ctx::Context& c, const PolicyCreateRequest& req) = 0;
  virtual Status DeletePolicy(const ctx::Context& c, uint64_t id) = 0;
  virtual Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) = 0;
  // The gate first (when set), then the policies.
  virtual Result<EvalResult> Evaluate(const ctx::Context& c, const EvalRequest& req) = 0;
  virtual Result<EvalResult> EvaluatePolicies(const ctx::Context& c, const EvalRequest& req) = 0;
  virtual Result<AccessPolicy> GetPolicy(const ctx::Context& c, uint64_t id) = 0;
  // Priority descending, then id ascending; disabled ones included.
  virtual Result<std::vector<AccessPolicy>> ListPolicies(const ctx::Context& c) = 0;
  // Newest first; a limit outside 1..500 means 100.
  virtual Result<std::vector<AccessDecisionTrace>> ListTraces(const ctx::Context& c, const std::string& user_id,
                                                              int64_t limit) = 0;
  virtual Status UpdatePolicy(const ctx::Context& c, uint64_t id, const PolicyUpdateRequest& req) = 0;
  // Decision traces are written off the caller's path, through a queue
  // (written at once when it is full) that ListTraces waits for. Close
  // writes what is queued; later traces are written at once.
  virtual void Close() = 0;
};

// Called (on the trace writer's thread) for a queued trace that could not
// be written, with the database's error.
using TraceFailure = std::function<void(const Error&)>;

std::shared_ptr<AccessControlService> NewAccessControlService(db::Database db, RBACGate gate = nullptr,
                                                              TraceFailure on_failure = nullptr);
// Creates the two tables.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// A classification as the read filter and the policies compare it: NFKC,
// default-ignorable code points removed, Unicode white space trimmed at
// both ends and case folded ("SECRET ", fullwidth "ｓｅｃｒｅｔ", "sec\u00adret"
// and "secret" are one); "unclassified" when nothing is left.
std::string NormalizeClassification(std::string_view classification);

// ---- matching rules, exposed for tests
bool matches(const AccessPolicy& p, const EvalRequest& req);
bool matchAttr(const Json& pattern, const Json& value, bool any_value = false);
bool actionMatches(std::string_view policy_action, std::string_view action);
std::string toStr(const Json& v);
// Minutes of "HH:MM", or none.
std::optional<int> parseHHMM(const Json& v);
// Snapshot of a policy as the trace keeps it.
Json policySnapshot(const AccessPolicy& p);

}  // namespace vantri::brennic::abac
