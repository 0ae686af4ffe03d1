#include "platform/db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <atomic>
#include <thread>

#include "platform/db/rewrite_cache.h"
#include "platform/db/sqlite_schema.h"
#include "testing/loopback.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::db {
namespace {

using namespace std::chrono_literals;

class DbTest : public vantri::testing::DialectTest {
 protected:
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = db.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error()->Error();
  }
  int64_t CountRows(std::string_view table) {
    auto row = db.QueryRow(ctx, "SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(row) << row.error()->Error();
    return row ? *ToInt((*row)[0]) : -1;
  }
  void CreateItems() { Exec("CREATE TABLE items (id bigint PRIMARY KEY, name varchar(100))"); }
};

Time Micros(int64_t us) { return Time{std::chrono::microseconds(us)}; }

TEST_P(DbTest, TypedRoundTripOfEveryKind) {
  const char* ddl = nullptr;
  switch (dialect()) {
    case Dialect::SQLite:
      ddl = "CREATE TABLE kinds (id integer PRIMARY KEY, i integer, r real, b numeric, s text, t datetime, by blob)";
      break;
    case Dialect::Postgres:
      ddl = "CREATE TABLE kinds (id bigint PRIMARY KEY, i bigint, r double precision, b boolean, s text, "
            "t timestamptz, by bytea)";
      break;
    case Dialect::MySQL:
      ddl = "CREATE TABLE kinds (id bigint PRIMARY KEY, i bigint, r double, b boolean, s text, t datetime(6), "
            "`by` longblob)";
      break;
  }
  Exec(ddl);
  const std::string by = QuoteIdent(dialect(), "by");
  const std::string insert = "INSERT INTO kinds (id, i, r, b, s, t, " + by + ") VALUES (?, ?, ?, ?, ?, ?, ?)";
  const Time t = Micros(1714557600123456);  // 2024-05-01 10:00:00.123456 UTC
  const std::string s = "h\xc3\xa9llo ' \" ? \xe4\xb8\x96";
  const Bytes blob{0, 1, 0x7f, 0x80, 0xff};
  Exec(insert, {1, int64_t{-9007199254740993}, 0.1, true, s, t, blob});
  Exec(insert, {2, 0, 0.0, false, "", Time{}, Bytes{}});
  Exec(insert, {3, Value(), Value(), Value(), std::nullopt, Value(), Value()});

  auto rows = db.Query(ctx, "SELECT i, r, b, s, t, " + by + " FROM kinds ORDER BY id");
  ASSERT_TRUE(rows) << rows.error()->Error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"i", "r", "b", "s", "t", "by"}));

  const Row& full = (*rows)[0];
  EXPECT_EQ(std::get<int64_t>(full[0]), -9007199254740993);
  EXPECT_EQ(std::get<double>(full[1]), 0.1);
  EXPECT_TRUE(vantri::testing::Must(ToBool(full[2])));
  EXPECT_EQ(std::get<std::string>(full[3]), s);
  EXPECT_EQ(std::get<Time>(full[4]), t);
  EXPECT_EQ(std::get<Bytes>(full[5]), blob);
  if (dialect() == Dialect::Postgres) {
    EXPECT_TRUE(std::holds_alternative<bool>(full[2]));
  }

  const Row& zero = (*rows)[1];
  EXPECT_EQ(vantri::testing::Must(ToInt(zero[0])), 0);
  EXPECT_FALSE(vantri::testing::Must(ToBool(zero[2])));
  EXPECT_EQ(std::get<std::string>(zero[3]), "");
  EXPECT_EQ(vantri::testing::Must(ToTime(zero[4])), Time{});
  EXPECT_EQ(std::get<Bytes>(zero[5]), Bytes{});

  const Row& nulls = (*rows)[2];
  for (size_t i = 0; i < nulls.size(); ++i) {
    EXPECT_TRUE(nulls.IsNull(i)) << i;
    EXPECT_EQ(nulls.Text(i), "");
  }
  ASSERT_NE(full.Get("s"), nullptr);
  EXPECT_EQ(std::get<std::string>(vantri::testing::Must(full.Get("s"))), s);
  EXPECT_EQ(full.Get("missing"), nullptr);
}

// PostgreSQL text cannot hold NUL, and a text value would be cut there: the
// statement is refused before it is sent. The other databases keep the
// value whole; bytes are bytes everywhere.
TEST_P(DbTest, TextWithNulIsKeptWholeOrRefused) {
  const std::string blob = dialect() == Dialect::Postgres ? "bytea" : "blob";
  Exec("CREATE TABLE docs (id bigint PRIMARY KEY, title text, body " + blob + ")");
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    std::string sql;
    Args args;
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO docs (id, title) VALUES (?, ?)", {1, nul}},
      {"search", "SELECT id FROM docs WHERE title = ?", {std::string("x\0zz", 4)}},
      {"list", "SELECT id FROM docs WHERE title IN ?", {List{"ok", nul}}},
  };
  for (const Case& c : cases) {
    auto r = db.Query(ctx, c.sql, c.args);
    if (dialect() == Dialect::Postgres) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(As<DatabaseError>(r.error()), nullptr) << c.name << ": not sent: " << r.error()->Error();
      EXPECT_NE(r.error()->Error().find("NUL"), std::string::npos) << c.name << ": " << r.error()->Error();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error()->Error();
    }
  }
  if (dialect() == Dialect::Postgres) {
    EXPECT_EQ(CountRows("docs"), 0);
  } else {
    auto row = db.QueryRow(ctx, "SELECT title FROM docs WHERE id = 1");
    ASSERT_TRUE(row) << row.error()->Error();
    EXPECT_EQ(std::get<std::string>((*row)[0]), nul);
  }
  const Bytes bytes{'a', 0, 'b'};
  Exec("INSERT INTO docs (id, title, body) VALUES (2, 'bytes', ?)", {bytes});
  auto row = db.QueryRow(ctx, "SELECT body FROM docs WHERE id = 2");
  ASSERT_TRUE(row) << row.error()->Error();
  EXPECT_EQ(std::get<Bytes>((*row)[0]), bytes);
}

