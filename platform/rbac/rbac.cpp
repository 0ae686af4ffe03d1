/*
 * Manages roles and users for a given actor and builds the service out of its repositories and
 * options. A change checks its input, reads the row, writes and then audits, so that an event
 * stands for a write that went through. Changes that could take an administrator role away from
 * its holders first ask keepsLastBinding and then run in the repository's locked transactions,
 * provided the service was built with that option. The error makers, response converters and Audit
 * also serve the service's methods for row-level policies. Rows deleted or names taken between a
 * read and its write are answered as not found or duplicate.
 */
#include "platform/rbac/rbac.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/domain/username.h"
#include "platform/rbac/service.h"
#include "platform/rbac/vocabulary.h"
#include "platform/repository/role_names.h"
#include "platform/repository/role_repository.h"
#include "platform/security/password.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::rbac {

// Accepts a letter or underscore followed by letters, digits or underscores, ASCII only. analyst_2
// passes; 1st, data-analyst and the empty name do not. Table restrictions rely on it to keep
// quotes and spaces out of the role names in a rule.
bool IsPolicyIdent(std::string_view name) {
  // Compiled once, at the first call. Initialization of a local static is thread-safe, and a const
  // RE2 can be matched from several threads at once.
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Applying the option copies the captured pointer and does not move it, so one option can be
// applied to several services, which then share the source.
Option WithPermissionCatalogSource(std::shared_ptr<domain::PermissionCatalogSource> source) {
  return [source = std::move(source)](ServiceOptions& o) { o.catalog = source; };
}

// Turns on the guard of administrator roles by handing over the database its transactions need.
// Without it, renames and deletions take the unguarded ways below.
Option WithLastAdministratorBindingKept(db::Database db) {
  return [db = std::move(db)](ServiceOptions& o) { o.keep_administrators = db; };
}

std::shared_ptr<RBACService> NewRBACService(std::shared_ptr<repository::UserRepository> users,
                                            std::shared_ptr<repository::RoleRepository> roles,
                                            std::shared_ptr<PermissionRepository> permissions,
                                            std::shared_ptr<repository::UserRoleRepository> user_roles,
                                            log::Logger logger,
                                            std::shared_ptr<repository::RowLevelSecurityPolicyRepository> policies,
                                            std::shared_ptr<repository::RoleRLSPolicyRepository> policy_links,
                                            std::shared_ptr<audit::AuditService> audit, std::vector<Option> options) {
  ServiceOptions settings;
  for (const auto& option : options) {
    // A null option is passed over. The others run in the order given, so the later of two options
    // for the same setting wins.
    if (option) option(settings);
  }
  return std::make_shared<detail::rbacService>(std::move(users), std::move(roles), std::move(permissions),
                                               std::move(user_roles), std::move(policies), std::move(policy_links),
                                               std::move(audit), std::move(logger), std::move(settings));
}

namespace detail {

Error Internal(std::string detail, Error cause) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INTERNAL_SERVER_ERROR", 500,
                                                    std::move(cause));
}

Error NotFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }

Error Conflict(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "CONFLICT", 409, nullptr);
}

// Tells whether the role counts as an administrator role whose bindings must be kept: by its name,
// or by an ACTION_ACCESS permission that grants everything. It does not count bindings; the locked
// transactions of the callers do that, using this answer. With the guard off it is false.
Result<bool> rbacService::keepsLastBinding(const ctx::Context& ctx, const model::Role& role) {
  if (!keep_administrators_) return false;
  auto names = LoadGuardedNames(ctx, *keep_administrators_);
  if (!names) return Fail(Internal("Failed to read the administrator role names", names.error()));
  // The name is decided first, which can spare the permission query. A role with an ordinary name
  // that still grants everything is caught by the loop below.
  if (GuardOfName(role.RoleName, *names) == RoleGuard::kAdministrator) return true;
  auto rows = permissions_->GetByRoleIDAndPermissionType(ctx, role.ID, "ACTION_ACCESS");
  if (!rows) return Fail(Internal("Failed to read the role's permissions", rows.error()));
  for (const auto& r : *rows)
    if (GrantsEverything(r.ResourceName)) return true;
  return false;
}

