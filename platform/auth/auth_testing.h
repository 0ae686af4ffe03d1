// Fixture of the security and login tests: the platform tables on a fresh
// database of each dialect, the real repositories, a security service over
// them, a recording audit trail and a log kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/repository.h"
#include "platform/repository/repository_testing.h"
#include "platform/security/password.h"

namespace vantri::auth::testing {

// Expects a coded error with this code, status and detail.
inline void ExpectCoded(const Error& err, std::string_view code, int status, std::string_view detail) {
  // The ASSERT lines return from this helper only. A missing or uncoded error therefore stops
  // here, before `q` is dereferenced, while the calling test runs on unless it checks
  // HasFatalFailure itself.
  ASSERT_TRUE(err) << "no error";
  auto q = ierr::AsQuendel(err);
  ASSERT_TRUE(q) << ErrorText(err);
  EXPECT_EQ(q->Code, code) << ErrorText(err);
  EXPECT_EQ(q->Status, status) << ErrorText(err);
  EXPECT_EQ(q->Detail, detail) << ErrorText(err);
}

// A result that holds a value ends the check first, since only a failed one has an error to hand
// to the overload above.
template <class T>
void ExpectCoded(const Result<T>& r, std::string_view code, int status, std::string_view detail) {
  ASSERT_FALSE(r) << "no error";
  ExpectCoded(r.error(), code, status, detail);
}

// The role operations of the login over the platform repositories; the
// administrator test fails on request.
class RepoRoleLookup final : public RoleLookup {
 public:
  RepoRoleLookup(std::shared_ptr<repository::userRoleRepositoryImpl> links,
                 std::shared_ptr<repository::roleRepositoryImpl> roles)
      : links_(std::move(links)), roles_(std::move(roles)) {}

  Result<bool> IsUserAdmin(const ctx::Context& ctx, const std::string& user_id,
                           const std::string& admin_role_name) override {
    // Returns before `links_` is asked, so the failure comes out the same whatever roles the user
    // holds in the database.
    if (fail_admin) return Fail(ierr::New(ierr::ErrInternalServer, "Failed to retrieve user roles"));
    return links_->IsUserAdmin(ctx, user_id, admin_role_name);
  }
  Result<model::Role> GetRoleByName(const ctx::Context& ctx, const std::string& name) override {
    // Two outcomes stay apart: a failed query is passed on as it is, while a query that finds no
    // row becomes ErrNotFound with the name in its detail.
    VT_TRY(auto role, roles_->GetByName(ctx, name));
    if (!role) return Fail(ierr::New(ierr::ErrNotFound, "Role with name '" + name + "' not found."));
    return *role;
  }
  // The last argument is unnamed and has no effect; the link is written from the user and role ids
  // alone.
  Status AssignUserRole(const ctx::Context& ctx, const std::string& user_id, uint64_t role_id,
                        const std::string&) override {
    return links_->AssignRoleToUser(ctx, user_id, role_id);
  }

  // Atomic, so a test may flip it while another thread is inside a login. Only IsUserAdmin reads
  // it; the other two operations keep working.
  std::atomic<bool> fail_admin = false;

