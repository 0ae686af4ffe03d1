// Fixture of the RBAC service tests: the platform repositories over a fresh
// database of each dialect, behind thin wrappers that can fail any
// operation on demand and that offer the transactional extras only when asked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/rbac/rbac.h"
#include "platform/repository/repository_testing.h"

namespace vantri::rbac::testing {

// Operations to fail, named "<repository>.<operation>".
struct Faults {
  // Hit matches these names by exact string, so a misspelt entry is accepted and simply never
  // fires. An entry is not used up: with "roles.List" listed, a first and a second List both fail
  // until the test erases it. The wrappers share one Faults object, so a test can change the set
  // after the service is built.
  std::set<std::string> ops;
  // users.GetUserRoles fails for this user only.
  std::string roles_fail_user;
  // Runs once, after the next users.GetByID, roles.GetByID or
  // policies.GetByID has read its row: another writer's change between a
  // service's read and its write.
  std::function<void()> after_read;

  // Runs once, after the next users.Create or users.UpdateFields has
  // stored its row: another request between a service's write and what it
  // does next.
  std::function<void()> after_write;

  void AfterRead() {
    // std::exchange empties the slot before the hook runs. A hook that itself calls GetByID
    // through a wrapper therefore finds no hook and does not recurse, and a hook may set
    // after_read again to catch a later read.
    if (auto f = std::exchange(after_read, nullptr)) f();
  }
  void AfterWrite() {
    // The slot is cleared first here too, so a hook that creates a user of its own through the
    // wrapper does not start itself again.
    if (auto f = std::exchange(after_write, nullptr)) f();
  }

  // Null means "carry on", so a true result is the failure. The text carries the name:
  // "users.Create" gives "injected users.Create failure", which tells a test which step broke.
  Error Hit(const std::string& op) const { return ops.count(op) ? NewError("injected " + op + " failure") : nullptr; }
};

// The check returns from the enclosing method, so it has to stand before the delegating call: an
// injected failure then leaves the database untouched and the hooks still armed. The error is
// scoped to the if, which lets one method use the macro twice. The class needs a faults_ member.
#define RBAC_FAULT(op) \
  if (auto e = faults_->Hit(op)) return Fail(e)

// Holds the concrete repository because the derived wrapper reaches DeleteUserCascadeTx through
// it. On its own this class does not implement UserCascadeDeleter, so it plays a repository that
// lacks the extra.
class UserRepoStub : public repository::UserRepository {
 public:
  // Both pointers are shared with the fixture. Rows the fixture adds directly are the rows read
  // here, and a fault armed after construction takes effect at the next call.
  UserRepoStub(std::shared_ptr<repository::userRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::User& u) override {
    RBAC_FAULT("users.Create");
    auto st = in_->Create(c, u);
    // A failed insert leaves the hook armed for the next one that succeeds. The status is taken
    // before the hook runs, so the caller gets the outcome of its own insert whatever the hook
    // does.
    if (st) faults_->AfterWrite();
    return st;
  }
  Status Delete(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("users.Delete");
    return in_->Delete(c, id);
  }
  Result<std::vector<model::User>> GetAll(const ctx::Context& c) override {
    RBAC_FAULT("users.GetAll");
    return in_->GetAll(c);
  }
  Result<std::optional<model::User>> GetByID(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("users.GetByID");
    auto read = in_->GetByID(c, id);
    // The result is captured before the hook runs, so the caller goes on with the row as it was
    // while the database already holds the hook's change. If the hook deletes the user, the caller
    // still receives that user. The hook is also used up by a lookup that fails or finds nothing.
    faults_->AfterRead();
    return read;
  }
  Result<std::optional<model::User>> GetByUsername(const ctx::Context& c, const std::string& n) override {
    RBAC_FAULT("users.GetByUsername");
    return in_->GetByUsername(c, n);
  }
  Status IncrementFailedLoginAttempts(const ctx::Context& c, const std::string& id) override {
    // There is no fault check on this path, so listing the operation in ops has no effect.
    return in_->IncrementFailedLoginAttempts(c, id);
  }
  Status LockUserAccount(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("users.LockUserAccount");
    return in_->LockUserAccount(c, id);
  }
  Status UnlockUserAccount(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("users.UnlockUserAccount");
    return in_->UnlockUserAccount(c, id);
  }
  Status Update(const ctx::Context& c, model::User& u) override {
    RBAC_FAULT("users.Update");
    return in_->Update(c, u);
  }
  Result<bool> UpdateFields(const ctx::Context& c, const model::User& u,
                            const std::vector<std::string>& columns) override {
    RBAC_FAULT("users.UpdateFields");
    auto found = in_->UpdateFields(c, u, columns);
    // found tells whether the update ran, *found whether there was a row to change. The first must
    // be tested before the second is read, and in either negative case the hook stays armed.
    if (found && *found) faults_->AfterWrite();
    return found;
  }

