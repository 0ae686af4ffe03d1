// Migrations skipped on a database the same build migrated completely.
#include "platform/startup/migration_mark.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/startup/startup.h"
#include "testing/at_once.h"
#include "testing/testdb.h"

namespace vantri::startup {
namespace {

// Runs the tests below once for each database dialect instantiated at the end of the file.
class MigrationMarkTest : public vantri::testing::DialectTest {};

// The steps build on each other, so their order matters. The empty fingerprint migrates but leaves
// "build-2" marked, which is why the next step skips. The failed "build-3" leaves that mark too,
// so "build-3" runs again until it succeeds. The last step returns to "build-1", which was marked
// once but has since been replaced.
TEST_P(MigrationMarkTest, RunsOnlyWhenTheMarkDiffers) {
  struct Step {
    const char* name;
    const char* program;
    const char* fingerprint;
    bool fails;
    bool want_ran;
  };
  // In order, on one database.
  const Step steps[] = {
      {"fresh database", "caldrin", "build-1", false, true},
      {"same build again", "caldrin", "build-1", false, false},
      {"another program has no mark yet", "ostrel", "build-1", false, true},
      {"newer build", "caldrin", "build-2", false, true},
      {"newer build again", "caldrin", "build-2", false, false},
      {"no fingerprint always migrates", "caldrin", "", false, true},
      {"and leaves the mark", "caldrin", "build-2", false, false},
      {"a failed migration", "caldrin", "build-3", true, true},
      {"is not marked", "caldrin", "build-3", false, true},
      {"until one completes", "caldrin", "build-3", false, false},
      {"an older build migrates too", "caldrin", "build-1", false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    int runs = 0;
    auto ran = MigrateUnlessCurrent(ctx, db, s.program, s.fingerprint, [&]() -> Status {
      ++runs;
      if (s.fails) return Fail(NewError("migration failed"));
      return {};
    });
    if (s.fails) {
      EXPECT_FALSE(ran);
    } else {
      ASSERT_TRUE(ran) << ErrorText(ran.error());
      EXPECT_EQ(*ran, s.want_ran);
    }
    // Counts the callback itself, so a failed step must also have run it exactly once.
    EXPECT_EQ(runs, s.want_ran ? 1 : 0);
  }
}

// Instances starting together on one server database: under the migration
// lock, the first migrates and the others find its mark.
TEST_P(MigrationMarkTest, UnderTheLockOneOfInstancesStartingTogetherMigrates) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "one process per SQLite file";
  constexpr int kInstances = 4;
  // Each instance opens its own handle, so the lock has to work through the server and not through
  // shared memory.
  std::vector<db::Database> instances;
  for (int i = 0; i < kInstances; ++i) {
    auto h = db::Database::Open(test_db().url());
    ASSERT_TRUE(h) << ErrorText(h.error());
    instances.push_back(*h);
  }
  // Atomic because the callback may run on several threads at once, should the lock fail to hold;
  // the test then reports a wrong count and has no data race.
  std::atomic<int> runs = 0;
  std::vector<Status> out(kInstances);
  vantri::testing::AtOnce(kInstances, [&](int i) {
    // Each thread writes its own element of a vector sized beforehand, so `out` needs no lock.
    out[i] = UnderMigrationLock(ctx, instances[i], [&]() -> Status {
      VT_CHECK(MigrateUnlessCurrent(ctx, instances[i], "caldrin", "build-1", [&]() -> Status {
        ++runs;
        return {};
      }));
      return {};
    });
  });
  for (int i = 0; i < kInstances; ++i) EXPECT_TRUE(out[i]) << ErrorText(out[i].error());
  EXPECT_EQ(runs.load(), 1);
}

TEST(BuildFingerprintTest, IsTheBuildIDInHex) {
  const std::string& id = BuildFingerprint();
  // This test program is linked with a build id, as the programs are.
  ASSERT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The same address shows that the id is stored once and that the reference stays valid between
  // calls.
  EXPECT_EQ(&BuildFingerprint(), &id);
}

VT_INSTANTIATE_DIALECTS(MigrationMarkTest);

}  // namespace
}  // namespace vantri::startup
