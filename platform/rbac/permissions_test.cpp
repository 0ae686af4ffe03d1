/*
 * Checks role permissions and user-role links through the service, against stored rows, reply
 * codes and audit events. Cases seed roles, users and rows with the fixture's helpers, call svc,
 * then compare the result, the row count and the recorded events. Rebuild makes the service anew
 * with a catalogue or with the transactional path switched on or off, so a case calls it before
 * seeding. Errors are provoked through faults or the catalogue's fail flag and compared as "CODE
 * status message".
 */
#include <gtest/gtest.h>

#include "platform/auth/auth_service.h"
#include "platform/model/json.h"
#include "platform/rbac/rbac_testing.h"

namespace vantri::rbac::testing {
namespace {

// Show turns entries into short lines, so that one comparison covers order, ID, assignment and
// filter together.
class PermissionTest : public RBACTest {
 protected:
  // "TYPE resource id assigned [filter]" per entry, for compact comparisons.
  static std::vector<std::string> Show(const std::vector<domain::PermissionWithAssignmentResponse>& entries,
                                       uint64_t role_id) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      // The role ID is checked here and left out of the text, so Show fits only lists in which
      // every entry belongs to role_id, as in catalogue mode.
      EXPECT_EQ(e.RoleID, role_id) << e.ResourceName;
      out.push_back(e.PermissionType + " " + e.ResourceName + " " + std::to_string(e.ID) + " " +
                    (e.IsAssigned ? "yes" : "no") + (e.FilterCondition ? " " + *e.FilterCondition : ""));
    }
    return out;
  }
};
// TEST_P cases run only for the parameters an instantiation supplies, so each parameterised
// fixture needs its own.
VT_INSTANTIATE_DIALECTS(PermissionTest);

TEST_P(PermissionTest, SingleRowsAreStoredAsGivenAndRemovalIsAudited) {
  auto r = AddRole("r");
  auto other = AddRole("other");
  auto created = svc->CreatePermission(
      ctx, {.RoleID = r.ID, .PermissionType = "TABLE_ACCESS", .ResourceName = "orders", .FilterCondition = {}});
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, 0u);
  // An unset filter is left out of the JSON altogether and not written as null.
  EXPECT_FALSE(domain::ToJson(*created).contains("filter_condition"));

  // The argument's role id wins over the request's; no row is looked for first.
  domain::PermissionCreate req{
      .RoleID = other.ID, .PermissionType = "ROW_LEVEL_FILTER", .ResourceName = "orders", .FilterCondition = "a = 1"};
  auto added = svc->AddPermissionToRole(ctx, r.ID, req, kActor);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->RoleID, r.ID);
  EXPECT_EQ(added->FilterCondition, std::optional<std::string>("a = 1"));
  // The same request again is accepted and makes another row, so three rows are expected below.
  ASSERT_TRUE(svc->AddPermissionToRole(ctx, r.ID, req, kActor));

  auto all = svc->ListPermissions(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].ID, added->ID);

  ASSERT_TRUE(svc->RemovePermissionFromRole(ctx, added->ID, kActor));
  EXPECT_EQ(CountRows<model::RolePermission>(), 2);
  // The first removal took the row, so the second finds nothing to read and answers 404.
  EXPECT_EQ(Coded(svc->RemovePermissionFromRole(ctx, added->ID, kActor)), "NOT_FOUND 404 Permission not found");

  auto events = Events();
  // Two additions and one removal. CreatePermission and the failed second removal leave no event.
  ASSERT_EQ(events.size(), 3u);
  const Json row = {{"permission_id", added->ID},
                    {"role_id", r.ID},
                    {"permission_type", "ROW_LEVEL_FILTER"},
                    {"resource_name", "orders"}};
  EXPECT_EQ(events[0], Event("PERMISSION_ADDED_TO_ROLE", row));
  // The removal event repeats the details of the addition, which works only because the service
  // reads the row before deleting it.
  EXPECT_EQ(events[2], Event("PERMISSION_REMOVED_FROM_ROLE", row));
}

TEST_P(PermissionTest, CatalogueEntriesComeInTableRowColumnOrder) {
  auto catalog = std::make_shared<FakeCatalog>();
  // One table with two columns gives four entries: one for the table, one for its row filter and
  // two for the columns.
  catalog->tables = {{"T", {"a", "b"}}};
  Rebuild({.catalog = catalog});
  auto r = AddRole("r");
  auto list = svc->GetPermissionsForRole(ctx, r.ID);
  ASSERT_TRUE(list) << ErrorText(list.error());
  EXPECT_EQ(Show(*list, r.ID), (std::vector<std::string>{"TABLE_ACCESS T 0 no", "ROW_LEVEL_FILTER T 0 no",
                                                         "COLUMN_ACCESS T.a 0 no", "COLUMN_ACCESS T.b 0 no"}));
}

