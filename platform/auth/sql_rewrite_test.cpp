/*
 * Pins the exact text that the row and column rewrites give for one SELECT statement, and the
 * exact error text when they refuse it. Small builders make policies and roles, Outcome folds a
 * result into one string, and most tests walk a table of cases comparing that string with the
 * wanted one. Row tests call applyRowLevelSecurity or rowPolicyCondition directly, while column
 * tests go through a fixture that supplies default grants and policies. No database connection is
 * passed in, so a change of spacing, item order or wording in the rewriter is enough to fail a
 * case. The tests share nothing but constants and may run in any order.
 */
#include "platform/auth/sql_rewrite.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace vantri::auth {
namespace {

// Leaving out the table gives an empty TargetTable, which stands for every table, so such a policy
// reaches whatever the statement reads. A test about table matching has to name its table.
model::RowLevelSecurityPolicy RowPolicy(std::string rule, std::string table = "") {
  model::RowLevelSecurityPolicy p;
  p.PolicyRule = std::move(rule);
  p.TargetTable = std::move(table);
  return p;
}

// IDs count up from 1 in list order, so Roles({"a", "b"}) has IDs 1 and 2. Rules are decided by
// the role names, so the IDs merely keep the roles distinct.
std::vector<model::Role> Roles(std::initializer_list<const char*> names) {
  std::vector<model::Role> out;
  uint64_t id = 1;
  for (const char* n : names) out.push_back(model::Role{.ID = id++, .RoleName = n});
  return out;
}

// Without a mask argument MaskConfig stays unset, which suits "hide" and "nullify". A "mask"
// policy built that way reads as start=0 end=0 and is refused, as MaskExpressions shows.
model::ColumnLevelSecurityPolicy ColumnPolicy(std::string column, std::string action,
                                              std::optional<std::string> mask = std::nullopt) {
  model::ColumnLevelSecurityPolicy p;
  p.ColumnName = std::move(column);
  p.Action = std::move(action);
  p.MaskConfig = std::move(mask);
  return p;
}

// "!" + the error text for a failure.
std::string Outcome(const Result<std::string>& r) { return r ? *r : "!" + ErrorText(r.error()); }

// The "!" is the mark Outcome puts before a failure; the rest is the fixed start of the row
// rewrite's refusals. Cases append the reason, so both the prefix and the reason are pinned.
const std::string kRowRefused = "!row-level security cannot be applied to this statement: ";
// Not every column failure starts this way. A SELECT or FROM that cannot be located, a bad mask or
// a bad alias has its own text, which the cases spell out in full.
const std::string kColumnRefused = "!column-level security cannot be applied to this statement: ";

// The statement's own condition goes into parentheses before the policy's is joined by AND;
// otherwise an OR in it would let rows past the policy. The condition must also land before GROUP
// BY, ORDER BY, LIMIT or a closing semicolon.
TEST(RowLevel, WorkedRewrites) {
  const auto east = std::vector{RowPolicy("region = 'east'")};
  // Two rules that must both hold. For an analyst the second becomes FALSE, written 1=0, so no row
  // comes back even where owner_id matches. For a manager it becomes TRUE and vanishes, leaving
  // the owner condition alone.
  const auto owner_and_role = std::vector{RowPolicy("owner_id = {user_id}"), RowPolicy("{role} IN ('manager')")};
  struct Case {
    std::vector<model::RowLevelSecurityPolicy> policies;
    std::vector<model::Role> roles;
    const char* sql;
    const char* want;
  } cases[] = {
      {east, {}, "SELECT id, amount FROM orders", "SELECT id, amount FROM orders WHERE (region = 'east')"},
      {east, {}, "SELECT id FROM orders WHERE amount > 100 ORDER BY id LIMIT 10",
       "SELECT id FROM orders WHERE (amount > 100) AND (region = 'east') ORDER BY id LIMIT 10"},
      {east, {}, "SELECT region, SUM(amount) FROM orders GROUP BY region",
       "SELECT region, SUM(amount) FROM orders WHERE (region = 'east') GROUP BY region"},
      {owner_and_role, Roles({"analyst"}), "SELECT * FROM tasks", "SELECT * FROM tasks WHERE (owner_id = 'u-42') AND 1=0"},
      {owner_and_role, Roles({"manager"}), "SELECT * FROM tasks", "SELECT * FROM tasks WHERE (owner_id = 'u-42')"},
      {east, {}, "SELECT a FROM t;", "SELECT a FROM t WHERE (region = 'east');"},
      {east, {}, "SELECT 1", "SELECT 1"},
      {{}, {}, "SELECT * FROM t", "SELECT * FROM t"},
      // Only the {role} IN (...) expression is decided; the rest of the rule stays.
      {{RowPolicy("{role} IN ('manager', 'analyst') AND region = 'east'")}, Roles({"analyst"}), "SELECT * FROM tasks",
       "SELECT * FROM tasks WHERE (TRUE AND region = 'east')"},
      {{RowPolicy("{role} IN ('manager') OR owner_id = {user_id}")}, Roles({"analyst"}), "SELECT * FROM tasks",
       "SELECT * FROM tasks WHERE (FALSE OR owner_id = 'u-42')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(applyRowLevelSecurity(c.sql, c.policies, "u-42", c.roles)), c.want) << c.sql;
  }
}

TEST(RowLevel, UnchangedAnswersAreTheTextAsReceived) {
  const auto east = std::vector{RowPolicy("region = 'east'")};
  // Neither statement reads a table, so even a policy for every table adds nothing. In the second
  // the word FROM sits inside a text literal and must not count as a clause. The outer blanks have
  // to survive, since the answer is the received text and not a trimmed copy.
  for (const char* sql : {"  SELECT 1  ", "\tSELECT 'x FROM y'\n"}) {
    EXPECT_EQ(Outcome(applyRowLevelSecurity(sql, east, "u", {})), sql);
  }
  // This statement does read a table, but the one rule becomes TRUE for role a and gives no
  // condition. The blanks at both ends show that the received text comes back here too.
  EXPECT_EQ(Outcome(applyRowLevelSecurity(" SELECT a FROM t ", {RowPolicy("{role} IN ('a')")}, "u", Roles({"a"}))),
            " SELECT a FROM t ");
}

// The difference between no value and "1=0" matters: the first adds no filter, the second lets no
// row through. Role names compare by exact case, so 'Manager' does not match manager. A lone IN
// test is reduced to one of these two, while inside a longer rule it is replaced in place, giving
// (FALSE AND TRUE). The lower-case "in" form is not recognised and stays as text.
TEST(RowLevel, RuleConditions) {
  struct Case {
    const char* rule;
    std::vector<std::string> roles;
    const char* user;
    std::optional<std::string> want;
  } cases[] = {
      {"", {"a"}, "u", std::nullopt},
      {"{role} IN ('Manager')", {"manager"}, "u", "1=0"},
      {"{role} IN ('x', 'manager')", {"manager"}, "u", std::nullopt},
      {"{role} = 'manager'", {"manager"}, "u", "({role} = 'manager')"},
      {"{role} = 'manager'", {}, "u", "1=0"},
      {"owner = {user_id} OR editor = {user_id}", {}, "o'neil", "(owner = 'o''neil' OR editor = 'o''neil')"},
      {"{role} IN ('a') AND {role} IN ('b')", {"b"}, "u", "(FALSE AND TRUE)"},
      {"{role} in ('a')", {"a"}, "u", "({role} in ('a'))"},
  };
  for (const auto& c : cases) EXPECT_EQ(rowPolicyCondition(c.rule, c.user, c.roles), c.want) << c.rule;
}

// A user id holding a backslash takes each database's literal form, and
// is refused where the database is not known.
TEST(RowLevel, UserIdLiteralPerDialect) {
  const auto owner = std::vector{RowPolicy("owner = {user_id}")};
  const std::string sql = "SELECT a FROM t";
  // With the C++ escapes undone, the first user id is x, one backslash, a quote and then the OR
  // text. MySQL treats a backslash as an escape, so both it and the quote are doubled there; the
  // PostgreSQL form doubles the quote alone. Either way the literal ends at the last quote and the
  // OR stays part of the value.
  struct Case {
    std::optional<db::Dialect> dialect;
    const char* user;
    std::string want;
  } cases[] = {
      {db::Dialect::MySQL, "x\\' OR 1=1 -- ", "SELECT a FROM t WHERE (owner = 'x\\\\'' OR 1=1 -- ')"},
      {db::Dialect::Postgres, "x\\' OR 1=1 -- ", "SELECT a FROM t WHERE (owner = 'x\\'' OR 1=1 -- ')"},
      {db::Dialect::SQLite, "x\\", "SELECT a FROM t WHERE (owner = 'x\\')"},
      {db::Dialect::MySQL, "o'neil", "SELECT a FROM t WHERE (owner = 'o''neil')"},
      {std::nullopt, "o'neil", "SELECT a FROM t WHERE (owner = 'o''neil')"},
      {std::nullopt, "x\\",
       kRowRefused + "the user id holds a backslash, which reads differently on different databases"},
  };
  for (const auto& c : cases) {
    // An unset dialect picks the overload without one, which has to produce text that reads the
    // same on every database. A quote can be written that way, a backslash cannot, hence the
    // refusal in the last case.
    auto got = c.dialect ? applyRowLevelSecurity(sql, owner, c.user, {}, *c.dialect)
                         : applyRowLevelSecurity(sql, owner, c.user, {});
    EXPECT_EQ(Outcome(got), c.want) << c.user;
  }
  // The same literal form when the condition is asked for without a statement: the id holds one
  // backslash and the MySQL literal holds two.
  EXPECT_EQ(rowPolicyCondition("owner = {user_id}", "a\\b", {}, db::Dialect::MySQL), "(owner = 'a\\\\b')");
  // A rule without the id reads the same everywhere.
  EXPECT_EQ(Outcome(applyRowLevelSecurity(sql, {RowPolicy("region = 'east'")}, "x\\", {})),
            "SELECT a FROM t WHERE (region = 'east')");
}

// Conditions follow the order of the policy list and repeats are not merged. Under AND a repeated
// condition leaves the same rows, so the second (a = 1) changes the text but not the result.
TEST(RowLevel, PoliciesInOrderAndTwiceWhenReachedTwice) {
  auto p = RowPolicy("a = 1");
  EXPECT_EQ(Outcome(applyRowLevelSecurity("SELECT x FROM t", {p, RowPolicy("b = 2"), p}, "u", {})),
            "SELECT x FROM t WHERE (a = 1) AND (b = 2) AND (a = 1)");
}

TEST(RowLevel, PolicyAppliesToItsTargetTableOnly) {
  // Names match without regard to case or quoting. A schema missing on either side matches, so
  // public.orders concerns plain orders; when both sides have one they must agree, so sales.orders
  // is left alone. A database name in front is ignored. The qualify, lock and offset cases use
  // words that can also be keywords as table aliases, and orders after them must still be found.
  struct Case {
    const char* target;
    const char* sql;
    bool applied;
  } cases[] = {
      {"orders", "SELECT * FROM orders o", true},
      {"ORDERS", "SELECT * FROM \"Orders\"", true},
      {"orders", "SELECT * FROM customers", false},
      {"orders", "SELECT * FROM customers c JOIN orders o ON o.cid = c.id", true},
      {"public.orders", "SELECT * FROM orders", true},
      {"public.orders", "SELECT * FROM sales.orders", false},
      {"public.orders", "SELECT * FROM mydb.public.orders", true},
      {"mydb.public.orders", "SELECT * FROM public.orders", true},
      {"public.orders", "SELECT * FROM mydb.sales.orders", false},
      {"orders", "SELECT * FROM t qualify, orders", true},
      {"orders", "SELECT * FROM t lock JOIN orders ON lock.id = orders.id", true},
      {"orders", "SELECT * FROM t AS offset, orders", true},
      {"*", "SELECT * FROM anything", true},
      {"  ", "SELECT * FROM anything", true},
      // A statement the splice cannot handle is refused only when it names the table.
      {"orders", "SELECT * FROM customers WHERE id IN (SELECT cid FROM invoices)", false},
  };
  for (const auto& c : cases) {
    auto got = Outcome(applyRowLevelSecurity(c.sql, {RowPolicy("flag = 1", c.target)}, "u", {}));
    // Any change counts as applied, and so does a refusal, whose text starts with "!". The failure
    // message prints the outcome so that the two can be told apart.
    EXPECT_EQ(got != c.sql, c.applied) << c.target << " / " << c.sql << " -> " << got;
  }
  // Same shape as the last case above, but now the subquery reads the table under the policy. A
  // condition on the outer WHERE would not filter those inner rows, so the statement is refused.
  EXPECT_EQ(Outcome(applyRowLevelSecurity("SELECT * FROM customers WHERE id IN (SELECT cid FROM orders)",
                                          {RowPolicy("flag = 1", "orders")}, "u", {})),
            kRowRefused + "it has a subquery");
}

// The table a policy protects, read under another name by the strict
// reading: PostgreSQL's ONLY and a text in the table's place (SQLite reads
// it as the table's name). Without the database at hand, each is refused.
TEST(RowLevel, OnlyAndTextTableNamesAreRefused) {
  // The policy names one table on purpose. If ONLY were taken for the table's name and secret for
  // its alias, no policy would seem to concern the statement and it would pass unfiltered. A
  // policy for every table would not show that mistake.
  const auto secret = std::vector{RowPolicy("region = 'east'", "secret")};
  struct Case {
    const char* sql;
    std::optional<db::Dialect> dialect;
    std::string want;
  } cases[] = {
      {"SELECT * FROM ONLY secret", db::Dialect::Postgres, kRowRefused + "it reads a table with ONLY"},
      {"SELECT o.note FROM other o JOIN ONLY secret s ON s.id = o.secret_id", db::Dialect::Postgres,
       kRowRefused + "it reads a table with ONLY"},
      {"SELECT * FROM ONLY secret", std::nullopt, kRowRefused + "it reads a table with ONLY"},
      {"SELECT name FROM 'secret'", db::Dialect::SQLite, kRowRefused + "it names a table with a text literal"},
      {"SELECT name FROM other, 'secret' s", std::nullopt, kRowRefused + "it names a table with a text literal"},
  };
  for (const auto& c : cases) {
    auto got = c.dialect ? applyRowLevelSecurity(c.sql, secret, "u", {}, *c.dialect)
                         : applyRowLevelSecurity(c.sql, secret, "u", {});
    EXPECT_EQ(Outcome(got), c.want) << c.sql;
  }
}

// Statements that try to escape the row filter: each is refused or filtered.
// The policy condition goes in before the statement's own placeholders: one
// that holds a "?" would take the statement's bound values.
TEST(RowLevel, BoundPlaceholdersKeepTheirValues) {
  // Values bind to placeholders by position: the first to b, the second to LIMIT. The policy
  // condition is inserted between the two, so a "?" in it would become the second placeholder and
  // take the LIMIT value.
  const std::string sql = "SELECT a FROM t WHERE b = ? ORDER BY a LIMIT ?";
  // Here the question mark lies inside a text literal, so it is no placeholder and the rule is
  // accepted.
  EXPECT_EQ(Outcome(applyRowLevelSecurity(sql, {RowPolicy("region = 'what?'")}, "u", {})),
            "SELECT a FROM t WHERE (b = ?) AND (region = 'what?') ORDER BY a LIMIT ?");
  EXPECT_EQ(Outcome(applyRowLevelSecurity(sql, {RowPolicy("owner = ?")}, "u", {})),
            kRowRefused + "a row policy holds a \"?\", which would take a value bound to the statement");
  // The statement has no placeholder of its own, so there is no bound value to displace and the
  // rule's text goes in as written.
  EXPECT_EQ(Outcome(applyRowLevelSecurity("SELECT a FROM t", {RowPolicy("owner = ?")}, "u", {})),
            "SELECT a FROM t WHERE (owner = ?)");
}

TEST(RowLevel, BypassAttemptsAreRefusedOrFiltered) {
  // With no target table this policy concerns each table read below, so a statement the strict
  // reading cannot account for must be refused; it cannot pass as unconcerned.
  const auto east = std::vector{RowPolicy("region = 'east'")};
  // The wanted text names the exact reason, which also pins which check reports first. In '\' OR
  // 1=1 -- ' the comment is reported, and without the dashes the quoting is: where a backslash
  // escapes, the string runs on past the second quote, elsewhere it ends there. The later cases
  // are accepted and show that keywords inside literals, parentheses or window clauses do not move
  // the point of insertion.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT a FROM t -- x", kRowRefused + "it holds a comment"},
      {"SELECT a FROM t /* x */", kRowRefused + "it holds a comment"},
      {"SELECT a FROM t # x", kRowRefused + "it holds a comment"},
      {"SELECT a FROM t WHERE b = '\\' OR 1=1 -- '", kRowRefused + "it holds a comment"},
      {"SELECT a FROM t WHERE b = '\\' OR 1 = 1 OR c = '", kRowRefused + "its quoting reads differently on different databases"},
      {"SELECT $$x$$ FROM t", kRowRefused + "its quoting reads differently on different databases"},
      {"SELECT a FROM t; SELECT b FROM u", kRowRefused + "it holds more than one statement"},
      {"SELECT * FROM {oj t}", kRowRefused + "it holds an escape in braces"},
      {"SELECT * FROM {oj u LEFT OUTER JOIN t ON u.id = t.id}", kRowRefused + "it holds an escape in braces"},
      {"(SELECT a FROM t)", kRowRefused + "it does not begin with SELECT or WITH"},
      {"EXPLAIN SELECT * FROM t", kRowRefused + "it does not begin with SELECT or WITH"},
      {"TABLE orders", kRowRefused + "it does not begin with SELECT or WITH"},
      {"WITH x AS (SELECT * FROM orders) SELECT * FROM x", kRowRefused + "it has a common table expression"},
      {"SELECT a FROM t UNION SELECT b FROM u", kRowRefused + "it has a set operation"},
      {"SELECT a FROM t UNION (SELECT b FROM u)", kRowRefused + "it has a set operation"},
      {"SELECT a FROM t WHERE b = 1 UNION\vALL SELECT c FROM u", kRowRefused + "it has a set operation"},
      {"SELECT a INTO x FROM t", kRowRefused + "it is a SELECT ... INTO"},
      {"SELECT * FROM orders WHERE id IN (SELECT id FROM orders)", kRowRefused + "it has a subquery"},
      {"SELECT * FROM (SELECT * FROM orders) s", kRowRefused + "it has a subquery"},
      {"SELECT a FROM t WHERE x IN (TABLE secret)", kRowRefused + "it has a subquery"},
      {"SELECT a FROM(t)", kRowRefused + "its FROM is not set off by white space"},
      {"SELECT \"a\"FROM t", kRowRefused + "its FROM is not set off by white space"},
      {"SELECT a FROM t WHERE(b = 1)", kRowRefused + "its WHERE is not set off by white space"},
      {"SELECT a FROM t WHERE b = 'x'ORDER BY a", kRowRefused + "a clause keyword is not set off by white space"},
      // keywords inside literals, parentheses and other clauses do not move the splice
      {"SELECT a FROM t WHERE x = 'a ORDER BY b'", "SELECT a FROM t WHERE (x = 'a ORDER BY b') AND (region = 'east')"},
      {"SELECT ' WHERE ' FROM t", "SELECT ' WHERE ' FROM t WHERE (region = 'east')"},
      {"SELECT a FROM t WHERE x = 1 OR 1 = 1", "SELECT a FROM t WHERE (x = 1 OR 1 = 1) AND (region = 'east')"},
      {"SELECT COUNT(*) FILTER (WHERE x > 1) FROM t", "SELECT COUNT(*) FILTER (WHERE x > 1) FROM t WHERE (region = 'east')"},
      {"SELECT ROW_NUMBER() OVER (ORDER BY id) FROM t LIMIT 5",
       "SELECT ROW_NUMBER() OVER (ORDER BY id) FROM t WHERE (region = 'east') LIMIT 5"},
      {"SELECT EXTRACT(YEAR FROM d) FROM t", "SELECT EXTRACT(YEAR FROM d) FROM t WHERE (region = 'east')"},
      {"select a from t where b = 1 order by a", "select a from t WHERE (b = 1) AND (region = 'east') order by a"},
      {"SELECT a\vFROM t\vWHERE b = 1\vLIMIT 2", "SELECT a\vFROM t WHERE (b = 1) AND (region = 'east')\vLIMIT 2"},
      {"SELECT a FROM t WHERE b = 1;  ", "SELECT a FROM t WHERE (b = 1) AND (region = 'east');"},
  };
  // No dialect is passed, so the statement is read under the rules of every database at once. That
  // is why "#", a comment on MySQL, and "$$", a quote on PostgreSQL, are both refused.
  for (const auto& c : cases) EXPECT_EQ(Outcome(applyRowLevelSecurity(c.sql, east, "u", {})), c.want) << c.sql;
}

// Supplies the grants and policies that most column tests share, with one policy for each of the
// three actions. Both members are const, and GoogleTest builds a fresh fixture for each test, so
// nothing carries over between tests.
class ColumnLevel : public ::testing::Test {
 protected:
  // The columns under a policy are deliberately absent here. A masked phone and a nulled ssn still
  // come back without a grant, since the policy decides for them, whereas department has neither a
  // grant nor a policy and is dropped.
  const std::vector<std::string> allowed = {"id", "name", "email"};
  const std::vector<model::ColumnLevelSecurityPolicy> policies = {
      ColumnPolicy("phone", "mask", R"({"type":"partial","start":3,"end":7})"),
      ColumnPolicy("ssn", "nullify"),
      ColumnPolicy("salary", "hide"),
  };
  // Takes the dialect as a name, so it reaches the string_view overload: the name chooses the form
  // of the mask, while the statement is read under every database's rules.
  std::string Rewrite(std::string_view sql, const std::vector<std::string>& grants,
                      const std::vector<model::ColumnLevelSecurityPolicy>& column_policies,
                      std::string_view dialect = "postgres") {
    return Outcome(applyColumnLevelSecurityToQuery(sql, grants, column_policies, dialect));
  }
  std::string Rewrite(std::string_view sql) { return Rewrite(sql, allowed, policies); }
};

// A changed item must keep its result name, so a masked s.phone gets AS phone and a nulled ssn
// keeps AS id_no. The mask from 3 to 7 gives 7 - 3 = 4 stars. It needs a plain column, so
// LOWER(phone) is an error. When no item is left the answer is an error too, because an empty
// select list is no usable statement.
TEST_F(ColumnLevel, WorkedRewrites) {
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT id, name FROM staff", "SELECT id, name FROM staff"},
      {"SELECT id, name, salary FROM staff", "SELECT id, name FROM staff"},
      {"SELECT s.name, s.phone FROM staff s",
       "SELECT s.name, CONCAT(LEFT(s.phone, 3), '****', RIGHT(s.phone, LENGTH(s.phone) - 7)) AS phone FROM staff s"},
      {"SELECT name, ssn AS id_no FROM staff WHERE id = 7", "SELECT name, NULL AS id_no FROM staff WHERE id = 7"},
      {"SELECT UPPER(name) AS n FROM staff", "SELECT UPPER(name) AS n FROM staff"},
      {"SELECT LOWER(phone) AS p FROM staff", "!拒绝为非法列引用生成脱敏表达式: \"LOWER(phone)\""},
      {"SELECT department FROM staff", "!all columns removed due to CLS policy"},
      {"SELECT * FROM staff", "!all columns removed due to CLS policy"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.sql), c.want) << c.sql;
}

