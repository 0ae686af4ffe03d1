/*
 * Runs the detector against a test database that holds both the watcher rows and the watched
 * tables, with a recording scheduler and connector in between. A typical test creates a watcher,
 * polls once for its snapshot, changes the table, polls again and compares the collected events
 * and the stored baseline. Rebuilding the detector, or saving an older watcher row back, stands
 * for a restart or a kill before the save. The suites differ in where they run: on each dialect,
 * on Postgres alone, on SQLite alone, and behind an HTTP server for updates that race other
 * writers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "platform/cdc/cdc.h"
#include "platform/connector/connector_testing.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/scheduler/scheduler.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::cdc {
namespace {

using connector::ConnectorPtr;
using connector::QueryResult;

// Gives "" for an error that carries no code, so a comparison fails instead of crashing.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}

// Runs no job itself: it keeps the interval text and the function under the job's name for tests
// to look at. Registering a name again replaces its entry, which the interval tests rely on.
class FakeScheduler final : public SchedulerIface {
 public:
  Status Register(const std::string& name, const std::string& spec, JobFunc job) override {
    // The race tests reach this from several server threads at once.
    std::lock_guard lock(mu);
    jobs[name] = {spec, std::move(job)};
    return {};
  }
  Status Unregister(const std::string& name) override {
    std::lock_guard lock(mu);
    jobs.erase(name);
    // Counts calls, also those for a name that has no job, so a repeated Stop that unregistered
    // again would show.
    ++unregistered;
    return {};
  }
  std::mutex mu;
  // Job name to interval text and function.
  std::map<std::string, std::pair<std::string, JobFunc>> jobs;
  int unregistered = 0;
};

// Forwards to a connector and keeps the statements it was given; a
// connector of its own rows when `inner` is null.
class ProbeConnector final : public connector::Connector {
 public:
  explicit ProbeConnector(ConnectorPtr inner) : inner_(std::move(inner)) {}
  Status Close() override {
    // Counted before the call is passed on, so tests can check that a poll closes its connector
    // exactly once.
    ++closed;
    return inner_ ? inner_->Close() : Status{};
  }
  Result<db::Database> Connect(const ctx::Context& c) override {
    if (inner_) return inner_->Connect(c);
    // An empty database is enough here, because a poll uses the result of Connect only to see
    // whether it succeeded and reads through ExecuteSQL.
    return db::Database();
  }
  // Without an inner connector any name but "sqlite" keeps fetchByWatermark from adding its raw
  // column, so the statements compared in tests stay short.
  std::string Dialect() const override { return inner_ ? inner_->Dialect() : "postgresql"; }
  Result<int64_t> ExecWrite(const ctx::Context&, std::string_view, const db::Args&) override { return 0; }
  Result<QueryResult> ExecuteSQL(const ctx::Context& c, std::string_view sql, const db::Args& args) override {
    {
      // Held only while recording, not while the query runs, so an answer that blocks does not
      // keep the lock.
      std::lock_guard lock(mu);
      statements.emplace_back(sql);
    }
    if (inner_) return inner_->ExecuteSQL(c, sql, args);
    return answer(std::string(sql));
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context&) override { return {}; }
  Status TestConnection(const ctx::Context&) override { return {}; }
  std::string TransformSQL(std::string_view sql) const override { return std::string(sql); }

  // Must be set before a poll when there is no inner connector; calling an empty std::function
  // throws.
  std::function<Result<QueryResult>(const std::string&)> answer;
  std::mutex mu;
  std::vector<std::string> statements;
  std::atomic<int> closed{0};

 private:
  ConnectorPtr inner_;
};

class DetectorTest : public testing::DialectTest {
 protected:
  // A failed assertion or a skip in the base SetUp returns from that function alone, so it has to
  // be tested here before the database is used.
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    bus = std::make_shared<EventBus>(db, logger);
    sched = std::make_shared<FakeScheduler>();
    // Knows the single source "src", which is the test database itself. Each call makes a new
    // probe, so `probe` describes the latest poll only; a `fake`, once set, is shared by all polls
    // and keeps counting.
    lookup = [this](const std::string& id) -> Result<ConnectorPtr> {
      ++lookups;
      if (id != "src") return Fail(WrapText("no such data source", nullptr));
      if (fake) return ConnectorPtr(fake);
      auto c = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
      if (!c) return Fail(c.error());
      probe = std::make_shared<ProbeConnector>(*c);
      return ConnectorPtr(probe);
    };
    // Held in an optional so that a test can build a new detector in place, as a restarted process
    // would.
    det.emplace(db, bus, lookup, sched, logger);
  }
  // The assertion leaves this helper only, so a test goes on after a failed statement.
  void Run(const std::string& sql) { ASSERT_TRUE(db.Exec(ctx, sql)) << sql; }
  // Reads the stored row each time; the copies that tests hold do not follow what a poll saves.
  CDCWatcher Watcher(const std::string& id) {
    auto w = det->GetWatcher(ctx, id);
    EXPECT_TRUE(w);
    return w ? *w : CDCWatcher{};
  }
  // Creates the watcher and keeps what it publishes, in order.
  void Create(CDCWatcher& w) {
    ASSERT_TRUE(det->CreateWatcher(ctx, w));
    // Subscribing needs the id, so it comes after the creation. The lock is there for polls that
    // run on another thread.
    bus->Subscribe(w.ID, [this](const Event& e) {
      std::lock_guard lock(events_mu);
      published.push_back(e);
    });
  }
  // A watcher on a new table of integer keys 1 to n, after its snapshot.
  CDCWatcher WatchedKeys(const std::string& table, int n = 1) {
    Run("CREATE TABLE " + table + " (id integer PRIMARY KEY)");
    // A recursive query fills the table in one statement on both dialects.
    Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO " + table + " SELECT i FROM n");
    CDCWatcher w{.Name = table, .DatasourceID = "src", .Table = table};
    Create(w);
    // From here on event 0 is the snapshot, which is why many checks start at 1. The returned copy
    // predates this poll, so its baseline fields are not the stored ones.
    EXPECT_TRUE(det->Poll(ctx, w.ID));
    return w;
  }
  // A watcher on a new table of keys 1 to n whose watermark column `wm` of
  // the given type holds the SQL value `mark` in each row (`i` is the row's
  // key), after its snapshot.
  CDCWatcher WatchedMarks(const std::string& table, const std::string& wm, const std::string& type, int n,
                          const std::string& mark) {
    Run("CREATE TABLE " + table + " (id integer PRIMARY KEY, " + wm + " " + type + ")");
    // As `i` is in scope for `mark`, "i" gives each row its own value while a literal gives all
    // rows the same one.
    Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO " + table + " SELECT i, " + mark + " FROM n");
    CDCWatcher w{.Name = table, .DatasourceID = "src", .Table = table, .WatermarkCol = wm};
    Create(w);
    EXPECT_TRUE(det->Poll(ctx, w.ID));
    return w;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(events_mu);
    return published;
  }
  // Leaves out ids and times, which differ from run to run, and keeps what a test can state in
  // advance.
  std::vector<std::string> Summary(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.ChangeType + ":" + e.PKValue + ":" + e.Payload);
    return out;
  }

  std::mutex events_mu;
  std::vector<Event> published;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<FakeScheduler> sched;
  ConnectorLookup lookup;
  std::optional<Detector> det;
  // The connector of the latest poll, and the one used in its place when a test sets it.
  std::shared_ptr<ProbeConnector> probe, fake;
  int lookups = 0;
};

// Takes one watcher through all four change types. The stored baseline is checked after the polls
// that move it, because the next diff starts from there.
TEST_P(DetectorTest, SnapshotInsertUpdateAndDelete) {
  Run("CREATE TABLE items (id integer PRIMARY KEY, name varchar(20), ver integer)");
  Run("INSERT INTO items (id, name, ver) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
  CDCWatcher w{.Name = "items", .DatasourceID = "src", .Table = "items", .WatermarkCol = "ver"};
  Create(w);

  ASSERT_TRUE(det->Poll(ctx, w.ID));
  EXPECT_EQ(Summary(Events()),
            std::vector<std::string>{R"(snapshot::{"count":3,"note":"首次轮询建立基线","watermark":"3"})"});
  // Count and watermark of the three rows; the next poll must find both unchanged.
  EXPECT_EQ(Watcher(w.ID).LastCount, 3);
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "3");
  EXPECT_EQ(probe->closed, 1);

  ASSERT_TRUE(det->Poll(ctx, w.ID));  // nothing changed
  EXPECT_EQ(Events().size(), 1u);

  // Three new rows and one modified: "10" sorts before "3" as text, not as a number.
  Run("INSERT INTO items (id, name, ver) VALUES (11, 'x', 10), (12, 'y', 10), (13, 'z', 10)");
  // Row 1 now has the same watermark as the new rows. The count goes from 3 to 6, so the three
  // greatest keys are the inserts, and row 1 is left to be an update.
  Run("UPDATE items SET ver = 10 WHERE id = 1");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(Summary({evs.begin() + 1, evs.end()}),
            (std::vector<std::string>{R"(insert:11:{"watermark":"10"})", R"(insert:12:{"watermark":"10"})",
                                      R"(insert:13:{"watermark":"10"})", R"(update:1:{"watermark":"10"})"}));
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "10");

  Run("UPDATE items SET ver = 11 WHERE id = 2");
  // Six rows become four while row 2 also moves to 11. A lower count gives the summary alone, and
  // the watermark is still taken over.
  Run("DELETE FROM items WHERE id IN (3, 12)");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  evs = Events();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(Summary({evs.back()}),
            std::vector<std::string>{
                R"(delete::{"last_count":6,"new_count":4,"note":"行数减少，v1 仅记摘要不逐行 diff（降级）","removed":2})"});
  EXPECT_EQ(Watcher(w.ID).LastCount, 4);
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "11");
  // Still 1 after four polls, because each poll got a new probe.
  EXPECT_EQ(probe->closed, 1);
}

TEST_P(DetectorTest, TextKeysWithoutWatermarkAndEmptyKeysSkipped) {
  // The table has no primary key, so that it can hold an empty and a NULL key.
  Run("CREATE TABLE tags (code varchar(20), label varchar(20))");
  Run("INSERT INTO tags (code, label) VALUES ('a', 'x')");
  CDCWatcher w{.Name = "tags", .DatasourceID = "src", .Table = "tags", .PKCol = "code"};
  Create(w);
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  EXPECT_EQ(Summary(Events()), std::vector<std::string>{R"(snapshot::{"count":1,"note":"首次轮询建立基线"})"});
  // Stays unset, not empty, because the save leaves the column out when the watcher has no
  // watermark.
  EXPECT_FALSE(Watcher(w.ID).LastWatermark);

  // The count goes from 1 to 5, so four keys are asked for, from 'c' down. The comparison leaves
  // NULL out, which gives c, b, a and the empty key; the empty one is dropped.
  Run("INSERT INTO tags (code, label) VALUES ('', 'e'), (NULL, 'n'), ('c', 'y'), ('b', 'z')");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  auto evs = Events();
  std::vector<std::string> keys;
  for (size_t i = 1; i < evs.size(); ++i) keys.push_back(evs[i].ChangeType + ":" + evs[i].PKValue);
  // The four highest keys hold '' or NULL, which give no event.
  EXPECT_EQ(keys, (std::vector<std::string>{"insert:a", "insert:b", "insert:c"}));
  // The payload of an insert has a watermark field even when no column is watched; it is then
  // empty.
  EXPECT_EQ(evs.back().Payload, R"({"watermark":""})");
}

// Rows inserted while polls run are each reported once: a poll reports the
// rows of the state it counted, and the next one goes on after them.
TEST_P(DetectorTest, RowsInsertedDuringPollsAreReportedOnce) {
  // The two rounds take different paths: without a watermark only inserts are looked for, with one
  // each poll also reads the changed rows and has to skip those it just inserted.
  for (const std::string wm : {"", "ver"}) {
    SCOPED_TRACE("watermark " + wm);
    const std::string table = wm.empty() ? "plain" : "marked";
    Run("CREATE TABLE " + table + " (id integer PRIMARY KEY, ver integer)");
    Run("INSERT INTO " + table + " (id, ver) VALUES (1, 1)");
    CDCWatcher w{.Name = table, .DatasourceID = "src", .Table = table, .WatermarkCol = wm};
    Create(w);
    ASSERT_TRUE(det->Poll(ctx, w.ID));
    constexpr int kRows = 400;
    std::atomic<bool> done{false};
    std::thread inserter([&] {
      for (int i = 2; i <= kRows; ++i)
        EXPECT_TRUE(db.Exec(ctx, "INSERT INTO " + table + " (id, ver) VALUES (?, ?)", {i, i}));
      done = true;
    });
    int polls = 0;
    while (!done) {
      ASSERT_TRUE(det->Poll(ctx, w.ID));
      ++polls;
    }
    inserter.join();
    // The first poll after the join picks up what is left; the second must add nothing.
    ASSERT_TRUE(det->Poll(ctx, w.ID));
    ASSERT_TRUE(det->Poll(ctx, w.ID));
    std::map<std::string, int> reported;
    // The snapshot has no key and would add an entry of its own.
    for (const auto& e : Events())
      if (e.WatcherID == w.ID && e.ChangeType != "snapshot") ++reported[e.PKValue];
    int twice = 0, missing = 0;
    // Key 1 belongs to the baseline, so keys 2 to 400 are expected.
    for (int i = 2; i <= kRows; ++i) {
      const int n = reported[std::to_string(i)];
      if (n == 0) ++missing;
      if (n > 1) ++twice;
    }
    EXPECT_EQ(twice, 0) << "over " << polls << " polls";
    EXPECT_EQ(missing, 0) << "over " << polls << " polls";
    // Looking up a missing key above has added it to the map, so a size other than 399 means that
    // a key outside 2 to 400 was reported.
    EXPECT_EQ(reported.size(), static_cast<size_t>(kRows - 1));
  }
}

// Adds nothing to its base; a type of its own lets these tests run on Postgres alone.
class DetectorPostgresTest : public DetectorTest {};

// The first watermark page has no key to continue from and must work with a time column next to a
// text key.
TEST_P(DetectorPostgresTest, TimeWatermarkOnTheFirstPageWithTextKeys) {
  Run("CREATE TABLE docs (code text PRIMARY KEY, changed timestamptz)");
  Run("INSERT INTO docs VALUES ('a', '2024-01-01T10:00:00Z'), ('b', '2024-01-01T11:00:00Z')");
  CDCWatcher w{.Name = "docs", .DatasourceID = "src", .Table = "docs", .WatermarkCol = "changed", .PKCol = "code"};
  Create(w);
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  std::string saved = *Watcher(w.ID).LastWatermark;
  // 09:00 at +08:00 is 01:00 UTC on 2 January, later than the saved 11:00 UTC on 1 January. The
  // number of rows is unchanged, so this can only be an update.
  Run("UPDATE docs SET changed = '2024-01-02T09:00:00+08:00' WHERE code = 'a'");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 2u) << saved;
  EXPECT_EQ(evs[1].ChangeType, "update");
  EXPECT_EQ(evs[1].PKValue, "a");
}

// Two programs on one database poll one watcher at once: the same findings
// under the same ids, stored once, and the generation moves on once.
TEST_P(DetectorPostgresTest, TwoDetectorsPollingOneWatcherAgree) {
  const CDCWatcher w = WatchedKeys("items");
  Run("INSERT INTO items (id) SELECT generate_series(2, 200)");
  // Both have read the watcher before either goes on.
  std::latch read_both(2);
  auto meeting = [this, &read_both](const std::string&) -> Result<ConnectorPtr> {
    // The lookup runs after Poll has read the watcher row. Waiting here makes both polls start
    // from the same generation and baseline.
    read_both.arrive_and_wait();
    return connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  };
  // The scheduler is null because the polls are called directly.
  det.emplace(db, bus, meeting, nullptr, logger);
  auto other_bus = std::make_shared<EventBus>(db, logger);
  Detector other(db, other_bus, meeting, nullptr, logger);
  std::vector<std::string> theirs;
  // A bus of its own keeps the two lists of findings apart. The list needs no lock, as it is read
  // only after both polls have ended.
  other_bus->Subscribe(w.ID, [&](const Event& e) { theirs.push_back(e.ID); });
  auto a = std::async(std::launch::async, [&] { return det->Poll(ctx, w.ID); });
  auto b = std::async(std::launch::async, [&] { return other.Poll(ctx, w.ID); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto ours = Events();
  std::vector<std::string> mine;
  // Event 0 is the snapshot, published before the second detector existed.
  for (size_t i = 1; i < ours.size(); ++i) mine.push_back(ours[i].ID);
  EXPECT_EQ(mine, theirs);
  auto stored = db::Count<CDCEvent>(ctx, db, "watcher_id = ?", {w.ID});
  ASSERT_TRUE(stored);
  // The snapshot and keys 2 to 200, which is 1 + 199; the other 199 have the same ids and add no
  // rows.
  EXPECT_EQ(*stored, 200);
  // The snapshot moved it to 1. Both polls then tried to save 2, and the later one found its
  // generation gone.
  EXPECT_EQ(Watcher(w.ID).PollGeneration, 2);
  // The repeated ids must be accepted quietly, not logged as failed writes.
  for (const auto& r : sink->Records()) EXPECT_NE(r.message, "CDC 事件落表失败");
}

VT_INSTANTIATE_DIALECTS(DetectorTest);
INSTANTIATE_TEST_SUITE_P(Postgres, DetectorPostgresTest, ::testing::Values(db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

// The rest runs on SQLite with fakes where a real source would be slow.
class DetectorUnitTest : public DetectorTest {};

TEST_P(DetectorUnitTest, NewRowsAreReadInBoundedPages) {
  const CDCWatcher w = WatchedKeys("big");
  // Keys 2 to 1201 make 1200 new rows, which take pages of 500, 500 and 200.
  Run("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) INSERT INTO big SELECT i FROM n");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  EXPECT_EQ(probe->statements,
            (std::vector<std::string>{"SELECT COUNT(*) AS cdc_cnt, MAX(id) AS cdc_pk FROM big",
                                      "SELECT id FROM big WHERE id <= ? ORDER BY id DESC LIMIT 500",
                                      "SELECT id FROM big WHERE id < ? ORDER BY id DESC LIMIT 500",
                                      "SELECT id FROM big WHERE id < ? ORDER BY id DESC LIMIT 200"}));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1201u);
  // Read from the top down but published from the bottom up: event 1 has key 2.
  for (size_t i = 1; i < evs.size(); ++i) ASSERT_EQ(evs[i].PKValue, std::to_string(i + 1));
}

TEST_P(DetectorUnitTest, DateWatermarkPagesContinueFromTheStoredText) {
  // 600 rows need a second page, so a cursor in a form other than the stored text would repeat or
  // lose rows.
  const CDCWatcher w = WatchedMarks("docs", "changed", "DATETIME", 600, "'2024-01-01 10:00:00'");
  Run("UPDATE docs SET changed = '2024-01-01 11:00:00'");
  // Rows 1 to 550 keep 11:00 and the last 50 move to 11:30, so the order by watermark is also the
  // order by key.
  Run("UPDATE docs SET changed = '2024-01-01 11:30:00' WHERE id > 550");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  auto evs = Events();
  ASSERT_EQ(evs.size(), 601u);
  for (size_t i = 1; i < evs.size(); ++i) ASSERT_EQ(evs[i].PKValue, std::to_string(i)) << evs[i].ChangeType;
  // The saved value is the stored text, so the next poll compares like with like.
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "2024-01-01 11:30:00");
}

// More rows above the watermark than one poll reads: each poll takes the
// rows of every watermark value it read completely, saves the greatest, and
// the next poll reads the rows of the last value again and goes on. Pairs of
// rows share a value, so the cut falls inside a pair.
TEST_P(DetectorUnitTest, WatermarkPagesBeyondTheLimitDrainOverPolls) {
  bus = std::make_shared<EventBus>();  // 30,000 events, none stored
  // The detector is rebuilt before the watcher is created, because the helper subscribes to `bus`
  // and both must use the same one.
  det.emplace(db, bus, lookup, sched, logger);
  const CDCWatcher w = WatchedMarks("big", "wm", "integer", 30000, "0");
  // Integer division gives keys 1 and 2 the value 1, and keys 29999 and 30000 the value 15000.
  Run("UPDATE big SET wm = (id + 1) / 2");

  auto poll = [&] {
    // Returns the events of this poll alone.
    const size_t from = Events().size();
    EXPECT_TRUE(det->Poll(ctx, w.ID));
    auto evs = Events();
    return std::vector<Event>(evs.begin() + from, evs.end());
  };
  const CDCWatcher before = Watcher(w.ID);
  const auto first = poll();
  // Rows 24999 and 25000 share the value 12500 and the read stopped at 25000.
  ASSERT_EQ(first.size(), 24998u);
  EXPECT_EQ(first.back().PKValue, "24998");
  // The payload shows the table's greatest watermark, 15000, while the saved one is only 12499,
  // the last value read completely.
  EXPECT_EQ(first.back().Payload, R"({"truncated":true,"watermark":"15000"})");
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "12499");
  EXPECT_EQ(Watcher(w.ID).PollGeneration, before.PollGeneration + 1);

  // Killed before the save: the poll run again by a new detector repeats its ids.
  CDCWatcher killed = before;
  // Puts back the old baseline together with its generation; the ids depend on that generation.
  ASSERT_TRUE(db::Save(ctx, db, killed));
  det.emplace(db, bus, lookup, sched, logger);
  const auto again = poll();
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(again[i].ID, first[i].ID) << i;

  // Continues above 12499 with rows 24999 to 30000. These fit in the page limit, so the watermark
  // reaches the end.
  const auto rest = poll();
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "15000");
  EXPECT_TRUE(poll().empty());
  std::vector<std::string> keys;
  // The repeated run is left out: the first poll and the rest must together give each key once, in
  // order.
  for (const auto* part : {&first, &rest})
    for (const auto& e : *part) {
      EXPECT_EQ(e.ChangeType, "update");
      keys.push_back(e.PKValue);
    }
  ASSERT_EQ(keys.size(), 30000u);
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], std::to_string(i + 1));
  EXPECT_EQ(rest.back().Payload, R"({"watermark":"15000"})");
  int moved = 0;
  for (const auto& r : sink->Records()) {
    // Each value covers two rows, so the read always holds a completed value and the hold message
    // must not appear.
    EXPECT_NE(r.message, "CDC 水位变更行超过单轮拉取上限，保留旧水位待下轮续拉");
    moved += r.message == "CDC 水位变更行超过单轮拉取上限，水位推进至已读完的值待下轮续拉" &&
             log::FormatRecord(r).find("watermark=12499") != std::string::npos;
  }
  EXPECT_EQ(moved, 2);  // the poll and its run again
}

// Every row read shares one watermark value: no value was read completely,
// so the watermark is held and the rows are read again under the same ids.
TEST_P(DetectorUnitTest, WatermarkPagesOfOneValueBeyondTheLimitHoldTheWatermark) {
  // A scripted source replaces a table of 30,000 rows and allows the exact statements to be
  // checked.
  fake = std::make_shared<ProbeConnector>(nullptr);
  int rows_total = 30000;
  fake->answer = [&](const std::string& sql) -> Result<QueryResult> {
    QueryResult r;
    if (sql.starts_with("SELECT COUNT(*)")) {
      // There is no cdc_pk column either. The key then stays empty, which does no harm because an
      // unchanged count asks for no inserts.
      r.Columns = {"CDC_CNT", "cdc_wm"};  // case folded by the source
      r.Rows = std::vector<std::vector<Json>>{{std::to_string(rows_total), "5"}};
      return r;
    }
    // Watermark pages: 500 rows per page, keys counting up.
    r.Columns = {"id", "wm"};
    static thread_local int next = 0;
    // Only the first page lacks the OR condition, so its statement restarts the keys for each
    // poll.
    if (sql.find(" OR ") == std::string::npos) next = 0;
    std::vector<std::vector<Json>> rows;
    // Every page is full and holds the value 5, so the read ends only at the limit of 50 pages,
    // with 25,000 rows.
    for (int i = 0; i < 500; ++i) rows.push_back({std::to_string(++next), "5"});
    r.Rows = std::move(rows);
    return r;
  };
  bus = std::make_shared<EventBus>();  // 25,000 events, none stored
  det.emplace(db, bus, lookup, sched, logger);
  CDCWatcher w{.Name = "wm", .DatasourceID = "src", .Table = "t", .WatermarkCol = "wm"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  // Sets the baseline by hand in place of a snapshot poll. The same count rules out inserts, and 4
  // is below the source's 5, which leads to the watermark read.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET last_count = ?, last_watermark = ? WHERE id = ?",
                      {rows_total, "4", w.ID}));
  int updates = 0, truncated = 0;
  std::vector<std::string> ids;
  bus->Subscribe(w.ID, [&](const Event& e) {
    ids.push_back(e.ID);
    updates += e.ChangeType == "update";
    truncated += e.Payload == R"({"truncated":true,"watermark":"5"})";
  });
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  EXPECT_EQ(updates, 25000);
  EXPECT_EQ(truncated, 25000);
  // Saving 5 here would lose the rows beyond the first 25,000, since the next read takes only
  // values above the saved one.
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "4");
  // Statement 0 is the count; these are the first page and the first that continues from a key.
  EXPECT_EQ(fake->statements[1], "SELECT id, wm FROM t WHERE wm > ? AND wm <= ? ORDER BY wm, id LIMIT 500");
  EXPECT_EQ(fake->statements[2],
            "SELECT id, wm FROM t WHERE (wm > ? OR (wm = ? AND id > ?)) AND wm <= ? ORDER BY wm, id LIMIT 500");
  bool warned = false;
  for (const auto& r : sink->Records())
    warned |= r.message == "CDC 水位变更行超过单轮拉取上限，保留旧水位待下轮续拉" &&
              log::FormatRecord(r).find("published_updates=25000") != std::string::npos;
  EXPECT_TRUE(warned);
  ASSERT_TRUE(det->Poll(ctx, w.ID));  // the same rows again, under the same ids
  EXPECT_EQ(updates, 50000);
  ASSERT_EQ(ids.size(), 50000u);
  // The second poll must repeat the first id by id, which holds only while the generation stays as
  // it was.
  EXPECT_TRUE(std::equal(ids.begin(), ids.begin() + 25000, ids.begin() + 25000));
}

// Blocks a first poll inside its source query, so that the second is certain to overlap it.
TEST_P(DetectorUnitTest, ASecondPollWhileOneRunsIsRefused) {
  fake = std::make_shared<ProbeConnector>(nullptr);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  fake->answer = [&](const std::string&) -> Result<QueryResult> {
    // A promise can be set only once. That is enough here: a first poll makes one query, and the
    // refused one makes none.
    entered.set_value();
    release_f.wait();
    QueryResult r;
    r.Columns = {"cdc_cnt"};
    r.Rows = std::vector<std::vector<Json>>{{"0"}};
    return r;
  };
  CDCWatcher w{.Name = "slow", .DatasourceID = "src", .Table = "t"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  auto first = std::async(std::launch::async, [&] { return det->Poll(ctx, w.ID); });
  // Once the query has been entered the first poll has claimed the id.
  entered.get_future().wait();
  auto second = det->Poll(ctx, w.ID);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrPollInProgress);
  release.set_value();
  EXPECT_TRUE(first.get());
  // An empty source gives a baseline of 0, which is not the same as no baseline.
  EXPECT_EQ(Watcher(w.ID).LastCount, 0);
  EXPECT_EQ(fake->closed, 1);
}

TEST_P(DetectorUnitTest, FailuresKeepTheBaseline) {
  CDCWatcher w{.Name = "w", .DatasourceID = "nope", .Table = "t"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  // A recognisable baseline, so that a failed poll that wrote one would show.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET last_count = 7 WHERE id = ?", {w.ID}));
  auto st = det->Poll(ctx, w.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "CDC_CONNECTOR_ERROR");
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Detail, "创建数据源 nope 连接器失败");

  // A source that cannot be reached.
  fake = std::make_shared<ProbeConnector>(nullptr);
  domain::DataSource bad;
  bad.Type = "sqlite";
  // No file can be created at this path. The connector itself is still made, so the failure comes
  // from Connect and has its own code.
  bad.ConnectionConfig.Database = "/proc/no-such-dir/x.db";
  auto unreachable = connector::CreateConnector(bad);
  ASSERT_TRUE(unreachable);
  fake = std::make_shared<ProbeConnector>(*unreachable);
  ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET datasource_id = 'src' WHERE id = ?", {w.ID}));
  st = det->Poll(ctx, w.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "CDC_CONNECT_ERROR");
  EXPECT_EQ(Watcher(w.ID).LastCount, 7);

  // A stored table name that the watcher operations would refuse.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET table_name = 'a b' WHERE id = ?", {w.ID}));
  // An unchanged number of lookups shows that the name is refused before any source is asked for.
  int before = lookups;
  st = det->Poll(ctx, w.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Detail, "table_name 非法: a b");
  EXPECT_EQ(lookups, before);

  st = det->Poll(ctx, "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrWatcherNotFound);
}

TEST_P(DetectorUnitTest, StartRegistersEnabledWatchersAndStopForgetsThem) {
  for (int i = 0; i < 4; ++i) {
    // The rows are inserted directly, without CreateWatcher, so that the jobs found later can only
    // come from Start.
    CDCWatcher w{.ID = "id" + std::to_string(i), .Name = "w" + std::to_string(i), .DatasourceID = "src", .Table = "t",
                 .Enabled = i != 3};
    ASSERT_TRUE(db::Insert(ctx, db, w));
  }
  ASSERT_TRUE(det->Start(ctx));
  ASSERT_EQ(sched->jobs.size(), 3u);
  EXPECT_EQ(sched->jobs["cdc:watcher:id0"].first, "@every 30s");
  EXPECT_FALSE(sched->jobs.contains("cdc:watcher:id3"));
  det->Stop();
  // One call for each registered job; the disabled watcher never had one. The second Stop below
  // must leave the number as it is.
  EXPECT_EQ(sched->unregistered, 3);
  EXPECT_TRUE(sched->jobs.empty());
  det->Stop();
  EXPECT_EQ(sched->unregistered, 3);
  bool logged = false;
  for (const auto& r : sink->Records())
    logged |= r.message == "CDC 检测器已停止" && log::FormatRecord(r).find("watchers=3") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Checks which changes keep the baseline: a new interval does, while a new watermark column drops
// it, because the saved value belongs to the old column.
TEST_P(DetectorUnitTest, UpdateKeepsOrResetsTheBaseline) {
  CDCWatcher w{.Name = "w", .DatasourceID = "src", .Table = "t", .WatermarkCol = "wm"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  EXPECT_EQ(sched->jobs[JobName(w.ID)].first, "@every 30s");
  ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET last_count = 3, last_watermark = '9' WHERE id = ?", {w.ID}));

  CDCWatcher u = Watcher(w.ID);
  u.IntervalSeconds = 60;
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  EXPECT_EQ(Watcher(w.ID).LastCount, 3);
  // The job has to be registered again, as the interval is fixed when it is registered.
  EXPECT_EQ(sched->jobs[JobName(w.ID)].first, "@every 60s");

  u = Watcher(w.ID);
  // After this the next poll starts over with a snapshot.
  u.WatermarkCol = "changed";
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  EXPECT_FALSE(Watcher(w.ID).LastCount);
  EXPECT_FALSE(Watcher(w.ID).LastWatermark);

  u = Watcher(w.ID);
  u.Enabled = false;
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  EXPECT_FALSE(sched->jobs.contains(JobName(w.ID)));

  CDCWatcher other{.Name = "other", .DatasourceID = "src", .Table = "t"};
  ASSERT_TRUE(det->CreateWatcher(ctx, other));
  // The name belongs to the first watcher, and names must be unique.
  other.Name = "w";
  auto st = det->UpdateWatcher(ctx, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrWatcherExists);
}

TEST_P(DetectorUnitTest, EnableDisableSwitchesTheWatcherAndItsJobTogether) {
  struct Case {
    bool stored, asked;
    bool job_after, logged;
  };
  // Every pair of stored and requested state. The two pairs without a change must neither write
  // the row nor log, yet the job must still match the state.
  for (const Case& tc : {Case{true, false, false, true}, Case{false, true, true, true}, Case{true, true, true, false},
                         Case{false, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "stored " << tc.stored << ", asked " << tc.asked);
    // The log is shared by all four cases, so each starts with an empty one.
    sink->Clear();
    CDCWatcher w{.Name = "w" + std::to_string(tc.stored) + std::to_string(tc.asked), .DatasourceID = "src",
                 .Table = "t", .IntervalSeconds = 9, .Enabled = tc.stored};
    ASSERT_TRUE(det->CreateWatcher(ctx, w));
    // Moves the time back an hour, so that a write shows as a change however coarse the stored
    // time is.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE cdc_watchers SET updated_at = ? WHERE id = ?", {text::Now() - std::chrono::hours(1), w.ID}));
    const Time before = Watcher(w.ID).UpdatedAt;

    ASSERT_TRUE(det->EnableDisable(ctx, w.ID, tc.asked));
    EXPECT_EQ(Watcher(w.ID).Enabled, tc.asked);
    EXPECT_EQ(sched->jobs.contains(JobName(w.ID)), tc.job_after);
    if (tc.job_after) {
      EXPECT_EQ(sched->jobs[JobName(w.ID)].first, "@every 9s");
    }
    EXPECT_EQ(Watcher(w.ID).UpdatedAt != before, tc.logged);  // written only on a change
    int logged = 0;
    for (const auto& r : sink->Records()) logged += r.message == "CDC watcher 启停状态已更新";
    EXPECT_EQ(logged, tc.logged ? 1 : 0);
  }
  auto st = det->EnableDisable(ctx, "missing", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrWatcherNotFound);
  // A failed call must not leave a job for a watcher that does not exist.
  EXPECT_FALSE(sched->jobs.contains(JobName("missing")));
}

// Uses the real scheduler through its adapter, to see that name and interval arrive there
// unchanged. No poll runs, so the connector lookup can be null.
TEST_P(DetectorUnitTest, RegistersOnTheSharedScheduler) {
  ASSERT_TRUE(scheduler::AutoMigrate(ctx, db));
  auto s = scheduler::New(db, "test", logger);
  Detector d(db, bus, nullptr, NewSchedulerCompat(s), logger);
  CDCWatcher w{.Name = "w", .DatasourceID = "src", .Table = "t", .IntervalSeconds = 7};
  ASSERT_TRUE(d.CreateWatcher(ctx, w));
  auto jobs = s->ListJobs(ctx);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].Name, JobName(w.ID));
  EXPECT_EQ((*jobs)[0].Spec, "@every 7s");
  // Stop must also remove the job from the scheduler's own list.
  d.Stop();
  jobs = s->ListJobs(ctx);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
}

// A kill after the publications and before the baseline: the watcher row
// still holds the old baseline. A detector rebuilt from storage runs the
// poll again and publishes the same findings under the same ids; a row
// changed again meanwhile is a new event.
TEST_P(DetectorUnitTest, APollRunAgainAfterACrashRepeatsItsEventIds) {
  // Rows 1 to 3 have watermarks 1 to 3, so the saved baseline is 3 rows at 3.
  const CDCWatcher w = WatchedMarks("items", "ver", "integer", 3, "i");
  Run("INSERT INTO items (id, ver) VALUES (11, 10), (12, 10)");
  Run("UPDATE items SET ver = 10 WHERE id = 1");

  // The poll publishes; the row is then put back as the kill left it.
  const CDCWatcher stored_row = Watcher(w.ID);
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  CDCWatcher killed = stored_row;
  ASSERT_TRUE(db::Save(ctx, db, killed));
  auto before = Events();
  // The snapshot, the inserts 11 and 12, and the update of row 1.
  ASSERT_EQ(before.size(), 4u);
  std::map<std::string, std::string> ids;  // "type:key" -> id
  for (size_t i = 1; i < before.size(); ++i) ids[before[i].ChangeType + ":" + before[i].PKValue] = before[i].ID;
  EXPECT_EQ(ids.size(), 3u);

  // A change that came after the kill: row 2 was not among the first findings and now moves the
  // greatest watermark to 11.
  Run("UPDATE items SET ver = 11 WHERE id = 2");
  // The bus is new as well but uses the same database, so stored events from the first run meet
  // their repeats.
  bus = std::make_shared<EventBus>(db, logger);
  det.emplace(db, bus, lookup, sched, logger);
  std::vector<Event> again;
  bus->Subscribe(w.ID, [&](const Event& e) { again.push_back(e); });
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  std::vector<std::string> seen;
  for (const auto& e : again) {
    const std::string k = e.ChangeType + ":" + e.PKValue;
    seen.push_back(k);
    // A finding of the first run must return under its old id; one that is new must not share an
    // id with any earlier event.
    if (ids.contains(k)) EXPECT_EQ(e.ID, ids[k]) << k;
    else EXPECT_FALSE(std::any_of(before.begin(), before.end(), [&](const Event& b) { return b.ID == e.ID; })) << k;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"insert:11", "insert:12", "update:1", "update:2"}));
  auto stored = db::Count<CDCEvent>(ctx, db, "watcher_id = ?", {w.ID});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 5);  // the snapshot, the three findings once, update:2
  for (const auto& r : sink->Records()) EXPECT_NE(r.message, "CDC 事件落表失败");
}

// Polls that save their baseline start a new generation: the same row
// inserted and deleted over and over is a new event each time.
TEST_P(DetectorUnitTest, TheSameChangeOnLaterPollsGetsNewIds) {
  const CDCWatcher w = WatchedKeys("tags");
  for (int i = 0; i < 2; ++i) {
    // Key 5 comes and goes twice, so types, keys and counts repeat exactly and only the generation
    // can tell the events apart.
    Run("INSERT INTO tags (id) VALUES (5)");
    ASSERT_TRUE(det->Poll(ctx, w.ID));
    Run("DELETE FROM tags WHERE id = 5");
    ASSERT_TRUE(det->Poll(ctx, w.ID));
  }
  auto evs = Events();
  EXPECT_EQ(Summary(evs).size(), 5u);
  std::set<std::string> distinct;
  for (const auto& e : evs) distinct.insert(e.ID);
  EXPECT_EQ(distinct.size(), evs.size());
  // The snapshot and four more polls, each saving its baseline.
  EXPECT_EQ(Watcher(w.ID).PollGeneration, 5);

  // A new tracked target starts a generation of its own.
  CDCWatcher u = Watcher(w.ID);
  u.PKCol = "rowid";
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  EXPECT_EQ(Watcher(w.ID).PollGeneration, 6);
  u = Watcher(w.ID);
  u.IntervalSeconds = 60;
  // The value in the caller's copy must be ignored; taking it would bring back ids that were
  // already used.
  u.PollGeneration = 0;
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  EXPECT_EQ(Watcher(w.ID).PollGeneration, 6);
}

// An update built from a copy read before a poll saved its baseline must
// not bring the older baseline back: the next poll would report the same
// rows again as new events.
TEST_P(DetectorUnitTest, AnUpdateReadBeforeAPollKeepsThatPollsBaseline) {
  const CDCWatcher w = WatchedMarks("items", "ver", "integer", 1, "1");
  // Taken after the snapshot, so this copy says 1 row at watermark 1.
  CDCWatcher u = Watcher(w.ID);
  Run("INSERT INTO items (id, ver) VALUES (2, 2)");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  u.IntervalSeconds = 60;
  ASSERT_TRUE(det->UpdateWatcher(ctx, u));
  // The poll saved 2 rows at 2, and an update that wrote its whole copy would put back 1 and 1.
  EXPECT_EQ(Watcher(w.ID).LastCount, 2);
  EXPECT_EQ(Watcher(w.ID).LastWatermark, "2");
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  EXPECT_EQ(Summary(Events()).size(), 2u);  // the snapshot and insert:2, once
}

// A delete summary run again over the same baseline after a kill keeps its
// id only while it reports the same counts; more rows gone is a new event.
TEST_P(DetectorUnitTest, ADeleteSummaryOfAnotherCountIsANewEvent) {
  const CDCWatcher w = WatchedKeys("items", 3);
  // The baseline of 3 rows that each run below starts from again.
  const CDCWatcher before_poll = Watcher(w.ID);
  auto poll_killed = [&] {
    ASSERT_TRUE(det->Poll(ctx, w.ID));
    CDCWatcher killed = before_poll;
    ASSERT_TRUE(db::Save(ctx, db, killed));
  };
  Run("DELETE FROM items WHERE id = 1");
  // Two runs both report 3 rows becoming 2, so they must give the same id.
  poll_killed();
  poll_killed();
  Run("DELETE FROM items WHERE id = 2");
  // The same baseline and generation, but now 3 rows become 1. The new count is part of the id,
  // which is why it differs.
  poll_killed();
  auto evs = Events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[1].ID, evs[2].ID);
  EXPECT_NE(evs[2].ID, evs[3].ID);
  EXPECT_NE(evs[3].Payload.find(R"("removed":2)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SQLite, DetectorUnitTest, ::testing::Values(db::Dialect::SQLite),
                         ::vantri::testing::DialectParamName);

// Updates over HTTP racing other writers of the same watcher.
class WatcherRaceTest : public DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    // As in the base fixture: without a database there is no detector to serve.
    if (IsSkipped() || HasFatalFailure()) return;
    auto& api = router.Group("/api");
    RegisterRoutes(api, api, *det);
    // Port 0 lets the system choose a free one, which is asked for after the start.
    server.emplace(router, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(server->Start());
    base = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/cdc/watchers/";
  }
  void TearDown() override {
    // The server stops first, because its handlers use the detector and the database that the base
    // fixture takes down. It is empty when SetUp returned early.
    if (server) (void)server->Stop();
    DetectorTest::TearDown();
  }
  int Put(const std::string& id, const std::string& body) {
    // Each call has a client of its own, as several threads send at once.
    http::Client client;
    auto res = client.Do(ctx, {.method = "PUT",
                               .url = base + id,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body});
    EXPECT_TRUE(res);
    // A request that got no answer gives 0, which none of the status checks accepts.
    return res ? res->status : 0;
  }
  bool HasJob(const std::string& id) {
    // Takes the scheduler's lock, which the plain reads of `jobs` in the other suites do without
    // because nothing runs beside them.
    std::lock_guard lock(sched->mu);
    return sched->jobs.contains(JobName(id));
  }

  http::Router router;
  std::optional<http::Server> server;
  std::string base;
};

// Administrators changing different settings of one watcher at once each
// keep their change.
TEST_P(WatcherRaceTest, UpdatesAtOnceKeepEveryChange) {
  Run("CREATE TABLE items (id integer PRIMARY KEY)");
  for (int round = 0; round < 8; ++round) {
    CDCWatcher w{.Name = "w" + std::to_string(round), .DatasourceID = "src", .Table = "items"};
    ASSERT_TRUE(det->CreateWatcher(ctx, w));
    const std::string renamed = "renamed" + std::to_string(round);
    // Each body changes a different field. An update that wrote back fields from an older read
    // would undo one of the others.
    const std::vector<std::string> bodies = {R"({"name":")" + renamed + R"("})", R"({"interval_seconds":60})",
                                             R"({"enabled":false})", R"({"pk_col":"key"})"};
    std::vector<int> status(bodies.size());
    // Each thread writes only its own element of `status`, so the vector needs no lock.
    vantri::testing::AtOnce(static_cast<int>(bodies.size()), [&](int i) { status[i] = Put(w.ID, bodies[i]); });
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(status[i], 200) << bodies[i];
    const CDCWatcher now = Watcher(w.ID);
    EXPECT_EQ(now.Name, renamed) << round;
    EXPECT_EQ(now.IntervalSeconds, 60) << round;
    EXPECT_FALSE(now.Enabled) << round;
    EXPECT_EQ(now.PKCol, "key") << round;
    // Must hold in whatever order the updates land: the interval change must not register a job
    // again once the watcher is disabled.
    EXPECT_FALSE(HasJob(w.ID)) << round;
  }
}

// A watcher deleted while an update runs stays deleted, without a job; the
// update answers 200 (before the deletion) or 404.
TEST_P(WatcherRaceTest, AnUpdateRacingADeletionLeavesItDeleted) {
  // Several rounds, since which request comes first is left to chance.
  for (int round = 0; round < 16; ++round) {
    CDCWatcher w{.Name = "w" + std::to_string(round), .DatasourceID = "src", .Table = "items"};
    ASSERT_TRUE(det->CreateWatcher(ctx, w));
    std::vector<int> put(6);
    Status deleted;
    vantri::testing::AtOnce(7, [&](int i) {
      // Six updates run against one deletion.
      if (i == 6) deleted = det->DeleteWatcher(ctx, w.ID);
      else put[i] = Put(w.ID, R"({"interval_seconds":)" + std::to_string(60 + i) + "}");
    });
    EXPECT_TRUE(deleted) << round;
    for (int status : put) EXPECT_TRUE(status == 200 || status == 404) << status;
    // An update that saved the row without checking that it still exists could bring it back.
    auto n = db::Count<CDCWatcher>(ctx, db, "id = ?", {w.ID});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0) << round;
    // A job left behind would keep polling a watcher that is gone.
    EXPECT_FALSE(HasJob(w.ID)) << round;
  }
}

// The baseline a poll saves while an update runs is kept.
TEST_P(WatcherRaceTest, AnUpdateRacingAPollKeepsItsBaseline) {
  Run("CREATE TABLE items (id integer PRIMARY KEY)");
  Run("INSERT INTO items (id) VALUES (1)");
  CDCWatcher w{.Name = "items", .DatasourceID = "src", .Table = "items"};
  ASSERT_TRUE(det->CreateWatcher(ctx, w));
  // Sets the starting point: one row and generation 1.
  ASSERT_TRUE(det->Poll(ctx, w.ID));
  for (int round = 0; round < 8; ++round) {
    // The new key is the greatest so far, so each round adds exactly one insert for the poll to
    // find.
    Run("INSERT INTO items (id) VALUES (" + std::to_string(100 + round) + ")");
    std::vector<int> put(6);
    Status polled;
    vantri::testing::AtOnce(7, [&](int i) {
      if (i == 6) polled = det->Poll(ctx, w.ID);
      else put[i] = Put(w.ID, R"({"interval_seconds":)" + std::to_string(60 + round) + "}");
    });
    for (int status : put) EXPECT_EQ(status, 200);
    ASSERT_TRUE(polled) << ErrorText(polled.error());
    const CDCWatcher now = Watcher(w.ID);
    // Round 0 ends with 2 rows at generation 2, and each round adds one to both. A lower number
    // would mean that an update had put back what it read before the poll saved.
    EXPECT_EQ(now.LastCount, 2 + round) << round;
    EXPECT_EQ(now.PollGeneration, 2 + round) << round;
    EXPECT_EQ(now.IntervalSeconds, 60 + round) << round;
  }
}

VT_INSTANTIATE_DIALECTS(WatcherRaceTest);

}  // namespace
}  // namespace vantri::cdc
