// Role permissions and user-role links.
#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "platform/rbac/service.h"
#include "platform/repository/role_names.h"

namespace vantri::rbac::detail {

namespace {

// The ID is not set here. Callers hand the row to Create and then build the response and the audit
// details from the same object. No filter (nullopt) and an empty filter stay distinct.
model::RolePermission NewRow(uint64_t role_id, std::string_view type, std::string resource,
                             std::optional<std::string> filter = std::nullopt) {
  model::RolePermission p;
  p.RoleID = role_id;
  p.PermissionType = std::string(type);
  p.ResourceName = std::move(resource);
  p.FilterCondition = std::move(filter);
  return p;
}

// Tells the rows that UpdateRolePermissions replaces from those of other types, which it has to
// carry over.
bool IsResourceType(const std::string& type) {
  for (const auto& t : kResourcePermissionTypes) {
    if (t == type) return true;
  }
  return false;
}

// Adding and removing share this shape, so the two audit events of one row can be matched by
// permission_id. The filter is not part of it.
Json PermissionDetails(const model::RolePermission& p) {
  return {{"permission_id", p.ID},
          {"role_id", p.RoleID},
          {"permission_type", p.PermissionType},
          {"resource_name", p.ResourceName}};
}

}  // namespace

// Takes the role from the request and writes no audit event, unlike AddPermissionToRole.
Result<domain::PermissionResponse> rbacService::CreatePermission(const ctx::Context& ctx,
                                                                 const domain::PermissionCreate& req) {
  logger_.Info("Creating permission", {{"type", req.PermissionType}});
  auto row = NewRow(req.RoleID, req.PermissionType, req.ResourceName, req.FilterCondition);
  if (auto st = permissions_->Create(ctx, row); !st) return Fail(Internal("Failed to create permission", st.error()));
  return ToPermissionResponse(row);
}

Result<domain::PermissionResponse> rbacService::AddPermissionToRole(const ctx::Context& ctx, uint64_t role_id,
                                                                    const domain::PermissionCreate& req,
                                                                    const std::string& actor_id) {
  logger_.Info("Adding permission to role", {{"role_id", role_id}});
  auto row = NewRow(role_id, req.PermissionType, req.ResourceName, req.FilterCondition);
  if (auto st = permissions_->Create(ctx, row); !st) {
    return Fail(Internal("Failed to add permission to role", st.error()));
  }
  // Comes after Create, because the details include the ID the row has once stored.
  Audit(ctx, actor_id, "PERMISSION_ADDED_TO_ROLE", PermissionDetails(row));
  return ToPermissionResponse(row);
}

Result<std::vector<domain::PermissionResponse>> rbacService::ListPermissions(const ctx::Context& ctx) {
  logger_.Debug("Listing all permissions");
  auto rows = permissions_->List(ctx, 0, 0);
  if (!rows) return Fail(Internal("Failed to list permissions", rows.error()));
  std::vector<domain::PermissionResponse> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToPermissionResponse(r));
  return out;
}

Status rbacService::RemovePermissionFromRole(const ctx::Context& ctx, uint64_t permission_id,
                                             const std::string& actor_id) {
  logger_.Info("Removing permission", {{"permission_id", permission_id}});
  // The row is read before it is deleted because the audit event below describes it. The read also
  // turns a second removal of the same ID into "Permission not found".
  VT_TRY(auto row, Found(permissions_->GetByID(ctx, repository::Key{permission_id}),
                         "Failed to get permission for removal", "Permission not found"));
  if (auto st = permissions_->Delete(ctx, repository::Key{permission_id}); !st) {
    return Fail(Internal("Failed to remove permission", st.error()));
  }
  Audit(ctx, actor_id, "PERMISSION_REMOVED_FROM_ROLE", PermissionDetails(row));
  return {};
}

