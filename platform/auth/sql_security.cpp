#include "platform/auth/sql_security.h"

#include "platform/auth/security_service.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

// At most 100 code points, then "...(截断)".
std::string sqlPreview(std::string_view sql) {
  size_t points = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if ((static_cast<unsigned char>(sql[i]) & 0xC0) == 0x80) continue;
    if (++points > 100) return std::string(sql.substr(0, i)) + "...(截断)";
  }
  return std::string(sql);
}

}  // namespace

std::string sqlDialect(const securityService& s) {
  return s.config && text::EqualFold(s.config->Database.Type, "sqlite") ? "sqlite" : "postgres";
}

Result<std::vector<model::RowLevelSecurityPolicy>> getUserRLSPolicies(securityService& s, const ctx::Context& ctx,
                                                                      const std::string& user_id) {
  auto links = s.userRoleRepo->GetByUserID(ctx, user_id);
  if (!links)
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles for RLS policies", links.error()));
  std::vector<model::RowLevelSecurityPolicy> out;
  for (const auto& link : *links) {
    auto policy_links = s.roleRLSPolicyRepo->GetByRoleID(ctx, link.RoleID);
    if (!policy_links) {
      s.logger.Error("Failed to retrieve RLS policies for role",
                     {{"role_id", link.RoleID}, {"error", ErrorText(policy_links.error())}});
      continue;
    }
    for (const auto& pl : *policy_links) {
      auto policy = s.rlspolicyRepo->GetByID(ctx, Key{pl.RowLevelSecurityPolicyID});
      if (!policy) {
        s.logger.Error("Failed to retrieve RLS policy details",
                       {{"policy_id", pl.RowLevelSecurityPolicyID}, {"error", ErrorText(policy.error())}});
        continue;
      }
      if (!*policy) {
        s.logger.Warn("RLS policy referenced by role not found (悬挂绑定), skipping",
                      {{"policy_id", pl.RowLevelSecurityPolicyID}, {"role_id", link.RoleID}});
        continue;
      }
      out.push_back(std::move(**policy));
    }
  }
  return out;
}

Result<std::vector<model::ColumnLevelSecurityPolicy>> getUserCLSPolicies(securityService& s,
                                                                         const ctx::Context& ctx,
                                                                         const std::string& user_id) {
  std::vector<model::ColumnLevelSecurityPolicy> found;
  if (!s.clsPolicyRepo || !s.roleCLSPolicyRepo) return found;
  auto links = s.userRoleRepo->GetByUserID(ctx, user_id);
  if (!links)
    return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles for CLS policies", links.error()));
  for (const auto& link : *links) {
    auto policy_links = s.roleCLSPolicyRepo->GetByRoleID(ctx, link.RoleID);
    if (!policy_links) {
      s.logger.Error("Failed to retrieve CLS policies for role",
                     {{"role_id", link.RoleID}, {"error", ErrorText(policy_links.error())}});
      continue;
    }
    for (const auto& pl : *policy_links) {
      auto policy = s.clsPolicyRepo->GetByID(ctx, Key{pl.ColumnLevelSecurityPolicyID});
      if (!policy) {
        s.logger.Error("Failed to retrieve CLS policy details",
                       {{"policy_id", pl.ColumnLevelSecurityPolicyID}, {"error", ErrorText(policy.error())}});
        continue;
      }
      if (!*policy || (*policy)->ColumnName.empty() || (*policy)->Action.empty()) continue;
      found.push_back(std::move(**policy));
    }
  }
  std::vector<model::ColumnLevelSecurityPolicy> out;
  for (auto& [key, policy] : buildCLSPolicyMap(found)) out.push_back(std::move(policy));
  return out;
}

Status validateSQL(securityService&, const ctx::Context&, const std::string& sql) {
  VT_CHECK(validateAndRebuildSQLQuery(sql));
  return {};
}

Result<std::string> applyRLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id) {
  VT_TRY(auto policies, getUserRLSPolicies(s, ctx, user_id));
  VT_TRY(auto roles, s.getUserRoles(ctx, user_id));
  return applyRowLevelSecurity(sql, policies, user_id, roles);
}

Result<std::string> applyCLS(securityService& s, const ctx::Context& ctx, const std::string& sql,
                             const std::string& user_id) {
  VT_TRY(auto allowed, s.rolePermissionRepo->GetAllowedColumnsByUserID(ctx, user_id));
  VT_TRY(auto policies, getUserCLSPolicies(s, ctx, user_id));
  return applyColumnLevelSecurityToQuery(sql, allowed, policies, sqlDialect(s));
}

Result<std::string> applySecurityPolicies(securityService& s, const ctx::Context& ctx, const std::string& sql,
                                          const std::string& user_id) {
  s.logger.Info("Applying security policies to SQL query",
                {{"user_id", user_id}, {"sql_len", sql.size()}, {"sql_preview", sqlPreview(sql)}});
  VT_TRY(std::string statement, validateAndRebuildSQLQuery(sql));
  VT_TRY(auto roles, s.getUserRoles(ctx, user_id));
  VT_TRY(auto allowed, s.rolePermissionRepo->GetAllowedColumnsByUserID(ctx, user_id));
  VT_TRY(auto column_policies, getUserCLSPolicies(s, ctx, user_id));
  // No grants and no column policies: no column restriction, and the row
  // policies still apply.
  if (!allowed.empty() || !buildCLSPolicyMap(column_policies).empty()) {
    VT_TRY(statement, applyColumnLevelSecurityToQuery(statement, allowed, column_policies, sqlDialect(s)));
  }
  VT_TRY(auto row_policies, getUserRLSPolicies(s, ctx, user_id));
  VT_TRY(std::string out, applyRowLevelSecurity(statement, row_policies, user_id, roles));
  s.logger.Info("RLS/CLS policy application completed.");
  return out;
}

}  // namespace vantri::auth