 protected:
  // Protected rather than private, because UserRepoTxStub uses both members and RBAC_FAULT expands
  // to faults_.
  std::shared_ptr<repository::userRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

// Rebuild hands this over as a shared_ptr<UserRepository>, so the extra interface can be found
// only through the object's dynamic type. It adds no state and inherits the constructor.
class UserRepoTxStub final : public UserRepoStub, public repository::UserCascadeDeleter {
 public:
  using UserRepoStub::UserRepoStub;
  Status DeleteUserCascadeTx(const ctx::Context& c, const std::string& id) override {
    // This name is separate from "users.Delete", so a test can fail the cascade while the plain
    // delete still works, or the other way round.
    RBAC_FAULT("users.DeleteUserCascadeTx");
    return in_->DeleteUserCascadeTx(c, id);
  }
};

class RoleRepoStub : public repository::RoleRepository {
 public:
  RoleRepoStub(std::shared_ptr<repository::roleRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::Role& r) override {
    RBAC_FAULT("roles.Create");
    return in_->Create(c, r);
  }
  Status Delete(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("roles.Delete");
    return in_->Delete(c, id);
  }
  Result<std::optional<model::Role>> GetByID(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("roles.GetByID");
    auto read = in_->GetByID(c, id);
    // The after_read slot is shared with the user and policy wrappers, and the first GetByID to be
    // reached takes it. If a call reads a user and then a role, the hook runs at the user read; to
    // act at the role read it has to set itself again from inside.
    faults_->AfterRead();
    return read;
  }
  Result<std::optional<model::Role>> GetByName(const ctx::Context& c, const std::string& n) override {
    RBAC_FAULT("roles.GetByName");
    return in_->GetByName(c, n);
  }
  Result<std::vector<model::Role>> List(const ctx::Context& c, int limit, int offset) override {
    RBAC_FAULT("roles.List");
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::Role& r) override {
    RBAC_FAULT("roles.Update");
    return in_->Update(c, r);
  }

 protected:
  std::shared_ptr<repository::roleRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

// Follows the same pattern as UserRepoTxStub: used when Build::tx is true, while RoleRepoStub
// alone stands for a repository without the cascade.
class RoleRepoTxStub final : public RoleRepoStub, public repository::RoleCascadeDeleter {
 public:
  using RoleRepoStub::RoleRepoStub;
  Status DeleteRoleCascadeTx(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("roles.DeleteRoleCascadeTx");
    return in_->DeleteRoleCascadeTx(c, id);
  }
};

class PermissionRepoStub : public PermissionRepository {
 public:
  PermissionRepoStub(std::shared_ptr<repository::rolePermissionRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::RolePermission& p) override {
    // Tested first, so this name fails inserts of new and kept rows alike. With only
    // "perms.CreateKept" listed, a row with ID 0 is stored and a row with ID 7 fails, which can
    // stop a delete-and-insert sequence halfway.
    RBAC_FAULT("perms.Create");
    // Fails the re-insert of a kept row, which carries its id.
    if (p.ID != 0) RBAC_FAULT("perms.CreateKept");
    return in_->Create(c, p);
  }
  Status Delete(const ctx::Context& c, const repository::Key& id) override {
    RBAC_FAULT("perms.Delete");
    return in_->Delete(c, id);
  }
  Status DeleteByRoleID(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("perms.DeleteByRoleID");
    return in_->DeleteByRoleID(c, id);
  }
  Result<std::vector<std::string>> GetAllowedColumnsByUserID(const ctx::Context& c, const std::string& id) override {
    return in_->GetAllowedColumnsByUserID(c, id);
  }
  Result<std::optional<model::RolePermission>> GetByID(const ctx::Context& c, const repository::Key& id) override {
    RBAC_FAULT("perms.GetByID");
    return in_->GetByID(c, id);
  }
  Result<std::vector<model::RolePermission>> GetByRoleIDAndPermissionType(const ctx::Context& c, uint64_t id,
                                                                          const std::string& t) override {
    RBAC_FAULT("perms.GetByRoleIDAndPermissionType");
    return in_->GetByRoleIDAndPermissionType(c, id, t);
  }
  Result<std::vector<model::RolePermission>> List(const ctx::Context& c, int limit, int offset) override {
    RBAC_FAULT("perms.List");
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::RolePermission& p) override {
    RBAC_FAULT("perms.Update");
    return in_->Update(c, p);
  }

