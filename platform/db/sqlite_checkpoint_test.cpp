#include "platform/db/sqlite_checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/db/db.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::db::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantri::testing::Eventually;
using vantri::testing::Must;

// The log as the engine's shared index of it tells: its pages, and how many
// of them are in the database file (the wal-index header and checkpoint
// information at the head of the "-shm" file).
struct WalIndex {
  uint32_t pages = 0;
  uint32_t copied = 0;
};

WalIndex ReadWalIndex(const std::string& db_path) {
  std::ifstream in(db_path + "-shm", std::ios::binary);
  char head[100] = {};
  in.read(head, sizeof head);
  WalIndex w;
  if (in.gcount() < static_cast<std::streamsize>(sizeof head)) return w;
  std::memcpy(&w.pages, head + 16, 4);
  std::memcpy(&w.copied, head + 96, 4);
  return w;
}

uintmax_t WalFileSize(const std::string& db_path) {
  std::error_code ec;
  auto n = fs::file_size(db_path + "-wal", ec);
  return ec ? 0 : n;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "vantri-ckpt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir = base;
    path = dir + "/test.db";
  }
  void TearDown() override { fs::remove_all(dir); }

  SQLiteConfig Config(bool writer) const { return SQLiteConfig{path, 5000ms, writer, false}; }

  std::unique_ptr<Conn> Writer() {
    auto conn = Must(OpenSQLite(Config(true)));
    EXPECT_TRUE(conn->Simple(bg, "CREATE TABLE IF NOT EXISTS t (id integer PRIMARY KEY, body blob)"));
    return conn;
  }

  // Commits one row a time until the log holds at least `pages` pages (a
  // row takes about three).
  void WriteUntil(Conn& writer, uint32_t pages) {
    for (uint32_t rows = 0; ReadWalIndex(path).pages < pages; ++rows) {
      ASSERT_LT(rows, pages) << "the log got no longer than " << ReadWalIndex(path).pages;
      ASSERT_TRUE(writer.Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))"));
    }
  }

  // A checkpointer whose connection opens once `gate` is released.
  std::unique_ptr<WalCheckpointer> Gated(std::shared_future<void> gate, WalCheckpointer::Limits limits = {}) {
    return std::make_unique<WalCheckpointer>(
        [this, gate] {
          gate.wait();
          return OpenSQLite(Config(false));
        },
        limits);
  }

  ctx::Context bg = ctx::Background();
  std::string dir, path;
};

// The writer's commits copy nothing into the file, however long the log
// grows past the threshold; the thread copies all of it once it runs, and
// the next commit starts the log over in the same file.
TEST_F(CheckpointTest, CommitsLeaveTheLogToTheCheckpointer) {
  std::promise<void> open;
  auto checkpointer = Gated(open.get_future().share());
  auto writer = Writer();
  checkpointer->Watch(*writer);
  WriteUntil(*writer, 2500);
  WalIndex before = ReadWalIndex(path);
  EXPECT_EQ(before.copied, 0u) << before.pages;
  const uintmax_t size = WalFileSize(path);
  EXPECT_GE(size, 2500u * 4096);

  open.set_value();
  ASSERT_TRUE(Eventually([&] {
    WalIndex w = ReadWalIndex(path);
    return w.copied == w.pages;
  })) << ReadWalIndex(path).copied << " of " << ReadWalIndex(path).pages;
  ASSERT_TRUE(writer->Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))"));
  EXPECT_LT(ReadWalIndex(path).pages, 10u);
  EXPECT_EQ(WalFileSize(path), size);
}

// Writes that never pause leave no moment at which a passive checkpoint has
// caught up with the log, and the log is started over only then: the
// restart, with the writer waiting for it, keeps it bounded all the same.
TEST_F(CheckpointTest, TheLogStaysBoundedUnderWritesThatNeverPause) {
  WalCheckpointer checkpointer([this] { return OpenSQLite(Config(false)); },
                               {.pages = 100, .restart_pages = 1000, .interval = 1ms});
  auto writer = Writer();
  checkpointer.Watch(*writer);
  uint32_t longest = 0;
  uint64_t written = 0;
  for (uint32_t previous = 0; written < 40000;) {
    ASSERT_TRUE(writer->Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))"));
    const uint32_t pages = ReadWalIndex(path).pages;
    written += pages > previous ? pages - previous : pages;
    previous = pages;
    longest = std::max(longest, pages);
  }
  EXPECT_LT(longest, 1100u);
}

// A reader that keeps its snapshot while the log passes the restart bound
// holds the restart off, never the writes: the restart's wait is shorter
// than the writer's. Once the reader is done, the log starts over.
TEST_F(CheckpointTest, AReaderKeepingItsSnapshotFailsNoWrite) {
  WalCheckpointer checkpointer([this] { return OpenSQLite(Config(false)); },
                               {.pages = 20, .restart_pages = 100, .interval = 1ms, .restart_wait = 20ms});
  auto writer = Writer();
  checkpointer.Watch(*writer);
  ASSERT_TRUE(writer->Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))"));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  int failed = 0;
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until)
    if (!writer->Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))")) ++failed;
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ReadWalIndex(path).pages, 100u);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(writer->Simple(bg, "INSERT INTO t (body) VALUES (zeroblob(3000))"));
    return ReadWalIndex(path).pages < 100;
  }));
}