// Works in two ways. Without a catalogue it lists the stored rows of all roles and marks this
// role's. With one it lists what could be granted, table by table, marks what the role holds, and
// ends with the role's grants on things the catalogue doesn't name.
Result<std::vector<domain::PermissionWithAssignmentResponse>> rbacService::GetPermissionsForRole(
    const ctx::Context& ctx, uint64_t role_id) {
  logger_.Debug("Getting permissions for role", {{"role_id", role_id}});
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role", "Role not found"));

  std::vector<domain::PermissionWithAssignmentResponse> out;
  auto entry = [](const model::RolePermission& p, bool assigned) {
    domain::PermissionWithAssignmentResponse e;
    // Assigns only the base part of the entry, which leaves IsAssigned to be set on its own.
    static_cast<domain::PermissionResponse&>(e) = ToPermissionResponse(p);
    e.IsAssigned = assigned;
    return e;
  };

  if (!catalog_) {
    auto rows = permissions_->List(ctx, 0, 0);
    if (!rows) return Fail(Internal("Failed to list all permissions", rows.error()));
    out.reserve(rows->size());
    // Entries keep their own role's ID here, so a row of another role appears with that role's ID
    // and IsAssigned false.
    for (const auto& r : *rows) out.push_back(entry(r, r.RoleID == role_id));
    return out;
  }

  auto tables = catalog_->ListTablesWithColumns(ctx);
  if (!tables) return Fail(Internal("Failed to list metadata catalog", tables.error()));

  // Per type: the role's rows by resource name (a later row wins) and the
  // names in the order first read.
  struct Granted {
    std::map<std::string, model::RolePermission> by_name;
    std::vector<std::string> order;
  };
  std::map<std::string, Granted> granted;
  for (const auto& type : kResourcePermissionTypes) {
    // Only the resource types are asked for, so a row of some other type never reaches the list in
    // catalogue mode.
    auto rows = permissions_->GetByRoleIDAndPermissionType(ctx, role_id, type);
    if (!rows) return Fail(Internal("Failed to list assigned permissions", rows.error()));
    auto& g = granted[type];
    for (auto& r : *rows) {
      auto [it, inserted] = g.by_name.insert_or_assign(r.ResourceName, std::move(r));
      // The name is noted on its first insertion only. Rows T with "x = 1" and then T with "x = 2"
      // leave the second row in by_name and a single T in order.
      if (inserted) g.order.push_back(it->first);
    }
  }

  // Holds each type and resource pair already listed. It drops repeats from the catalogue and
  // tells the last loop which grants are still to be added.
  std::set<std::pair<std::string, std::string>> emitted;
  auto offer = [&](const std::string& type, std::string resource) {
    if (!emitted.emplace(type, resource).second) return;
    const auto& g = granted[type];
    if (auto it = g.by_name.find(resource); it != g.by_name.end()) {
      out.push_back(entry(it->second, true));
      out.back().RoleID = role_id;
      return;
    }
    // Nothing is granted for this pair, so the entry is built without a stored row: its ID and
    // IsAssigned keep their defaults.
    domain::PermissionWithAssignmentResponse e;
    e.RoleID = role_id;
    e.PermissionType = type;
    e.ResourceName = std::move(resource);
    out.push_back(std::move(e));
  };
  const std::string table_access(model::PermissionTypeTableAccess);
  const std::string column_access(model::PermissionTypeColumnAccess);
  const std::string row_filter(model::PermissionTypeRowLevelFilter);
  // For a table T with columns a and b the order is table access on T, row filter on T, then
  // column access on T.a and T.b. Column grants must be stored under the same "table.column" form
  // to be found.
  for (const auto& t : *tables) {
    offer(table_access, t.TableName);
    offer(row_filter, t.TableName);
    for (const auto& c : t.Columns) offer(column_access, t.TableName + "." + c);
  }
  // Adds the grants the catalogue did not cover, such as those on a table it no longer lists, by
  // type and then in the order read. Without this loop they would be missing from the answer.
  for (const auto& type : kResourcePermissionTypes) {
    const auto& g = granted[type];
    for (const auto& name : g.order) {
      if (emitted.emplace(type, name).second) out.push_back(entry(g.by_name.at(name), true));
    }
  }
  return out;
}