TEST_P(DbTest, ExactTextBesideTypedValue) {
  struct Field {
    size_t column;
    std::string text;
    Value value;
  };
  std::string sql;
  std::vector<Field> want;
  const Time t = Micros(1704164645500000);  // 2024-01-02 03:04:05.5 UTC
  switch (dialect()) {
    case Dialect::Postgres:
      sql = "SELECT 1.50::numeric(10,2), 't'::boolean, '2024-01-02 03:04:05.5+00'::timestamptz, 12::int4, "
            "'\\x01ff'::bytea";
      want = {{0, "1.50", Value(1.5)}, {1, "t", Value(true)}, {2, "2024-01-02 03:04:05.5+00", Value(t)},
              {3, "12", Value(int64_t{12})}, {4, "\\x01ff", Value(Bytes{1, 255})}};
      break;
    case Dialect::MySQL:
      sql = "SELECT CAST(1.5 AS DECIMAL(10,2)), CAST('2024-01-02 03:04:05.5' AS DATETIME(6)), 12";
      want = {{0, "1.50", Value(1.5)}, {1, "2024-01-02 03:04:05.500000", Value(t)}, {2, "12", Value(int64_t{12})}};
      break;
    case Dialect::SQLite:
      Exec("CREATE TABLE exact (t datetime, r real, i integer)");
      Exec("INSERT INTO exact VALUES ('2024-01-02 03:04:05.5+00:00', 1.5, 12)");
      sql = "SELECT t, r, i FROM exact";
      want = {{0, "2024-01-02 03:04:05.5+00:00", Value(t)}, {1, "1.5", Value(1.5)}, {2, "12", Value(int64_t{12})}};
      break;
  }
  auto row = db.QueryRow(ctx, sql);
  ASSERT_TRUE(row) << row.error()->Error();
  for (const auto& f : want) {
    EXPECT_EQ(row->Text(f.column), f.text) << f.column;
    EXPECT_EQ((*row)[f.column], f.value) << f.column;
  }
}

TEST_P(DbTest, TimesAreStoredInUTCAndCompareInOrder) {
  Exec(std::string("CREATE TABLE events (id bigint PRIMARY KEY, at ") +
       (dialect() == Dialect::Postgres ? "timestamptz" : dialect() == Dialect::MySQL ? "datetime(6)" : "datetime") +
       ")");
  const Time base = Micros(1700000000000000);
  for (int i = 0; i < 4; ++i) Exec("INSERT INTO events (id, at) VALUES (?, ?)", {i, base + std::chrono::milliseconds(i * 250)});
  auto rows = db.Query(ctx, "SELECT id FROM events WHERE at >= ? ORDER BY at DESC", {base + 500ms});
  ASSERT_TRUE(rows) << rows.error()->Error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(vantri::testing::Must(ToInt((*rows)[0][0])), 3);
  EXPECT_EQ(vantri::testing::Must(ToInt((*rows)[1][0])), 2);
  if (dialect() == Dialect::SQLite) {
    auto row = db.QueryRow(ctx, "SELECT at FROM events WHERE id = 1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "2023-11-14 22:13:20.25+00:00");
  }
}

TEST_P(DbTest, ListArgumentsExpand) {
  CreateItems();
  for (int i = 1; i <= 4; ++i) Exec("INSERT INTO items (id, name) VALUES (?, ?)", {i, "n" + std::to_string(i)});
  auto rows = db.Query(ctx, "SELECT id FROM items WHERE name IN ? AND id > ? ORDER BY id", {List{"n1", "n3", "n4"}, 1});
  ASSERT_TRUE(rows) << rows.error()->Error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(vantri::testing::Must(ToInt((*rows)[0][0])), 3);
  auto none = db.Query(ctx, "SELECT id FROM items WHERE name IN ?", {List{}});
  ASSERT_TRUE(none) << none.error()->Error();
  EXPECT_TRUE(none->empty());
}

TEST_P(DbTest, ExecReportsRowsAndInsertId) {
  switch (dialect()) {
    case Dialect::SQLite:
      Exec("CREATE TABLE auto (id integer PRIMARY KEY AUTOINCREMENT, v integer)");
      break;
    case Dialect::Postgres:
      Exec("CREATE TABLE auto (id bigserial PRIMARY KEY, v bigint)");
      break;
    case Dialect::MySQL:
      Exec("CREATE TABLE auto (id bigint AUTO_INCREMENT PRIMARY KEY, v bigint)");
      break;
  }
  auto a = db.Exec(ctx, "INSERT INTO auto (v) VALUES (?)", {5});
  auto b = db.Exec(ctx, "INSERT INTO auto (v) VALUES (?)", {5});
  ASSERT_TRUE(a && b);
  if (dialect() != Dialect::Postgres) {
    EXPECT_EQ(a->last_insert_id, 1);
    EXPECT_EQ(b->last_insert_id, 2);
  }
  // Matched rows, also where the values do not change.
  auto up = db.Exec(ctx, "UPDATE auto SET v = ? WHERE v = ?", {5, 5});
  ASSERT_TRUE(up) << up.error()->Error();
  EXPECT_EQ(up->rows_affected, 2);
  auto del = db.Exec(ctx, "DELETE FROM auto WHERE id = ?", {99});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->rows_affected, 0);
}

TEST_P(DbTest, SecondStatementIsRefused) {
  CreateItems();
  for (const char* sql : {"SELECT 1; DROP TABLE items", "DELETE FROM items; DROP TABLE items"}) {
    auto q = db.Query(ctx, sql);
    ASSERT_FALSE(q) << sql;
    EXPECT_TRUE(Is(q.error(), ErrMultipleStatements())) << q.error()->Error();
    auto e = db.Exec(ctx, sql);
    ASSERT_FALSE(e) << sql;
    EXPECT_TRUE(Is(e.error(), ErrMultipleStatements()));
  }
  EXPECT_EQ(CountRows("items"), 0);  // the table is still there
  EXPECT_TRUE(db.Query(ctx, "SELECT 1;"));
}

// The reading of a statement's text is kept between calls; every call is
// still refused or bound by its own text and arguments.
TEST_P(DbTest, RepeatedTextIsCheckedOnEveryCall) {
  CreateItems();
  Exec("INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')");
  const auto before = detail::GetRewriteCacheStats();
  for (int round = 0; round < 3; ++round) {
    auto q = db.Query(ctx, "SELECT 1; DROP TABLE items");
    ASSERT_FALSE(q);
    EXPECT_TRUE(Is(q.error(), ErrMultipleStatements())) << q.error()->Error();
    auto e = db.Exec(ctx, "DELETE FROM items; DROP TABLE items");
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), ErrMultipleStatements()));
    auto in_tx = db.Transaction(ctx, [&](Tx& tx) -> Status {
      VT_CHECK(tx.Exec(ctx, "DELETE FROM items; DROP TABLE items"));
      return {};
    });
    EXPECT_TRUE(!in_tx && Is(in_tx.error(), ErrMultipleStatements()));
    auto one = db.Query(ctx, "SELECT name FROM items WHERE id = ?", {2});
    ASSERT_TRUE(one) << one.error()->Error();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Text(0), "b");
    auto none = db.Query(ctx, "SELECT name FROM items WHERE id = ?");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error()->Error(), "db: statement has 1 placeholders but 0 arguments");
    auto listed = db.Query(ctx, "SELECT name FROM items WHERE id IN ? ORDER BY id", {List(round + 1, Value(1))});
    ASSERT_TRUE(listed) << listed.error()->Error();
    EXPECT_EQ(listed->size(), 1u);
  }
  EXPECT_GE(detail::GetRewriteCacheStats().hits - before.hits, 10u);  // the later rounds came from the cache
  EXPECT_EQ(CountRows("items"), 2);
}

