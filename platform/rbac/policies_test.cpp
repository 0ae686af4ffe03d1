/*
 * Checks row-level policies through the service, against a database and a recorded audit trail:
 * the life of a policy, its links to roles and the table restriction. A case calls svc, then
 * compares the answer, the stored rows or the recorded events. The faults object of the fixture
 * changes data right after a read or makes a named repository call fail, so that races and
 * failures can be played in one thread. Event lists are compared whole, so they also show that
 * refused calls leave no event.
 */
#include <gtest/gtest.h>

#include "platform/rbac/rbac_testing.h"

namespace vantri::rbac::testing {
namespace {

class PolicyTest : public RBACTest {
 protected:
  // The name is the one field that varies, because a policy's name must be unique. Description
  // stays unset, which lets the first test tell an absent description from an empty one.
  domain::RLSPolicyCreate Request(std::string name) {
    return {.PolicyName = std::move(name),
            .TargetTable = "orders",
            .PolicyType = "filter",
            .PolicyRule = "owner_id = {user_id}",
            .Description = std::nullopt};
  }
};
// Parameterized cases run for the values they are instantiated with; without this line the TEST_P
// bodies of the fixture would not run.
VT_INSTANTIATE_DIALECTS(PolicyTest);

TEST_P(PolicyTest, CreateReadUpdateAndDeleteAPolicy) {
  auto created = svc->CreateRLSPolicy(ctx, Request("own_rows"), kActor);
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, 0u);
  EXPECT_FALSE(domain::ToJson(*created).contains("description"));
  // The taken name is refused by the store and comes back as the internal error. The event list at
  // the end holds a single creation, so the refused call left no event.
  EXPECT_EQ(Coded(svc->CreateRLSPolicy(ctx, Request("own_rows"), kActor)),
            "INTERNAL_SERVER_ERROR 500 Failed to create RLS policy");

  auto read = svc->GetRLSPolicyByID(ctx, created->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->PolicyRule, "owner_id = {user_id}");
  auto list = svc->ListRLSPolicies(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  // An empty patch succeeds and answers with the unchanged row; it appears nowhere in the events
  // below.
  auto same = svc->UpdateRLSPolicy(ctx, created->ID, {}, kActor);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->PolicyName, "own_rows");
  domain::RLSPolicyUpdate describe;
  // An empty text is a value to store, not a missing field.
  describe.Description = "";
  auto described = svc->UpdateRLSPolicy(ctx, created->ID, describe, kActor);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->Description, std::optional<std::string>(""));
  domain::RLSPolicyUpdate rename;
  rename.PolicyName = "mine";
  rename.PolicyRule = "1=1";
  auto renamed = svc->UpdateRLSPolicy(ctx, created->ID, rename, kActor);
  ASSERT_TRUE(renamed);
  // Read past the service, straight from the repository, to prove that the rename reached the row
  // and that the description from the earlier update survived it.
  auto stored = policies->GetByID(ctx, repository::Key{created->ID});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->PolicyName, "mine");
  EXPECT_EQ((*stored)->PolicyRule, "1=1");
  EXPECT_EQ((*stored)->Description, std::optional<std::string>(""));
  EXPECT_EQ((*stored)->TargetTable, "orders");

  ASSERT_TRUE(svc->DeleteRLSPolicy(ctx, created->ID, kActor));
  // Drop turns the differing results into the one status type of the list, so read, update and
  // delete of the gone policy share a single check.
  for (const auto& st :
       {Drop(svc->GetRLSPolicyByID(ctx, created->ID)), Drop(svc->UpdateRLSPolicy(ctx, created->ID, {}, kActor)),
        svc->DeleteRLSPolicy(ctx, created->ID, kActor)}) {
    EXPECT_EQ(Coded(st), "NOT_FOUND 404 RLS Policy not found");
  }
  const auto id = created->ID;
  EXPECT_EQ(
      Events(),
      (std::vector{
          Event(
              "RLS_POLICY_CREATED",
              {{"policy_id", id}, {"policy_name", "own_rows"}, {"target_table", "orders"}, {"policy_type", "filter"}}),
          Event("RLS_POLICY_UPDATED", {{"policy_id", id}, {"updated_fields", {{"description", ""}}}}),
          Event("RLS_POLICY_UPDATED",
                {{"policy_id", id}, {"updated_fields", {{"policy_name", "mine"}, {"policy_rule", "1=1"}}}}),
          Event("RLS_POLICY_DELETED", {{"policy_id", id}, {"policy_name", "mine"}, {"target_table", "orders"}}),
      }));
}

