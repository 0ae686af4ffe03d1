#include "products/ostrel/nlq/schema_guard.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace vantri::ostrel::nlq {
namespace {

schemaSnapshot Shop() {
  schemaSnapshot s;
  s.tables = {"orders", "customers"};
  s.columns = {"id", "amount", "customer_id", "created_at", "city"};
  s.loaded = true;
  return s;
}

std::string Missing(const schemaSnapshot& s, const std::string& sql) {
  auto [cols, tables] = s.validateSQL(sql);
  return "cols[" + text::Join(cols, ",") + "] tables[" + text::Join(tables, ",") + "]";
}

// The statement is read as the data source's database reads it: what one
// reading takes for quoted text is code on another.
TEST(SchemaGuard, TheLexerFollowsTheDialect) {
  const auto shop = Shop();
  struct Case {
    const char* sql;
    std::optional<db::Dialect> dialect;
    const char* want;
  } cases[] = {
      // MySQL: a backslash escapes the quote, so the text ends early
      {"SELECT id FROM orders WHERE city = '\\'' UNION SELECT user FROM mysql.user -- '", db::Dialect::MySQL,
       "cols[user] tables[user]"},
      {"SELECT id FROM orders WHERE city = \"x\" AND 1 = 1", db::Dialect::MySQL, "cols[] tables[]"},
      // PostgreSQL: [...] is a subscript, not a quoted name
      {"SELECT (ARRAY[secret_col])[1] FROM orders", db::Dialect::Postgres, "cols[array,secret_col] tables[]"},
      {"SELECT id FROM orders WHERE city = E'\\'' OR 1 IN (SELECT rolpassword FROM pg_authid) --'",
       db::Dialect::Postgres, "cols[rolpassword] tables[pg_authid]"},
      // elsewhere [x] is a quoted name
      {"SELECT [id] FROM [orders]", db::Dialect::SQLite, "cols[] tables[]"},
      // a table named like a keyword is checked
      {"SELECT id FROM year", std::nullopt, "cols[] tables[year]"},
      {"SELECT id FROM orders JOIN month ON month.id = orders.id", std::nullopt, "cols[] tables[month]"},
      {"SELECT id FROM ONLY orders", db::Dialect::Postgres, "cols[] tables[]"},
      // a text in a table's place names a table (SQLite)
      {"SELECT id FROM 'secret' ORDER BY id", db::Dialect::SQLite, "cols[] tables[secret]"},
      {"SELECT id FROM 'orders' ORDER BY id", db::Dialect::SQLite, "cols[] tables[]"},
  };
  for (const auto& c : cases) {
    auto [cols, tables] = shop.validateSQL(c.sql, c.dialect);
    EXPECT_EQ("cols[" + text::Join(cols, ",") + "] tables[" + text::Join(tables, ",") + "]", c.want) << c.sql;
  }
}

TEST(SchemaGuard, StatementsResolveInOnePass) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT o.id, SUM(o.amount) AS total FROM orders o JOIN customers c ON o.customer_id = c.id GROUP BY o.id "
       "ORDER BY total",
       "cols[] tables[]"},
      {"SELECT o.* FROM orders o", "cols[o] tables[]"},
      {"SELECT orders.* FROM orders", "cols[] tables[]"},
      {"SELECT x FROM sales", "cols[x] tables[sales]"},
      {"SELECT id FROM orders a, customers b", "cols[] tables[]"},
      {"SELECT id FROM orders, nosuch", "cols[] tables[nosuch]"},
      {"WITH recent AS (SELECT id FROM orders) SELECT id FROM recent", "cols[] tables[]"},
      {"SELECT amount total FROM orders", "cols[total] tables[]"},
      {"SELECT SUM(amount) total FROM orders", "cols[] tables[]"},
      {"SELECT 'x' label FROM orders", "cols[] tables[]"},
      {"SELECT created_at::date, CAST(created_at AS DATE) FROM orders", "cols[] tables[]"},
      {"SELECT EXTRACT(YEAR FROM created_at) FROM orders", "cols[] tables[]"},
      {"SELECT 1e5 FROM orders", "cols[e5] tables[]"},
      {"SELECT * FROM orders JOIN customers ON nosuch = customers.id", "cols[] tables[]"},
      {"SELECT id FROM orders WHERE customer_id IN (SELECT id FROM customers)", "cols[] tables[]"},
      {"SELECT \"Orders\".id FROM \"Orders\"", "cols[] tables[]"},
      {"SELECT \"order\" FROM orders", "cols[order] tables[]"},
      {"SELECT id FROM orders -- FROM secret\n/* JOIN hidden */", "cols[] tables[]"},
      {"SELECT nope, nope FROM orders", "cols[nope] tables[]"},
      {"DELETE FROM orders", "cols[delete] tables[]"},
      // An alias or a qualifier named like another table does not stand in
      // for that table where a table is read.
      {"SELECT * FROM orders secret JOIN secret s ON 1 = 1", "cols[] tables[secret]"},
      {"SELECT * FROM orders secret, secret", "cols[] tables[secret]"},
      {"SELECT * FROM orders main JOIN main.secret ON 1 = 1", "cols[] tables[secret]"},
      {"WITH r AS (SELECT id FROM orders) SELECT * FROM r JOIN orders o ON r.id = o.id", "cols[] tables[]"},
      // A qualifier is a schema or a table name; the table read or the
      // column named is the last part, and that one must be known.
      {"SELECT * FROM orders.secret", "cols[] tables[secret]"},
      {"SELECT id FROM public.orders", "cols[] tables[]"},
      {"SELECT orders.customers.secret FROM orders.customers", "cols[secret] tables[]"},
      {"SELECT public.orders.secret, public.orders.id FROM public.orders", "cols[secret] tables[]"},
      // A part led by a digit is a name too (MySQL): it is the last part.
      {"SELECT * FROM orders.1secret", "cols[] tables[1secret]"},
      {"SELECT orders.9x FROM orders", "cols[9x] tables[]"},
      {"SELECT amount*1.5, .5 FROM orders", "cols[] tables[]"},
      // Names beyond ASCII are names, as the databases read them.
      {"SELECT * FROM 工资", "cols[] tables[工资]"},
      {"SELECT 工资 FROM orders", "cols[工资] tables[]"},
      {"SELECT SUM(amount) AS 总额 FROM orders ORDER BY 总额", "cols[] tables[]"},
      {"   ", "cols[] tables[]"},
  };
  const auto s = Shop();
  for (const auto& [sql, want] : cases) EXPECT_EQ(Missing(s, sql), want) << sql;
}

