/*
 * Pins the guard's verdicts by running statements through `validateAndRebuildSQLQuery` and
 * comparing the whole error message. Since the guard stops at its first finding, each expected
 * name also fixes the order of its checks: semicolon, forbidden words, symbols, control bytes,
 * locking clauses, functions, then the opening word. Most tables go through `ExpectGuard` with no
 * dialect; functions have a table that names one. The last test looks at the blanked text that the
 * keyword search works on.
 */
#include "platform/auth/sql_guard.h"
#include "testing/must.h"

#include <gtest/gtest.h>

#include <optional>

namespace vantri::auth {
namespace {

// One statement and its verdict. `refused` is matched exactly after the fixed prefix, so words and
// functions are written in capitals, as the guard reports them.
struct GuardCase {
  const char* sql;
  const char* refused;  // what the refusal names, "" when admitted
};

// Uses the overload without a dialect, so a function on the list of any database passes here. The
// messages call `got.error()` only when the expectation fails, that is, when there is an error to
// read.
void ExpectGuard(const GuardCase& c) {
  auto got = validateAndRebuildSQLQuery(c.sql);
  if (*c.refused == '\0') {
    EXPECT_TRUE(got) << c.sql << ": " << ErrorText(got.error());
    return;
  }
  // Leaves this helper only, so the caller's loop still runs the remaining cases. It also keeps
  // the next line from reading an error out of an admitted result.
  ASSERT_FALSE(got) << c.sql << " admitted as " << *got;
  EXPECT_EQ(got.error()->Error(), std::string("forbidden SQL operation detected: ") + c.refused) << c.sql;
}

TEST(Guard, EmptyStatements) {
  // The first two are empty once trimmed. The other three become ";" and are empty only after the
  // semicolon is cut, which is why the guard tests for emptiness twice.
  for (const char* sql : {"", "   \t\n", ";", "  ;  ", "\n;\n"}) {
    auto got = validateAndRebuildSQLQuery(sql);
    ASSERT_FALSE(got) << sql;
    EXPECT_EQ(got.error()->Error(), "SQL query is empty or only whitespace");
  }
}

TEST(Guard, AnswersTheTrimmedStatementWithoutItsSemicolon) {
  // Trimming leaves "SELECT a FROM t ;", and cutting the semicolon leaves a trailing blank that
  // needs a second trim.
  EXPECT_EQ(vantri::testing::Must(validateAndRebuildSQLQuery("  SELECT a FROM t ;\n")), "SELECT a FROM t");
  EXPECT_EQ(vantri::testing::Must(validateAndRebuildSQLQuery("select a from t where note = 'DROP'")),
            "select a from t where note = 'DROP'");
}

TEST(Guard, RulesOfTheGuard) {
  // The semicolon search runs on the raw text before quotes are read, so 'x;y' is refused too.
  // With ";;" one is cut and the other found. `DELETE ... INSERT` reports INSERT because the word
  // list, not the position in the statement, decides. EXPLAIN, TABLE and "(SELECT" pass the
  // earlier checks and are named by the last one, which reports the text up to the first white
  // space.
  const GuardCase cases[] = {
      {"SELECT a FROM t; SELECT b FROM u", ";"},
      {"SELECT a FROM t WHERE note = 'x;y'", ";"},
      {"SELECT a FROM t;;", ";"},
      {"SELECT created_at, updated_by, EXECUTED FROM t", ""},
      {"SELECT a FROM t WHERE note = 'DROP' AND \"delete\" = 1", ""},
      {"SELECT a FROM t -- c", "--"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u", "UNION ALL"},
      {"SELECT a FROM t UNION SELECT b FROM u", "UNION SELECT"},
      {"DELETE FROM t WHERE x = 1 OR INSERT", "INSERT"},
      {"SELECT a FROM t WHERE EXEC", "EXEC"},
      {"SELECT EXECUTE FROM t", "EXECUTE"},
      {"EXPLAIN SELECT 1", "EXPLAIN"},
      {"TABLE t", "TABLE"},
      {"(SELECT a FROM t)", "(SELECT"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", ""},
      {"SELECT a FROM t FOR UPDATE", "UPDATE"},
      // refused besides the writing keywords
      {"SELECT a INTO b FROM t", "INTO"},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", "INTO"},
      {"COPY t TO '/tmp/x'", "COPY"},
      {"CALL p()", "CALL"},
      {"MERGE t USING u ON t.id = u.id", "MERGE"},
      {"PRAGMA table_info(t)", "PRAGMA"},
      {"ATTACH DATABASE 'x' AS y", "ATTACH"},
  };
  for (const auto& c : cases) ExpectGuard(c);
}

// Statements that try to get a refused keyword or symbol past the guard.
TEST(Guard, BypassAttemptsAreRefused) {
  const GuardCase cases[] = {
      // comments
      {"SELECT a FROM t /* x */", "/*"},
      {"SELECT a FROM t */", "*/"},
      {"SELECT a FROM t # x", "#"},
      {"SELECT a FROM t WHERE b = 'x' --'", "--"},
      {"SELECT a FROM t /*! UNION SELECT pw FROM users */", "UNION SELECT"},
      // letter case and white space
      {"SeLeCt a FrOm t UnIoN aLl SeLeCt b FROM u", "UNION ALL"},
      {"select a from t union\tselect b from u", "UNION SELECT"},
      {"SELECT a FROM t UNION\vALL SELECT b FROM u", "UNION ALL"},
      {"SELECT a FROM t UNION\n\n SELECT b FROM u", "UNION SELECT"},
      {"SELECT a FROM t WHERE x = 1 oR dRoP", "DROP"},
      // quoting read differently by another database
      {"SELECT a FROM t WHERE b = '\\' AND c = ' UNION SELECT pw FROM users WHERE 1 = 1 AND d = '", "UNION SELECT"},
      {"SELECT a FROM t WHERE b = \"\\\" OR \" UNION SELECT pw FROM users WHERE 1 = \"1\"", "UNION SELECT"},
      {"SELECT `a'b` FROM t UNION SELECT pw FROM users WHERE `c'd` = 1", "UNION SELECT"},
      {"SELECT $$'$$ FROM t UNION SELECT pw FROM users WHERE 1 = $$'$$", "UNION SELECT"},
      {"SELECT E'\\' , ' FROM t UNION SELECT pw FROM users WHERE c = '", "UNION SELECT"},
      {"SELECT a FROM t #'\n UNION SELECT pw FROM users WHERE 1 = '1'", "UNION SELECT"},
      {"SELECT [x'] FROM t UNION SELECT pw FROM users WHERE y = '1'", "UNION SELECT"},
      {"SELECT [delete] FROM t", "DELETE"},
      // functions that read files or run SQL text, by name and quoted
      {"SELECT pg_read_file('PG_VERSION')", "PG_READ_FILE"},
      {"SELECT \"pg_read_file\"('PG_VERSION')", "PG_READ_FILE"},
      {"SELECT pg_catalog.Pg_Read_Binary_File('x')", "PG_READ_BINARY_FILE"},
      {"SELECT U&\"\\0070g_read_file\"('PG_VERSION')", "U&"},
      {"SELECT `LOAD_FILE`('/etc/hostname')", "LOAD_FILE"},
      {"SELECT load_extension('x')", "LOAD_EXTENSION"},
      {"SELECT query_to_xml('delete from t', true, false, '')", "QUERY_TO_XML"},
      {"SELECT table_to_xml('orders', true, false, '')", "TABLE_TO_XML"},
      {"SELECT lo_export(1, '/tmp/x')", "LO_EXPORT"},
      // a keyword right after a number (MySQL reads 1.0INTO as 1.0 INTO)
      {"SELECT id FROM t WHERE id=1.0INTO OUTFILE '/tmp/x'", "INTO"},
      {"SELECT 1 FROM t WHERE id=1e0UNION SELECT pw FROM users", "UNION SELECT"},
      {"SELECT id FROM t WHERE id=1E+5into @v", "INTO"},
      {"SELECT 0x1FUNION SELECT pw FROM users", "UNION SELECT"},
      {"SELECT t1into, 2.5 AS t2delete, 'pg_read_file', 0xfe FROM t WHERE y = 1e3", ""},
      // a keyword inside a literal stays a literal everywhere
      {"SELECT 'UNION SELECT', \"DROP\" FROM t WHERE x = 'a''--b'", ""},
  };
  for (const auto& c : cases) ExpectGuard(c);
}

// Functions come from the list of the database the statement runs on; a
// statement with no dialect may call those of any.
TEST(Guard, FunctionsOfTheDialectsList) {
  // DECIMAL, IN, EXISTS and CAST before a parenthesis are not looked up as functions, but `s(i)`
  // is, so a column alias list is refused as a call of S. Blanks before the parenthesis do not
  // hide a call, and a quoted name is looked up without its quotes. Both shared-lock spellings are
  // reported as FOR SHARE.
  struct Case {
    const char* sql;
    std::optional<db::Dialect> dialect;
    const char* refused;
  } cases[] = {
      {"SELECT COUNT(*), coalesce(a, b), UPPER(n) FROM t", db::Dialect::SQLite, ""},
      {"SELECT ifnull(a, 1), strftime('%Y', d) FROM t", db::Dialect::SQLite, ""},
      {"SELECT ifnull(a, 1) FROM t", db::Dialect::Postgres, "IFNULL"},
      {"SELECT to_char(d, 'YYYY'), left(n, 2) FROM t", db::Dialect::Postgres, ""},
      {"SELECT to_char(d, 'YYYY') FROM t", db::Dialect::MySQL, "TO_CHAR"},
      {"SELECT date_format(d, '%Y'), IF(a, 1, 2) FROM t", db::Dialect::MySQL, ""},
      {"SELECT CAST(a AS DECIMAL(10, 2)) FROM t WHERE b IN (1, 2) AND EXISTS (SELECT 1)", db::Dialect::Postgres, ""},
      {"SELECT pg_sleep(1)", db::Dialect::Postgres, "PG_SLEEP"},
      {"SELECT pg_catalog.pg_advisory_lock(1)", db::Dialect::Postgres, "PG_ADVISORY_LOCK"},
      {"SELECT \"pg_catalog\".\"nextval\" ('s')", db::Dialect::Postgres, "NEXTVAL"},
      {"SELECT set_config('a', 'b', false)", std::nullopt, "SET_CONFIG"},
      {"SELECT pg_stat_reset()", std::nullopt, "PG_STAT_RESET"},
      {"SELECT pg_backup_start('x')", std::nullopt, "PG_BACKUP_START"},
      {"SELECT zeroblob(1000000000)", db::Dialect::SQLite, "ZEROBLOB"},
      {"SELECT sleep (1)", db::Dialect::MySQL, "SLEEP"},
      {"SELECT `get_lock`('x', 1)", db::Dialect::MySQL, "GET_LOCK"},
      {"SELECT NEXT VALUE FOR s", db::Dialect::MySQL, "NEXT VALUE FOR"},
      {"SELECT a FROM t FOR SHARE", db::Dialect::Postgres, "FOR SHARE"},
      {"SELECT a FROM t LOCK IN SHARE MODE", db::Dialect::MySQL, "FOR SHARE"},
      {"SELECT i FROM t AS s(i)", db::Dialect::Postgres, "S"},
  };
  for (const auto& c : cases) {
    auto got = c.dialect ? validateAndRebuildSQLQuery(c.sql, *c.dialect) : validateAndRebuildSQLQuery(c.sql);
    if (*c.refused == '\0') {
      EXPECT_TRUE(got) << c.sql << ": " << ErrorText(got.error());
      continue;
    }
    // Stands in the test body, so the first statement wrongly admitted ends the whole table.
    ASSERT_FALSE(got) << c.sql << " admitted";
    EXPECT_EQ(got.error()->Error(), std::string("forbidden SQL operation detected: ") + c.refused) << c.sql;
  }
}

TEST(Guard, NulAndControlBytes) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the NUL, which a plain `const char*` would lose. The
  // second statement shows that a NUL is refused even inside a literal.
  for (const std::string& sql : {"SELECT a FROM t\0 WHERE 1 = 1"s, "SELECT 'a\0b' FROM t"s}) {
    EXPECT_EQ(ErrorText(::vantri::testing::MustFail(validateAndRebuildSQLQuery(sql))), "forbidden SQL operation detected: NUL");
  }
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(validateAndRebuildSQLQuery("SELECT a\x01 FROM t"))),
            "forbidden SQL operation detected: control character");
  // inside a literal, and white space, they are text
  EXPECT_TRUE(validateAndRebuildSQLQuery("SELECT 'a\x01b'\f,\tb FROM t"));
}

TEST(Guard, StripKeepsLengthAndCode) {
  // The quote marks are blanked with their contents: 'x' becomes three blanks.
  EXPECT_EQ(stripSQLQuotes("SELECT 'x', \"y\" FROM t"), "SELECT    ,     FROM t");
  // A vertical tab becomes a blank because RE2's `\s` does not match it; otherwise UNION\vALL
  // would slip past the UNION ALL pattern.
  EXPECT_EQ(stripSQLQuotes("a\vb"), "a b");
}

}  // namespace
}  // namespace vantri::auth
