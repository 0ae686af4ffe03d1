/*
 * Pins the grant and guard rules with tables of inputs and expected outcomes, with no database
 * involved. The first test checks permission texts against a small vocabulary, and the second
 * builds roles in memory and runs them through GuardOfRole and GuardOfName. Many rows are spelling
 * variants, because names must match despite folding while vocabulary texts must not.
 */
#include "platform/rbac/vocabulary.h"

#include <gtest/gtest.h>

namespace vantri::rbac {
namespace {

TEST(VocabularyTest, OnlyTheProgramsOwnTextsAreGrantableWithoutAnAdministrator) {
  const Vocabulary own = {"pipeline:read", "pipeline:write", "role:write"};
  for (const char* p : {"pipeline:read", "pipeline:write", "role:write"})
    EXPECT_TRUE(GrantableWithoutAdministrator(p, own)) << p;
  // The flag tells the two grounds for refusal apart: true for a wildcard in some form, false for
  // a text that merely isn't in the vocabulary.
  struct {
    const char* permission;
    bool wildcard;
  } refused[] = {
      {"*", true},
      {"*:*", true},
      {"pipeline:*", true},
      {"*:read", true},
      {"pipe*", true},
      {"ontology:*", true},
      {"action:*", true},
      {"\uFF0A", true},                    // full-width asterisk
      {"pipeline:\uFF0A", true},
      {"\u3000*\u3000", true},             // ideographic spaces around it
      {"\uFE61:read", true},               // small asterisk
      {"\u2003pipeline:*\u00A0", true},
      {"ontology:customer:read", false},   // another program's permission
      {"tool:query_data:execute", false},
      {"Pipeline:Read", false},            // a variant spelling is not the text
      {"pipeline:read ", false},
      {"\uFF50ipeline:read", false},       // full-width letter
      {"", false},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(GrantableWithoutAdministrator(r.permission, own)) << r.permission;
    // Checked separately, since a refusal alone would not show that the wildcard was recognised:
    // "*" is missing from the vocabulary as well.
    EXPECT_EQ(HoldsWildcard(r.permission), r.wildcard) << r.permission;
  }
  EXPECT_TRUE(AllGrantableWithoutAdministrator({"pipeline:read", "role:write"}, own));
  EXPECT_FALSE(AllGrantableWithoutAdministrator({"pipeline:read", "*"}, own));
  // An empty list holds nothing to refuse, so it passes.
  EXPECT_TRUE(AllGrantableWithoutAdministrator({}, own));
}

// Builds a role whose permissions count as read; each pair is a permission type and its text.
model::Role RoleWith(std::string name, std::vector<std::pair<std::string, std::string>> rows) {
  model::Role r{.ID = 7, .RoleName = std::move(name)};
  // Makes the list present but empty, so a role without rows goes through the permission loop
  // rather than skipping it as unread.
  r.Permissions.emplace();
  for (auto& [type, text] : rows) r.Permissions->push_back({.RoleID = 7, .PermissionType = type, .ResourceName = text});
  return r;
}

TEST(VocabularyTest, ARoleAnotherProgramGivesMeaningIsForTheSuiteAdministrator) {
  const Vocabulary own = {"pipeline:read", "role:write"};
  // Together with the "admin" that ToGuardedNames adds, this gives two administrator names and two
  // policy conditions, one of them a prefix.
  const GuardedNames guarded = ToGuardedNames({
      {.Program = "brennic", .Kind = "administrator", .RoleName = "intel_admin"},
      {.Program = "brennic", .Kind = "policy", .RoleName = "analyst"},
      {.Program = "brennic", .Kind = "policy", .RoleName = "ops."},
  });
  const char* kAction = "ACTION_ACCESS";
  // Roles with harmless permissions or none show the effect of the name; "supers", "wide",
  // "foreign" and "tables" have unguarded names, so their permissions decide. "tables" holds a
  // text of the vocabulary and is still outside it, because its type is not the action type.
  struct {
    model::Role role;
    RoleGuard want;
  } cases[] = {
      {RoleWith("readers", {{kAction, "pipeline:read"}}), RoleGuard::kNone},
      {RoleWith("readers", {}), RoleGuard::kNone},
      {RoleWith("admin", {}), RoleGuard::kAdministrator},
      {RoleWith(" ADMIN\u3000", {}), RoleGuard::kAdministrator},
      {RoleWith("intel_admin", {{kAction, "pipeline:read"}}), RoleGuard::kAdministrator},
      {RoleWith("\uFF49ntel_admin", {}), RoleGuard::kAdministrator},  // full-width letter
      {RoleWith("Intel_Admin", {}), RoleGuard::kAdministrator},
      {RoleWith("supers", {{kAction, "*:*"}}), RoleGuard::kAdministrator},
      {RoleWith("supers", {{kAction, "\uFF0A:\uFF0A"}}), RoleGuard::kAdministrator},
      {RoleWith("analyst", {{kAction, "pipeline:read"}}), RoleGuard::kPolicy},
      {RoleWith("Analyst ", {}), RoleGuard::kPolicy},
      {RoleWith("ops.night", {}), RoleGuard::kPolicy},
      {RoleWith("opsnight", {}), RoleGuard::kNone},
      {RoleWith("wide", {{kAction, "pipeline:*"}}), RoleGuard::kOutsideVocabulary},
      {RoleWith("foreign", {{kAction, "ontology:customer:read"}}), RoleGuard::kOutsideVocabulary},
      {RoleWith("tables", {{"TABLE_ACCESS", "pipeline:read"}}), RoleGuard::kOutsideVocabulary},
  };
  // The action type is left to its default, which is the same text as kAction.
  for (const auto& c : cases) EXPECT_EQ(GuardOfRole(c.role, own, guarded), c.want) << c.role.RoleName;
  EXPECT_EQ(GuardOfName("intel_admin", guarded), RoleGuard::kAdministrator);
  EXPECT_EQ(GuardOfName("readers", guarded), RoleGuard::kNone);
  // "admin" is every database's administrator role, recorded or not.
  EXPECT_EQ(GuardOfName("admin", ToGuardedNames({})), RoleGuard::kAdministrator);
  // A policy on every role guards every role.
  EXPECT_EQ(GuardOfName("readers", ToGuardedNames({{.Program = "b", .Kind = "policy", .RoleName = "*"}})),
            RoleGuard::kPolicy);
}

}  // namespace
}  // namespace vantri::rbac