 private:
  std::shared_ptr<repository::userRoleRepositoryImpl> links_;
  std::shared_ptr<repository::roleRepositoryImpl> roles_;
};

// gtest builds a new fixture object for each test, so configuration, log and audit trail start
// anew. Repositories, services and helpers share the base fixture's `db`, which is how a row added
// by a helper becomes visible to the service under test.
class AuthDBTest : public repository::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // When the base set-up skips or fails, the members below stay null. That is harmless because
    // gtest then leaves out the test body, but a TearDown added here would still run and must
    // allow for it.
    if (IsSkipped() || HasFatalFailure()) return;
    // The MFA table is migrated here, on the database that the base set-up has opened.
    RT_ASSERT_OK(db::Migrate<MFAConfig>(ctx, db));
    users = repository::NewUserRepository(db);
    roles = repository::NewRoleRepository(db);
    links = repository::NewUserRoleRepository(db);
    perms = repository::NewRolePermissionRepository(db);
    settings = repository::NewSettingRepository(db);
    cfg = std::make_shared<config::Config>();
    cfg->Security.SecretKey = "test-signing-key";
    cfg->Security.AccessTokenExpireMinutes = 300;
    cfg->Security.UsernameFallback = true;
    cfg->App.AdminRoleName = "admin";
    // Fixed text, not derived from the dialect that `db` runs on.
    cfg->Database.Type = "SQLite";
    // Order matters from here: the logger needs the sink, and the security service takes the
    // logger, the repositories and the filled configuration. The sink is kept as a member so that
    // Logged can read what was written.
    sink = std::make_shared<log::MemorySink>();
    logger = log::Logger(sink);
    security = NewSecurityService(FromPlatform(users), FromPlatform(roles), FromPlatform(links), FromPlatform(perms),
                                  FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
                                  FromPlatform(repository::NewRoleRLSPolicyRepository(db)), FromPlatform(settings),
                                  cfg, logger);
    audit = std::make_shared<audit::RecordingAuditService>();
    // Built on the same `links` and `roles` objects as the security service, so a role given
    // through Link counts for both.
    rbac = std::make_shared<RepoRoleLookup>(links, roles);
  }

  model::Role AddRole(const std::string& name) {
    model::Role r;
    r.RoleName = name;
    auto st = roles->Create(ctx, r);
    // EXPECT instead of ASSERT, because gtest's fatal checks need a function that returns void.
    // The streamed text is evaluated only on failure, so error() is not called on a success.
    EXPECT_TRUE(st) << ErrorText(st.error());
    return r;
  }
  // A user with a bcrypt hash of `password` (no hash when empty).
  model::User AddUser(const std::string& id, const std::string& username, const std::string& password = "",
                      const std::vector<uint64_t>& role_ids = {});
  void Link(const std::string& user_id, uint64_t role_id) {
    auto st = links->AssignRoleToUser(ctx, user_id, role_id);
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  void Grant(uint64_t role_id, const std::string& resource,
             std::string_view type = model::PermissionTypeTableAccess) {
    auto p = repository::MakePermission(role_id, type, resource);
    auto st = perms->Create(ctx, p);
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  // A filter policy on `table`, held by the role.
  void AddRowPolicy(uint64_t role_id, const std::string& name, const std::string& table, const std::string& rule) {
    model::RowLevelSecurityPolicy p;
    p.PolicyName = name;
    p.TargetTable = table;
    p.PolicyType = "filter";
    p.PolicyRule = rule;
    // The policy goes in first because the insert fills `p.ID`, which the link row below needs.
    // With the order reversed the role would point to no policy.
    RT_ASSERT_OK(db::Insert(ctx, db, p));
    model::RoleRLSPolicy l;
    l.RoleID = role_id;
    l.RowLevelSecurityPolicyID = p.ID;
    RT_ASSERT_OK(db::Insert(ctx, db, l));
  }
  model::User Reload(const std::string& username) {
    auto u = users->GetByUsername(ctx, username);
    EXPECT_TRUE(u && *u);
    // The first dereference opens the result, the second the optional inside it. After a failed
    // query or an unknown username the test gets a default User along with the recorded failure,
    // so its later checks compare against empty fields.
    return u && *u ? **u : model::User{};
  }
  // Log records with this message.
  std::vector<log::Record> Logged(std::string_view message) const {
    // Compares the whole message, not a part of it, and returns copies that stay valid when more
    // is logged.
    std::vector<log::Record> out;
    for (auto& r : sink->Records())
      if (r.message == message) out.push_back(r);
    return out;
  }

  std::shared_ptr<repository::userRepositoryImpl> users;
  std::shared_ptr<repository::roleRepositoryImpl> roles;
  std::shared_ptr<repository::userRoleRepositoryImpl> links;
  std::shared_ptr<repository::rolePermissionRepositoryImpl> perms;
  std::shared_ptr<repository::settingRepositoryImpl> settings;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<log::MemorySink> sink;
  log::Logger logger;
  std::shared_ptr<securityService> security;
  std::shared_ptr<audit::RecordingAuditService> audit;
  std::shared_ptr<RepoRoleLookup> rbac;
};

// Bcrypt at cost 10 is slow on purpose: hash each test password once.
inline const std::string& HashOf(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  // Held while hashing as well, so two threads that ask for the same new password produce one hash
  // and the second waits for it. The cache is shared by all tests of the process.
  std::lock_guard lock(mu);
  auto it = cache.find(password);
  if (it == cache.end()) {
    auto h = security::HashPassword(password);
    it = cache.emplace(password, h ? *h : std::string()).first;
  }
  // The reference stays valid after the lock is released: std::map does not move its entries on
  // insert, and nothing is erased.
  return it->second;
}

// Defined down here because it needs HashOf.
inline model::User AuthDBTest::AddUser(const std::string& id, const std::string& username,
                                       const std::string& password, const std::vector<uint64_t>& role_ids) {
  model::User u;
  u.ID = id;
  u.Username = username;
  // "no-hash" is not in bcrypt's format. Users added with the same password share one stored hash,
  // salt included.
  u.HashedPassword = password.empty() ? "no-hash" : HashOf(password);
  auto st = users->Create(ctx, u);
  EXPECT_TRUE(st) << ErrorText(st.error());
  // Links come after the user row they refer to. A failed Link ends only that call, so the
  // remaining roles are still tried.
  for (auto r : role_ids) Link(id, r);
  return u;
}

}  // namespace vantri::auth::testing
