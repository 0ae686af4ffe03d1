#include "platform/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::instance {
namespace {

using namespace std::chrono_literals;

// A pid that is certainly gone: a child that has exited and been reaped.
int64_t deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// The owners among `owners` that the filter of `self` matches.
std::vector<std::string> gone(const Registry& self, const db::Database& db, const std::vector<std::string>& owners,
                              Time at) {
  EXPECT_TRUE(db.Exec(ctx::Background(), "DELETE FROM runs"));
  for (const auto& o : owners)
    EXPECT_TRUE(db.Exec(ctx::Background(), "INSERT INTO runs (owner, created_at) VALUES (?, ?)", {o, at}));
  auto f = self.GoneOwners(ctx::Background(), "owner", "created_at");
  EXPECT_TRUE(f) << ErrorText(f.error());
  std::vector<std::string> out;
  auto rows = db.Query(ctx::Background(), "SELECT owner FROM runs WHERE " + f->sql + " ORDER BY owner", f->args);
  EXPECT_TRUE(rows) << ErrorText(rows.error());
  for (const auto& r : *rows) out.emplace_back(r.Text(0));
  return out;
}

// The runs table of the tests: an owner, a status and a start time.
Status createRuns(const db::Database& db) {
  const std::string time = db.GetDialect() == db::Dialect::Postgres ? "timestamptz"
                           : db.GetDialect() == db::Dialect::MySQL  ? "datetime(6)"
                                                                    : "datetime";
  VT_CHECK(db.Exec(ctx::Background(), "CREATE TABLE runs (owner varchar(64), status varchar(16), created_at " + time +
                                          ")"));
  return {};
}

// Sets a process's last heartbeat to `at`, its lease running `lease` from
// then (none: a row of the previous release, without its lease).
void beatAt(const db::Database& db, const std::string& id, Time at, std::optional<std::chrono::milliseconds> lease) {
  db::Args args{at};
  if (lease) args.emplace_back(at + *lease);
  else args.emplace_back(std::nullopt);
  args.emplace_back(id);
  auto res = db.Exec(ctx::Background(), "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?", args);
  ASSERT_TRUE(res) << ErrorText(res.error());
  ASSERT_EQ(res->rows_affected, 1);
}

class InstanceTest : public vantri::testing::DialectTest {};

TEST_P(InstanceTest, RecoveryMatchesOnlyRowsOfGoneProcesses) {
  ASSERT_TRUE(createRuns(db));
  const Time before_all = text::Now() - 1h;
  // A peer on another machine, one on this machine that was killed, one
  // of another product; then this process.
  auto peer = Join(ctx::Background(), db, "p", {}, {.host = "other-host", .sole = false});
  ASSERT_TRUE(peer) << ErrorText(peer.error());
  auto killed = Join(ctx::Background(), db, "p", {}, {.pid = deadPid(), .sole = false});
  ASSERT_TRUE(killed);
  auto foreign = Join(ctx::Background(), db, "q", {}, {.host = "other-host", .sole = false});
  ASSERT_TRUE(foreign);
  std::this_thread::sleep_for(10ms);
  const Time between = text::Now();
  std::this_thread::sleep_for(10ms);
  auto self = Join(ctx::Background(), db, "p", {}, {.sole = false});
  ASSERT_TRUE(self);

  const std::string p = (*peer)->ID(), k = (*killed)->ID(), s = (*self)->ID(), f = (*foreign)->ID();
  auto expect = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Rows without an owner count as gone only when older than the live peer.
  EXPECT_EQ(gone(**self, db, {p, k, s, f, "", "long-gone"}, between), expect({k, f, "long-gone"}));
  EXPECT_EQ(gone(**self, db, {""}, before_all), std::vector<std::string>{""});
  // The peer leaves: its rows are gone now, and unowned rows before this
  // process's start are too.
  (*peer)->Leave();
  EXPECT_EQ(gone(**self, db, {p, s, ""}, between), expect({p, ""}));
  // The killed process's row was removed when this one joined.
  auto rows = db.QueryRow(ctx::Background(), "SELECT COUNT(*) FROM process_registry WHERE id = ?", {k});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Text(0), "0");
}

