/*
 * Runs the clean-up on each database dialect and checks which rows and files are left, the
 * counters and the error of a failed run. A test usually stores a policy with SetPolicy, which
 * keeps Cleanup from making the default one, inserts artifacts with Add and compares Remaining
 * with the ids it expects. Ages count back from the fixture's fixed clock, so edges such as
 * "exactly seven days" are exact. Rows added in one call differ in size, so the freed bytes also
 * show which of them went.
 */
#include "products/dorvane/artifact/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/artifact/artifact_testing.h"

namespace vantri::dorvane::artifact {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesUnder;

// One artifact of a case: its name, age at the run, tags and whether a
// deployment refers to it.
struct Row {
  // The cases fill these fields by position, so their order matters and a new field belongs at the
  // end.
  std::string name;
  std::chrono::seconds age;
  std::vector<std::string> tags{};
  bool referenced = false;
};

class CleanupTest : public testing::ArtifactDBTest {
 protected:
  // Inserts the rows (versions v0, v1, ... per name, ids in row order);
  // their ids.
  std::vector<uint64_t> Add(const std::vector<Row>& rows) {
    std::vector<uint64_t> ids;
    std::map<std::string, int> versions;
    for (const auto& r : rows) {
      Artifact a;
      a.ProjectID = 1;
      a.Name = r.name;
      a.Version = "v" + std::to_string(versions[r.name]++);
      // The size is 100 plus the row's position in this call: 100, 101, 102 and so on. The
      // expected freed bytes below rely on it, and a second call starts at 100 again.
      a.SizeBytes = 100 + static_cast<int64_t>(ids.size());
      a.Tags = tagsJSON(r.tags);
      // Set explicitly so that the age is measured from the fixture's clock and not from the time
      // of the insert.
      a.CreatedAt = now - r.age;
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
      EXPECT_TRUE(artifacts->Create(ctx, a));
      ids.push_back(a.ID);
      // Comes after the insert, since the deployment needs the id that Create assigned.
      if (r.referenced) {
        ArtifactDeployment d{.ArtifactID = a.ID, .EnvironmentID = 1};
        EXPECT_TRUE(artifacts->RecordDeployment(ctx, d));
      }
    }
    return ids;
  }
  // Call it before Cleanup: once a run has made the default, a second "project" policy for project
  // 1 would be a duplicate.
  void SetPolicy(int64_t keep_count, int64_t keep_days, std::vector<std::string> keep_tags, bool enabled = true) {
    CleanupPolicy p{.ProjectID = 1, .Scope = "project", .KeepCount = keep_count, .KeepDays = keep_days,
                    .KeepTags = JSON::From(Json(keep_tags)), .Enabled = enabled};
    ASSERT_TRUE(policies->Create(ctx, p));
  }
  std::set<uint64_t> Remaining() {
    auto rows = artifacts->ListByProject(ctx, 1);
    EXPECT_TRUE(rows);
    std::set<uint64_t> out;
    for (const auto& a : *rows) out.insert(a.ID);
    return out;
  }
};

std::vector<Row> Versions(const std::string& name, int n) {
  std::vector<Row> rows;
  // Oldest first, one hour apart, so that later rows are newer. For n = 12 the ages run from 732
  // hours down to 721, all more than 30 days.
  for (int i = 0; i < n; ++i) rows.push_back({name, std::chrono::hours(24 * 30) + std::chrono::hours(n - i)});
  return rows;
}

TEST_P(CleanupTest, FirstRunCreatesTheDefaultPolicyAndKeepsTenPerName) {
  auto rows = Versions("web", 12);
  auto more = Versions("api", 3);
  rows.insert(rows.end(), more.begin(), more.end());
  const auto ids = Add(rows);
  auto r = lifecycle->Cleanup(ctx, 1);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->PolicyUsed, "project");
  EXPECT_TRUE(r->PolicyEnabled);
  EXPECT_EQ(r->Scanned, 15);
  // "web" has two more than the default ten and loses its two oldest, rows 0 and 1 with 100 and
  // 101 bytes. The three "api" versions are ranked on their own and stay.
  EXPECT_EQ(r->DeletedArtifacts, 2);
  EXPECT_EQ(r->FreedBytes, 100 + 101);
  std::set<uint64_t> want(ids.begin() + 2, ids.end());
  EXPECT_EQ(Remaining(), want);