TEST_P(DbTest, QueryRowWithoutRowsAndDatabaseErrors) {
  CreateItems();
  auto row = db.QueryRow(ctx, "SELECT id FROM items WHERE id = ?", {1});
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrNoRows()));
  auto bad = db.Query(ctx, "SELECT nope FROM items");
  ASSERT_FALSE(bad);
  auto de = As<DatabaseError>(bad.error());
  ASSERT_NE(de, nullptr) << bad.error()->Error();
  EXPECT_EQ(de->dialect, dialect());
  EXPECT_FALSE(de->code.empty());
  EXPECT_NE(de->message.find("nope"), std::string::npos) << de->message;
  // The connection stays usable after the failure.
  EXPECT_TRUE(db.Query(ctx, "SELECT 1"));
}

TEST_P(DbTest, AStatementTooLargeForTheServerLeavesTheNextOneRunning) {
  Exec("CREATE TABLE docs (id bigint PRIMARY KEY, body " + std::string(dialect() == Dialect::MySQL ? "longtext" : "text") +
       ")");
  // Past MariaDB's default packet of 16 MiB, which then drops the connection.
  (void)db.Exec(ctx, "INSERT INTO docs (id, body) VALUES (?, ?)", {1, std::string(size_t{17} << 20, 'x')});
  auto next = db.Exec(ctx, "INSERT INTO docs (id, body) VALUES (?, ?)", {2, "small"});
  EXPECT_TRUE(next) << next.error()->Error();
  EXPECT_TRUE(db.Query(ctx, "SELECT 1"));
}

TEST_P(DbTest, TransactionCommitAndRollback) {
  CreateItems();
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx) << tx.error()->Error();
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id, name) VALUES (?, ?)", {1, "kept"}));
    auto inside = tx->QueryRow(ctx, "SELECT COUNT(*) FROM items");
    ASSERT_TRUE(inside);
    EXPECT_EQ(vantri::testing::Must(ToInt((*inside)[0])), 1);
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(Is(::vantri::testing::MustFail(tx->Commit()), ErrTxDone()));
    EXPECT_TRUE(Is(::vantri::testing::MustFail(tx->Exec(ctx, "SELECT 1")), ErrTxDone()));
  }
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id, name) VALUES (?, ?)", {2, "dropped"}));
  }  // rolled back here
  auto failed = db.Transaction(ctx, [&](Tx& tx) -> Status {
    VT_CHECK(tx.Exec(ctx, "INSERT INTO items (id, name) VALUES (?, ?)", {3, "dropped"}));
    return Fail(NewError("step failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "step failed");
  auto ok = db.Transaction(ctx, [&](Tx& tx) -> Status {
    VT_CHECK(tx.Exec(ctx, "INSERT INTO items (id, name) VALUES (?, ?)", {4, "kept"}));
    return {};
  });
  ASSERT_TRUE(ok) << ok.error()->Error();
  auto rows = db.Query(ctx, "SELECT id FROM items ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(vantri::testing::Must(ToInt((*rows)[0][0])), 1);
  EXPECT_EQ(vantri::testing::Must(ToInt((*rows)[1][0])), 4);
}

TEST_P(DbTest, CommitAfterFailedStatementKeepsNothingHalfDone) {
  CreateItems();
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO items (id, name) VALUES (1, 'a')"));
  auto st = db.Transaction(ctx, [&](Tx& tx) -> Status {
    VT_CHECK(tx.Exec(ctx, "INSERT INTO items (id, name) VALUES (2, 'b')"));
    EXPECT_FALSE(tx.Exec(ctx, "INSERT INTO items (id, name) VALUES (1, 'dup')"));  // failure ignored
    return {};
  });
  if (dialect() == Dialect::Postgres) {
    // The server aborted the transaction: committing reports it.
    ASSERT_FALSE(st);
    EXPECT_EQ(CountRows("items"), 1);
  } else {
    // The failed statement alone was undone.
    ASSERT_TRUE(st) << st.error()->Error();
    EXPECT_EQ(CountRows("items"), 2);
  }
}

const char* SlowQuery(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return "SELECT pg_sleep(30)";
    case Dialect::MySQL:
      return "SELECT SLEEP(30)";
    case Dialect::SQLite:
      break;
  }
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000000) SELECT COUNT(*) FROM c";
}

TEST_P(DbTest, DeadlineInterruptsRunningStatement) {
  auto short_ctx = ctx.WithTimeout(300ms);
  auto r = db.Query(short_ctx, SlowQuery(dialect()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded())) << r.error()->Error();
  // The handle is fine afterwards.
  auto again = db.QueryRow(ctx, "SELECT 1");
  ASSERT_TRUE(again) << again.error()->Error();
  EXPECT_EQ(vantri::testing::Must(ToInt((*again)[0])), 1);
}

TEST_P(DbTest, CancelInterruptsStatementInTransaction) {
  CreateItems();
  auto cctx = ctx.WithCancel();
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO items (id, name) VALUES (1, 'a')"));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cctx.Cancel();
  });
  auto r = tx->Query(cctx, SlowQuery(dialect()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled())) << r.error()->Error();
  (void)tx->Rollback();
  EXPECT_EQ(CountRows("items"), 0);
}