// A heartbeat older than the lease marks a process of another machine gone.
TEST_P(InstanceTest, AStaleHeartbeatIsGone) {
  auto peer =
      Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .lease = 200ms, .host = "other-host", .sole = false});
  ASSERT_TRUE(peer);
  auto self = Join(ctx::Background(), db, "p", {}, {.lease = 200ms, .sole = false});
  ASSERT_TRUE(self);
  auto ids = (*self)->LiveIDs(ctx::Background());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  std::this_thread::sleep_for(300ms);
  ids = (*self)->LiveIDs(ctx::Background());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{(*self)->ID()});
}

// On SQLite one process owns the file: a row of another process is gone
// however fresh its heartbeat (a restarted container has another pid
// namespace and host name).
TEST_P(InstanceTest, OnSQLiteEveryOtherProcessIsGone) {
  auto predecessor = Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .host = "old-container", .sole = false});
  ASSERT_TRUE(predecessor);
  auto self = Join(ctx::Background(), db, "p");
  ASSERT_TRUE(self);
  auto ids = (*self)->LiveIDs(ctx::Background());
  ASSERT_TRUE(ids);
  std::vector<std::string> want{(*self)->ID()};
  if (dialect() != db::Dialect::SQLite) want.insert(want.begin(), (*predecessor)->ID());
  EXPECT_EQ(*ids, want);
}

