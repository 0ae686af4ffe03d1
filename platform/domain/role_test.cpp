/*
 * Pins the JSON form of roles, permissions and row-level policies in both directions. The writing
 * tests compare whole serialized texts, so key order and left-out keys matter as much as values.
 * The binding tests send a body through Bind, which gives "ok" or the error detail, and then
 * inspect the filled record. Some of them bind twice into one record to show what the second body
 * resets.
 */
#include "platform/domain/role.h"

#include <gtest/gtest.h>

#include "platform/domain/bind_testing.h"
#include "platform/domain/policy.h"

namespace vantri::domain {
namespace {

using testing::Bind;

TEST(DomainRoleJson, PermissionsAndRoles) {
  // p is changed in place and later put into the role, so the last expected texts depend on its
  // final state: ROW_LEVEL_FILTER with an empty condition.
  PermissionResponse p{
      .ID = 3, .RoleID = 2, .PermissionType = "TABLE_ACCESS", .ResourceName = "orders", .FilterCondition = {}};
  EXPECT_EQ(json::Write(ToJson(p)),
            R"({"id":3,"role_id":2,"permission_type":"TABLE_ACCESS","resource_name":"orders"})");

  p.PermissionType = "ROW_LEVEL_FILTER";
  p.FilterCondition = "region = 'EU'";
  EXPECT_EQ(json::Write(ToJson(p)),
            R"({"id":3,"role_id":2,"permission_type":"ROW_LEVEL_FILTER","resource_name":"orders",)"
            R"("filter_condition":"region = 'EU'"})");
  p.FilterCondition = "";
  EXPECT_EQ(ToJson(p)["filter_condition"], "");  // a stored empty condition is still one

  // ID and IsAssigned keep their defaults and are still written, as 0 and false; only the absent
  // filter_condition is left out.
  PermissionWithAssignmentResponse a;
  a.RoleID = 2;
  a.PermissionType = "COLUMN_ACCESS";
  a.ResourceName = "orders.total";
  EXPECT_EQ(json::Write(ToJson(a)),
            R"({"id":0,"role_id":2,"permission_type":"COLUMN_ACCESS","resource_name":"orders.total",)"
            R"("is_assigned":false})");

  RoleResponse r{.ID = 1, .RoleName = "analyst", .Permissions = {p}};
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"id":1,"role_name":"analyst","permissions":[{"id":3,"role_id":2,)"
            R"("permission_type":"ROW_LEVEL_FILTER","resource_name":"orders","filter_condition":""}]})");
  // A role without permissions gives an empty array, neither null nor a missing key.
  EXPECT_EQ(json::Write(ToJson(RoleResponse{.ID = 4, .RoleName = "User", .Permissions = {}})),
            R"({"id":4,"role_name":"User","permissions":[]})");
}

// A role_id of 0 and a missing one end in the same message, since the member is 0 either way. The
// values -1, "1" and 2.0 fail earlier, on conversion: 2.0 is refused although it is a whole
// number, and the message prints it as 2.
TEST(DomainRoleBinding, PermissionCreateCases) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"role_id":1,"permission_type":"TABLE_ACCESS","resource_name":"t"})", "ok"},
      {R"({"role_id":0,"permission_type":"TABLE_ACCESS","resource_name":"t"})", "role_id is required"},
      {R"({"permission_type":"TABLE_ACCESS","resource_name":"t"})", "role_id is required"},
      {R"({"role_id":1,"resource_name":"t"})", "permission_type is required"},
      {R"({"role_id":1,"permission_type":"TABLE_ACCESS","resource_name":""})", "resource_name is required"},
      {R"({"role_id":-1,"permission_type":"X","resource_name":"t"})",
       "role_id: expected a non-negative integer, got -1"},
      {R"({"role_id":"1","permission_type":"X","resource_name":"t"})",
       "role_id: expected a non-negative integer, got string"},
      {R"({"role_id":2.0,"permission_type":"X","resource_name":"t"})",
       "role_id: expected a non-negative integer, got 2"},
      {R"({"role_id":1,"permission_type":"X","resource_name":"t","filter_condition":{}})",
       "filter_condition: expected a string, got object"},
  };
  for (const auto& c : cases) {
    PermissionCreate out;
    EXPECT_EQ(Bind(c.body, out), c.want) << c.body;
  }

  // 18446744073709551615 is 2^64 - 1, the largest uint64_t, so this shows that an id is not
  // narrowed through a signed integer or a double.
  PermissionCreate p;
  ASSERT_EQ(Bind(R"({"role_id":18446744073709551615,"permission_type":"ROW_LEVEL_FILTER",)"
                 R"("resource_name":"t","filter_condition":""})",
                 p),
            "ok");
  EXPECT_EQ(p.RoleID, 18446744073709551615ull);
  EXPECT_EQ(p.FilterCondition, "");
  // Binds into the record that just held an empty condition: null makes the optional absent again,
  // whereas "" had left it present.
  ASSERT_EQ(Bind(R"({"role_id":5,"permission_type":"T","resource_name":"t","filter_condition":null})", p), "ok");
  EXPECT_FALSE(p.FilterCondition.has_value());
}