// Holds a lock on a handle of its own: `sql` takes it in a transaction,
// kept open until Release() or for `limit` at most; rolled back then.
class LockHolder {
 public:
  LockHolder(const Database& other, std::string sql, std::chrono::milliseconds limit) {
    std::promise<Status> locked;
    auto taken = locked.get_future();
    thread_ = std::thread([this, &other, sql = std::move(sql), limit, locked = std::move(locked)]() mutable {
      auto bg = ctx::Background();
      bool told = false;
      Status st = other.Transaction(bg, [&](Tx& tx) -> Status {
        VT_CHECK(tx.Exec(bg, sql));
        locked.set_value({});
        told = true;
        auto until = std::chrono::steady_clock::now() + limit;
        while (!release_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        gave_up_ = !release_.load();
        return Fail(NewError("roll back"));
      });
      if (!told) locked.set_value(st);
    });
    taken_ = taken.get();
  }
  ~LockHolder() { Release(); }
  // Whether the lock was taken.
  const Status& Taken() const { return taken_; }
  // False once the holder has given up (the limit passed).
  bool Held() const { return !gave_up_.load(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> release_{false}, gave_up_{false};
  Status taken_;
};

// A statement that this connection has not prepared yet waits on the
// table's lock while the server parses it; the deadline reaches it there.
TEST_P(DbTest, DeadlineReachesAStatementWaitingToBePrepared) {
  if (dialect() != Dialect::Postgres) GTEST_SKIP() << "needs a table lock that holds up parsing";
  CreateItems();
  auto other = vantri::testing::Must(Database::Open(test_db().url()));
  LockHolder holder(other, "LOCK TABLE items IN ACCESS EXCLUSIVE MODE", 20s);
  ASSERT_TRUE(holder.Taken()) << ::vantri::testing::MustFail(holder.Taken())->Error();
  auto r = db.Query(ctx.WithTimeout(300ms), "SELECT name FROM items WHERE id = ? AND name <> ?", {int64_t{1}, "x"});
  const bool lock_still_held = holder.Held();
  holder.Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded())) << r.error()->Error();
  EXPECT_TRUE(lock_still_held);
  auto again = db.QueryRow(ctx, "SELECT COUNT(*) FROM items");
  ASSERT_TRUE(again) << again.error()->Error();
}

// A write that waits on another connection's lock ends with its context,
// not after the busy timeout: both a statement and the start of a
// transaction.
TEST_P(DbTest, DeadlineEndsTheWaitOnALockedDatabase) {
  if (dialect() != Dialect::SQLite) GTEST_SKIP() << "the busy wait is SQLite's";
  CreateItems();
  auto other = vantri::testing::Must(Database::Open(test_db().url()));
  struct Case {
    std::string name;
    std::function<Status(const ctx::Context&)> write;
  };
  const std::vector<Case> cases = {
      {"exec",
       [&](const ctx::Context& c) -> Status {
         VT_CHECK(db.Exec(c, "INSERT INTO items (id, name) VALUES (1, 'a')"));
         return {};
       }},
      {"begin", [&](const ctx::Context& c) -> Status { return db.Transaction(c, [](Tx&) -> Status { return {}; }); }},
  };
  for (const Case& c : cases) {
    // Gives up well before the busy timeout, so that a wait that ignores
    // the deadline ends only once the lock is gone.
    LockHolder holder(other, "INSERT INTO items (id, name) VALUES (2, 'b')", 3s);
    ASSERT_TRUE(holder.Taken()) << ::vantri::testing::MustFail(holder.Taken())->Error();
    Status st = c.write(ctx.WithTimeout(300ms));
    const bool lock_still_held = holder.Held();
    holder.Release();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ctx::ErrDeadlineExceeded())) << c.name << ": " << st.error()->Error();
    EXPECT_TRUE(lock_still_held) << c.name;
  }
  EXPECT_EQ(CountRows("items"), 0);
  Exec("INSERT INTO items (id, name) VALUES (1, 'a')");
}

TEST_P(DbTest, DoneContextRunsNothing) {
  CreateItems();
  auto cctx = ctx.WithCancel();
  cctx.Cancel();
  auto r = db.Exec(cctx, "INSERT INTO items (id, name) VALUES (1, 'a')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled()));
  EXPECT_FALSE(db.Begin(cctx));
  EXPECT_EQ(CountRows("items"), 0);
}

TEST_P(DbTest, ConcurrentWritersAllSucceed) {
  Exec("CREATE TABLE hits (id bigint PRIMARY KEY, worker bigint)");
  constexpr int kWorkers = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          int id = w * kEach + i;
          Status st;
          if (i % 4 == 0) {
            st = db.Transaction(ctx, [&](Tx& tx) -> Status {
              VT_CHECK(tx.Query(ctx, "SELECT COUNT(*) FROM hits"));
              VT_CHECK(tx.Exec(ctx, "INSERT INTO hits (id, worker) VALUES (?, ?)", {id, w}));
              return {};
            });
          } else {
            auto r = db.Exec(ctx, "INSERT INTO hits (id, worker) VALUES (?, ?)", {id, w});
            if (!r) st = Fail(r.error());
            auto q = db.Query(ctx, "SELECT COUNT(*) FROM hits WHERE worker = ?", {w});
            if (!q) st = Fail(q.error());
          }
          if (!st) {
            ++failures;
            std::lock_guard lock(mu);
            if (first_error.empty()) first_error = st.error()->Error();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(CountRows("hits"), kWorkers * kEach);
}

TEST_P(DbTest, CachedStatementsSurviveSchemaChanges) {
  CreateItems();
  Exec("INSERT INTO items (id, name) VALUES (1, 'a')");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db.Query(ctx, "SELECT * FROM items"));
  Exec("ALTER TABLE items ADD COLUMN extra bigint");
  auto rows = db.Query(ctx, "SELECT * FROM items");
  ASSERT_TRUE(rows) << rows.error()->Error();
  EXPECT_EQ(rows->Columns().size(), 3u);
}

// A statement run again after its table changed reports the new columns,
// their origins and their typed values, not those of its first run.
TEST_P(DbTest, CachedStatementsReportTheColumnsOfTheirTableAsItIsNow) {
  if (dialect() == Dialect::MySQL) GTEST_SKIP() << "a MySQL statement keeps the columns it was prepared with";
  Exec("CREATE TABLE events (id bigint PRIMARY KEY, name varchar(100))");
  Exec("INSERT INTO events (id, name) VALUES (1, '2024-05-01 08:30:00')");
  const std::string sql = "SELECT * FROM events WHERE id = ?";
  for (int i = 0; i < 3; ++i) {
    auto rows = db.Query(ctx, sql, {1});
    ASSERT_TRUE(rows) << rows.error()->Error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name"}));
    EXPECT_TRUE(std::holds_alternative<std::string>((*rows)[0][1]));
  }
  Exec("DROP TABLE events");
  Exec("CREATE TABLE events (id bigint PRIMARY KEY, at timestamp NULL)");
  Exec("INSERT INTO events (id, at) VALUES (?, ?)", {1, Micros(1714552200000000)});
  for (int i = 0; i < 2; ++i) {
    auto rows = db.Query(ctx, sql, {1});
    ASSERT_TRUE(rows) << rows.error()->Error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "at"}));
    EXPECT_EQ(rows->ColumnOrigins(), (std::vector<ColumnOrigin>{{"events", "id"}, {"events", "at"}}));
    EXPECT_TRUE(std::holds_alternative<Time>((*rows)[0][1])) << (*rows)[0].Text(1);
  }
}

TEST_P(DbTest, WaitForBusyPoolEndsWithTheContext) {
  auto small = Database::Open(test_db().url(), {.max_connections = 1, .busy_timeout = 100ms});
  ASSERT_TRUE(small) << small.error()->Error();
  CreateItems();
  auto tx = small->Begin(ctx);  // holds the only (writing) connection
  ASSERT_TRUE(tx) << tx.error()->Error();
  auto r = small->Exec(ctx.WithTimeout(150ms), "INSERT INTO items (id, name) VALUES (1, 'a')");
  ASSERT_FALSE(r);
  if (dialect() == Dialect::SQLite) {
    // The writer is waited for as long as the busy timeout.
    auto de = As<DatabaseError>(r.error());
    ASSERT_NE(de, nullptr) << r.error()->Error();
    EXPECT_EQ(de->message, "database is locked");
  } else {
    EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded())) << r.error()->Error();
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(small->Exec(ctx, "INSERT INTO items (id, name) VALUES (1, 'a')"));
}

