/*
 * Maps role and permission records to and from JSON through tables that pair a key with a member.
 * Each ToJson passes its record and table to detail::WriteFields, and each FromJson does the same
 * with detail::ReadFields, so a key is added, renamed or moved in its table alone. Required
 * members are a separate step: Validate has to run after FromJson on a PermissionCreate.
 */
#include "platform/domain/role.h"

#include "platform/domain/record_json.h"

namespace vantri::domain {

using detail::Key;
using detail::KeyOmitEmpty;

namespace {

// For the optional member, KeyOmitEmpty drops the key only when the value is absent; a present
// empty string is still written.
const auto kPermissionResponse = std::tuple{
    Key("id", &PermissionResponse::ID),
    Key("role_id", &PermissionResponse::RoleID),
    Key("permission_type", &PermissionResponse::PermissionType),
    Key("resource_name", &PermissionResponse::ResourceName),
    KeyOmitEmpty("filter_condition", &PermissionResponse::FilterCondition),
};

// The inherited keys come from the base table, so a key added there appears here too, still ahead
// of is_assigned.
const auto kPermissionWithAssignment = std::tuple_cat(
    kPermissionResponse, std::tuple{Key("is_assigned", &PermissionWithAssignmentResponse::IsAssigned)});

const auto kRoleResponse = std::tuple{
    Key("id", &RoleResponse::ID),
    Key("role_name", &RoleResponse::RoleName),
    Key("permissions", &RoleResponse::Permissions),
};

const auto kRoleUpdate = std::tuple{Key("role_name", &RoleUpdate::RoleName)};

const auto kPermissionCreate = std::tuple{
    Key("role_id", &PermissionCreate::RoleID),
    Key("permission_type", &PermissionCreate::PermissionType),
    Key("resource_name", &PermissionCreate::ResourceName),
    Key("filter_condition", &PermissionCreate::FilterCondition),
};

const auto kRolePermissionsUpdate = std::tuple{
    Key("table", &RolePermissionsUpdate::Table),
    Key("column", &RolePermissionsUpdate::Column),
    Key("row", &RolePermissionsUpdate::Row),
};

}  // namespace

Json ToJson(const PermissionResponse& r) { return detail::WriteFields(r, kPermissionResponse); }
Json ToJson(const PermissionWithAssignmentResponse& r) { return detail::WriteFields(r, kPermissionWithAssignment); }
Json ToJson(const RoleResponse& r) { return detail::WriteFields(r, kRoleResponse); }

Status FromJson(const Json& j, RoleUpdate& out) { return detail::ReadFields(j, out, kRoleUpdate); }
Status FromJson(const Json& j, PermissionCreate& out) { return detail::ReadFields(j, out, kPermissionCreate); }
Status FromJson(const Json& j, RolePermissionsUpdate& out) {
  return detail::ReadFields(j, out, kRolePermissionsUpdate);
}

// An id of 0 counts as missing, because RoleID is 0 when the body has no role_id.
Status Validate(const PermissionCreate& r) {
  VT_CHECK(detail::Required("role_id", r.RoleID));
  VT_CHECK(detail::Required("permission_type", r.PermissionType));
  VT_CHECK(detail::Required("resource_name", r.ResourceName));
  return {};
}

}  // namespace vantri::domain
