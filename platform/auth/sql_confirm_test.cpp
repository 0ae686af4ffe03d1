/*
 * Checks that the strict reading and each database's own reading agree on ordinary statements and
 * part ways on views, unknown tables and unsupported forms. PostgreSQL's parser and SQLite's
 * authorizer are tested in process, while the MySQL plan and the plain table check run through the
 * dialect fixtures. The cache tests at the end use a hand-moved clock for lifetimes, and counters
 * in the callbacks to tell a kept pass from a new confirmation.
 */
#include "platform/auth/sql_confirm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/testdb.h"

namespace vantri::auth {
namespace {

// A pass becomes "", so a failed EXPECT_EQ prints the refusal itself.
std::string Confirmed(const Status& st) { return st ? "" : ErrorText(st.error()); }

TEST(Confirm, PostgresParseAgreesWithTheStrictReading) {
  // Between them the statements cover aliases in a join, CASE, a cast, LIKE and FETCH FIRST.
  // PostgreSQL parses coalesce into a node of its own and not into a function call, so it must not
  // be missed on either side.
  for (const char* sql : {"SELECT s.id, COUNT(*) AS n FROM secret s JOIN other o ON o.sid = s.id GROUP BY s.id",
                          "SELECT CASE WHEN a IN (1, 2) THEN coalesce(b, c) END, d::text FROM t WHERE e LIKE 'x%'",
                          "SELECT id FROM t ORDER BY id FETCH FIRST 2 ROWS ONLY"}) {
    auto strict = readStrictSQL(sql, db::Dialect::Postgres);
    ASSERT_TRUE(strict) << sql << ": " << ErrorText(strict.error());
    auto pg = postgresReading(sql);
    ASSERT_TRUE(pg) << sql << ": " << ErrorText(pg.error());
    EXPECT_EQ(Confirmed(confirmReading(*strict, *pg)), "") << sql;
  }
}

// A bound "?" is a value wherever a literal may stand, on every dialect;
// on MySQL a double-quoted text right after AS is the alias.
TEST(Confirm, PlaceholdersAreValues) {
  using db::Dialect;
  const Dialect all[] = {Dialect::SQLite, Dialect::Postgres, Dialect::MySQL};
  struct Case {
    const char* sql;
    const char* refused;  // the reason on every dialect, "" when read
  } cases[] = {
      {"SELECT t0.a AS x FROM t AS t0 WHERE t0.b = ? AND (t0.c IN (?, ?) OR t0.d LIKE ?) ORDER BY t0.a LIMIT ? OFFSET ?", ""},
      {"SELECT ?, COALESCE(a, ?) FROM t WHERE a BETWEEN ? AND ? AND ? = b", ""},
      {"SELECT a FROM t WHERE b = '?'", ""},
      {"SELECT a FROM t WHERE b ? c", "it is outside the supported SELECT forms (at \"?\")"},
      {"SELECT a FROM t WHERE b IN ?", "it is outside the supported SELECT forms (at \"?\")"},
      {"SELECT a ? FROM t", "it is outside the supported SELECT forms (at \"?\")"},
      {"SELECT a FROM t ORDER BY ? ?", "it is outside the supported SELECT forms (at \"?\")"},
  };
  // The refusal must read the same on all three dialects, so a difference in how one of them lexes
  // "?" shows up.
  for (Dialect d : all) {
    for (const auto& c : cases) {
      auto r = readStrictSQL(c.sql, d);
      EXPECT_EQ(r ? "" : ErrorText(r.error()), c.refused) << c.sql << " on " << db::DialectName(d);
    }
  }
  auto r = readStrictSQL("SELECT a FROM t WHERE b = ? AND c = '?'", Dialect::SQLite);
  ASSERT_TRUE(r);
  // The quoted '?' is text and takes no number, so the placeholder of LIMIT becomes $2 and not $3.
  auto tokens = lexStrictSQL("SELECT a FROM t WHERE b = ? AND c = '?' LIMIT ?", Dialect::Postgres);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(replacePlaceholders("SELECT a FROM t WHERE b = ? AND c = '?' LIMIT ?", *tokens,
                                [](size_t n) { return "$" + std::to_string(n); }),
            "SELECT a FROM t WHERE b = $1 AND c = '?' LIMIT $2");

  const char* alias = "SELECT t0.a AS \"customer.name\" FROM t AS t0";
  for (Dialect d : all) EXPECT_TRUE(readStrictSQL(alias, d)) << db::DialectName(d);
  // MySQL by default reads double quotes as a string, where the other dialects read a name. So
  // they are refused as a column, as a value, after an alias that is already complete, and around
  // a text with a backslash.
  for (const char* sql : {"SELECT \"a\" FROM t", "SELECT a FROM t WHERE b = \"x\"", "SELECT a AS \"x\" \"y\" FROM t",
                          "SELECT a AS \"x\\\" FROM t"}) {
    auto m = readStrictSQL(sql, Dialect::MySQL);
    EXPECT_FALSE(m) << sql;
  }
}

TEST(Confirm, PostgresReadsPlaceholdersAsParameters) {
  const char* sql = "SELECT t0.a AS \"x.y\", COUNT(*) FROM t AS t0 LEFT JOIN u AS t1 ON t0.uid = t1.id "
                    "WHERE t0.b = ? AND t1.c IN (?, ?) GROUP BY t0.a ORDER BY t0.a DESC LIMIT ? OFFSET ?";
  auto strict = readStrictSQL(sql, db::Dialect::Postgres);
  ASSERT_TRUE(strict) << ErrorText(strict.error());
  auto pg = postgresReading(sql);
  ASSERT_TRUE(pg) << ErrorText(pg.error());
  // Tables are reported by their real names, while the columns keep the qualifiers t0 and t1 as
  // written; confirmReading compares each with its counterpart in the strict reading.
  EXPECT_EQ(pg->tables, (std::set<std::string>{"t", "u"}));
  EXPECT_EQ(Confirmed(confirmReading(*strict, *pg)), "");
  // A column the strict reading does not have is still found.
  auto other = postgresReading("SELECT a FROM t WHERE b = ? AND ssn = ?");
  ASSERT_TRUE(other);
  auto narrow = readStrictSQL("SELECT a FROM t WHERE b = ?", db::Dialect::Postgres);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(Confirmed(confirmReading(*narrow, *other)), "the database reads the statement otherwise: it reads the column ssn");
}

TEST(Confirm, DisagreementsRefuse) {
  auto strict = readStrictSQL("SELECT a FROM t", db::Dialect::Postgres);
  ASSERT_TRUE(strict);
  // The readings are built by hand with both flags left false, so they are compared under
  // PostgreSQL's rules. Each case differs from the strict reading in one point, as the first
  // disagreement is the one reported.
  struct Case {
    sqlObjects seen;
    const char* want;
  } cases[] = {
      {{.tables = {"t", "secret"}, .columns = {{"", "a"}}, .functions = {}}, "the database reads the statement otherwise: it reads the table secret"},
      {{.tables = {}, .columns = {{"", "a"}}, .functions = {}}, "the database reads the statement otherwise: it does not read the table t"},
      {{.tables = {"t"}, .columns = {{"", "a"}, {"s", "ssn"}}, .functions = {}}, "the database reads the statement otherwise: it reads the column s.ssn"},
      {{.tables = {"t"}, .columns = {{"", "a"}}, .functions = {"pg_sleep"}}, "the database reads the statement otherwise: it calls pg_sleep"},
  };
  for (const auto& c : cases) EXPECT_EQ(Confirmed(confirmReading(*strict, c.seen)), c.want);
  // node types outside the supported forms
  for (const char* sql : {"SELECT ARRAY[(SELECT 1)]", "SELECT a FROM t UNION SELECT b FROM u", "SELECT a[1] FROM t",
                          "SELECT a FROM t FOR UPDATE", "SELECT i FROM t AS s(i)"}) {
    // They stop at different places in the walker: the array and the subscript are node types not
    // on the list, UNION and FOR UPDATE are refused fields of the SELECT, and `s(i)` is refused
    // for its column aliases.
    EXPECT_FALSE(postgresReading(sql)) << sql;
  }
}

TEST(Confirm, SQLiteAuthorizerSeesThroughViews) {
  sqlite3* db = nullptr;
  // An in-memory database lasts as long as its handle, so all the checks share this one.
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* stmt : {"CREATE TABLE secret (id INTEGER, ssn TEXT)", "CREATE VIEW harmless AS SELECT ssn AS id FROM secret"}) {
    ASSERT_EQ(sqlite3_exec(db, stmt, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM secret WHERE id > 1")), "");
  // No column is read here, so the table may be missing from SQLite's account; confirmReading lets
  // that pass for SQLite.
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT COUNT(*) FROM secret")), "");
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id AS \"a.b\" FROM secret WHERE id > ? AND ssn IN (?, ?) LIMIT ?")), "");
  // The text asks for a column called id, but the view fills it from secret.ssn. The authorizer
  // reports the table underneath, which the strict reading does not have.
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM harmless")),
            "the database reads the statement otherwise: it reads the table secret");
  // No action is denied here; the prepare itself fails, so the message is SQLite's own.
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM missing")),
            "the database reads the statement otherwise: an error: no such table: missing");
  sqlite3_close(db);
}