TEST_P(DbTest, EachTestDatabaseIsSeparate) {
  CreateItems();
  VT_TEST_DB(other, dialect());
  EXPECT_NE(other.url(), test_db().url());
  EXPECT_FALSE(other.db().Query(ctx, "SELECT id FROM items"));
  ASSERT_TRUE(other.db().Exec(ctx, "CREATE TABLE items (id bigint PRIMARY KEY)"));
}

TEST_P(DbTest, RowsReportColumnTypes) {
  Exec("CREATE TABLE typed (id bigint PRIMARY KEY, r real, d date)");
  auto rows = db.Query(ctx, "SELECT id, r, d, 1 + 1 AS x FROM typed");
  ASSERT_TRUE(rows) << rows.error()->Error();
  std::vector<std::string> want;
  switch (dialect()) {
    case Dialect::SQLite:
      want = {"bigint", "REAL", "date", ""};  // as SQLite keeps them
      break;
    case Dialect::Postgres:
      want = {"20", "700", "1082", "23"};  // type OIDs
      break;
    case Dialect::MySQL:
      want = {"8", "5", "10", "3"};  // enum_field_types: real is DOUBLE here
      break;
  }
  EXPECT_EQ(rows->ColumnTypes(), want);
}

// Keeps what a scan hands on, copied out of the driver's buffers.
struct RecordingSink final : RowSink {
  int column_calls = 0;
  std::vector<std::string> names, types;
  std::vector<std::vector<std::pair<FieldView::Kind, std::string>>> rows;  // kind, text or number
  void Columns(std::vector<std::string> n, std::vector<std::string> t) override {
    ++column_calls;
    names = std::move(n);
    types = std::move(t);
    rows.clear();
  }
  std::vector<ColumnOrigin> origins;
  void Origins(std::vector<ColumnOrigin> o) override { origins = std::move(o); }
  void Row(std::span<const FieldView> fields) override {
    auto& row = rows.emplace_back();
    for (const FieldView& f : fields) {
      std::string v = f.kind == FieldView::Kind::Integer ? std::to_string(f.integer)
                      : f.kind == FieldView::Kind::Real  ? std::to_string(f.real)
                                                         : std::string(f.text);
      row.emplace_back(f.kind, std::move(v));
    }
  }
};

TEST_P(DbTest, ColumnsReportTheirOrigin) {
  Exec("CREATE TABLE people (id bigint PRIMARY KEY, email varchar(100), phone varchar(20))");
  Exec("INSERT INTO people (id, email, phone) VALUES (?, ?, ?)", {1, "a@b.cn", "138"});
  const std::vector<ColumnOrigin> aliased = {{"people", "email"}, {"people", "phone"}, {}, {}};
  const std::vector<ColumnOrigin> star = {{"people", "id"}, {"people", "email"}, {"people", "phone"}};
  struct Case {
    std::string sql;
    Args args;
    std::vector<ColumnOrigin> want;
  } cases[] = {
      {"SELECT p.email AS contact, phone, id + 1 AS n, 'x' AS k FROM people p WHERE id > ?", {0}, aliased},
      {"SELECT p.email AS contact, phone, id + 1 AS n, 'x' AS k FROM people p", {}, aliased},
      {"SELECT * FROM people WHERE id < ?", {0}, star},  // no row
  };
  for (const auto& tc : cases) {
    auto rows = db.Query(ctx, tc.sql, tc.args);
    ASSERT_TRUE(rows) << rows.error()->Error();
    EXPECT_EQ(rows->ColumnOrigins(), tc.want) << tc.sql;
    RecordingSink sink;
    ASSERT_TRUE(db.Scan(ctx, tc.sql, tc.args, sink, tc.args.empty())) << tc.sql;
    EXPECT_EQ(sink.origins, tc.want) << tc.sql;
  }
  // In a transaction too, which stays usable.
  ASSERT_TRUE(db.Transaction(ctx, [&](Tx& tx) -> Status {
    VT_TRY(auto rows, tx.Query(ctx, "SELECT email AS e FROM people"));
    EXPECT_EQ(rows.ColumnOrigins(), (std::vector<ColumnOrigin>{{"people", "email"}}));
    VT_TRY(auto n, tx.Exec(ctx, "UPDATE people SET phone = ? WHERE id = ?", {"139", 1}));
    EXPECT_EQ(n.rows_affected, 1);
    return {};
  }));
}

