/*
 * Drives the role, user and deletion operations of the RBAC service over stored rows and checks
 * the answer, the rows left behind and the audit events. A test stores its rows through the
 * fixture's helpers or the repositories, may rebuild the service with other options, and then
 * calls it; rows stored before a rebuild are still there after it. Races are staged either by
 * releasing calls together, where the assertions accept either winner, or by a hook or a held
 * transaction that puts a rival change at a chosen point of one call. Failures are staged by
 * naming the repository operations that must fail. Coded answers are compared as one text of code,
 * status and message.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <set>

#include "platform/db/columns.h"
#include "platform/model/json.h"
#include "platform/rbac/rbac_testing.h"
#include "platform/repository/role_names.h"
#include "platform/security/password.h"
#include "platform/text/fold.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::rbac::testing {
namespace {

// The empty subclasses only give the tests separate suite names over one shared fixture. A suite
// of TEST_P cases needs an instantiation of its own, so a new subclass also needs its
// VT_INSTANTIATE_DIALECTS line; without it GoogleTest has no parameter to run the cases with.
class RoleAdminTest : public RBACTest {};
VT_INSTANTIATE_DIALECTS(RoleAdminTest);
class UserAdminTest : public RBACTest {};
VT_INSTANTIATE_DIALECTS(UserAdminTest);
class FailureTest : public RBACTest {};
VT_INSTANTIATE_DIALECTS(FailureTest);

// Deletions over repositories with and without the transactional extras.
class CascadeTest : public RBACTest {
 protected:
  // Call this after the rows are stored: the rebuild changes the repositories' abilities, not the
  // data. With tx the single-step operations are armed to fail, so a deletion that succeeds can
  // only have gone through the cascade operations. Without tx no fault is set and the step-by-step
  // path has to finish the work itself.
  void Use(bool tx) {
    Rebuild({.tx = tx});
    // The transactional path must not fall back to the single steps.
    if (tx)
      faults->ops = {"perms.DeleteByRoleID", "links.Delete",         "policy_links.DeleteByRoleID",
                     "roles.Delete",         "links.DeleteByUserID", "users.Delete"};
  }
  void DeletesRole(bool tx);
  void DeletesUser(bool tx);
};
VT_INSTANTIATE_DIALECTS(CascadeTest);

// A plain TEST, because the check needs neither a database nor a dialect.
TEST(PolicyIdentTest, AcceptsOnlyIdentifiers) {
  for (const char* ok : {"analyst", "_x", "A1_b", "x"}) EXPECT_TRUE(IsPolicyIdent(ok)) << ok;
  // These are the edges of the rule: no character at all, a digit in first place, blanks at either
  // place, and a quote that would end an SQL string. The trailing newline catches a pattern whose
  // end anchor also matches before a final line break, and the umlaut shows that only ASCII
  // letters count.
  for (const char* bad : {"", "data-analyst", "a b", "o'neil", "1abc", " analyst", "analyst\n", "ä"}) {
    EXPECT_FALSE(IsPolicyIdent(bad)) << bad;
  }
}

TEST_P(RoleAdminTest, CreateRoleTakesOnlyTheNameAndRefusesADuplicate) {
  model::Role in = repository::MakeRole("analyst");
  // The id and the permission are bait. If the service stored the record as given, the role would
  // come back as 99 or the permission table would hold a row; the checks below look for both.
  in.ID = 99;
  in.Permissions = std::vector<model::RolePermission>{repository::MakePermission(99, "TABLE_ACCESS", "orders")};
  auto created = svc->CreateRole(ctx, in, kActor);
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, 99u);
  EXPECT_EQ(model::ToJson(*created)["permissions"], Json::array());
  auto rows = perms->List(ctx, 0, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // The refused duplicate runs before the events are compared, so the exact one-element list also
  // shows that a refusal writes no event.
  EXPECT_EQ(Coded(svc->CreateRole(ctx, repository::MakeRole("analyst"), kActor)),
            "DUPLICATE_ENTRY 409 Role with name 'analyst' already exists.");
  EXPECT_EQ(Events(), (std::vector{Event("ROLE_CREATED", {{"role_id", created->ID}, {"role_name", "analyst"}})}));
  EXPECT_TRUE(Logged(log::Level::Info, "Creating role"));
}

TEST_P(RoleAdminTest, ReadsGiveEmptyPermissionListsAndMissingRolesAnswerAsTheyShould) {
  auto a = AddRole("a");
  AddRole("b");
  auto list = svc->ListRoles(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& r : *list) EXPECT_EQ(model::ToJson(r)["permissions"], Json::array());

  // The answer has two layers. The outer Result says whether the read worked, the inner optional
  // whether the role exists, so both are tested before the role is used. A missing id is a
  // successful read with an empty optional, while a missing name further down is a NOT_FOUND
  // error.
  auto byid = svc->GetRoleByID(ctx, a.ID);
  ASSERT_TRUE(byid && *byid);
  EXPECT_EQ((*byid)->RoleName, "a");
  EXPECT_EQ(model::ToJson(**byid)["permissions"], Json::array());
  auto none = svc->GetRoleByID(ctx, a.ID + 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto byname = svc->GetRoleByName(ctx, "a");
  ASSERT_TRUE(byname);
  EXPECT_EQ(byname->ID, a.ID);
  // Unlike the list and the read by id, the read by name leaves the permissions unset instead of
  // turning them into an empty list. A caller has to cope with an unset optional here.
  EXPECT_FALSE(byname->Permissions);  // as read
  EXPECT_EQ(Coded(svc->GetRoleByName(ctx, "nope")), "NOT_FOUND 404 Role with name 'nope' not found.");
}

TEST_P(RoleAdminTest, UpdateRoleKeepsItsOwnNameAndRefusesAnotherRolesName) {
  auto a = AddRole("a");
  AddRole("b");
  // Saving a role under its present name finds that name in the table, held by the role itself.
  // The duplicate check therefore has to compare ids, or a save that changes nothing would be
  // refused as a duplicate.
  model::Role same = a;
  auto kept = svc->UpdateRole(ctx, same, kActor);
  ASSERT_TRUE(kept) << ErrorText(kept.error());

  model::Role renamed = a;
  renamed.RoleName = "c";
  auto saved = svc->UpdateRole(ctx, renamed, kActor);
  ASSERT_TRUE(saved);
  EXPECT_EQ(model::ToJson(*saved)["permissions"], Json::array());
  auto stored = roles->GetByID(ctx, a.ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->RoleName, "c");

  renamed.RoleName = "b";
  EXPECT_EQ(Coded(svc->UpdateRole(ctx, renamed, kActor)), "DUPLICATE_ENTRY 409 Role with name 'b' already exists.");
  model::Role missing = repository::MakeRole("z");
  missing.ID = a.ID + 100;
  EXPECT_EQ(Coded(svc->UpdateRole(ctx, missing, kActor)), "NOT_FOUND 404 Role not found");
  // Four updates were asked for and two events are expected: the save under the old name and the
  // rename to c. The clash with b and the unknown id leave no trace.
  EXPECT_EQ(Events(), (std::vector{Event("ROLE_UPDATED", {{"role_id", a.ID}, {"role_name", "a"}}),
                                   Event("ROLE_UPDATED", {{"role_id", a.ID}, {"role_name", "c"}})}));
}

// A role deleted between the update's read and its write stays deleted.
TEST_P(RoleAdminTest, UpdateOfARoleDeletedMeanwhileIsNotFound) {
  auto a = AddRole("a");
  // The hook deletes the row straight through the repository, after the service has read the role
  // and before it writes. The service thus holds a record that looks valid, and only the outcome
  // of its write can tell it that the row is gone. A write that inserted a missing row would bring
  // the role back and make the count below 1.
  faults->after_read = [&] { ASSERT_TRUE(roles->Delete(ctx, a.ID)); };
  model::Role renamed = a;
  renamed.RoleName = "b";
  EXPECT_EQ(Coded(svc->UpdateRole(ctx, renamed, kActor)), "NOT_FOUND 404 Role not found");
  EXPECT_EQ(CountRows<model::Role>(), 0);
  EXPECT_TRUE(recorder->Events().empty());
}

// Another program's administrator role (recorded by name) and a role of
// `*:*` keep their last binding: neither unbound, deleted nor renamed away
// while held, also by two removals at once; an ordinary role is not held back.
TEST_P(RoleAdminTest, AnAdministratorRoleOfTheDatabaseKeepsItsLastBinding) {
  Rebuild({.keep_administrators = true});
  ASSERT_TRUE(repository::RecordAdministratorRoleName(ctx, db, "brennic", "intel_admin"));
  auto intel = AddRole("intel_admin");
  auto supers = AddRole("supers");
  // This role is in no list of recorded names; its grant of *:* alone makes it an administrator
  // role. The permission is created after the role because it needs the id the role was given.
  model::RolePermission all{.RoleID = supers.ID, .PermissionType = "ACTION_ACCESS", .ResourceName = "*:*"};
  ASSERT_TRUE(perms->Create(ctx, all));
  auto plain = AddRole("plain");
  for (const char* u : {"u1", "u2"}) AddUser(u, std::string("user-") + u);
  for (const auto& r : {intel, supers, plain}) {
    // Both users hold all three roles, so each administrator role starts with two bindings. Two
    // removals at once would then leave none unless the service makes the second one count again
    // after the first.
    Link("u1", r.ID);
    Link("u2", r.ID);
  }
  for (const auto& r : {intel, supers}) {
    SCOPED_TRACE(r.RoleName);
    Status removed[2];
    const char* users[] = {"u1", "u2"};
    vantri::testing::AtOnce(2, [&](int i) { removed[i] = svc->RemoveUserRole(ctx, users[i], r.ID, kActor); });
    // Comparing the two outcomes as booleans demands exactly one success, whichever call wins. The
    // next line picks the failed one: if removed[0] succeeded it is removed[1], otherwise
    // removed[0]. Had both succeeded, the ASSERT_FALSE would stop before an error is read from a
    // success.
    EXPECT_NE(bool(removed[0]), bool(removed[1]));
    const Status& refused = removed[0] ? removed[1] : removed[0];
    ASSERT_FALSE(refused);
    EXPECT_TRUE(ierr::HasCode(refused.error(), "CONFLICT")) << ErrorText(refused.error());
    auto held = links->GetByRoleID(ctx, r.ID);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 1u);
    // One binding is left at this point, so the role counts as held. Deleting it would take the
    // last binding along, and renaming it would take the recorded name off the role, so both must
    // be refused.
    EXPECT_TRUE(ierr::HasCode(svc->DeleteRole(ctx, r.ID, kActor).error(), "CONFLICT"));
    model::Role renamed = r;
    renamed.RoleName = "renamed-" + r.RoleName;
    auto saved = svc->UpdateRole(ctx, renamed, kActor);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(ierr::HasCode(saved.error(), "CONFLICT"));
  }
  // The control case: with the same option on, both bindings of an ordinary role can go, the last
  // one included, and so can the role.
  EXPECT_TRUE(svc->RemoveUserRole(ctx, "u1", plain.ID, kActor));
  EXPECT_TRUE(svc->RemoveUserRole(ctx, "u2", plain.ID, kActor));
  EXPECT_TRUE(svc->DeleteRole(ctx, plain.ID, kActor));
  // Nor is the last holder deleted with his bindings.
  auto last = links->GetByRoleID(ctx, intel.ID);
  // Which user is left as the holder depends on the race above, so the id is read from the
  // remaining binding and not assumed.
  ASSERT_TRUE(last && last->size() == 1);
  auto deleted = svc->DeleteUser(ctx, (*last)[0].UserID, kActor);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(ierr::HasCode(deleted.error(), "CONFLICT")) << ErrorText(deleted.error());
  auto still = users->GetByID(ctx, (*last)[0].UserID);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->has_value());
  // Once nobody holds it, the administrator role may go.
  auto held = links->GetByRoleID(ctx, intel.ID);
  ASSERT_TRUE(held && held->size() == 1);
  // The binding is deleted through the repository because the service would refuse to remove the
  // last one. With no holder left, the same DeleteRole call that was refused above has to succeed.
  ASSERT_TRUE(links->Delete(ctx, repository::UserRoleKey((*held)[0])));
  EXPECT_TRUE(svc->DeleteRole(ctx, intel.ID, kActor));
}

// Deletions of an administrator role's last two holders, or a deletion and
// a removal of the other's binding, released together: one is refused, try
// after try, and the role keeps a holder.
TEST_P(RoleAdminTest, DeletionsAtOnceNeverTakeAnAdministratorRolesLastHolder) {
  Rebuild({.keep_administrators = true});
  ASSERT_TRUE(repository::RecordAdministratorRoleName(ctx, db, "brennic", "intel_admin"));
  auto intel = AddRole("intel_admin");
  constexpr int kTries = 20;
  int emptied = 0;
  for (int t = 0; t < kTries; ++t) {
    // The names carry the number of the try, since one of the two users outlives a try and would
    // clash with the next pair. Try 3, for example, uses a3 and b3.
    const std::string a = "a" + std::to_string(t), b = "b" + std::to_string(t);
    AddUser(a, "user-" + a);
    AddUser(b, "user-" + b);
    Link(a, intel.ID);
    Link(b, intel.ID);
    // Even tries delete both holders; odd ones delete one and unbind the other.
    Status done[2];
    vantri::testing::AtOnce(2, [&](int i) {
      if (i == 0) {
        done[0] = svc->DeleteUser(ctx, a, kActor);
      } else {
        done[1] = t % 2 == 0 ? svc->DeleteUser(ctx, b, kActor) : svc->RemoveUserRole(ctx, b, intel.ID, kActor);
      }
    });
    // Exactly one of the two must succeed. Two successes would leave the role empty, and two
    // refusals would mean that the calls blocked each other although one of them could have gone
    // ahead.
    EXPECT_NE(bool(done[0]), bool(done[1])) << "try " << t;
    for (const auto& st : done) {
      if (!st) {
        EXPECT_TRUE(ierr::HasCode(st.error(), "CONFLICT")) << ErrorText(st.error());
      }
    }
    auto held = links->GetByRoleID(ctx, intel.ID);
    ASSERT_TRUE(held);
    // An empty list adds 1 and a held role adds 0, so the total after the loop tells in how many
    // of the 20 tries the rule broke, not merely that it broke once.
    emptied += held->empty();
    // The next try starts from no holder.
    ASSERT_TRUE(links->Delete(ctx, repository::KeyValues{{"role_id", static_cast<int64_t>(intel.ID)}}));
  }
  EXPECT_EQ(emptied, 0) << "of " << kTries;
}

// An administrator role nobody holds is deleted or renamed while it is
// assigned. A deletion: either the assignment stays and the deletion is
// refused, or the deletion wins and the assignment is refused; never an
// assignment answered success and then gone with the role. A renaming:
// either it is refused, or the assignment came after it and was made (and
// recorded) under the new name.
TEST_P(RoleAdminTest, AChangeOfAnAdministratorRoleAndAnAssignmentAtOnceLoseNothing) {
  Rebuild({.keep_administrators = true});
  ASSERT_TRUE(repository::RecordAdministratorRoleName(ctx, db, "brennic", "intel_admin"));
  AddUser("u1", "alice");
  constexpr int kTries = 40;
  for (int t = 0; t < kTries; ++t) {
    SCOPED_TRACE("try " + std::to_string(t));
    auto intel = AddRole("intel_admin");
    // Even tries delete the role and odd ones rename it, so each kind of change meets the
    // assignment 20 times.
    const bool rename = t % 2 == 1;
    // Each thread writes only its own element, so the array needs no lock, and it is read after
    // AtOnce has returned.
    Status done[2];
    vantri::testing::AtOnce(2, [&](int i) {
      if (i == 0) {
        done[0] = svc->AssignUserRole(ctx, "u1", intel.ID, kActor);
      } else if (rename) {
        model::Role renamed = intel;
        renamed.RoleName = "renamed";
        done[1] = Drop(svc->UpdateRole(ctx, renamed, kActor));
      } else {
        done[1] = svc->DeleteRole(ctx, intel.ID, kActor);
      }
    });
    auto held = links->GetByRoleID(ctx, intel.ID);
    ASSERT_TRUE(held);
    auto stored = roles->GetByID(ctx, intel.ID);
    ASSERT_TRUE(stored);
    // The change was refused, which is only right if a binding was already there. The assignment
    // must therefore have succeeded, and the role must still stand under its old name with that
    // one holder.
    if (!done[1]) {
      EXPECT_TRUE(ierr::HasCode(done[1].error(), "CONFLICT")) << ErrorText(done[1].error());
      ASSERT_TRUE(done[0]) << ErrorText(done[0].error());
      EXPECT_EQ(held->size(), 1u);
      ASSERT_TRUE(*stored);
      EXPECT_EQ((*stored)->RoleName, "intel_admin");
    } else if (!rename) {
      // The deletion won, so the assignment has to learn that the role is gone. Success here would
      // mean that its binding was written and then swept away with the role.
      EXPECT_EQ(Coded(done[0]), "NOT_FOUND 404 Role not found") << "the assignment answered success is gone";
      EXPECT_TRUE(held->empty());
      EXPECT_FALSE(*stored);
    } else {
      // A successful rename does not hinder the assignment, since the role keeps its id. The order
      // of the two shows only in the role name the assignment recorded, which is why the audit
      // events are read next.
      ASSERT_TRUE(done[0]) << ErrorText(done[0].error());
      ASSERT_TRUE(*stored);
      EXPECT_EQ((*stored)->RoleName, "renamed");
      EXPECT_EQ(held->size(), 1u);
      std::string recorded;
      // The recorder still holds events of earlier tries. Walking the whole list and keeping the
      // last match gives the assignment of this try, which is known to have succeeded.
      for (const auto& e : recorder->Events())
        if (e.event_type == "USER_ROLE_ASSIGNED") recorded = e.details.value("role_name", "");
      EXPECT_EQ(recorded, "renamed") << "the administrator role was renamed away under a binding made before";
    }
    // The next try starts from a fresh role.
    ASSERT_TRUE(links->Delete(ctx, repository::KeyValues{{"role_id", static_cast<int64_t>(intel.ID)}}));
    // The role may have survived as intel_admin or as renamed, and either name would get in the
    // way of the next try: the first when the role is added again, the second as a duplicate when
    // it is renamed. After a deletion that won there is nothing left to remove.
    if (*stored) {
      ASSERT_TRUE(roles->Delete(ctx, intel.ID));
    }
  }
}

// A user holding two administrator roles is deleted while another
// binding of the second role is being removed: the deletion counts the
// second role's bindings as they stand once the removal has committed, so
// the role keeps a holder. SQLite writes one transaction at a time.
TEST_P(RoleAdminTest, ADeletionCountsTheBindingsARemovalLeftOnceItCommitted) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "one writer at a time";
  Rebuild({.keep_administrators = true});
  ASSERT_TRUE(repository::RecordAdministratorRoleName(ctx, db, "brennic", "intel_admin"));
  auto admin = AddRole("admin");
  auto intel = AddRole("intel_admin");
  ASSERT_LT(admin.ID, intel.ID);  // the deletion locks them in id order
  AddUser("gone", "user-gone");
  AddUser("other", "user-other");
  AddUser("keeper", "user-keeper");
  // Of gone's two roles, admin has a second holder in keeper, so it cannot be the reason for a
  // refusal. Only intel_admin, held by gone and other, decides the outcome.
  Link("gone", admin.ID);
  Link("gone", intel.ID);
  Link("keeper", admin.ID);
  Link("other", intel.ID);

  // The removal of other's intel_admin binding, held open under the role's
  // lock until the deletion waits for that lock.
  std::promise<void> removing, release;
  std::thread removal([&] {
    auto st = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      // The role's row is locked before its binding is deleted, so that a deletion which locks the
      // same role has to wait for this transaction to end before it can count.
      VT_CHECK(db::LockRow(ctx, tx, "roles", intel.ID));
      VT_CHECK(db::Delete<model::UserRole>(ctx, tx, "user_id = ? AND role_id = ?", {"other", intel.ID}));
      removing.set_value();
      release.get_future().wait();
      return {};
    });
    EXPECT_TRUE(st) << ErrorText(st.error());
  });
  removing.get_future().wait();
  Status deleted;
  std::thread deletion([&] { deleted = svc->DeleteUser(ctx, "gone", kActor); });
  // Waiting until the other session is seen blocked on its lock is what makes this a race;
  // releasing earlier could let the removal commit before the deletion starts. The check is an
  // EXPECT on purpose: an ASSERT would return with both threads still joinable, and destroying
  // such a std::thread ends the program.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return vantri::testing::AnotherSessionWaits(ctx, db, "%FOR UPDATE%"); }))
      << "the deletion never waited for the role's lock";
  release.set_value();
  removal.join();
  deletion.join();

  auto held = links->GetByRoleID(ctx, intel.ID);
  ASSERT_TRUE(held);
  // In numbers: intel_admin has 2 bindings, and the waiting removal takes 1. A deletion that
  // trusted a count of 2 taken before the wait would go ahead and leave 0. Counting again after
  // the wait gives 1, which is gone's own binding, so the deletion must be refused.
  EXPECT_EQ(held->size(), 1u) << "intel_admin is left without a holder";
  ASSERT_FALSE(deleted) << "the holder of intel_admin's last binding was deleted";
  EXPECT_TRUE(ierr::HasCode(deleted.error(), "CONFLICT")) << ErrorText(deleted.error());
}

// A role is assigned to a user whose deletion is being committed: the
// assignment read the user before, and its binding waits for the user's
// row. It is answered as a user that is gone, leaving no binding, on
// either way of assigning. SQLite writes one transaction at a time.
TEST_P(RoleAdminTest, AnAssignmentToAUserDeletedMeanwhileAnswersNotFound) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "one writer at a time";
  // The assignment is tried with and without the option that keeps administrators. Rows survive
  // the rebuild, hence the two role names; the user id can be used again because the first round
  // has committed its deletion.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept administrators" : "plain");
    Rebuild({.keep_administrators = keep});
    auto role = AddRole(keep ? "viewer-k" : "viewer-p");
    AddUser("gone", "user-gone");
    std::promise<void> deleting, release;
    std::thread deletion([&] {
      auto st = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
        // While this deletion is uncommitted, other sessions still see the user. The service's own
        // check that the user exists therefore passes, and only the insert of the binding runs
        // into the deleted row.
        VT_CHECK(db::Delete<model::User>(ctx, tx, "id = ?", {"gone"}));
        deleting.set_value();
        release.get_future().wait();
        return {};
      });
      EXPECT_TRUE(st) << ErrorText(st.error());
    });
    deleting.get_future().wait();
    Status assigned;
    std::thread assignment([&] { assigned = svc->AssignUserRole(ctx, "gone", role.ID, kActor); });
    // The pattern looks for a session blocked in the insert into user_roles. Seeing it proves that
    // the assignment is past its reading checks, so the answer below comes from the failed insert
    // and not from an ordinary lookup of a missing user.
    EXPECT_TRUE(vantri::testing::Eventually(
        [&] { return vantri::testing::AnotherSessionWaits(ctx, db, "INSERT%user_roles%"); }))
        << "the assignment never waited for the user's row";
    release.set_value();
    deletion.join();
    assignment.join();
    // The insert fails in the database once the deletion commits. That failure has to be told
    // apart from other database errors, or the caller would get a 500 for a user who simply no
    // longer exists.
    EXPECT_EQ(Coded(assigned), "NOT_FOUND 404 User not found");
    auto held = links->GetByRoleID(ctx, role.ID);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty());
  }
}

// Both roles share the user and the policy and have a permission each, so every table starts with
// a row that must go and one that must stay. A cascade that deleted by user or by policy instead
// of by role would take too much and show in the counts.
void CascadeTest::DeletesRole(bool tx) {
  auto admin = AddRole("admin");
  auto other = AddRole("other");
  AddUser("u1", "alice");
  Link("u1", admin.ID);
  Link("u1", other.ID);
  AddPermission(admin.ID, "TABLE_ACCESS", "orders");
  AddPermission(other.ID, "TABLE_ACCESS", "orders");
  auto policy = AddPolicy("p1");
  LinkPolicy(admin.ID, policy.ID);
  LinkPolicy(other.ID, policy.ID);

  Use(tx);
  auto st = svc->DeleteRole(ctx, admin.ID, "u1");  // even one's own administrator role
  ASSERT_TRUE(st) << ErrorText(st.error());
  EXPECT_EQ(CountRows<model::Role>(), 1);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  EXPECT_EQ(CountRows<model::RolePermission>(), 1);
  EXPECT_EQ(CountRows<model::RoleRLSPolicy>(), 1);
  // Only the link between role and policy goes with the role. The policy is a record of its own
  // and stays, even if no role used it any more.
  EXPECT_EQ(CountRows<model::RowLevelSecurityPolicy>(), 1);
  ASSERT_EQ(recorder->Events().size(), 1u);
  EXPECT_EQ(recorder->Events()[0].event_type, "ROLE_DELETED");
  // The details are compared as JSON text with sorted keys, so the order in which the service adds
  // the fields does not matter.
  EXPECT_EQ(json::WriteSorted(recorder->Events()[0].details),
            json::WriteSorted({{"role_id", admin.ID}, {"role_name", "admin"}}));
  EXPECT_EQ(Coded(svc->DeleteRole(ctx, admin.ID, kActor)), "NOT_FOUND 404 Role not found");
}

// Two users hold the same role, so the check can tell a deletion by user from one by role: u1's
// binding goes, while u2's binding stays. Deleting the user again must answer NOT_FOUND, which
// shows that a repeat is not silently accepted.
void CascadeTest::DeletesUser(bool tx) {
  auto r = AddRole("r");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", r.ID);
  Link("u2", r.ID);
  Use(tx);
  auto st = svc->DeleteUser(ctx, "u1", kActor);
  ASSERT_TRUE(st) << ErrorText(st.error());
  EXPECT_EQ(CountRows<model::User>(), 1);
  EXPECT_EQ(CountRows<model::UserRole>(), 1);
  EXPECT_EQ(Events(), (std::vector{Event("USER_DELETED", {{"user_id", "u1"}, {"username", "alice"}})}));
  EXPECT_EQ(Coded(svc->DeleteUser(ctx, "u1", kActor)), "NOT_FOUND 404 User not found");
}

// Both paths run the same body, so a difference between the transactional and the step-by-step
// deletion in rows, answers or events fails one of the pair.
TEST_P(CascadeTest, DeleteRoleInOneTransaction) { DeletesRole(true); }
TEST_P(CascadeTest, DeleteRoleStepByStep) { DeletesRole(false); }
TEST_P(CascadeTest, DeleteUserInOneTransaction) { DeletesUser(true); }
TEST_P(CascadeTest, DeleteUserStepByStep) { DeletesUser(false); }

TEST_P(UserAdminTest, CreateUserAnswersTheRequestWithoutRoles) {
  domain::UserCreate req{.Username = "alice", .Password = "s3cret-pw"};
  auto created = svc->CreateUser(ctx, req, kActor);
  ASSERT_TRUE(created) << ErrorText(created.error());
  // The pattern is that of a random UUID of version 4: the third group begins with the version
  // digit 4, and the fourth with 8, 9, a or b, which carry the variant bits.
  EXPECT_TRUE(re2::RE2::FullMatch(created->ID, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << created->ID;
  Json j = domain::ToJson(*created);
  EXPECT_EQ(j["email"], nullptr);
  EXPECT_EQ(j["name"], nullptr);
  EXPECT_EQ(j["age"], nullptr);
  EXPECT_EQ(j["failed_login_attempts"], 0);
  EXPECT_EQ(j["is_locked"], false);
  EXPECT_EQ(j["roles"], Json::array());

  auto stored = users->GetByID(ctx, created->ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(security::CheckPasswordHash("s3cret-pw", (*stored)->HashedPassword)) << (*stored)->HashedPassword;
  // An e-mail that was not given stays unset in the row, though the audit event below reports it
  // as an empty text. The event alone cannot tell an unset address from an empty one.
  EXPECT_FALSE((*stored)->Email);
  EXPECT_EQ(CountRows<model::UserRole>(), 0);
  EXPECT_EQ(Events(),
            (std::vector{Event("USER_CREATED", {{"user_id", created->ID}, {"username", "alice"}, {"email", ""}})}));
  for (const auto& line : logs->Lines()) EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
}

TEST_P(UserAdminTest, CreateUserKeepsGivenFieldsAndRefusesATakenNameBeforeHashing) {
  domain::UserCreate req{.Username = "bob", .Password = "pw", .Email = "", .Name = "Bob", .Age = 41};
  auto created = svc->CreateUser(ctx, req, kActor);
  ASSERT_TRUE(created);
  auto stored = users->GetByID(ctx, created->ID);
  ASSERT_TRUE(stored && *stored);
  // An empty e-mail that was given is stored as an empty text, not dropped to unset as a missing
  // one is. The two cases differ in the database and must not be merged.
  EXPECT_EQ((*stored)->Email, std::optional<std::string>(""));
  EXPECT_EQ((*stored)->Age, std::optional<int64_t>(41));
  EXPECT_EQ(domain::ToJson(*created)["name"], "Bob");

  // The name is tested before the password is hashed.
  req.Password = std::string(73, 'x');
  EXPECT_EQ(Coded(svc->CreateUser(ctx, req, kActor)), "DUPLICATE_ENTRY 409 Username already registered");

  auto too_long = svc->CreateUser(ctx, {.Username = "carol", .Password = std::string(73, 'x')}, kActor);
  EXPECT_EQ(Coded(too_long), "INVALID_REQUEST 400 password must be at most 72 bytes");
  EXPECT_EQ(Coded(svc->CreateUser(ctx, {.Username = " carol", .Password = "pw"}, kActor)),
            "INVALID_REQUEST 400 username must not begin or end with white space");
  // Only bob's first creation counts. The refusals for the name, the password and the white space
  // add neither a row nor an event.
  EXPECT_EQ(CountRows<model::User>(), 1);
  EXPECT_EQ(recorder->Events().size(), 1u);
}

// However the race between the name check and the insert ends, every loser
// gets the duplicate answer of the check.
TEST_P(UserAdminTest, ConcurrentCreationsOfOneNameAnswerTheDuplicate) {
  constexpr int kClients = 12;
  std::vector<std::string> outcomes(kClients);
  vantri::testing::AtOnce(kClients, [&](int i) {
    auto r = svc->CreateUser(ctx, {.Username = "dora", .Password = "pw-dora"}, kActor);
    // The vector has its full size before the threads start and each thread writes its own slot,
    // so nothing is reallocated or shared during the race.
    outcomes[static_cast<size_t>(i)] = r ? "created" : Coded(r);
  });
  // The two counts add up to all 12 clients, 1 created and 11 duplicates. A loser that got a
  // different answer, such as a 500 from the failed insert, would break the second count.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "created"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "DUPLICATE_ENTRY 409 Username already registered"),
            kClients - 1);
}

// An e-mail another account holds is refused as a name is: 409, nothing
// written, nothing audited.
TEST_P(UserAdminTest, AnEmailAnotherAccountHoldsIsADuplicate) {
  // Both accounts are stored through the repository, which writes no audit events. That is why the
  // event list can be required to be empty after the refused calls.
  model::User erin = repository::MakeUser("u-erin", "erin");
  erin.Email = "taken@example.com";
  ASSERT_TRUE(users->Create(ctx, erin));
  model::User bob = repository::MakeUser("u-bob", "bob");
  bob.Email = "bob@example.com";
  ASSERT_TRUE(users->Create(ctx, bob));
  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"create",
       [&] {
         return Drop(svc->CreateUser(
             ctx, {.Username = "frank", .Password = "pw-frank-1", .Email = "taken@example.com"}, kActor));
       },
       "DUPLICATE_ENTRY 409 Email already registered"},
      {"update",
       [&] { return Drop(svc->UpdateUser(ctx, "u-bob", {.Email = "taken@example.com"}, kActor)); },
       "DUPLICATE_ENTRY 409 Email already registered"},
      {"update with a new name",
       [&] {
         return Drop(svc->UpdateUser(ctx, "u-bob", {.Username = "robert", .Email = "taken@example.com", .Age = 7},
                                     kActor));
       },
       "DUPLICATE_ENTRY 409 Email already registered"},
      {"update to a taken name",
       [&] { return Drop(svc->UpdateUser(ctx, "u-bob", {.Username = "erin", .Email = "taken@example.com"}, kActor)); },
       "DUPLICATE_ENTRY 409 Username already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Coded(c.call()), c.answer);
    EXPECT_EQ(CountRows<model::User>(), 2);
    // The row is read back after each case. In the case with a new name and an age, those two
    // fields would be free to change; they must stay as they were, because a refused e-mail
    // refuses the whole update.
    auto kept = vantri::testing::Must(users->GetByID(ctx, "u-bob"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Username, "bob");
    EXPECT_EQ(kept->Email, "bob@example.com");
    EXPECT_FALSE(kept->Age);
  }
  EXPECT_TRUE(recorder->Events().empty());
  // Its own e-mail again is no clash.
  EXPECT_TRUE(svc->UpdateUser(ctx, "u-erin", {.Email = "taken@example.com"}, kActor));
}

TEST_P(UserAdminTest, UpdateUserRecordsOnlyTheGivenFields) {
  auto r = AddRole("r");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u1", r.ID);

  auto updated = svc->UpdateUser(ctx, "u1", {.Email = "a@x.io", .Age = 30}, kActor);
  ASSERT_TRUE(updated) << ErrorText(updated.error());
  EXPECT_EQ(updated->Email, std::optional<std::string>("a@x.io"));
  ASSERT_TRUE(updated->Roles);
  ASSERT_EQ(updated->Roles->size(), 1u);
  EXPECT_EQ((*updated->Roles)[0].RoleName, "r");

  // An empty patch is a success that changes nothing: the age is still 30 and no event is written.
  // The single event expected below belongs to the first update and lists only the two fields that
  // were given, not the whole account.
  auto same = svc->UpdateUser(ctx, "u1", {}, kActor);  // saves, no event
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Age, std::optional<int64_t>(30));
  EXPECT_EQ(Events(), (std::vector{Event("USER_UPDATED", {{"user_id", "u1"},
                                                          {"updated_fields", {{"email", "a@x.io"}, {"age", 30}}}})}));

  // A taken user name, or one that reads as it, is refused before the write.
  for (const char* taken : {"bob", "BOB"}) {
    EXPECT_EQ(Coded(svc->UpdateUser(ctx, "u1", {.Username = taken}, kActor)),
              "DUPLICATE_ENTRY 409 Username already registered");
  }
  EXPECT_EQ(recorder->Events().size(), 1u);
}

TEST_P(UserAdminTest, ResetPasswordUnlocksAndNeverShowsThePassword) {
  auto u = AddUser("u1", "alice");
  // The account starts locked with 7 failures, so that the reset has something to clear. On a
  // fresh account the checks for the unlocked state and the zero count would prove nothing.
  u.IsLocked = true;
  u.FailedLoginAttempts = 7;
  ASSERT_TRUE(users->Update(ctx, u));

  ASSERT_TRUE(svc->ResetPassword(ctx, "u1", "N3w-secret", kActor));
  auto stored = users->GetByID(ctx, "u1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->IsLocked);
  EXPECT_EQ((*stored)->FailedLoginAttempts, 0);
  EXPECT_TRUE(security::CheckPasswordHash("N3w-secret", (*stored)->HashedPassword));
  EXPECT_EQ(Events(), (std::vector{Event("USER_PASSWORD_RESET", {{"user_id", "u1"}, {"username", "alice"}})}));
  for (const auto& line : logs->Lines()) EXPECT_EQ(line.find("N3w-secret"), std::string::npos) << line;
  EXPECT_EQ(Coded(svc->ResetPassword(ctx, "u1", std::string(80, 'x'), kActor)),
            "INVALID_REQUEST 400 password must be at most 72 bytes");
}

TEST_P(UserAdminTest, LockingKeepsTheCountAndUnlockingClearsIt) {
  auto u = AddUser("u1", "alice");
  u.FailedLoginAttempts = 3;
  ASSERT_TRUE(users->Update(ctx, u));

  // Locking leaves the count at 3, in the answer as well; only the unlocking sets it to 0. An
  // unlocked account with an old count would be closer to its next lock than a fresh one.
  auto locked = svc->SetUserLockStatus(ctx, "u1", true, kActor);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->IsLocked);
  EXPECT_EQ(locked->FailedLoginAttempts, 3);
  auto unlocked = svc->SetUserLockStatus(ctx, "u1", false, kActor);
  ASSERT_TRUE(unlocked);
  EXPECT_FALSE(unlocked->IsLocked);
  EXPECT_EQ(unlocked->FailedLoginAttempts, 0);
  auto stored = users->GetByID(ctx, "u1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->FailedLoginAttempts, 0);
  const Json who = {{"user_id", "u1"}, {"username", "alice"}};
  EXPECT_EQ(Events(), (std::vector{Event("USER_LOCKED", who), Event("USER_UNLOCKED", who)}));
}

// Another administrator changes the account between the service's read
// and its write: each operation writes only what it changes, so both
// changes stay; a row deleted meanwhile is NOT_FOUND and stays deleted.
TEST_P(UserAdminTest, EachChangeOfAnAccountKeepsWhatAnotherChangedMeanwhile) {
  auto exec = [&](const std::string& sql, db::Args args) {
    // The statement and its arguments are captured by value, because the lambda runs later, inside
    // the service call, when the parameters of exec are gone.
    return [this, sql, args] { ASSERT_TRUE(db.Exec(ctx, sql, args)) << sql; };
  };
  // The lambda returns a value, and GoogleTest's ASSERT macros can only be used in functions that
  // return nothing. A failed read is therefore recorded with EXPECT and answered with a blank
  // user, which then fails the check of the case instead of reading an empty result.
  auto stored = [&]() -> model::User {
    auto u = users->GetByID(ctx, "u1");
    EXPECT_TRUE(u && *u);
    return u && *u ? **u : model::User{};
  };
  const std::string email = "meanwhile@example.org";
  auto email_kept = [&] { EXPECT_EQ(stored().Email, std::optional<std::string>(email)); };
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::function<Status()> call;
    std::function<void()> check;
  };
  // Each case pairs a change of one column, made between read and write, with a service call that
  // concerns other columns. A call that wrote back the whole record it had read would restore the
  // old value of the first column, and the check would see it.
  const std::vector<Case> cases = {
      {"lock, e-mail changed meanwhile", exec("UPDATE users SET email = ? WHERE id = ?", {email, "u1"}),
       [&] { return Drop(svc->SetUserLockStatus(ctx, "u1", true, kActor)); },
       [&] {
         email_kept();
         EXPECT_TRUE(stored().IsLocked);
       }},
      {"unlock, e-mail changed meanwhile", exec("UPDATE users SET email = ? WHERE id = ?", {email, "u1"}),
       [&] { return Drop(svc->SetUserLockStatus(ctx, "u1", false, kActor)); },
       [&] {
         email_kept();
         EXPECT_FALSE(stored().IsLocked);
       }},
      {"password reset, e-mail changed meanwhile", exec("UPDATE users SET email = ? WHERE id = ?", {email, "u1"}),
       [&] { return svc->ResetPassword(ctx, "u1", "N3w-secret", kActor); },
       [&] {
         email_kept();
         EXPECT_TRUE(security::CheckPasswordHash("N3w-secret", stored().HashedPassword));
       }},
      {"profile update, locked meanwhile", exec("UPDATE users SET is_locked = ? WHERE id = ?", {true, "u1"}),
       [&] { return Drop(svc->UpdateUser(ctx, "u1", {.Name = "Alice"}, kActor)); },
       [&] {
         EXPECT_TRUE(stored().IsLocked);
         EXPECT_EQ(stored().Name, std::optional<std::string>("Alice"));
       }},
      {"profile update, password and attributes changed meanwhile",
       exec("UPDATE users SET hashed_password = ?, attributes = ? WHERE id = ?",
            {"meanwhile-hash", "{\"dept\":\"ops\"}", "u1"}),
       [&] { return Drop(svc->UpdateUser(ctx, "u1", {.Email = "alice@example.org"}, kActor)); },
       [&] {
         EXPECT_EQ(stored().HashedPassword, "meanwhile-hash");
         EXPECT_EQ(stored().Attributes, std::optional<std::string>("{\"dept\":\"ops\"}"));
         EXPECT_EQ(stored().Email, std::optional<std::string>("alice@example.org"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh alice, without the lock, name or password of the case before.
    // In the first round there is no u1 yet, so the repository's Delete has to answer success for
    // a missing row.
    ASSERT_TRUE(users->Delete(ctx, "u1"));
    AddUser("u1", "alice");
    // The hook is set after the account is in place, so it strikes in the service call under test.
    faults->after_read = c.meanwhile;
    auto st = c.call();
    ASSERT_TRUE(st) << ErrorText(st.error());
    c.check();
  }

  // Deleted between the read and the write.
  const std::vector<std::pair<std::string, std::function<Status()>>> gone = {
      {"lock", [&] { return Drop(svc->SetUserLockStatus(ctx, "u1", true, kActor)); }},
      {"unlock", [&] { return Drop(svc->SetUserLockStatus(ctx, "u1", false, kActor)); }},
      {"password reset", [&] { return svc->ResetPassword(ctx, "u1", "N3w-secret", kActor); }},
      {"profile update", [&] { return Drop(svc->UpdateUser(ctx, "u1", {.Name = "Alice"}, kActor)); }},
  };
  for (const auto& [name, call] : gone) {
    SCOPED_TRACE(name + ", deleted meanwhile");
    // The recorder still holds the events of the cases above, so the test compares the count
    // before and after the call instead of asking for an empty list.
    const size_t events = recorder->Events().size();
    faults->after_read = [&] { ASSERT_TRUE(users->Delete(ctx, "u1")); };
    EXPECT_EQ(Coded(call()), "NOT_FOUND 404 User not found");
    EXPECT_EQ(CountRows<model::User>(), 0);
    EXPECT_EQ(recorder->Events().size(), events);
    AddUser("u1", "alice");
  }
}

// Stored names that fold alike (NFKC, case): none.
bool NoTwoAlike(const std::vector<model::User>& all) {
  std::set<std::string> folded;
  for (const auto& u : all)
    if (!folded.insert(text::FoldForComparison(u.Username)).second) return false;
  return true;
}

// Another request stores a name that reads as the one an administrator
// gives a user, right after the administrator's write: the administrator's
// answer says what is stored (all of the change, or none of it), and what
// others changed meanwhile stays.
TEST_P(UserAdminTest, ALookAlikeStoredMeanwhileLeavesEachAnswerAsStored) {
  auto stored = [&](const std::string& id) -> std::optional<model::User> {
    // A failed read is recorded as a test failure and then looks like a missing user, so callers
    // only need to test the optional.
    auto u = users->GetByID(ctx, id);
    EXPECT_TRUE(u) << ErrorText(u.error());
    return u ? *u : std::nullopt;
  };
  // The other request's account; refused when the name is already taken.
  auto other = [&](const std::string& id, const std::string& name) {
    // The id and the name are copied into the closure, since it is called after other has
    // returned.
    return [=, this] {
      model::User u = repository::MakeUser(id, name);
      (void)users->Create(ctx, u);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::function<std::string()> call;
    std::function<void(const std::string& answer)> check;
  };
  const std::vector<Case> cases = {
      {"rename; another administrator renames the user meanwhile",
       [&] {
         // The rival first tries to store the look-alike and then renames u1 through the service.
         // That rename writes as well, so the hook must not fire again for its own write, or it
         // would call itself without end.
         other("x1", "LK-A")();
         auto again = svc->UpdateUser(ctx, "u1", {.Username = "other-a"}, kActor);
         ASSERT_TRUE(again) << ErrorText(again.error());
       },
       [&] { return Coded(svc->UpdateUser(ctx, "u1", {.Username = "lk-a"}, kActor)); },
       [&](const std::string&) {
         // The outer call may end in success or in a duplicate, and both are accepted. Whichever
         // it is, it must not write to u1 again after the later rename: putting back old, for
         // instance, would undo a change that another administrator was told had been made.
         auto u = stored("u1");
         ASSERT_TRUE(u);
         EXPECT_EQ(u->Username, "other-a") << "the later rename answered 200 is lost";
       }},
      {"rename; the old name taken meanwhile",
       [&] {
         // The user's former name is taken as well, so a refused rename cannot rely on simply
         // setting the old name again. The check asks only that the answer matches the row: lk-b
         // is stored after a success and is not stored after a refusal.
         other("x2", "LK-B")();
         other("x3", "old")();
       },
       [&] { return Coded(svc->UpdateUser(ctx, "u1", {.Username = "lk-b"}, kActor)); },
       [&](const std::string& answer) {
         auto u = stored("u1");
         ASSERT_TRUE(u);
         if (answer == "ok") EXPECT_EQ(u->Username, "lk-b");
         else EXPECT_NE(u->Username, "lk-b") << answer;
       }},
      {"rename with an e-mail",
       other("x4", "LK-C"),
       [&] { return Coded(svc->UpdateUser(ctx, "u1", {.Username = "lk-c", .Email = "c@example.org"}, kActor)); },
       [&](const std::string& answer) {
         auto u = stored("u1");
         ASSERT_TRUE(u);
         const bool audited = !recorder->Events().empty() && recorder->Events().back().event_type == "USER_UPDATED";
         // Name and e-mail form one change. After ok both are stored; after a refusal the name is
         // still old and the e-mail still unset, so a refusal may not leave half of the update
         // behind.
         if (answer == "ok") {
           EXPECT_EQ(u->Username, "lk-c");
           EXPECT_EQ(u->Email, std::optional<std::string>("c@example.org"));
           EXPECT_TRUE(audited);
         } else {
           EXPECT_EQ(u->Username, "old") << answer;
           EXPECT_EQ(u->Email, std::nullopt) << answer << ": the e-mail of a refused update stayed";
         }
       }},
      {"new user; another administrator renames it meanwhile",
       [&] {
         other("x5", "LK-D")();
         auto made = users->GetByUsername(ctx, "lk-d");
         ASSERT_TRUE(made && *made);
         auto again = svc->UpdateUser(ctx, (*made)->ID, {.Username = "renamed-d"}, kActor);
         ASSERT_TRUE(again) << ErrorText(again.error());
       },
       [&] { return Coded(svc->CreateUser(ctx, {.Username = "lk-d", .Password = "pw-lk-d"}, kActor)); },
       [&](const std::string&) {
         // Once another administrator has renamed the new account, it no longer clashes with the
         // look-alike. Taking the account away by its id because its creation was refused would
         // then destroy a user under a name that was accepted.
         auto renamed = users->GetByUsername(ctx, "renamed-d");
         ASSERT_TRUE(renamed);
         EXPECT_TRUE(*renamed) << "the rename answered 200 is lost with its user";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All accounts go, not only u1, because the look-alikes and renamed users of one case would
    // otherwise still be present when the next case compares the stored names.
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM users", {}));
    AddUser("u1", "old");
    faults->after_write = c.meanwhile;
    const std::string answer = c.call();
    EXPECT_TRUE(answer == "ok" || answer == "DUPLICATE_ENTRY 409 Username already registered") << answer;
    c.check(answer);
    auto all = users->GetAll(ctx);
    ASSERT_TRUE(all) << ErrorText(all.error());
    EXPECT_TRUE(NoTwoAlike(*all)) << "two stored names read alike";
  }
}

TEST_P(UserAdminTest, ListUsersLeavesOutAUserWhoseRolesCannotBeRead) {
  auto r = AddRole("r");
  AddUser("u1", "alice");
  AddUser("u2", "bob");
  Link("u2", r.ID);
  // Only the role read for u1 fails. The list skips that user, logs an error and still succeeds
  // with bob, so a shorter list can be a sign of a failed read and not of a missing account.
  faults->roles_fail_user = "u1";
  auto list = svc->ListUsers(ctx);
  ASSERT_TRUE(list) << ErrorText(list.error());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Username, "bob");
  EXPECT_EQ(domain::ToJson((*list)[0])["roles"][0]["role_name"], "r");
  EXPECT_TRUE(Logged(log::Level::Error, "Error fetching roles for user"));

  // A single user's role read failing is handed back as it is.
  auto one = svc->GetUserByID(ctx, "u1");
  ASSERT_FALSE(one);
  // A null result means that the error carries no service code of its own. This differs from a
  // failed read of the user itself, which is wrapped into a 500 that names the failed step.
  EXPECT_EQ(ierr::AsQuendel(one.error()), nullptr);
}

TEST_P(UserAdminTest, MissingUsersAreNotFound) {
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"GetUserByID", [&] { return Drop(svc->GetUserByID(ctx, "nobody")); }},
      {"UpdateUser", [&] { return Drop(svc->UpdateUser(ctx, "nobody", {}, kActor)); }},
      {"DeleteUser", [&] { return svc->DeleteUser(ctx, "nobody", kActor); }},
      {"ResetPassword", [&] { return svc->ResetPassword(ctx, "nobody", "pw", kActor); }},
      {"SetUserLockStatus", [&] { return Drop(svc->SetUserLockStatus(ctx, "nobody", true, kActor)); }},
  };
  // The calls differ in their return types, so each is reduced to a Status and checked in one
  // loop. The empty update is among them: the user must exist even when the patch changes nothing.
  for (const auto& [name, call] : calls) EXPECT_EQ(Coded(call()), "NOT_FOUND 404 User not found") << name;
  EXPECT_TRUE(recorder->Events().empty());
}

TEST_P(RoleAdminTest, WithoutAuditServiceOperationsBehaveTheSame) {
  Rebuild({.audited = false});
  auto role = svc->CreateRole(ctx, repository::MakeRole("r"), kActor);
  ASSERT_TRUE(role);
  auto user = svc->CreateUser(ctx, {.Username = "alice", .Password = "pw"}, kActor);
  ASSERT_TRUE(user);
  ASSERT_TRUE(svc->AssignUserRole(ctx, user->ID, role->ID, kActor));
  ASSERT_TRUE(svc->DeleteRole(ctx, role->ID, kActor));
  EXPECT_TRUE(recorder->Events().empty());
  // Running without an audit service is an allowed set-up and not a failure, so no error may be
  // logged for the events that were not written.
  EXPECT_FALSE(Logged(log::Level::Error, "Failed to log audit event"));
}

TEST_P(RoleAdminTest, AFailedAuditWriteIsLoggedAndTheChangeStands) {
  Rebuild({.failing_audit = true});
  auto role = svc->CreateRole(ctx, repository::MakeRole("r"), kActor);
  // The role is already stored when the audit write fails. Answering an error would suggest that
  // nothing had happened and invite a retry, which would then be refused as a duplicate.
  ASSERT_TRUE(role) << ErrorText(role.error());
  EXPECT_EQ(CountRows<model::Role>(), 1);
  EXPECT_TRUE(Logged(log::Level::Error, "Failed to log audit event"));
}

// Each repository failure surfaces as a 500 with the failed step as detail
// and the repository's error as cause, and writes no event.
TEST_P(FailureTest, RepositoryFailuresNameTheFailedStep) {
  auto r = AddRole("r");
  auto admin = AddRole("admin");
  AddUser("u1", "alice");
  Link("u1", r.ID);
  auto pol = AddPolicy("p1");
  LinkPolicy(r.ID, pol.ID);
  // Deletions that fail half-way work on their own role and user.
  auto gone = AddRole("gone");
  AddUser("u2", "bob");
  Link("u2", r.ID);
  // The service methods return different Result types; this drops the value and keeps the Status,
  // so that all calls fit into the one table.
  auto ok = [](const auto& res) { return Drop(res); };
  struct Case {
    std::string fault;
    bool tx;
    std::function<Status()> call;
    std::string detail;
    std::string logged;  // error record written first, if any
  };
  // The role gets a name that is still free, so that the update passes the name check and reaches
  // the write in the cases where only the write is meant to fail.
  model::Role renamed = r;
  renamed.RoleName = "r2";
  const std::vector<Case> cases = {
      {"roles.GetByName", true, [&] { return ok(svc->CreateRole(ctx, repository::MakeRole("x"), kActor)); },
       "Failed to check for existing role", "Error checking for existing role"},
      {"roles.Create", true, [&] { return ok(svc->CreateRole(ctx, repository::MakeRole("x"), kActor)); },
       "Failed to create role", "Failed to create role in DB"},
      {"roles.List", true, [&] { return ok(svc->ListRoles(ctx)); }, "Failed to list roles", ""},
      {"roles.GetByID", true, [&] { return ok(svc->GetRoleByID(ctx, r.ID)); }, "Failed to get role", ""},
      {"roles.GetByID", true, [&] { return ok(svc->UpdateRole(ctx, renamed, kActor)); },
       "Failed to get role for update", ""},
      {"roles.GetByName", true, [&] { return ok(svc->UpdateRole(ctx, renamed, kActor)); }, "Failed to check role name",
       ""},
      {"roles.Update", true, [&] { return ok(svc->UpdateRole(ctx, renamed, kActor)); }, "Failed to update role", ""},
      {"roles.GetByID", true, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); }, "Failed to get role for deletion",
       ""},
      {"roles.DeleteRoleCascadeTx", true, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); },
       "Failed to delete role", "Failed to delete role in transaction"},
      {"perms.DeleteByRoleID", false, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); },
       "Failed to delete role permissions", "Failed to delete role permissions"},
      {"links.Delete", false, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); },
       "Failed to delete user role bindings", "Failed to delete user role bindings"},
      {"policy_links.DeleteByRoleID", false, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); },
       "Failed to delete role RLS policy mappings", "Failed to delete role RLS policy mappings"},
      {"roles.Delete", false, [&] { return svc->DeleteRole(ctx, gone.ID, kActor); }, "Failed to delete role", ""},
      {"roles.GetByName", true, [&] { return ok(svc->GetRoleByName(ctx, "r")); }, "Failed to retrieve role by name",
       ""},
      {"users.GetAll", true, [&] { return ok(svc->ListUsers(ctx)); }, "Failed to retrieve users", ""},
      {"users.GetByID", true, [&] { return ok(svc->GetUserByID(ctx, "u1")); }, "Failed to retrieve user", ""},
      {"users.GetByID", true, [&] { return ok(svc->UpdateUser(ctx, "u1", {}, kActor)); }, "Failed to retrieve user",
       ""},
      {"users.GetByID", true, [&] { return svc->ResetPassword(ctx, "u1", "pw", kActor); }, "Failed to retrieve user",
       ""},
      {"users.GetByID", true, [&] { return ok(svc->SetUserLockStatus(ctx, "u1", true, kActor)); },
       "Failed to retrieve user", ""},
      {"users.GetByUsername", true,
       [&] { return ok(svc->CreateUser(ctx, {.Username = "x", .Password = "pw"}, kActor)); },
       "Failed to check existing username", "Error checking for existing username"},
      {"users.Create", true, [&] { return ok(svc->CreateUser(ctx, {.Username = "x", .Password = "pw"}, kActor)); },
       "Failed to create user", "Failed to create user"},
      {"users.UpdateFields", true, [&] { return ok(svc->UpdateUser(ctx, "u1", {.Name = "A"}, kActor)); },
       "Failed to update user", ""},
      {"users.GetByID", true, [&] { return svc->DeleteUser(ctx, "u2", kActor); }, "Failed to get user for deletion",
       ""},
      {"users.DeleteUserCascadeTx", true, [&] { return svc->DeleteUser(ctx, "u2", kActor); }, "Failed to delete user",
       "Failed to delete user in transaction"},
      {"links.DeleteByUserID", false, [&] { return svc->DeleteUser(ctx, "u2", kActor); }, "Failed to delete user roles",
       "Failed to delete user roles"},
      {"users.Delete", false, [&] { return svc->DeleteUser(ctx, "u2", kActor); }, "Failed to delete user", ""},
      {"users.UpdateFields", true, [&] { return svc->ResetPassword(ctx, "u1", "pw", kActor); },
       "Failed to update user password", ""},
      {"users.LockUserAccount", true, [&] { return ok(svc->SetUserLockStatus(ctx, "u1", true, kActor)); },
       "Failed to update user lock status", ""},
      {"users.UnlockUserAccount", true, [&] { return ok(svc->SetUserLockStatus(ctx, "u1", false, kActor)); },
       "Failed to update user lock status", ""},
      // Role permissions and user roles.
      {"perms.Create", true,
       [&] { return ok(svc->CreatePermission(ctx, {.RoleID = r.ID, .PermissionType = "T", .ResourceName = "x"})); },
       "Failed to create permission", ""},
      {"perms.List", true, [&] { return ok(svc->ListPermissions(ctx)); }, "Failed to list permissions", ""},
      {"roles.GetByID", true, [&] { return ok(svc->GetPermissionsForRole(ctx, r.ID)); }, "Failed to get role", ""},
      {"perms.List", true, [&] { return ok(svc->GetPermissionsForRole(ctx, r.ID)); }, "Failed to list all permissions",
       ""},
      {"perms.Create", true,
       [&] { return ok(svc->AddPermissionToRole(ctx, r.ID, {.PermissionType = "T", .ResourceName = "x"}, kActor)); },
       "Failed to add permission to role", ""},
      {"roles.GetByID", true, [&] { return ok(svc->UpdateRolePermissions(ctx, r.ID, {}, kActor)); },
       "Failed to get role for permission update", ""},
      {"perms.ReplaceRolePermissionsTx", true, [&] { return ok(svc->UpdateRolePermissions(ctx, r.ID, {}, kActor)); },
       "Failed to replace role permissions", ""},
      {"perms.List", false, [&] { return ok(svc->UpdateRolePermissions(ctx, r.ID, {}, kActor)); },
       "Failed to list existing permissions", ""},
      {"perms.DeleteByRoleID", false, [&] { return ok(svc->UpdateRolePermissions(ctx, r.ID, {}, kActor)); },
       "Failed to delete existing permissions", ""},
      {"perms.Create", false, [&] { return ok(svc->UpdateRolePermissions(ctx, r.ID, {.Table = {"orders"}}, kActor)); },
       "Failed to add permission", ""},
      {"perms.GetByID", true, [&] { return svc->RemovePermissionFromRole(ctx, 1, kActor); },
       "Failed to get permission for removal", ""},
      {"users.GetByID", true, [&] { return svc->AssignUserRole(ctx, "u1", admin.ID, kActor); },
       "Failed to get user for role assignment", ""},
      {"roles.GetByID", true, [&] { return svc->AssignUserRole(ctx, "u1", admin.ID, kActor); },
       "Failed to get role for assignment", ""},
      {"links.GetByUserIDAndRoleID", true, [&] { return svc->AssignUserRole(ctx, "u1", admin.ID, kActor); },
       "Failed to check existing user role", ""},
      {"links.Create", true, [&] { return svc->AssignUserRole(ctx, "u1", admin.ID, kActor); },
       "Failed to assign role to user", ""},
      {"roles.GetByID", true, [&] { return svc->RemoveUserRole(ctx, "u1", r.ID, kActor); },
       "Failed to get role for removal", ""},
      {"links.GetByUserIDAndRoleID", true, [&] { return svc->RemoveUserRole(ctx, "u1", r.ID, kActor); },
       "Failed to find user role assignment", ""},
      {"links.Delete", true, [&] { return svc->RemoveUserRole(ctx, "u1", r.ID, kActor); },
       "Failed to remove role from user", ""},
      {"links.GetUserRoles", true, [&] { return ok(svc->GetUserRoles(ctx, "u1")); }, "Failed to get user roles", ""},
      {"users.GetByID", true, [&] { return ok(svc->IsUserAdmin(ctx, "u1", "admin")); }, "Failed to retrieve user", ""},
      {"roles.GetByName", true, [&] { return ok(svc->IsUserAdmin(ctx, "u1", "admin")); },
       "Failed to retrieve admin role", ""},
      {"links.GetByUserID", true, [&] { return ok(svc->IsUserAdmin(ctx, "u1", "admin")); },
       "Failed to retrieve user roles", ""},
      // Row-level policies.
      {"policies.List", true, [&] { return ok(svc->ListRLSPolicies(ctx)); }, "Failed to list RLS policies", ""},
      {"policies.GetByID", true, [&] { return ok(svc->GetRLSPolicyByID(ctx, pol.ID)); }, "Failed to get RLS policy",
       ""},
      {"policies.Create", true,
       [&] {
         return ok(svc->CreateRLSPolicy(
             ctx, {.PolicyName = "p2", .TargetTable = "t", .PolicyType = "x", .PolicyRule = "1=1"}, kActor));
       },
       "Failed to create RLS policy", ""},
      {"policies.GetByID", true, [&] { return ok(svc->UpdateRLSPolicy(ctx, pol.ID, {}, kActor)); },
       "Failed to get RLS policy for update", ""},
      {"policies.UpdateFields", true, [&] { return ok(svc->UpdateRLSPolicy(ctx, pol.ID, {}, kActor)); },
       "Failed to update RLS policy", ""},
      {"policies.GetByID", true, [&] { return svc->DeleteRLSPolicy(ctx, pol.ID, kActor); },
       "Failed to get RLS policy for deletion", ""},
      {"policies.Delete", true, [&] { return svc->DeleteRLSPolicy(ctx, pol.ID, kActor); },
       "Failed to delete RLS policy", ""},
      {"roles.GetByID", true, [&] { return svc->AssignRLSPolicyToRole(ctx, admin.ID, pol.ID, kActor); },
       "Failed to get role for assignment", ""},
      {"policies.GetByID", true, [&] { return svc->AssignRLSPolicyToRole(ctx, admin.ID, pol.ID, kActor); },
       "Failed to get RLS policy for assignment", ""},
      {"policy_links.Create", true, [&] { return svc->AssignRLSPolicyToRole(ctx, admin.ID, pol.ID, kActor); },
       "Failed to assign RLS policy to role", ""},
      {"policy_links.GetByRoleID", true, [&] { return svc->UnassignRLSPolicyFromRole(ctx, r.ID, pol.ID, kActor); },
       "Failed to find RLS policy assignments", ""},
      {"roles.GetByID", true, [&] { return svc->UnassignRLSPolicyFromRole(ctx, r.ID, pol.ID, kActor); },
       "Failed to get role for unassignment", ""},
      {"policies.GetByID", true, [&] { return svc->UnassignRLSPolicyFromRole(ctx, r.ID, pol.ID, kActor); },
       "Failed to get RLS policy for unassignment", ""},
      {"policy_links.Delete", true, [&] { return svc->UnassignRLSPolicyFromRole(ctx, r.ID, pol.ID, kActor); },
       "Failed to unassign RLS policy from role", ""},
      {"policy_links.GetByRoleID", true, [&] { return ok(svc->GetRLSPoliciesForRole(ctx, r.ID)); },
       "Failed to get RLS policies for role", ""},
      {"policy_links.List", true, [&] { return ok(svc->GetRoleRLSMapping(ctx)); }, "Failed to get role-RLS mapping",
       ""},
      {"roles.GetByName", true, [&] { return ok(svc->CreateTableAccessRestriction(ctx, "orders", {"r"}, kActor)); },
       "查询角色 r 失败", ""},
      {"policies.Create", true, [&] { return ok(svc->CreateTableAccessRestriction(ctx, "orders", {"r"}, kActor)); },
       "Failed to create table access restriction policy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + (c.tx ? "" : " (step-wise)") + " -> " + c.detail);
    // The rebuild switches between the transactional and the step-by-step repositories, as the
    // case asks. The stored rows stay, so the ids taken before the table was built remain valid in
    // all cases.
    Rebuild({.tx = c.tx});
    faults->ops = {c.fault};
    Status st = c.call();
    // The fault is switched off as soon as the call has returned, so that it cannot reach beyond
    // the one call it is meant for.
    faults->ops.clear();
    ASSERT_FALSE(st);
    auto q = ierr::AsQuendel(st.error());
    ASSERT_NE(q, nullptr) << ErrorText(st.error());
    EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR");
    EXPECT_EQ(q->Status, 500);
    EXPECT_EQ(q->Detail, c.detail);
    ASSERT_NE(q->Cause, nullptr);
    // The cause must carry the text of the injected error with the operation's name. This ties the
    // 500 to the step that was made to fail; without it a case could pass because some other step
    // failed under the same detail.
    EXPECT_NE(ErrorText(q->Cause).find("injected " + c.fault), std::string::npos) << ErrorText(q->Cause);
    EXPECT_TRUE(recorder->Events().empty());
    // One comparison covers both kinds of case: where a log text is given the record must exist,
    // and where none is given no such record is expected.
    EXPECT_EQ(Logged(log::Level::Error, c.logged), !c.logged.empty());
  }
}

}  // namespace
}  // namespace vantri::rbac::testing
