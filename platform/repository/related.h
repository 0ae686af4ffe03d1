// Saving the related records a user or a role carries (not part of the
// package's interface).
#pragma once

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"

namespace vantri::repository::detail {

// Inserts the carried permissions that have no row yet, under the role's id.
Status SaveRolePermissions(const ctx::Context& ctx, const db::Session& s, model::Role& role);
// Inserts the carried roles that have no row yet and links each to the user.
Status SaveUserRoles(const ctx::Context& ctx, const db::Session& s, model::User& user);

inline bool CarriesPermissions(const model::Role& role) { return role.Permissions && !role.Permissions->empty(); }

}  // namespace vantri::repository::detail