TEST_F(ColumnLevel, ItemsAndGrants) {
  struct Case {
    const char* sql;
    // A table.column grant holds for that table alone, with aliases resolved first: o.amount is
    // orders.amount. A bare amount is accepted when orders is the one table read, but dropped in
    // the join with customers, where it cannot be tied to orders.
    std::vector<std::string> grants;
    // An unchanged list keeps its spacing; a changed one is joined again with ", ". Dropping a
    // column from the list is not enough when WHERE, GROUP BY, HAVING, ORDER BY or a join uses it,
    // so those statements are refused. ORDER BY n passes for UPPER(name) AS n, as name is granted,
    // but not for secret AS n, where the row order would reveal the order of the hidden values.
    std::string want;
  } cases[] = {
      {"  SELECT  id,name   FROM staff ", allowed, "  SELECT  id,name   FROM staff "},
      {"SELECT DISTINCT name, id FROM t", allowed, "SELECT id FROM t"},
      {"SELECT COALESCE(id, name), email FROM t", allowed, "SELECT email FROM t"},
      {"SELECT amount, o.amount, \"Amount\" FROM orders o", {"amount"}, "SELECT amount, o.amount, \"Amount\" FROM orders o"},
      // grants written as table.column
      {"SELECT amount FROM orders", {"orders.amount"}, "SELECT amount FROM orders"},
      {"SELECT amount, id FROM customers", {"orders.amount", "id"}, "SELECT id FROM customers"},
      {"SELECT o.amount, c.id FROM orders o JOIN customers c ON o.cid = c.id",
       {"orders.amount", "customers.id", "orders.cid"},
       "SELECT o.amount, c.id FROM orders o JOIN customers c ON o.cid = c.id"},
      {"SELECT c.amount, c.id FROM orders o JOIN customers c ON o.cid = c.id",
       {"orders.amount", "customers.id", "orders.cid"}, "SELECT c.id FROM orders o JOIN customers c ON o.cid = c.id"},
      {"SELECT amount, c.id FROM orders o JOIN customers c ON o.cid = c.id",
       {"orders.amount", "customers.id", "orders.cid"}, "SELECT c.id FROM orders o JOIN customers c ON o.cid = c.id"},
      // a column that is not granted is refused outside the select list:
      // each comparison would answer a question about its values
      {"SELECT o.amount, c.id FROM orders o JOIN customers c ON o.cid = c.id", {"orders.amount", "customers.id"},
       kColumnRefused + "it uses cid, which is not granted, outside the select list"},
      {"SELECT id FROM staff WHERE secret = 'x'", allowed,
       kColumnRefused + "it uses secret, which is not granted, outside the select list"},
      {"SELECT id FROM staff GROUP BY id, secret", allowed,
       kColumnRefused + "it uses secret, which is not granted, outside the select list"},
      {"SELECT id FROM staff ORDER BY secret", allowed,
       kColumnRefused + "it uses secret, which is not granted, outside the select list"},
      {"SELECT COUNT(*) AS n FROM staff HAVING MAX(secret) > 'm'", allowed,
       kColumnRefused + "it uses secret, which is not granted, outside the select list"},
      // an ORDER BY item that names a select alias orders by that item
      {"SELECT UPPER(name) AS n, id FROM staff ORDER BY n", allowed, "SELECT UPPER(name) AS n, id FROM staff ORDER BY n"},
      {"SELECT COUNT(*) AS n, id FROM staff GROUP BY id ORDER BY n", allowed,
       kColumnRefused + "it uses n, which is not granted, outside the select list"},
      {"SELECT secret AS n, id FROM staff ORDER BY n", allowed,
       kColumnRefused + "it uses n, which is not granted, outside the select list"},
      {"SELECT COUNT(*) AS n, id FROM staff GROUP BY id ORDER BY n + 0", allowed,
       kColumnRefused + "it uses n, which is not granted, outside the select list"},
      {"SELECT * FROM staff", {"staff.*"}, "SELECT * FROM staff"},
      // every column an item names must be granted
      {"SELECT COALESCE(name) || secret AS x, id FROM staff", allowed, "SELECT id FROM staff"},
      {"SELECT CASE WHEN (name) = 'a' THEN secret END AS x, id FROM staff", allowed, "SELECT id FROM staff"},
  };
  // The policy list is empty, so the grants alone decide every case here.
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.sql, c.grants, {}), c.want) << c.sql;
}

