/*
 * Stores security policies and judges resources against them. Evaluate is the centre: it decodes
 * the resource data, loads the enabled policies, runs each one that fits the environment through
 * evaluateRule, derives deny, warn or allow, and stores the decision as a row. SecurityGate turns
 * that result into a pass or a refusal, and ComplianceReport later counts the same rows next to
 * the scan results. Create, Update and ApplyTemplate supply the policies; project id 0 marks a
 * global policy, which applies to each project besides its own. Failures leave as coded errors
 * that carry an HTTP status.
 */
#include "products/dorvane/security/policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::security {

namespace {

using access::Coded;

// The reason stored with an evaluation that found no violation, also when no policy was enabled or
// none fitted the environment.
constexpr const char* kAllPassed = "全部启用策略通过";

Error invalid(std::string detail) { return Coded("INVALID_REQUEST", 400, std::move(detail)); }
// The prefix says which operation failed, and the text of the underlying error follows it.
Error internal(std::string_view prefix, const Error& err) {
  return Coded("INTERNAL_SERVER_ERROR", 500, std::string(prefix) + ErrorText(err));
}
// Shared by Create and ApplyTemplate, so that a name already taken in a project gives the same
// answer from both.
Error policyConflict(uint64_t project_id, const std::string& name) {
  return Coded("POLICY_CONFLICT", 409, fmt::format("项目 {} 下策略 {} 已存在", project_id, text::Quote(name)));
}

// An exact comparison in which case and blanks count.
bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---- resource data

struct resourceData {
  // A member that the request leaves out or sends as null stays empty, and the rules read empty as
  // not supplied. The config is the exception: a null there is kept as text.
  std::vector<std::string> tags;
  std::string sha256, digest, signer_id, environment;
  // The raw JSON text of "config"; empty when absent.
  std::string config;
  // One entry for each element of "vulns", in order, empty for an element without a severity.
  std::vector<std::string> vuln_severities;
};

// An absent or null member leaves `out` as it was. A member of another type is an error, so a
// mistyped value such as a number for "digest" refuses the request and does not pass as absent.
Status readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(fmt::format("\"{}\" must be a text", key)));
  out = it->get<std::string>();
  return {};
}

// No data at all is valid and gives a struct with empty fields. Members not named here are
// ignored, while a known member of the wrong type fails the whole decoding, which Evaluate reports
// as an invalid request.
Result<resourceData> decodeResourceData(const JSON& raw) {
  resourceData d;
  if (raw.Empty()) return d;
  const Json v = raw.Value();
  if (!v.is_object()) return Fail(NewError("resource data must be a JSON object"));
  if (auto it = v.find("tags"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("\"tags\" must be a list of texts"));
    for (const auto& t : *it) {
      if (!t.is_string()) return Fail(NewError("\"tags\" must be a list of texts"));
      d.tags.push_back(t.get<std::string>());
    }
  }
  VT_CHECK(readText(v, "sha256", d.sha256));
  VT_CHECK(readText(v, "digest", d.digest));
  VT_CHECK(readText(v, "signer_id", d.signer_id));
  VT_CHECK(readText(v, "environment", d.environment));
  // Written back to text because the rules search it as text. A present null becomes the text
  // "null": not empty, but without limits or a pattern for secrets.
  if (auto it = v.find("config"); it != v.end()) d.config = json::Write(*it);
  if (auto it = v.find("vulns"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("\"vulns\" must be a list of objects"));
    for (const auto& e : *it) {
      // A null element keeps its place with a blank severity, which matches no rule. Any other
      // element that is not an object is an error.
      if (e.is_null()) {
        d.vuln_severities.emplace_back();
        continue;
      }
      if (!e.is_object()) return Fail(NewError("\"vulns\" must be a list of objects"));
      std::string sev;
      VT_CHECK(readText(e, "severity", sev));
      d.vuln_severities.push_back(std::move(sev));
    }
  }
  return d;
}

// The config as lower-case text: a JSON string's content, any other value
// its JSON text, nothing for none.
std::string configText(const std::string& config) {
  if (config.empty()) return "";
  auto v = json::Parse(config);
  // A config sent as a JSON string is unwrapped first, so that its quotes and escapes take no part
  // in the search.
  if (v && v->is_string()) return text::ToLower(v->get<std::string>());
  return text::ToLower(config);
}

