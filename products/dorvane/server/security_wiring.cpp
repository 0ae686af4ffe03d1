/*
 * Decides whether a declaration may be deployed and connects that decision to the server. The gate
 * collects the distinct severities found for the declaration's digest, packs them with the
 * declaration into an evaluation request and lets the policy service decide; an error on the way
 * counts as a refusal. wireSecurity builds the services and the gate and installs it in the
 * desired-state service, and installGitOpsGate hands the same gate to the sync engine, so it has
 * to run after wireSecurity.
 */
#include "products/dorvane/server/security_wiring.h"

#include <fmt/format.h>

#include "platform/text/text.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/security/handler.h"
#include "products/dorvane/security/policy.h"
#include "products/dorvane/security/records.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {

constexpr const char* kReportsDir = "data/security/reports";

// The declaration's target environment: a text target, trimmed; any other
// target names none (every policy applies).
std::string targetEnvironment(const hub::DesiredStateDeclaration& d) {
  // The type is tested first because get<std::string> throws on other JSON types. " prod " gives
  // "prod", while an object such as {"env": "prod"} gives "".
  const Json t = d.Target.Value();
  return t.is_string() ? std::string(text::TrimSpace(t.get<std::string>())) : std::string();
}

}  // namespace

dorvaneSecurityGate::dorvaneSecurityGate(db::Database db, std::shared_ptr<security::PolicyService> policy_svc,
                                         log::Logger logger)
    : db_(std::move(db)), policySvc_(std::move(policy_svc)), logger_(std::move(logger)) {}

// Returns one object per distinct severity, such as [{"severity": "critical"}, {"severity":
// "low"}], so the number of findings is not available to policies. A blank digest is a success
// with an empty array, not an error.
Result<Json> dorvaneSecurityGate::findVulnsByDigest(const ctx::Context& c, const std::string& digest) const {
  Json out = Json::array();
  if (text::TrimSpace(digest).empty()) return out;
  // The WHERE clause tests only artifact columns, so findings without a report or artifact drop
  // out despite the LEFT JOINs: their columns are NULL and match nothing.
  VT_TRY(auto rows, db_.Query(c,
                              "SELECT DISTINCT f.severity FROM vulnerability_findings f "
                              "LEFT JOIN vulnerability_reports r ON r.id = f.report_id "
                              "LEFT JOIN artifacts a ON a.id = r.artifact_id "
                              "WHERE a.sha256 = ? OR a.storage_path = ?",
                              {digest, "bundle://" + digest}));
  for (const auto& row : rows) {
    VT_TRY(auto severity, db::ToText(row[0]));
    out.push_back(Json{{"severity", severity}});
  }
  return out;
}

Status dorvaneSecurityGate::EvaluateDeployment(const ctx::Context& c, uint64_t project_id,
                                               const hub::DesiredStateDeclaration& d) {
  if (!policySvc_) return Fail(access::Internal("部署安全门禁未初始化（policySvc 未注入）"));
  // Logs the refusal and passes the same error on, so the caller still sees its status, such as
  // 403 from a policy or 500 from a failed lookup.
  auto refuse = [&](const Error& err) -> Status {
    logger_.Warn(c, "部署左移门禁拒绝激活",
                 {{"project_id", project_id}, {"resource", d.Name}, {"error", ErrorText(err)}});
    return Fail(err);
  };
  auto vulns = findVulnsByDigest(c, d.Digest);
  if (!vulns) {
    logger_.Warn(c, "查询声明关联漏洞失败，拒绝激活", {{"digest", d.Digest}, {"error", ErrorText(vulns.error())}});
    return refuse(access::Internal("查询声明关联漏洞失败: " + ErrorText(vulns.error())));
  }
  const Json data{{"config", hub::ToJson(d)},
                  {"digest", d.Digest},
                  {"environment", targetEnvironment(d)},
                  {"signer_id", d.SignerID},
                  {"vulns", std::move(*vulns)}};
  security::EvaluateRequest req{.ProjectID = project_id,
                                .ResourceType = "deployment",
                                .ResourceID = fmt::format("{}:{}", project_id, d.Name),
                                .ResourceData = security::JSON::From(data)};
  auto gate = policySvc_->SecurityGate(c, req);
  if (gate.Err) return refuse(gate.Err);
  logger_.Info(c, "部署左移门禁通过", {{"project_id", project_id}, {"resource", d.Name}});
  return {};
}

void wireSecurity(Server& s) {
  s.secPolicySvc = security::NewPolicyService(s.db);
  s.secSBOMSvc = security::NewSBOMService(s.db);
  s.secScanSvc = security::NewScannerService(s.db, s.artifactRepo, kReportsDir);
  // The gate keeps its own copy of the policy service pointer, so the service must be created
  // first; a gate built with a null one refuses every deployment.
  s.gate = std::make_shared<dorvaneSecurityGate>(s.db, s.secPolicySvc, s.logger);
  s.dsSvc->WithDeploymentGate(s.gate);
  // The audit callback keeps this raw pointer, so the Server must outlive the security routes.
  Server* server = &s;
  s.securityRoutes = security::NewHandler(
      s.db, s.secPolicySvc, s.secSBOMSvc, s.secScanSvc, s.artifactSvc,
      [server](http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
               const Json& details) { server->recordAudit(c, event, ref, result, details); });
}

void installGitOpsGate(Server& s) {
  if (s.gitopsEngine) s.gitopsEngine->SetSecurityGate(s.gate);
}

}  // namespace vantri::dorvane::server
