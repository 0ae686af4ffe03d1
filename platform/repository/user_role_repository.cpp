/*
 * Stores the links between users and roles, and answers which roles a user has. Writes run inside
 * detail::AccessChanged, so that readers caching access state see the identity version grow after
 * a link is added or removed. Reads go straight to the database and wrap their errors with the
 * name of the operation. Role lookups join the link table with roles, starting from whichever side
 * the result is made of.
 */
#include "platform/repository/user_role_repository.h"

#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/statements.h"

namespace vantri::repository {

// Every write here changes access state (see IdentityVersion).

using detail::FindOrWrap;
using detail::FirstOrWrap;

namespace {
// For queries that return roles and filter on the link.
constexpr std::string_view kJoinUserRoles = "JOIN user_roles ON roles.id = user_roles.role_id";
// The other direction, for queries over links that filter on a column of the role.
constexpr std::string_view kJoinRoles = "JOIN roles ON roles.id = user_roles.role_id";
}  // namespace

// Builds a key from the parts that are set, skipping an empty user id and a role id of 0. A link
// with user "u1" and role 0 gives just user_id = "u1", which can stand for several rows.
KeyValues UserRoleKey(const model::UserRole& link) {
  KeyValues key;
  if (!link.UserID.empty()) key["user_id"] = link.UserID;
  if (link.RoleID != 0) key["role_id"] = static_cast<int64_t>(link.RoleID);
  return key;
}

std::shared_ptr<userRoleRepositoryImpl> NewUserRoleRepository(db::Database db) {
  return std::make_shared<userRoleRepositoryImpl>(std::move(db));
}

Status userRoleRepositoryImpl::Create(const ctx::Context& ctx, model::UserRole& link) {
  // The lambda is called on the spot, so the insert is done before AccessChanged raises the
  // version. The version grows even when the insert fails.
  return detail::AccessChanged([&]() -> Status {
    return db::Insert(ctx, db_, link);
  }());
}

Status userRoleRepositoryImpl::Update(const ctx::Context& ctx, model::UserRole& link) {
  return detail::AccessChanged([&]() -> Status {
    // A link has no columns to change beyond its key here, so an update means making sure that it
    // exists; one already stored is no error.
    return db::InsertOrIgnore(ctx, db_, link);
  }());
}

Status userRoleRepositoryImpl::Delete(const ctx::Context& ctx, const Key& id) {
  return detail::AccessChanged([&]() -> Status {
    // The key is turned into a condition first, and a key that is refused returns its error before
    // anything is deleted.
    return detail::DeleteByKey<model::UserRole>(ctx, db_, id);
  }());
}

Status userRoleRepositoryImpl::DeleteByUserID(const ctx::Context& ctx, const std::string& user_id) {
  return detail::AccessChanged([&]() -> Status {
    // A user without links is a success; only a database error gets the prefix.
    return detail::WrapStatus("failed to delete user roles by user ID: ",
                              detail::DeleteWhere<model::UserRole>(ctx, db_, "user_id = ?", {user_id}));
  }());
}

Result<std::optional<model::UserRole>> userRoleRepositoryImpl::GetByID(const ctx::Context& ctx, const Key& id) {
  // Returns the first row when the key matches several; a refused key gets the same prefix as a
  // database error.
  return detail::FirstByKeyOrWrap<model::UserRole>(ctx, db_, "failed to get user role by ID: ", id);
}

Result<std::vector<model::UserRole>> userRoleRepositoryImpl::GetByRoleID(const ctx::Context& ctx, uint64_t role_id) {
  return FindOrWrap<model::UserRole>(ctx, db_, "failed to get user roles by role ID: ", "role_id = ?", {role_id});
}

Result<std::vector<model::UserRole>> userRoleRepositoryImpl::GetByUserID(const ctx::Context& ctx,
                                                                         const std::string& user_id) {
  return FindOrWrap<model::UserRole>(ctx, db_, "failed to get user roles by user ID: ", "user_id = ?", {user_id});
}

Result<std::optional<model::UserRole>> userRoleRepositoryImpl::GetByUserIDAndRoleID(const ctx::Context& ctx,
                                                                                    const std::string& user_id,
                                                                                    uint64_t role_id) {
  return FirstOrWrap<model::UserRole>(ctx, db_, "failed to get user role by user ID and role ID: ",
                                      "user_id = ? AND role_id = ?", {user_id, role_id});
}

Result<std::vector<model::Role>> userRoleRepositoryImpl::GetUserRoles(const ctx::Context& ctx,
                                                                      const std::string& user_id) {
  // The join yields a role for each link of the user. Columns are qualified with their table
  // because two tables take part.
  return FindOrWrap<model::Role>(ctx, db_, "failed to get user roles: ", "user_roles.user_id = ?", {user_id},
                                 {.joins = std::string(kJoinUserRoles)});
}

Result<std::vector<model::UserRole>> userRoleRepositoryImpl::List(const ctx::Context& ctx, int limit, int offset) {
  return detail::ListRows<model::UserRole>(ctx, db_, limit, offset);
}

Result<std::vector<model::UserRole>> userRoleRepositoryImpl::GetAll(const ctx::Context& ctx) {
  return FindOrWrap<model::UserRole>(ctx, db_, "failed to get all user roles: ", "");
}

Status userRoleRepositoryImpl::AssignRoleToUser(const ctx::Context& ctx, const std::string& user_id,
                                                uint64_t role_id) {
  return detail::AccessChanged([&]() -> Status {
    model::UserRole link;
    link.UserID = user_id;
    link.RoleID = role_id;
    // Assigning a role the user already has succeeds and adds no second link.
    return db::InsertOrIgnore(ctx, db_, link);
  }());
}

Result<bool> userRoleRepositoryImpl::IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                                                 const std::string& admin_role_name) {
  // Counts the user's links whose role bears the given name, compared by the database. One match
  // gives true; an unknown user or a name no role has counts 0 and gives false, not an error.
  auto n = db::Count<model::UserRole>(ctx, db_, "user_roles.user_id = ? AND roles.role_name = ?",
                                      {user_id, admin_role_name}, {.joins = std::string(kJoinRoles)});
  // A failed query is returned as an error and never as false, so the caller can tell "not an
  // admin" from "could not check".
  if (!n) return Fail(Wrap("failed to check if user is admin: ", n.error()));
  return *n > 0;
}

}  // namespace vantri::repository