// Looks for a key spelled exactly "limits" at any depth of nested objects. Lists are not entered.
// The argument has to be an object, which the caller checks first.
bool findLimits(const Json& obj) {
  for (const auto& [key, value] : obj.items()) {
    if (key == "limits") return true;
    if (value.is_object() && findLimits(value)) return true;
  }
  return false;
}

bool configHasResourceLimits(const std::string& config) {
  if (config.empty()) return false;
  const std::string t = configText(config);
  // Both words anywhere in the lower-cased text are enough, so {"Resources":{"Limits":{}}} passes
  // here, and so does a config sent as one long string of YAML.
  if (t.find("resources") != std::string::npos && t.find("limits") != std::string::npos) return true;
  // Reached when one of the two words is absent. {"app":{"limits":{}}} has no "resources", but
  // findLimits goes into "app" and finds the key, so the answer is true.
  auto v = json::Parse(config);
  return v && v->is_object() && findLimits(*v);
}

// The config is lower-cased before the search, so the patterns have to be lower case as well.
// "DB_PASSWORD=abc" becomes "db_password=abc", which contains "password=".
bool configHasPlaintext(const std::string& config) {
  const std::string t = configText(config);
  for (const auto& p : plaintextSecretPatterns())
    if (t.find(p) != std::string::npos) return true;
  return false;
}

// The text member `key` of the rule configuration; empty when there is none.
std::string ruleConfigString(const JSON& rule_config, const char* key) {
  // A configuration of the wrong shape gives an empty text and no error. The custom rule takes
  // that as having no pattern and reports no violation.
  if (rule_config.Empty()) return "";
  const Json v = rule_config.Value();
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// A policy without environments, or with a list that does not read as
// texts, applies everywhere; a blank environment matches every policy.
bool envMatches(const JSON& environments, const std::string& environment) {
  if (environments.Empty() || text::TrimSpace(environment).empty()) return true;
  const Json v = environments.Value();
  if (!v.is_array() || v.empty()) return true;
  // The whole list is checked before any comparison, so that the result does not depend on where
  // an odd element stands: ["prod", 1] applies to "staging" too.
  for (const auto& e : v)
    if (!e.is_string()) return true;
  // The comparison is exact, so a policy for "prod" does not apply to "Prod".
  for (const auto& e : v)
    if (e.get<std::string>() == environment) return true;
  return false;
}

// The reason is filled only together with violated; the default value means the rule is met.
struct ruleResult {
  bool violated = false;
  std::string reason;
};

// Judges one policy from the decoded data alone, without touching the database. A rule that is
// met, and a rule type without a branch here, both end at the empty result. A new type therefore
// needs a branch here as well as an entry in validRuleTypes().
ruleResult evaluateRule(const SecurityPolicy& p, const resourceData& d) {
  const std::string& rule = p.RuleType;
  if (rule == "deny_latest_tag") {
    if (contains(d.tags, "latest")) return {true, "制品使用 latest 标签（不可变版本溯源缺失）"};
  } else if (rule == "require_signature") {
    // The sha256 stands in for an absent digest: a request with sha256 "ab" and signer_id "s"
    // meets the rule. The rule asks only that both values are filled in.
    const std::string& digest = d.digest.empty() ? d.sha256 : d.digest;
    if (digest.empty() || text::TrimSpace(d.signer_id).empty())
      return {true, "制品缺少签名信息（digest/signer_id 未全部提供）"};
  } else if (rule == "critical_vuln") {
    if (contains(d.vuln_severities, "critical")) return {true, "制品存在 critical 级漏洞"};
  } else if (rule == "no_plaintext_secret") {
    if (configHasPlaintext(d.config)) return {true, "部署配置包含明文密钥模式（password=/secret=/api_key=）"};
  } else if (rule == "require_resource_limits") {
    if (!configHasResourceLimits(d.config)) return {true, "部署配置未声明 resources.limits"};
  } else if (rule == "custom") {
    const std::string pattern = ruleConfigString(p.RuleConfig, "pattern");
    // The pattern is a plain piece of text, not a regular expression, and case is ignored on both
    // sides. The empty check is needed because a search for an empty text succeeds at position 0,
    // which would make the policy reject every config.
    if (!pattern.empty() && configText(d.config).find(text::ToLower(pattern)) != std::string::npos)
      return {true, fmt::format("配置命中自定义规则模式 {}", text::Quote(pattern))};
  }
  return {};
}

// Texts cut to their column's size, so that a long declaration name or
// pattern never fails the row on a server that enforces the size.
std::string cut(std::string_view s, size_t chars) { return std::string(text::FirstCodePoints(s, chars)); }

// Stores one row per evaluation, whatever the decision. The row has room for one policy name and
// reason, so a single violation has to stand for the rest.
Status persistEvaluation(const ctx::Context& c, const db::Database& db, const EvaluateResult& r) {
  PolicyEvaluation row;
  row.ProjectID = r.ProjectID;
  row.ResourceType = cut(r.ResourceType, 32);
  row.ResourceID = cut(r.ResourceID, 128);
  row.Decision = r.Decision;
  row.EvaluatedAt = r.EvaluatedAt;
  const Violation* named = nullptr;
  // A denial has to name a violation that caused it. With "limits" (warn) listed before "sig"
  // (deny), the row names "sig". A warn decision has no deny violation, so the first in the list
  // serves.
  if (r.Decision == kDecisionDeny) {
    for (const auto& v : r.Violations)
      if (v.Severity == kDecisionDeny) {
        named = &v;
        break;
      }
  } else if (!r.Violations.empty()) {
    named = &r.Violations.front();
  }
  if (named) {
    row.PolicyName = cut(named->PolicyName, 128);
    row.Reason = cut(named->Reason, 512);
  } else {
    row.Reason = kAllPassed;
  }
  return db::Insert(c, db, row);
}

Json violationJson(const Violation& v) {
  return Json{{"policy_name", v.PolicyName}, {"rule_type", v.RuleType}, {"severity", v.Severity}, {"reason", v.Reason}};
}

// Null for an empty list is part of the answer's format; clients of the gate see null and not [].
Json violationsJson(const std::vector<Violation>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& v : list) out.push_back(violationJson(v));
  return out;
}

