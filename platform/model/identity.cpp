/*
 * Holds the table descriptions for users, roles, permissions and access policies, and the function
 * that turns a user name into its unique key. Users and policies are tied to roles through link
 * tables whose primary key is the pair of ids. The references options spell table names as text,
 * so renaming a table means changing those strings as well. Each description is a static built at
 * the first call and returned by reference, and the pointer argument only selects the overload.
 */
#include "platform/model/identity.h"

#include "platform/crypto/digest.h"
#include "platform/text/fold.h"

namespace vantri::model {

std::string UsernameKey(std::string_view username) {
  // Folding has to come before hashing, since two spellings that differ in one byte give unrelated
  // digests: "Admin" and "admin" meet only because both are folded first. The digest is 64 hex
  // characters however long the name is. A change to the folding changes the keys of names already
  // stored, so those rows would need new keys.
  return crypto::Sha256Hex(text::FoldForComparison(username));
}

// Option order (designated initialisers): type, size, primary_key,
// auto_increment, not_null, default_value, indexed, unique, index_name,
// references, set_at_insert, set_at_write, json, omit_empty, null_object.

const db::Table<Role>& DescribeTable(const Role*) {
  // Only these two members are columns. The times and Permissions of a Role exist in memory alone,
  // and a caller that wants permissions has to load them from role_permissions.
  static const auto t = db::Table<Role>("roles")
      .Column("id", &Role::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("role_name", &Role::RoleName, {.not_null = true, .unique = true, .json = "role_name"});
  return t;
}

const db::Table<RolePermission>& DescribeTable(const RolePermission*) {
  using R = RolePermission;
  // The role must exist before its permissions are inserted. Nothing here makes a permission
  // unique, so storing the same type and resource twice for one role gives two rows. A null
  // filter_condition means no filter text was stored, which differs from an empty one.
  static const auto t = db::Table<R>("role_permissions")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("role_id", &R::RoleID,
              {.not_null = true, .indexed = true, .references = "roles.id", .json = "role_id"})
      .Column("permission_type", &R::PermissionType,
              {.type = "varchar(50)", .not_null = true, .json = "permission_type"})
      .Column("resource_name", &R::ResourceName, {.not_null = true, .json = "resource_name"})
      .Column("filter_condition", &R::FilterCondition,
              {.json = "filter_condition", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true});
  return t;
}

const db::Table<User>& DescribeTable(const User*) {
  // The id is text supplied by the caller, hence no auto_increment. Two unique rules guard the
  // name: username refuses an exact repeat, while username_key also refuses "admin" beside
  // "Admin". Email is unique too, so a user without one should hold null: two nulls do not collide
  // under the usual SQL rule, but two empty strings do. locked_until carries the same "-" as the
  // password hash and stays out of the JSON.
  static const auto t = db::Table<User>("users")
      .Column("id", &User::ID, {.type = "varchar(255)", .primary_key = true, .json = "ID"})
      .Column("username", &User::Username, {.not_null = true, .unique = true, .json = "Username"})
      // The password hash is never written as JSON.
      .Column("hashed_password", &User::HashedPassword, {.not_null = true, .json = "-"})
      .Column("name", &User::Name, {.json = "Name", .null_object = true})
      .Column("age", &User::Age, {.json = "Age", .null_object = true})
      .Column("email", &User::Email, {.unique = true, .json = "Email", .null_object = true})
      .Column("failed_login_attempts", &User::FailedLoginAttempts,
              {.default_value = "0", .json = "FailedLoginAttempts"})
      .Column("is_locked", &User::IsLocked, {.default_value = "false", .json = "IsLocked"})
      .Column("locked_until", &User::LockedUntil, {.json = "-"})
      .Column("attributes", &User::Attributes, {.json = "Attributes", .null_object = true})
      .Column("created_at", &User::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Derived("username_key", {"username"}, [](const User& u) { return UsernameKey(u.Username); },
               {.size = 64, .unique = true});
  return t;
}

const db::Table<UserRole>& DescribeTable(const UserRole*) {
  // Both columns form the primary key, so a user holds a given role at most once, and assigning it
  // again is a key conflict. The User and Role members are not columns; they are filled in memory
  // for the JSON form.
  static const auto t = db::Table<UserRole>("user_roles")
      .Column("user_id", &UserRole::UserID,
              {.type = "varchar(255)", .primary_key = true, .references = "users.id",
               .json = "UserID"})
      .Column("role_id", &UserRole::RoleID,
              {.primary_key = true, .references = "roles.id", .json = "RoleID"});
  return t;
}

const db::Table<RowLevelSecurityPolicy>& DescribeTable(const RowLevelSecurityPolicy*) {
  using R = RowLevelSecurityPolicy;
  // This literal is repeated in the references option of role_rls_policies, and the two have to
  // agree.
  static const auto t = db::Table<R>("row_level_security_policies")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("policy_name", &R::PolicyName, {.not_null = true, .unique = true, .json = "PolicyName"})
      .Column("target_table", &R::TargetTable, {.not_null = true, .json = "TargetTable"})
      .Column("policy_type", &R::PolicyType, {.not_null = true, .json = "PolicyType"})
      .Column("policy_rule", &R::PolicyRule, {.not_null = true, .json = "PolicyRule"})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

const db::Table<RoleRLSPolicy>& DescribeTable(const RoleRLSPolicy*) {
  using R = RoleRLSPolicy;
  // Links one role to one policy. The pair is the key, so a policy can serve many roles and a role
  // many policies, without repeats.
  static const auto t = db::Table<R>("role_rls_policies")
      .Column("role_id", &R::RoleID,
              {.primary_key = true, .references = "roles.id", .json = "RoleID"})
      .Column("row_level_security_policy_id", &R::RowLevelSecurityPolicyID,
              {.primary_key = true, .references = "row_level_security_policies.id",
               .json = "RowLevelSecurityPolicyID"});
  return t;
}

const db::Table<ColumnLevelSecurityPolicy>& DescribeTable(const ColumnLevelSecurityPolicy*) {
  using R = ColumnLevelSecurityPolicy;
  // policy_name is the unique part. Several policies may cover the same target_table and
  // column_name, and the indexes on those two speed up lookups without restricting them.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("policy_name", &R::PolicyName, {.not_null = true, .unique = true, .json = "PolicyName"})
      .Column("target_table", &R::TargetTable, {.indexed = true, .json = "TargetTable"})
      .Column("column_name", &R::ColumnName,
              {.not_null = true, .indexed = true, .json = "ColumnName"})
      .Column("action", &R::Action, {.not_null = true, .json = "Action"})
      .Column("mask_config", &R::MaskConfig, {.json = "MaskConfig", .null_object = true})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

const db::Table<RoleCLSPolicy>& DescribeTable(const RoleCLSPolicy*) {
  using R = RoleCLSPolicy;
  // The reference names "cls_policies.id" as text while the policy's own description takes its
  // name from TableName(), so a rename there has to be repeated here.
  static const auto t = db::Table<R>(R::TableName())
      .Column("role_id", &R::RoleID,
              {.primary_key = true, .references = "roles.id", .json = "RoleID"})
      .Column("column_level_security_policy_id", &R::ColumnLevelSecurityPolicyID,
              {.primary_key = true, .references = "cls_policies.id",
               .json = "ColumnLevelSecurityPolicyID"});
  return t;
}

const db::Table<ABACPolicy>& DescribeTable(const ABACPolicy*) {
  using R = ABACPolicy;
  // IsEnabled starts as false in the struct, and this column declares no default of its own, so a
  // policy meant to be active needs the flag set explicitly. The priority default of 0 matches the
  // struct. Equal priorities are allowed, as that index is not unique.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "ID"})
      .Column("policy_name", &R::PolicyName, {.not_null = true, .unique = true, .json = "PolicyName"})
      .Column("description", &R::Description, {.json = "Description", .null_object = true})
      .Column("resource", &R::Resource, {.not_null = true, .indexed = true, .json = "Resource"})
      .Column("resource_id", &R::ResourceID, {.indexed = true, .json = "ResourceID"})
      .Column("user_attribute", &R::UserAttribute, {.not_null = true, .json = "UserAttribute"})
      .Column("user_value", &R::UserValue, {.not_null = true, .json = "UserValue"})
      .Column("effect", &R::Effect, {.not_null = true, .json = "Effect"})
      .Column("priority", &R::Priority, {.default_value = "0", .indexed = true, .json = "Priority"})
      .Column("is_enabled", &R::IsEnabled, {.json = "IsEnabled"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "CreatedAt"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "UpdatedAt"});
  return t;
}

const db::Table<GuardedRoleName>& DescribeTable(const GuardedRoleName*) {
  using R = GuardedRoleName;
  // All three text columns make up the key, so one role name can be recorded by two programs, or
  // by one program under both kinds, as separate rows. updated_at is set at insert and again at
  // each write.
  static const auto t = db::Table<R>(R::TableName())
      .Column("program", &R::Program, {.type = "varchar(64)", .primary_key = true, .json = "program"})
      .Column("kind", &R::Kind, {.type = "varchar(20)", .primary_key = true, .json = "kind"})
      .Column("role_name", &R::RoleName, {.type = "varchar(255)", .primary_key = true, .json = "role_name"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

}  // namespace vantri::model