TEST_F(ColumnLevel, WithoutGrantsThePoliciesStillApply) {
  // The text is written out instead of using kNoAllowedColumns, so a change to the constant fails
  // here. Callers recognise this wording.
  EXPECT_EQ(Rewrite("SELECT id, name FROM staff", {}, {}), "!no allowed columns specified for user");
  // All outcomes in one statement: name has no policy and stays, salary is dropped, phone is
  // masked and ssn becomes NULL under its own name.
  EXPECT_EQ(Rewrite("SELECT name, salary, phone, ssn FROM staff", {}, policies),
            "SELECT name, CONCAT(LEFT(phone, 3), '****', RIGHT(phone, LENGTH(phone) - 7)) AS phone, NULL AS ssn FROM staff");
  // Without grants a column that no policy names is kept. With the fixture's grants the same
  // department column is dropped.
  EXPECT_EQ(Rewrite("SELECT name, department FROM staff", {}, policies), "SELECT name, department FROM staff");
  // An expression over a hidden column would still give its value away, so the whole item goes,
  // not just the column name in it.
  EXPECT_EQ(Rewrite("SELECT salary + 0 AS s, name FROM staff", {}, policies), "SELECT name FROM staff");
  // The star inside COUNT counts rows and returns no column values, so it is accepted, unlike the
  // two stars below, which would expand to the hidden columns.
  EXPECT_EQ(Rewrite("SELECT COUNT(*) FROM staff", {}, policies), "SELECT COUNT(*) FROM staff");
  EXPECT_EQ(Rewrite("SELECT * FROM staff", {}, policies), kColumnRefused + "column policies cannot be applied to *");
  EXPECT_EQ(Rewrite("SELECT s.* FROM staff s", {}, policies), kColumnRefused + "column policies cannot be applied to *");
  // whole rows carry the hidden columns
  for (const char* sql : {"SELECT s FROM staff s", "SELECT to_json(staff) AS j FROM staff", "SELECT row_to_json(s.*) FROM staff s",
                          "SELECT (s.*)::text FROM staff AS s"}) {
    // PostgreSQL lets a table name or alias stand for the whole row as a value, so s or staff in
    // an expression carries salary without naming it.
    EXPECT_EQ(Rewrite(sql, {}, policies), kColumnRefused + "column policies cannot be applied to a whole row") << sql;
  }
}