  auto p = policies->GetByProjectAndScope(ctx, 1, "project");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->KeepCount, 10);
  EXPECT_EQ((*p)->KeepDays, 0);
  EXPECT_TRUE((*p)->Enabled);
  EXPECT_EQ(hub::RecordJson(**p)["keep_tags"], Json::array());
  // A second run finds the policy and nothing more to delete.
  auto again = lifecycle->Cleanup(ctx, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->DeletedArtifacts, 0);
  // A single policy after two runs: the second one used the stored row and did not insert another.
  auto all = policies->ListByProject(ctx, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(CleanupTest, PolicyRules) {
  struct Case {
    std::string what;
    int64_t keep_count, keep_days;
    std::vector<std::string> keep_tags;
    std::vector<Row> rows;
    std::set<size_t> deleted;  // positions in rows
    int64_t tagged, recent, referenced;
  };
  const auto day = std::chrono::hours(24);
  // Two traces. In the tag case row 0 is tagged and a day old and so counts twice, row 1 is tagged
  // but old, and row 2 goes: tagged 2, recent 1. In the per-name case the two newest "a" are rows
  // 3 and 2, so row 0 goes, while both "b" fit the count of 2.
  const Case cases[] = {
      {"nothing kept but the referenced",
       0, 0, {}, {{"a", day}, {"a", 2 * day, {}, true}, {"b", 3 * day}}, {0, 2}, 0, 0, 1},
      {"exactly keep_days old is recent",
       0, 7, {}, {{"a", 7 * day}, {"a", 7 * day + 1s}}, {1}, 0, 1, 0},
      {"tagged and recent count in both",
       0, 7, {"keep"}, {{"a", day, {"x", "keep"}}, {"a", 30 * day, {"keep"}}, {"a", 30 * day, {"x"}}}, {2}, 2, 1, 0},
      {"equal times: the larger id is newer",
       1, 0, {}, {{"a", day}, {"a", day}}, {0}, 0, 0, 0},
      {"negative counts keep nothing",
       -1, -5, {}, {{"a", 0s}, {"a", day}}, {0, 1}, 0, 0, 0},
      {"keep_count counts per name",
       2, 0, {}, {{"a", 3 * day}, {"b", 3 * day}, {"a", 2 * day}, {"a", day}, {"b", day}}, {0}, 0, 0, 0},
      {"days beyond the clock keep everything",
       0, 10'000'000, {}, {{"a", 3000 * day}}, {}, 0, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The cases share one database. A leftover artifact would shift the ranks, and a leftover
    // policy would clash with the next one.
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM artifacts"));
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM artifact_deployments"));
    ASSERT_TRUE(db.Exec(ctx, "DELETE FROM artifact_cleanup_policies"));
    SetPolicy(tc.keep_count, tc.keep_days, tc.keep_tags);
    const auto ids = Add(tc.rows);
    auto r = lifecycle->Cleanup(ctx, 1);
    ASSERT_TRUE(r) << ErrorText(r.error());
    std::set<uint64_t> want;
    int64_t freed = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (tc.deleted.contains(i)) {
        // Mirrors the sizes given by Add: in the first case rows 0 and 2 go, which frees 100 + 102
        // = 202.
        freed += 100 + static_cast<int64_t>(i);
      } else {
        want.insert(ids[i]);
      }
    }
    EXPECT_EQ(Remaining(), want);
    EXPECT_EQ(r->Scanned, static_cast<int64_t>(tc.rows.size()));
    EXPECT_EQ(r->DeletedArtifacts, static_cast<int64_t>(tc.deleted.size()));
    EXPECT_EQ(r->FreedBytes, freed);
    EXPECT_EQ(r->SkippedTagged, tc.tagged);
    EXPECT_EQ(r->SkippedRecent, tc.recent);
    EXPECT_EQ(r->SkippedReferenced, tc.referenced);
  }
}

TEST_P(CleanupTest, DisabledPolicyScansNothing) {
  // With these limits an enabled policy would delete both rows, so their survival is owed to the
  // flag alone.
  SetPolicy(0, 0, {}, false);
  const auto ids = Add({{"a", 100h}, {"a", 200h}});
  auto r = lifecycle->Cleanup(ctx, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->PolicyEnabled);
  EXPECT_EQ(r->Scanned, 0);
  EXPECT_EQ(r->DeletedArtifacts, 0);
  EXPECT_EQ(Remaining(), (std::set<uint64_t>(ids.begin(), ids.end())));
  // Compares the whole document, which pins the key names and shows that zero counters are written
  // out.
  EXPECT_EQ(ToJson(*r), (Json{{"scanned", 0}, {"deleted_artifacts", 0}, {"freed_bytes", 0},
                              {"skipped_referenced", 0}, {"skipped_tagged", 0}, {"skipped_recent", 0},
                              {"policy_used", "project"}, {"policy_enabled", false}}));
}

TEST_P(CleanupTest, StoredFilesGoWithTheirRows) {
  SetPolicy(0, 0, {});
  auto stored = registry->Register(ctx, 1, {.Name = "web", .Version = "1", .FileData = "abc"});
  ASSERT_TRUE(stored);
  auto gone = registry->Register(ctx, 1, {.Name = "web", .Version = "2", .FileData = "defg"});
  ASSERT_TRUE(gone);
  // A file that is already missing must not fail the run; its row goes and its recorded size still
  // counts.
  fs::remove(dir / gone->StoragePath);
  // A path in the form of a bundle reference, with no file behind it in the directory; the row
  // goes all the same.
  Artifact bundle{.ProjectID = 1, .Name = "bundle", .Version = "1", .StoragePath = "bundle://sha256:abc"};
  ASSERT_TRUE(artifacts->Create(ctx, bundle));
  // Rows whose path leads out of the directory name no file of it.
  const fs::path outside = dir.parent_path() / "outside";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // run.
  std::ofstream(outside) << "keep";
  // Three ways out: straight up, up again after a harmless first step, and an absolute path.
  for (const std::string& path : std::vector<std::string>{"../outside", "1/../../outside", outside.string()}) {
    Artifact stray{.ProjectID = 1, .Name = "stray", .Version = path, .StoragePath = path};
    ASSERT_TRUE(artifacts->Create(ctx, stray));
  }

  auto r = lifecycle->Cleanup(ctx, 1);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_TRUE(fs::exists(outside));
  // Two registered versions, the bundle and three strays: a path that names no usable file does
  // not save its row.
  EXPECT_EQ(r->DeletedArtifacts, 6);
  // 3 bytes of "abc" and 4 of "defg"; the other rows record no size.
  EXPECT_EQ(r->FreedBytes, 7);
  EXPECT_TRUE(Remaining().empty());
  EXPECT_TRUE(FilesUnder(dir).empty());
  // The emptied version directories go, their parents stay.
  EXPECT_FALSE(fs::exists(dir / "1/web/1"));
  EXPECT_TRUE(fs::exists(dir / "1/web"));
}

TEST_P(CleanupTest, AFileThatCannotBeRemovedEndsTheRun) {
  SetPolicy(0, 0, {});
  const auto first = Add({{"a", 100h}});
  // Inserted between two ordinary artifacts, so that the run has work both before and after the
  // failure.
  Artifact blocked{.ProjectID = 1, .Name = "b", .Version = "1", .StoragePath = "1/b/1/b", .SizeBytes = 5};
  ASSERT_TRUE(artifacts->Create(ctx, blocked));
  const auto last = Add({{"c", 100h}});
  // A non-empty directory where the file should be.
  fs::create_directories(dir / "1/b/1/b/inner");

  auto r = lifecycle->Cleanup(ctx, 1);
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q) << ErrorText(r.error());
  EXPECT_EQ(q->Status, 500);
  // The blocked row is still there as well: a failed file removal does not drop the record, so a
  // later run can try again.
  EXPECT_TRUE(q->Detail.starts_with("删除制品文件失败: ")) << q->Detail;
  // What went before the failure stays gone; the rest is untouched.
  EXPECT_EQ(Remaining(), (std::set<uint64_t>{blocked.ID, last[0]}));
  EXPECT_NE(first[0], blocked.ID);
}

// Runs the cases above once for each dialect.
VT_INSTANTIATE_DIALECTS(CleanupTest);

}  // namespace
}  // namespace vantri::dorvane::artifact