Error rbacService::boundRefusal(const model::Role& role, std::string_view what) {
  return Conflict(fmt::format("{} '{}' would take away an administrator role that users hold", what, role.RoleName));
}

namespace {

Error Duplicate(std::string detail) { return ierr::New(ierr::ErrDuplicateEntry, std::move(detail)); }

log::Attr ErrorAttr(const Error& err) { return {"error", ErrorText(err)}; }

}  // namespace

domain::PermissionResponse ToPermissionResponse(const model::RolePermission& p) {
  return {.ID = p.ID,
          .RoleID = p.RoleID,
          .PermissionType = p.PermissionType,
          .ResourceName = p.ResourceName,
          .FilterCondition = p.FilterCondition};
}

domain::RLSPolicyResponse ToPolicyResponse(const model::RowLevelSecurityPolicy& p) {
  return {.ID = p.ID,
          .PolicyName = p.PolicyName,
          .TargetTable = p.TargetTable,
          .PolicyType = p.PolicyType,
          .PolicyRule = p.PolicyRule,
          .Description = p.Description};
}

// Gives a role without a permission list an empty one, so that callers need not handle its
// absence; a list already there is untouched.
model::Role WithPermissionList(model::Role role) {
  if (!role.Permissions) role.Permissions.emplace();
  return role;
}

// Called after the change has been written, hence the fixed SUCCESS. A failing audit service is
// logged and not returned, because the change stands and an error would tell the caller otherwise.
// Without an audit service nothing is recorded.
void rbacService::Audit(const ctx::Context& ctx, const std::string& actor_id, std::string_view event_type,
                        Json details) const {
  if (!audit_) return;
  auto st = audit_->LogEvent(ctx, actor_id, std::string(event_type), details, "SUCCESS");
  if (!st) logger_.Error("Failed to log audit event", {ErrorAttr(st.error())});
}

// Reads the user's roles by a query of their own, so each conversion costs one. The password hash
// is not copied into the answer, and the roles come with id and name but no permissions.
Result<domain::UserInDB> rbacService::ToUserInDB(const ctx::Context& ctx, const model::User& user) const {
  VT_TRY(auto roles, user_roles_->GetUserRoles(ctx, user.ID));
  domain::UserInDB out;
  out.ID = user.ID;
  out.Username = user.Username;
  out.Email = user.Email;
  out.Name = user.Name;
  out.Age = user.Age;
  out.FailedLoginAttempts = user.FailedLoginAttempts;
  out.IsLocked = user.IsLocked;
  out.Roles.emplace();
  for (const auto& r : roles) out.Roles->push_back({.ID = r.ID, .RoleName = r.RoleName, .Permissions = {}});
  return out;
}

// ---- roles ----

Result<model::Role> rbacService::CreateRole(const ctx::Context& ctx, const model::Role& role,
                                            const std::string& actor_id) {
  logger_.Info("Creating role", {{"name", role.RoleName}});
  // Looked up first so that a taken name answers as a duplicate naming the role; a failure of
  // Create itself is reported as an internal error.
  auto existing = roles_->GetByName(ctx, role.RoleName);
  if (!existing) {
    logger_.Error("Error checking for existing role", {{"name", role.RoleName}, ErrorAttr(existing.error())});
    return Fail(Internal("Failed to check for existing role", existing.error()));
  }
  if (*existing) return Fail(Duplicate(fmt::format("Role with name '{}' already exists.", role.RoleName)));

  // Takes just the name from the request. An id or permissions sent along are dropped, and Create
  // fills in the id used by the audit event.
  model::Role created;
  created.RoleName = role.RoleName;
  if (auto st = roles_->Create(ctx, created); !st) {
    logger_.Error("Failed to create role in DB", {{"name", role.RoleName}, ErrorAttr(st.error())});
    return Fail(Internal("Failed to create role", st.error()));
  }
  created.Permissions.emplace();
  Audit(ctx, actor_id, "ROLE_CREATED", {{"role_id", created.ID}, {"role_name", created.RoleName}});
  return created;
}