// Runs on the dialects of VT_INSTANTIATE_DIALECTS. The MySQL plan test has a derived fixture so
// that it can be instantiated for that dialect alone.
class ConfirmOnServer : public testing::DialectTest {};

// MariaDB's plan names the tables a statement reads, views seen through.
// The plan is MariaDB's and MySQL's own.
class ConfirmOnMySQL : public ConfirmOnServer {};

TEST_P(ConfirmOnMySQL, MySQLPlanSeesThroughViews) {
  for (const char* stmt : {"CREATE TABLE secret (id INTEGER PRIMARY KEY, ssn TEXT)",
                           "CREATE VIEW harmless AS SELECT ssn AS id FROM secret"}) {
    ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
  }
  // The plan names the table by its alias s, which is the key that confirmReading builds from the
  // strict reading.
  EXPECT_EQ(Confirmed(confirmOnMySQL(ctx, db, "SELECT s.id FROM secret s WHERE s.id > 1")), "");
  EXPECT_EQ(Confirmed(confirmOnMySQL(
                ctx, db, "SELECT s.id AS \"s.id\" FROM secret s WHERE s.id > ? AND s.ssn IN (?, ?) LIMIT ? OFFSET ?")),
            "");
  EXPECT_EQ(Confirmed(confirmOnMySQL(ctx, db, "SELECT id FROM harmless WHERE id = ? LIMIT ?")),
            "the database reads the statement otherwise: it reads the table secret");
  EXPECT_EQ(Confirmed(confirmOnMySQL(ctx, db, "SELECT id FROM harmless")),
            "the database reads the statement otherwise: it reads the table secret");
  // Only the failure is checked, since the wording comes from the server.
  EXPECT_FALSE(confirmOnMySQL(ctx, db, "SELECT id FROM missing"));
}

