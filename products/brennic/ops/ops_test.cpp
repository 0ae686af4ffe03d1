/*
 * Exercises OpsService against a real SQLite file in a folder made for each test: backups are
 * judged by the copied files and their record, health checks by the records returned and stored,
 * schedules by the stored job and its runs. The fixture opens the database in WAL mode, migrates
 * the tables and hands both the open handle and the file's path to the service. Tests that need
 * other candidates, PostgreSQL or a second instance build further services with their own
 * configuration. Schedule tests share state through the database alone, so what one service or
 * scheduler stores has to show in another.
 */
#include "products/brennic/ops/ops.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/db/crud.h"
#include "platform/scheduler/scheduler.h"
#include "products/brennic/graph/disk.h"
#include "platform/instance/instance.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::brennic::ops {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs at the same time out of each other's folder; what
    // a stopped run left under the same name is removed before anything is opened in it.
    root_ = fs::temp_directory_path() / ("brennic-ops-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    db_path_ = (root_ / "platform.db").string();
    // WAL mode gives the backup tests their point: committed rows may sit in the -wal file beside
    // platform.db, where a plain copy of the main file would miss them.
    auto opened = db::Database::Open("sqlite://" + db_path_ + "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
    ASSERT_TRUE(opened) << ErrorText(opened.error());
    db_ = *opened;
    ASSERT_TRUE(AutoMigrate(c_, db_));
    auto cfg = std::make_shared<config::Config>();
    cfg->App.BackupDir = (root_ / "backup").string();
    cfg->Brennic.Graph.Path = (root_ / "graph.json").string();
    // Named as a candidate but never created, so the tests on this service also show that a
    // missing candidate does not fail the backup.
    cfg->App.BrennicPlatformDBPath = (root_ / "absent.db").string();
    svc_ = NewOpsService(db_, {}, cfg, {.platform_db_path = db_path_});
  }
  void TearDown() override {
    // The service holds the database too, so it goes first; only then does the fixture drop its
    // handle and remove the folder with the files in it.
    svc_.reset();
    db_ = db::Database();
    fs::remove_all(root_);
  }

  ctx::Context c_;
  fs::path root_;
  std::string db_path_;
  db::Database db_;
  std::shared_ptr<OpsService> svc_;
};

TEST_F(OpsTest, BackupCopiesTheOpenDatabaseConsistently) {
  // Rows that live in the write-ahead log only until a checkpoint.
  for (int i = 0; i < 50; ++i) {
    HealthRecord r{.Status = "healthy", .Component = "x"};
    ASSERT_TRUE(db::Insert(c_, db_, r));
  }
  auto [rec, err] = svc_->RunBackup(c_, "  ");
  ASSERT_FALSE(err) << ErrorText(err);
  EXPECT_EQ(rec.Target, "manual");
  EXPECT_EQ(rec.Status, "success");
  const fs::path copy = fs::path(rec.Path) / "platform.db";
  ASSERT_TRUE(fs::exists(copy));
  // The size equals this one file because there is nothing else to copy here: neither graph.json
  // nor absent.db exists.
  EXPECT_EQ(rec.Size, static_cast<int64_t>(fs::file_size(copy)));
  // The copy holds everything the database does, hence 0600 for the file and 0700 for its folder.
  // The mask with perms::all leaves the set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(rec.Path).permissions() & fs::perms::all, fs::perms::owner_all);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Reads the first column of the first row as text. The string is built before the finalize,
  // since SQLite frees the column's memory with the statement.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM brennic_health_records"), "50");
  sqlite3_close(raw);
  auto listed = svc_->ListBackups(c_, 500);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Target, "manual");
  auto missing = svc_->GetBackup(c_, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Code, "BRENNIC_BACKUP_NOT_FOUND");
}

// An empty file is copied as an empty file (the graph snapshot here, the
// configuration file alike).
TEST_F(OpsTest, AnEmptyFileIsCopied) {
  std::ofstream(root_ / "graph.json").close();
  auto [rec, err] = svc_->RunBackup(c_, "manual");
  ASSERT_FALSE(err) << ErrorText(err);
  EXPECT_EQ(rec.Status, "success");
  const fs::path copy = fs::path(rec.Path) / "graph.json";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::file_size(copy), 0u);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The graph's journal is copied with its snapshot: the copy opens as the