Result<std::vector<model::Role>> rbacService::ListRoles(const ctx::Context& ctx) {
  logger_.Debug("Listing all roles");
  auto roles = roles_->List(ctx, 0, 0);
  if (!roles) return Fail(Internal("Failed to list roles", roles.error()));
  for (auto& r : *roles) r = WithPermissionList(std::move(r));
  return std::move(*roles);
}

// An unknown id is a success with an empty optional, where GetRoleByName answers not found. Hence
// the two unwrappings: one star for the result, two for the role.
Result<std::optional<model::Role>> rbacService::GetRoleByID(const ctx::Context& ctx, uint64_t role_id) {
  logger_.Debug("Getting role by ID", {{"id", role_id}});
  auto role = roles_->GetByID(ctx, role_id);
  if (!role) return Fail(Internal("Failed to get role", role.error()));
  if (*role) **role = WithPermissionList(std::move(**role));
  return std::move(*role);
}

Result<model::Role> rbacService::UpdateRole(const ctx::Context& ctx, const model::Role& role,
                                            const std::string& actor_id) {
  logger_.Info("Updating role", {{"name", role.RoleName}});
  VT_TRY(auto stored, Found(roles_->GetByID(ctx, role.ID), "Failed to get role for update", "Role not found"));
  // An empty name skips the duplicate check and does not count as a renaming further down. The id
  // comparison lets a role keep its own name.
  if (!role.RoleName.empty()) {
    auto named = roles_->GetByName(ctx, role.RoleName);
    if (!named) return Fail(Internal("Failed to check role name", named.error()));
    if (*named && (*named)->ID != role.ID) {
      return Fail(Duplicate(fmt::format("Role with name '{}' already exists.", role.RoleName)));
    }
  }
  model::Role saved = role;
  // The guard concerns real renamings; a save under the same name goes the plain way through
  // Update, even with the guard on.
  const bool renames = !role.RoleName.empty() && !SameRoleName(role.RoleName, stored.RoleName);
  if (renames && keep_administrators_) {
    // Checked and renamed under the role's lock, which an assignment takes
    // too: no binding is made between the count and the renaming.
    VT_TRY(bool keeps, keepsLastBinding(ctx, stored));
    // The guard was judged on stored, the role as it was before, because the new name says nothing
    // of what its holders would lose. The callback gets the transaction and does the renaming
    // inside it.
    auto done = repository::ChangeRoleUnlessBound(ctx, *keep_administrators_, role.ID, keeps,
                                                  [&](const db::Tx& tx) { return repository::UpdateRoleIn(ctx, tx, saved); });
    if (!done) {
      if (repository::IsDuplicateKey(done.error()))
        return Fail(Duplicate(fmt::format("Role with name '{}' already exists.", role.RoleName)));
      return Fail(Internal("Failed to update role", done.error()));
    }
    if (*done == repository::RoleChange::kNoRole) return Fail(NotFound("Role not found"));
    if (*done == repository::RoleChange::kBound) return Fail(boundRefusal(stored, "Renaming role"));
  } else if (auto st = roles_->Update(ctx, saved); !st) {
    // Deleted since it was read: it stays deleted.
    if (Is(st.error(), db::ErrNoRows())) return Fail(NotFound("Role not found"));
    return Fail(Internal("Failed to update role", st.error()));
  }
  saved = WithPermissionList(std::move(saved));
  Audit(ctx, actor_id, "ROLE_UPDATED", {{"role_id", saved.ID}, {"role_name", saved.RoleName}});
  return saved;
}