TEST_P(PermissionTest, CatalogueMergesGrantsAndAppendsThoseOutsideIt) {
  auto catalog = std::make_shared<FakeCatalog>();
  // T is listed twice on purpose. The second listing may add only T.c, because T itself and T.b
  // have been emitted by then.
  catalog->tables = {{"T", {"a", "b"}}, {"T", {"b", "c"}}};
  Rebuild({.catalog = catalog});
  auto r = AddRole("r");
  auto other = AddRole("other");
  AddPermission(r.ID, "ROW_LEVEL_FILTER", "T", "x = 1");
  auto later = AddPermission(r.ID, "ROW_LEVEL_FILTER", "T", "x = 2");  // a later row wins
  auto col = AddPermission(r.ID, "COLUMN_ACCESS", "T.b");
  // U is not in the catalogue, so this grant and the next one have to come at the end, table
  // access before column access.
  auto u = AddPermission(r.ID, "TABLE_ACCESS", "U");
  auto uc = AddPermission(r.ID, "COLUMN_ACCESS", "U.z");
  // Another role's grant on T must not show: the first expected entry stays "no" with ID 0.
  AddPermission(other.ID, "TABLE_ACCESS", "T");
  AddPermission(r.ID, "CUSTOM", "T");  // not a resource type: not shown

  auto list = svc->GetPermissionsForRole(ctx, r.ID);
  ASSERT_TRUE(list) << ErrorText(list.error());
  auto id = [](const model::RolePermission& p) { return std::to_string(p.ID); };
  EXPECT_EQ(Show(*list, r.ID), (std::vector<std::string>{
                                   "TABLE_ACCESS T 0 no",
                                   "ROW_LEVEL_FILTER T " + id(later) + " yes x = 2",
                                   "COLUMN_ACCESS T.a 0 no",
                                   "COLUMN_ACCESS T.b " + id(col) + " yes",
                                   "COLUMN_ACCESS T.c 0 no",
                                   "TABLE_ACCESS U " + id(u) + " yes",
                                   "COLUMN_ACCESS U.z " + id(uc) + " yes",
                               }));

  // The catalogue is read before the grants, so each of the two reads is made to fail on its own
  // and must give its own message.
  catalog->fail = true;
  EXPECT_EQ(Coded(svc->GetPermissionsForRole(ctx, r.ID)), "INTERNAL_SERVER_ERROR 500 Failed to list metadata catalog");
  catalog->fail = false;
  faults->ops = {"perms.GetByRoleIDAndPermissionType"};
  EXPECT_EQ(Coded(svc->GetPermissionsForRole(ctx, r.ID)), "INTERNAL_SERVER_ERROR 500 Failed to list assigned permissions");
}

TEST_P(PermissionTest, WithoutCatalogueEveryRowIsListedAndOnlyTheRolesAreAssigned) {
  auto r = AddRole("r");
  auto other = AddRole("other");
  // With no rows stored the list is empty, as there is no catalogue to offer anything.
  auto empty = svc->GetPermissionsForRole(ctx, r.ID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  AddPermission(r.ID, "TABLE_ACCESS", "orders");
  AddPermission(other.ID, "TABLE_ACCESS", "orders");
  auto list = svc->GetPermissionsForRole(ctx, r.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].RoleID, r.ID);
  EXPECT_TRUE((*list)[0].IsAssigned);
  EXPECT_EQ((*list)[1].RoleID, other.ID);
  EXPECT_FALSE((*list)[1].IsAssigned);
  // The sum of the two IDs is larger than either, so no role has it.
  EXPECT_EQ(Coded(svc->GetPermissionsForRole(ctx, r.ID + other.ID)), "NOT_FOUND 404 Role not found");
}

