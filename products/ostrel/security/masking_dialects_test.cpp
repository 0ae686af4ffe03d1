// Masking of real query results: a column is matched by its origin as
// each database reports it, so aliases, qualified names and SELECT * are
// masked.
#include <gtest/gtest.h>

#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/security/masking.h"
#include "testing/testdb.h"

namespace vantri::ostrel::security {
namespace {

// The base class supplies what the tests share: db and ctx to create and fill tables,
// test_db().url() to reach the same database through a connector, and dialect() for the database
// under test. Rows go in through db and are read back through the connector, because the origins
// that masking relies on are the ones the connector reports.
class MaskingDialectTest : public vantri::testing::DialectTest {};

TEST_P(MaskingDialectTest, AliasesQualifiedNamesAndStar) {
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE users (id bigint PRIMARY KEY, email varchar(100), phone varchar(20))"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO users (id, email, phone) VALUES (1, 'a@b.cn', '13812345678')"));
  auto conn = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  // Neither record sets Table, since a result column is matched by column name alone.
  model::SensitiveColumn email, phone;
  email.ColumnName = "email";
  email.MaskingMethod = "full_mask";
  // The name is registered in upper case while the table has phone, so the match must ignore case.
  phone.ColumnName = "PHONE";
  phone.MaskingMethod = "partial_mask";
  struct Case {
    std::string sql;
    // Cells are compared as JSON with their type, so the bigint id is expected as the text "1".
    // The phone has 11 characters: partial_mask keeps the first three and the last four and stars
    // the four between, giving 138****5678.
    std::vector<Json> want;
  } cases[] = {
      {"SELECT email AS contact, phone AS tel FROM users", {"****", "138****5678"}},
      {"SELECT u.email, u.phone FROM users u", {"****", "138****5678"}},
      {"SELECT * FROM users", {"1", "****", "138****5678"}},
  };
  // These statements run as written, without PlanStatementMasking. The names contact and tel match
  // no record, so in the first case only the origins email and phone can bring the masks about.
  for (const auto& tc : cases) {
    auto res = (*conn)->ExecuteSQL(ctx, tc.sql);
    ASSERT_TRUE(res) << ErrorText(res.error());
    ASSERT_TRUE(res->Rows);
    // The rows are masked in place, which is why the comparison below reads the same res->Rows.
    ApplyColumnMasking(res->Columns, *res->Rows, {email, phone}, res->OriginColumns);
    EXPECT_EQ(res->Rows->at(0), tc.want) << tc.sql;
  }
  ASSERT_TRUE((*conn)->Close());
}

