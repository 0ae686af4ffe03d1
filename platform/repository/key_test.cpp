/*
 * Checks, without a database, the SQL text and arguments built from keys, the keys that are
 * refused, and the map that UserRoleKey makes from its set fields.
 */
#include "platform/repository/key.h"

#include <gtest/gtest.h>

#include "platform/model/identity.h"
#include "platform/repository/user_role_repository.h"

namespace vantri::repository {
namespace {

TEST(KeyCondition, BuildsConditionsFromCheckedColumns) {
  auto by_id = KeyCondition<model::RolePermission>(Key(uint64_t{7}));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->where, "role_permissions.id = ?");
  ASSERT_EQ(by_id->args.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(by_id->args[0].value()), 7);

  // The map iterates in name order, so role_id comes before row_level_security_policy_id in the
  // text whatever order the caller wrote.
  auto by_values = KeyCondition<model::RoleRLSPolicy>(
      KeyValues{{"role_id", int64_t{1}}, {"row_level_security_policy_id", int64_t{2}}});
  ASSERT_TRUE(by_values);
  EXPECT_EQ(by_values->where,
            "role_rls_policies.role_id = ? AND role_rls_policies.row_level_security_policy_id = ?");
  EXPECT_EQ(by_values->args.size(), 2u);

  auto null_value = KeyCondition<model::RolePermission>(KeyValues{{"filter_condition", db::Value()}});
  ASSERT_TRUE(null_value);
  EXPECT_EQ(null_value->where, "role_permissions.filter_condition IS NULL");
  EXPECT_TRUE(null_value->args.empty());
}

TEST(KeyCondition, RefusesWhatCannotSelectSafely) {
  EXPECT_FALSE(KeyCondition<model::UserRole>(Key(uint64_t{1})));  // composite key
  EXPECT_FALSE(KeyCondition<model::UserRole>(KeyValues{}));
  // Column names are spliced into the SQL text, so a name must equal a known column exactly; this
  // one would otherwise become part of the condition.
  EXPECT_FALSE(KeyCondition<model::UserRole>(KeyValues{{"1 = 1 OR user_id", std::string("x")}}));
  // One unknown name refuses the whole key, even beside a valid user_id.
  EXPECT_FALSE(KeyCondition<model::UserRole>(KeyValues{{"user_id", std::string("x")}, {"nope", int64_t{1}}}));
}

// An empty UserID or a zero RoleID counts as not set and adds no entry.
TEST(UserRoleKey, TakesTheFieldsThatAreSet) {
  EXPECT_EQ(UserRoleKey({.UserID = "u", .RoleID = 3}),
            (KeyValues{{"user_id", std::string("u")}, {"role_id", int64_t{3}}}));
  EXPECT_EQ(UserRoleKey({.RoleID = 3}), (KeyValues{{"role_id", int64_t{3}}}));
  EXPECT_TRUE(UserRoleKey({}).empty());
}

}  // namespace
}  // namespace vantri::repository