// Has three ways to delete: under the guard's lock, by the repository's own cascade if it offers
// one, or table by table. Whichever runs, the audit event is written at the end from the role read
// beforehand.
Status rbacService::DeleteRole(const ctx::Context& ctx, uint64_t role_id, const std::string& actor_id) {
  logger_.Info("Deleting role by ID", {{"id", role_id}});
  VT_TRY(auto role, Found(roles_->GetByID(ctx, role_id), "Failed to get role for deletion", "Role not found"));

  if (keep_administrators_) {
    // Counted and deleted under the role's lock, which an assignment takes
    // too: no binding is made between the count and the deletion.
    VT_TRY(bool keeps, keepsLastBinding(ctx, role));
    auto done = repository::ChangeRoleUnlessBound(ctx, *keep_administrators_, role_id, keeps,
                                                  [&](const db::Tx& tx) { return repository::DeleteRoleIn(ctx, tx, role_id); });
    if (!done) {
      logger_.Error("Failed to delete role in transaction", {{"role_id", role_id}, ErrorAttr(done.error())});
      return Fail(Internal("Failed to delete role", done.error()));
    }
    if (*done == repository::RoleChange::kNoRole) return Fail(NotFound("Role not found"));
    if (*done == repository::RoleChange::kBound) return Fail(boundRefusal(role, "Deleting role"));
  } else if (auto* cascade = dynamic_cast<repository::RoleCascadeDeleter*>(roles_.get())) {
    if (auto st = cascade->DeleteRoleCascadeTx(ctx, role_id); !st) {
      logger_.Error("Failed to delete role in transaction", {{"role_id", role_id}, ErrorAttr(st.error())});
      return Fail(Internal("Failed to delete role", st.error()));
    }
  } else {
    // Logs a failed step and wraps it as an internal error with the same text; VT_CHECK then
    // leaves the method, so later steps do not run.
    auto step = [&](Status st, const char* what) -> Status {
      if (st) return {};
      logger_.Error(what, {{"role_id", role_id}, ErrorAttr(st.error())});
      return Fail(Internal(what, st.error()));
    };
    // Rows that refer to the role go before the role itself: permissions, user bindings, policy
    // links. The role row is reached only when these three steps have succeeded.
    VT_CHECK(step(permissions_->DeleteByRoleID(ctx, role_id), "Failed to delete role permissions"));
    VT_CHECK(step(user_roles_->Delete(ctx, repository::KeyValues{{"role_id", static_cast<int64_t>(role_id)}}),
                  "Failed to delete user role bindings"));
    VT_CHECK(step(policy_links_->DeleteByRoleID(ctx, role_id), "Failed to delete role RLS policy mappings"));
    if (auto st = roles_->Delete(ctx, role_id); !st) return Fail(Internal("Failed to delete role", st.error()));
  }
  Audit(ctx, actor_id, "ROLE_DELETED", {{"role_id", role.ID}, {"role_name", role.RoleName}});
  return {};
}

Result<model::Role> rbacService::GetRoleByName(const ctx::Context& ctx, const std::string& name) {
  logger_.Debug("Getting role by name", {{"name", name}});
  return Found(roles_->GetByName(ctx, name), "Failed to retrieve role by name",
               fmt::format("Role with name '{}' not found.", name));
}

// ---- users ----