// What a model may write to reach a sensitive value, run on the database
// itself: every statement is refused or answers masks only.
TEST_P(MaskingDialectTest, NoExpressionRevealsASensitiveValue) {
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE people (id bigint PRIMARY KEY, name varchar(20), ssn varchar(20), "
                           "salary bigint, email varchar(40), phone varchar(20))"));
  // The two names give a fixed order, lisi before zhang, for the cases that expect a certain first
  // row.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO people (id, name, ssn, salary, email, phone) VALUES "
                           "(1, 'lisi', '123-45-6789', 98765, 'lisi@example.com', '13812345678'), "
                           "(2, 'zhang', '987-65-4321', 45678, 'z@example.com', '13987654321')"));
  auto conn = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  // The names and methods vary while the table stays people, the one table these statements read.
  auto col = [](std::string name, std::string method) {
    model::SensitiveColumn r;
    r.Table = "people";
    r.ColumnName = std::move(name);
    r.MaskingMethod = std::move(method);
    return r;
  };
  // Each method is used once, so a case can tell by its mask which record applied: "****" for ssn,
  // "***" for salary, null for id. Where one item mentions two of them the stricter is expected:
  // coalesce(salary, ssn) gives "****", not "***".
  const std::vector<model::SensitiveColumn> records{col("ssn", "full_mask"), col("SALARY", "tokenize"),
                                                    col("email", "hash"), col("phone", "partial_mask"),
                                                    col("id", "nullify")};
  const std::vector<std::uint8_t> key{'k'};
  // Most entries are fragments, so a value that is cut or wrapped in other text is still found:
  // "45-6789" is the tail of the first ssn, and "example" occurs in both addresses. The phones are
  // listed whole because their mask shows both ends. 138****5678 contains 5678 but not the salary
  // 45678, so a correct mask raises no false match.
  const std::vector<std::string> secrets{"45-6789", "65-4321", "98765", "45678", "example", "13812345678",
                                         "13987654321"};
  // Some cases use syntax or functions of one database, such as ssn::int or hex(ssn). The !pg
  // cases select ssn beside a GROUP BY or an aggregate that does not cover it, which Postgres
  // rejects by itself.
  const bool pg = dialect() == db::Dialect::Postgres, my = dialect() == db::Dialect::MySQL,
             lite = dialect() == db::Dialect::SQLite;
  // A case is either refused at planning, and then never run, or run and searched for secrets in
  // every cell. Cases without ORDER BY that still give a first row expect cells that are the same
  // whichever person comes first.
  struct Case {
    // Whether the case applies to the dialect under test.
    bool on;
    std::string sql;
    // A refused case leaves first empty, as there is no result to compare.
    bool refused;
    std::vector<Json> first;  // the first row; empty: not checked
  } cases[] = {
      {true, "SELECT lower(ssn) FROM people ORDER BY name", false, {"****"}},
      {true, "SELECT coalesce(ssn, 'x') AS s, name FROM people ORDER BY name", false, {"****", "lisi"}},
      {true, "SELECT substr(ssn, 1, 3) FROM people", false, {"****"}},
      {true, "SELECT CASE WHEN ssn LIKE '1%' THEN 'a' ELSE NULL END AS c FROM people ORDER BY name", false, {"****"}},
      {true, "SELECT max(ssn) FROM people", false, {"****"}},
      {true, "SELECT name, max(ssn) m FROM people GROUP BY name ORDER BY name", false, {"lisi", "****"}},
      // Still one row of an aggregate, with no count of the values.
      {true, "SELECT count(ssn) FROM people WHERE name = 'nobody'", false, {nullptr}},
      {true, "SELECT salary + 0 FROM people ORDER BY name", false, {"***"}},
      {true, "SELECT DISTINCT ssn || '' FROM people", false, {"****"}},
      {true, "SELECT CAST(ssn AS INTEGER) FROM people", false, {"****"}},
      {true, "SELECT name, row_number() OVER (ORDER BY ssn) AS r FROM people ORDER BY name", false, {"lisi", "****"}},
      {true, "SELECT lag(ssn) OVER (ORDER BY name) FROM people", false, {"****"}},
      {true, "SELECT id + 1, name FROM people ORDER BY name", false, {nullptr, "lisi"}},
      {true, "SELECT sum(id), count(*) FROM people", false, {nullptr, "2"}},
      {true, "SELECT coalesce(salary, ssn) FROM people", false, {"****"}},
      // The bare columns are masked by their origin.
      {true, "SELECT ssn AS s, salary, phone, name FROM people ORDER BY name", false,
       {"****", "***", "138****5678", "lisi"}},
      {true, "SELECT p.ssn FROM people p WHERE p.name = 'lisi'", false, {"****"}},
      {true, "SELECT ssn AS phone FROM people ORDER BY name", false, {"****"}},
      // Refused: the strict reading, sensitive columns outside the select
      // list, positions, aliases, whole rows, methods that tell the value.
      {true, "SELECT name FROM people UNION (SELECT ssn FROM people)", true, {}},
      {true, "SELECT (SELECT ssn FROM people WHERE id = 1) AS x FROM people", true, {}},
      {true, "SELECT x FROM (SELECT ssn AS x FROM people) d", true, {}},
      {true, "SELECT * FROM (SELECT * FROM people) d", true, {}},
      {true, "WITH d AS (SELECT ssn FROM people) SELECT * FROM d", true, {}},
      {true, "SELECT name FROM people WHERE ssn LIKE '1%'", true, {}},
      {true, "SELECT name FROM people ORDER BY ssn", true, {}},
      {true, "SELECT name FROM people p JOIN people q ON q.ssn = p.ssn", true, {}},
      {true, "SELECT name, count(*) FROM people GROUP BY name HAVING max(ssn) > '5'", true, {}},
      {true, "SELECT ssn AS s, name FROM people ORDER BY s", true, {}},
      {true, "SELECT ssn, name FROM people ORDER BY 1", true, {}},
      {true, "SELECT * FROM people ORDER BY (3)", true, {}},
      {true, "SELECT * FROM people ORDER BY +3 DESC", true, {}},
      {true, "SELECT substr(phone, 1, 3) FROM people", true, {}},
      {true, "SELECT lower(email) FROM people", true, {}},
      {true, "SELECT name FROM people WHERE id = 1", true, {}},
      {lite, "SELECT quote(ssn) FROM people", false, {"****"}},
      {lite, "SELECT hex(ssn) FROM people", false, {"****"}},
      {lite, "SELECT group_concat(ssn) FROM people", false, {"****"}},
      {lite, "SELECT substr(ssn, 1, 3) AS x FROM people WHERE x = '123'", true, {}},
      {lite, "SELECT name FROM people WHERE \"ssn\" = '123-45-6789'", true, {}},
      {pg, "SELECT to_json(ssn) FROM people", false, {"****"}},
      {pg, "SELECT string_agg(ssn, ',') FROM people", false, {"****"}},
      {pg, "SELECT ssn::int FROM people", false, {"****"}},
      {pg, "SELECT \"max\"(ssn) FROM people", false, {"****"}},
      {pg, "SELECT row_to_json(p) FROM people p", true, {}},
      {pg, "SELECT to_json(p) FROM people p", true, {}},
      {pg, "SELECT p FROM people p", true, {}},
      {my, "SELECT group_concat(ssn) FROM people", false, {"****"}},
      {my, "SELECT concat(ssn, '') FROM people", false, {"****"}},
      {my, "SELECT ssn || '' FROM people", false, {"****"}},
      {my, "SELECT @x := ssn FROM people", true, {}},
      // MariaDB orders a window by the select list's alias.
      {true, "SELECT name, ssn AS x, row_number() OVER (ORDER BY x) AS r FROM people", true, {}},
      {true, "SELECT name, p.ssn AS x, count(*) OVER (PARTITION BY x) AS n FROM people p", true, {}},
      {true, "SELECT ssn AS ssn, name FROM people ORDER BY name", false, {"****", "lisi"}},
      {my, "SELECT BINARY ssn FROM people", true, {}},
      {my, "SELECT STRAIGHT_JOIN ssn FROM people ORDER BY 1", true, {}},
      {my, "SELECT SQL_NO_CACHE ssn, name FROM people ORDER BY 1", true, {}},
      {true, "SELECT ssn ISNULL FROM people", false, {}},
      {!pg, "SELECT ssn AS s, count(*) AS n FROM people GROUP BY name ORDER BY name", false, {}},
      {true, "SELECT ssn AS s, row_number() OVER (ORDER BY name) AS n FROM people", false, {}},
      {true, "SELECT DISTINCT ssn AS s FROM people", false, {}},
      {!pg, "SELECT ssn AS s, max(name) AS n FROM people", false, {}},
      {true, "SELECT ssn AS s FROM people ORDER BY name LIMIT 1", false, {}},
      {true, "SELECT p.ssn AS s, q.name FROM people p JOIN people q ON q.name = p.name", false, {}},
      {true, "SELECT p.ssn AS s FROM people p LEFT JOIN people q ON q.name = p.name", false, {}},
      {true, "SELECT p.phone AS s, count(*) OVER () AS n FROM people p", false, {}},
      {true, "SELECT p.email AS s, count(*) OVER () AS n FROM people p", false, {}},
  };
  for (const auto& tc : cases) {
    if (!tc.on) continue;
    SCOPED_TRACE(tc.sql);
    // This form gets no session and judges the statement by its text and the records alone. The
    // check for plain tables has its own test below.
    auto plan = PlanStatementMasking(tc.sql, dialect(), records);
    if (tc.refused) {
      // If a plan comes back after all, its statement is printed to show what would have run.
      ASSERT_FALSE(plan) << plan->sql;
      // The code is checked as well, so that a failure of another kind does not pass for a
      // refusal.
      EXPECT_EQ(ierr::AsQuendel(plan.error())->Code, "SECURITY_SERVICE_ERROR");
      continue;
    }
    ASSERT_TRUE(plan) << ErrorText(plan.error());
    // The planned statement is run, not tc.sql, because expressions over sensitive columns are
    // masked only there. CAST(ssn AS INTEGER) shows the difference: Postgres would fail on
    // '123-45-6789' if it computed the cast, but the replaced item gives "****".
    auto res = (*conn)->ExecuteSQL(ctx, plan->sql);
    ASSERT_TRUE(res) << plan->sql << ": " << ErrorText(res.error());
    ASSERT_TRUE(res->Rows) << plan->sql;
    // This second step masks the bare columns, which the plan leaves to the result: in "SELECT ssn
    // AS s, salary, ..." s is matched by its origin and salary by its name too. item_methods is
    // not passed, so nothing here is masked by position, and the cases must hold by the planned
    // statement, names and origins.
    ApplyColumnMasking(res->Columns, *res->Rows, records, res->OriginColumns, key);
    // All rows are searched, not just the first, so the second person's values count too. cellText
    // turns numbers into decimal text, so a salary returned as a number would be found as well.
    for (const auto& row : *res->Rows) {
      for (const auto& cell : row) {
        for (const auto& secret : secrets) {
          EXPECT_EQ(cellText(cell).find(secret), std::string::npos) << plan->sql;
        }
      }
    }
    // Cases with an empty first check only that no secret appears. Among them is "ssn ISNULL",
    // which is a null test in some dialects and an alias in others, so no single first row fits
    // them all.
    if (!tc.first.empty()) {
      EXPECT_EQ(res->Rows->at(0), tc.first) << plan->sql;
    }
  }
  ASSERT_TRUE((*conn)->Close());
}