// A SQLite file is one process's: while it is joined, another join on the
// file is refused (it would take the first one's runs for a gone
// process's); once it leaves, the file is free.
TEST_P(InstanceTest, OnSQLiteASecondProcessOnTheFileIsRefused) {
  if (dialect() != db::Dialect::SQLite) GTEST_SKIP() << "SQLite's file";
  // The exit code of another process joining on the file: 0 joined, 1
  // refused for the file's other process, 2 another failure.
  auto other = [&] {
    pid_t child = fork();
    if (child == 0) {
      auto again = db::Database::Open(test_db().url());
      if (!again) _exit(2);
      auto joined = Join(ctx::Background(), *again, "p");
      if (joined) _exit(0);
      _exit(ErrorText(joined.error()).find("in use by another running p process") != std::string::npos ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto first = Join(ctx::Background(), db, "p");
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(other(), 1);
  // Another registry of this process shares the file.
  auto again = db::Database::Open(test_db().url());
  ASSERT_TRUE(again) << ErrorText(again.error());
  auto same_process = Join(ctx::Background(), *again, "p");
  EXPECT_TRUE(same_process) << ErrorText(same_process.error());
  (*same_process)->Leave();
  (*first)->Leave();
  EXPECT_EQ(other(), 0);
}

// The exit code of another process joining on the SQLite file of `url`: 0
// joined, 1 refused for the file's other process, 2 another failure.
int joinFromAnotherProcess(const std::string& url) {
  pid_t child = fork();
  if (child == 0) {
    auto again = db::Database::Open(url);
    if (!again) _exit(2);
    auto joined = Join(ctx::Background(), *again, "p");
    if (joined) _exit(0);
    _exit(ErrorText(joined.error()).find("in use by another running p process") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two registries of this process on one SQLite file: whichever leaves
// first, the file stays locked until the other leaves too.
TEST_P(InstanceTest, OnSQLiteTheFileStaysLockedUntilTheLastRegistryOfThisProcessLeaves) {
  if (dialect() != db::Dialect::SQLite) GTEST_SKIP() << "SQLite's file";
  for (const bool first_leaves_first : {true, false}) {
    SCOPED_TRACE(first_leaves_first ? "the first leaves first" : "the second leaves first");
    auto first = Join(ctx::Background(), db, "p");
    ASSERT_TRUE(first) << ErrorText(first.error());
    auto again = db::Database::Open(test_db().url());
    ASSERT_TRUE(again) << ErrorText(again.error());
    auto second = Join(ctx::Background(), *again, "p");
    ASSERT_TRUE(second) << ErrorText(second.error());
    auto& leaving = first_leaves_first ? *first : *second;
    auto& staying = first_leaves_first ? *second : *first;
    leaving->Leave();
    EXPECT_EQ(joinFromAnotherProcess(test_db().url()), 1);
    leaving->Leave();  // leaving twice counts once
    EXPECT_EQ(joinFromAnotherProcess(test_db().url()), 1);
    staying->Leave();
    EXPECT_EQ(joinFromAnotherProcess(test_db().url()), 0);
  }
}

// The key this machine had in the previous release: its name and pid
// namespace.
std::string nameAndPidNamespace() {
  char buf[256] = {};
  std::string host = gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string("localhost");
  char ns[128] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (n > 0) host += " " + std::string(ns, static_cast<size_t>(n));
  return host;
}

// A process of another machine with this one's name (a cloned image,
// outside containers: the same pid namespace link), or a row the previous
// release wrote: its pid says nothing about a process here, ours or one
// that is gone. It is live while its heartbeat is younger than the lease
// and gone once it is just past it.
TEST_P(InstanceTest, AProcessOfAnotherBootOfThisHostNameIsJudgedByItsHeartbeat) {
  ASSERT_TRUE(createRuns(db));
  const std::string name = nameAndPidNamespace();
  struct Case {
    std::string what, host;
    int64_t pid;
  };
  const std::vector<Case> cases{
      {"this pid, no boot (previous release)", name, getpid()},
      {"a pid gone here, no boot (previous release)", name, deadPid()},
      {"this pid, another boot", name + " boot:00000000-0000-4000-8000-000000000000", getpid()},
      {"a pid gone here, another boot", name + " boot:00000000-0000-4000-8000-000000000000", deadPid()},
  };
  constexpr auto kLease = 10s;
  ASSERT_TRUE(AutoMigrate(ctx::Background(), db));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(db.Exec(ctx::Background(), "DELETE FROM process_registry"));
    auto peer = Join(ctx::Background(), db, "p", {},
                     {.heartbeat = 1h, .lease = kLease, .host = tc.host, .pid = tc.pid, .sole = false});
    ASSERT_TRUE(peer) << ErrorText(peer.error());
    auto self = Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .lease = kLease, .sole = false});
    ASSERT_TRUE(self) << ErrorText(self.error());
    const std::string p = (*peer)->ID(), s = (*self)->ID();
    auto beat = [&](Time at) { beatAt(db, p, at, kLease); };
    // Just within the lease: live, its rows kept.
    beat(text::Now() - kLease + 1s);
    auto ids = (*self)->LiveIDs(ctx::Background());
    ASSERT_TRUE(ids) << ErrorText(ids.error());
    EXPECT_EQ(std::count(ids->begin(), ids->end(), p), 1);
    EXPECT_EQ(gone(**self, db, {p, s}, text::Now()), std::vector<std::string>{});
    auto registered = [&] {
      auto row = db.QueryRow(ctx::Background(), "SELECT COUNT(*) FROM process_registry WHERE id = ?", {p});
      return row && row->Text(0) == "1";
    };
    ASSERT_TRUE((*self)->Recover(ctx::Background()));
    EXPECT_TRUE(registered());
    // Just past one lease: gone, and its row removed at the next pass.
    beat(text::Now() - kLease - 1s);
    ids = (*self)->LiveIDs(ctx::Background());
    ASSERT_TRUE(ids) << ErrorText(ids.error());
    EXPECT_EQ(*ids, std::vector<std::string>{s});
    EXPECT_EQ(gone(**self, db, {p, s}, text::Now()), std::vector<std::string>{p});
    ASSERT_TRUE((*self)->Recover(ctx::Background()));
    EXPECT_FALSE(registered());
  }
}

// The key names this boot of the machine; a process of this boot whose
// pid is gone is gone at once, whatever its heartbeat.
TEST_P(InstanceTest, TheHostKeyNamesThisBoot) {
  const std::string boot = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  if (boot.empty()) GTEST_SKIP() << "no boot id on this machine";
  auto killed = Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .pid = deadPid(), .sole = false});
  ASSERT_TRUE(killed);
  auto self = Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .sole = false});
  ASSERT_TRUE(self);
  auto row = db.QueryRow(ctx::Background(), "SELECT host FROM process_registry WHERE id = ?", {(*self)->ID()});
  ASSERT_TRUE(row) << ErrorText(row.error());
  const std::string host(row->Text(0));
  EXPECT_EQ(host.rfind(nameAndPidNamespace() + " ", 0), 0u) << host;
  EXPECT_NE(host.find(boot), std::string::npos) << host;
  auto ids = (*self)->LiveIDs(ctx::Background());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{(*self)->ID()});
}

