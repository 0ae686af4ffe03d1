/*
 * Tests the repositories that hold users, roles, their links, permissions and row, column and
 * attribute policies, together with the identity version and the database instance id. The fixture
 * builds its repositories on one database handle, and its helpers insert rows that the tests then
 * read, change or delete. Several tests check what must hold between calls: cascades roll back as
 * a whole, locks are not undone by login writes, and access changes move the version. Others
 * release calls at once to check the outcome under contention. Row counts often confirm that a
 * refused or repeated call left nothing behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/repository/identity_version.h"
#include "platform/repository/repository.h"
#include "platform/repository/role_names.h"
#include "platform/repository/repository_testing.h"
#include "testing/at_once.h"

namespace vantri::repository {
namespace {

using model::PermissionTypeColumnAccess;
using model::PermissionTypeRowLevelFilter;
using model::PermissionTypeTableAccess;

// Takes its argument by value, so the caller's list keeps its order. Duplicates are kept, which
// the allowed-columns test depends on.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives role names in sorted order, so that tests compare which roles came back and not the order
// the join produced.
std::vector<std::string> RoleNames(const std::vector<model::Role>& roles) {
  std::vector<std::string> names;
  for (const auto& r : roles) names.push_back(r.RoleName);
  return Sorted(names);
}

class IdentityRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // A base SetUp that skipped or failed has returned here normally; going on would build
    // repositories without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    users = NewUserRepository(db);
    roles = NewRoleRepository(db);
    links = NewUserRoleRepository(db);
    perms = NewRolePermissionRepository(db);
    policies = NewRowLevelSecurityPolicyRepository(db);
    policy_links = NewRoleRLSPolicyRepository(db);
  }

  // Create writes the ID assigned by the database back into the record. The nonzero check catches
  // a lost ID here, before it turns up as a confusing failure in a link or permission.
  model::Role AddRole(std::string name) {
    model::Role r = MakeRole(std::move(name));
    auto st = roles->Create(ctx, r);
    EXPECT_TRUE(st) << ErrorText(st.error());
    EXPECT_NE(r.ID, 0u);
    return r;
  }
  // Unlike a role, a user gets its ID from the caller, so tests can name "u1" directly in later
  // calls.
  model::User AddUser(std::string id, std::string username) {
    model::User u = MakeUser(std::move(id), std::move(username));
    auto st = users->Create(ctx, u);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return u;
  }
  // The ASSERT leaves only this helper. A test goes on after a failed link, though it is already
  // marked as failed.
  void Link(const std::string& user_id, uint64_t role_id) {
    auto st = links->AssignRoleToUser(ctx, user_id, role_id);
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  // The type is free text, not limited to the three constants, which lets a test store a kind of
  // its own.
  model::RolePermission AddPermission(uint64_t role_id, std::string_view type, std::string resource) {
    auto p = MakePermission(role_id, type, std::move(resource));
    auto st = perms->Create(ctx, p);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return p;
  }
  // Every policy made here has the same rule whatever its name, so "south" also carries region =
  // 'north'.
  model::RowLevelSecurityPolicy AddPolicy(std::string name) {
    model::RowLevelSecurityPolicy p;
    p.PolicyName = std::move(name);
    p.TargetTable = "orders";
    p.PolicyType = "filter";
    p.PolicyRule = "region = 'north'";
    auto st = policies->Create(ctx, p);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return p;
  }

  std::shared_ptr<userRepositoryImpl> users;
  std::shared_ptr<roleRepositoryImpl> roles;
  std::shared_ptr<userRoleRepositoryImpl> links;
  std::shared_ptr<rolePermissionRepositoryImpl> perms;
  std::shared_ptr<rowLevelSecurityPolicyRepositoryImpl> policies;
  std::shared_ptr<roleRLSPolicyRepositoryImpl> policy_links;
};

// Not finding a row is a success with an empty optional. Callers must check both layers: the
// result for a failure, then the optional for a row.
TEST_P(IdentityRepositoryTest, MissingRowsAreNoRecordAndNoError) {
  RT_ASSERT_OK_AND_ASSIGN(auto u, users->GetByID(ctx, "nobody"));
  EXPECT_FALSE(u);
  RT_ASSERT_OK_AND_ASSIGN(auto by_name, users->GetByUsername(ctx, "nobody"));
  EXPECT_FALSE(by_name);
  RT_ASSERT_OK_AND_ASSIGN(auto role, roles->GetByID(ctx, 42));
  EXPECT_FALSE(role);
  RT_ASSERT_OK_AND_ASSIGN(auto role_by_name, roles->GetByName(ctx, "none"));
  EXPECT_FALSE(role_by_name);
  RT_ASSERT_OK_AND_ASSIGN(auto perm, perms->GetByID(ctx, Key(uint64_t{42})));
  EXPECT_FALSE(perm);
  RT_ASSERT_OK_AND_ASSIGN(auto link, links->GetByUserIDAndRoleID(ctx, "nobody", 1));
  EXPECT_FALSE(link);
  RT_ASSERT_OK_AND_ASSIGN(auto policy, policies->GetByPolicyName(ctx, "none"));
  EXPECT_FALSE(policy);
  RT_ASSERT_OK_AND_ASSIGN(auto all, users->GetAll(ctx));
  EXPECT_TRUE(all.empty());

  // Deletes and account updates of missing rows do nothing.
  RT_ASSERT_OK(users->Delete(ctx, "nobody"));
  RT_ASSERT_OK(roles->Delete(ctx, 42));
  RT_ASSERT_OK(perms->Delete(ctx, Key(uint64_t{42})));
  RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, "nobody"));
  RT_ASSERT_OK(users->LockUserAccount(ctx, "nobody"));
  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "nobody"));
  // The counter and lock calls above are updates that matched no row; none of them may create the
  // user.
  EXPECT_EQ(CountRows<model::User>(), 0);
}

// The role "unused" and the user "bob" are there to expose a join that lacks one of its
// conditions: either would add roles that alice does not have.
TEST_P(IdentityRepositoryTest, GetByUsernameLoadsEveryLinkedRole) {
  auto admin = AddRole("admin");
  auto viewer = AddRole("viewer");
  AddRole("unused");
  auto u = AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", admin.ID);
  Link("u1", viewer.ID);
  Link("u2", viewer.ID);

  RT_ASSERT_OK_AND_ASSIGN(auto got, users->GetByUsername(ctx, "alice"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->HashedPassword, "hash");
  EXPECT_EQ(got->CreatedAt, u.CreatedAt);
  EXPECT_EQ(RoleNames(got->Roles), (std::vector<std::string>{"admin", "viewer"}));
  // Permissions is an optional, so an unset value means not loaded, which differs from a role
  // loaded with an empty list.
  for (const auto& r : got->Roles) EXPECT_FALSE(r.Permissions);

  // The other lookups load no relation.
  RT_ASSERT_OK_AND_ASSIGN(auto by_id, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(by_id);
  // Roles is a plain vector, so a user read by ID looks the same as one without roles. Code that
  // decides on roles has to use a lookup that loads them.
  EXPECT_TRUE(by_id->Roles.empty());
}

TEST_P(IdentityRepositoryTest, FailuresAreWrappedWithTheStep) {
  auto cancelled = ctx.WithCancel();
  // Cancelling before the calls makes each query fail in a predictable way without damaging the
  // database.
  cancelled.Cancel();
  auto u = users->GetByID(cancelled, "u1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error()->Error(), "failed to get user by ID: context canceled");
  // The prefix must wrap the cause and not replace it: Is still has to find the cancellation
  // inside the error.
  EXPECT_TRUE(Is(u.error(), ctx::ErrCanceled()));

  auto admin = links->IsUserAdmin(cancelled, "u1", "admin");
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error()->Error(), "failed to check if user is admin: context canceled");

  auto cols = perms->GetAllowedColumnsByUserID(cancelled, "u1");
  ASSERT_FALSE(cols);
  EXPECT_EQ(cols.error()->Error(), "failed to get allowed columns by user ID: context canceled");

  // Unwrapped shapes hand the data layer's error on as it is.
  auto del = roles->Delete(cancelled, 1);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error()->Error(), "context canceled");
}

// Five increments go by ID with no record read in between, so the count has to grow from the
// stored value: 0 to 5. Unlocking then clears the counter along with the lock.
TEST_P(IdentityRepositoryTest, AccountCountersChangeInTheDatabase) {
  AddUser("u1", "alice");
  for (int i = 0; i < 5; ++i) RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, "u1"));
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(auto locked, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->FailedLoginAttempts, 5);
  EXPECT_TRUE(locked->IsLocked);

  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(auto unlocked, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->FailedLoginAttempts, 0);
  EXPECT_FALSE(unlocked->IsLocked);
}

// A lock has two parts, the flag and an optional end. A timed lock sets both, while one without an
// end stays until it is lifted.
TEST_P(IdentityRepositoryTest, LocksOfFailedLoginsCarryTheirEndAndOthersNone) {
  AddUser("u1", "alice");
  const Time until = text::Now() + std::chrono::minutes(15);
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u1", until));
  RT_ASSERT_OK_AND_ASSIGN(auto timed, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(timed && timed->LockedUntil);
  EXPECT_TRUE(timed->IsLocked);
  // The end is compared with a second of tolerance, because a stored timestamp may have less
  // precision than the clock value.
  EXPECT_LE(std::chrono::abs(*timed->LockedUntil - until), std::chrono::seconds(1));

  // An administrator's lock replaces the end: it stays.
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(auto held, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->IsLocked);
  EXPECT_FALSE(held->LockedUntil);

  // Starting again from a timed lock shows that unlocking clears the end as well as the flag,
  // leaving no old end on an open account.
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u1", until));
  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(auto open, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->IsLocked);
  EXPECT_FALSE(open->LockedUntil);
}

// The writes of a login never undo a lock set by an administrator meanwhile.
TEST_P(IdentityRepositoryTest, LoginWritesKeepAnAdministratorsLock) {
  AddUser("u1", "alice");
  // This end has already passed, but the lock does not vanish by itself: the lift further down
  // still finds it in the row.
  const Time until = text::Now() - std::chrono::minutes(1);
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u1", until));
  RT_ASSERT_OK_AND_ASSIGN(auto timed, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(timed && timed->LockedUntil);
  // The end is taken as read back. LiftLockEndingAt matches on the stored value, and the value
  // before storing may differ from it by rounding.
  const Time stored_end = *timed->LockedUntil;

  // Lifting is conditional on the end the caller saw. One second more is a different lock, so
  // nothing changes and the answer is false, not an error.
  RT_ASSERT_OK_AND_ASSIGN(bool other_end, users->LiftLockEndingAt(ctx, "u1", stored_end + std::chrono::seconds(1)));
  EXPECT_FALSE(other_end) << "a lock of another end was lifted";
  // This lock removes the end from the row, so the end read earlier no longer matches and the late
  // lift has no effect.
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(bool over_admin, users->LiftLockEndingAt(ctx, "u1", stored_end));
  EXPECT_FALSE(over_admin) << "an administrator's lock was lifted";
  // The order matters here: a timed lock set over one without an end must not give it an end. The
  // other way round, as in the previous test, the lock without an end replaces the timed one.
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u1", text::Now() + std::chrono::minutes(15)));
  RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, "u1"));
  // Resetting puts the counter back to 0 but leaves the lock alone, which is how it differs from
  // UnlockUserAccount.
  RT_ASSERT_OK(users->ResetFailedLoginAttempts(ctx, "u1"));
  RT_ASSERT_OK_AND_ASSIGN(auto held, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->IsLocked);
  EXPECT_FALSE(held->LockedUntil) << "the administrator's lock got an end";
  EXPECT_EQ(held->FailedLoginAttempts, 0);

  // The lock as read back is lifted, once.
  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "u1"));
  // The unlock just before is needed, since a timed lock would not replace the open-ended one
  // still in the row.
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u1", until));
  RT_ASSERT_OK_AND_ASSIGN(auto again, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(again && again->LockedUntil);
  RT_ASSERT_OK_AND_ASSIGN(bool lifted, users->LiftLockEndingAt(ctx, "u1", *again->LockedUntil));
  EXPECT_TRUE(lifted);
  // The first lift already removed the end, so the same call matches nothing the second time. Of
  // several callers that saw the same lock, one gets true.
  RT_ASSERT_OK_AND_ASSIGN(bool twice, users->LiftLockEndingAt(ctx, "u1", *again->LockedUntil));
  EXPECT_FALSE(twice);
  RT_ASSERT_OK_AND_ASSIGN(auto open, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->IsLocked);
  EXPECT_FALSE(open->LockedUntil);
}

TEST_P(IdentityRepositoryTest, GetWithRolesReadsTheUserAndItsRolesInOneStatement) {
  // The reader role is created first and so has the lower ID, while the links below are made in
  // the opposite order. Coming back as reader, admin then proves ordering by role ID: ordering by
  // name or by link would put admin first.
  auto reader = AddRole("reader");
  auto admin = AddRole("admin");
  model::User u = MakeUser("u1", "alice");
  u.Email = "a@example.com";
  u.Name = "Alice";
  u.Age = 41;
  RT_ASSERT_OK(users->Create(ctx, u));
  Link("u1", admin.ID);
  Link("u1", reader.ID);
  AddUser("u2", "bob");
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u2", text::Now() + std::chrono::minutes(5)));

  RT_ASSERT_OK_AND_ASSIGN(auto got, users->GetWithRoles(ctx, "u1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "u1");
  EXPECT_EQ(got->Username, "alice");
  EXPECT_EQ(got->Email, "a@example.com");
  EXPECT_EQ(got->Name, "Alice");
  EXPECT_EQ(got->Age, 41);
  EXPECT_FALSE(got->IsLocked);
  // The hash stays empty in this lookup. Update saves every column, so a record obtained here is
  // not fit to be passed to it.
  EXPECT_TRUE(got->HashedPassword.empty()) << "the hash is not read";
  ASSERT_EQ(got->Roles.size(), 2u);
  EXPECT_EQ(got->Roles[0].ID, reader.ID) << "by role id";
  EXPECT_EQ(got->Roles[0].RoleName, "reader");
  EXPECT_EQ(got->Roles[1].RoleName, "admin");

  RT_ASSERT_OK_AND_ASSIGN(auto bare, users->GetWithRoles(ctx, "u2"));
  ASSERT_TRUE(bare);
  // A user without links must still be found, with an empty role list. An inner join over the
  // links would return no row at all and look like an unknown user.
  EXPECT_TRUE(bare->Roles.empty());
  EXPECT_FALSE(bare->Email);
  EXPECT_TRUE(bare->IsLocked);
  EXPECT_TRUE(bare->LockedUntil);
  RT_ASSERT_OK_AND_ASSIGN(auto none, users->GetWithRoles(ctx, "nobody"));
  EXPECT_FALSE(none);
}

// Anything cached about a user's access is tied to the identity version, so each write that can
// change access has to raise it.
TEST_P(IdentityRepositoryTest, WritesOfUsersRolesAndLinksMoveTheIdentityVersion) {
  auto role = AddRole("reader");
  AddUser("u1", "alice");
  // The cases run in order and build on each other: "u9" from the first is deleted by the last,
  // the link exists before it is removed, and the role is renamed before it is deleted. Reordering
  // them could turn a write into one that touches no row.
  struct Case {
    std::string name;
    std::function<Status()> write;
  } cases[] = {
      {"user create", [&] { model::User u = MakeUser("u9", "zed"); return users->Create(ctx, u); }},
      {"user update", [&] { model::User u = MakeUser("u1", "alice2"); return users->Update(ctx, u); }},
      {"lock", [&] { return users->LockUserAccount(ctx, "u1"); }},
      {"timed lock", [&] { return users->LockUserAccountUntil(ctx, "u1", text::Now()); }},
      {"unlock", [&] { return users->UnlockUserAccount(ctx, "u1"); }},
      {"link", [&] { return links->AssignRoleToUser(ctx, "u1", role.ID); }},
      {"unlink", [&] { return links->DeleteByUserID(ctx, "u1"); }},
      {"role update", [&] { model::Role r = role; r.RoleName = "reader2"; return roles->Update(ctx, r); }},
      {"role delete", [&] { return roles->DeleteRoleCascadeTx(ctx, role.ID); }},
      {"user delete", [&] { return users->DeleteUserCascadeTx(ctx, "u9"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so that one write which fails to raise the version cannot hide
    // behind an earlier one.
    const uint64_t before = IdentityVersion();
    RT_ASSERT_OK(c.write());
    EXPECT_GT(IdentityVersion(), before);
  }
  const uint64_t before = IdentityVersion();
  RT_ASSERT_OK(users->IncrementFailedLoginAttempts(ctx, "u1"));
  RT_ASSERT_OK(users->GetWithRoles(ctx, "u1"));
  // A failed login must not move the version, or a run of wrong passwords would keep throwing away
  // cached access state.
  EXPECT_EQ(IdentityVersion(), before) << "counting failures and reading change no access state";
}

// Processes starting together on one database (each with its own handle)
// make one instance id and all read it; another database has another.
TEST_P(IdentityRepositoryTest, ProcessesStartingTogetherReadOneDatabaseInstance) {
  // Each handle is opened separately on the same URL and plays the part of one process. Sharing
  // the fixture's handle would not test that.
  constexpr int kProcesses = 6;
  std::vector<db::Database> handles;
  for (int i = 0; i < kProcesses; ++i) {
    auto h = db::Database::Open(test_db().url());
    ASSERT_TRUE(h) << ErrorText(h.error());
    handles.push_back(std::move(*h));
  }
  // Slots start as a failure, so one that is not filled shows up in the check below. Each call
  // writes to its own index, so the slots need no lock.
  std::vector<Result<std::string>> got(kProcesses, Fail(NewError("not run")));
  vantri::testing::AtOnce(kProcesses, [&](int i) { got[i] = DatabaseInstance(ctx, handles[i]); });
  for (const auto& g : got) {
    ASSERT_TRUE(g) << ErrorText(g.error());
    // Comparing with the first slot is enough: if all equal it, they all equal each other. Two
    // racing writers that each kept their own id would fail here.
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(got[0]->size(), 36u);
  // A handle that took no part in the race reads the same id, which shows that it is stored and
  // not made per handle.
  auto later = DatabaseInstance(ctx, db);
  ASSERT_TRUE(later) << ErrorText(later.error());
  EXPECT_EQ(*later, *got[0]);
  // The second database is SQLite whatever dialect the test runs on, because it just has to be a
  // different database.
  auto other = vantri::testing::TempSQLite();
  ASSERT_TRUE(other) << ErrorText(other.error());
  auto elsewhere = DatabaseInstance(ctx, other->db());
  ASSERT_TRUE(elsewhere) << ErrorText(elsewhere.error());
  EXPECT_NE(*elsewhere, *got[0]);
}

// A taken user name and a taken primary key are different constraints, and IsDuplicateKey has to
// recognise both for the dialect in use.
TEST_P(IdentityRepositoryTest, DuplicateNamesAreToldFromOtherFailures) {
  AddUser("u1", "alice");
  model::User same_name = MakeUser("u2", "alice");
  auto dup = users->Create(ctx, same_name);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsDuplicateKey(dup.error())) << ErrorText(dup.error());
  model::User same_id = MakeUser("u1", "other");
  auto dup_id = users->Create(ctx, same_id);
  ASSERT_FALSE(dup_id);
  EXPECT_TRUE(IsDuplicateKey(dup_id.error())) << ErrorText(dup_id.error());
  // A missing table is a failure of another kind, so the check cannot simply treat a failed insert
  // as a duplicate.
  auto other = db.Exec(ctx, "INSERT INTO no_such_table (x) VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_FALSE(IsDuplicateKey(other.error()));
  // A null error is accepted and answered with false.
  EXPECT_FALSE(IsDuplicateKey(nullptr));
}

TEST_P(IdentityRepositoryTest, UserUpdateWritesEveryColumnAndNeverInserts) {
  auto u = MakeUser("u1", "alice");
  u.Name = "Alice";
  u.Email = "a@example.com";
  RT_ASSERT_OK(users->Create(ctx, u));

  // Clearing the optional must reach the database as NULL. The email survives because the record
  // still holds it, not because the update skips it.
  u.Name.reset();
  u.Username = "alice2";
  u.FailedLoginAttempts = 3;
  RT_ASSERT_OK(users->Update(ctx, u));
  RT_ASSERT_OK_AND_ASSIGN(auto got, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "alice2");
  EXPECT_FALSE(got->Name);
  EXPECT_EQ(got->Email, "a@example.com");
  EXPECT_EQ(got->FailedLoginAttempts, 3);

  // A user that is not stored (or was deleted meanwhile) is not written.
  auto fresh = MakeUser("u2", "bob");
  // Update reports the missing row as ErrNoRows instead of inserting it. The link repositories
  // differ: their Update inserts what is missing.
  auto missing = users->Update(ctx, fresh);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::ErrNoRows()));
  EXPECT_EQ(CountRows<model::User>(), 1);

  // Unique user names are kept by the database.
  auto dup = MakeUser("u3", "alice2");
  // The name "alice2" belongs to u1 since the update above, so the constraint must see the changed
  // name and not the first one.
  EXPECT_FALSE(users->Create(ctx, dup));
}

// Only the named columns are written; the others keep what is stored
// (another writer's change included), and a missing row is false.
TEST_P(IdentityRepositoryTest, UpdateFieldsWritesOnlyTheNamedColumns) {
  // The record is copied before the lock is taken into account, so it still says unlocked. A full
  // Update from it would write that back and open the account; naming just email and name leaves
  // the lock in place.
  auto u = MakeUser("u1", "alice");
  RT_ASSERT_OK(users->Create(ctx, u));
  RT_ASSERT_OK(users->LockUserAccount(ctx, "u1"));  // meanwhile
  model::User stale = u;
  stale.Email = "a@example.com";
  stale.Name = "Alice";
  // Changed in the record but not named in the call, so "alice" must remain stored.
  stale.Username = "not-written";
  RT_ASSERT_OK_AND_ASSIGN(bool found, users->UpdateFields(ctx, stale, {"email", "name"}));
  EXPECT_TRUE(found);
  RT_ASSERT_OK_AND_ASSIGN(auto got, users->GetByID(ctx, "u1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "a@example.com");
  EXPECT_EQ(got->Name, "Alice");
  EXPECT_EQ(got->Username, "alice");
  EXPECT_TRUE(got->IsLocked);
  RT_ASSERT_OK_AND_ASSIGN(bool gone, users->UpdateFields(ctx, MakeUser("u2", "bob"), {"email"}));
  EXPECT_FALSE(gone);
  EXPECT_EQ(CountRows<model::User>(), 1);
  // An unknown column is an error, not silently ignored, even though the user exists.
  EXPECT_FALSE(users->UpdateFields(ctx, stale, {"no_such_column"}));

  model::RowLevelSecurityPolicy p{.PolicyName = "p", .TargetTable = "t", .PolicyType = "filter", .PolicyRule = "1=1"};
  RT_ASSERT_OK(policies->Create(ctx, p));
  // The rule is changed behind the record's back: the row now holds "1=0" while p still says
  // "1=1". Updating the description alone must not bring the old rule back.
  RT_ASSERT_OK(db.Exec(ctx, "UPDATE row_level_security_policies SET policy_rule = ? WHERE id = ?", {"1=0", p.ID}));
  p.Description = "d";
  RT_ASSERT_OK_AND_ASSIGN(bool policy_found, policies->UpdateFields(ctx, p, {"description"}));
  EXPECT_TRUE(policy_found);
  RT_ASSERT_OK_AND_ASSIGN(auto stored, policies->GetByID(ctx, Key{p.ID}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PolicyRule, "1=0");
  EXPECT_EQ(stored->Description, "d");
  p.ID += 100;
  // With no columns named there is nothing to write, yet the call still has to tell whether the
  // row exists: the raised ID belongs to no policy, so the answer is false.
  RT_ASSERT_OK_AND_ASSIGN(bool policy_gone, policies->UpdateFields(ctx, p, {}));
  EXPECT_FALSE(policy_gone);
}

TEST_P(IdentityRepositoryTest, CarriedRolesAreInsertedWhenMissingAndLinked) {
  auto existing = AddRole("viewer");
  auto u = MakeUser("u1", "alice");
  // This copy keeps the ID of the stored role, which marks it as existing. It is linked to the
  // user, but its changed name is not written.
  model::Role renamed = existing;
  renamed.RoleName = "renamed";  // an existing role keeps its values
  u.Roles = {renamed, MakeRole("editor")};
  RT_ASSERT_OK(users->Create(ctx, u));
  // The second role had no ID; Create inserts it and writes the new ID back into the caller's
  // record.
  EXPECT_NE(u.Roles[1].ID, 0u);

  RT_ASSERT_OK_AND_ASSIGN(auto got, users->GetByUsername(ctx, "alice"));
  ASSERT_TRUE(got);
  EXPECT_EQ(RoleNames(got->Roles), (std::vector<std::string>{"editor", "viewer"}));

  // Saving again adds nothing.
  RT_ASSERT_OK(users->Update(ctx, u));
  // Both carried roles have IDs now, so the second save finds the roles and the links in place:
  // still two of each, not three or four.
  EXPECT_EQ(CountRows<model::Role>(), 2);
  EXPECT_EQ(CountRows<model::UserRole>(), 2);

  // A role carrying permissions stores them under its id.
  auto r = MakeRole("auditor");
  // The role ID 0 is a placeholder, since the real one is not known until the role is inserted.
  r.Permissions = std::vector<model::RolePermission>{MakePermission(0, PermissionTypeTableAccess, "orders")};
  RT_ASSERT_OK(roles->Create(ctx, r));
  // Spelling the type out as text, not through the constant, pins the value that is stored in the
  // database.
  RT_ASSERT_OK_AND_ASSIGN(auto stored, perms->GetByRoleIDAndPermissionType(ctx, r.ID, "TABLE_ACCESS"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ResourceName, "orders");
}

// Two users share the role, so the counts show that the links are selected by user and that the
// shared role itself survives.
TEST_P(IdentityRepositoryTest, DeleteUserCascadeRemovesLinksOnlyOfThatUser) {
  auto role = AddRole("viewer");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", role.ID);
  Link("u2", role.ID);

  RT_ASSERT_OK(users->DeleteUserCascadeTx(ctx, "u1"));
  EXPECT_EQ(CountRows<model::User>("id = ?", {"u1"}), 0);
  EXPECT_EQ(CountRows<model::UserRole>("user_id = ?", {"u1"}), 0);
  EXPECT_EQ(CountRows<model::UserRole>("user_id = ?", {"u2"}), 1);
  EXPECT_EQ(CountRows<model::Role>(), 1);

  // Reachable through the small interface the services ask for.
  std::shared_ptr<UserRepository> iface = users;
  // A caller that holds the plain user repository gets at the cascade by a cast at run time. The
  // implementation must therefore keep both interfaces, as losing one would still compile at the
  // caller.
  EXPECT_TRUE(std::dynamic_pointer_cast<UserCascadeDeleter>(iface));
}

TEST_P(IdentityRepositoryTest, DeleteUserCascadeRollsBackWhenTheUserCannotGo) {
  // Another table still references the user, so the second step fails.
  ExecFor("CREATE TABLE user_notes (user_id varchar(255) REFERENCES users(id))",
          "CREATE TABLE user_notes (user_id varchar(255) REFERENCES users(id))",
          "CREATE TABLE user_notes (user_id varchar(255), FOREIGN KEY (user_id) REFERENCES users(id)) ENGINE=InnoDB");
  auto role = AddRole("viewer");
  AddUser("u1", "alice");
  Link("u1", role.ID);
  // This row is what blocks the delete. The cascade does not know the table, so the user's links
  // can go while the user cannot.
  RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO user_notes (user_id) VALUES (?)", {"u1"}));

  auto st = users->DeleteUserCascadeTx(ctx, "u1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("failed to delete user: ")) << st.error()->Error();
  // Both counts matter: the links are deleted first, and finding the link again proves that this
  // step was undone with the failed one. Separate statements would leave a user without roles.
  EXPECT_EQ(CountRows<model::User>(), 1);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
}

// The second role has a permission and a link of its own, so deleting too much shows as clearly as
// deleting too little.
TEST_P(IdentityRepositoryTest, DeleteRoleCascadeRemovesEverythingOfTheRole) {
  auto role = AddRole("analyst");
  auto other = AddRole("viewer");
  AddUser("u1", "alice");
  Link("u1", role.ID);
  Link("u1", other.ID);
  AddPermission(role.ID, PermissionTypeTableAccess, "orders");
  AddPermission(other.ID, PermissionTypeTableAccess, "orders");
  auto policy = AddPolicy("north");
  model::RoleRLSPolicy pl{.RoleID = role.ID, .RowLevelSecurityPolicyID = policy.ID};
  RT_ASSERT_OK(policy_links->Create(ctx, pl));

  RT_ASSERT_OK(roles->DeleteRoleCascadeTx(ctx, role.ID));
  EXPECT_EQ(CountRows<model::Role>(), 1);
  EXPECT_EQ(CountRows<model::RolePermission>("role_id = ?", {role.ID}), 0);
  EXPECT_EQ(CountRows<model::UserRole>("role_id = ?", {role.ID}), 0);
  // The link between role and policy goes, but the policy itself is counted below and must stay,
  // as other roles may use it.
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 0);
  EXPECT_EQ(CountRows<model::RolePermission>(), 1);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 1);
}

// Gives the role one row of each dependent kind, so that each earlier step of the cascade has
// something to undo.
TEST_P(IdentityRepositoryTest, DeleteRoleCascadeRollsBackWhenTheRoleCannotGo) {
  auto role = AddRole("analyst");
  AddUser("u1", "alice");
  Link("u1", role.ID);
  AddPermission(role.ID, PermissionTypeTableAccess, "orders");
  auto policy = AddPolicy("north");
  model::RoleRLSPolicy pl{.RoleID = role.ID, .RowLevelSecurityPolicyID = policy.ID};
  RT_ASSERT_OK(policy_links->Create(ctx, pl));
  // A column-level policy link is left alone and its reference blocks step 4.
  model::ColumnLevelSecurityPolicy cls;
  cls.PolicyName = "hide-email";
  cls.ColumnName = "email";
  cls.Action = "hide";
  Put(cls);
  model::RoleCLSPolicy cl{.RoleID = role.ID, .ColumnLevelSecurityPolicyID = cls.ID};
  Put(cl);

  // Permissions, user links and row policy links are removed before the role itself is refused.
  // The error names the role step, and each count of 1 below shows that the whole cascade was one
  // transaction.
  auto st = roles->DeleteRoleCascadeTx(ctx, role.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Error().starts_with("failed to delete role: ")) << st.error()->Error();
  EXPECT_EQ(CountRows<model::Role>(), 1);
  EXPECT_EQ(CountRows<model::RolePermission>(), 1);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 1);
  EXPECT_EQ(CountRows<model::RoleCLSPolicy>(), 1);
}

// Removals of one role's bindings released together never take its last
// one: of n at once, n - 1 pass and one is refused, try after try (the
// role's row is locked while its bindings are counted and one deleted).
TEST_P(IdentityRepositoryTest, RemovalsAtOnceNeverTakeARolesLastBinding) {
  // Four calls compete in each try. A race may go well by chance, so it is repeated thirty times.
  constexpr int kUsers = 4, kTries = 30;
  model::Role role = MakeRole("admin");
  RT_ASSERT_OK(roles->Create(ctx, role));
  std::vector<std::string> ids;
  for (int i = 0; i < kUsers; ++i) {
    model::User u = MakeUser("u" + std::to_string(i), "user" + std::to_string(i));
    RT_ASSERT_OK(users->Create(ctx, u));
    ids.push_back(u.ID);
  }
  int emptied = 0;  // tries that left the role without a binding
  for (int t = 0; t < kTries; ++t) {
    // Each try starts from all four bindings again; one left over from before would change the
    // expected totals.
    for (const auto& id : ids) RT_ASSERT_OK(links->AssignRoleToUser(ctx, id, role.ID));
    // The starting value counts neither as removed nor as refused, so a call that did not run
    // makes the totals below wrong.
    std::vector<Result<BindingRemoval>> out(kUsers, BindingRemoval::kNoBinding);
    vantri::testing::AtOnce(kUsers, [&](int i) {
      // Each call removes a different user's binding of the same role. Counting and deleting
      // without a lock, two calls could both see two bindings left and both delete.
      out[static_cast<size_t>(i)] = RemoveUserRoleKeepingLast(ctx, db, ids[static_cast<size_t>(i)], role.ID, true);
    });
    int removed = 0, refused = 0;
    for (const auto& r : out) {
      ASSERT_TRUE(r) << ErrorText(r.error());
      // The comparison adds 1 or 0. With four users, three removals and one refusal are expected,
      // whichever call comes last.
      removed += *r == BindingRemoval::kRemoved;
      refused += *r == BindingRemoval::kLastBinding;
    }
    EXPECT_EQ(removed, kUsers - 1) << "try " << t;
    EXPECT_EQ(refused, 1) << "try " << t;
    RT_ASSERT_OK_AND_ASSIGN(int64_t left, CountRoleBindings(ctx, db, role.ID));
    // Tallied over the tries, so that the final message can tell how often the role was emptied.
    emptied += left == 0;
    // The plain Delete has no rule about the last binding. It clears the surviving one so that the
    // next try starts from nothing.
    RT_ASSERT_OK(links->Delete(ctx, KeyValues{{"role_id", static_cast<int64_t>(role.ID)}}));
  }
  EXPECT_EQ(emptied, 0) << "of " << kTries;
}

TEST_P(IdentityRepositoryTest, RoleListAppliesLimitAndOffset) {
  // Adding 100 keeps the names at three digits, r100 to r111, so that number and text order agree.
  for (int i = 0; i < 12; ++i) AddRole("r" + std::to_string(100 + i));
  struct Case {
    int limit, offset;
    size_t want;
  };
  // A limit of zero or less means no limit, and a negative offset counts as none. The offset also
  // applies without a limit: of 12 roles, offset 3 leaves 9, and limit 5 at offset 10 finds just
  // the last 2.
  for (const Case& c : {Case{0, 0, 12}, Case{10, -1, 10}, Case{-5, 0, 12}, Case{5, 10, 2}, Case{0, 3, 9}}) {
    RT_ASSERT_OK_AND_ASSIGN(auto got, roles->List(ctx, c.limit, c.offset));
    EXPECT_EQ(got.size(), c.want) << "limit " << c.limit << " offset " << c.offset;
  }
  RT_ASSERT_OK_AND_ASSIGN(auto all, roles->GetAll(ctx));
  EXPECT_EQ(all.size(), 12u);
  RT_ASSERT_OK_AND_ASSIGN(auto by_name, roles->GetByName(ctx, "r105"));
  ASSERT_TRUE(by_name);
  EXPECT_FALSE(by_name->Permissions);
  RT_ASSERT_OK_AND_ASSIGN(auto by_id, roles->GetByID(ctx, by_name->ID));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->RoleName, "r105");
}

// Three ways to write a link differ on a repeat: assigning and Update accept the existing link,
// while Create reports a failure.
TEST_P(IdentityRepositoryTest, AssignRoleToUserTwiceKeepsOneLink) {
  auto role = AddRole("viewer");
  AddUser("u1", "alice");
  Link("u1", role.ID);
  Link("u1", role.ID);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);

  model::UserRole link{.UserID = "u1", .RoleID = role.ID};
  EXPECT_FALSE(links->Create(ctx, link));
  // Update of an existing link changes nothing and inserts a missing one.
  RT_ASSERT_OK(links->Update(ctx, link));
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  auto other = AddRole("editor");
  model::UserRole second{.UserID = "u1", .RoleID = other.ID};
  RT_ASSERT_OK(links->Update(ctx, second));
  EXPECT_EQ(CountRows<model::UserRole>(), 2);

  // A link to a role that does not exist is refused by the reference.
  EXPECT_FALSE(links->AssignRoleToUser(ctx, "u1", other.ID + 100));
}

// The role name is an argument and "admin" has no special meaning: bob counts as true when asked
// about "viewer". An unknown user or role is a plain false, not an error.
TEST_P(IdentityRepositoryTest, IsUserAdminAsksForTheNamedRole) {
  auto admin = AddRole("admin");
  auto viewer = AddRole("viewer");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", admin.ID);
  Link("u2", viewer.ID);
  struct Case {
    std::string user, role;
    bool want;
  };
  for (const Case& c : {Case{"u1", "admin", true}, Case{"u2", "admin", false}, Case{"u2", "viewer", true},
                        Case{"ghost", "admin", false}, Case{"u1", "missing", false}}) {
    RT_ASSERT_OK_AND_ASSIGN(bool got, links->IsUserAdmin(ctx, c.user, c.role));
    EXPECT_EQ(got, c.want) << c.user << " " << c.role;
  }
}

TEST_P(IdentityRepositoryTest, UserRoleLookupsAndSelections) {
  auto a = AddRole("a");
  auto b = AddRole("b");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", a.ID);
  Link("u1", b.ID);
  Link("u2", a.ID);

  RT_ASSERT_OK_AND_ASSIGN(auto of_u1, links->GetByUserID(ctx, "u1"));
  EXPECT_EQ(of_u1.size(), 2u);
  RT_ASSERT_OK_AND_ASSIGN(auto of_a, links->GetByRoleID(ctx, a.ID));
  EXPECT_EQ(of_a.size(), 2u);
  RT_ASSERT_OK_AND_ASSIGN(auto roles_of_u1, links->GetUserRoles(ctx, "u1"));
  EXPECT_EQ(RoleNames(roles_of_u1), (std::vector<std::string>{"a", "b"}));
  RT_ASSERT_OK_AND_ASSIGN(auto none, links->GetUserRoles(ctx, "ghost"));
  EXPECT_TRUE(none.empty());
  // The key is composite, so a single link takes both parts; u2 alone or the role alone could
  // match others.
  RT_ASSERT_OK_AND_ASSIGN(auto one, links->GetByID(ctx, UserRoleKey({.UserID = "u2", .RoleID = a.ID})));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->UserID, "u2");
  RT_ASSERT_OK_AND_ASSIGN(auto all, links->GetAll(ctx));
  EXPECT_EQ(all.size(), 3u);
  RT_ASSERT_OK_AND_ASSIGN(auto page, links->List(ctx, 2, 0));
  EXPECT_EQ(page.size(), 2u);

  // Keys that cannot select safely are refused and delete nothing.
  for (const Key& bad : {Key(uint64_t{1}), Key(KeyValues{}), Key(KeyValues{{"role_id = 1 OR 1", int64_t{1}}})}) {
    EXPECT_FALSE(links->Delete(ctx, bad));
    EXPECT_FALSE(links->GetByID(ctx, bad));
  }
  // Checked after the loop because a refused delete must also have left the rows alone.
  EXPECT_EQ(CountRows<model::UserRole>(), 3);

  // role_id alone unlinks the role from every user.
  RT_ASSERT_OK(links->Delete(ctx, UserRoleKey({.RoleID = a.ID})));
  // Role a was linked to u1 and u2, so of three links just the one between u1 and b is left.
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  RT_ASSERT_OK(links->DeleteByUserID(ctx, "u1"));
  EXPECT_EQ(CountRows<model::UserRole>(), 0);
}

// Role c is not linked to the user, and the grant on the whole table is of another kind; neither
// may appear in the list.
TEST_P(IdentityRepositoryTest, AllowedColumnsListEachGrantOfEachRole) {
  auto a = AddRole("a");
  auto b = AddRole("b");
  auto c = AddRole("c");
  AddUser("u1", "alice");
  Link("u1", a.ID);
  Link("u1", b.ID);
  AddPermission(a.ID, PermissionTypeColumnAccess, "orders.amount");
  AddPermission(b.ID, PermissionTypeColumnAccess, "orders.amount");
  AddPermission(b.ID, PermissionTypeColumnAccess, "orders.id");
  AddPermission(b.ID, PermissionTypeTableAccess, "orders");
  AddPermission(c.ID, PermissionTypeColumnAccess, "orders.secret");

  RT_ASSERT_OK_AND_ASSIGN(auto cols, perms->GetAllowedColumnsByUserID(ctx, "u1"));
  // The amount column is granted by both roles and is listed twice. A caller that needs a set has
  // to remove duplicates itself.
  EXPECT_EQ(Sorted(cols), (std::vector<std::string>{"orders.amount", "orders.amount", "orders.id"}));
  RT_ASSERT_OK_AND_ASSIGN(auto none, perms->GetAllowedColumnsByUserID(ctx, "ghost"));
  EXPECT_TRUE(none.empty());
}

TEST_P(IdentityRepositoryTest, RolePermissionKeysAndUpdates) {
  auto role = AddRole("a");
  auto p1 = AddPermission(role.ID, PermissionTypeRowLevelFilter, "orders");
  AddPermission(role.ID, PermissionTypeTableAccess, "orders");
  AddPermission(role.ID, PermissionTypeTableAccess, "items");

  // A permission has an ID of its own, so a bare number works as a key here, unlike for links. The
  // same row can also be selected by column values, as below.
  RT_ASSERT_OK_AND_ASSIGN(auto by_id, perms->GetByID(ctx, Key(p1.ID)));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->ResourceName, "orders");
  EXPECT_FALSE(by_id->FilterCondition);

  by_id->FilterCondition = "region = 'north'";
  RT_ASSERT_OK(perms->Update(ctx, *by_id));
  RT_ASSERT_OK_AND_ASSIGN(auto updated, perms->GetByID(ctx, KeyValues{{"id", static_cast<int64_t>(p1.ID)}}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->FilterCondition, "region = 'north'");

  // Two columns together select both table grants and spare the row filter of the same role, so
  // three permissions become one.
  RT_ASSERT_OK(perms->Delete(ctx, KeyValues{{"role_id", static_cast<int64_t>(role.ID)},
                                            {"permission_type", std::string(PermissionTypeTableAccess)}}));
  RT_ASSERT_OK_AND_ASSIGN(auto left, perms->List(ctx, 0, 0));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, p1.ID);
  RT_ASSERT_OK(perms->DeleteByRoleID(ctx, role.ID));
  EXPECT_EQ(CountRows<model::RolePermission>(), 0);
}

// Replacing covers table, column and row filter permissions of one role. The custom kind and the
// other role's grant are there to show where the delete has to stop.
TEST_P(IdentityRepositoryTest, ReplaceRolePermissionsSwapsTheThreeKinds) {
  auto role = AddRole("a");
  auto other = AddRole("b");
  AddPermission(role.ID, PermissionTypeTableAccess, "orders");
  AddPermission(role.ID, PermissionTypeColumnAccess, "orders.id");
  AddPermission(role.ID, PermissionTypeRowLevelFilter, "orders");
  auto custom = AddPermission(role.ID, "CUSTOM", "x");
  AddPermission(other.ID, PermissionTypeTableAccess, "orders");

  std::vector<model::RolePermission> next{MakePermission(role.ID, PermissionTypeTableAccess, "items"),
                                          MakePermission(role.ID, PermissionTypeColumnAccess, "items.sku")};
  RT_ASSERT_OK_AND_ASSIGN(auto stored, perms->ReplaceRolePermissionsTx(ctx, role.ID, next));
  // The result holds the stored rows in the order given, with their new IDs and creation times, so
  // callers need not read them again.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].ID, 0u);
  EXPECT_NE(stored[1].ID, 0u);
  EXPECT_NE(stored[0].ID, stored[1].ID);
  EXPECT_FALSE(text::IsZero(stored[0].CreatedAt));
  RT_ASSERT_OK_AND_ASSIGN(auto back, perms->GetByID(ctx, Key(stored[1].ID)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ResourceName, "items.sku");
  EXPECT_EQ(CountRows<model::RolePermission>("role_id = ?", {role.ID}), 3);  // two new + CUSTOM
  EXPECT_EQ(CountRows<model::RolePermission>("id = ?", {custom.ID}), 1);
  EXPECT_EQ(CountRows<model::RolePermission>("role_id = ?", {other.ID}), 1);

  // An empty list removes the three kinds and inserts nothing.
  RT_ASSERT_OK_AND_ASSIGN(auto empty, perms->ReplaceRolePermissionsTx(ctx, role.ID, {}));
  EXPECT_TRUE(empty.empty());
  // The custom permission is what remains; an empty list thus means to revoke the three kinds, not
  // to leave them unchanged.
  EXPECT_EQ(CountRows<model::RolePermission>("role_id = ?", {role.ID}), 1);
}

TEST_P(IdentityRepositoryTest, ReplaceRolePermissionsRollsBackAFailedInsert) {
  auto role = AddRole("a");
  AddPermission(role.ID, PermissionTypeTableAccess, "orders");
  // The second row names a role that does not exist.
  std::vector<model::RolePermission> next{MakePermission(role.ID, PermissionTypeTableAccess, "items"),
                                          MakePermission(role.ID + 100, PermissionTypeTableAccess, "items")};
  // By the time the second insert fails, the old permission has been deleted and the first new one
  // inserted. Both steps must be undone.
  auto r = perms->ReplaceRolePermissionsTx(ctx, role.ID, next);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("failed to create role permissions: ")) << r.error()->Error();
  RT_ASSERT_OK_AND_ASSIGN(auto left, perms->List(ctx, 0, 0));
  ASSERT_EQ(left.size(), 1u);
  // The resource tells the rows apart: "orders" is the old permission, and "items" would mean that
  // part of the new list had stayed.
  EXPECT_EQ(left[0].ResourceName, "orders");
}

// Follows row policies through their whole life: found by name, changed, linked to a role,
// unlinked and deleted.
TEST_P(IdentityRepositoryTest, RowLevelPoliciesAndTheirRoleLinks) {
  auto role = AddRole("a");
  auto north = AddPolicy("north");
  auto south = AddPolicy("south");
  RT_ASSERT_OK_AND_ASSIGN(auto by_name, policies->GetByPolicyName(ctx, "south"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, south.ID);
  EXPECT_EQ(by_name->PolicyRule, "region = 'north'");

  south.Description = "southern rows";
  RT_ASSERT_OK(policies->Update(ctx, south));
  RT_ASSERT_OK_AND_ASSIGN(auto by_id, policies->GetByID(ctx, Key(south.ID)));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Description, "southern rows");
  RT_ASSERT_OK_AND_ASSIGN(auto all, policies->List(ctx, 0, 0));
  EXPECT_EQ(all.size(), 2u);

  for (const auto* p : {&north, &south}) {
    model::RoleRLSPolicy link{.RoleID = role.ID, .RowLevelSecurityPolicyID = p->ID};
    RT_ASSERT_OK(policy_links->Create(ctx, link));
  }
  RT_ASSERT_OK_AND_ASSIGN(auto of_role, policy_links->GetByRoleID(ctx, role.ID));
  EXPECT_EQ(of_role.size(), 2u);
  // Both columns are given so that one link is selected. The role alone would match both policies,
  // and the delete below would take the two links at once.
  const KeyValues one{{"role_id", static_cast<int64_t>(role.ID)},
                      {"row_level_security_policy_id", static_cast<int64_t>(north.ID)}};
  RT_ASSERT_OK_AND_ASSIGN(auto link, policy_links->GetByID(ctx, one));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->RowLevelSecurityPolicyID, north.ID);

  RT_ASSERT_OK(policy_links->Delete(ctx, one));
  RT_ASSERT_OK_AND_ASSIGN(auto rest, policy_links->List(ctx, 0, 0));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].RowLevelSecurityPolicyID, south.ID);
  RT_ASSERT_OK(policy_links->DeleteByRoleID(ctx, role.ID));
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 0);
  // The links are gone by now, so no link row refers to the policy when it is deleted.
  RT_ASSERT_OK(policies->Delete(ctx, Key(north.ID)));
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 1);
}

TEST_P(IdentityRepositoryTest, ColumnLevelPoliciesAndTheirRoleLinks) {
  auto cls = NewColumnLevelSecurityPolicyRepository(db);
  // This local variable hides the fixture member of the same name: in this test, links connects
  // roles to column policies, not users to roles.
  auto links = NewRoleCLSPolicyRepository(db);
  auto role = AddRole("a");
  RT_ASSERT_OK_AND_ASSIGN(auto missing, cls->GetByID(ctx, Key(uint64_t{99})));
  EXPECT_FALSE(missing);
  RT_ASSERT_OK_AND_ASSIGN(auto none, links->GetByRoleID(ctx, role.ID));
  EXPECT_TRUE(none.empty());

  const uint64_t before = IdentityVersion();
  model::ColumnLevelSecurityPolicy p{.PolicyName = "no phones", .ColumnName = "phone", .Action = "hide"};
  RT_ASSERT_OK(cls->Create(ctx, p));
  EXPECT_GT(IdentityVersion(), before);  // cached column policies are read again
  model::RoleCLSPolicy link{.RoleID = role.ID, .ColumnLevelSecurityPolicyID = p.ID};
  RT_ASSERT_OK(links->Create(ctx, link));
  RT_ASSERT_OK(links->Update(ctx, link));  // already there: still one link
  RT_ASSERT_OK_AND_ASSIGN(auto of_role, links->GetByRoleID(ctx, role.ID));
  ASSERT_EQ(of_role.size(), 1u);
  // Follows the path from role to policy: the link holds just the ID, so the policy itself takes a
  // second read.
  RT_ASSERT_OK_AND_ASSIGN(auto got, cls->GetByID(ctx, Key(of_role[0].ColumnLevelSecurityPolicyID)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ColumnName, "phone");

  // Links are removed before the policy they point to, so the delete that follows meets no
  // reference.
  RT_ASSERT_OK(links->DeleteByRoleID(ctx, role.ID));
  EXPECT_EQ(CountRows<model::RoleCLSPolicy>(), 0);
  RT_ASSERT_OK(cls->Delete(ctx, Key(p.ID)));
  RT_ASSERT_OK_AND_ASSIGN(auto all, cls->List(ctx, 0, 0));
  EXPECT_TRUE(all.empty());
}

// Covers ABAC policies, which are read without any link to a role, from creation and paging to
// updates of rows that are gone.
TEST_P(IdentityRepositoryTest, ABACPolicies) {
  auto abac = NewABACPolicyRepository(db);
  RT_ASSERT_OK_AND_ASSIGN(auto missing, abac->GetByID(ctx, Key(uint64_t{99})));
  EXPECT_FALSE(missing);
  RT_ASSERT_OK(abac->Delete(ctx, Key(uint64_t{99})));
  for (int i = 0; i < 30; ++i) {
    model::ABACPolicy p{.PolicyName = "p" + std::to_string(i), .Resource = "dataset", .UserAttribute = "dept",
                        .UserValue = "ops", .Effect = i % 2 ? "deny" : "allow", .Priority = i, .IsEnabled = true};
    RT_ASSERT_OK(abac->Create(ctx, p));
    EXPECT_GT(p.ID, 0u);
  }
  RT_ASSERT_OK_AND_ASSIGN(auto all, abac->List(ctx, 0, 0));
  EXPECT_EQ(all.size(), 30u);
  // Thirty rows less an offset of 25 leave five, fewer than the limit of ten; a short last page is
  // not an error.
  RT_ASSERT_OK_AND_ASSIGN(auto page, abac->List(ctx, 10, 25));
  EXPECT_EQ(page.size(), 5u);

  model::ABACPolicy changed = all[3];
  changed.Effect = "deny";
  // All thirty policies were created enabled, so reading back false can come only from this
  // update.
  changed.IsEnabled = false;
  RT_ASSERT_OK(abac->Update(ctx, changed));
  RT_ASSERT_OK_AND_ASSIGN(auto got, abac->GetByID(ctx, Key(changed.ID)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Effect, "deny");
  EXPECT_FALSE(got->IsEnabled);
  model::ABACPolicy fresh{.PolicyName = "new", .Resource = "r", .UserAttribute = "a", .UserValue = "v",
                          .Effect = "allow"};
  EXPECT_FALSE(abac->Update(ctx, fresh));  // no id: an update inserts nothing
  EXPECT_EQ(CountRows<model::ABACPolicy>(), 30);
  RT_ASSERT_OK(abac->Delete(ctx, Key(changed.ID)));
  EXPECT_EQ(CountRows<model::ABACPolicy>(), 29);
  // An update of a policy deleted meanwhile never brings it back.
  EXPECT_FALSE(abac->Update(ctx, changed));
  EXPECT_EQ(CountRows<model::ABACPolicy>(), 29);

  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto failed = abac->GetByID(cancelled, Key(fresh.ID));
  // The cancelled context makes the query itself fail, which is an error with a prefix. An unknown
  // ID under a live context was an empty result at the start of this test.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "failed to get ABAC policy by ID: context canceled");
}

// Supplies the parameters for the tests above; without an instantiation their bodies would not
// run.
VT_INSTANTIATE_DIALECTS(IdentityRepositoryTest);

}  // namespace
}  // namespace vantri::repository
