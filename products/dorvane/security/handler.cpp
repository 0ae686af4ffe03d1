/*
 * Serves the security endpoints over HTTP: SBOMs and scans of artifacts, policies and their
 * templates, and the security gate. Routes ties a method and path to a permission and a member
 * function; these functions read the request, call a service and write one answer, returning at
 * the first failure. Requests that name an artifact or a policy by id go through
 * accessibleArtifact or accessiblePolicy, which load the record and check its project before the
 * handler goes on. The handler keeps no request state: its methods are const and share only the
 * services, the database and an optional audit callback.
 */
#include "products/dorvane/security/handler.h"

#include <fmt/format.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/dorvane/scope/scope.h"

namespace vantri::dorvane::security {

namespace {

using envelope::fail;
using envelope::ok;
using envelope::okStatus;

// Treats an explicit null like an absent member, so a client may send null for a field it does not
// want to set.
bool present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// A text member that is present and not null.
Result<std::optional<std::string>> textMember(const Json& obj, const char* key) {
  if (!present(obj, key)) return std::optional<std::string>();
  std::string out;
  VT_CHECK(envelope::member(obj, key, out));
  return std::optional<std::string>(std::move(out));
}

// The members of a policy body; absent (or null, for texts and "enabled")
// members are none. A present raw member is kept whatever its value.
struct policyBody {
  std::optional<std::string> name, category, rule_type, severity, description;
  std::optional<JSON> rule_config, environments;
  // Optional because the two callers fill the gap differently: create takes true, update keeps the
  // stored value.
  std::optional<bool> enabled;
};

// Decodes the body twice: the plain form serves the typed members, the exact form the two raw
// ones. A member that fails to read ends the whole read, so the caller gets a complete policyBody
// or an error. With {"name": null, "environments": null}, name stays none but environments holds a
// JSON null, which on an update replaces the stored value.
Result<policyBody> readPolicyBody(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  VT_TRY(auto exact, envelope::decodeExactJSON(c));
  policyBody b;
  VT_TRY(b.name, textMember(body, "name"));
  VT_TRY(b.category, textMember(body, "category"));
  VT_TRY(b.rule_type, textMember(body, "rule_type"));
  VT_TRY(b.severity, textMember(body, "severity"));
  VT_TRY(b.description, textMember(body, "description"));
  for (auto [key, out] : {std::pair{"rule_config", &b.rule_config}, std::pair{"environments", &b.environments}})
    if (auto it = exact.find(key); it != exact.end()) *out = JSON::From(*it);
  if (present(body, "enabled")) {
    bool enabled = false;
    VT_CHECK(envelope::member(body, "enabled", enabled));
    b.enabled = enabled;
  }
  return b;
}

// Reads three typed members from the plain form. resource_data comes from the exact form and is
// kept even when it is null; when absent it stays at its default.
Result<EvaluateRequest> readEvaluateRequest(const http::Context& c) {
  VT_TRY(auto body, envelope::decodeJSON(c));
  VT_TRY(auto exact, envelope::decodeExactJSON(c));
  EvaluateRequest r;
  VT_CHECK(envelope::member(body, "project_id", r.ProjectID));
  VT_CHECK(envelope::member(body, "resource_type", r.ResourceType));
  VT_CHECK(envelope::member(body, "resource_id", r.ResourceID));
  if (auto it = exact.find("resource_data"); it != exact.end()) r.ResourceData = JSON::From(*it);
  return r;
}

// Starts from an explicit array so that no records give [] and not null; the record type picks the
// ToJson overload.
Json listJson(const auto& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

}  // namespace

Handler::Handler(db::Database db, std::shared_ptr<PolicyService> policies, std::shared_ptr<SBOMService> sboms,
                 std::shared_ptr<ScannerService> scanner, std::shared_ptr<artifact::RegistryService> registry,
                 envelope::AuditFunc audit)
    : db_(std::move(db)),
      policies_(std::move(policies)),
      sboms_(std::move(sboms)),
      scanner_(std::move(scanner)),
      registry_(std::move(registry)),
      audit_(std::move(audit)) {}

std::shared_ptr<Handler> NewHandler(db::Database db, std::shared_ptr<PolicyService> policies,
                                    std::shared_ptr<SBOMService> sboms, std::shared_ptr<ScannerService> scanner,
                                    std::shared_ptr<artifact::RegistryService> registry, envelope::AuditFunc audit) {
  return std::make_shared<Handler>(std::move(db), std::move(policies), std::move(sboms), std::move(scanner),
                                   std::move(registry), std::move(audit));
}

std::vector<envelope::Route> Handler::Routes() const {
  struct row {
    const char *method, *path, *perm;
    void (Handler::*handle)(http::Context&) const;
  };
  static constexpr row kRoutes[] = {
      {"POST", "/artifacts/:id/sbom", "security:execute", &Handler::handleGenerateSBOM},
      {"GET", "/artifacts/:id/sbom", "security:read", &Handler::handleGetSBOM},
      {"POST", "/artifacts/:id/scan", "security:execute", &Handler::handleScanArtifact},
      {"GET", "/artifacts/:id/vulnerabilities", "security:read", &Handler::handleArtifactVulnerabilities},
      {"GET", "/projects/:id/vulnerabilities", "security:read", &Handler::handleProjectVulnerabilities},
      {"POST", "/projects/:id/security-policies", "security:write", &Handler::handleCreateSecurityPolicy},
      {"GET", "/projects/:id/security-policies", "security:read", &Handler::handleListSecurityPolicies},
      {"GET", "/security-policies/templates", "security:read", &Handler::handleListPolicyTemplates},
      {"POST", "/security-policies/templates/:name/apply", "security:execute", &Handler::handleApplyPolicyTemplate},
      {"GET", "/security-policies/:id", "security:read", &Handler::handleGetSecurityPolicy},
      {"PUT", "/security-policies/:id", "security:write", &Handler::handleUpdateSecurityPolicy},
      {"DELETE", "/security-policies/:id", "security:write", &Handler::handleDeleteSecurityPolicy},
      {"POST", "/security-policies/:id/enable", "security:execute", &Handler::handleEnableSecurityPolicy},
      {"POST", "/security-policies/:id/disable", "security:execute", &Handler::handleDisableSecurityPolicy},
      {"POST", "/security-gate/evaluate", "security:execute", &Handler::handleEvaluateSecurityGate},
      {"GET", "/projects/:id/compliance-report", "security:read", &Handler::handleComplianceReport},
  };
  std::vector<envelope::Route> out;
  // The lambda copies the member pointer out of the row but captures this as a plain pointer, so
  // the Handler must outlive the routes it returns.
  for (const auto& r : kRoutes)
    out.push_back({r.method, r.path, r.perm, [this, h = r.handle](http::Context& c) { (this->*h)(c); }});
  return out;
}

// Does nothing without a callback, so handlers can call it unconditionally. They do so after the
// service has answered, which means that requests refused during parsing or access checks leave no
// audit entry.
void Handler::audit(http::Context& c, const std::string& event, const std::string& ref, const std::string& result,
                    const Json& details) const {
  if (audit_) audit_(c, event, ref, result, details);
}

// The owning project is known only from the record, so the load has to precede the access check.
// The order fixes the answer: a bad id gives 400, a failed registry read gives its own error, and
// only a loaded artifact can lead to 401 or 403.
Result<artifact::Artifact> Handler::accessibleArtifact(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  VT_TRY(auto a, registry_->Get(c, id));
  VT_CHECK(scope::checkProjectAccessible(c, db_, a.ProjectID));
  return a;
}

// Keeps the order of accessibleArtifact, for a policy: parse the id, load the record, then check
// the project that the record names.
Result<SecurityPolicy> Handler::accessiblePolicy(http::Context& c) const {
  VT_TRY(auto id, scope::parseIDParam(c, "id"));
  VT_TRY(auto p, policies_->Get(c, id));
  VT_CHECK(scope::checkProjectAccessible(c, db_, p.ProjectID));
  return p;
}

// ---- artifacts

void Handler::handleGenerateSBOM(http::Context& c) const {
  // A malformed id or body is answered before the artifact is loaded; accessibleArtifact then
  // parses the id again.
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = envelope::decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string format;
  if (auto st = envelope::member(*body, "format", format); !st) return fail(c, st.error());
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto rec = sboms_->GenerateSBOM(c, *a, format);
  if (!rec) return fail(c, rec.error());
  // The audit entry takes the format from the returned record and not from the request, so it
  // shows what the service settled on.
  audit(c, "SECURITY_SBOM_GENERATE", envelope::strconvUint(a->ID), "success",
        Json{{"artifact", a->Name}, {"format", rec->Format}});
  ok(c, ToJson(*rec));
}

void Handler::handleGetSBOM(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto rec = sboms_->GetSBOM(c, a->ID, text::TrimSpace(c.Query("format")));
  if (!rec) return fail(c, rec.error());
  // There are two levels to unwrap: the result tells whether the lookup worked, its value whether
  // a record exists. Only the second case is answered as not found.
  if (!*rec) return fail(c, ierr::NewNotFoundError("制品 SBOM 未生成，请先调用 POST /artifacts/:id/sbom"));
  ok(c, ToJson(**rec));
}

void Handler::handleScanArtifact(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto report = scanner_->ScanArtifact(c, a->ID);
  if (!report) return fail(c, report.error());
  // Success here means that the scanner returned a report; the report's own status goes into the
  // details.
  audit(c, "SECURITY_SCAN_RUN", envelope::strconvUint(a->ID), "success",
        Json{{"report_id", report->ID}, {"status", report->Status}});
  ok(c, ToJson(*report));
}

void Handler::handleArtifactVulnerabilities(http::Context& c) const {
  auto a = accessibleArtifact(c);
  if (!a) return fail(c, a.error());
  auto report = scanner_->GetReport(c, a->ID);
  if (!report) return fail(c, report.error());
  // Tells an artifact that has no report from one whose report has no findings: the first is
  // answered as not found, the second with an empty findings list.
  if (!*report) return fail(c, ierr::NewNotFoundError("制品尚未扫描，请先调用 POST /artifacts/:id/scan"));
  auto findings = scanner_->ListFindings(c, (*report)->ID);
  if (!findings) return fail(c, findings.error());
  ok(c, Json{{"artifact_id", a->ID}, {"report", ToJson(**report)}, {"findings", listJson(*findings)}});
}

// ---- projects

// The artifacts, then the newest report of each and those reports'
// findings, in three statements whatever the number of artifacts.
void Handler::handleProjectVulnerabilities(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto artifacts = registry_->List(c, *project_id, 0, 0);
  if (!artifacts) return fail(c, artifacts.error());
  auto reports = scanner_->LatestReportsOfProject(c, *project_id);
  if (!reports) return fail(c, reports.error());
  // Only reports of listed artifacts are collected, and an artifact without a report adds nothing,
  // so this list can be shorter than the artifacts or empty.
  std::vector<uint64_t> report_ids;
  for (const auto& a : *artifacts)
    if (auto it = reports->find(a.ID); it != reports->end()) report_ids.push_back(it->second.ID);
  auto findings = scanner_->FindingsOfReports(c, report_ids);
  if (!findings) return fail(c, findings.error());

  // The four severities count findings while vulnerable counts artifacts. An artifact with two
  // critical findings and one high adds 2 to critical, 1 to high and 1 to vulnerable.
  int64_t critical = 0, high = 0, medium = 0, low = 0, vulnerable = 0;
  Json entries = Json::array();
  for (const auto& a : *artifacts) {
    Json entry{{"artifact_id", a.ID}, {"name", a.Name}, {"version", a.Version},
               {"scan_status", a.VulnerabilityScanStatus}};
    auto report = reports->find(a.ID);
    // An artifact without a report still gets an entry, with neither report nor findings, and
    // still counts in artifact_count.
    if (report == reports->end()) {
      entries.push_back(std::move(entry));
      continue;
    }
    entry["report"] = ToJson(report->second);
    // The map may lack the report's id or hold an empty list for it. Both leave out the findings
    // member and do not count the artifact as vulnerable.
    if (auto list = findings->find(report->second.ID); list != findings->end() && !list->second.empty()) {
      entry["findings"] = listJson(list->second);
      ++vulnerable;
      for (const auto& f : list->second) {
        if (f.Severity == "critical") {
          ++critical;
        } else if (f.Severity == "high") {
          ++high;
        } else if (f.Severity == "medium") {
          ++medium;
        } else {
          // Whatever is not critical, high or medium lands here, so the four totals add up to the
          // number of findings; a severity such as "unknown" counts as low.
          ++low;
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  ok(c, Json{{"project_id", *project_id},
             {"artifact_count", artifacts->size()},
             {"vulnerable_count", vulnerable},
             {"totals", Json{{"critical", critical}, {"high", high}, {"medium", medium}, {"low", low}}},
             {"artifacts", std::move(entries)}});
}

void Handler::handleCreateSecurityPolicy(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto body = readPolicyBody(c);
  if (!body) return fail(c, body.error());
  if (auto st = scope::checkProjectExists(c, db_, *project_id); !st) return fail(c, st.error());
  SecurityPolicy p;
  p.ProjectID = *project_id;
  p.Name = body->name.value_or("");
  p.Category = body->category.value_or("");
  p.RuleType = body->rule_type.value_or("");
  p.RuleConfig = body->rule_config.value_or(JSON{});
  p.Severity = body->severity.value_or("");
  p.Description = body->description.value_or("");
  p.Environments = body->environments.value_or(JSON{});
  // A new policy is enabled unless the body says false; null counts as not said.
  p.Enabled = body->enabled.value_or(true);
  auto created = policies_->Create(c, p);
  if (!created) return fail(c, created.error());
  audit(c, "SECURITY_POLICY_CREATE", envelope::strconvUint(created->ID), "success",
        Json{{"project_id", *project_id}, {"name", created->Name}, {"rule_type", created->RuleType}});
  okStatus(c, 201, ToJson(*created));
}

void Handler::handleListSecurityPolicies(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto list = policies_->List(c, *project_id);
  if (!list) return fail(c, list.error());
  ok(c, listJson(*list));
}

void Handler::handleComplianceReport(http::Context& c) const {
  auto project_id = scope::parseIDParam(c, "id");
  if (!project_id) return fail(c, project_id.error());
  auto report = policies_->ComplianceReport(c, *project_id);
  if (!report) return fail(c, report.error());
  ok(c, ToJson(*report));
}

// ---- templates

void Handler::handleListPolicyTemplates(http::Context& c) const { ok(c, listJson(ListTemplates())); }

void Handler::handleApplyPolicyTemplate(http::Context& c) const {
  const std::string name(text::TrimSpace(c.Param("name")));
  if (name.empty()) return fail(c, ierr::NewInvalidRequestError("模板名称不能为空"));
  auto project_id = envelope::parseQueryID(c, "project_id");
  if (!project_id) return fail(c, project_id.error());
  // Project 0 stands for no single project, so there is no row to look for.
  if (*project_id != 0) {
    if (auto st = scope::checkProjectExists(c, db_, *project_id); !st) return fail(c, st.error());
  }
  // Project 0 makes a global policy, which every project's gate obeys:
  // only a super principal passes the access check of project 0.
  if (auto st = scope::checkProjectAccessible(c, db_, *project_id); !st) return fail(c, st.error());
  auto p = policies_->ApplyTemplate(c, name, *project_id);
  if (!p) {
    // A failed apply is audited too, with the reason but without a policy id, since the service
    // returned no policy.
    audit(c, "SECURITY_POLICY_APPLY_TEMPLATE", "", "failed",
          Json{{"template", name}, {"project_id", *project_id}, {"reason", ErrorText(p.error())}});
    return fail(c, p.error());
  }
  audit(c, "SECURITY_POLICY_APPLY_TEMPLATE", envelope::strconvUint(p->ID), "success",
        Json{{"template", name}, {"project_id", *project_id}});
  okStatus(c, 201, ToJson(*p));
}

// ---- policies by id

void Handler::handleGetSecurityPolicy(http::Context& c) const {
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  ok(c, ToJson(*p));
}

void Handler::handleUpdateSecurityPolicy(http::Context& c) const {
  auto id = scope::parseIDParam(c, "id");
  if (!id) return fail(c, id.error());
  auto body = readPolicyBody(c);
  if (!body) return fail(c, body.error());
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  // Copied before the merge below changes p, so that Update receives both the policy as it was
  // read and the wanted one.
  const SecurityPolicy read = *p;
  // Only members that the body holds are merged: {"severity": "high"} changes the severity and
  // leaves the other fields as they were read.
  if (body->name) p->Name = *body->name;
  if (body->category) p->Category = *body->category;
  if (body->rule_type) p->RuleType = *body->rule_type;
  if (body->rule_config) p->RuleConfig = *body->rule_config;
  if (body->severity) p->Severity = *body->severity;
  if (body->description) p->Description = *body->description;
  if (body->environments) p->Environments = *body->environments;
  if (body->enabled) p->Enabled = *body->enabled;
  auto saved = policies_->Update(c, read, *p);
  if (!saved) return fail(c, saved.error());
  ok(c, ToJson(*saved));
}

void Handler::handleDeleteSecurityPolicy(http::Context& c) const {
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  if (auto st = policies_->Delete(c, p->ID); !st) return fail(c, st.error());
  // p is a copy in memory, so its id can still be audited and returned after the policy is
  // deleted.
  audit(c, "SECURITY_POLICY_DELETE", envelope::strconvUint(p->ID), "success", Json::object());
  ok(c, Json{{"deleted", p->ID}});
}

// Passes on the wanted state instead of flipping the stored one, so a repeated enable request asks
// for enabled again.
void Handler::setSecurityPolicyEnabled(http::Context& c, bool enabled) const {
  auto p = accessiblePolicy(c);
  if (!p) return fail(c, p.error());
  auto saved = policies_->EnableDisable(c, p->ID, enabled);
  if (!saved) return fail(c, saved.error());
  ok(c, ToJson(*saved));
}

void Handler::handleEnableSecurityPolicy(http::Context& c) const { setSecurityPolicyEnabled(c, true); }
void Handler::handleDisableSecurityPolicy(http::Context& c) const { setSecurityPolicyEnabled(c, false); }

// ---- the gate on demand

void Handler::handleEvaluateSecurityGate(http::Context& c) const {
  auto req = readEvaluateRequest(c);
  if (!req) return fail(c, req.error());
  if (req->ProjectID != 0) {
    if (auto st = scope::checkProjectAccessible(c, db_, req->ProjectID); !st) return fail(c, st.error());
  }
  // A denial comes back in both members: Err is set and Evaluation still carries the decision.
  // Three ways lead on from here: no Err, a denial with its evaluation, and any other error.
  auto gate = policies_->SecurityGate(c, *req);
  auto details = [&](const EvaluateResult& r) {
    return Json{{"project_id", req->ProjectID}, {"resource_type", req->ResourceType}, {"decision", r.Decision}};
  };
  if (!gate.Err) {
    audit(c, "SECURITY_GATE_EVALUATE", req->ResourceID, "success", details(*gate.Evaluation));
    return ok(c, GateResultJson(*gate.Evaluation));
  }
  auto q = ierr::AsQuendel(gate.Err);
  // Evaluation and q may be null, so they are tested before they are read. The decision must be
  // deny and the error must be an authorization one, by code or by status; a deny decision that
  // arrives with some other error goes to fail below.
  if (gate.Evaluation && gate.Evaluation->Decision == kDecisionDeny && q &&
      (q->Code == "AUTHZ_ERROR" || q->Status == 403)) {
    audit(c, "SECURITY_GATE_EVALUATE", req->ResourceID, "denied", details(*gate.Evaluation));
    // The message keeps the code in front of the detail, unlike fail.
    c.JSON(403, Json{{"code", 40301},
                     {"message", q->Error()},
                     {"data", GateResultJson(*gate.Evaluation)},
                     {"request_id", envelope::requestIDFromContext(c)}});
    return;
  }
  // Errors that are not a denial leave no audit entry, and the evaluation, if there is one, is not
  // sent.
  fail(c, gate.Err);
}

}  // namespace vantri::dorvane::security
