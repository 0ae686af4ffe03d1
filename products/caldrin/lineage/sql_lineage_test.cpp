/*
 * Feeds SQL texts to ExtractLineageFromSQL and compares each resulting field with a hand-written
 * expectation. Most tests fill a table of Case rows and pass them one at a time to check, which
 * does the comparing. One table covers statements with full lineage, another covers texts that
 * only the patterns can handle, and two tests use very deep or very long input to hold the reader
 * to bounded stack and work. Nothing is shared between tests, so they can run in any order.
 */
#include "products/caldrin/lineage/sql_lineage.h"

#include <gtest/gtest.h>

#include "testing/must.h"

namespace vantri::caldrin::lineage {
namespace {

using vantri::testing::Must;
using V = std::vector<std::string>;
using M = std::vector<ColumnMapping>;

// The rows are filled by position, so moving a field here silently changes the meaning of rows
// whose neighbouring fields have the same type, such as select and used.
struct Case {
  std::string sql;
  std::string type;
  V from, select, used;
  std::string target;
  M mappings;
};

// ASSERT_TRUE returns from check alone, so a text with no result skips its own comparisons while
// the caller's loop goes on to the next row. The SQL text is attached to every failure because the
// rows have no names. Vector comparison is strict about order and repeats.
void check(const Case& c) {
  auto r = ExtractLineageFromSQL(c.sql);
  ASSERT_TRUE(r) << c.sql;
  EXPECT_EQ(r->StatementType, c.type) << c.sql;
  EXPECT_EQ(r->FromTables, c.from) << c.sql;
  EXPECT_EQ(r->SelectColumns, c.select) << c.sql;
  EXPECT_EQ(r->UsedColumns, c.used) << c.sql;
  EXPECT_EQ(r->TargetTable, c.target) << c.sql;
  EXPECT_EQ(r->ColumnMappings, c.mappings) << c.sql;
}

TEST(ExtractLineageFromSQL, ParsedStatements) {
  // In the first row, c + 1 AS y gives the output column y but no mapping, and SUM(d), having no
  // alias, gives neither. Used columns come from WHERE, then GROUP BY, then the join condition: k,
  // a, id, tid. A joined UPDATE leaves the target empty, and a UNION keeps the tables of both
  // sides but no output columns.
  const Case cases[] = {
      {"SELECT a AS x, t.b, c + 1 AS y, SUM(d) FROM s.t1 t JOIN t2 ON t.id = t2.tid WHERE t.k > 0 GROUP BY a",
       "select", V{"s.t1", "t2"}, V{"x", "b", "y"}, V{"k", "a", "id", "tid"}, "", M{{"a", "x"}, {"b", "b"}}},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM hidden WHERE d = 1)", "select", V{"t"}, V{"a"}, V{"b", "c", "d"},
       "", M{{"a", "a"}}},
      {"INSERT INTO t (x, y) SELECT a, b + 1, c FROM s", "insert", V{"s"}, V{"x", "y"}, V{}, "t",
       M{{"a", "x"}, {"c", "y"}}},
      {"INSERT INTO t SELECT a AS x FROM s", "insert", V{"s"}, V{}, V{}, "t", M{{"a", "x"}}},
      {"INSERT INTO t (x) VALUES (1)", "insert", V{}, V{"x"}, V{}, "t", M{}},
      {"REPLACE INTO `db`.`t` (`x`) SELECT `a` FROM `src` WHERE `k` = 'v;--'", "insert", V{"src"}, V{"x"}, V{"k"},
       "db.t", M{{"a", "x"}}},
      {"UPDATE a JOIN b ON a.id = b.id SET a.v = b.w", "update", V{"a", "b"}, V{"v"}, V{"w"}, "", M{}},
      {"UPDATE orders SET status = 'x', n = n + 1 WHERE id = ?", "update", V{"orders"}, V{"status", "n"},
       V{"n", "id"}, "orders", M{}},
      {"DELETE FROM t WHERE x = 1", "delete", V{"t"}, V{}, V{"x"}, "t", M{}},
      {"CREATE TABLE IF NOT EXISTS s.t AS SELECT a FROM b", "create_table_as", V{"b"}, V{"a"}, V{}, "s.t",
       M{{"a", "a"}}},
      {"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB", "create_table", V{}, V{}, V{}, "t", M{}},
      {"DROP TABLE IF EXISTS old_t", "drop", V{}, V{}, V{}, "old_t", M{}},
      {"SELECT a FROM x UNION ALL SELECT b FROM y WHERE z > 1", "select", V{"x", "y"}, V{}, V{"z"}, "", M{}},
      {"SELECT * FROM (SELECT k FROM inner_t) d", "select", V{"inner_t"}, V{"*"}, V{"k"}, "", M{}},
      {"select count(*) as n, cast(p as char(10)) c2 from t group by p having count(*) > 1", "select", V{"t"},
       V{"n", "c2"}, V{"p"}, "", M{}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ExtractLineageFromSQL, RejectedTextsTakeThePatterns) {
  // The column lists and mappings are empty in every row, since the patterns yield only a kind,
  // tables and a target.
  const Case cases[] = {
      // Two FROM keywords naming one table keep the repeat; "FROM (" names nothing.
      {"SELECT FROM t, FROM t MERGE INTO", "other", V{"t", "t"}, V{}, V{}, "", M{}},
      {"WITH x AS (SELECT 1) SELECT * FROM (SELECT 2) q JOIN real_t", "other", V{"real_t"}, V{}, V{}, "", M{}},
      // Backquoted names escape the patterns that have no backquote...
      {"INSERT INTO `t` SELECT ?? FROM `s`", "other", V{}, V{}, V{}, "", M{}},
      // ...but the CREATE patterns take them, without the quotes.
      {"CREATE TABLE `db`.`t` LIKE other", "create_table", V{}, V{}, V{}, "db.t", M{}},
      {"CREATE VIEW v AS SELECT a FROM b", "other", V{"b"}, V{}, V{}, "", M{}},
      {"MERGE INTO t USING s ON x UPDATE q SET a = 1", "update", V{}, V{}, V{}, "q", M{}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ExtractLineageFromSQL, BlankTextIsTheOnlyError) {
  for (std::string blank : {"", "  \n\t"}) {
    auto r = ExtractLineageFromSQL(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorText(r.error()), "SQL 为空，无法解析血缘");
  }
  EXPECT_TRUE(ExtractLineageFromSQL("garbage ((("));
  EXPECT_EQ(normalizeIdent(" `a`.\"b\".[c] "), "a.b.c");
}

TEST(ExtractLineageFromSQL, JSONLeavesOutEmptyTargetAndMappings) {
  auto r = Must(ExtractLineageFromSQL("DELETE FROM t"));
  // Empty column lists are still written as [], whereas the empty mappings get no key at all.
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"statement_type":"delete","from_tables":["t"],"select_columns":[],"used_columns":[],"target_table":"t"})");
}

// Nesting deep enough to end a recursive reader's stack goes to the
// patterns, which still find the kind and the tables.
TEST(ExtractLineageFromSQL, DeepNestingGoesToThePatterns) {
  constexpr int kDepth = 200000;
  const std::string open(kDepth, '('), close(kDepth, ')');
  std::string nots, subqueries;
  for (int i = 0; i < kDepth; ++i) nots += "NOT ";
  // Past the bound but not far: no alternative reading is tried again at
  // every level (that would take exponential time).
  for (int i = 0; i < 150; ++i) subqueries += "(SELECT (";
  subqueries += "1";
  for (int i = 0; i < 150; ++i) subqueries += ") x)";
  // The kind "other" is what proves the patterns were used, as a parsed SELECT would say "select".
  // The INSERT row has the same kind either way, so there the proof is the missing output column
  // x.
  const Case cases[] = {
      {"SELECT " + subqueries + " FROM t", "other", V{"t"}, V{}, V{}, "", M{}},
      {"SELECT " + open + "a" + close + " FROM t", "other", V{"t"}, V{}, V{}, "", M{}},
      {"SELECT a FROM t WHERE b IN " + open + "SELECT c FROM u" + close, "other", V{"t", "u"}, V{}, V{}, "", M{}},
      {"INSERT INTO t (x) SELECT " + open + "a" + close + " FROM s", "insert", V{"s"}, V{}, V{}, "t", M{}},
      {"SELECT - " + std::string(kDepth, '-') + " a FROM t", "other", V{"t"}, V{}, V{}, "", M{}},
      {"SELECT " + nots + "a FROM t", "other", V{"t"}, V{}, V{}, "", M{}},
  };
  for (const auto& c : cases) check(c);
}

// A chain of CREATE TABLE ... AS SELECT in one text is read once, not once
// per link.
TEST(ExtractLineageFromSQL, AChainOfCreatesIsReadOnce) {
  // Starting again at each link would read 50000 + 49999 + ... links, about 1.25 billion. No
  // assertion measures time, so a regression shows up as a very slow run. The target is t0 because
  // the outermost CREATE decides it.
  std::string chain;
  for (int i = 0; i < 50000; ++i) chain += "CREATE TABLE t" + std::to_string(i) + " AS SELECT ";
  auto r = ExtractLineageFromSQL(chain + "a FROM s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatementType, "create_table_as");
  EXPECT_EQ(r->TargetTable, "t0");
}

}  // namespace
}  // namespace vantri::caldrin::lineage