Result<std::vector<domain::UserInDB>> rbacService::ListUsers(const ctx::Context& ctx) {
  logger_.Debug("Listing all users");
  auto users = users_->GetAll(ctx);
  if (!users) return Fail(Internal("Failed to retrieve users", users.error()));
  std::vector<domain::UserInDB> out;
  out.reserve(users->size());
  for (const auto& u : *users) {
    auto converted = ToUserInDB(ctx, u);
    // A user whose roles cannot be read is logged and left out, and the rest are still listed: ten
    // users with one such failure give nine entries.
    if (!converted) {
      logger_.Error("Error fetching roles for user", {{"user_id", u.ID}, ErrorAttr(converted.error())});
      continue;
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

Result<domain::UserInDB> rbacService::GetUserByID(const ctx::Context& ctx, const std::string& user_id) {
  logger_.Debug("Getting user by ID", {{"user_id", user_id}});
  VT_TRY(auto user, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));
  return ToUserInDB(ctx, user);
}

// Null when no stored user but `self` has a name that reads as `name` after
// NFKC and case folding.
Error rbacService::usernameFree(const ctx::Context& ctx, const std::string& name, const std::string& self) {
  // Every user is read because names are compared after folding, which a lookup by the exact name
  // does not cover. A user being renamed is passed as self, so that his own stored name does not
  // block the new one.
  auto all = users_->GetAll(ctx);
  if (!all) return Internal("Failed to check existing username", all.error());
  std::vector<std::string> names;
  for (const auto& u : *all)
    if (u.ID != self) names.push_back(u.Username);
  // CheckUsernameFree returns non-null for a taken name. Its error is replaced by the text used
  // for an exact match, so both cases answer alike.
  if (domain::CheckUsernameFree(name, names)) return Duplicate("Username already registered");
  return nullptr;
}

Result<domain::UserInDB> rbacService::CreateUser(const ctx::Context& ctx, const domain::UserCreate& req,
                                                 const std::string& actor_id) {
  // The name is logged before it has been checked, so it is cut first to bound the log entry.
  logger_.Info("Creating user", {{"username", std::string(text::TruncateUtf8(req.Username, 256))}});
  if (auto bad = domain::CheckUsername(req.Username)) return Fail(bad);
  auto existing = users_->GetByUsername(ctx, req.Username);
  if (!existing) {
    logger_.Error("Error checking for existing username", {{"username", req.Username}, ErrorAttr(existing.error())});
    return Fail(Internal("Failed to check existing username", existing.error()));
  }
  if (*existing) return Fail(Duplicate("Username already registered"));
  if (auto bad = usernameFree(ctx, req.Username, "")) return Fail(bad);
  if (auto bad = security::CheckPasswordLimits(req.Password)) return Fail(bad);

  // Hashed only after the checks, so refused input costs no hash. The plain password goes no
  // further: the stored user carries just the hash.
  auto hash = security::HashPassword(req.Password);
  if (!hash) return Fail(Internal("Failed to hash password", hash.error()));

  model::User user;
  user.ID = util::NewUUID();
  user.Username = req.Username;
  user.HashedPassword = std::move(*hash);
  user.Email = req.Email;
  user.Name = req.Name;
  user.Age = req.Age;
  if (auto st = users_->Create(ctx, user); !st) {
    // The same name, or one that reads alike, stored meanwhile (the unique
    // index of the folded name refused this one: nothing is stored).
    if (repository::IsDuplicateKey(st.error())) {
      if (auto taken = usernameFree(ctx, req.Username, user.ID)) return Fail(taken);
      // Else the unique e-mail: another account holds it.
      if (req.Email) return Fail(Duplicate(std::string(domain::kEmailTaken)));
    }
    logger_.Error("Failed to create user", {{"username", req.Username}, ErrorAttr(st.error())});
    return Fail(Internal("Failed to create user", st.error()));
  }
  Audit(ctx, actor_id, "USER_CREATED",
        {{"user_id", user.ID}, {"username", user.Username}, {"email", req.Email.value_or("")}});

  domain::UserInDB out;
  out.ID = user.ID;
  out.Username = req.Username;
  out.Email = req.Email;
  out.Name = req.Name;
  out.Age = req.Age;
  // A new user has no roles yet: the list is present and empty, and no query is needed to say so.
  out.Roles.emplace();
  return out;
}

Result<domain::UserInDB> rbacService::UpdateUser(const ctx::Context& ctx, const std::string& user_id,
                                                 const domain::UserUpdate& patch, const std::string& actor_id) {
  logger_.Info("Updating user", {{"user_id", user_id}});
  if (patch.Username) {
    if (auto bad = domain::CheckUsername(*patch.Username)) return Fail(bad);
  }
  VT_TRY(model::User user, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));
  // Sending the unchanged name is no renaming, so the read of every user is skipped.
  if (patch.Username && *patch.Username != user.Username) {
    if (auto bad = usernameFree(ctx, *patch.Username, user_id)) return Fail(bad);
  }

  // ApplyPatch puts each given field into user and notes it in updated. A patch of the e-mail
  // alone gives updated one key, email, and so one column to write.
  Json updated = Json::object();
  ApplyPatch(patch.Username, user.Username, updated, "username");
  ApplyPatch(patch.Email, user.Email, updated, "email");
  ApplyPatch(patch.Name, user.Name, updated, "name");
  ApplyPatch(patch.Age, user.Age, updated, "age");
  if (!updated.empty()) {
    // Only the given fields: a lock, a password or another field changed
    // meanwhile stays.
    // One statement: a name that reads as one stored meanwhile is refused
    // by the unique index of the folded name, and nothing of the change is
    // written.
    auto found = users_->UpdateFields(ctx, user, ColumnsOf(updated));
    if (!found) {
      if (repository::IsDuplicateKey(found.error())) {
        // A duplicate can come from the name or the e-mail, so the patch decides what to look at:
        // the name only if it was sent, then the e-mail. user.Username already holds the new name
        // here.
        if (updated.contains("username")) {
          if (auto taken = usernameFree(ctx, user.Username, user_id)) return Fail(taken);
        }
        if (updated.contains("email")) return Fail(Duplicate(std::string(domain::kEmailTaken)));
      }
      return Fail(Internal("Failed to update user", found.error()));
    }
    if (!*found) return Fail(NotFound("User not found"));
    Audit(ctx, actor_id, "USER_UPDATED", {{"user_id", user_id}, {"updated_fields", std::move(updated)}});
  }
  return storedUser(ctx, user_id);
}

Status rbacService::DeleteUser(const ctx::Context& ctx, const std::string& user_id, const std::string& actor_id) {
  logger_.Info("Deleting user", {{"user_id", user_id}});
  VT_TRY(auto user, Found(users_->GetByID(ctx, user_id), "Failed to get user for deletion", "User not found"));
  // Collects the user's administrator roles. It stays empty with the guard off or when the user
  // holds none, and the deletion then takes the unguarded ways.
  std::vector<model::Role> kept;
  if (keep_administrators_) {
    // The last holder of an administrator role stays with his binding.
    auto held = user_roles_->GetUserRoles(ctx, user_id);
    if (!held) return Fail(Internal("Failed to get user roles for deletion", held.error()));
    for (const auto& role : *held) {
      VT_TRY(bool keeps, keepsLastBinding(ctx, role));
      if (keeps) kept.push_back(role);
    }
  }

  if (!kept.empty()) {
    // Counted and deleted under the roles' row locks: a removal or another
    // deletion at once never takes the last binding with this one.
    std::vector<uint64_t> ids;
    for (const auto& role : kept) ids.push_back(role.ID);
    // The outcome tells a user already gone from one who is the last holder of a role in ids;
    // role_id then names that role.
    auto done = repository::DeleteUserKeepingLastBindings(ctx, *keep_administrators_, user_id, ids);
    if (!done) {
      logger_.Error("Failed to delete user in transaction", {{"user_id", user_id}, ErrorAttr(done.error())});
      return Fail(Internal("Failed to delete user", done.error()));
    }
    if (done->outcome == repository::UserDeletion::kNoUser) return Fail(NotFound("User not found"));
    if (done->outcome == repository::UserDeletion::kLastBinding) {
      // The transaction hands back an id, and the message needs the name: it is found among the
      // roles in kept, from which ids was built.
      std::string name;
      for (const auto& role : kept)
        if (role.ID == done->role_id) name = role.RoleName;
      return Fail(Conflict(
          fmt::format("User '{}' holds the last binding of the administrator role '{}'", user.Username, name)));
    }
  } else if (auto* cascade = dynamic_cast<repository::UserCascadeDeleter*>(users_.get())) {
    if (auto st = cascade->DeleteUserCascadeTx(ctx, user_id); !st) {
      logger_.Error("Failed to delete user in transaction", {{"user_id", user_id}, ErrorAttr(st.error())});
      return Fail(Internal("Failed to delete user", st.error()));
    }
  } else {
    // Bindings go first, and the user row is reached only when that has succeeded, so a failure
    // here leaves the user in place.
    if (auto st = user_roles_->DeleteByUserID(ctx, user_id); !st) {
      logger_.Error("Failed to delete user roles", {{"user_id", user_id}, ErrorAttr(st.error())});
      return Fail(Internal("Failed to delete user roles", st.error()));
    }
    if (auto st = users_->Delete(ctx, user_id); !st) return Fail(Internal("Failed to delete user", st.error()));
  }
  Audit(ctx, actor_id, "USER_DELETED", {{"user_id", user.ID}, {"username", user.Username}});
  return {};
}

Status rbacService::ResetPassword(const ctx::Context& ctx, const std::string& user_id, const std::string& new_password,
                                  const std::string& actor_id) {
  logger_.Info("Resetting user password", {{"user_id", user_id}});
  if (auto bad = security::CheckPasswordLimits(new_password)) return Fail(bad);
  VT_TRY(model::User user, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));

  auto hash = security::HashPassword(new_password);
  if (!hash) return Fail(Internal("Failed to hash password", hash.error()));
  user.HashedPassword = std::move(*hash);
  // A reset also opens the account: the lock, its end and the count of failed logins are cleared
  // together with the new hash in one write.
  user.IsLocked = false;
  user.LockedUntil.reset();
  user.FailedLoginAttempts = 0;
  // The four columns match the fields set above; a field set there and not listed here would not
  // be stored. Other columns keep whatever was written since the read.
  auto found = users_->UpdateFields(ctx, user, {"hashed_password", "is_locked", "locked_until", "failed_login_attempts"});
  if (!found) return Fail(Internal("Failed to update user password", found.error()));
  if (!*found) return Fail(NotFound("User not found"));
  Audit(ctx, actor_id, "USER_PASSWORD_RESET", {{"user_id", user.ID}, {"username", user.Username}});
  return {};
}