Result<int64_t> countRows(const ctx::Context& c, const db::Database& db, std::string_view prefix,
                          const std::string& sql, const db::Args& args) {
  // A COUNT(*) query gives exactly one row, so the first column can be read without a check for an
  // empty result.
  auto row = db.QueryRow(c, sql, args);
  if (!row) return Fail(internal(prefix, row.error()));
  auto n = db::ToInt((*row)[0]);
  if (!n) return Fail(internal(prefix, n.error()));
  return *n;
}

}  // namespace

// Built once on first use and returned by reference, like the two lists below, so callers share
// one copy.
const std::vector<std::string>& validCategories() {
  static const std::vector<std::string> v{"image", "config", "compliance", "deploy"};
  return v;
}

const std::vector<std::string>& validRuleTypes() {
  static const std::vector<std::string> v{"deny_latest_tag",     "require_signature",       "critical_vuln",
                                          "no_plaintext_secret", "require_resource_limits", "custom"};
  return v;
}

// Has to stay in lower case, because configHasPlaintext searches lower-cased text. The list also
// feeds the default configuration of a template, but the reason in evaluateRule and that
// template's description spell the patterns out and need the same change.
const std::vector<std::string>& plaintextSecretPatterns() {
  static const std::vector<std::string> v{"password=", "secret=", "api_key="};
  return v;
}

Json ToJson(const PolicyTemplate& t) {
  return Json{{"name", t.Name},
              {"category", t.Category},
              {"rule_type", t.RuleType},
              {"severity", t.Severity},
              {"description", t.Description},
              {"default_config", t.DefaultConfig}};
}

