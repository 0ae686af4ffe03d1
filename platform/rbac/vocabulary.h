// What a role-management route may grant without an administrator. The
// programs of the suite share one set of role tables on a shared database,
// and each reads the permission texts of every role: a route of one program
// grants only that program's own permissions; wildcards and every other
// text are for administrators (`*:*`).
//
//   static const rbac::Vocabulary kOwn = {"pipeline:read", "pipeline:write"};
//   if (!admin && !rbac::GrantableWithoutAdministrator(p, kOwn)) ... 403
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::rbac {

using Vocabulary = std::set<std::string, std::less<>>;

// Whether the text holds a wildcard in any position, as written or after
// Unicode trimming and NFKC (full-width and other compatibility forms of
// "*" included): "*", "x:*", "*:y", "x*".
bool HoldsWildcard(std::string_view permission);

// True when a caller who is no administrator may grant the permission: a
// text of the vocabulary exactly as it stands, never a wildcard.
bool GrantableWithoutAdministrator(std::string_view permission, const Vocabulary& vocabulary);
// True when every one of them is.
bool AllGrantableWithoutAdministrator(const std::vector<std::string>& permissions, const Vocabulary& vocabulary);

}  // namespace vantri::rbac