// Started while the clock ran an hour ahead, then the clock was set right:
// the rows this process begins from then on are not older than its start,
// so recovery by start time (RecoveryCutoff, BeganBefore) leaves them alone.
TEST_P(InstanceTest, AClockSetBackMovesThisProcesssStartBack) {
  auto ahead = std::make_shared<std::atomic<int64_t>>(3600);
  auto clock = [ahead] { return text::Now() + std::chrono::seconds(ahead->load()); };
  auto self = Join(ctx::Background(), db, "p", {}, {.clock = clock});
  ASSERT_TRUE(self) << ErrorText(self.error());
  auto before = (*self)->RecoveryCutoff(ctx::Background());
  ASSERT_TRUE(before) << ErrorText(before.error());
  EXPECT_LE(*before, clock());
  ahead->store(0);
  const Time begun = clock();
  auto after = (*self)->RecoveryCutoff(ctx::Background());
  ASSERT_TRUE(after) << ErrorText(after.error());
  EXPECT_LE(*after, begun);
  EXPECT_GT(*after, begun - 10s);
  EXPECT_LE((*self)->Cutoff(ctx::Background()), begun);
}

// A filter read before a process joins leaves that process's rows alone.
TEST_P(InstanceTest, AProcessJoiningAfterTheFilterKeepsItsRows) {
  ASSERT_TRUE(createRuns(db));
  auto self = Join(ctx::Background(), db, "p", {}, {.sole = false});
  ASSERT_TRUE(self);
  auto f = (*self)->GoneOwners(ctx::Background(), "owner", "created_at");
  ASSERT_TRUE(f) << ErrorText(f.error());
  auto joined = Join(ctx::Background(), db, "p", {}, {.host = "other-host", .sole = false});
  ASSERT_TRUE(joined);
  for (const auto& o : {(*joined)->ID(), (*self)->ID(), std::string("long-gone")})
    ASSERT_TRUE(db.Exec(ctx::Background(), "INSERT INTO runs (owner) VALUES (?)", {o}));
  auto rows = db.Query(ctx::Background(), "SELECT owner FROM runs WHERE " + f->sql, f->args);
  ASSERT_TRUE(rows) << ErrorText(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "long-gone");
}