// Statements that try to read a hidden column: each is refused or filtered.
TEST_F(ColumnLevel, BypassAttemptsAreRefusedOrFiltered) {
  // UNION TABLE payroll has one SELECT keyword but still reads a second source, so it is refused
  // like the others. Column names match without quotes and case, which drops all four spellings of
  // salary. Every column in an expression counts, not just the first in parentheses: with salary
  // the item is dropped, with ssn it becomes NULL AS n2, and with phone it is an error, since a
  // mask needs a plain column.
  struct Case {
    const char* sql;
    // A comma or FROM inside a literal does not split the list; the literal is then dropped as an
    // item that is no granted column. FROM(staff) and SELECT(name) fail with a message about
    // locating the clause, as both keywords must be set off by white space.
    std::string want;
  } cases[] = {
      {"SELECT name, (SELECT salary FROM staff LIMIT 1) FROM staff", kColumnRefused + "it has more than one SELECT"},
      {"SELECT name FROM staff UNION SELECT salary FROM staff", kColumnRefused + "it has more than one SELECT"},
      {"WITH x AS (SELECT salary AS name FROM staff) SELECT name FROM x", kColumnRefused + "it has more than one SELECT"},
      {"SELECT name FROM staff UNION TABLE payroll", kColumnRefused + "it has more than one SELECT"},
      {"SELECT name -- , salary\n FROM staff", kColumnRefused + "it holds a comment"},
      {"SELECT name, salary FROM staff WHERE note = '\\' OR 'x' = '", kColumnRefused + "its quoting reads differently on different databases"},
      {"SELECT name FROM staff; SELECT salary FROM staff", kColumnRefused + "it holds more than one statement"},
      {"(SELECT salary FROM staff)", kColumnRefused + "it does not begin with SELECT or WITH"},
      {"SELECT \"SALARY\", SaLaRy, `salary`, s.\"Salary\", name FROM staff s", "SELECT name FROM staff s"},
      {"SELECT name, 'a,b' FROM staff", "SELECT name FROM staff"},
      {"SELECT name, 'x FROM y' AS z, salary FROM staff", "SELECT name FROM staff"},
      {"SELECT name, COALESCE(name) || salary AS n2 FROM staff", "SELECT name FROM staff"},
      {"SELECT name, COALESCE(name) || ssn AS n2 FROM staff", "SELECT name, NULL AS n2 FROM staff"},
      {"SELECT name, UPPER(name) || phone AS p FROM staff", "!拒绝为非法列引用生成脱敏表达式: \"UPPER(name) || phone\""},
      {"SELECT name FROM(staff)", "!CLS 策略应用失败：无法在 SQL 中定位 FROM 子句"},
      {"SELECT name FROM", "!CLS 策略应用失败：无法在 SQL 中定位 FROM 子句"},
      {"SELECT(name) FROM staff", "!CLS 策略应用失败：无法在 SQL 中定位 SELECT 子句"},
      {"SELECT EXTRACT(YEAR FROM d) AS y, name FROM staff", "SELECT name FROM staff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.sql), c.want) << c.sql;
}

TEST_F(ColumnLevel, AnUnclosedQuoteIsNeverPairedWithAMasksQuotes) {
  // Found by fuzzing: the mask's own quotes closed the caller's string and
  // left "###" outside it, where MySQL reads a comment.
  const std::vector<model::ColumnLevelSecurityPolicy> mask_email = {
      ColumnPolicy("email", "mask", R"({"type":"partial","start":2,"end":5,"char":"#"})")};
  for (auto dialect : {"mysql", "postgres", "sqlite"}) {
    // The quote before name never closes, so email lies inside the literal and is no item.
    // Splitting blindly at commas would still find it and insert the mask, whose 5 - 2 = 3
    // characters make '###'.
    std::string out = Rewrite("SELECT id, 'name, email FROM users", {"id", "name", "email"}, mask_email, dialect);
    // Any refusal will do, so the reason is not pinned; what matters is that no rewritten
    // statement comes out under any of the three names.
    EXPECT_TRUE(out.starts_with("!")) << dialect << ": " << out;
  }
}

TEST_F(ColumnLevel, PoliciesResolvePerColumn) {
  // hide beats mask whatever the order; of two masks the first stays
  auto hide_wins = Rewrite("SELECT phone, name FROM t", allowed,
                           {ColumnPolicy("phone", "mask", R"({"start":0,"end":1})"), ColumnPolicy(" PHONE ", "hide")});
  // " PHONE " is trimmed and put in lower case, so both policies share the key phone. Rank 3 for
  // hide then replaces rank 1 for mask, though the mask came first.
  EXPECT_EQ(hide_wins, "SELECT name FROM t");
  auto first_mask = Rewrite("SELECT phone FROM t", allowed,
                            {ColumnPolicy("phone", "mask", R"({"start":0,"end":1,"char":"#"})"),
                             ColumnPolicy("phone", "mask", R"({"start":0,"end":2})")});
  // At equal rank the first policy stays, so the mask runs from 0 to 1 with one "#". Had the
  // second won, there would be two stars and a tail of LENGTH(phone) - 2.
  EXPECT_EQ(first_mask, "SELECT CONCAT(LEFT(phone, 0), '#', RIGHT(phone, LENGTH(phone) - 1)) AS phone FROM t");
  // a policy names a column in any table of the statement
  EXPECT_EQ(Rewrite("SELECT a.salary, b.salary, a.id FROM x a JOIN y b ON a.id = b.id"),
            "SELECT a.id FROM x a JOIN y b ON a.id = b.id");
  // The first two entries are left out for lacking a column name or an action. Actions are
  // compared as written, so "HIDE" ranks 0 and "nullify" with rank 2 takes its place.
  auto map = buildCLSPolicyMap({ColumnPolicy("", "hide"), ColumnPolicy("c", ""), ColumnPolicy("c", "HIDE"),
                                ColumnPolicy("c", "nullify")});
  // ASSERT ends the test here if the map is empty, before at("c") would throw.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("c").Action, "nullify");
}

TEST_F(ColumnLevel, MaskExpressions) {
  selectColumnRef phone{"phone", "phone", "phone", "phone"};
  // The mask text is repeated once per masked character: start 0, end 2 and "##" give "####". With
  // end 7 the kept tail starts at character 8, hence substr(phone, 8) on SQLite. An unset or blank
  // setting reads as 0 and 0 and fails start < end. The mask text goes into a quoted literal, so a
  // quote in it is refused, and a span over 1024 is refused before such a long literal is built.
  struct Case {
    std::optional<std::string> mask;
    const char* dialect;
    std::string want;
  } cases[] = {
      {R"({"start":3,"end":7})", "postgres", "CONCAT(LEFT(phone, 3), '****', RIGHT(phone, LENGTH(phone) - 7)) AS phone"},
      {R"({"start":3,"end":7})", "SQLite", "substr(phone, 1, 3) || '****' || substr(phone, 8) AS phone"},
      {R"({"start":0,"end":2,"char":"##"})", "postgres", "CONCAT(LEFT(phone, 0), '####', RIGHT(phone, LENGTH(phone) - 2)) AS phone"},
      {std::nullopt, "postgres", "!CLS mask 配置非法: start=0 end=0（需 0 <= start < end）"},
      {"  ", "postgres", "!CLS mask 配置非法: start=0 end=0（需 0 <= start < end）"},
      {R"({"start":5,"end":5})", "postgres", "!CLS mask 配置非法: start=5 end=5（需 0 <= start < end）"},
      {R"({"start":-1,"end":2})", "postgres", "!CLS mask 配置非法: start=-1 end=2（需 0 <= start < end）"},
      {R"({"type":"full","start":0,"end":2})", "postgres", "!不支持的脱敏类型: \"full\"（仅支持 partial）"},
      {R"({"start":0,"end":2,"char":"'"})", "postgres", "!CLS mask 字符非法: \"'\""},
      {R"({"start":0,"end":2,"char":";"})", "postgres", "!CLS mask 字符非法: \";\""},
      {R"({"start":"3","end":7})", "postgres", "!CLS mask 配置非法: \"start\" must be an integer"},
      {R"({"start":0,"end":100000000000})", "postgres", "!CLS mask 配置非法: end-start=100000000000 exceeds 1024"},
      {"[1]", "postgres", "!CLS mask 配置非法: mask settings must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = Outcome(buildMaskExpression(phone, ColumnPolicy("phone", "mask", c.mask), c.dialect));
    EXPECT_EQ(got, c.want) << c.mask.value_or("(none)");
  }
  // Only the start is compared, because the rest of the message describes the JSON syntax error
  // and its wording is not fixed here.
  auto bad_json = Outcome(buildMaskExpression(phone, ColumnPolicy("phone", "mask", "{"), "postgres"));
  EXPECT_TRUE(bad_json.starts_with("!CLS mask 配置非法: ")) << bad_json;
  // The mask setting is valid, so the quoted alias is the one reason for the refusal. The alias is
  // written into the new select item as it stands, so it has to pass validateSelectAlias first.
  selectColumnRef bad_alias{"phone AS \"P\"", "phone", "\"P\"", "phone"};
  EXPECT_EQ(Outcome(buildMaskExpression(bad_alias, ColumnPolicy("phone", "mask", R"({"start":0,"end":1})"), "x")),
            "!拒绝为非法列别名生成 CLS 表达式: " + text::Quote("\"P\""));
  // Nulling a column writes an alias too, as NULL AS id_no, so the same check applies to it.
  EXPECT_EQ(Rewrite("SELECT ssn AS \"Id No\" FROM staff"), "!拒绝为非法列别名生成 CLS 表达式: " + text::Quote("\"Id No\""));
}

TEST(SelectItems, Parse) {
  // The wanted fields stand in the order original, expr, alias, colName. For a call, colName is
  // the text from the first "(" to the first ")", so f(g(x)) gives "g(x". Without AS the alias
  // repeats colName, and DISTINCT is not split off from the name after it.
  struct Case {
    const char* item;
    selectColumnRef want;
  } cases[] = {
      {" s.phone ", {"s.phone", "s.phone", "phone", "phone"}},
      {"ssn as id_no", {"ssn as id_no", "ssn", "id_no", "ssn"}},
      {"COUNT(id) AS n", {"COUNT(id) AS n", "COUNT(id)", "n", "id"}},
      {"COUNT(*)", {"COUNT(*)", "COUNT(*)", "*", "*"}},
      {"\"Amount\"", {"\"Amount\"", "\"Amount\"", "Amount", "Amount"}},
      {"f(g(x))", {"f(g(x))", "f(g(x))", "g(x", "g(x"}},
      {"DISTINCT name", {"DISTINCT name", "DISTINCT name", "DISTINCT name", "DISTINCT name"}},
  };
  for (const auto& c : cases) {
    auto got = parseSelectColumnRef(c.item);
    EXPECT_EQ(got.original, c.want.original) << c.item;
    EXPECT_EQ(got.expr, c.want.expr) << c.item;
    EXPECT_EQ(got.alias, c.want.alias) << c.item;
    EXPECT_EQ(got.colName, c.want.colName) << c.item;
  }
  // Letters, digits, underscores and dots may follow the first character, but a digit may not come
  // first.
  EXPECT_TRUE(validateSelectAlias("a.b_1"));
  EXPECT_FALSE(validateSelectAlias("1a"));
}

}  // namespace
}  // namespace vantri::auth