// graph was, changes after the last snapshot included.
TEST_F(OpsTest, BackupHoldsTheGraphWithItsJournal) {
  {
    auto store = graph::NewDiskGraphStore((root_ / "graph.json").string());
    ASSERT_TRUE(store);
    for (const char* id : {"a", "b"}) ASSERT_TRUE((*store)->UpsertNode(c_, {.ID = id, .Type = "person"}));
  }
  auto [rec, err] = svc_->RunBackup(c_, "manual");
  ASSERT_FALSE(err) << ErrorText(err);
  auto copy = graph::NewDiskGraphStore((fs::path(rec.Path) / "graph.json").string());
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)->Count(c_).Nodes, 2);
  EXPECT_TRUE((*copy)->GetNode(c_, "b"));
}

// Candidates of one base name in different folders: the database the
// bootstrap opened keeps its name, the other one is not copied over it.
TEST_F(OpsTest, BackupKeepsCandidatesOfOneBaseNameApart) {
  // The component "live" marks the database the service has open. The stale one gets a table of
  // its own and no health records, so the query at the end can only succeed on the right copy.
  HealthRecord live{.Status = "healthy", .Component = "live"};
  ASSERT_TRUE(db::Insert(c_, db_, live));
  const fs::path stale = root_ / "old" / "platform.db";
  fs::create_directories(stale.parent_path());
  {
    auto other = db::Database::Open("sqlite://" + stale.string());
    ASSERT_TRUE(other) << ErrorText(other.error());
    ASSERT_TRUE(other->Exec(c_, "CREATE TABLE stale_marker (x INTEGER)", {}));
  }
  auto cfg = std::make_shared<config::Config>();
  cfg->App.BackupDir = (root_ / "backup").string();
  cfg->Brennic.Graph.Path = (root_ / "graph.json").string();
  cfg->App.BrennicPlatformDBPath = stale.string();
  auto svc = NewOpsService(db_, {}, cfg, {.platform_db_path = db_path_});
  auto [rec, err] = svc->RunBackup(c_, "manual");
  ASSERT_FALSE(err) << ErrorText(err);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(rec.Path)) names.push_back(e.path().filename().string());
  // These are platform.db and the stale database's copy under another name; no graph.json was
  // written. A single entry would mean that one candidate had replaced or hidden the other.
  EXPECT_EQ(names.size(), 2u);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((fs::path(rec.Path) / "platform.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM brennic_health_records WHERE component = 'live'", -1, &st,
                               nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// Folders of earlier backups that bear this second's name (and the next
// ones'): every backup still gets a folder of its own.
TEST_F(OpsTest, EveryBackupGetsItsOwnFolder) {
  std::vector<fs::path> earlier;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Seven folders, from one second before now to five after: at 12:00:00 the names run from
  // 11:59:59 to 12:00:05, so the backups below meet a taken name even if the clock moves on
  // meanwhile.
  for (int s = -1; s <= 5; ++s) {
    earlier.push_back(root_ / "backup" / fmt::format("{:%Y%m%d_%H%M%S}", now + std::chrono::seconds(s)));
    fs::create_directories(earlier.back());
    std::ofstream(earlier.back() / "platform.db") << "earlier";
  }
  auto [first, err1] = svc_->RunBackup(c_, "manual");
  ASSERT_FALSE(err1) << ErrorText(err1);
  auto [second, err2] = svc_->RunBackup(c_, "manual");
  ASSERT_FALSE(err2) << ErrorText(err2);
  EXPECT_NE(first.Path, second.Path);
  for (const auto& rec : {first, second}) {
    EXPECT_EQ(std::count(earlier.begin(), earlier.end(), fs::path(rec.Path)), 0) << rec.Path;
    EXPECT_EQ(rec.Size, static_cast<int64_t>(fs::file_size(fs::path(rec.Path) / "platform.db")));
  }
  for (const auto& dir : earlier) {
    // Exactly one entry, still the 7 bytes of "earlier": no backup added a file to one of these
    // folders or overwrote its platform.db.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << dir;
    EXPECT_EQ(fs::file_size(dir / "platform.db"), 7u) << dir;
  }
}

// On PostgreSQL the backup has no copy of the database to make: it fails
// and says so, even though an old SQLite file lies among the candidates.
TEST_F(OpsTest, BackupFailsOnADatabaseItCannotCopy) {
  auto pg = vantri::testing::PostgresDB();
  if (!pg) {
    // Only an unreachable server outside CI skips the test. In CI, or on another error, it fails,
    // so a run there cannot pass without having tried PostgreSQL.
    if (Is(pg.error(), vantri::testing::ErrServerUnavailable()) && !vantri::testing::InCI())
      GTEST_SKIP() << ErrorText(pg.error());
    FAIL() << ErrorText(pg.error());
  }
  ASSERT_TRUE(AutoMigrate(c_, pg->db()));
  auto cfg = std::make_shared<config::Config>();
  cfg->App.BackupDir = (root_ / "backup").string();
  cfg->Brennic.Graph.Path = (root_ / "graph.json").string();
  cfg->App.BrennicPlatformDBPath = db_path_;  // left over from SQLite days
  auto svc = NewOpsService(pg->db(), {}, cfg);
  auto [rec, err] = svc->RunBackup(c_, "manual");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorText(err), "backup cannot copy a postgres database");
  EXPECT_EQ(rec.Status, "failed");
  EXPECT_EQ(rec.Error, ErrorText(err));
  EXPECT_TRUE(rec.Path.empty());
  EXPECT_FALSE(fs::exists(root_ / "backup"));
  auto stored = svc->ListBackups(c_, 10);
  ASSERT_TRUE(stored) << ErrorText(stored.error());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Status, "failed");
  EXPECT_EQ((*stored)[0].Error, rec.Error);
}