TEST_P(DbTest, ScanHandsOnEachRowAsTheDriverHoldsIt) {
  const std::string blob = dialect() == Dialect::Postgres ? "bytea" : "blob";
  Exec("CREATE TABLE s (id bigint PRIMARY KEY, r real, t varchar(2000), b " + blob + ", u varchar(2000))");
  // Texts longer than a MySQL field buffer in two columns of one row.
  const std::string long_a(700, 'a'), long_b(1500, 'b');
  Exec("INSERT INTO s (id, r, t, b, u) VALUES (?, ?, ?, ?, ?)", {1, 0.5, "x", Bytes{0, 255}, std::string("y")});
  Exec("INSERT INTO s (id, r, t, b, u) VALUES (?, ?, ?, ?, ?)", {2, Arg(), long_a, Arg(), long_b});
  const std::string sql = "SELECT id, r, t, b, u FROM s WHERE id > ? ORDER BY id";
  RecordingSink sink;
  ASSERT_TRUE(db.Scan(ctx, sql, {0}, sink));
  auto rows = db.Query(ctx, sql, {0});
  ASSERT_TRUE(rows) << rows.error()->Error();
  EXPECT_EQ(sink.column_calls, 1);
  EXPECT_EQ(sink.names, rows->Columns());
  EXPECT_EQ(sink.types, rows->ColumnTypes());
  using K = FieldView::Kind;
  const bool sqlite = dialect() == Dialect::SQLite;
  const K number = sqlite ? K::Integer : K::Text, real = sqlite ? K::Real : K::Text;
  using F = std::pair<K, std::string>;
  std::vector<std::vector<F>> want = {
      {F{number, "1"}, F{real, sqlite ? std::to_string(0.5) : "0.5"}, F{K::Text, "x"},
       F{K::Bytes, std::string("\0\xff", 2)}, F{K::Text, "y"}},
      {F{number, "2"}, F{K::Null, ""}, F{K::Text, long_a}, F{K::Null, ""}, F{K::Text, long_b}},
  };
  EXPECT_EQ(sink.rows, want);

  // Without values a `?` is sent as it stands; a statement without a
  // result names no columns; a failure is the database's.
  RecordingSink none;
  ASSERT_TRUE(db.Scan(ctx, "SELECT id FROM s WHERE id > 5", {}, none, true));
  EXPECT_EQ(none.column_calls, 1);
  EXPECT_TRUE(none.rows.empty());
  RecordingSink write;
  ASSERT_TRUE(db.Scan(ctx, "UPDATE s SET t = ? WHERE id = ?", {"z", 1}, write));
  EXPECT_EQ(write.column_calls, 0);
  RecordingSink bad;
  auto failed = db.Scan(ctx, "SELECT nope FROM s", {}, bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(bad.rows.empty());
}

TEST(OpenTest, PostgresSessionTimeZone) {
  VT_TEST_DB(tdb, Dialect::Postgres);
  auto ctx = ctx::Background();
  auto zoned = Database::Open(tdb.url(), {.time_zone = "Asia/Shanghai"});
  ASSERT_TRUE(zoned);
  auto row = zoned->QueryRow(ctx, "SELECT TIMESTAMPTZ '2024-01-02 02:00:00+00'::text");
  ASSERT_TRUE(row) << row.error()->Error();
  EXPECT_EQ(row->Text(0), "2024-01-02 10:00:00+08");
  EXPECT_FALSE(Database::Open(tdb.url(), {.time_zone = "UTC'; DROP"}));
}

// A TCP relay to a server on 127.0.0.1. After Hold(), what the connections
// made so far send is kept back until a later connection (a cancel request)
// has been answered and closed by the server: that cancel reaches a backend
// that has not seen the statement yet.
class HoldingRelay {
 public:
  explicit HoldingRelay(int upstream_port) : upstream_port_(upstream_port) {
    if (listener_.fd >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~HoldingRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_.fd, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_.fd);
  }
  int port() const { return listener_.port; }
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
    held_conns_ = conns_;
  }

 private:
  void Accept() {
    while (true) {
      int client = ::accept(listener_.fd, nullptr, nullptr);
      if (client < 0) return;
      int server = vantri::testing::ConnectToLoopback(upstream_port_);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      if (server >= 0) fds_.push_back(server);
      if (stopping_ || server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      const int n = conns_++;
      pumps_.emplace_back([this, client, server, n] { Pump(client, server, n, true); });
      pumps_.emplace_back([this, client, server, n] { Pump(server, client, n, false); });
    }
  }
  void Pump(int from, int to, int conn, bool to_server) {
    char buf[16384];
    while (true) {
      ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got <= 0) break;
      if (to_server) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !holding_ || conn >= held_conns_; });
      }
      if (::send(to, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::shutdown(to, SHUT_WR);
    if (!to_server) {
      bool release = false;
      {
        std::lock_guard lock(mu_);
        release = holding_ && conn >= held_conns_;
      }
      if (release) {
        std::this_thread::sleep_for(100ms);  // the backend takes the signal while idle
        std::lock_guard lock(mu_);
        holding_ = false;
      }
      cv_.notify_all();
    }
  }

  int upstream_port_;
  vantri::testing::Listener listener_ = vantri::testing::ListenOnLoopback();
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  int conns_ = 0, held_conns_ = 0;
  bool holding_ = false, stopping_ = false;
};

// A cancel that reaches the server before the statement does is lost there;
// the call sends it again while it waits, and the statement stops.
TEST(OpenTest, PostgresCancelThatCameTooEarlyIsSentAgain) {
  VT_TEST_DB(tdb, Dialect::Postgres);
  auto ctx = ctx::Background();
  // postgres://user:password@127.0.0.1:PORT/db?...
  const std::string& url = tdb.url();
  const size_t at = url.rfind('@'), slash = url.find('/', at), colon = url.rfind(':', slash);
  ASSERT_TRUE(at != std::string::npos && slash != std::string::npos && colon > at) << "unexpected test URL";
  ASSERT_EQ(url.substr(at + 1, colon - at - 1), "127.0.0.1");
  HoldingRelay relay(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  ASSERT_NE(relay.port(), 0);
  auto db = vantri::testing::Must(
      Database::Open(url.substr(0, colon + 1) + std::to_string(relay.port()) + url.substr(slash), {.max_connections = 1}));
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE slow (id bigint PRIMARY KEY)"));
  const char* insert = "INSERT INTO slow (id) SELECT ? FROM pg_sleep(?)";
  ASSERT_TRUE(db.Exec(ctx, insert, {1, 0.0}));  // prepared on the connection now
  relay.Hold();
  auto r = db.Exec(ctx.WithTimeout(300ms), insert, {2, 5.0});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded())) << r.error()->Error();
  // Stopped on the server: nothing written.
  auto row = tdb.db().QueryRow(ctx, "SELECT COUNT(*) FROM slow WHERE id = 2");
  ASSERT_TRUE(row) << row.error()->Error();
  EXPECT_EQ(vantri::testing::Must(ToInt((*row)[0])), 0);
}

TEST_P(DbTest, QueryAsWrittenKeepsQuestionMarks) {
  auto rows = db.QueryAsWritten(ctx, "SELECT '?' AS q");
  ASSERT_TRUE(rows) << rows.error()->Error();
  EXPECT_EQ((*rows)[0].Text(0), "?");
  if (dialect() == Dialect::Postgres) {
    auto has = db.QueryAsWritten(ctx, "SELECT '{\"a\": 1}'::jsonb ? 'a'");
    ASSERT_TRUE(has) << has.error()->Error();
    EXPECT_EQ((*has)[0][0], Value(true));
    EXPECT_FALSE(db.Query(ctx, "SELECT '{\"a\": 1}'::jsonb ? 'a'"));  // a placeholder without value
  }
  auto two = db.QueryAsWritten(ctx, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrMultipleStatements()));
}

TEST(OpenTest, MySQLChangedRows) {
  VT_TEST_DB(tdb, Dialect::MySQL);
  auto ctx = ctx::Background();
  ASSERT_TRUE(tdb.db().Exec(ctx, "CREATE TABLE c (id bigint PRIMARY KEY, v int)"));
  ASSERT_TRUE(tdb.db().Exec(ctx, "INSERT INTO c (id, v) VALUES (1, 5)"));
  auto changed = Database::Open(tdb.url(), {.mysql_changed_rows = true});
  ASSERT_TRUE(changed);
  auto matched = tdb.db().Exec(ctx, "UPDATE c SET v = 5 WHERE id = 1");
  ASSERT_TRUE(matched) << matched.error()->Error();
  EXPECT_EQ(matched->rows_affected, 1);
  auto same = changed->Exec(ctx, "UPDATE c SET v = 5 WHERE id = 1");
  ASSERT_TRUE(same) << same.error()->Error();
  EXPECT_EQ(same->rows_affected, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DbTest, ::testing::ValuesIn(vantri::testing::AllDialects()),
                         vantri::testing::DialectParamName);

TEST(OpenTest, RefusesUnknownURLs) {
  EXPECT_FALSE(Database::Open(""));
  auto r = Database::Open("oracle://x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "db: unsupported database URL scheme \"oracle\"");
  Database none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(Is(::vantri::testing::MustFail(none.Exec(ctx::Background(), "SELECT 1")), ErrNotOpen()));
}

TEST(OpenTest, SQLiteFileGetsItsFolderAndWAL) {
  auto dir = std::filesystem::temp_directory_path() / ("vantri-open-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto db = Database::Open((dir / "data" / "app.db").string() +
                             "?_pragma=busy_timeout(4000)&_pragma=journal_mode(WAL)");
    ASSERT_TRUE(db) << db.error()->Error();
    EXPECT_EQ(db->GetDialect(), Dialect::SQLite);
    auto bg = ctx::Background();
    auto mode = db->QueryRow(bg, "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->Text(0), "wal");
    auto fk = db->QueryRow(bg, "PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    EXPECT_EQ(fk->Text(0), "1");
    auto timeout = db->QueryRow(bg, "PRAGMA busy_timeout");
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->Text(0), "4000");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "app.db"));
  std::filesystem::remove_all(dir);
}