 protected:
  std::shared_ptr<repository::rolePermissionRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

// The replace is a single call here, so its one fault strikes before any row changes. Without this
// interface a test can fail the separate deletes and inserts one by one.
class PermissionRepoTxStub final : public PermissionRepoStub, public repository::RolePermissionReplacer {
 public:
  using PermissionRepoStub::PermissionRepoStub;
  Result<std::vector<model::RolePermission>> ReplaceRolePermissionsTx(
      const ctx::Context& c, uint64_t role_id, std::vector<model::RolePermission> rows) override {
    RBAC_FAULT("perms.ReplaceRolePermissionsTx");
    // The rows arrive by value and are moved on, so the caller's own list is unaffected unless the
    // caller moved it in.
    return in_->ReplaceRolePermissionsTx(c, role_id, std::move(rows));
  }
};

// Serves both values of Build::tx, having no transactional variant; hence it is final and its
// members are private.
class UserRoleRepoStub final : public repository::UserRoleRepository {
 public:
  UserRoleRepoStub(std::shared_ptr<repository::userRoleRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::UserRole& l) override {
    RBAC_FAULT("links.Create");
    return in_->Create(c, l);
  }
  Status Delete(const ctx::Context& c, const repository::Key& k) override {
    RBAC_FAULT("links.Delete");
    return in_->Delete(c, k);
  }
  Status DeleteByUserID(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("links.DeleteByUserID");
    return in_->DeleteByUserID(c, id);
  }
  Result<std::optional<model::UserRole>> GetByID(const ctx::Context& c, const repository::Key& k) override {
    return in_->GetByID(c, k);
  }
  Result<std::vector<model::UserRole>> GetByRoleID(const ctx::Context& c, uint64_t id) override {
    return in_->GetByRoleID(c, id);
  }
  Result<std::vector<model::UserRole>> GetByUserID(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("links.GetByUserID");
    return in_->GetByUserID(c, id);
  }
  Result<std::optional<model::UserRole>> GetByUserIDAndRoleID(const ctx::Context& c, const std::string& u,
                                                              uint64_t r) override {
    RBAC_FAULT("links.GetByUserIDAndRoleID");
    return in_->GetByUserIDAndRoleID(c, u, r);
  }
  Result<std::vector<model::Role>> GetUserRoles(const ctx::Context& c, const std::string& id) override {
    RBAC_FAULT("links.GetUserRoles");
    // The check for an empty name keeps the default setting from failing a lookup made with an
    // empty id. With roles_fail_user set to "u-2", a walk over u-1, u-2 and u-3 gets the roles of
    // the first and fails at the second, which listing the operation in ops cannot do.
    if (!faults_->roles_fail_user.empty() && id == faults_->roles_fail_user) {
      return Fail(NewError("injected links.GetUserRoles failure"));
    }
    return in_->GetUserRoles(c, id);
  }
  Result<std::vector<model::UserRole>> List(const ctx::Context& c, int limit, int offset) override {
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::UserRole& l) override { return in_->Update(c, l); }

