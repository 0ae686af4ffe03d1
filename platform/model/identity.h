// Users, roles, permissions and the row-, column- and attribute-level
// policies shared by every product server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// The three values of RolePermission::PermissionType.
inline constexpr std::string_view PermissionTypeTableAccess = "TABLE_ACCESS";
inline constexpr std::string_view PermissionTypeColumnAccess = "COLUMN_ACCESS";
inline constexpr std::string_view PermissionTypeRowLevelFilter = "ROW_LEVEL_FILTER";

struct RolePermission;

// Table roles: the columns id and role_name only.
struct Role {
  uint64_t ID = 0;
  std::string RoleName{};
  Time CreatedAt{};  // not stored
  Time UpdatedAt{};  // not stored
  // Null when the role was read without its permissions.
  //
  // clang takes a default member initialiser here for a use of the vector's
  // destructor, which needs RolePermission, still incomplete; g++ wants one so that
  // designated initialisers may leave the member out without a warning.
#ifdef __clang__
  std::optional<std::vector<RolePermission>> Permissions;
#else
  std::optional<std::vector<RolePermission>> Permissions{};
#endif
};

// One permission held by a role: a table, a "table.column" or a row filter.
struct RolePermission {
  uint64_t ID = 0;
  uint64_t RoleID = 0;
  model::Role Role{};
  std::string PermissionType{};
  std::string ResourceName{};
  std::optional<std::string> FilterCondition{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The key under which users.username_key holds a user name: the SHA-256
// (hex) of the name as people read it (NFKC, case folded, invisible
// characters left out), so that a unique index refuses a second name that
// reads as a stored one ("Admin" beside "admin").
std::string UsernameKey(std::string_view username);

// Table users. ID is a random UUID given by the creating service; the
// column username_key is derived from Username (UsernameKey).
struct User {
  std::string ID{};
  std::string Username{};
  std::string HashedPassword{};
  std::optional<std::string> Name{};
  std::optional<int64_t> Age{};
  std::optional<std::string> Email{};
  int64_t FailedLoginAttempts = 0;
  bool IsLocked = false;
  // Set with the lock of failed logins: the lock lifts itself from then on.
  // None for a lock an administrator set, which stays until lifted.
  std::optional<Time> LockedUntil{};
  // JSON object text read by the attribute-based policies.
  std::optional<std::string> Attributes{};
  Time CreatedAt{};
  std::vector<model::Role> Roles{};  // through user_roles
};

// Table user_roles, primary key (user_id, role_id).
struct UserRole {
  std::string UserID{};
  model::User User{};
  uint64_t RoleID = 0;
  model::Role Role{};
};

struct RowLevelSecurityPolicy {
  uint64_t ID = 0;
  std::string PolicyName{};
  std::string TargetTable{};
  std::string PolicyType{};
  std::string PolicyRule{};
  std::optional<std::string> Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table role_rls_policies, primary key (role_id, row_level_security_policy_id).
struct RoleRLSPolicy {
  uint64_t RoleID = 0;
  model::Role Role{};
  uint64_t RowLevelSecurityPolicyID = 0;
  model::RowLevelSecurityPolicy RowLevelSecurityPolicy{};
};

// Table cls_policies. Action is "hide", "mask" or "nullify".
struct ColumnLevelSecurityPolicy {
  static std::string TableName() { return "cls_policies"; }

  uint64_t ID = 0;
  std::string PolicyName{};
  std::string TargetTable{};
  std::string ColumnName{};
  std::string Action{};
  std::optional<std::string> MaskConfig{};
  std::optional<std::string> Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table role_cls_policies, primary key (role_id, column_level_security_policy_id).
struct RoleCLSPolicy {
  static std::string TableName() { return "role_cls_policies"; }

  uint64_t RoleID = 0;
  model::Role Role{};
  uint64_t ColumnLevelSecurityPolicyID = 0;
  model::ColumnLevelSecurityPolicy ColumnLevelSecurityPolicy{};
};

// Table abac_policies. Effect is "allow" or "deny".
struct ABACPolicy {
  static std::string TableName() { return "abac_policies"; }

  uint64_t ID = 0;
  std::string PolicyName{};
  std::optional<std::string> Description{};
  std::string Resource{};
  std::string ResourceID{};
  std::string UserAttribute{};
  std::string UserValue{};
  std::string Effect{};
  int64_t Priority = 0;
  bool IsEnabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table guarded_role_names: the role names a program of the database gives
// a meaning beyond their permissions, recorded by that program so that the
// role routes of every other program can keep them for administrators.
// Kind is "administrator" (its configured administrator role) or "policy"
// (a role its access policies name); RoleName is as the program reads it.
struct GuardedRoleName {
  static std::string TableName() { return "guarded_role_names"; }

  std::string Program{};
  std::string Kind{};
  std::string RoleName{};
  Time UpdatedAt{};
};
inline constexpr std::string_view GuardedRoleKindAdministrator = "administrator";
inline constexpr std::string_view GuardedRoleKindPolicy = "policy";

const db::Table<Role>& DescribeTable(const Role*);
const db::Table<RolePermission>& DescribeTable(const RolePermission*);
const db::Table<User>& DescribeTable(const User*);
const db::Table<UserRole>& DescribeTable(const UserRole*);
const db::Table<RowLevelSecurityPolicy>& DescribeTable(const RowLevelSecurityPolicy*);
const db::Table<RoleRLSPolicy>& DescribeTable(const RoleRLSPolicy*);
const db::Table<ColumnLevelSecurityPolicy>& DescribeTable(const ColumnLevelSecurityPolicy*);
const db::Table<RoleCLSPolicy>& DescribeTable(const RoleCLSPolicy*);
const db::Table<ABACPolicy>& DescribeTable(const ABACPolicy*);
const db::Table<GuardedRoleName>& DescribeTable(const GuardedRoleName*);

}  // namespace vantri::model