// Replaces the role's table, column and row-filter permissions with those in the update and leaves
// its rows of other types in place. An empty update therefore clears the resource permissions
// only.
Result<std::vector<domain::PermissionResponse>> rbacService::UpdateRolePermissions(
    const ctx::Context& ctx, uint64_t role_id, const domain::RolePermissionsUpdate& update,
    const std::string& actor_id) {
  logger_.Info("Updating role permissions", {{"role_id", role_id}});
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for permission update", "Role not found"));

  // Rows are built in the order table, column, row filter, and the response keeps that order on
  // the step-by-step path. Repeated names are not merged: "orders" twice in Table gives two rows.
  std::vector<model::RolePermission> rows;
  for (const auto& t : update.Table) rows.push_back(NewRow(role_id, model::PermissionTypeTableAccess, t));
  for (const auto& [table, columns] : update.Column) {
    for (const auto& c : columns) rows.push_back(NewRow(role_id, model::PermissionTypeColumnAccess, table + "." + c));
  }
  for (const auto& [table, filter] : update.Row) {
    // The filter is always set on these rows, even when it is empty, so the stored value is "" and
    // not an absent one.
    rows.push_back(NewRow(role_id, model::PermissionTypeRowLevelFilter, table, filter));
  }

  // A repository that can replace everything in one transaction is preferred. The cast finds out
  // at run time, and a null result selects the single steps below.
  if (auto* replacer = dynamic_cast<repository::RolePermissionReplacer*>(permissions_.get())) {
    auto stored = replacer->ReplaceRolePermissionsTx(ctx, role_id, rows);
    if (!stored) return Fail(Internal("Failed to replace role permissions", stored.error()));
    // The stored rows take the place of the built ones, so the response carries what the
    // repository returned, IDs included.
    rows = std::move(*stored);
  } else {
    // This must come before the deletion: DeleteByRoleID takes all of the role's rows, and the
    // ones to keep are known only from this copy.
    auto all = permissions_->List(ctx, 0, 0);
    if (!all) return Fail(Internal("Failed to list existing permissions", all.error()));
    std::vector<model::RolePermission> kept;
    for (auto& r : *all) {
      if (r.RoleID == role_id && !IsResourceType(r.PermissionType)) kept.push_back(std::move(r));
    }
    if (auto st = permissions_->DeleteByRoleID(ctx, role_id); !st) {
      return Fail(Internal("Failed to delete existing permissions", st.error()));
    }
    // The kept rows go back first, as they were read, with their IDs still set. An error here or
    // below returns before the audit event is written.
    for (auto& r : kept) {
      if (auto st = permissions_->Create(ctx, r); !st) {
        return Fail(Internal("Failed to preserve non-resource permissions", st.error()));
      }
    }
    for (auto& r : rows) {
      if (auto st = permissions_->Create(ctx, r); !st) return Fail(Internal("Failed to add permission", st.error()));
    }
  }

  // permission_count counts rows, while the other three count the entries of the update. With
  // columns {orders: [id, amount]}, column_permissions is 1 although two rows were made.
  Audit(ctx, actor_id, "ROLE_PERMISSIONS_UPDATED",
        {{"role_id", role_id},
         {"permission_count", rows.size()},
         {"table_permissions", update.Table.size()},
         {"column_permissions", update.Column.size()},
         {"row_permissions", update.Row.size()}});
  std::vector<domain::PermissionResponse> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToPermissionResponse(r));
  return out;
}

// ---- user roles ----

Status rbacService::AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                                   const std::string& actor_id) {
  logger_.Info("Assigning role to user", {{"user_id", user_id}, {"role_id", role_id}});
  // The user is checked before the role, so when both are unknown the answer is "User not found".
  VT_CHECK(Found(users_->GetByID(ctx, user_id), "Failed to get user for role assignment", "User not found"));
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for assignment", "Role not found"));
  // Catches the usual duplicate early. Another request can still add the link after this check,
  // which is why the write's own error goes through refused below.
  auto link = user_roles_->GetByUserIDAndRoleID(ctx, user_id, role_id);
  if (!link) return Fail(Internal("Failed to check existing user role", link.error()));
  if (*link) return Fail(ierr::New(ierr::ErrDuplicateEntry, "User already has this role"));

  // A binding the database refused: made meanwhile by another request, or
  // its user or role deleted since they were read above.
  auto refused = [&](const Error& err) -> Error {
    if (repository::IsDuplicateKey(err)) return ierr::New(ierr::ErrDuplicateEntry, "User already has this role");
    if (Is(err, repository::AssigneeGone())) return NotFound("User not found");
    // Only a read that succeeds and finds nothing counts as a deletion. If the read itself fails,
    // the test falls through and the original error is reported as internal.
    if (auto user = users_->GetByID(ctx, user_id); user && !*user) return NotFound("User not found");
    if (auto gone = roles_->GetByID(ctx, role_id); gone && !*gone) return NotFound("Role not found");
    return Internal("Failed to assign role to user", err);
  };
  if (keep_administrators_) {
    // Under the role's lock, as a deletion or renaming of the role counts
    // its bindings: the binding is made before that (and the change is
    // refused) or after it, on the role as it stands then.
    auto locked = repository::AssignRoleLocked(ctx, *keep_administrators_, user_id, role_id);
    // Two outcomes are kept apart: an error is translated by refused, while an empty result means
    // the role was gone when the lock was taken.
    if (!locked) return Fail(refused(locked.error()));
    if (!*locked) return Fail(NotFound("Role not found"));
    // The role as read under the lock replaces the earlier copy, so the audit event names it
    // correctly even if it was renamed in between.
    role = std::move(**locked);
  } else {
    model::UserRole created;
    created.UserID = user_id;
    created.RoleID = role_id;
    if (auto st = user_roles_->Create(ctx, created); !st) return Fail(refused(st.error()));
  }
  Audit(ctx, actor_id, "USER_ROLE_ASSIGNED",
        {{"user_id", user_id}, {"role_id", role_id}, {"role_name", role.RoleName}});
  return {};
}