 private:
  std::shared_ptr<repository::userRoleRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

class PolicyRepoStub final : public repository::RowLevelSecurityPolicyRepository {
 public:
  PolicyRepoStub(std::shared_ptr<repository::rowLevelSecurityPolicyRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::RowLevelSecurityPolicy& p) override {
    RBAC_FAULT("policies.Create");
    return in_->Create(c, p);
  }
  Status Delete(const ctx::Context& c, const repository::Key& k) override {
    RBAC_FAULT("policies.Delete");
    return in_->Delete(c, k);
  }
  Result<std::optional<model::RowLevelSecurityPolicy>> GetByID(const ctx::Context& c,
                                                               const repository::Key& k) override {
    RBAC_FAULT("policies.GetByID");
    auto read = in_->GetByID(c, k);
    // An UpdateFields that follows in the same service call meets the policy as the hook left it,
    // changed or deleted, while the service still holds the earlier copy.
    faults_->AfterRead();
    return read;
  }
  Result<std::optional<model::RowLevelSecurityPolicy>> GetByPolicyName(const ctx::Context& c,
                                                                       const std::string& n) override {
    return in_->GetByPolicyName(c, n);
  }
  Result<std::vector<model::RowLevelSecurityPolicy>> List(const ctx::Context& c, int limit, int offset) override {
    RBAC_FAULT("policies.List");
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::RowLevelSecurityPolicy& p) override {
    RBAC_FAULT("policies.Update");
    return in_->Update(c, p);
  }
  Result<bool> UpdateFields(const ctx::Context& c, const model::RowLevelSecurityPolicy& p,
                            const std::vector<std::string>& columns) override {
    RBAC_FAULT("policies.UpdateFields");
    // The found flag is passed through as it is. after_write does not fire here; it belongs to the
    // user wrapper.
    return in_->UpdateFields(c, p, columns);
  }

 private:
  std::shared_ptr<repository::rowLevelSecurityPolicyRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

class PolicyLinkRepoStub final : public repository::RoleRLSPolicyRepository {
 public:
  PolicyLinkRepoStub(std::shared_ptr<repository::roleRLSPolicyRepositoryImpl> in, std::shared_ptr<Faults> f)
      : in_(std::move(in)), faults_(std::move(f)) {}
  Status Create(const ctx::Context& c, model::RoleRLSPolicy& l) override {
    RBAC_FAULT("policy_links.Create");
    return in_->Create(c, l);
  }
  Status Delete(const ctx::Context& c, const repository::Key& k) override {
    RBAC_FAULT("policy_links.Delete");
    return in_->Delete(c, k);
  }
  Status DeleteByRoleID(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("policy_links.DeleteByRoleID");
    return in_->DeleteByRoleID(c, id);
  }
  Result<std::optional<model::RoleRLSPolicy>> GetByID(const ctx::Context& c, const repository::Key& k) override {
    return in_->GetByID(c, k);
  }
  Result<std::vector<model::RoleRLSPolicy>> GetByRoleID(const ctx::Context& c, uint64_t id) override {
    RBAC_FAULT("policy_links.GetByRoleID");
    return in_->GetByRoleID(c, id);
  }
  Result<std::vector<model::RoleRLSPolicy>> List(const ctx::Context& c, int limit, int offset) override {
    RBAC_FAULT("policy_links.List");
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::RoleRLSPolicy& l) override { return in_->Update(c, l); }

 private:
  std::shared_ptr<repository::roleRLSPolicyRepositoryImpl> in_;
  std::shared_ptr<Faults> faults_;
};

#undef RBAC_FAULT

// An audit sink whose every write fails.
class FailingAuditService final : public audit::AuditService {
 public:
  Result<std::vector<domain::AuditLogResponse>> GetAIDecisions(const ctx::Context&, const std::string&, int,
                                                               int) override {
    // Reads succeed with an empty list, so only the write path is broken.
    return std::vector<domain::AuditLogResponse>{};
  }
  Result<std::vector<domain::AuditLogResponse>> GetAuditLogs(const ctx::Context&, const std::vector<std::string>&,
                                                             const std::vector<std::string>&, std::optional<Time>,
                                                             std::optional<Time>, int, int) override {
    return std::vector<domain::AuditLogResponse>{};
  }
  Status LogEvent(const ctx::Context&, const std::string&, const std::string&, const Json&,
                  const std::string&) override {
    // LogEvent and LogEventRef fail alike, so a test does not depend on which of the two the
    // service calls.
    return Fail(NewError("audit store down"));
  }
  Status LogEventRef(const ctx::Context&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const Json&, const std::string&) override {
    return Fail(NewError("audit store down"));
  }
};

class FakeCatalog final : public domain::PermissionCatalogSource {
 public:
  // Handed out by copy, so a change made here shows in the next listing but not in one already
  // returned.
  std::vector<domain::PermissionCatalogTable> tables;
  // Takes precedence over tables. The test keeps its pointer to the catalog and can flip this
  // after the service is built.
  bool fail = false;
  Result<std::vector<domain::PermissionCatalogTable>> ListTablesWithColumns(const ctx::Context&) override {
    if (fail) return Fail(NewError("catalog down"));
    return tables;
  }
};

// Events() expects this id on each recorded event, so a test that calls it must pass kActor as
// actor_id.
inline constexpr const char* kActor = "actor-1";

class RBACTest : public repository::RepositoryTest {
 protected:
  struct Build {
    bool tx = true;       // repositories offer the transactional extras
    bool audited = true;  // an audit service is present
    // Rebuild looks at this before audited, so setting it gives the failing sink whatever audited
    // says.
    bool failing_audit = false;
    // Null leaves the option out altogether instead of passing a null source.
    std::shared_ptr<domain::PermissionCatalogSource> catalog = nullptr;
    bool keep_administrators = false;  // WithLastAdministratorBindingKept
  };