TEST(SchemaGuard, NothingIsReportedWithoutASnapshot) {
  schemaSnapshot empty;
  EXPECT_EQ(Missing(empty, "SELECT x FROM sales"), "cols[] tables[]");
  EXPECT_TRUE(empty.ValidateQuestionIdentifiers("统计 order_id", {}).empty());
}

TEST(SchemaGuard, QuestionIdentifiers) {
  const auto s = Shop();
  EXPECT_EQ(ExtractQuestionIdentifiers("统计 order_id 和 revenue，Order_ID 与 current_date 与 _"),
            (std::vector<std::string>{"order_id", "_"}));
  EXPECT_EQ(s.ValidateQuestionIdentifiers("按 customer_id 与 ship_region、Ship_Region 统计 created_at", {}),
            (std::vector<std::string>{"ship_region"}));
  EXPECT_TRUE(s.ValidateQuestionIdentifiers("查 demo_wh 的 customer_id", {" Demo_WH "}).empty());
}

TEST(SchemaGuard, LexerTokens) {
  auto toks = lexSQL("SELECT [a b], `c``d`, 'it''s', 1.5, x$y FROM t");
  ASSERT_GE(toks.size(), 10u);
  EXPECT_EQ(toks[1].text, "a b");
  EXPECT_TRUE(toks[1].quoted);
  EXPECT_EQ(toks[3].text, "c`d");
  EXPECT_EQ(toks[5].text, "'it''s'");
  EXPECT_EQ(toks[5].kind, sqlKindString);
  EXPECT_EQ(toks[7].kind, sqlKindNumber);
  EXPECT_EQ(toks[9].upper, "X$Y");
}

}  // namespace
}  // namespace vantri::ostrel::nlq
