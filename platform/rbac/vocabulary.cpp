/*
 * Decides which permission texts a non-administrator may grant and which roles only the
 * administrator may change. Texts pass an exact vocabulary lookup, while role names and role
 * conditions are compared only after trimming and folding. Guarded names are loaded once into a
 * GuardedNames value, which GuardOfName and GuardOfRole then consult without touching the
 * database. CarriesSecurityPolicy is a separate question with its own queries; no guard result
 * includes it.
 */
#include "platform/rbac/vocabulary.h"

#include "platform/db/crud.h"
#include "platform/repository/role_names.h"
#include "platform/text/fold.h"
#include "platform/text/text.h"

namespace vantri::rbac {

bool HoldsWildcard(std::string_view permission) {
  if (permission.find('*') != std::string_view::npos) return true;
  // Folding turns a full-width asterisk into a plain one, so the raw search above would miss it.
  return text::FoldForComparison(text::TrimUnicodeSpace(permission)).find('*') != std::string::npos;
}

bool GrantableWithoutAdministrator(std::string_view permission, const Vocabulary& vocabulary) {
  return !HoldsWildcard(permission) && vocabulary.contains(permission);
}

bool AllGrantableWithoutAdministrator(const std::vector<std::string>& permissions, const Vocabulary& vocabulary) {
  for (const std::string& p : permissions)
    if (!GrantableWithoutAdministrator(p, vocabulary)) return false;
  return true;
}

namespace {
std::string folded(std::string_view s) { return text::FoldForComparison(text::TrimUnicodeSpace(s)); }

// As the policies match a role condition: a name, a prefix ending in ".",
// or "*" and blank for any name.
bool policyNames(std::string_view condition, std::string_view name) {
  const std::string c = folded(condition);
  if (c.empty() || c == "*") return true;
  const std::string n = folded(name);
  // Condition "ops." matches "ops.night", but neither "opsnight" nor plain "ops".
  if (c.back() == '.') return n.starts_with(c);
  return c == n;
}
}  // namespace

bool SameRoleName(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

bool GrantsEverything(std::string_view permission) { return folded(permission) == "*:*"; }

GuardedNames ToGuardedNames(const std::vector<model::GuardedRoleName>& rows) {
  GuardedNames out;
  // Added before the rows, so "admin" is guarded even when none are recorded.
  out.administrator.push_back("admin");
  for (const auto& r : rows) {
    // Rows of a kind other than these two are dropped.
    if (r.Kind == model::GuardedRoleKindAdministrator) out.administrator.push_back(r.RoleName);
    else if (r.Kind == model::GuardedRoleKindPolicy) out.policy.push_back(r.RoleName);
  }
  return out;
}

Result<GuardedNames> LoadGuardedNames(const ctx::Context& ctx, const db::Session& s) {
  VT_TRY(auto rows, repository::ListGuardedRoleNames(ctx, s));
  return ToGuardedNames(rows);
}

Result<bool> CarriesSecurityPolicy(const ctx::Context& ctx, const db::Session& s, uint64_t role_id) {
  VT_TRY(int64_t rows, db::Count<model::RoleRLSPolicy>(ctx, s, "role_id = ?", {role_id}));
  if (rows > 0) return true;
  // Asked only when no row policy was found; one hit of either sort settles it.
  VT_TRY(int64_t columns, db::Count<model::RoleCLSPolicy>(ctx, s, "role_id = ?", {role_id}));
  return columns > 0;
}

RoleGuard GuardOfName(std::string_view name, const GuardedNames& guarded) {
  for (const auto& a : guarded.administrator)
    if (SameRoleName(a, name)) return RoleGuard::kAdministrator;
  for (const auto& p : guarded.policy)
    if (policyNames(p, name)) return RoleGuard::kPolicy;
  return RoleGuard::kNone;
}

// Precedence is administrator, then policy, then outside vocabulary.
RoleGuard GuardOfRole(const model::Role& role, const Vocabulary& vocabulary, const GuardedNames& guarded,
                      std::string_view action_type) {
  const RoleGuard by_name = GuardOfName(role.RoleName, guarded);
  if (by_name == RoleGuard::kAdministrator) return by_name;
  bool outside = false;
  if (role.Permissions) {
    for (const auto& p : *role.Permissions) {
      // Tested before the type, so "*:*" counts under another permission type too.
      if (GrantsEverything(p.ResourceName)) return RoleGuard::kAdministrator;
      // Only noted, not returned: a later row may still hold "*:*", which outranks it.
      if (p.PermissionType != action_type || !GrantableWithoutAdministrator(p.ResourceName, vocabulary)) outside = true;
    }
  }
  if (by_name != RoleGuard::kNone) return by_name;
  return outside ? RoleGuard::kOutsideVocabulary : RoleGuard::kNone;
}

}  // namespace vantri::rbac
