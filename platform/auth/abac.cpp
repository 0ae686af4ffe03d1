// Attribute-based allow and deny policies of the security service.
#include <algorithm>
#include <map>

#include "platform/auth/security_service.h"
#include "platform/db/db.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::auth {

namespace {

using Attributes = std::map<std::string, std::string>;

bool Blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

// Strips any of the given characters from both ends and leaves those inside alone. The result is a
// view into s, so it is valid only as long as the text behind s.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A blank or "*" policy value matches everything, and spaces around it don't matter for that test.
// Any other value is compared untrimmed, so "doc " does not match "doc".
bool abacResourceMatches(std::string_view policy_value, std::string_view actual) {
  std::string_view p = text::TrimUnicodeSpace(policy_value);
  return p.empty() || p == "*" || policy_value == actual;
}

// Tells whether the user's attribute satisfies the policy value. A user without the attribute
// never matches, whatever the policy's effect. The "in:" prefix is case-sensitive and turns the
// rest into a list; without it the trimmed value must equal the attribute exactly.
bool abacValueMatches(const Attributes& attrs, const std::string& name, std::string_view policy_value) {
  auto it = attrs.find(name);
  if (it == attrs.end()) return false;
  std::string_view v = text::TrimUnicodeSpace(policy_value);
  if (v.starts_with("in:")) {
    // For "in:[a, b]" this leaves "a, b", which splits into "a" and " b".
    std::string_view list = TrimChars(v.substr(3), "[]");
    for (const auto& piece : text::Split(list, ",")) {
      // Spaces go before quotes, since a quote behind a space would not be at the end of the piece
      // and would stay.
      if (TrimChars(text::TrimUnicodeSpace(piece), "'\"") == it->second) return true;
    }
    return false;
  }
  return it->second == v;
}

// Gives a JSON value the text form that policy values are compared with: true becomes "true", 3
// becomes "3", 1e21 becomes "1000000000000000000000", and an array such as [1,2] is written back
// as JSON.
std::string abacScalarToString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return text::FormatFloatPlain(v.get<double>());
  return json::Write(v);
}

// Wraps a repository failure as an internal error that keeps its cause.
Error Store(std::string detail, Error cause) {
  return ierr::New(ierr::ErrInternalServer, std::move(detail), std::move(cause));
}

// Reports the first broken rule only. ResourceID is not checked, because a blank one is legal and
// means any resource id.
Status validateABACPolicy(const model::ABACPolicy& p) {
  auto invalid = [](const char* detail) { return Fail(ierr::New(ierr::ErrValidation, detail)); };
  if (Blank(p.PolicyName)) return invalid("ABAC 策略名称不能为空");
  if (Blank(p.Resource)) return invalid("ABAC 策略资源类型（resource）不能为空");
  if (Blank(p.UserAttribute)) return invalid("ABAC 策略用户属性（user_attribute）不能为空");
  if (Blank(p.UserValue)) return invalid("ABAC 策略用户属性值（user_value）不能为空");
  // The spelling must be exact: EvaluateABAC compares with "deny" literally, so a stored "Deny"
  // would not deny.
  if (p.Effect != "allow" && p.Effect != "deny") return invalid("ABAC 策略 effect 仅支持 allow 或 deny");
  return {};
}

// Administration fails without a repository, whereas EvaluateABAC allows the request in that case.
Error NoStore() { return ierr::New(ierr::ErrSecurityService, "ABAC 策略仓库未配置"); }
Error MissingID() { return ierr::New(ierr::ErrInvalidRequest, "缺少 ABAC 策略 ID"); }

}  // namespace

// Requires both the read permission on the resource and the consent of the ABAC policies. For
// "report" the permission asked for is "resource:report:read". Policies can therefore narrow
// access, but an allow policy cannot replace a missing permission.
Result<bool> securityService::AuthorizeResource(const ctx::Context& ctx, const std::string& user_id,
                                                const std::string& resource, const std::string& resource_id) {
  if (Blank(resource)) return Fail(ierr::New(ierr::ErrInvalidRequest, "resource 不能为空"));
  VT_TRY(bool allowed, AuthorizeUser(ctx, user_id, "", "resource:" + resource + ":read"));
  if (!allowed) return false;
  return EvaluateABAC(ctx, user_id, resource, resource_id);
}