// Only stored tables of their own pass; every relation that shows rows of
// another (views, inheritance, partitions, merge tables) or is unknown is
// refused.
TEST_P(ConfirmOnServer, OnlyPlainTablesOfTheSource) {
  using db::Dialect;
  std::vector<const char*> setup = {"CREATE TABLE plain (id INTEGER PRIMARY KEY)",
                                    "CREATE VIEW shown AS SELECT id FROM plain"};
  std::vector<std::pair<const char*, bool>> cases = {{"plain", true}, {"shown", false}, {"missing", false}};
  if (dialect() == Dialect::Postgres) {
    // A parent is refused as well as its child, because reading the parent also returns the
    // child's rows; the same holds for a partitioned table and its partition.
    setup.insert(setup.end(), {"CREATE TABLE parent (id INTEGER)", "CREATE TABLE child (x INTEGER) INHERITS (parent)",
                               "CREATE TABLE part (id INTEGER) PARTITION BY RANGE (id)",
                               "CREATE TABLE part1 PARTITION OF part FOR VALUES FROM (0) TO (10)",
                               "CREATE MATERIALIZED VIEW kept AS SELECT id FROM plain"});
    // "elsewhere" is a schema that does not exist, so the lookup finds no relation although a
    // table called plain does exist.
    cases.insert(cases.end(), {{"parent", false}, {"child", false}, {"part", false}, {"part1", false},
                               {"kept", false}, {"public.plain", true}, {"elsewhere.plain", false}});
  }
  if (dialect() == Dialect::MySQL) {
    // `merged` holds no rows of its own and shows those of `piece`, so only `piece` counts as
    // plain.
    setup.insert(setup.end(), {"CREATE TABLE heap (id INTEGER) ENGINE=MEMORY",
                               "CREATE TABLE piece (id INTEGER) ENGINE=MyISAM",
                               "CREATE TABLE merged (id INTEGER) ENGINE=MERGE UNION=(piece)"});
    cases.insert(cases.end(), {{"heap", true}, {"piece", true}, {"merged", false}});
  }
  // The table lives in main, so asking for it in temp finds no row and is refused like an unknown
  // name.
  if (dialect() == Dialect::SQLite) cases.insert(cases.end(), {{"main.plain", true}, {"temp.plain", false}});
  for (const char* stmt : setup) ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
  for (const auto& [name, plain] : cases) {
    const std::string sql = std::string("SELECT id FROM ") + name;
    // The strict reading looks at the text alone, so it succeeds even for a missing table; the
    // refusal must come from confirmPlainTables.
    auto strict = readStrictSQL(sql, dialect());
    ASSERT_TRUE(strict) << sql << ": " << ErrorText(strict.error());
    EXPECT_EQ(Confirmed(confirmPlainTables(ctx, db, *strict)),
              plain ? "" : "it reads " + std::string(name) + ", which is not a plain table of the data source")
        << sql;
  }
}