Status rbacService::RemoveUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                                   const std::string& actor_id) {
  logger_.Info("Removing role from user", {{"user_id", user_id}, {"role_id", role_id}});
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for removal", "Role not found"));
  // Comes before the link is looked up, so an actor named as the user gets this refusal for
  // "admin" whether or not they hold it. Removing it from somebody else passes on to the checks
  // below.
  if (role.RoleName == "admin" && user_id == actor_id) {
    return Fail(ierr::New(ierr::ErrAuthorization, "Admins cannot remove the admin role from themselves"));
  }
  VT_CHECK(Found(user_roles_->GetByUserIDAndRoleID(ctx, user_id, role_id), "Failed to find user role assignment",
                 "User role assignment not found"));

  // Decides whether the role must keep at least one binding. A true answer leads to
  // keep_administrators_ being dereferenced, so it may be given only when that is set.
  VT_TRY(bool keep_last, keepsLastBinding(ctx, role));
  if (keep_last) {
    auto removed = repository::RemoveUserRoleKeepingLast(ctx, *keep_administrators_, user_id, role_id, true);
    if (!removed) return Fail(Internal("Failed to remove role from user", removed.error()));
    if (*removed == repository::BindingRemoval::kLastBinding)
      return Fail(Conflict(fmt::format("The last binding of the administrator role '{}' cannot be removed", role.RoleName)));
    // The link existed a moment ago, so this means another request removed it between the check
    // and the removal.
    if (*removed == repository::BindingRemoval::kNoBinding) return Fail(NotFound("User role assignment not found"));
  } else {
    // Only the two key fields are filled, as the row serves just to build the key for the
    // deletion.
    model::UserRole key;
    key.UserID = user_id;
    key.RoleID = role_id;
    if (auto st = user_roles_->Delete(ctx, repository::UserRoleKey(key)); !st) {
      return Fail(Internal("Failed to remove role from user", st.error()));
    }
  }
  Audit(ctx, actor_id, "USER_ROLE_UNASSIGNED",
        {{"user_id", user_id}, {"role_id", role_id}, {"role_name", role.RoleName}});
  return {};
}

// The user is not looked up, so an unknown ID gives an empty list and not an error. IsUserAdmin
// differs on this point.
Result<std::vector<model::Role>> rbacService::GetUserRoles(const ctx::Context& ctx, const std::string& user_id) {
  logger_.Debug("Getting roles for user", {{"user_id", user_id}});
  auto roles = user_roles_->GetUserRoles(ctx, user_id);
  if (!roles) return Fail(Internal("Failed to get user roles", roles.error()));
  for (auto& r : *roles) r = WithPermissionList(std::move(r));
  // Moves the vector out of the result, which a plain return of *roles would copy.
  return std::move(*roles);
}

// An unknown user is an error, but an unknown role is just false with a warning in the log, since
// nobody can hold a role that doesn't exist.
Result<bool> rbacService::IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                                      const std::string& admin_role_name) {
  VT_CHECK(Found(users_->GetByID(ctx, user_id), "Failed to retrieve user",
                 fmt::format("User with ID {} not found", user_id)));
  auto role = roles_->GetByName(ctx, admin_role_name);
  if (!role) return Fail(Internal("Failed to retrieve admin role", role.error()));
  if (!*role) {
    logger_.Warn("Admin role not found in DB", {{"role_name", admin_role_name}});
    return false;
  }
  auto links = user_roles_->GetByUserID(ctx, user_id);
  if (!links) return Fail(Internal("Failed to retrieve user roles", links.error()));
  for (const auto& l : *links) {
    // Links carry role IDs and not names, which is why the role had to be resolved by name first.
    if (l.RoleID == (*role)->ID) return true;
  }
  return false;
}

}  // namespace vantri::rbac::detail