// Runs one scenario over both ways of replacing a role's permissions, so that they can't drift
// apart in what they store, return or audit.
class ReplaceTest : public PermissionTest {
 protected:
  void Replaces(bool tx) {
    Rebuild({.tx = tx});
    // The transactional path must not fall back to the single steps.
    if (tx) faults->ops = {"perms.DeleteByRoleID", "perms.Create", "perms.List"};
    auto r = AddRole("r");
    auto other = AddRole("other");
    AddPermission(r.ID, "TABLE_ACCESS", "old");
    AddPermission(r.ID, "COLUMN_ACCESS", "old.c");
    auto custom = AddPermission(r.ID, "CUSTOM", "keep");
    AddPermission(other.ID, "TABLE_ACCESS", "old");

    domain::RolePermissionsUpdate update;
    // The repeated table and the empty filter check that the service neither merges duplicates nor
    // turns "" into an absent filter.
    update.Table = {"orders", "orders"};
    update.Column = {{"orders", {"id", "amount"}}};
    update.Row = {{"orders", ""}};
    auto stored = svc->UpdateRolePermissions(ctx, r.ID, update, kActor);
    ASSERT_TRUE(stored) << ErrorText(stored.error());
    std::vector<std::string> shown;
    for (const auto& p : *stored) {
      // An ID of 0 would mean that the rows came back as built and not as stored.
      EXPECT_NE(p.ID, 0u);
      EXPECT_EQ(p.RoleID, r.ID);
      shown.push_back(p.PermissionType + " " + p.ResourceName +
                      (p.FilterCondition ? " [" + *p.FilterCondition + "]" : ""));
    }
    // Two table rows, two column rows and one filter row, in the order the service builds them.
    // The brackets show a filter that is set but empty.
    EXPECT_EQ(shown, (std::vector<std::string>{"TABLE_ACCESS orders", "TABLE_ACCESS orders", "COLUMN_ACCESS orders.id",
                                               "COLUMN_ACCESS orders.amount", "ROW_LEVEL_FILTER orders []"}));
    auto kept = perms->GetByRoleIDAndPermissionType(ctx, r.ID, "CUSTOM");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    // The same ID shows that the row of the other type survived as itself, also when it was
    // deleted and created again.
    EXPECT_EQ((*kept)[0].ID, custom.ID);
    EXPECT_EQ(CountRows<model::RolePermission>(), 7);  // 5 new, the kept one, the other role's

    auto cleared = svc->UpdateRolePermissions(ctx, r.ID, {}, kActor);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->empty());
    // Clearing takes the five new rows away and leaves the custom row and the other role's row.
    EXPECT_EQ(CountRows<model::RolePermission>(), 2);
    // The total of 5 is 2 table rows, 2 column rows and 1 filter row, while column_permissions is
    // 1 because both columns sit under one table.
    EXPECT_EQ(Events(), (std::vector{Event("ROLE_PERMISSIONS_UPDATED", {{"role_id", r.ID},
                                                                        {"permission_count", 5},
                                                                        {"table_permissions", 2},
                                                                        {"column_permissions", 1},
                                                                        {"row_permissions", 1}}),
                                     Event("ROLE_PERMISSIONS_UPDATED", {{"role_id", r.ID},
                                                                        {"permission_count", 0},
                                                                        {"table_permissions", 0},
                                                                        {"column_permissions", 0},
                                                                        {"row_permissions", 0}})}));
    EXPECT_EQ(Coded(svc->UpdateRolePermissions(ctx, r.ID + other.ID, update, kActor)), "NOT_FOUND 404 Role not found");
  }
};
// Needed besides the one for PermissionTest: deriving from that fixture does not pass on its
// instantiation, nor its cases.
VT_INSTANTIATE_DIALECTS(ReplaceTest);

TEST_P(ReplaceTest, InOneTransaction) { Replaces(true); }
TEST_P(ReplaceTest, StepByStep) { Replaces(false); }

TEST_P(ReplaceTest, StepWiseFailureToKeepOtherRowsIsReported) {
  Rebuild({.tx = false});
  auto r = AddRole("r");
  AddPermission(r.ID, "CUSTOM", "keep");
  // The update is empty, so putting the custom row back is the only creation that can fail here.
  faults->ops = {"perms.CreateKept"};
  EXPECT_EQ(Coded(svc->UpdateRolePermissions(ctx, r.ID, {}, kActor)),
            "INTERNAL_SERVER_ERROR 500 Failed to preserve non-resource permissions");
  // The audit event is written last, so a replacement that failed part way must leave none.
  EXPECT_TRUE(recorder->Events().empty());
}

TEST_P(PermissionTest, AssignUserRoleRefusesMissingPartiesAndDuplicates) {
  auto r = AddRole("r");
  AddUser("u1", "alice");
  ASSERT_TRUE(svc->AssignUserRole(ctx, "u1", r.ID, kActor));
  EXPECT_EQ(Coded(svc->AssignUserRole(ctx, "u1", r.ID, kActor)), "DUPLICATE_ENTRY 409 User already has this role");
  EXPECT_EQ(Coded(svc->AssignUserRole(ctx, "nobody", r.ID, kActor)), "NOT_FOUND 404 User not found");
  EXPECT_EQ(Coded(svc->AssignUserRole(ctx, "u1", r.ID + 100, kActor)), "NOT_FOUND 404 Role not found");
  // Four calls but one event: the three refused assignments return before the audit.
  EXPECT_EQ(Events(),
            (std::vector{Event("USER_ROLE_ASSIGNED", {{"user_id", "u1"}, {"role_id", r.ID}, {"role_name", "r"}})}));
}