// Each row is judged by the lease of the process that wrote it: a peer
// beating every ten seconds under a minute's lease is live to a reader of
// a six-second lease between its beats, and a peer of a six-second lease is
// gone to a reader of a minute's. A row of the previous release, without
// its lease, is judged by the reader's.
TEST_P(InstanceTest, AHeartbeatIsJudgedByTheLeaseOfItsWriter) {
  ASSERT_TRUE(createRuns(db));
  struct Case {
    std::string what;
    std::optional<std::chrono::milliseconds> writer;
    std::chrono::milliseconds reader;
    std::chrono::seconds age;
    bool live;
  };
  const std::vector<Case> cases{
      {"a long lease read under a short one", 60s, 6s, 7s, true},
      {"a long lease past its end", 60s, 6s, 61s, false},
      {"a short lease read under a long one", 6s, 60s, 7s, false},
      {"a short lease within its end", 6s, 60s, 5s, true},
      {"no lease stored, past the reader's", std::nullopt, 6s, 7s, false},
      {"no lease stored, within the reader's", std::nullopt, 6s, 5s, true},
  };
  ASSERT_TRUE(AutoMigrate(ctx::Background(), db));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(db.Exec(ctx::Background(), "DELETE FROM process_registry"));
    auto peer = Join(ctx::Background(), db, "p", {},
                     {.heartbeat = 1h, .lease = tc.writer.value_or(6s), .host = "other-host", .sole = false});
    ASSERT_TRUE(peer) << ErrorText(peer.error());
    auto self = Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .lease = tc.reader, .sole = false});
    ASSERT_TRUE(self) << ErrorText(self.error());
    const std::string p = (*peer)->ID(), s = (*self)->ID();
    beatAt(db, p, text::Now() - tc.age, tc.writer);

    auto ids = (*self)->LiveIDs(ctx::Background());
    ASSERT_TRUE(ids) << ErrorText(ids.error());
    EXPECT_EQ(std::count(ids->begin(), ids->end(), p), tc.live ? 1 : 0);
    EXPECT_EQ(gone(**self, db, {p, s}, text::Now()), tc.live ? std::vector<std::string>{} : std::vector<std::string>{p});
    ASSERT_TRUE((*self)->Recover(ctx::Background()));
    auto row = db.QueryRow(ctx::Background(), "SELECT COUNT(*) FROM process_registry WHERE id = ?", {p});
    ASSERT_TRUE(row) << ErrorText(row.error());
    EXPECT_EQ(row->Text(0), tc.live ? "1" : "0");
  }
}

// Recovery is not only a start-up step: once a peer's heartbeat expires, a
// pass of a live instance closes the peer's rows and removes its row, with
// no restart; this process's rows stay.
TEST_P(InstanceTest, APassClosesTheRowsOfAProcessWhoseHeartbeatExpired) {
  ASSERT_TRUE(createRuns(db));
  auto peer =
      Join(ctx::Background(), db, "p", {}, {.heartbeat = 1h, .lease = 300ms, .host = "other-host", .sole = false});
  ASSERT_TRUE(peer);
  auto self = Join(ctx::Background(), db, "p", {}, {.lease = 300ms, .sole = false});
  ASSERT_TRUE(self);
  const std::string p = (*peer)->ID(), s = (*self)->ID();
  // The peer's heartbeat, which it never writes itself: fresh until it dies.
  auto beat = [&](Time at) { beatAt(db, p, at, 300ms); };
  beat(text::Now() + 1h);
  for (const auto& o : {p, s})
    ASSERT_TRUE(db.Exec(ctx::Background(), "INSERT INTO runs (owner, status) VALUES (?, 'running')", {o}));
  auto status = [&](const std::string& owner) {
    auto row = db.QueryRow(ctx::Background(), "SELECT status FROM runs WHERE owner = ?", {owner});
    return row ? std::string(row->Text(0)) : ErrorText(row.error());
  };
  std::atomic<int> passes{0};
  auto closed = (*self)->AddRecovery(ctx::Background(), "runs", [&](const ctx::Context& c, const Registry& r) -> Status {
    ++passes;
    VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
    VT_CHECK(db.Exec(c, "UPDATE runs SET status = 'failed' WHERE status = 'running' AND " + gone.sql, gone.args));
    return {};
  });
  ASSERT_TRUE(closed) << ErrorText(closed.error());
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(status(p), "running");  // its heartbeat is still fresh
  beat(text::Now() - 1h);
  (*self)->StartRecovery();
  EXPECT_TRUE(vantri::testing::Eventually([&] { return status(p) == "failed"; }));
  EXPECT_EQ(status(s), "running");
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    auto row = db.QueryRow(ctx::Background(), "SELECT COUNT(*) FROM process_registry WHERE id = ?", {p});
    return row && row->Text(0) == "0";
  }));
  (*self)->Leave();
  const int after = passes;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(passes, after);  // Leave ends the passes
}

VT_INSTANTIATE_DIALECTS(InstanceTest);

}  // namespace
}  // namespace vantri::instance