// Another administrator's change between the service's read and its write
// stays beside the update; a policy deleted meanwhile stays deleted.
TEST_P(PolicyTest, AnUpdateKeepsWhatAnotherChangedMeanwhile) {
  auto created = svc->CreateRLSPolicy(ctx, Request("own_rows"), kActor);
  ASSERT_TRUE(created) << ErrorText(created.error());
  const uint64_t id = created->ID;
  // Runs right after the repository's read, so the row changes while the service still holds the
  // old rule. A write of the whole row would put owner_id = {user_id} back over 1=0.
  faults->after_read = [&] {
    ASSERT_TRUE(db.Exec(ctx, "UPDATE row_level_security_policies SET policy_rule = ? WHERE id = ?", {"1=0", id}));
  };
  domain::RLSPolicyUpdate describe;
  describe.Description = "rows of their own";
  auto described = svc->UpdateRLSPolicy(ctx, id, describe, kActor);
  ASSERT_TRUE(described) << ErrorText(described.error());
  EXPECT_EQ(described->PolicyRule, "1=0");  // the answer shows the row as stored
  auto stored = policies->GetByID(ctx, repository::Key{id});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->PolicyRule, "1=0");
  EXPECT_EQ((*stored)->Description, std::optional<std::string>("rows of their own"));

  // This time the row vanishes after the read. The update must match no row and answer not found;
  // the count of zero shows that it did not insert the policy again.
  faults->after_read = [&] { ASSERT_TRUE(policies->Delete(ctx, repository::Key{id})); };
  EXPECT_EQ(Coded(svc->UpdateRLSPolicy(ctx, id, describe, kActor)), "NOT_FOUND 404 RLS Policy not found");
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 0);
}

TEST_P(PolicyTest, AssignAndUnassignPolicies) {
  auto r = AddRole("r");
  auto p = AddPolicy("p1");
  auto q = AddPolicy("p2");
  // The sums give ids above those just added. With both ids unknown the role is the one reported,
  // which fixes the order of the lookups.
  EXPECT_EQ(Coded(svc->AssignRLSPolicyToRole(ctx, r.ID + 100, p.ID + q.ID + 100, kActor)),
            "NOT_FOUND 404 Role not found");
  EXPECT_EQ(Coded(svc->AssignRLSPolicyToRole(ctx, r.ID, p.ID + q.ID + 100, kActor)),
            "NOT_FOUND 404 RLS Policy not found");
  ASSERT_TRUE(svc->AssignRLSPolicyToRole(ctx, r.ID, p.ID, kActor));
  EXPECT_EQ(Coded(svc->AssignRLSPolicyToRole(ctx, r.ID, p.ID, kActor)),
            "INTERNAL_SERVER_ERROR 500 Failed to assign RLS policy to role");

  // p2 exists but has no link to the role, so this is the answer for a missing link, not for a
  // missing policy.
  EXPECT_EQ(Coded(svc->UnassignRLSPolicyFromRole(ctx, r.ID, q.ID, kActor)),
            "NOT_FOUND 404 RLS Policy not assigned to this role");
  EXPECT_EQ(Coded(svc->UnassignRLSPolicyFromRole(ctx, r.ID + 100, p.ID, kActor)), "NOT_FOUND 404 Role not found");
  ASSERT_TRUE(svc->UnassignRLSPolicyFromRole(ctx, r.ID, p.ID, kActor));
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 0);

  // Both events carry the same details, and the two are the whole list: the five refused calls
  // above left none.
  const Json details = {{"role_id", r.ID}, {"role_name", "r"}, {"policy_id", p.ID}, {"policy_name", "p1"}};
  EXPECT_EQ(Events(),
            (std::vector{Event("ROLE_RLS_POLICY_ASSIGNED", details), Event("ROLE_RLS_POLICY_UNASSIGNED", details)}));
}

TEST_P(PolicyTest, PoliciesOfARoleAndTheWholeMapping) {
  auto r1 = AddRole("r1");
  auto r2 = AddRole("r2");
  auto p5 = AddPolicy("p5");
  auto p7 = AddPolicy("p7");
  LinkPolicy(r1.ID, p5.ID);
  LinkPolicy(r1.ID, p7.ID);
  LinkPolicy(r2.ID, p5.ID);

  auto read = svc->GetRoleRLSMapping(ctx);
  ASSERT_TRUE(read);
  auto mapping = *read;
  // Indexing the map below would add an empty entry for a missing role, so the size is checked
  // first.
  ASSERT_EQ(mapping.size(), 2u);
  EXPECT_EQ(mapping[r1.ID].size(), 2u);
  EXPECT_EQ(mapping[r2.ID], (std::vector<uint64_t>{p5.ID}));

  auto of_r1 = svc->GetRLSPoliciesForRole(ctx, r1.ID);
  ASSERT_TRUE(of_r1);
  ASSERT_EQ(of_r1->size(), 2u);
  // The sum exceeds the ids of both roles, so no role has it. The answer is an empty list, not an
  // error.
  auto none = svc->GetRLSPoliciesForRole(ctx, r1.ID + r2.ID + 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A policy that cannot be read is left out without an error.
  faults->ops = {"policies.GetByID"};
  auto unreadable = svc->GetRLSPoliciesForRole(ctx, r1.ID);
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->empty());
}