// The fixtures are instantiated separately: the first for the shared set of dialects, the second
// for MySQL only.
VT_INSTANTIATE_DIALECTS(ConfirmOnServer);
INSTANTIATE_TEST_SUITE_P(MySQL, ConfirmOnMySQL, ::testing::Values(db::Dialect::MySQL),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::auth

namespace vantri::auth {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a test assigns to it. The function it hands out keeps a pointer to
// it, so it must outlive the cache and stay where it is; the tests declare it first.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  confirmationCache::Clock Read() {
    return [this] { return now; };
  }
};

// A pass is kept under its whole key for the lifetime, then confirmed anew;
// a refusal is never kept.
TEST(ConfirmationCache, APassIsKeptPerKeyForItsLifetime) {
  FakeClock clock;
  confirmationCache cache(clock.Read());
  int calls = 0;
  auto pass = [&] {
    ++calls;
    return Status{};
  };
  using Key = confirmationCache::Key;
  const Key key{.source = 7, .dialect = db::Dialect::Postgres, .access = 3, .sql = "SELECT id FROM t"};
  ASSERT_TRUE(cache.Confirm(key, pass));
  // The key is a copy, so the hit shows that keys are compared by content.
  ASSERT_TRUE(cache.Confirm(Key(key), pass));
  EXPECT_EQ(calls, 1);
  struct Other {
    const char* differs;
    Key key;
  } others[] = {
      {"source", {.source = 8, .dialect = db::Dialect::Postgres, .access = 3, .sql = "SELECT id FROM t"}},
      {"dialect", {.source = 7, .dialect = db::Dialect::MySQL, .access = 3, .sql = "SELECT id FROM t"}},
      {"access state", {.source = 7, .dialect = db::Dialect::Postgres, .access = 4, .sql = "SELECT id FROM t"}},
      {"text", {.source = 7, .dialect = db::Dialect::Postgres, .access = 3, .sql = "SELECT id FROM t "}},
  };
  // Each key differs from the first in one field, the last only by a trailing space, so leaving
  // any field out of the cache key would turn one of these into a hit.
  for (const auto& o : others) {
    const int before = calls;
    ASSERT_TRUE(cache.Confirm(o.key, pass));
    EXPECT_EQ(calls, before + 1) << "another " << o.differs << " is confirmed anew";
  }
  const int before = calls;
  // The pass was made at time 0, so its age is now 60 s less 1 ns. One more nanosecond makes it
  // exactly 60 s, which no longer counts as younger than the lifetime.
  clock.now += confirmationCache::kLifetime - 1ns;
  ASSERT_TRUE(cache.Confirm(key, pass));
  EXPECT_EQ(calls, before) << "still within the lifetime";
  clock.now += 1ns;
  ASSERT_TRUE(cache.Confirm(key, pass));
  EXPECT_EQ(calls, before + 1) << "confirmed anew once the lifetime is over";
  EXPECT_EQ(cache.Confirmations(), static_cast<uint64_t>(calls));

  int refusals = 0;
  const Key refused{.source = 7, .dialect = db::Dialect::SQLite, .access = 3, .sql = "SELECT x FROM v"};
  // The second round must call the callback again, or a refusal would outlast its cause.
  for (int i = 0; i < 2; ++i) {
    Status st = cache.Confirm(refused, [&]() -> Status {
      ++refusals;
      return Fail(NewError("it reads the table secret"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(ErrorText(st.error()), "it reads the table secret");
  }
  EXPECT_EQ(refusals, 2);
}

// A pass is dated from the start of its confirmation: the catalogue it read
// is that old.
TEST(ConfirmationCache, APassIsDatedFromTheStartOfItsConfirmation) {
  FakeClock clock;
  confirmationCache cache(clock.Read());
  const confirmationCache::Key key{.source = 1, .sql = "SELECT 1"};
  ASSERT_TRUE(cache.Confirm(key, [&] {
    // The confirmation begins at 0 s and ends at 10 s.
    clock.now += 10s;
    return Status{};
  }));
  // The clock now stands at 60 s: a full lifetime after the start but only 50 s after the end. One
  // call below therefore shows that the pass is dated from the start.
  clock.now += confirmationCache::kLifetime - 10s;
  int calls = 0;
  ASSERT_TRUE(cache.Confirm(key, [&] {
    ++calls;
    return Status{};
  }));
  EXPECT_EQ(calls, 1);
}

// Bounded by entries and by text bytes; what is used stays, the least
// recently used goes.
TEST(ConfirmationCache, BoundedLeastRecentlyUsedFirst) {
  struct Bound {
    // The first bound is reached by entries: 64 over 16 shards is 4 each, at 37 bytes a key. The
    // second is reached by bytes: 64 KiB over 16 shards is 4096 each, and keys of 2000 + 17 bytes
    // fit only twice.
    size_t entries, bytes, text;
  } bounds[] = {{64, 1 << 20, 20}, {4096, 64 << 10, 2000}};
  for (const auto& b : bounds) {
    confirmationCache cache({}, b.entries, b.bytes);
    auto sql = [&](int i) {
      std::string s = "SELECT " + std::to_string(i) + " ";
      // Padding gives each text the same size, and the shortest size of 20 still leaves the whole
      // number in, so no two texts are equal.
      s.resize(b.text, 'x');
      return s;
    };
    const std::string used = sql(-1);
    int used_calls = 0;
    auto use = [&] {
      ASSERT_TRUE(cache.Confirm({.source = 1, .sql = used}, [&] {
        ++used_calls;
        return Status{};
      }));
    };
    use();
    for (int i = 0; i < 5000; ++i) {
      ASSERT_TRUE(cache.Confirm({.source = 1, .sql = sql(i)}, [] { return Status{}; }));
      // Used again after each insertion, this statement is back at the front of its shard before
      // the next one arrives, so eviction takes the others first.
      use();
    }
    EXPECT_EQ(used_calls, 1) << "the statement used all along stays";
    // These were the first in and were not used since, so with 5000 statements spread over 16
    // small shards they are long evicted and must be confirmed again.
    for (int i : {0, 1, 2}) {
      bool ran = false;
      ASSERT_TRUE(cache.Confirm({.source = 1, .sql = sql(i)}, [&] {
        ran = true;
        return Status{};
      }));
      EXPECT_TRUE(ran) << "statement " << i << " is gone: " << b.entries << " entries, " << b.bytes << " bytes";
    }
    EXPECT_LE(cache.Kept(), b.entries);
    // The 17 bytes are the source, dialect and access state that precede the text in each stored
    // key.
    EXPECT_LE(cache.Kept() * (b.text + 17), b.bytes);
  }
}

// Callers at once: each answer is right and a kept pass serves them all.
TEST(ConfirmationCache, ConcurrentCallers) {
  confirmationCache cache;
  std::atomic<int> refused_passes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 50; ++i) {
          const std::string sql = "SELECT " + std::to_string(i);
          // Every fifth text is refused, 10 of the 50, which leaves the 40 passes counted below.
          const bool refuse = i % 5 == 0;
          Status st = cache.Confirm({.source = 1, .sql = sql}, [&]() -> Status {
            if (refuse) return Fail(NewError("refused"));
            return {};
          });
          // Counts a wrong answer in either direction, a refusal that passed or a pass that was
          // refused. It is an atomic because an assertion on each answer is left until the threads
          // have joined.
          if (static_cast<bool>(st) == refuse) ++refused_passes;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused_passes.load(), 0);
  EXPECT_EQ(cache.Kept(), 40u);
  // Refusals every time; passes at most once per caller.
  EXPECT_GE(cache.Confirmations(), 10u * 8 * 200);
  // The refusals alone make 16,000 calls. Callers that miss the same text together each confirm
  // it, as the lock is not held meanwhile, which allows up to 40 * 8 = 320 more.
  EXPECT_LE(cache.Confirmations(), 10u * 8 * 200 + 40 * 8);
}

}  // namespace
}  // namespace vantri::auth