// Two handles on one file, one of them opened and closed again and again in
// the middle of the other's writes: each close ends its checkpointer while
// it has work, every write of both lands, and once both are closed the last
// connection has copied the log and removed it.
TEST_F(CheckpointTest, TwoHandlesOnOneFileAndClosesDuringWrites) {
  const std::string url = "sqlite://" + path;
  {
    auto a = Must(Database::Open(url));
    ASSERT_TRUE(a.Exec(bg, "CREATE TABLE t (id integer PRIMARY KEY, who text, body blob)"));
    auto autockpt = a.QueryRow(bg, "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(autockpt) << autockpt.error()->Error();
    EXPECT_EQ(autockpt->Text(0), "0");
  }
  auto b = Must(Database::Open(url));
  constexpr int kThreads = 4, kRows = 1500, kRounds = 5, kBurst = 600;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i)
    writers.emplace_back([&] {
      for (int k = 0; k < kRows; ++k)
        if (!b.Exec(bg, "INSERT INTO t (who, body) VALUES ('b', zeroblob(2000))")) ++failed;
    });
  for (int round = 0; round < kRounds; ++round) {
    auto a = Must(Database::Open(url));
    for (int k = 0; k < kBurst; ++k)
      if (!a.Exec(bg, "INSERT INTO t (who, body) VALUES ('a', zeroblob(2000))")) ++failed;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto counts = b.Query(bg, "SELECT who, count(*) FROM t GROUP BY who ORDER BY who");
  ASSERT_TRUE(counts) << counts.error()->Error();
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].Text(1), std::to_string(kRounds * kBurst));
  EXPECT_EQ((*counts)[1].Text(1), std::to_string(kThreads * kRows));
  b = Database();
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

// The last copy of a handle goes on a writing thread right after its last
// commit, with the checkpointer at work: the close returns and nothing is
// lost.
TEST_F(CheckpointTest, TheLastCopyGoesOnAWriter) {
  const std::string url = "sqlite://" + path;
  constexpr int kThreads = 4, kRows = 1000;
  {
    auto db = Must(Database::Open(url));
    ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t (id integer PRIMARY KEY, body blob)"));
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i)
      writers.emplace_back([copy = db, this] {
        for (int k = 0; k < kRows; ++k) ASSERT_TRUE(copy.Exec(bg, "INSERT INTO t (body) VALUES (zeroblob(2000))"));
      });
    db = Database();
    for (auto& w : writers) w.join();
  }
  auto db = Must(Database::Open(url));
  auto n = db.QueryRow(bg, "SELECT count(*) FROM t");
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(n->Text(0), std::to_string(kThreads * kRows));
}

// A process killed (SIGKILL) in the middle of its writes, beside another
// that writes the same file, loses none of the rows it had committed; the
// other goes on writing.
TEST_F(CheckpointTest, AKilledWriterLosesNoCommittedRow) {
#if defined(__SANITIZE_THREAD__)
  // The child opens a database, which starts threads, and ThreadSanitizer
  // ends a child of a process with threads when it starts one.
  GTEST_SKIP() << "threads in a forked child are not supported by ThreadSanitizer";
#endif
  const std::string url = "sqlite://" + path;
  {
    auto db = Must(Database::Open(url));
    ASSERT_TRUE(db.Exec(bg, "CREATE TABLE t (id integer PRIMARY KEY, who text, body blob)"));
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto own = Database::Open(url);
    if (!own) ::_exit(2);
    for (int32_t i = 1;; ++i) {
      if (!own->Exec(bg, "INSERT INTO t (id, who, body) VALUES (?, 'child', zeroblob(2000))", {i})) ::_exit(3);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(fds[1]);
  auto mine = Must(Database::Open(url));
  std::atomic<bool> done{false};
  std::atomic<int> written{0}, failed{0};
  std::thread beside([&] {
    for (int i = 1; !done || i <= 200; ++i) {
      if (mine.Exec(bg, "INSERT INTO t (id, who, body) VALUES (?, 'parent', zeroblob(2000))", {-i}))
        written = i;
      else
        ++failed;
    }
  });
  // Past several checkpoints of the child's (about three log pages a row).
  int32_t last = 0, n = 0;
  while (last < 4000 && ::read(fds[0], &n, sizeof n) == sizeof n) last = n;
  ::kill(child, SIGKILL);
  while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  done = true;
  beside.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_GE(last, 4000);

  mine = Database();
  auto db = Must(Database::Open(url));
  auto child_rows = db.QueryRow(bg, "SELECT count(*) FROM t WHERE who = 'child' AND id <= ?", {last});
  ASSERT_TRUE(child_rows) << child_rows.error()->Error();
  EXPECT_EQ(child_rows->Text(0), std::to_string(last));
  auto parent_rows = db.QueryRow(bg, "SELECT count(*) FROM t WHERE who = 'parent'");
  ASSERT_TRUE(parent_rows) << parent_rows.error()->Error();
  EXPECT_EQ(parent_rows->Text(0), std::to_string(written.load()));
  auto check = db.QueryRow(bg, "PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error()->Error();
  EXPECT_EQ(check->Text(0), "ok");
}

// A fork made while the thread is inside the engine waits for it to come
// out: the child (which has no such thread) starts with no engine call half
// made, and so with no engine lock held. Here the call is the opening of
// the thread's connection, slowed.
TEST_F(CheckpointTest, AForkWaitsForTheThreadsEngineCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a fork of a process with threads is not supported by ThreadSanitizer";
#endif
  std::atomic<bool> inside{false};
  WalCheckpointer checkpointer(
      [&] {
        inside = true;
        std::this_thread::sleep_for(300ms);
        inside = false;
        return OpenSQLite(Config(false));
      },
      {.pages = 10});
  auto writer = Writer();
  checkpointer.Watch(*writer);
  WriteUntil(*writer, 20);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char was = inside ? 'y' : 'n';
    ::_exit(::write(fds[1], &was, 1) == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  char was = 0;
  EXPECT_EQ(::read(fds[0], &was, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(was, 'n') << "the child was forked in the middle of the thread's call";
}

}  // namespace
}  // namespace vantri::db::detail