TEST_F(OpsTest, HealthCombinesTheProbes) {
  svc_->SetGraphHealth([](const ctx::Context&) -> vantri::Status { return Fail(NewError("neo4j down")); });
  auto records = svc_->CheckHealth(c_);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Component, "overall");
  EXPECT_EQ(OverallStatus(records), "unhealthy");
  EXPECT_EQ(records[1].Status, "healthy");
  EXPECT_EQ(records[2].Detail, "neo4j down");
  // A component without a probe says in its detail that it was skipped and does not count against
  // the overall status, as the second check shows once the graph probe is cleared.
  EXPECT_EQ(records[3].Detail, "未注入事件总线探测函数，跳过");
  svc_->SetGraphHealth(nullptr);
  EXPECT_EQ(OverallStatus(svc_->CheckHealth(c_)), "healthy");
  auto stored = db::Count<HealthRecord>(c_, db_, "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 8);
}

TEST_F(OpsTest, ScheduleUpdatesRollBackOnABadSpec) {
  auto on = svc_->UpdateBackupSchedule(c_, "0 3 * * *", true);
  ASSERT_TRUE(on) << ErrorText(on.error());
  EXPECT_TRUE(on->Active);
  // The refused spec must leave the first one in place and running, not merely answer with an
  // error.
  auto bad = svc_->UpdateBackupSchedule(c_, "not a spec", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ierr::AsQuendel(bad.error())->Detail.starts_with("非法 cron 表达式 \"not a spec\": "));
  auto now = svc_->GetBackupSchedule(c_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Active);
  EXPECT_EQ(now->Spec, "0 3 * * *");
  // A spec of one space counts as empty, which is refused here because enabled is true; the update
  // further down passes "" with false and succeeds.
  auto empty = svc_->UpdateBackupSchedule(c_, " ", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(ierr::AsQuendel(empty.error())->Detail, "启用定时备份时 cron 表达式不能为空");
  // Kept across a restart of the process.
  svc_->ShutdownScheduler();
  auto cfg = std::make_shared<config::Config>();
  auto next = NewOpsService(db_, {}, cfg);
  ASSERT_TRUE(next->RestoreScheduler(c_));
  auto restored = next->GetBackupSchedule(c_);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->Active);
  EXPECT_EQ(restored->Spec, "0 3 * * *");
  auto off = next->UpdateBackupSchedule(c_, "", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Active);
  next->ShutdownScheduler();
}