// The database holds password hashes and key digests: a new file and the
// journal files beside it are the owner's only, whatever the umask; a file
// that exists keeps the mode it has.
TEST(OpenTest, NewSQLiteFileIsReadableByItsOwnerOnly) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("vantri-mode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  mode_t old_mask = ::umask(022);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  auto bg = ctx::Background();
  struct Case {
    std::string name;
    int existing;  // the mode of a file made beforehand; 0: none
    int want;
  };
  for (const Case& c : {Case{"new.db", 0, 0600}, Case{"shared.db", 0644, 0644}}) {
    fs::path file = dir / c.name;
    if (c.existing) {
      { std::ofstream touch(file); }
      fs::permissions(file, static_cast<fs::perms>(c.existing));
    }
    auto db = Database::Open(file.string());
    ASSERT_TRUE(db) << db.error()->Error();
    ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x integer)"));
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode(file.string() + suffix), c.want) << c.name << suffix;
  }
  ::umask(old_mask);
  fs::remove_all(dir);
}

TEST(OpenTest, InMemoryIsOneSharedDatabase) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db) << db.error()->Error();
  auto bg = ctx::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (x integer)"));
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO t VALUES (1)"));
  auto row = db->QueryRow(bg, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(row) << row.error()->Error();
  EXPECT_EQ(vantri::testing::Must(ToInt((*row)[0])), 1);
  auto timeout = db->QueryRow(bg, "PRAGMA busy_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->Text(0), "5000");
}

// fts3_tokenizer hands out (and with two arguments takes) pointers into the
// library, and load_extension loads code: every connection refuses both,
// in plain statements, in scripts and through the authorizer path.
TEST(OpenTest, SQLiteRefusesPointerAndExtensionFunctions) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db) << db.error()->Error();
  auto bg = ctx::Background();
  for (std::string_view sql : {"SELECT hex(fts3_tokenizer('simple'))", "SELECT FTS3_Tokenizer('porter')",
                               "SELECT fts3_tokenizer('x', X'0000000000000000')",
                               "SELECT load_extension('/usr/lib/x86_64-linux-gnu/libm.so.6')",
                               "SELECT Load_Extension('libm')"}) {
    auto row = db->QueryRow(bg, sql);
    ASSERT_FALSE(row) << sql << " answered " << row->Text(0);
    EXPECT_NE(row.error()->Error().find("not authorized"), std::string::npos) << row.error()->Error();
    auto plain = db->Exec(bg, "CREATE TABLE IF NOT EXISTS t AS " + std::string(sql));
    EXPECT_FALSE(plain) << sql;
    auto allow_all = [](void*, int, const char*, const char*, const char*, const char*) { return 0; };
    EXPECT_FALSE(db->PrepareAuthorized(bg, sql, allow_all, nullptr)) << sql;
  }
  // Other functions still work, and so does the authorizer of a caller.
  auto row = db->QueryRow(bg, "SELECT lower('A')");
  ASSERT_TRUE(row) << row.error()->Error();
  EXPECT_EQ(row->Text(0), "a");
  auto allow_all = [](void*, int, const char*, const char*, const char*, const char*) { return 0; };
  EXPECT_TRUE(db->PrepareAuthorized(bg, "SELECT lower('A')", allow_all, nullptr));
}

// A text the platform has run before (its reading and its prepared
// statement kept) meets the refusals and the caller's authorizer as a new
// one does.
TEST(OpenTest, SQLiteChecksRepeatedTextAsNew) {
  auto t = testing::Must(vantri::testing::TempSQLite());
  const Database& db = t.db();
  auto bg = ctx::Background();
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(db.Exec(bg, "INSERT INTO items (id, name) VALUES (1, 'a')"));
  const char* refused = "SELECT load_extension('libm')";
  const char* allowed = "SELECT name FROM items WHERE id = 1";
  struct Seen {
    int reads = 0;
    bool deny = false;
  };
  auto count_reads = [](void* p, int action, const char*, const char*, const char*, const char*) {
    auto* seen = static_cast<Seen*>(p);
    if (action != SQLITE_READ) return SQLITE_OK;
    ++seen->reads;
    return seen->deny ? SQLITE_DENY : SQLITE_OK;
  };
  for (int round = 0; round < 3; ++round) {
    auto row = db.QueryRow(bg, refused);
    ASSERT_FALSE(row) << "round " << round;
    EXPECT_NE(row.error()->Error().find("not authorized"), std::string::npos) << row.error()->Error();
    auto in_tx = db.Transaction(bg, [&](Tx& tx) -> Status {
      VT_CHECK(tx.Query(bg, refused));
      return {};
    });
    EXPECT_FALSE(in_tx);
    EXPECT_FALSE(db.PrepareAuthorized(bg, refused, nullptr, nullptr));
    ASSERT_TRUE(db.QueryRow(bg, allowed));
    Seen seen;
    EXPECT_TRUE(db.PrepareAuthorized(bg, allowed, count_reads, &seen));
    EXPECT_GT(seen.reads, 0) << "round " << round;
    seen = {0, true};
    EXPECT_FALSE(db.PrepareAuthorized(bg, allowed, count_reads, &seen)) << "round " << round;
    EXPECT_GT(seen.reads, 0);
  }
}

// The connections a SQLite file keeps for read-only runs stay read-only:
// no statement run there writes or turns query_only off for a later run,
// and the writer still writes.
TEST(OpenTest, SQLiteReadOnlyRunsCannotMakeTheirConnectionWrite) {
  auto t = testing::Must(vantri::testing::TempSQLite());
  const Database& db = t.db();
  auto bg = ctx::Background();
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec(bg, "INSERT INTO p (id) VALUES (1), (2)"));
  struct Count final : RowSink {
    int rows = 0;
    void Columns(std::vector<std::string>, std::vector<std::string>) override {}
    void Row(std::span<const FieldView>) override { ++rows; }
  };
  for (const char* sql : {"PRAGMA query_only = OFF", "PRAGMA main.query_only = 0", "DELETE FROM p",
                          "INSERT INTO p (id) VALUES (3)", "CREATE TABLE q (a)"}) {
    for (int round = 0; round < 3; ++round) {
      Count sink;
      EXPECT_FALSE(db.ScanReadOnly(bg, sql, sink)) << sql;
      Count none;
      EXPECT_FALSE(db.ScanReadOnly(bg, "DELETE FROM p RETURNING id", none)) << "after " << sql;
      Count rows;
      ASSERT_TRUE(db.ScanReadOnly(bg, "SELECT id FROM p", rows));
      EXPECT_EQ(rows.rows, 2) << "after " << sql;
    }
  }
  ASSERT_TRUE(db.Exec(bg, "INSERT INTO p (id) VALUES (3)"));
  auto n = db.QueryRow(bg, "SELECT COUNT(*) FROM p");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(0), "3");
}

