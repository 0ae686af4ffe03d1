// The built-in roles and the default project, ensured at every start.
#include <fmt/format.h>

#include <algorithm>

#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::access {

// Feeds both SeedRoles and PermissionVocabulary, so a permission added here is granted at the next
// seeding and becomes a known one as well. Seeding only adds rows: a permission taken out of this
// list stays with roles that already hold it in the database.
const std::vector<seedRole>& seedRoles() {
  static const std::vector<seedRole> roles = {
      {"platform_admin", {"*:*"}},
      {"project_admin", {"*:*"}},
      {"developer",
       {"desired-state:read", "desired-state:write", "bundle:read", "bundle:write", "channel:read", "channel:write",
        "policy:read", "policy:write", "deployment:read", "deployment:execute", "drift:read", "drift:reconcile",
        "agent:read", "env:read", "git-repo:read", "git-repo:write", "sync-target:read", "sync-target:write",
        "sync-target:execute", "artifact:read", "artifact:write", "pipeline:read", "pipeline:write",
        "pipeline:execute", "monitoring:read", "monitoring:write", "alert:read", "alert:write", "security:read",
        "security:write", "config:read", "config:write"}},
      {"operator",
       {"desired-state:read", "bundle:read", "channel:read", "policy:read", "deployment:read", "deployment:execute",
        "drift:read", "drift:reconcile", "agent:read", "agent:manage", "env:read", "env:execute", "git-repo:read",
        "sync-target:read", "sync-target:execute", "artifact:read", "pipeline:read", "pipeline:execute",
        "monitoring:read", "monitoring:execute", "alert:read", "alert:execute", "security:read", "security:execute",
        "config:read", "config:execute"}},
      {"viewer",
       {"desired-state:read", "bundle:read", "channel:read", "policy:read", "signer:read", "deployment:read",
        "drift:read", "agent:read", "env:read", "git-repo:read", "sync-target:read", "artifact:read", "pipeline:read",
        "monitoring:read", "alert:read", "security:read", "config:read"}},
  };
  return roles;
}

// Wider than the seeded roles: "admin" is listed although seedRoles does not create it.
const std::vector<std::string>& ReservedRoleNames() {
  static const std::vector<std::string> names = {"admin",     "platform_admin", "project_admin",
                                                 "developer", "operator",       "viewer"};
  return names;
}

// Compares whole texts and expands no wildcard: the list must hold kSuperPermission itself. An
// empty list gives false.
bool GrantsEverything(const std::vector<std::string>& permissions) {
  return std::find(permissions.begin(), permissions.end(), kSuperPermission) != permissions.end();
}

// Built once, on the first call, from two sources: the route table below and the seeded roles. A
// new guarded route needs its resource and verb here, unless a seeded role already names the pair.
const rbac::Vocabulary& PermissionVocabulary() {
  static const rbac::Vocabulary vocabulary = [] {
    rbac::Vocabulary v;
    // Resources and the verbs that guard their routes.
    const std::pair<const char*, std::vector<const char*>> routes[] = {
        {"desired-state", {"read", "write"}},       {"bundle", {"read", "write"}},
        {"channel", {"read", "write"}},             {"policy", {"read", "write"}},
        {"deployment", {"read", "execute"}},        {"drift", {"read", "reconcile"}},
        {"agent", {"read"}},                        {"env", {"read", "execute", "write"}},
        {"git-repo", {"read", "write", "execute"}}, {"sync-target", {"read", "write", "execute"}},
        {"artifact", {"read", "write", "execute"}}, {"pipeline", {"read", "write", "execute"}},
        {"monitoring", {"read", "write", "execute"}}, {"alert", {"read", "write", "execute"}},
        {"security", {"read", "write", "execute"}}, {"config", {"read", "write", "execute"}},
        {"signer", {"read", "write"}},              {"apikey", {"read", "write"}},
        {"audit", {"read"}},                        {"project", {"read", "write"}},
        {"role", {"read", "write"}},                {"user", {"read", "write"}},
    };
    // Joins each resource with its verbs, so "drift" yields "drift:read" and "drift:reconcile".
    for (const auto& [resource, verbs] : routes)
      for (const char* verb : verbs) v.insert(fmt::format("{}:{}", resource, verb));
    // Adds what the roles grant beyond the route table; "agent:manage" of the operator role comes
    // in only this way. Wildcards such as "*:*" are left out, since they are patterns and not
    // single permissions.
    for (const auto& r : seedRoles())
      for (const auto& p : r.perms)
        if (!rbac::HoldsWildcard(p)) v.insert(p);
    return v;
  }();
  return vocabulary;
}

// The part of the reserved names that stands for administrators; developer, operator and viewer
// are not among them.
const std::vector<std::string>& AdministratorRoleNames() {
  static const std::vector<std::string> names = {"admin", "platform_admin", "project_admin"};
  return names;
}