  void SetUp() override {
    // The base comes first because the repositories below are built over its db.
    RepositoryTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function only, so without
    // this test the code would go on to use a db that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    users = repository::NewUserRepository(db);
    roles = repository::NewRoleRepository(db);
    links = repository::NewUserRoleRepository(db);
    perms = repository::NewRolePermissionRepository(db);
    policies = repository::NewRowLevelSecurityPolicyRepository(db);
    policy_links = repository::NewRoleRLSPolicyRepository(db);
    Rebuild({});
  }

  // Replaces the service but keeps the database, the repositories and the faults. Rows added
  // earlier stay visible and armed faults stay armed, while recorder and logs start empty, so a
  // test must read the events and records it needs before calling this again.
  void Rebuild(const Build& b) {
    // Created even when the service gets another sink or none; Events() then returns an empty list
    // instead of reading a null pointer.
    recorder = std::make_shared<audit::RecordingAuditService>();
    // Stays null when both audit flags are off, which builds a service without an audit service.
    std::shared_ptr<audit::AuditService> sink;
    if (b.failing_audit) {
      sink = std::make_shared<FailingAuditService>();
    } else if (b.audited) {
      sink = recorder;
    }
    std::shared_ptr<repository::UserRepository> u;
    std::shared_ptr<repository::RoleRepository> r;
    std::shared_ptr<PermissionRepository> p;
    // The three wrappers change together, so a service sees the extras on all of these
    // repositories or on none.
    if (b.tx) {
      u = std::make_shared<UserRepoTxStub>(users, faults);
      r = std::make_shared<RoleRepoTxStub>(roles, faults);
      p = std::make_shared<PermissionRepoTxStub>(perms, faults);
    } else {
      u = std::make_shared<UserRepoStub>(users, faults);
      r = std::make_shared<RoleRepoStub>(roles, faults);
      p = std::make_shared<PermissionRepoStub>(perms, faults);
    }
    std::vector<Option> options;
    if (b.catalog) options.push_back(WithPermissionCatalogSource(b.catalog));
    if (b.keep_administrators) options.push_back(WithLastAdministratorBindingKept(db));
    logs = std::make_shared<log::MemorySink>();
    svc = NewRBACService(u, r, p, std::make_shared<UserRoleRepoStub>(links, faults), log::Logger(logs),
                         std::make_shared<PolicyRepoStub>(policies, faults),
                         std::make_shared<PolicyLinkRepoStub>(policy_links, faults), sink, std::move(options));
  }