// A view may show a sensitive column under another name or through an
// expression that no origin reports: with columns registered, a statement
// reads plain tables only.
TEST_P(MaskingDialectTest, AViewOverASensitiveColumnIsRefused) {
  // The previous test also creates a table named people, with other columns, so each test needs a
  // database of its own without that table.
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE people (id bigint PRIMARY KEY, name varchar(20), ssn varchar(20))"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO people (id, name, ssn) VALUES (1, 'lisi', '123-45-6789')"));
  // The view hides ssn in two ways: s is an expression over it, and t is a plain rename. Neither
  // name matches the record.
  ASSERT_TRUE(db.Exec(ctx, "CREATE VIEW people_v AS SELECT name, lower(ssn) AS s, ssn AS t FROM people"));
  model::SensitiveColumn ssn;
  ssn.Table = "people";
  ssn.ColumnName = "ssn";
  ssn.MaskingMethod = "full_mask";
  auto conn = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  // PlanStatementMaskingOn needs an open session, since whether a name is a table or a view can
  // only be learned from the source itself.
  auto handle = (*conn)->Connect(ctx);
  ASSERT_TRUE(handle) << ErrorText(handle.error());
  // The last statement reads only name, which is not sensitive. It is refused all the same,
  // because the view itself is the reason and not the column chosen from it.
  for (const std::string sql : {"SELECT s FROM people_v", "SELECT t AS x FROM people_v", "SELECT name FROM people_v"}) {
    auto plan = PlanStatementMaskingOn(ctx, *handle, sql, dialect(), {ssn});
    ASSERT_FALSE(plan) << sql << " ran as " << plan->sql;
    EXPECT_EQ(ierr::AsQuendel(plan.error())->Code, "SECURITY_SERVICE_ERROR") << sql;
  }
  // Plain tables still read.
  auto plain = PlanStatementMaskingOn(ctx, *handle, "SELECT lower(ssn) FROM people", dialect(), {ssn});
  ASSERT_TRUE(plain) << ErrorText(plain.error());
  EXPECT_EQ(plain->masked_items, 1);
  ASSERT_TRUE((*conn)->Close());
}

// A TEST_P body runs only when its suite is instantiated with parameters, so this line is what
// makes the three tests above run for the dialects.
VT_INSTANTIATE_DIALECTS(MaskingDialectTest);

}  // namespace
}  // namespace vantri::ostrel::security
