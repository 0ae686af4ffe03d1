// Roles and permissions as the RBAC service takes and answers them, and the
// permission catalogue it offers for granting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::domain {

// A stored role permission.
struct PermissionResponse {
  uint64_t ID = 0;
  uint64_t RoleID = 0;
  std::string PermissionType;
  std::string ResourceName;
  std::optional<std::string> FilterCondition;  // key left out when absent
};
Json ToJson(const PermissionResponse& r);

// A role with its permissions.
struct RoleResponse {
  uint64_t ID = 0;
  std::string RoleName;
  std::vector<PermissionResponse> Permissions;
};
Json ToJson(const RoleResponse& r);

// A change of a role's name.
struct RoleUpdate {
  std::optional<std::string> RoleName;
};
Status FromJson(const Json& j, RoleUpdate& out);

// A new role permission; role_id, permission_type and resource_name are required.
struct PermissionCreate {
  uint64_t RoleID = 0;
  std::string PermissionType;  // TABLE_ACCESS, COLUMN_ACCESS or ROW_LEVEL_FILTER
  std::string ResourceName;
  std::optional<std::string> FilterCondition;
};
Status FromJson(const Json& j, PermissionCreate& out);
Status Validate(const PermissionCreate& r);

// A permission a role may hold, with whether it holds it; written as the
// keys of PermissionResponse followed by is_assigned.
struct PermissionWithAssignmentResponse : PermissionResponse {
  bool IsAssigned = false;
};
Json ToJson(const PermissionWithAssignmentResponse& r);

// The whole set of table, column and row permissions of a role.
struct RolePermissionsUpdate {
  std::vector<std::string> Table;                          // tables the role may query
  std::map<std::string, std::vector<std::string>> Column;  // table -> visible columns
  std::map<std::string, std::string> Row;                  // table -> row filter
};
Status FromJson(const Json& j, RolePermissionsUpdate& out);

// One table of the permission catalogue.
struct PermissionCatalogTable {
  std::string TableName;
  std::vector<std::string> Columns;
};

// Where the RBAC service reads the permission catalogue from.
class PermissionCatalogSource {
 public:
  virtual ~PermissionCatalogSource() = default;
  virtual Result<std::vector<PermissionCatalogTable>> ListTablesWithColumns(const ctx::Context& ctx) = 0;
};

}  // namespace vantri::domain