TEST_P(PolicyTest, TableRestrictionAdmitsTheListedRolesAndIsAudited) {
  auto analyst = AddRole("analyst");
  auto auditor = AddRole("auditor");
  auto made = svc->CreateTableAccessRestriction(ctx, "orders", {"analyst", "auditor"}, kActor);
  ASSERT_TRUE(made) << ErrorText(made.error());
  EXPECT_EQ(made->Message, "Access restriction for table 'orders' created successfully");
  EXPECT_EQ(made->Assignments, (std::vector<std::string>{"analyst", "auditor"}));
  EXPECT_EQ(made->Policy.PolicyName, "restrict_orders_access");
  EXPECT_EQ(made->Policy.TargetTable, "orders");
  EXPECT_EQ(made->Policy.PolicyType, "custom");
  EXPECT_EQ(made->Policy.PolicyRule, "{role} IN ('analyst', 'auditor')");
  EXPECT_EQ(made->Policy.Description, std::optional<std::string>("Restrict access to orders table for specific roles"));

  auto links_a = policy_links->GetByRoleID(ctx, analyst.ID);
  auto links_b = policy_links->GetByRoleID(ctx, auditor.ID);
  ASSERT_TRUE(links_a && links_b);
  ASSERT_EQ(links_a->size(), 1u);
  ASSERT_EQ(links_b->size(), 1u);
  EXPECT_EQ((*links_a)[0].RowLevelSecurityPolicyID, made->Policy.ID);

  EXPECT_EQ(Events(),
            (std::vector{Event("TABLE_ACCESS_RESTRICTION_CREATED", {{"policy_id", made->Policy.ID},
                                                                    {"policy_name", "restrict_orders_access"},
                                                                    {"target_table", "orders"},
                                                                    {"policy_rule", "{role} IN ('analyst', 'auditor')"},
                                                                    {"assigned_roles", {"analyst", "auditor"}}})}));

  // A second restriction of the table fails and leaves the first alone.
  EXPECT_EQ(Coded(svc->CreateTableAccessRestriction(ctx, "orders", {"auditor"}, kActor)),
            "INTERNAL_SERVER_ERROR 500 Failed to create table access restriction policy");
  // One policy and two links are those of the first call; the single event shows that the refused
  // one was not audited.
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 1);
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 2);
  EXPECT_EQ(recorder->Events().size(), 1u);
}

TEST_P(PolicyTest, TableRestrictionRefusesBadOrUnknownRolesBeforeWriting) {
  AddRole("analyst");
  // One refused request: the role names sent, and the code, status and message it must answer
  // with.
  struct Case {
    std::vector<std::string> roles;
    std::string want;
  };
  // Covers an empty list, names outside the pattern and a well-formed name without a role. In the
  // third row a good name comes before the bad one, and the request is still refused as a whole.
  const std::vector<Case> cases = {
      {{}, "INVALID_REQUEST 400 allowed_roles 不能为空"},
      {{"data-analyst"}, "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: data-analyst"},
      {{"analyst", "a b"}, "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: a b"},
      {{"o'neil"}, "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: o'neil"},
      {{"1st"}, "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: 1st"},
      {{"analyst') OR (1=1"}, "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: analyst') OR (1=1"},
      {{"analyst", "ghost"}, "NOT_FOUND 404 Role 'ghost' not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Coded(svc->CreateTableAccessRestriction(ctx, "orders", c.roles, kActor)), c.want);
  }
  // A bad name is refused before any role is read.
  faults->ops = {"roles.GetByName"};
  // Reading a role would now fail with an internal error, so INVALID_REQUEST proves the order.
  EXPECT_EQ(Coded(svc->CreateTableAccessRestriction(ctx, "orders", {"x-y"}, kActor)),
            "INVALID_REQUEST 400 角色名仅允许 [A-Za-z_][A-Za-z0-9_]*: x-y");
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 0);
  EXPECT_TRUE(recorder->Events().empty());
}

TEST_P(PolicyTest, TableRestrictionSkipsARoleWhoseLinkFails) {
  auto analyst = AddRole("analyst");
  // The same role twice makes the second link a duplicate, a link failure that needs no injected
  // fault. The policy stands, its rule keeps both names, and the role is linked and reported once.
  auto made = svc->CreateTableAccessRestriction(ctx, "orders", {"analyst", "analyst"}, kActor);
  ASSERT_TRUE(made) << ErrorText(made.error());
  EXPECT_EQ(made->Assignments, (std::vector<std::string>{"analyst"}));
  EXPECT_EQ(made->Policy.PolicyRule, "{role} IN ('analyst', 'analyst')");
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 1);
  EXPECT_TRUE(Logged(log::Level::Error, "Failed to assign policy to role"));
}

}  // namespace
}  // namespace vantri::rbac::testing