// Built anew on each call, so that a caller may move entries out of it. The name is the key by
// which ApplyTemplate finds a template and an already applied policy, so renaming one makes a
// later apply create a second policy beside the old one. ApplyTemplate inserts these values
// without the checks of Create, so category, rule type and severity have to be valid ones here.
std::vector<PolicyTemplate> ListTemplates() {
  Json patterns = Json::array();
  for (const auto& p : plaintextSecretPatterns()) patterns.push_back(p);
  return {
      {"禁止生产 latest 标签", "image", "deny_latest_tag", "deny", "制品/镜像不得使用 latest 等可变标签，强制不可变版本溯源",
       Json{{"tag", "latest"}, {"message", "制品使用了 latest 标签，禁止部署"}}},
      {"部署必须签名", "deploy", "require_signature", "warn", "部署的 bundle/制品必须携带签名（digest 与 signer_id 均非空）",
       Json{{"require_all_environments", true}}},
      {"Critical 漏洞拒绝", "compliance", "critical_vuln", "deny", "制品存在 critical 级漏洞时拒绝部署",
       Json{{"threshold", "critical"}}},
      {"禁止明文密钥", "config", "no_plaintext_secret", "deny", "部署配置不得包含 password=/secret=/api_key= 明文密钥",
       Json{{"patterns", patterns}}},
      {"部署必须设置资源限制", "deploy", "require_resource_limits", "warn", "部署配置必须声明 resources.limits（CPU/内存上限）",
       Json{{"cpu", true}, {"memory", true}}},
  };
}

// Leaves out the project and the resource, which the caller sent itself.
Json GateResultJson(const EvaluateResult& r) {
  return Json{{"decision", r.Decision},
              {"policy_count", r.PolicyCount},
              {"violations", violationsJson(r.Violations)},
              {"evaluated_at", text::FormatRFC3339(r.EvaluatedAt)}};
}

Json ToJson(const ComplianceReportResult& r) {
  return Json{{"project_id", r.ProjectID},
              {"total_policies", r.TotalPolicies},
              {"enabled_policies", r.EnabledPolicies},
              {"evaluations_30d", r.Evaluations30d},
              {"allow_count", r.AllowCount},
              {"denied_count", r.DeniedCount},
              {"warn_count", r.WarnCount},
              {"scanned_artifacts", r.ScannedArtifacts},
              {"vulnerable_artifacts", r.VulnerableArtifacts},
              {"vuln_count", r.VulnCount}};
}

// Replaces an empty clock, so that the service can call now_ without a check. A clock passed in
// sets both the time of an evaluation and the start of the report's window.
Clock OrSystemClock(Clock now) {
  if (now) return now;
  return [] { return db::detail::NowForWrite(); };
}

PolicyService::PolicyService(db::Database db, Clock now)
    : db_(std::move(db)), now_(OrSystemClock(std::move(now))) {}

std::shared_ptr<PolicyService> NewPolicyService(db::Database db, Clock now) {
  return std::make_shared<PolicyService>(std::move(db), std::move(now));
}

// Takes a copy, normalises and checks it, and returns it as stored with its new id. The checks
// come before the insert, so a refused policy leaves no row.
Result<SecurityPolicy> PolicyService::Create(const ctx::Context& c, SecurityPolicy p) const {
  p.Name = std::string(text::TrimSpace(p.Name));
  if (p.Name.empty()) return Fail(invalid("策略名称不能为空"));
  if (!contains(validCategories(), p.Category))
    return Fail(invalid(fmt::format("非法策略分类 {}", text::Quote(p.Category))));
  if (!contains(validRuleTypes(), p.RuleType))
    return Fail(invalid(fmt::format("非法规则类型 {}", text::Quote(p.RuleType))));
  // The default has to be set before the check below, which would refuse an empty severity.
  if (p.Severity.empty()) p.Severity = kDecisionWarn;
  if (p.Severity != kDecisionDeny && p.Severity != kDecisionWarn)
    return Fail(invalid(fmt::format("非法策略严重级 {}（deny/warn）", text::Quote(p.Severity))));
  // Stores an empty object in place of no configuration.
  if (p.RuleConfig.Empty()) p.RuleConfig = JSON::From(Json::object());
  // Clears whatever id the caller sent, so that the row gets a fresh one.
  p.ID = 0;
  // There is no lookup beforehand. The unique key decides, so of two simultaneous creations with
  // one name the later one fails and gets the conflict answer.
  if (auto st = db::Insert(c, db_, p); !st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(policyConflict(p.ProjectID, p.Name));
    return Fail(internal("创建安全策略失败: ", st.error()));
  }
  return p;
}

