/*
 * Checks the model's pure helpers: the guard on step SQL, table-name parsing, integer conversion,
 * the JSON form of steps and the identifier pattern. No database or connector is opened, so each
 * expectation depends only on its literal input. The guard tests feed rows of cases through
 * validateStepSQL and compare the flattened error text exactly, so rewording a message breaks them
 * as surely as changing a rule does. The parsing tests use Must where a value is expected and look
 * at the error itself where a refusal is.
 */
#include "products/caldrin/pipeline/model.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::caldrin::pipeline {
namespace {

using vantri::testing::Must;

// Flattens a Status to one string so that a case table can hold both outcomes. Success gives "",
// an application error gives "CODE: detail", and an error of another kind gives its plain text,
// which keeps an unexpected failure visible in the comparison.
std::string refusal(const Status& st) {
  if (st) return "";
  auto q = ierr::AsQuendel(st.error());
  return q ? q->Code + ": " + q->Detail : ErrorText(st.error());
}

TEST(StepSQLGuard, AdmitsAndRefusesByFirstKeyword) {
  // The tail shared by the messages for keywords that no transform type admits. The other refusals
  // name the keywords that the one transform type allows, so the two kinds of refusal stay
  // distinguishable below.
  const std::string whitelist =
      " 不在白名单（允许 SELECT/WITH/INSERT/UPDATE/CREATE/DROP/DELETE；拒绝 TRUNCATE/ALTER/PRAGMA 等管理语句）";
  // Opening brackets before the keyword are skipped and its case is ignored. The choice rests on
  // the first keyword alone: "WITH x AS (...) INSERT ..." counts as WITH, which a select step
  // admits and an insert step refuses. For DELETE the word WHERE must stand by itself, so
  // "WHERE_x" does not satisfy the condition.
  struct Case {
    std::string transform, sql, want;
  } cases[] = {
      {"select", "  ( (select id from t)", ""},
      {"select", "-- note\nSELECT 1", "VALIDATION_ERROR: sql 步骤语句为空"},
      {"select", "WITH x AS (SELECT 1) SELECT * FROM x", ""},
      {"insert", "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x",
       "VALIDATION_ERROR: insert 步骤仅允许 INSERT 语句，检测到 \"WITH\""},
      {"select", "insert into t values (1)", "VALIDATION_ERROR: select 步骤仅允许 SELECT/WITH 语句，检测到 \"INSERT\""},
      {"create_table_as", "SELECT 1", "VALIDATION_ERROR: create_table_as 步骤仅允许 CREATE 语句，检测到 \"SELECT\""},
      {"update", "DROP TABLE t", ""},
      {"update", "UPDATE t SET a = 1 WHERE id = 2", ""},
      {"update", "SELECT hex(fts3_tokenizer('simple'))",
       "VALIDATION_ERROR: update 步骤仅允许 UPDATE/DELETE/DROP 语句，检测到 \"SELECT\""},
      {"update", "WITH x AS (SELECT 1) SELECT * FROM x",
       "VALIDATION_ERROR: update 步骤仅允许 UPDATE/DELETE/DROP 语句，检测到 \"WITH\""},
      {"update", "INSERT INTO t SELECT 1", "VALIDATION_ERROR: update 步骤仅允许 UPDATE/DELETE/DROP 语句，检测到 \"INSERT\""},
      {"update", "CREATE TABLE t2 AS SELECT 1",
       "VALIDATION_ERROR: update 步骤仅允许 UPDATE/DELETE/DROP 语句，检测到 \"CREATE\""},
      {"update", "DELETE FROM t WHERE id IN (SELECT id FROM u)", ""},
      {"update", "DELETE FROM t WHERE_x", "VALIDATION_ERROR: DELETE 语句必须携带 WHERE 条件（防无条件下全表删除）"},
      {"update", "delete from t", "VALIDATION_ERROR: DELETE 语句必须携带 WHERE 条件（防无条件下全表删除）"},
      {"update", "DELETE FROM t -- 'where'", ""},
      {"update", "TRUNCATE TABLE t", "VALIDATION_ERROR: sql 步骤首关键字 \"TRUNCATE\"" + whitelist},
      {"update", "ALTER TABLE t ADD c int", "VALIDATION_ERROR: sql 步骤首关键字 \"ALTER\"" + whitelist},
      {"select", "pragma table_info(t)", "VALIDATION_ERROR: sql 步骤首关键字 \"PRAGMA\"" + whitelist},
  };
  // The statement is streamed into the failure message because the loop gives the cases no names
  // of their own.
  for (const auto& c : cases) EXPECT_EQ(refusal(validateStepSQL(c.transform, c.sql)), c.want) << c.sql;
}

// MySQL and MariaDB write a file on the database host for INTO OUTFILE and
// INTO DUMPFILE, even inside a read-only transaction.
TEST(StepSQLGuard, RefusesServerFileWrites) {
  const std::string refused = "VALIDATION_ERROR: sql 步骤禁止写数据库服务器文件（INTO OUTFILE/DUMPFILE）";
  struct Case {
    // The first five rows cover the four transform types, with mixed case and with a comment
    // standing between INTO and the file keyword. The last two make sure that names and string
    // contents which merely contain "outfile" or "infile" are still admitted.
    std::string transform, sql, want;
  } cases[] = {
      {"select", "SELECT * FROM src INTO OUTFILE '/tmp/x'", refused},
      {"select", "select id from src into/**/dumpfile '/tmp/x'", refused},
      {"update", "DELETE FROM t WHERE id IN (SELECT id FROM src INTO -- c\n OutFile '/tmp/x')", refused},
      {"insert", "INSERT INTO t SELECT 1 INTO OUTFILE '/tmp/x'", refused},
      {"create_table_as", "CREATE TABLE t AS SELECT 1 INTO DUMPFILE '/tmp/x'", refused},
      {"select", "SELECT outfile_path, infile FROM src", ""},
      {"update", "UPDATE t SET path = 'outfiles' WHERE id = 1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(validateStepSQL(c.transform, c.sql)), c.want) << c.sql;
}

TEST(TableNames, NormaliseAndParse) {
  EXPECT_EQ(normalizeTable(" [dbo].[t] "), "dbo.t");
  EXPECT_EQ(normalizeTable("`a`.\"b\""), "a.b");
  // Repeated spaces, lower case and IF NOT EXISTS are all passed over, and the quotes go before
  // the name is returned, so "s"."t" comes back as s.t.
  EXPECT_EQ(Must(parseCreateTableAs("create  table if not exists \"s\".\"t\" AS SELECT 1")), "s.t");
  EXPECT_EQ(Must(parseCreateTableAs("CREATE TABLE out_1 AS SELECT * FROM a")), "out_1");
  // Only CREATE TABLE names a target here; a view fails, with the whole statement quoted in the
  // error.
  auto view = parseCreateTableAs("CREATE VIEW v AS SELECT 1");
  ASSERT_FALSE(view);
  EXPECT_EQ(ErrorText(view.error()), "cannot parse target table from CREATE TABLE AS: \"CREATE VIEW v AS SELECT 1\"");
  EXPECT_EQ(Must(parseWriteTable("insert", "INSERT INTO [x] (a) SELECT 1")), "x");
  EXPECT_EQ(Must(parseWriteTable("update", "UPDATE t2 SET a = 1")), "t2");
  // The guard admits DROP in an update step, but such a step has no table it writes, so a caller
  // must expect this failure for a valid step.
  EXPECT_FALSE(parseWriteTable("update", "DROP TABLE t"));
  // Only names after FROM count: s2 follows JOIN and is left out. The lower-case from in the
  // subquery is found, its quoted "s1" is normalised, and the repeat is kept rather than merged.
  // The word in the trailing comment adds nothing.
  EXPECT_EQ(extractFromTables("SELECT a FROM s1 JOIN s2 ON 1=1 WHERE x IN (select y from \"s1\") -- from"),
            (std::vector<std::string>{"s1", "s1"}));
}

TEST(ToInt64, ConvertsConnectorValues) {
  EXPECT_EQ(Must(toInt64(Json(42))), 42);
  // Fractions are cut toward zero; rounding down would give -4.
  EXPECT_EQ(Must(toInt64(Json(-3.9))), -3);
  // Text is read as a sign and leading digits, and what follows the digits is ignored. With no
  // leading digit, as in "abc", the conversion fails.
  EXPECT_EQ(Must(toInt64(Json("-12abc"))), -12);
  EXPECT_EQ(Must(toInt64(Json("+7"))), 7);
  EXPECT_FALSE(toInt64(Json("abc")));
  // Twenty nines exceed the int64 maximum of 9223372036854775807, and the result is an error
  // rather than a clamped or wrapped number.
  EXPECT_FALSE(toInt64(Json("99999999999999999999")));
  auto null = toInt64(Json(nullptr));
  ASSERT_FALSE(null);
  EXPECT_EQ(ErrorText(null.error()), "cannot convert <nil> to int64");
}

TEST(SQLSteps, RoundTripAndEmptyForms) {
  std::vector<SQLStep> steps{{"a", "SELECT 1", "select"}, {"b", "CREATE TABLE t AS SELECT 1", "create_table_as"}};
  auto back = Must(ParseSQLSteps(EncodeSQLSteps(steps)));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].TransformType, "create_table_as");
  // Empty text, an empty list and JSON null share one error, so callers need not tell the three
  // apart.
  for (const char* raw : {"", "[]", "null"}) {
    auto r = ParseSQLSteps(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(ErrorText(r.error()), "sql_steps is empty");
  }
  // Broken JSON and a field of the wrong type are both errors; the number 3 is not turned into a
  // name.
  EXPECT_FALSE(ParseSQLSteps("{"));
  EXPECT_FALSE(ParseSQLSteps("[{\"name\": 3}]"));
}

TEST(Identifiers, PlainAndQualified) {
  for (const char* ok : {"a", "_b1", "s.t", "a.b.c"}) EXPECT_TRUE(isQualifiedIdent(ok)) << ok;
  // Each part between full stops must be an identifier by itself, so a leading, trailing or
  // doubled full stop fails because it leaves an empty part.
  for (const char* bad : {"", "1a", "a b", "a'b", "a;b", "a.", ".a", "a..b", "count(*)"})
    EXPECT_FALSE(isQualifiedIdent(bad)) << bad;
}

}  // namespace
}  // namespace vantri::caldrin::pipeline