// Looks before it inserts, so a repeated call for the same role and permission writes nothing. It
// takes a Session, which lets the caller choose what the count and the insert run on.
Status EnsureRolePermission(const ctx::Context& c, const db::Session& s, uint64_t role_id,
                            const std::string& permission) {
  VT_TRY(auto n, db::Count<model::RolePermission>(c, s, "role_id = ? AND permission_type = ? AND resource_name = ?",
                                                  {role_id, kActionAccess, permission}));
  if (n > 0) return {};
  model::RolePermission rp;
  rp.RoleID = role_id;
  rp.PermissionType = std::string(kActionAccess);
  rp.ResourceName = permission;
  VT_CHECK(db::Insert(c, s, rp));
  // Reached only after a row was really added; a grant that already existed returns above without
  // this call.
  repository::IdentityChanged();
  return {};
}

// Meant to be run again and again: roles, grants and the admin link are added where they are
// absent and left alone where they exist. The steps are separate statements with no transaction
// around them, so a failure part way keeps what was written, and the next run fills in the rest.
Status SeedRoles(const ctx::Context& c, const db::Database& db, std::optional<log::Logger> logger) {
  const log::Logger& log = logger ? *logger : log::Default();
  for (const auto& seed : seedRoles()) {
    model::Role role;
    role.RoleName = seed.name;
    if (auto st = db::InsertOrIgnore(c, db, role); !st)
      return Fail(Wrap(fmt::format("创建角色 {} 失败: ", seed.name), st.error()));
    // Read back because the insert may have been ignored for a role that exists; the grants need
    // the id of the stored row, not of the local one.
    auto stored = db::First<model::Role>(c, db, "role_name = ?", {seed.name});
    // Two cases share this exit: the query failed, or it found no row. The second has no error of
    // its own, so ErrNoRows stands in.
    if (!stored || !*stored)
      return Fail(Wrap(fmt::format("查询角色 {} 失败: ", seed.name), stored ? db::ErrNoRows() : stored.error()));
    for (const auto& perm : seed.perms) {
      if (auto st = EnsureRolePermission(c, db, (*stored)->ID, perm); !st)
        return Fail(Wrap(fmt::format("写入角色 {} 权限 {} 失败: ", seed.name, perm), st.error()));
    }
    log.Info(c, "内置角色已就绪", {{"role", seed.name}, {"permissions", static_cast<int64_t>(seed.perms.size())}});
  }
  auto admin = db::First<model::User>(c, db, "username = ?", {"admin"});
  // Neither an absent user nor a failed lookup is an error here: the roles above are already in
  // place, so the function warns, skips the binding and reports success.
  if (!admin || !*admin) {
    log.Warn(c, "未找到 admin 用户，跳过 platform_admin 绑定",
             {{"error", admin ? std::string("record not found") : ErrorText(admin.error())}});
    return {};
  }
  // Only an administrator of the database: a user who is merely named
  // "admin" (the default administrator may carry another name) gains
  // nothing here.
  auto holds = db.QueryRow(c,
                           "SELECT COUNT(*) FROM user_roles JOIN roles ON roles.id = user_roles.role_id "
                           "WHERE user_roles.user_id = ? AND roles.role_name = ?",
                           {(*admin)->ID, "admin"});
  // Passes a failed query on as a failed number, so that the next line handles both the query's
  // error and the conversion's.
  auto n = holds ? db::ToInt((*holds)[0]) : Result<int64_t>(Fail(holds.error()));
  if (!n) return Fail(Wrap("查询 admin 用户角色失败: ", n.error()));
  // Holding the "admin" role is what counts. Without it the user keeps the roles it has, and
  // seeding still succeeds.
  if (*n == 0) {
    log.Warn(c, "admin 用户不持有 admin 角色，跳过 platform_admin 绑定", {{"user_id", (*admin)->ID}});
    return {};
  }
  // The loop above has ensured this role, so not finding it is an error, unlike a missing admin
  // user.
  auto role = db::First<model::Role>(c, db, "role_name = ?", {"platform_admin"});
  if (!role || !*role) return Fail(Wrap("查询 platform_admin 角色失败: ", role ? db::ErrNoRows() : role.error()));
  model::UserRole link;
  link.UserID = (*admin)->ID;
  link.RoleID = (*role)->ID;
  // On later starts the link already exists and the insert is ignored; the call to IdentityChanged
  // and the log line follow all the same.
  if (auto st = db::InsertOrIgnore(c, db, link); !st)
    return Fail(Wrap("绑定 admin 用户到 platform_admin 失败: ", st.error()));
  repository::IdentityChanged();
  log.Info(c, "admin 用户已绑定 platform_admin", {{"user_id", link.UserID}});
  return {};
}

// Project names are unique, so once a project called "default" exists the insert is ignored, and a
// description changed since then is not overwritten.
Status SeedDefaultProject(const ctx::Context& c, const db::Database& db, std::optional<log::Logger> logger) {
  Project p;
  p.Name = "default";
  p.Description = "默认项目（TAD-11 项目级权限边界）";
  p.CreatedBy = "system";
  if (auto st = db::InsertOrIgnore(c, db, p); !st) return Fail(Wrap("创建默认项目失败: ", st.error()));
  (logger ? *logger : log::Default()).Info(c, "默认项目已就绪", {{"name", "default"}});
  return {};
}

}  // namespace vantri::dorvane::access
