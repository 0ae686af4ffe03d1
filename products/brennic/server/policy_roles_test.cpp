#include "products/brennic/server/policy_roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "platform/rbac/vocabulary.h"
#include "platform/repository/role_names.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::brennic::server {
namespace {

Json J(const char* text) { return *json::Parse(text); }

class PolicyRolesTest : public vantri::testing::DialectTest {
 protected:
  // The policy role names as the role routes of every program read them.
  std::vector<std::string> Guarded() {
    auto names = rbac::LoadGuardedNames(ctx, db);
    EXPECT_TRUE(names) << ErrorText(names.error());
    if (!names) return {};
    std::sort(names->policy.begin(), names->policy.end());
    return names->policy;
  }
};

// Two instances over one database, each with its own handle. Instance A
// creates a policy and records, its listing part of the record; instance B
// then changes the role of another policy and records. The role of B's
// change stays guarded, and the one it replaced does not.
TEST_P(PolicyRolesTest, AnEarlierListingOfAnotherInstanceNeverOverwritesALaterRecord) {
  ASSERT_TRUE(abac::AutoMigrate(ctx, db));
  ASSERT_TRUE(db::Migrate<model::GuardedRoleName>(ctx, db));
  auto second = db::Database::Open(test_db().url());
  ASSERT_TRUE(second) << ErrorText(second.error());
  auto a = RecordingPolicyRoles(abac::NewAccessControlService(db), db);
  auto b = RecordingPolicyRoles(abac::NewAccessControlService(*second), *second);

  auto watched = b->CreatePolicy(
      ctx, {.Name = "watched", .Effect = "deny", .SubjectAttrs = J(R"({"role":"analyst"})"), .Action = "*"});
  ASSERT_TRUE(watched) << ErrorText(watched.error());
  ASSERT_EQ(Guarded(), (std::vector<std::string>{"analyst"}));

  auto reviewed = a->CreatePolicy(
      ctx, {.Name = "reviewed", .Effect = "deny", .SubjectAttrs = J(R"({"role":"reviewer"})"), .Action = "*"});
  ASSERT_TRUE(reviewed) << ErrorText(reviewed.error());
  Status st = b->UpdatePolicy(ctx, *watched, {.SubjectAttrs = J(R"({"role":"auditor"})")});
  EXPECT_TRUE(st) << ErrorText(st.error());

  EXPECT_EQ(Guarded(), (std::vector<std::string>{"auditor", "reviewer"}))
      << "a listing read before another instance's change was written over that instance's record";
  a->Close();
  b->Close();
}

// A record of another instance under way (its listing read, its names not
// yet written) holds the lock that B's record then waits for; B lists once
// it has the lock, so the role of B's change stays guarded. SQLite writes
// one transaction at a time.
TEST_P(PolicyRolesTest, ARecordWaitsForOneUnderWayAndListsAfterIt) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "one writer at a time";
  ASSERT_TRUE(abac::AutoMigrate(ctx, db));
  ASSERT_TRUE(db::Migrate<model::GuardedRoleName>(ctx, db));
  auto second = db::Database::Open(test_db().url());
  ASSERT_TRUE(second) << ErrorText(second.error());
  auto b = RecordingPolicyRoles(abac::NewAccessControlService(*second), *second);
  auto watched = b->CreatePolicy(
      ctx, {.Name = "watched", .Effect = "deny", .SubjectAttrs = J(R"({"role":"analyst"})"), .Action = "*"});
  ASSERT_TRUE(watched) << ErrorText(watched.error());

  std::promise<void> listed, release;
  Status earlier;
  std::thread under_way([&] {
    earlier = repository::RecordListedGuardedRoleNames(
        ctx, db, "brennic", model::GuardedRoleKindPolicy, [&](const db::Tx& tx) -> Result<std::vector<std::string>> {
          VT_TRY(auto policies, db::Find<abac::AccessPolicy>(ctx, tx, "", {}));
          listed.set_value();
          release.get_future().wait();
          return PolicyRoleNames(policies);
        });
  });
  listed.get_future().wait();
  Status changed;
  std::thread change([&] { changed = b->UpdatePolicy(ctx, *watched, {.SubjectAttrs = J(R"({"role":"auditor"})")}); });
  EXPECT_TRUE(vantri::testing::Eventually([&] { return vantri::testing::AnotherSessionWaits(ctx, db, "%FOR UPDATE%"); }))
      << "B's record never waited for the record under way";
  release.set_value();
  under_way.join();
  change.join();
  ASSERT_TRUE(earlier) << ErrorText(earlier.error());
  ASSERT_TRUE(changed) << ErrorText(changed.error());
  EXPECT_EQ(Guarded(), (std::vector<std::string>{"auditor"}))
      << "the record under way was written over B's later one";
  b->Close();
}

VT_INSTANTIATE_DIALECTS(PolicyRolesTest);

}  // namespace
}  // namespace vantri::brennic::server
