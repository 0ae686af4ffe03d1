/*
 * Stores the roles and permissions carried by a user or role record, each parent before the rows
 * that name its id.
 */
#include "platform/repository/related.h"

#include "platform/db/crud.h"
#include "platform/repository/statements.h"

namespace vantri::repository::detail {

Status SaveRolePermissions(const ctx::Context& ctx, const db::Session& s, model::Role& role) {
  if (!role.Permissions) return {};
  for (auto& p : *role.Permissions) {
    // The role's id replaces whatever RoleID the permission carried.
    p.RoleID = role.ID;
    VT_CHECK(InsertIfMissing(ctx, s, p));
  }
  return {};
}

Status SaveUserRoles(const ctx::Context& ctx, const db::Session& s, model::User& user) {
  for (auto& role : user.Roles) {
    // The role goes first, since its permissions and the link both need its id.
    VT_CHECK(InsertIfMissing(ctx, s, role));
    VT_CHECK(SaveRolePermissions(ctx, s, role));
    model::UserRole link;
    link.UserID = user.ID;
    link.RoleID = role.ID;
    // An existing link is ignored, so saving again adds no duplicate.
    VT_CHECK(db::InsertOrIgnore(ctx, s, link));
  }
  return {};
}

}  // namespace vantri::repository::detail
