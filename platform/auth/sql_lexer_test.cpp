#include "platform/auth/sql_lexer.h"

#include <gtest/gtest.h>

namespace vantri::auth {
namespace {

std::string Tables(const sqlStatement& st) {
  std::string out;
  for (const auto& t : st.tables) {
    if (!out.empty()) out += " ";
    out += (t.schema.empty() ? "" : t.schema + ".") + t.name + (t.alias.empty() ? "" : "/" + t.alias);
  }
  return out;
}

TEST(ReadSQL, TablesOfTheFromClause) {
  struct Case {
    const char* sql;
    const char* tables;
  } cases[] = {
      {"SELECT * FROM orders o JOIN customers AS c ON o.cid = c.id WHERE c.x = 1", "orders/o customers/c"},
      {"SELECT * FROM public.orders, \"Items\" i ORDER BY 1", "public.orders items/i"},
      {"SELECT * FROM (a JOIN b ON a.x = f(b.x, c)) LEFT JOIN d USING (id) WHERE 1=1", "a b d"},
      {"SELECT EXTRACT(YEAR FROM d) FROM t", "t"},
      {"SELECT a IS DISTINCT FROM b FROM t", "t"},
      {"SELECT * FROM t1 AS x(c1, c2), LATERAL f(t1.a, 2) g", "t1/x f"},
      {"SELECT `a` FROM `db`.`Tbl` LIMIT 3", "db.tbl"},
      {"SELECT [a] FROM [my table] t", "my table/t"},
      {"SELECT a FROM t GROUP BY a", "t"},
      {"SELECT 1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tables(readSQL(c.sql)), c.tables) << c.sql;
}

TEST(ReadSQL, ShapeFlags) {
  auto st = readSQL("WITH x AS (SELECT 1) SELECT * FROM x UNION SELECT a INTO y FROM z");
  EXPECT_TRUE(st.starts_with_with);
  EXPECT_TRUE(st.set_operation);
  EXPECT_TRUE(st.into);
  EXPECT_EQ(st.select_blocks, 3);
  EXPECT_FALSE(st.more_statements);

  EXPECT_TRUE(readSQL("SELECT 1; SELECT 2").more_statements);
  EXPECT_TRUE(readSQL("SELECT 1;;").more_statements);
  EXPECT_FALSE(readSQL("SELECT 1;").more_statements);
  EXPECT_FALSE(readSQL("SELECT ';' FROM t").more_statements);
  EXPECT_EQ(readSQL("SELECT a FROM t WHERE b IN (TABLE u)").select_blocks, 2);
  EXPECT_EQ(readSQL("SELECT 'SELECT' FROM \"select\"").select_blocks, 1);
}

TEST(ReadSQL, CommentsUnderAnyRules) {
  for (const char* sql : {"SELECT 1 -- x", "SELECT 1 /* x */", "SELECT 1 # x", "SELECT 1 --x"}) {
    EXPECT_TRUE(readSQL(sql).has_comment) << sql;
  }
  for (const char* sql : {"SELECT '--' FROM t", "SELECT \"#\" FROM t", "SELECT a - -1 FROM t"}) {
    EXPECT_FALSE(readSQL(sql).has_comment) << sql;
  }
}

TEST(ReadSQL, QuotingThatReadsDifferentlyIsAmbiguous) {
  for (const char* sql : {"SELECT 'a\\'b' FROM t", "SELECT \"a\\\"b\" FROM t", "SELECT $$x$$ FROM t",
                          "SELECT E'\\'' FROM t", "SELECT [a'b] FROM t WHERE c = 'd'"}) {
    EXPECT_TRUE(readSQL(sql).ambiguous) << sql;
  }
  for (const char* sql : {"SELECT 'it''s', \"a\"\"b\", `c` FROM t", "SELECT arr[1] FROM t", "SELECT E'abc', $1 FROM t",
                          "SELECT a$b FROM t"}) {
    EXPECT_FALSE(readSQL(sql).ambiguous) << sql;
  }
}

TEST(ReadSQL, ViewsKeepPositions) {
  std::string sql = "SELECT 'a;b', \"c\" FROM t";
  auto st = readSQL(sql);
  EXPECT_EQ(st.guard_view, "SELECT      ,     FROM t");
  EXPECT_EQ(st.structure, "SELECT \x01\x01\x01\x01\x01, \x01\x01\x01 FROM t");
  ASSERT_EQ(st.depth.size(), sql.size());
  // A byte counts as code in the guard's view when any rules read it so.
  EXPECT_EQ(readSQL("SELECT 'a\\' OR 1=1 '").guard_view, "SELECT      OR 1=1 '");
}

TEST(ReadSQL, TokensCarryDepthAndUnquotedNames) {
  auto st = readSQL("select f(\"Col\"\"x\", n'a') from t");
  ASSERT_EQ(st.tokens.size(), 9u);
  EXPECT_TRUE(st.tokens[0].Is("SELECT"));
  EXPECT_EQ(st.tokens[3].kind, sqlToken::Name);
  EXPECT_EQ(st.tokens[3].text, "col\"x");
  EXPECT_EQ(st.tokens[3].depth, 1);
  EXPECT_EQ(st.tokens[5].kind, sqlToken::String);
  EXPECT_EQ(st.tokens[5].text, "n'a'");
  EXPECT_EQ(st.tokens[6].depth, 0);  // ")"
  EXPECT_TRUE(st.names.contains("t"));
}

}  // namespace
}  // namespace vantri::auth