// A missing role_name and an empty one stay distinguishable: the first leaves the optional absent,
// the second stores "". Binding refuses neither.
TEST(DomainRoleBinding, RoleUpdateNamePresence) {
  RoleUpdate r;
  ASSERT_EQ(Bind("{}", r), "ok");
  EXPECT_FALSE(r.RoleName.has_value());
  ASSERT_EQ(Bind(R"({"role_name":""})", r), "ok");
  EXPECT_EQ(r.RoleName, "");
  EXPECT_EQ(Bind(R"({"role_name":["a"]})", r), "role_name: expected a string, got array");
}

TEST(DomainRoleBinding, RolePermissionsUpdateCases) {
  RolePermissionsUpdate u;
  // Repeated table names are kept in order, and an empty column list or row filter still makes an
  // entry. The body names b before a, which does not matter once both are in a std::map.
  ASSERT_EQ(Bind(R"({"table":["a","a"],"column":{"b":["x","y"],"a":[]},"row":{"a":"id > 1","c":""}})", u), "ok");
  EXPECT_EQ(u.Table, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(u.Column, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"x", "y"}}}));
  EXPECT_EQ(u.Row, (std::map<std::string, std::string>{{"a", "id > 1"}, {"c", ""}}));

  // u still holds the lists from the bind above, so the empty Column and Row show that keys
  // missing from a new body are reset and not carried over.
  ASSERT_EQ(Bind(R"({"table":null})", u), "ok");
  EXPECT_TRUE(u.Table.empty() && u.Column.empty() && u.Row.empty());

  // Errors inside containers carry a path: array positions count from 0 in brackets and object
  // keys follow a dot, so the {} in {"column":{"t":["a",{}]}} is column.t[1]. A wrong number is
  // quoted by value, a wrong string, array or object by its type.
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"table":"a"})", "table: expected an array, got string"},
      {R"({"table":["a",3]})", "table[1]: expected a string, got 3"},
      {R"({"column":["a"]})", "column: expected an object, got array"},
      {R"({"column":{"t":"a"}})", "column.t: expected an array, got string"},
      {R"({"column":{"t":["a",{}]}})", "column.t[1]: expected a string, got object"},
      {R"({"row":{"t":5}})", "row.t: expected a string, got 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bind(c.body, u), c.want) << c.body;
}

// Missing, empty and null all count as not given for a required member, as policy_name,
// target_table and policy_rule show in turn. The last body has every required member, so only the
// type of description can fail it.
TEST(DomainPolicy, CreateCases) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"policy_name":"p","target_table":"t","policy_type":"custom","policy_rule":"a = 1"})", "ok"},
      {R"({"target_table":"t","policy_type":"custom","policy_rule":"a = 1"})", "policy_name is required"},
      {R"({"policy_name":"p","target_table":"","policy_type":"custom","policy_rule":"a"})",
       "target_table is required"},
      {R"({"policy_name":"p","target_table":"t","policy_rule":"a"})", "policy_type is required"},
      {R"({"policy_name":"p","target_table":"t","policy_type":"custom","policy_rule":null})",
       "policy_rule is required"},
      {R"({"policy_name":"p","target_table":"t","policy_type":"c","policy_rule":"a","description":1})",
       "description: expected a string, got 1"},
  };
  for (const auto& c : cases) {
    RLSPolicyCreate out;
    EXPECT_EQ(Bind(c.body, out), c.want) << c.body;
  }
}

// An empty policy_rule is a given value, while a null description reads the same as a key that was
// not sent.
TEST(DomainPolicy, UpdateOnlyGivenFieldsArePresent) {
  RLSPolicyUpdate u;
  ASSERT_EQ(Bind(R"({"policy_rule":"","description":null})", u), "ok");
  EXPECT_EQ(u.PolicyRule, "");
  // An optional converts to bool by presence, not content, so this would also fail for a member
  // holding "".
  EXPECT_FALSE(u.PolicyName || u.TargetTable || u.PolicyType || u.Description);
}

TEST(DomainPolicy, ResponseAndRestrictionJson) {
  RLSPolicyResponse p{.ID = 9,
                      .PolicyName = "restrict_orders_access",
                      .TargetTable = "orders",
                      .PolicyType = "custom",
                      .PolicyRule = "role IN ('analyst')",
                      .Description = {}};
  // The raw string needs the delimiter j because the policy rule contains a parenthesis followed
  // by a quote, which would end a plain R"(...)" literal early.
  EXPECT_EQ(json::Write(ToJson(p)),
            R"j({"id":9,"policy_name":"restrict_orders_access","target_table":"orders","policy_type":"custom",)j"
            R"j("policy_rule":"role IN ('analyst')"})j");
  // Set before p goes into the result, so the nested policy shows the description key that the
  // text above leaves out.
  p.Description = "d";
  TableAccessRestrictionResult r{.Message = "ok", .Policy = p, .Assignments = {"analyst"}};
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"message":"ok","policy":{"id":9,"policy_name":"restrict_orders_access","target_table":"orders",)"
            R"j("policy_type":"custom","policy_rule":"role IN ('analyst')","description":"d"},)j"
            R"("assignments":["analyst"]})");
}

}  // namespace
}  // namespace vantri::domain