TEST_P(PermissionTest, AnAdministratorCannotDropTheirOwnAdminRole) {
  auto admin = AddRole("admin");
  auto r = AddRole("r");
  AddUser("a1", "root");
  AddUser("u2", "bob");
  Link("a1", admin.ID);
  Link("a1", r.ID);
  Link("u2", admin.ID);
  // User and actor are the same, which is what triggers the refusal. The last two removals of
  // "admin" from u2 are made by a1 and so get past it.
  auto self = svc->RemoveUserRole(ctx, "a1", admin.ID, "a1");
  EXPECT_EQ(Coded(self), "AUTHZ_ERROR 403 Admins cannot remove the admin role from themselves");
  ASSERT_TRUE(svc->RemoveUserRole(ctx, "a1", r.ID, "a1"));      // another role from oneself
  ASSERT_TRUE(svc->RemoveUserRole(ctx, "u2", admin.ID, "a1"));  // admin from another user
  // The link went with the call above, so the repeat reports the missing assignment, while the
  // next call fails earlier, on the role.
  EXPECT_EQ(Coded(svc->RemoveUserRole(ctx, "u2", admin.ID, "a1")), "NOT_FOUND 404 User role assignment not found");
  EXPECT_EQ(Coded(svc->RemoveUserRole(ctx, "u2", admin.ID + r.ID, "a1")), "NOT_FOUND 404 Role not found");
  // Of the three links made above two were removed. What remains is a1's own admin link.
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  auto events = recorder->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event_type, "USER_ROLE_UNASSIGNED");
  // Both sides are written with sorted keys, so the order in which the details were built doesn't
  // matter.
  EXPECT_EQ(json::WriteSorted(events[1].details),
            json::WriteSorted({{"user_id", "u2"}, {"role_id", admin.ID}, {"role_name", "admin"}}));
}

TEST_P(PermissionTest, UserRolesAndTheAdministratorTest) {
  auto admin = AddRole("admin");
  auto r = AddRole("r");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", admin.ID);
  Link("u2", r.ID);

  auto roles = svc->GetUserRoles(ctx, "u1");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  // A role without permissions must show an empty array and not null.
  EXPECT_EQ(model::ToJson((*roles)[0])["permissions"], Json::array());
  // Listing roles for an unknown user gives an empty list, while the administrator test at the end
  // of this case gives 404 for the same name.
  auto none = svc->GetUserRoles(ctx, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(svc->IsUserAdmin(ctx, "u1", "admin"), Result<bool>(true));
  EXPECT_EQ(svc->IsUserAdmin(ctx, "u2", "admin"), Result<bool>(false));
  // No role has this name, so the answer is false and not an error. The warning checked next is
  // the only trace of it.
  EXPECT_EQ(svc->IsUserAdmin(ctx, "u1", "superuser"), Result<bool>(false));
  EXPECT_TRUE(Logged(log::Level::Warn, "Admin role not found in DB"));
  EXPECT_EQ(Coded(svc->IsUserAdmin(ctx, "nobody", "admin")), "NOT_FOUND 404 User with ID nobody not found");
}

// The login reaches the service through its narrow role lookup.
TEST_P(PermissionTest, ServesTheLoginRoleLookup) {
  // The name has to equal auth::kDefaultRoleName, by which the lookup below finds the role.
  auto user_role = AddRole("User");
  AddUser("u1", "alice");
  auto lookup = auth::RoleLookupOf(svc);
  auto role = lookup->GetRoleByName(ctx, std::string(auth::kDefaultRoleName));
  ASSERT_TRUE(role) << ErrorText(role.error());
  // The user is also the actor here, which assigning allows; only removing "admin" from oneself is
  // refused.
  ASSERT_TRUE(lookup->AssignUserRole(ctx, "u1", role->ID, "u1"));
  EXPECT_EQ(lookup->IsUserAdmin(ctx, "u1", "admin"), Result<bool>(false));
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  // The assignment made through the lookup is audited just like one made on the service directly.
  EXPECT_EQ(recorder->Events().size(), 1u);
  EXPECT_EQ(role->ID, user_role.ID);
}

}  // namespace
}  // namespace vantri::rbac::testing