  // Writes through the real repository, not the wrapper, so test data can be set up while
  // "roles.Create" is listed in ops. The object given to Create is the one returned, so whatever
  // Create fills in reaches the test.
  model::Role AddRole(std::string name) {
    model::Role r = repository::MakeRole(std::move(name));
    auto st = roles->Create(ctx, r);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The streamed
    // text is evaluated only on failure, so error() is not called on a success.
    EXPECT_TRUE(st) << ErrorText(st.error());
    return r;
  }
  model::User AddUser(std::string id, std::string username) {
    model::User u = repository::MakeUser(std::move(id), std::move(username));
    auto st = users->Create(ctx, u);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return u;
  }
  // Binds the role directly, so it neither passes the service's checks nor records an event.
  void Link(const std::string& user_id, uint64_t role_id) {
    auto st = links->AssignRoleToUser(ctx, user_id, role_id);
    EXPECT_TRUE(st) << ErrorText(st.error());
  }
  // Without a filter the FilterCondition is left unset, which differs from an empty string.
  model::RolePermission AddPermission(uint64_t role_id, std::string_view type, std::string resource,
                                      std::optional<std::string> filter = std::nullopt) {
    auto p = repository::MakePermission(role_id, type, std::move(resource));
    p.FilterCondition = std::move(filter);
    auto st = perms->Create(ctx, p);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return p;
  }
  // Table and type are fixed, so policies made here differ in name and rule only; a test that
  // needs another table builds the row itself.
  model::RowLevelSecurityPolicy AddPolicy(std::string name, std::string rule = "region = 'north'") {
    model::RowLevelSecurityPolicy p;
    p.PolicyName = std::move(name);
    p.TargetTable = "orders";
    p.PolicyType = "filter";
    p.PolicyRule = std::move(rule);
    auto st = policies->Create(ctx, p);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return p;
  }
  void LinkPolicy(uint64_t role_id, uint64_t policy_id) {
    model::RoleRLSPolicy l;
    l.RoleID = role_id;
    l.RowLevelSecurityPolicyID = policy_id;
    auto st = policy_links->Create(ctx, l);
    EXPECT_TRUE(st) << ErrorText(st.error());
  }

  // The recorded events as {type, details}, each checked for the actor and "SUCCESS".
  std::vector<std::pair<std::string, std::string>> Events() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Events keep the recorder's order, so a test can compare the whole list and check the
    // sequence too. A wrong actor or result fails the test, but the event is still returned.
    for (const auto& e : recorder->Events()) {
      EXPECT_EQ(e.user_id, kActor) << e.event_type;
      EXPECT_EQ(e.result, "SUCCESS") << e.event_type;
      out.emplace_back(e.event_type, json::WriteSorted(e.details));
    }
    return out;
  }
  // Builds the expected side of a comparison with Events(). Both go through the same writer, so
  // equal details give equal text.
  static std::pair<std::string, std::string> Event(std::string type, const Json& details) {
    return {std::move(type), json::WriteSorted(details)};
  }

  bool Logged(log::Level level, std::string_view message) const {
    for (const auto& r : logs->Records()) {
      // Level and message must both match exactly; part of a message does not count. Only records
      // since the last Rebuild are searched.
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

  // These are the real repositories. A test uses them to read or change rows behind the service's
  // back, with no faults or hooks in the way.
  std::shared_ptr<repository::userRepositoryImpl> users;
  std::shared_ptr<repository::roleRepositoryImpl> roles;
  std::shared_ptr<repository::userRoleRepositoryImpl> links;
  std::shared_ptr<repository::rolePermissionRepositoryImpl> perms;
  std::shared_ptr<repository::rowLevelSecurityPolicyRepositoryImpl> policies;
  std::shared_ptr<repository::roleRLSPolicyRepositoryImpl> policy_links;
  // Created with the fixture object, which gtest makes anew for each test, so faults do not leak
  // from one test to the next.
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::shared_ptr<audit::RecordingAuditService> recorder;
  std::shared_ptr<log::MemorySink> logs;
  std::shared_ptr<RBACService> svc;
};

// The status of a result, its value dropped.
template <class R>
Status Drop(const R& result) {
  // Lets one table of checks hold calls with different value types, since each becomes a plain
  // Status with the same error.
  if (result) return {};
  return Fail(result.error());
}

// The coded error of a failed result: code, status and detail.
template <class R>
std::string Coded(const R& result) {
  if (result) return "ok";
  auto q = ierr::AsQuendel(result.error());
  // An error without a code stays visible as such, so a test notices when a plain error was handed
  // back where a coded one was expected.
  if (!q) return "uncoded: " + ErrorText(result.error());
  // A NotFound error with the detail "no role 7" reads "NOT_FOUND 404 no role 7", so one string
  // comparison covers all three parts.
  return q->Code + " " + std::to_string(q->Status) + " " + q->Detail;
}

}  // namespace vantri::rbac::testing