// The stored job's flag, switched off through the scheduler's own table, is
// the schedule's: answered off, and on again by an update with its spec.
TEST_F(OpsTest, TheStoredFlagDecidesWhetherTheScheduleIsEnabled) {
  ASSERT_TRUE(svc_->UpdateBackupSchedule(c_, "0 3 * * *", true));
  auto other = scheduler::New(db_, "brennic");
  ASSERT_TRUE(other->Enable("ops:backup", false));
  auto off = svc_->GetBackupSchedule(c_);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Spec, "0 3 * * *");
  EXPECT_FALSE(off->Enabled);
  EXPECT_FALSE(off->Active);

  // The spec is the same as before, so the flag is all that differs: the update has to store it
  // although the spec is unchanged.
  auto on = svc_->UpdateBackupSchedule(c_, "0 3 * * *", true);
  ASSERT_TRUE(on) << ErrorText(on.error());
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(on->Active);
  auto job = db::First<scheduler::SchedulerJob>(c_, db_, "product = ? AND name = ?",
                                                {std::string("brennic"), std::string("ops:backup")});
  ASSERT_TRUE(job && *job);
  EXPECT_TRUE((*job)->Enabled);
  EXPECT_EQ((*job)->Spec, "0 3 * * *");
  svc_->ShutdownScheduler();
}

// Two instances on one database, every second: a backup held up (a copied
// database locked for a while) keeps the other instance's scheduled runs
// from starting beside it.
TEST_F(OpsTest, AScheduledBackupNeverRunsBesideAnotherInstancesRun) {
  const fs::path slow = root_ / "slow.db";
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(slow.c_str(), &lock), SQLITE_OK);
  // In SQLite's default rollback-journal mode BEGIN EXCLUSIVE shuts out readers as well as
  // writers, so a backup that reaches slow.db is held up there until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(lock, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto cfg = std::make_shared<config::Config>();
  cfg->App.BackupDir = (root_ / "backup").string();
  cfg->Brennic.Graph.Path = (root_ / "graph.json").string();
  cfg->App.BrennicPlatformDBPath = slow.string();
  // Different hosts and sole = false let two registrations of "brennic" live at once within one
  // process; each service is then given its own registry.
  auto ra = instance::Join(c_, db_, "brennic", {}, {.host = "host-a", .sole = false});
  ASSERT_TRUE(ra) << ErrorText(ra.error());
  auto rb = instance::Join(c_, db_, "brennic", {}, {.host = "host-b", .sole = false});
  ASSERT_TRUE(rb) << ErrorText(rb.error());
  auto a = NewOpsService(db_, {}, cfg, {.registry = *ra});
  auto b = NewOpsService(db_, {}, cfg, {.registry = *rb});
  ASSERT_TRUE(a->UpdateBackupSchedule(c_, "@every 1s", true));
  ASSERT_TRUE(b->RestoreScheduler(c_));
  auto runs = [&] {
    auto found = db::Find<scheduler::SchedulerRun>(c_, db_, "job_name = ?", {std::string("ops:backup")},
                                                   {.order_by = "started_at"});
    EXPECT_TRUE(found);
    return found ? *found : std::vector<scheduler::SchedulerRun>{};
  };
  ASSERT_TRUE(vantri::testing::Eventually([&] { return !runs().empty(); }, 10s));
  // Held up for some ticks, in whichever instance claimed its tick.
  std::this_thread::sleep_for(3s);
  // Taken before the COMMIT, so the held run can only finish after it. Taken afterwards, the time
  // might already lie behind the end of that run.
  const Time released = text::Now();
  ASSERT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  ASSERT_TRUE(vantri::testing::Eventually([&] { return runs().size() >= 3; }, 10s));
  // Both schedulers are stopped before the runs are read for the last time, so the list no longer
  // grows and each run in it can be asked for its end.
  a->ShutdownScheduler();
  b->ShutdownScheduler();
  auto all = runs();
  std::optional<Time> busy_until;
  for (const auto& r : all) {
    ASSERT_TRUE(r.FinishedAt) << r.ID;
    if (busy_until) {
      EXPECT_GE(r.StartedAt, *busy_until) << "a run began beside another one";
    }
    // Keeps the latest end seen so far: after runs ending at 4.2s and 5.1s, the next start must be
    // at or after 5.1s. The maximum covers an earlier run that outlasts a later one.
    busy_until = busy_until ? std::max(*busy_until, *r.FinishedAt) : *r.FinishedAt;
  }
  // The first run was held up until then.
  EXPECT_GE(*all.front().FinishedAt, released - 1ms);
}

}  // namespace
}  // namespace vantri::brennic::ops
