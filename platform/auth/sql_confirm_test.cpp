#include "platform/auth/sql_confirm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/testdb.h"

namespace vantri::auth {
namespace {

std::string Confirmed(const Status& st) { return st ? "" : ErrorText(st.error()); }

TEST(Confirm, PostgresParseAgreesWithTheStrictReading) {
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

TEST(Confirm, DisagreementsRefuse) {
  auto strict = readStrictSQL("SELECT a FROM t", db::Dialect::Postgres);
  ASSERT_TRUE(strict);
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
    EXPECT_FALSE(postgresReading(sql)) << sql;
  }
}

TEST(Confirm, SQLiteAuthorizerSeesThroughViews) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* stmt : {"CREATE TABLE secret (id INTEGER, ssn TEXT)", "CREATE VIEW harmless AS SELECT ssn AS id FROM secret"}) {
    ASSERT_EQ(sqlite3_exec(db, stmt, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM secret WHERE id > 1")), "");
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT COUNT(*) FROM secret")), "");
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM harmless")),
            "the database reads the statement otherwise: it reads the table secret");
  EXPECT_EQ(Confirmed(confirmOnSQLite(db, "SELECT id FROM missing")),
            "the database reads the statement otherwise: an error: no such table: missing");
  sqlite3_close(db);
}

class ConfirmOnServer : public testing::DialectTest {};

// MariaDB's plan names the tables a statement reads, views seen through.
// The plan is MariaDB's and MySQL's own.
class ConfirmOnMySQL : public ConfirmOnServer {};

TEST_P(ConfirmOnMySQL, MySQLPlanSeesThroughViews) {
  for (const char* stmt : {"CREATE TABLE secret (id INTEGER PRIMARY KEY, ssn TEXT)",
                           "CREATE VIEW harmless AS SELECT ssn AS id FROM secret"}) {
    ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
  }
  EXPECT_EQ(Confirmed(confirmOnMySQL(ctx, db, "SELECT s.id FROM secret s WHERE s.id > 1")), "");
  EXPECT_EQ(Confirmed(confirmOnMySQL(ctx, db, "SELECT id FROM harmless")),
            "the database reads the statement otherwise: it reads the table secret");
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
    setup.insert(setup.end(), {"CREATE TABLE parent (id INTEGER)", "CREATE TABLE child (x INTEGER) INHERITS (parent)",
                               "CREATE TABLE part (id INTEGER) PARTITION BY RANGE (id)",
                               "CREATE TABLE part1 PARTITION OF part FOR VALUES FROM (0) TO (10)",
                               "CREATE MATERIALIZED VIEW kept AS SELECT id FROM plain"});
    cases.insert(cases.end(), {{"parent", false}, {"child", false}, {"part", false}, {"part1", false},
                               {"kept", false}, {"public.plain", true}, {"elsewhere.plain", false}});
  }
  if (dialect() == Dialect::MySQL) {
    setup.insert(setup.end(), {"CREATE TABLE heap (id INTEGER) ENGINE=MEMORY",
                               "CREATE TABLE piece (id INTEGER) ENGINE=MyISAM",
                               "CREATE TABLE merged (id INTEGER) ENGINE=MERGE UNION=(piece)"});
    cases.insert(cases.end(), {{"heap", true}, {"piece", true}, {"merged", false}});
  }
  if (dialect() == Dialect::SQLite) cases.insert(cases.end(), {{"main.plain", true}, {"temp.plain", false}});
  for (const char* stmt : setup) ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
  for (const auto& [name, plain] : cases) {
    const std::string sql = std::string("SELECT id FROM ") + name;
    auto strict = readStrictSQL(sql, dialect());
    ASSERT_TRUE(strict) << sql << ": " << ErrorText(strict.error());
    EXPECT_EQ(Confirmed(confirmPlainTables(ctx, db, *strict)),
              plain ? "" : "it reads " + std::string(name) + ", which is not a plain table of the data source")
        << sql;
  }
}

VT_INSTANTIATE_DIALECTS(ConfirmOnServer);
INSTANTIATE_TEST_SUITE_P(MySQL, ConfirmOnMySQL, ::testing::Values(db::Dialect::MySQL),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::auth
