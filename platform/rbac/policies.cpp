// Row-level policies, their links to roles and table restrictions.
#include <fmt/format.h>

#include "platform/rbac/service.h"
#include "platform/text/text.h"

namespace vantri::rbac::detail {

namespace {

// A single-quoted SQL literal.
std::string SQLLiteral(std::string_view s) {
  // A quote inside the text is doubled so that it cannot end the literal early: o'neil becomes
  // 'o''neil', and an empty text becomes ''.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Names both columns of a link, so that a delete by this key takes one role's link to one policy
// and leaves the role's other links in place.
repository::KeyValues LinkKey(uint64_t role_id, uint64_t policy_id) {
  return {{"role_id", static_cast<int64_t>(role_id)},
          {"row_level_security_policy_id", static_cast<int64_t>(policy_id)}};
}

// Shared by assigning and unassigning, so that both audit events carry the same four fields.
Json AssignmentDetails(const model::Role& role, const model::RowLevelSecurityPolicy& policy) {
  return {
      {"role_id", role.ID}, {"role_name", role.RoleName}, {"policy_id", policy.ID}, {"policy_name", policy.PolicyName}};
}

}  // namespace

Result<std::vector<domain::RLSPolicyResponse>> rbacService::ListRLSPolicies(const ctx::Context& ctx) {
  logger_.Debug("Listing RLS policies");
  auto policies = policies_->List(ctx, 0, 0);
  if (!policies) return Fail(Internal("Failed to list RLS policies", policies.error()));
  std::vector<domain::RLSPolicyResponse> out;
  out.reserve(policies->size());
  for (const auto& p : *policies) out.push_back(ToPolicyResponse(p));
  return out;
}

Result<domain::RLSPolicyResponse> rbacService::GetRLSPolicyByID(const ctx::Context& ctx, uint64_t policy_id) {
  logger_.Debug("Getting RLS policy by ID", {{"policy_id", policy_id}});
  VT_TRY(auto policy, Found(policies_->GetByID(ctx, repository::Key{policy_id}), "Failed to get RLS policy",
                            "RLS Policy not found"));
  return ToPolicyResponse(policy);
}

Result<domain::RLSPolicyResponse> rbacService::CreateRLSPolicy(const ctx::Context& ctx,
                                                               const domain::RLSPolicyCreate& req,
                                                               const std::string& actor_id) {
  logger_.Info("Creating RLS policy", {{"name", req.PolicyName}});
  model::RowLevelSecurityPolicy policy;
  policy.PolicyName = req.PolicyName;
  policy.TargetTable = req.TargetTable;
  policy.PolicyType = req.PolicyType;
  policy.PolicyRule = req.PolicyRule;
  policy.Description = req.Description;
  // Create writes the new row's id back into policy, so the audit event and the answer must come
  // after it. A name already taken also ends here as the internal error, since no lookup is made
  // first.
  if (auto st = policies_->Create(ctx, policy); !st) return Fail(Internal("Failed to create RLS policy", st.error()));
  Audit(ctx, actor_id, "RLS_POLICY_CREATED",
        {{"policy_id", policy.ID},
         {"policy_name", policy.PolicyName},
         {"target_table", policy.TargetTable},
         {"policy_type", policy.PolicyType}});
  return ToPolicyResponse(policy);
}

// Reads the row, lays the given fields over the copy, writes just those columns, then reads the
// row again for the answer. A policy that goes missing before the write or before the second read
// ends as not found.
Result<domain::RLSPolicyResponse> rbacService::UpdateRLSPolicy(const ctx::Context& ctx, uint64_t policy_id,
                                                               const domain::RLSPolicyUpdate& patch,
                                                               const std::string& actor_id) {
  logger_.Info("Updating RLS policy", {{"policy_id", policy_id}});
  VT_TRY(model::RowLevelSecurityPolicy policy, Found(policies_->GetByID(ctx, repository::Key{policy_id}),
                                                     "Failed to get RLS policy for update", "RLS Policy not found"));

  // Gathers the given fields under their column names; it picks the columns to write and later
  // serves as the audit detail. A patch with only Description set to an empty text gives
  // {"description": ""}: empty counts as given, absent does not.
  Json updated = Json::object();
  ApplyPatch(patch.PolicyName, policy.PolicyName, updated, "policy_name");
  ApplyPatch(patch.TargetTable, policy.TargetTable, updated, "target_table");
  ApplyPatch(patch.PolicyType, policy.PolicyType, updated, "policy_type");
  ApplyPatch(patch.PolicyRule, policy.PolicyRule, updated, "policy_rule");
  ApplyPatch(patch.Description, policy.Description, updated, "description");
  // Only the given fields (an empty patch touches updated_at alone): a
  // field another administrator changed meanwhile stays.
  auto found = policies_->UpdateFields(ctx, policy, ColumnsOf(updated));
  if (!found) return Fail(Internal("Failed to update RLS policy", found.error()));
  if (!*found) return Fail(NotFound("RLS Policy not found"));
  // An empty patch leaves no audit event. The columns have been taken from updated by now, so it
  // can be moved from.
  if (!updated.empty()) {
    Audit(ctx, actor_id, "RLS_POLICY_UPDATED", {{"policy_id", policy_id}, {"updated_fields", std::move(updated)}});
  }
  VT_TRY(model::RowLevelSecurityPolicy stored, Found(policies_->GetByID(ctx, repository::Key{policy_id}),
                                                     "Failed to get RLS policy for update", "RLS Policy not found"));
  return ToPolicyResponse(stored);
}

Status rbacService::DeleteRLSPolicy(const ctx::Context& ctx, uint64_t policy_id, const std::string& actor_id) {
  logger_.Info("Deleting RLS policy", {{"policy_id", policy_id}});
  // Read before deleting, both to answer not found for an unknown id and to keep the name and
  // table for the audit event, which is written once the row is gone.
  VT_TRY(auto policy, Found(policies_->GetByID(ctx, repository::Key{policy_id}),
                            "Failed to get RLS policy for deletion", "RLS Policy not found"));
  if (auto st = policies_->Delete(ctx, repository::Key{policy_id}); !st) {
    return Fail(Internal("Failed to delete RLS policy", st.error()));
  }
  Audit(ctx, actor_id, "RLS_POLICY_DELETED",
        {{"policy_id", policy.ID}, {"policy_name", policy.PolicyName}, {"target_table", policy.TargetTable}});
  return {};
}

Status rbacService::AssignRLSPolicyToRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                                          const std::string& actor_id) {
  logger_.Info("Assigning RLS policy to role", {{"role_id", role_id}, {"policy_id", policy_id}});
  // Both sides are looked up before the link is written. The role comes first, so a call with two
  // unknown ids reports the role. The names read here also go into the audit event.
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for assignment", "Role not found"));
  VT_TRY(auto policy, Found(policies_->GetByID(ctx, repository::Key{policy_id}),
                            "Failed to get RLS policy for assignment", "RLS Policy not found"));

  model::RoleRLSPolicy link;
  link.RoleID = role_id;
  link.RowLevelSecurityPolicyID = policy_id;
  // A pair is stored once: assigning the same policy to the role again fails in Create and comes
  // back as the internal error, with no second audit event.
  if (auto st = policy_links_->Create(ctx, link); !st) {
    return Fail(Internal("Failed to assign RLS policy to role", st.error()));
  }
  Audit(ctx, actor_id, "ROLE_RLS_POLICY_ASSIGNED", AssignmentDetails(role, policy));
  return {};
}

Status rbacService::UnassignRLSPolicyFromRole(const ctx::Context& ctx, uint64_t role_id, uint64_t policy_id,
                                              const std::string& actor_id) {
  logger_.Info("Unassigning RLS policy from role", {{"role_id", role_id}, {"policy_id", policy_id}});
  auto links = policy_links_->GetByRoleID(ctx, role_id);
  if (!links) return Fail(Internal("Failed to find RLS policy assignments", links.error()));
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for unassignment", "Role not found"));
  VT_TRY(auto policy, Found(policies_->GetByID(ctx, repository::Key{policy_id}),
                            "Failed to get RLS policy for unassignment", "RLS Policy not found"));

  // The link is looked for among the role's own, so that a pair never assigned is not reported as
  // removed. For a role linked to policies 5 and 7, policy 6 leaves assigned false, and nothing is
  // deleted or audited.
  bool assigned = false;
  for (const auto& l : *links) assigned = assigned || l.RowLevelSecurityPolicyID == policy_id;
  if (!assigned) return Fail(NotFound("RLS Policy not assigned to this role"));
  if (auto st = policy_links_->Delete(ctx, LinkKey(role_id, policy_id)); !st) {
    return Fail(Internal("Failed to unassign RLS policy from role", st.error()));
  }
  Audit(ctx, actor_id, "ROLE_RLS_POLICY_UNASSIGNED", AssignmentDetails(role, policy));
  return {};
}

// Follows the role's links and reads each policy by its own query, in the order of the links. The
// role itself is not looked up, so an unknown role id gives an empty list.
Result<std::vector<domain::RLSPolicyResponse>> rbacService::GetRLSPoliciesForRole(const ctx::Context& ctx,
                                                                                  uint64_t role_id) {
  logger_.Debug("Getting RLS policies for role", {{"role_id", role_id}});
  auto links = policy_links_->GetByRoleID(ctx, role_id);
  if (!links) return Fail(Internal("Failed to get RLS policies for role", links.error()));
  std::vector<domain::RLSPolicyResponse> out;
  for (const auto& l : *links) {
    auto policy = policies_->GetByID(ctx, repository::Key{l.RowLevelSecurityPolicyID});
    if (policy && *policy) out.push_back(ToPolicyResponse(**policy));
  }
  return out;
}

Result<std::map<uint64_t, std::vector<uint64_t>>> rbacService::GetRoleRLSMapping(const ctx::Context& ctx) {
  logger_.Debug("Getting role-RLS mapping");
  auto links = policy_links_->List(ctx, 0, 0);
  if (!links) return Fail(Internal("Failed to get role-RLS mapping", links.error()));
  std::map<uint64_t, std::vector<uint64_t>> out;
  // The list is made at a role's first link. Links (1, 5), (1, 7) and (2, 5) give {1: [5, 7], 2:
  // [5]}; a role without links has no entry.
  for (const auto& l : *links) out[l.RoleID].push_back(l.RowLevelSecurityPolicyID);
  return out;
}

// Makes one policy whose rule lists the role names, then links it to each of those roles. Names
// and roles are checked in a first pass, so a request refused there has written nothing.
Result<domain::TableAccessRestrictionResult> rbacService::CreateTableAccessRestriction(
    const ctx::Context& ctx, const std::string& table_name, const std::vector<std::string>& role_names,
    const std::string& actor_id) {
  logger_.Info("Creating table access restriction", {{"table", table_name}, {"roles", text::FormatList(role_names)}});
  if (role_names.empty()) return Fail(ierr::New(ierr::ErrInvalidRequest, "allowed_roles 不能为空"));

  std::vector<model::Role> roles;
  for (const auto& name : role_names) {
    // Checked before the lookup, so a name outside the pattern costs no query. One bad name among
    // good ones refuses the whole request.
    if (!IsPolicyIdent(name)) {
      return Fail(ierr::New(ierr::ErrInvalidRequest, fmt::format("角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: {}", name)));
    }
    auto role = roles_->GetByName(ctx, name);
    if (!role) return Fail(Internal(fmt::format("查询角色 {} 失败", name), role.error()));
    if (!*role) return Fail(NotFound(fmt::format("Role '{}' not found", name)));
    roles.push_back(std::move(**role));
  }

  // The rule is decided against the querying user's role names.
  std::vector<std::string> literals;
  for (const auto& name : role_names) literals.push_back(SQLLiteral(name));
  model::RowLevelSecurityPolicy policy;
  // The name depends on the table alone, so a second restriction of orders would again be
  // restrict_orders_access, and Create refuses it as a taken name.
  policy.PolicyName = fmt::format("restrict_{}_access", table_name);
  policy.TargetTable = table_name;
  policy.PolicyType = "custom";
  // Doubled braces are how fmt writes a single one, so {role} stays in the stored rule as a
  // placeholder. Roles analyst and auditor give {role} IN ('analyst', 'auditor').
  policy.PolicyRule = fmt::format("{{role}} IN ({})", text::Join(literals, ", "));
  policy.Description = fmt::format("Restrict access to {} table for specific roles", table_name);
  if (auto st = policies_->Create(ctx, policy); !st) {
    return Fail(Internal("Failed to create table access restriction policy", st.error()));
  }

  domain::TableAccessRestrictionResult out;
  // Needs the id that Create put into policy. A link that fails is logged and left out of
  // Assignments while the other roles still get theirs, so analyst given twice is linked once and
  // listed once.
  for (const auto& role : roles) {
    model::RoleRLSPolicy link;
    link.RoleID = role.ID;
    link.RowLevelSecurityPolicyID = policy.ID;
    if (auto st = policy_links_->Create(ctx, link); !st) {
      logger_.Error("Failed to assign policy to role", {{"role", role.RoleName}, {"error", ErrorText(st.error())}});
      continue;
    }
    out.Assignments.push_back(role.RoleName);
  }
  Audit(ctx, actor_id, "TABLE_ACCESS_RESTRICTION_CREATED",
        {{"policy_id", policy.ID},
         {"policy_name", policy.PolicyName},
         {"target_table", policy.TargetTable},
         {"policy_rule", policy.PolicyRule},
         {"assigned_roles", out.Assignments}});
  out.Message = fmt::format("Access restriction for table '{}' created successfully", table_name);
  out.Policy = ToPolicyResponse(policy);
  return out;
}

}  // namespace vantri::rbac::detail