// Decides by the matching policies of the highest priority: one deny among them refuses, otherwise
// the request is allowed. With no matching policy the answer is also true, so policies are
// exceptions to a default of allow.
Result<bool> securityService::EvaluateABAC(const ctx::Context& ctx, const std::string& user_id,
                                           const std::string& resource, const std::string& resource_id) {
  if (!abacPolicyRepo) {
    logger.Warn("ABAC 策略仓库未配置，默认放行",
                {{"user_id", user_id}, {"resource", resource}, {"resource_id", resource_id}});
    return true;
  }
  if (Blank(user_id)) return Fail(ierr::New(ierr::ErrInvalidRequest, "user_id 不能为空"));

  // The user's attributes: the stored JSON object, and the role names
  // unless the object names a "role" itself.
  Attributes attrs;
  if (userRepo) {
    auto user = userRepo->GetByID(ctx, user_id);
    // A failed read is an error, but a user who is not found only contributes no stored
    // attributes.
    if (!user) return Fail(Store("查询用户属性失败", user.error()));
    if (*user && (*user)->Attributes && !Blank(*(*user)->Attributes)) {
      auto parsed = json::Parse(*(*user)->Attributes);
      // A JSON null counts as having no attributes and is not logged. Other non-objects are logged
      // and ignored, and evaluation goes on.
      if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        logger.Warn("解析用户属性 JSON 失败，忽略",
                    {{"user_id", user_id},
                     {"error", parsed ? std::string("attributes are not a JSON object") : ErrorText(parsed.error())}});
      } else if (parsed->is_object()) {
        for (const auto& [k, v] : parsed->items()) attrs[k] = abacScalarToString(v);
      }
    }
  }
  if (!attrs.contains("role")) {
    // Runs only when the JSON gave no "role", so a stored role replaces the assigned ones. A user
    // with no roles gets no "role" attribute, and policies on it don't match.
    VT_TRY(auto roles, getUserRoles(ctx, user_id));
    if (!roles.empty()) {
      std::vector<std::string> names;
      for (const auto& r : roles) names.push_back(r.RoleName);
      attrs["role"] = text::Join(names, ",");
    }
  }

  auto policies = abacPolicyRepo->List(ctx, 0, 0);
  if (!policies) return Fail(Store("查询 ABAC 策略失败", policies.error()));
  // Holds pointers into *policies, which must stay alive and unchanged until the decision is made.
  std::vector<const model::ABACPolicy*> matching;
  for (const auto& p : *policies) {
    if (p.IsEnabled && abacResourceMatches(p.Resource, resource) && abacResourceMatches(p.ResourceID, resource_id) &&
        abacValueMatches(attrs, p.UserAttribute, p.UserValue)) {
      matching.push_back(&p);
    }
  }
  if (matching.empty()) return true;
  std::stable_sort(matching.begin(), matching.end(),
                   [](const auto* a, const auto* b) { return a->Priority > b->Priority; });
  int64_t top = matching.front()->Priority;
  for (const auto* p : matching) {
    // The descending sort makes this the end of the top group. With deny at 5 and allow at 10, the
    // loop stops before the deny and the answer is true; another deny at 10 would make it false.
    if (p->Priority != top) break;
    if (p->Effect == "deny") return false;
  }
  return true;
}

Result<std::vector<model::ABACPolicy>> securityService::ListABACPolicies(const ctx::Context& ctx, int limit,
                                                                         int offset) {
  if (!abacPolicyRepo) return Fail(NoStore());
  return abacPolicyRepo->List(ctx, limit, offset);
}

Result<model::ABACPolicy> securityService::CreateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) {
  if (!abacPolicyRepo) return Fail(NoStore());
  VT_CHECK(validateABACPolicy(policy));
  // Create takes a mutable reference, so it works on a copy, and the caller gets back whatever the
  // repository filled in, such as the ID.
  model::ABACPolicy stored = policy;
  auto st = abacPolicyRepo->Create(ctx, stored);
  if (!st) return Fail(Store("创建 ABAC 策略失败", st.error()));
  return stored;
}

Status securityService::UpdateABACPolicy(const ctx::Context& ctx, const model::ABACPolicy& policy) {
  if (!abacPolicyRepo) return Fail(NoStore());
  if (policy.ID == 0) return Fail(MissingID());
  auto existing = abacPolicyRepo->GetByID(ctx, Key{policy.ID});
  if (!existing) return Fail(Store("查询 ABAC 策略失败", existing.error()));
  if (!*existing) return Fail(ierr::New(ierr::ErrNotFound, "ABAC 策略不存在"));
  // Validation follows the lookup, so an unknown id is reported as not found even when the fields
  // are invalid too.
  VT_CHECK(validateABACPolicy(policy));
  model::ABACPolicy updated = policy;
  updated.CreatedAt = (*existing)->CreatedAt;
  // Every field but the creation time is the request's; the write is by
  // id and never inserts, so a policy deleted since the read stays deleted.
  auto st = abacPolicyRepo->Update(ctx, updated);
  // Must come before the general check below, or a policy deleted in the meantime would be
  // reported as an internal error.
  if (!st && Is(st.error(), db::ErrNoRows())) return Fail(ierr::New(ierr::ErrNotFound, "ABAC 策略不存在"));
  if (!st) return Fail(Store("更新 ABAC 策略失败", st.error()));
  return {};
}

// Does no lookup first, so the repository alone decides how an unknown id is answered.
Status securityService::DeleteABACPolicy(const ctx::Context& ctx, uint64_t policy_id) {
  if (!abacPolicyRepo) return Fail(NoStore());
  if (policy_id == 0) return Fail(MissingID());
  auto st = abacPolicyRepo->Delete(ctx, Key{policy_id});
  if (!st) return Fail(Store("删除 ABAC 策略失败", st.error()));
  return {};
}

}  // namespace vantri::auth