// Writes the columns of p changed from `read`; a policy deleted since it was
// read stays deleted (NOT_FOUND) instead of being inserted again.
Status PolicyService::saveChanged(const ctx::Context& c, const SecurityPolicy& read, SecurityPolicy& p) const {
  // The result has two layers: an error means the statement failed, and false means no row with
  // this id is left.
  auto found = store::UpdateChanged(c, db_, read, p);
  if (!found) return Fail(internal("更新安全策略失败: ", found.error()));
  if (!*found) return Fail(Coded("NOT_FOUND", 404, fmt::format("security policy {} not found", p.ID)));
  return {};
}

Result<SecurityPolicy> PolicyService::Get(const ctx::Context& c, uint64_t id) const {
  auto found = db::First<SecurityPolicy>(c, db_, "id = ?", {id});
  // An error and an absent row are told apart here: the first gives 500, the second 404.
  if (!found) return Fail(internal("查询安全策略失败: ", found.error()));
  if (!*found) return Fail(Coded("NOT_FOUND", 404, fmt::format("security policy {} not found", id)));
  return std::move(**found);
}

Result<std::vector<SecurityPolicy>> PolicyService::List(const ctx::Context& c, uint64_t project_id) const {
  // Project 0 asks for the global policies alone. Otherwise the sort by project_id puts the global
  // ones first, since 0 is the lowest id, followed by the project's own in order of creation.
  auto rows = project_id == 0
                  ? db::Find<SecurityPolicy>(c, db_, "project_id = 0", {}, {.order_by = "id ASC"})
                  : db::Find<SecurityPolicy>(c, db_, "project_id = ? OR project_id = 0", {project_id},
                                             {.order_by = "project_id ASC, id ASC"});
  if (!rows) return Fail(internal("查询安全策略失败: ", rows.error()));
  return std::move(*rows);
}

// `read` is the row as it was loaded and `p` the row as wanted. Only the columns that differ are
// written, so a change made meanwhile to another column survives.
Result<SecurityPolicy> PolicyService::Update(const ctx::Context& c, const SecurityPolicy& read,
                                             SecurityPolicy p) const {
  if (p.ID == 0) return Fail(invalid("策略 id 不能为空"));
  // An empty category is let through, while the rule type below has to be a known one.
  if (!p.Category.empty() && !contains(validCategories(), p.Category))
    return Fail(invalid(fmt::format("非法策略分类 {}", text::Quote(p.Category))));
  if (!contains(validRuleTypes(), p.RuleType))
    return Fail(invalid(fmt::format("非法规则类型 {}", text::Quote(p.RuleType))));
  VT_CHECK(saveChanged(c, read, p));
  return p;
}

Status PolicyService::Delete(const ctx::Context& c, uint64_t id) const {
  // Reads the policy first so that an unknown id answers 404; the deletion below treats only a
  // failed statement as an error.
  VT_CHECK(Get(c, id));
  if (auto n = db::Delete<SecurityPolicy>(c, db_, "id = ?", {id}); !n)
    return Fail(internal("删除安全策略失败: ", n.error()));
  return {};
}

Result<SecurityPolicy> PolicyService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) const {
  // The flag alone, set whatever it was read as.
  auto n = db::UpdateColumns(c, db_, db::TableOf<SecurityPolicy>().Name(), id, {{"enabled", enabled}});
  if (!n) return Fail(internal("更新安全策略失败: ", n.error()));
  if (*n == 0) return Fail(Coded("NOT_FOUND", 404, fmt::format("security policy {} not found", id)));
  // Reads the row back, because the update touched one column and the caller gets the whole
  // policy.
  return Get(c, id);
}

