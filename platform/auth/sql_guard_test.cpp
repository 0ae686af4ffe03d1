#include "platform/auth/sql_guard.h"
#include "testing/must.h"

#include <gtest/gtest.h>

namespace vantri::auth {
namespace {

struct GuardCase {
  const char* sql;
  const char* refused;  // what the refusal names, "" when admitted
};

void ExpectGuard(const GuardCase& c) {
  auto got = validateAndRebuildSQLQuery(c.sql);
  if (*c.refused == '\0') {
    EXPECT_TRUE(got) << c.sql << ": " << ErrorText(got.error());
    return;
  }
  ASSERT_FALSE(got) << c.sql << " admitted as " << *got;
  EXPECT_EQ(got.error()->Error(), std::string("forbidden SQL operation detected: ") + c.refused) << c.sql;
}

TEST(Guard, EmptyStatements) {
  for (const char* sql : {"", "   \t\n", ";", "  ;  ", "\n;\n"}) {
    auto got = validateAndRebuildSQLQuery(sql);
    ASSERT_FALSE(got) << sql;
    EXPECT_EQ(got.error()->Error(), "SQL query is empty or only whitespace");
  }
}

TEST(Guard, AnswersTheTrimmedStatementWithoutItsSemicolon) {
  EXPECT_EQ(vantri::testing::Must(validateAndRebuildSQLQuery("  SELECT a FROM t ;\n")), "SELECT a FROM t");
  EXPECT_EQ(vantri::testing::Must(validateAndRebuildSQLQuery("select a from t where note = 'DROP'")),
            "select a from t where note = 'DROP'");
}

TEST(Guard, RulesOfTheGuard) {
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

TEST(Guard, StripKeepsLengthAndCode) {
  EXPECT_EQ(stripSQLQuotes("SELECT 'x', \"y\" FROM t"), "SELECT    ,     FROM t");
  EXPECT_EQ(stripSQLQuotes("a\vb"), "a b");
}

}  // namespace
}  // namespace vantri::auth
