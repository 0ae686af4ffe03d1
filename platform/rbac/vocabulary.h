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

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"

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

// Whether two role names compare equal as access compares names: after
// Unicode trimming, NFKC and case folding.
bool SameRoleName(std::string_view a, std::string_view b);

// The role names the programs of the database keep for their
// administrators (repository::ListGuardedRoleNames).
struct GuardedNames {
  // Administrator role names of every program, "admin" always among them.
  std::vector<std::string> administrator;
  // Role conditions of access policies: a name, "x." for every name that
  // begins so, "*" or blank for every name.
  std::vector<std::string> policy;
};
GuardedNames ToGuardedNames(const std::vector<model::GuardedRoleName>& rows);
// The recorded names of the database.
Result<GuardedNames> LoadGuardedNames(const ctx::Context& ctx, const db::Session& s);

// Why a change to a role (binding it, removing a binding, deleting it,
// changing its permissions or its name) is for the suite administrator
// (`*:*`) only; kNone when a role manager may make it.
enum class RoleGuard {
  kNone,
  // A program of the database treats the role as its administrator role
  // (by name, or it grants `*:*`).
  kAdministrator,
  // It holds a wildcard or anything outside the program's vocabulary.
  kOutsideVocabulary,
  // An access policy names it.
  kPolicy,
};
// The guard of a role name alone (creating or renaming to it).
RoleGuard GuardOfName(std::string_view name, const GuardedNames& guarded);
// The guard of a role read with its permissions (none read: its name
// only). Rows of another type than `action_type` are outside the
// vocabulary.
RoleGuard GuardOfRole(const model::Role& role, const Vocabulary& vocabulary, const GuardedNames& guarded,
                      std::string_view action_type = "ACTION_ACCESS");
// Whether a row or column security policy is attached to the role: it
// restricts the role's holders wherever the SQL security applies, so
// taking the role away widens what they read.
Result<bool> CarriesSecurityPolicy(const ctx::Context& ctx, const db::Session& s, uint64_t role_id);
// Whether the permission text grants everything (`*:*` after trimming and
// NFKC).
bool GrantsEverything(std::string_view permission);

}  // namespace vantri::rbac