// Can be repeated: the first call creates the policy, and later calls with the same template and
// project return it.
Result<SecurityPolicy> PolicyService::ApplyTemplate(const ctx::Context& c, std::string_view name,
                                                    uint64_t project_id) const {
  const std::string trimmed(text::TrimSpace(name));
  std::optional<PolicyTemplate> tpl;
  // The entry is moved out of the temporary list, which ends with the loop. The names are
  // distinct, so at most one matches.
  for (auto& t : ListTemplates())
    if (t.Name == trimmed) tpl = std::move(t);
  if (!tpl) return Fail(Coded("POLICY_TEMPLATE_NOT_FOUND", 404, fmt::format("策略模板 {} 不存在", text::Quote(name))));
  auto existing = db::First<SecurityPolicy>(c, db_, "project_id = ? AND name = ?", {project_id, tpl->Name});
  if (!existing) return Fail(internal("查询安全策略失败: ", existing.error()));
  // Returned as it stands, without comparing it with the template, so an edited or disabled policy
  // stays that way.
  if (*existing) return std::move(**existing);
  SecurityPolicy p;
  p.ProjectID = project_id;
  p.Name = tpl->Name;
  p.Category = tpl->Category;
  p.RuleType = tpl->RuleType;
  p.Severity = tpl->Severity;
  p.Description = tpl->Description;
  VT_TRY(p.RuleConfig, JSON::Parse(json::WriteSorted(tpl->DefaultConfig)));
  p.Enabled = true;
  // Another request may insert the same policy between the lookup and this insert. The unique key
  // then refuses this one, and the caller gets a conflict and not the other request's row.
  if (auto st = db::Insert(c, db_, p); !st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(policyConflict(project_id, p.Name));
    return Fail(internal("创建安全策略失败: ", st.error()));
  }
  return p;
}

Result<std::vector<SecurityPolicy>> PolicyService::enabledPolicies(const ctx::Context& c,
                                                                   uint64_t project_id) const {
  // Sorted by id alone, unlike List, so global and project policies mix in order of creation. This
  // order carries over to the violations, the refusal message and the violation named in the
  // stored row.
  auto rows = project_id == 0
                  ? db::Find<SecurityPolicy>(c, db_, "enabled = ? AND project_id = 0", {true}, {.order_by = "id ASC"})
                  : db::Find<SecurityPolicy>(c, db_, "enabled = ? AND (project_id = ? OR project_id = 0)",
                                             {true, project_id}, {.order_by = "id ASC"});
  if (!rows) return Fail(internal("查询启用策略失败: ", rows.error()));
  return std::move(*rows);
}

Result<EvaluateResult> PolicyService::Evaluate(const ctx::Context& c, const EvaluateRequest& req) const {
  // Decoded before anything is loaded, so malformed data is refused without a query and without a
  // stored evaluation.
  auto data = decodeResourceData(req.ResourceData);
  if (!data) return Fail(invalid("解析资源数据失败: " + ErrorText(data.error())));
  VT_TRY(auto policies, enabledPolicies(c, req.ProjectID));
  EvaluateResult r;
  r.ProjectID = req.ProjectID;
  r.ResourceType = req.ResourceType;
  r.ResourceID = req.ResourceID;
  r.EvaluatedAt = now_();
  // Counts the enabled policies before the environment is looked at. With three enabled and one of
  // them limited to "prod", an evaluation for "staging" still reports 3.
  r.PolicyCount = static_cast<int64_t>(policies.size());
  bool denied = false;
  // Does not stop at the first denial, so that the caller learns of each violation at once.
  for (const auto& p : policies) {
    if (!envMatches(p.Environments, data->environment)) continue;
    auto [violated, reason] = evaluateRule(p, *data);
    if (!violated) continue;
    r.Violations.push_back({p.Name, p.RuleType, p.Severity, std::move(reason)});
    if (p.Severity == kDecisionDeny) denied = true;
  }
  // One deny violation outweighs any number of warnings: "limits" (warn) with "sig" (deny) gives
  // deny, "limits" alone gives warn, and no violation gives allow.
  r.Decision = denied ? kDecisionDeny : !r.Violations.empty() ? kDecisionWarn : kDecisionAllow;
  // When the row cannot be stored the whole evaluation fails, so a decision is not handed out
  // without its record.
  VT_CHECK(persistEvaluation(c, db_, r));
  return r;
}