// The statements that open and end a transaction are kept prepared on
// SQLite: one that fails (a deferred key checked at COMMIT) fails each time
// with the engine's error, and the connection's next transaction runs.
TEST(OpenTest, SQLiteFailedCommitLeavesTheNextTransactionRunning) {
  auto t = testing::Must(vantri::testing::TempSQLite());
  const Database& db = t.db();
  auto bg = ctx::Background();
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec(bg, "CREATE TABLE c (pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)"));
  for (int round = 0; round < 3; ++round) {
    auto bad = db.Transaction(bg, [&](Tx& tx) -> Status {
      VT_CHECK(tx.Exec(bg, "INSERT INTO c (pid) VALUES (?)", {100 + round}));
      return {};
    });
    ASSERT_FALSE(bad) << "round " << round;
    auto* dbe = dynamic_cast<const DatabaseError*>(bad.error().get());
    ASSERT_NE(dbe, nullptr) << bad.error()->Error();
    EXPECT_EQ(dbe->code, "787");
    EXPECT_EQ(dbe->message, "FOREIGN KEY constraint failed");
    auto good = db.Transaction(bg, [&](Tx& tx) -> Status {
      VT_CHECK(tx.Exec(bg, "INSERT INTO p (id) VALUES (?)", {round}));
      VT_CHECK(tx.Exec(bg, "INSERT INTO c (pid) VALUES (?)", {round}));
      return {};
    });
    ASSERT_TRUE(good) << good.error()->Error();
  }
  auto n = db.QueryRow(bg, "SELECT (SELECT COUNT(*) FROM p), (SELECT COUNT(*) FROM c)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(0), "3");
  EXPECT_EQ(n->Text(1), "3");
  // A read-only scan, run again and again, still refuses a write.
  struct Count final : RowSink {
    int rows = 0;
    void Columns(std::vector<std::string>, std::vector<std::string>) override {}
    void Row(std::span<const FieldView>) override { ++rows; }
  };
  for (int round = 0; round < 3; ++round) {
    Count sink;
    ASSERT_TRUE(db.ScanReadOnly(bg, "SELECT id FROM p", sink));
    EXPECT_EQ(sink.rows, 3);
    Count none;
    EXPECT_FALSE(db.ScanReadOnly(bg, "DELETE FROM p RETURNING id", none));
  }
  n = db.QueryRow(bg, "SELECT COUNT(*) FROM p");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Text(0), "3");
}

// A database file made elsewhere (a data source a user names) may hold the
// call in its schema: a CHECK, a view, a trigger, a default. Using it
// through the platform never runs it.
TEST(OpenTest, SQLiteRefusesPointerFunctionsInAFilesSchema) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantri-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "made-elsewhere.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE c(a, b CHECK (length(fts3_tokenizer('simple')) = 8));"
                           "CREATE TABLE d(a, b DEFAULT (hex(fts3_tokenizer('simple'))));"
                           "CREATE VIEW v AS SELECT hex(\"fts3_tokenizer\"('simple')) AS p;"
                           "CREATE TABLE seen(p); CREATE TABLE u(a);"
                           "CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO seen VALUES (hex(fts3_tokenizer('simple'))); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto db = Database::Open(file);
  ASSERT_TRUE(db) << db.error()->Error();
  auto bg = ctx::Background();
  for (std::string_view sql : {"INSERT INTO c VALUES (1, 2)", "INSERT INTO d(a) VALUES (1)", "INSERT INTO u VALUES (1)"})
    EXPECT_FALSE(db->Exec(bg, sql)) << sql;
  auto view = db->QueryRow(bg, "SELECT p FROM v");
  EXPECT_FALSE(view) << view->Text(0);
  auto seen = db->QueryRow(bg, "SELECT count(*) FROM seen");
  ASSERT_TRUE(seen) << seen.error()->Error();
  EXPECT_EQ(seen->Text(0), "0");
  std::filesystem::remove_all(dir);
}

// The connection that runs schema statements as written is hardened like
// every other: the pointer function is refused there too, and a refused
// statement leaves nothing behind.
TEST(OpenTest, SQLiteSchemaStatementsRunOnAHardenedConnection) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantri-schema-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "schema.db").string();
  auto db = Database::Open(file);
  ASSERT_TRUE(db) << db.error()->Error();
  auto bg = ctx::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE u(a)"));
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE seen(p)"));
  for (const std::vector<std::string>& statements : std::vector<std::vector<std::string>>{
           {"CREATE TABLE leak AS SELECT hex(fts3_tokenizer('simple')) AS p"},
           {"CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO seen VALUES (hex(fts3_tokenizer('simple'))); END",
            "INSERT INTO u VALUES (1)"},
           {"SELECT load_extension('/usr/lib/x86_64-linux-gnu/libm.so.6')"}}) {
    auto st = ExecSQLiteSchema(bg, *db, statements);
    ASSERT_FALSE(st) << statements[0];
    EXPECT_NE(st.error()->Error().find("not authorized"), std::string::npos) << st.error()->Error();
  }
  auto left = db->QueryRow(bg, "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('leak', 'tr')) || ':' || "
                               "(SELECT count(*) FROM seen) || ':' || (SELECT count(*) FROM u)");
  ASSERT_TRUE(left) << left.error()->Error();
  EXPECT_EQ(left->Text(0), "0:0:0");
  // Statements with statements of their own still run.
  ASSERT_TRUE(ExecSQLiteSchema(
      bg, *db, {"CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO seen VALUES (new.a * 2); END"}));
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO u VALUES (21)"));
  auto seen = db->QueryRow(bg, "SELECT p FROM seen");
  ASSERT_TRUE(seen) << seen.error()->Error();
  EXPECT_EQ(seen->Text(0), "42");
  std::filesystem::remove_all(dir);
}

TEST(OpenTest, IdentityIsSharedByCopiesAndNeverReused) {
  EXPECT_EQ(Database().Identity(), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    // Each pool is gone before the next opens: its memory may be reused, its number is not.
    auto db = Database::Open(":memory:");
    ASSERT_TRUE(db) << db.error()->Error();
    const Database copy = *db;
    EXPECT_NE(db->Identity(), 0u);
    EXPECT_EQ(copy.Identity(), db->Identity());
    EXPECT_TRUE(seen.insert(db->Identity()).second);
  }
}

}  // namespace
}  // namespace vantri::db
