// Security policies: the rules every release of a project must pass, their
// ready-made templates, evaluation and the deployment gate.
//
//   auto svc = security::NewPolicyService(db);
//   VT_TRY(auto p, svc->ApplyTemplate(ctx, "Critical 漏洞拒绝", project_id));
//   auto gate = svc->SecurityGate(ctx, {.ProjectID = 3, .ResourceType = "deployment",
//                                       .ResourceData = data});
//   if (gate.Err) ...   // AUTHZ_ERROR 403 on deny (gate.Evaluation set), or a failure
//
// A policy of project 0 is global: it is evaluated for every project.
// Failures are coded errors (QuendelError) except where noted.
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
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/security/records.h"

namespace vantri::dorvane::security {

using Clock = std::function<Time()>;
// now itself, or the system clock (UTC, whole microseconds as the
// databases keep them) when it is empty.
Clock OrSystemClock(Clock now);

inline constexpr const char* kDecisionAllow = "allow";
inline constexpr const char* kDecisionWarn = "warn";
inline constexpr const char* kDecisionDeny = "deny";

// "image", "config", "compliance", "deploy".
const std::vector<std::string>& validCategories();
// "deny_latest_tag", "require_signature", "critical_vuln",
// "no_plaintext_secret", "require_resource_limits", "custom".
const std::vector<std::string>& validRuleTypes();
// "password=", "secret=", "api_key=", in this order (the scanner uses them too).
const std::vector<std::string>& plaintextSecretPatterns();

struct PolicyTemplate {
  std::string Name{};
  std::string Category{};
  std::string RuleType{};
  std::string Severity{};
  std::string Description{};
  Json DefaultConfig = Json::object();
};
// {"name","category","rule_type","severity","description","default_config"}.
Json ToJson(const PolicyTemplate& t);
// The five templates, built afresh on each call.
std::vector<PolicyTemplate> ListTemplates();

struct EvaluateRequest {
  uint64_t ProjectID = 0;
  std::string ResourceType{};
  std::string ResourceID{};
  // An object of "tags", "sha256", "digest", "signer_id", "config", "vulns"
  // ([{"severity"}]) and "environment"; other members are ignored.
  JSON ResourceData{};
};

struct Violation {
  std::string PolicyName{};
  std::string RuleType{};
  std::string Severity{};
  std::string Reason{};
};

struct EvaluateResult {
  uint64_t ProjectID = 0;
  std::string ResourceType{};
  std::string ResourceID{};
  std::string Decision{};
  int64_t PolicyCount = 0;
  std::vector<Violation> Violations{};
  Time EvaluatedAt{};
};
// What the gate route answers: "decision", "policy_count", "violations",
// "evaluated_at"; "violations" is null when there is none.
Json GateResultJson(const EvaluateResult& r);

// What SecurityGate gives: the evaluation when one was made, and the
// refusal (AUTHZ_ERROR 403 beside an evaluation that denied) or the failure
// (no evaluation).
struct GateOutcome {
  std::optional<EvaluateResult> Evaluation{};
  Error Err{};
};

struct ComplianceReportResult {
  uint64_t ProjectID = 0;
  int64_t TotalPolicies = 0;
  int64_t EnabledPolicies = 0;
  int64_t Evaluations30d = 0;
  int64_t AllowCount = 0;
  int64_t DeniedCount = 0;
  int64_t WarnCount = 0;
  int64_t ScannedArtifacts = 0;
  int64_t VulnerableArtifacts = 0;
  int64_t VulnCount = 0;
};
Json ToJson(const ComplianceReportResult& r);

class PolicyService {
 public:
  // `now` empty: the system clock.
  explicit PolicyService(db::Database db, Clock now = nullptr);

  // Stores the policy with its name trimmed, after checking category, rule
  // type and severity ("" becomes "warn"); an empty rule configuration
  // becomes {}. POLICY_CONFLICT 409 for a name the project already has.
  Result<SecurityPolicy> Create(const ctx::Context& c, SecurityPolicy policy) const;
  // NOT_FOUND 404 "security policy %d not found".
  Result<SecurityPolicy> Get(const ctx::Context& c, uint64_t id) const;
  // The project's policies and the global ones (global first), by id; for
  // project 0 the global ones alone.
  Result<std::vector<SecurityPolicy>> List(const ctx::Context& c, uint64_t project_id) const;
  // Writes the fields of policy that differ from `read` (the policy as the
  // caller read it); checks a non-empty category and the rule type only.
  Result<SecurityPolicy> Update(const ctx::Context& c, const SecurityPolicy& read, SecurityPolicy policy) const;
  Status Delete(const ctx::Context& c, uint64_t id) const;
  Result<SecurityPolicy> EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) const;
  // The policy made from the named template for the project (0: global),
  // or the project's existing policy of the template's name, unchanged.
  Result<SecurityPolicy> ApplyTemplate(const ctx::Context& c, std::string_view name, uint64_t project_id) const;

  // Runs every enabled policy of the project and the global ones whose
  // environments match, and records one evaluation row. A failed row write
  // is the database error itself.
  Result<EvaluateResult> Evaluate(const ctx::Context& c, const EvaluateRequest& req) const;
  // Evaluate as a gate: a "deny" comes back with AUTHZ_ERROR 403
  // "部署被安全策略拒绝: <policy>: <reason>; ...".
  GateOutcome SecurityGate(const ctx::Context& c, const EvaluateRequest& req) const;

  // Counts of policies, of the last 30 days' evaluations, and of the
  // project's scanned and vulnerable artifacts and their findings.
  Result<ComplianceReportResult> ComplianceReport(const ctx::Context& c, uint64_t project_id) const;

 private:
  Result<std::vector<SecurityPolicy>> enabledPolicies(const ctx::Context& c, uint64_t project_id) const;
  Status saveChanged(const ctx::Context& c, const SecurityPolicy& read, SecurityPolicy& p) const;

  db::Database db_;
  Clock now_;
};

std::shared_ptr<PolicyService> NewPolicyService(db::Database db, Clock now = nullptr);

}  // namespace vantri::dorvane::security