// Has three kinds of outcome. A failed evaluation sets only Err, allow and warn set only
// Evaluation, and a denial sets both, so that the caller can refuse and still show the details.
GateOutcome PolicyService::SecurityGate(const ctx::Context& c, const EvaluateRequest& req) const {
  auto r = Evaluate(c, req);
  if (!r) return {.Err = r.error()};
  GateOutcome out{.Evaluation = std::move(*r)};
  if (out.Evaluation->Decision != kDecisionDeny) return out;
  // Takes in the warnings as well as the denials, for example "limits: ...; sig: ...".
  std::vector<std::string> lines;
  for (const auto& v : out.Evaluation->Violations) lines.push_back(v.PolicyName + ": " + v.Reason);
  out.Err = Coded("AUTHZ_ERROR", 403, "部署被安全策略拒绝: " + text::Join(lines, "; "));
  return out;
}

// Gathers the numbers with one count each and ends at the first that fails. No transaction is
// opened here, so rows written meanwhile may show in a later count and not in an earlier one.
Result<ComplianceReportResult> PolicyService::ComplianceReport(const ctx::Context& c, uint64_t project_id) const {
  ComplianceReportResult r;
  r.ProjectID = project_id;
  VT_TRY(r.TotalPolicies,
         countRows(c, db_, "统计策略数失败: ",
                   "SELECT COUNT(*) FROM security_policies WHERE project_id = ? OR project_id = 0", {project_id}));
  VT_TRY(r.EnabledPolicies,
         countRows(c, db_, "统计启用策略数失败: ",
                   "SELECT COUNT(*) FROM security_policies WHERE (project_id = ? OR project_id = 0) AND enabled = ?",
                   {project_id, true}));
  // 720 hours are 30 days of 24 hours. The start is taken once, so that the total and the three
  // decision counts use the same window.
  const Time start = now_() - std::chrono::hours(720);
  const std::string evaluations =
      "SELECT COUNT(*) FROM policy_evaluation_results WHERE project_id = ? AND evaluated_at >= ?";
  VT_TRY(r.Evaluations30d, countRows(c, db_, "统计评估数失败: ", evaluations, {project_id, start}));
  // Each decision is paired with the address of the field it fills. Evaluate stores no other
  // decision, so the three add up to the total as long as no row arrives between the counts.
  for (auto [decision, out] : {std::pair{kDecisionAllow, &r.AllowCount}, std::pair{kDecisionDeny, &r.DeniedCount},
                               std::pair{kDecisionWarn, &r.WarnCount}}) {
    VT_TRY(*out, countRows(c, db_, "统计决策分布失败: ", evaluations + " AND decision = ?",
                           {project_id, start, std::string(decision)}));
  }
  // Counts each status except "unscanned", so the vulnerable artifacts counted next are part of
  // this number.
  VT_TRY(r.ScannedArtifacts,
         countRows(c, db_, "统计扫描制品数失败: ",
                   "SELECT COUNT(*) FROM artifacts WHERE project_id = ? AND vulnerability_scan_status != ?",
                   {project_id, std::string("unscanned")}));
  VT_TRY(r.VulnerableArtifacts,
         countRows(c, db_, "统计漏洞制品数失败: ",
                   "SELECT COUNT(*) FROM artifacts WHERE project_id = ? AND vulnerability_scan_status = ?",
                   {project_id, std::string("vulnerable")}));
  // Goes from finding to report to artifact. The condition on a.project_id also drops findings
  // whose report or artifact no longer exists, because a null there equals no project. Findings
  // count for each report of an artifact, whatever its scan status says.
  VT_TRY(r.VulnCount, countRows(c, db_, "统计漏洞条目数失败: ",
                                "SELECT COUNT(*) FROM vulnerability_findings f "
                                "LEFT JOIN vulnerability_reports r ON r.id = f.report_id "
                                "LEFT JOIN artifacts a ON a.id = r.artifact_id WHERE a.project_id = ?",
                                {project_id}));
  return r;
}

}  // namespace vantri::dorvane::security