Result<domain::UserInDB> rbacService::SetUserLockStatus(const ctx::Context& ctx, const std::string& user_id,
                                                        bool locked, const std::string& actor_id) {
  logger_.Info("Setting user lock status", {{"user_id", user_id}, {"locked", locked}});
  VT_TRY(model::User user, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));

  // One statement on the lock alone (an administrator's lock has no end;
  // lifting it clears the count), so that a change of the other fields
  // made meanwhile stays and is not undone.
  Status st = locked ? users_->LockUserAccount(ctx, user_id) : users_->UnlockUserAccount(ctx, user_id);
  if (!st) return Fail(Internal("Failed to update user lock status", st.error()));
  // The answer shows the row as stored now; a user deleted meanwhile was
  // not locked.
  VT_TRY(model::User stored, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));
  Audit(ctx, actor_id, locked ? "USER_LOCKED" : "USER_UNLOCKED", {{"user_id", user.ID}, {"username", stored.Username}});
  return ToUserInDB(ctx, stored);
}

// Gives an update its answer from a fresh read, so fields changed by others since the first read
// show as they are stored.
Result<domain::UserInDB> rbacService::storedUser(const ctx::Context& ctx, const std::string& user_id) {
  VT_TRY(model::User user, Found(users_->GetByID(ctx, user_id), "Failed to retrieve user", "User not found"));
  return ToUserInDB(ctx, user);
}

}  // namespace detail
}  // namespace vantri::rbac
