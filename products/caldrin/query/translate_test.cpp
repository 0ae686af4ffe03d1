// Parsing and rewriting of ontology SQL into physical SQL, through the
// service's translation over a fake ontology and pass-through security.
#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "products/caldrin/query/test_util.h"

namespace vantri::caldrin::query {
namespace {

using namespace testing_util;

// Drives translation from ontology SQL to physical SQL and compares the result, or the refusal
// text, as one string. The fixture joins a FakeReader filled by Shop, a FakeSecurity with empty
// marks and a stubRunner into an OntologySQLService, and most tests go through its SQL() helper.
// One test calls checkStatement and parse directly to look at the collected aliases, and the last
// calls joinTokens alone. The runner supplies nothing but the dialect: its Session and Run fail,
// so no case can rest on a database.
class stubRunner final : public statementRunner {
 public:
  // Public so that a test can switch it after the service has taken the runner; Dialect() reads
  // the current value at each call.
  db::Dialect dialect = db::Dialect::SQLite;
  db::Dialect Dialect() const override { return dialect; }
  Result<db::Database> Session(const ctx::Context&) override { return Fail(NewError("no session")); }
  Result<QueryResult> Run(const ctx::Context&, const std::string&, const db::Args&) override {
    return Fail(NewError("not run"));
  }
};

class TranslateTest : public ::testing::Test {
 protected:
  // With empty marks ApplyRLS and ApplyCLS return the SQL they are given, so the expected strings
  // hold the rewrite's output and no trailing comments.
  TranslateTest() {
    security->rls_mark = "";
    security->cls_mark = "";
    svc.WithRunner(runner);
  }

  // The physical SQL, or "! " and the error's detail.
  std::string SQL(const std::string& sql, int limit = 0, SQLMeta* meta = nullptr,
                  std::vector<std::string>* args = nullptr) {
    // The limit is the caller's, not the statement's: 0, the default here, leads to DefaultLimit
    // when the statement has no LIMIT of its own.
    auto tr = svc.translate(ctx::Background(), sql, "u1", limit);
    if (!tr) {
      // The refusals in the tables are the Detail of a Quendel error. Any other error falls back
      // to its plain text, so a failure still shows up as a readable mismatch.
      auto q = ierr::AsQuendel(tr.error());
      return "! " + (q ? q->Detail : ErrorText(tr.error()));
    }
    // Both outputs are written on success only. After a refusal they keep what an earlier call
    // left in them, so a test must not read them then.
    if (meta) *meta = tr->meta;
    if (args) *args = tr->args;
    return tr->physicalSQL;
  }

  // GoogleTest builds a new fixture for each test, so a cleared log or a changed dialect does not
  // reach the next one.
  std::shared_ptr<FakeReader> reader = Shop();
  std::shared_ptr<FakeSecurity> security = std::make_shared<FakeSecurity>();
  std::shared_ptr<stubRunner> runner = std::make_shared<stubRunner>();
  // Members are built in the order of declaration, so svc has to stand after reader and security,
  // which its initializer uses.
  OntologySQLService svc{reader, security};
};

// Strings are compared whole, so blanks count too: COUNT(1) is expected back as COUNT (1).
struct Rewrite {
  const char* sql;
  const char* physical;  // or "! " and the refusal
};

// A property selected plainly keeps its ontology name in the result: name has the column cust_name
// and becomes "cust_name AS name", while region has no mapped column and stays bare. Inside an
// expression no alias is added, so total + id becomes total + cust_id. An alias the statement
// gives itself is kept instead of the added one.
TEST_F(TranslateTest, NamesBecomeTablesAndColumns) {
  // Once a statement has more than one table reference, subqueries included, a bare property gets
  // a qualifier: the alias, else the base table. total belongs to customer alone and becomes
  // c.total or crm_customer.total; id is in both customer and order and is refused as ambiguous.
  // Physical column names such as cust_name are refused even though the column is mapped, and
  // property names match by exact case, so Name fails where name works.
  const Rewrite cases[] = {
      {"SELECT name FROM customer", "SELECT cust_name AS name FROM crm_customer LIMIT 500"},
      {"SELECT name, region FROM customer WHERE name = 'Li'",
       "SELECT cust_name AS name, region FROM crm_customer WHERE cust_name = ? LIMIT 500"},
      {"SELECT DISTINCT region FROM customer", "SELECT DISTINCT region FROM crm_customer LIMIT 500"},
      {"SELECT c.name, o.amount FROM customer c JOIN order o ON c.id = o.customer_id",
       "SELECT c.cust_name AS name, o.amount FROM crm_customer c JOIN sales.orders o ON c.cust_id = o.customer_id "
       "LIMIT 500"},
      // The one object with the property qualifies it.
      {"SELECT total FROM customer c JOIN order o ON c.id = o.customer_id",
       "SELECT c.total FROM crm_customer c JOIN sales.orders o ON c.cust_id = o.customer_id LIMIT 500"},
      {"SELECT total FROM customer, order", "SELECT crm_customer.total FROM crm_customer, sales.orders LIMIT 500"},
      {"SELECT id FROM customer c JOIN order o ON c.id = o.customer_id",
       "! 列 \"id\" 在多个 FROM/JOIN 对象中存在同名属性，请用 别名.属性 限定"},
      {"SELECT Name FROM customer",
       "! 无法解析的标识符 \"Name\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"},
      {"SELECT cust_name FROM customer",
       "! 无法解析的标识符 \"cust_name\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"},
      {"SELECT c.* FROM customer c", "SELECT c.* FROM crm_customer c LIMIT 500"},
      {"SELECT customer.* FROM customer", "SELECT crm_customer.* FROM crm_customer LIMIT 500"},
      {"SELECT crm_customer.name FROM customer", "SELECT crm_customer.cust_name AS name FROM crm_customer LIMIT 500"},
      {"SELECT t.amount FROM (SELECT amount FROM order) t",
       "SELECT t.amount FROM (SELECT amount FROM sales.orders) t LIMIT 500"},
      {"SELECT t.amount FROM (SELECT amount FROM order) AS t",
       "SELECT t.amount FROM (SELECT amount FROM sales.orders) AS t LIMIT 500"},
      {"SELECT name AS \"my \"\"n\"\"\" FROM customer", "SELECT cust_name AS \"my \"\"n\"\"\" FROM crm_customer LIMIT 500"},
      {"SELECT name AS `n` FROM customer", "SELECT cust_name AS `n` FROM crm_customer LIMIT 500"},
      {"SELECT name n FROM customer", "SELECT cust_name n FROM crm_customer LIMIT 500"},
      {"SELECT \"name\" FROM customer", "SELECT cust_name FROM crm_customer LIMIT 500"},
      {"SELECT \"nope\" FROM customer",
       "! 引用标识符 \"nope\" 无法解析为本体属性（仅允许 AS 别名与对象属性白名单命中；禁止物理表/列名透传）"},
      // A select alias names the output column as a whole sort key only;
      // elsewhere the name is the property's.
      {"SELECT region AS status FROM customer WHERE status = 'x' ORDER BY status",
       "SELECT region AS status FROM crm_customer WHERE cust_status = ? ORDER BY status LIMIT 500"},
      // The last name of an expression is no alias.
      {"SELECT total + id, name COLLATE nocase, CASE WHEN total > 1 THEN 1 END flag FROM customer",
       "SELECT total + cust_id, cust_name COLLATE nocase, CASE WHEN total > 1 THEN 1 END flag FROM crm_customer LIMIT "
       "500"},
      {"SELECT CAST(total AS cost) FROM customer ORDER BY cost",
       "! 无法解析的标识符 \"cost\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"},
      {"SELECT CAST(total AS INTEGER) n FROM customer ORDER BY n",
       "SELECT CAST (total AS INTEGER) n FROM crm_customer ORDER BY n LIMIT 500"},
      {"SELECT region AS r FROM customer GROUP BY r",
       "! 无法解析的标识符 \"r\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"},
      {"SELECT name FROM customer c WHERE c > 1",
       "! 无法解析的标识符 \"c\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）"},
      {"SELECT COUNT(1), upper(name), coalesce(region, '-') FROM customer",
       "SELECT COUNT (1), upper (cust_name), coalesce (region, ?) FROM crm_customer LIMIT 500"},
      // References inside subqueries count too.
      {"SELECT name FROM customer WHERE total IN (SELECT amount FROM order WHERE customer_id > 5)",
       "SELECT crm_customer.cust_name AS name FROM crm_customer WHERE crm_customer.total IN (SELECT sales.orders.amount "
       "FROM sales.orders WHERE sales.orders.customer_id > 5) LIMIT 500"},
      {"SELECT name FROM customer WHERE id IN (SELECT customer_id FROM order)",
       "! 列 \"id\" 在多个 FROM/JOIN 对象中存在同名属性，请用 别名.属性 限定"},
      {"SELECT orders.id FROM customer",
       "! link 关联属性 \"orders\".\"id\" 本批不支持（降级）：请显式 JOIN 目标对象后用 别名.属性，或使用语义查询 API"},
      {"SELECT x.id FROM customer", "! 限定符 \"x\" 不是已声明对象/别名（FROM/JOIN 中未出现）"},
      {"SELECT c.nope FROM customer c", "! 属性 \"nope\" 不存在于对象 \"customer\" 的属性集合（白名单校验失败）"},
      {"SELECT c.a.b FROM customer c",
       "! 标识符 \"c\" 含多级点号（不支持 schema 列限定与 link 关联属性）；跨对象请显式 JOIN 对象后用 别名.属性"},
      {"SELECT c.1 FROM customer c", "! 标识符 \"c\" 后跟非法 token \"1\""},
      {"SELECT c.'x' FROM customer c", "! 标识符 \"c\" 后跟非法 token \"x\""},
      {"SELECT 1", "SELECT 1 LIMIT 500"},
      {"SELECT 1;", "SELECT 1 LIMIT 500"},
  };
  // All cases share this line, so the statement is streamed to tell which one failed; EXPECT_EQ
  // lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(SQL(c.sql), c.physical) << c.sql;
}

// Each string literal leaves the SQL as a ? and joins args at the same position, so the two must
// stay in step. The argument is the decoded value: 'O''Brien%' arrives as O'Brien%, and the empty
// literal still takes a place of its own. Numbers are not bound; they stay in the text.
TEST_F(TranslateTest, StringLiteralsBecomeArgumentsInOrder) {
  std::vector<std::string> args;
  EXPECT_EQ(SQL("SELECT name FROM customer WHERE region = '华东' AND name LIKE 'O''Brien%' OR name = ''", 0,
                nullptr, &args),
            "SELECT cust_name AS name FROM crm_customer WHERE region = ? AND cust_name LIKE ? OR cust_name = ? LIMIT 500");
  EXPECT_EQ(args, (std::vector<std::string>{"华东", "O'Brien%", ""}));
  // A literal that reads like SQL stays a value.
  EXPECT_EQ(SQL("SELECT name FROM customer WHERE name = 'x'' OR 1=1 --'", 0, nullptr, &args),
            "SELECT cust_name AS name FROM crm_customer WHERE cust_name = ? LIMIT 500");
  // The doubled quote after x does not end the literal, so everything up to the last quote is one
  // argument. SQL() assigns the vector, so none of the three earlier values remain.
  EXPECT_EQ(args, (std::vector<std::string>{"x' OR 1=1 --"}));
}

// object_customer is no type's name, but customer is, once the prefix is off. CRM_Customer matches
// neither way and is found by its base table, where case does not count. A base table may carry
// its schema, as sales.orders does.
TEST_F(TranslateTest, TableReferencesResolveToObjectTypes) {
  // The refusals come from different steps: a quoted name is not accepted as a table reference at
  // all, nothing and object_ find no type, and broken finds its type but has a table name with a
  // character that is not allowed.
  const Rewrite cases[] = {
      {"SELECT id FROM object_customer", "SELECT cust_id AS id FROM crm_customer LIMIT 500"},
      {"SELECT id FROM CRM_Customer", "SELECT cust_id AS id FROM crm_customer LIMIT 500"},
      {"SELECT o.amount FROM sales.orders o", "SELECT o.amount FROM sales.orders o LIMIT 500"},
      {"SELECT amount FROM order AS o WHERE o.id = 3", "SELECT amount FROM sales.orders AS o WHERE o.id = 3 LIMIT 500"},
      {"SELECT 1 FROM \"customer\"",
       "! 表引用不接受引用标识符 \"customer\"（表引用仅允许本体对象名：api_name / object_ 前缀 / 物理表名）"},
      {"SELECT 1 FROM nothing",
       "! 标识符 \"nothing\" 无法解析为本体对象（支持 对象 api_name / object_ 前缀对象名 / 对象物理表名）"},
      {"SELECT 1 FROM object_", "! 标识符 \"object_\" 无法解析为本体对象（支持 对象 api_name / object_ 前缀对象名 / 对象物理表名）"},
      {"SELECT 1 FROM broken",
       "! 对象 \"broken\" 物理表名 \"x;y\" 非法（仅允许字母/数字/下划线，可带 schema 前缀）"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQL(c.sql), c.physical) << c.sql;
  // The cases above have filled the log; it is emptied so that the next comparison sees the names
  // of one statement.
  reader->resolved.clear();
  EXPECT_EQ(SQL("SELECT 1 FROM object_nobody"),
            "! 标识符 \"object_nobody\" 无法解析为本体对象（支持 对象 api_name / object_ 前缀对象名 / 对象物理表名）");
  // The full name is asked first, then the name without its prefix. The search by base table
  // leaves no entry, because the fake logs ResolveObjectTypeID only.
  EXPECT_EQ(reader->resolved, (std::vector<std::string>{"object_nobody", "nobody"}));
  // A name written several times is resolved once.
  reader->resolved.clear();
  EXPECT_EQ(SQL("SELECT a.name FROM customer a JOIN customer b ON a.id = b.id JOIN customer c ON c.id = a.id"),
            "SELECT a.cust_name AS name FROM crm_customer a JOIN crm_customer b ON a.cust_id = b.cust_id JOIN "
            "crm_customer c ON c.cust_id = a.cust_id LIMIT 500");
  // Three references to customer cost one lookup, since the parse keeps each written name's
  // resolution. The aliases a, b and c still belong to separate references, as the expected SQL
  // shows.
  EXPECT_EQ(reader->resolved, (std::vector<std::string>{"customer"}));
}

// Looks at the parse result itself, because the physical SQL does not show in which set an alias
// was put.
TEST_F(TranslateTest, AliasesOfItemsAndDerivedTables) {
  // user holds the aliases of select items, external those of derived tables, and table_alias that
  // of the last reference. A quoted alias such as "Q" is not collected, and AS directly before
  // FROM names nothing. For a derived table the only reference is the order inside it, so
  // table_alias is empty while x is external; Y is stored as y.
  struct Case {
    const char* sql;
    std::set<std::string, std::less<>> user, external;
    const char* table_alias;
  } cases[] = {
      {"SELECT name n, total AS t FROM customer", {"n", "t"}, {}, ""},
      {"SELECT name AS \"Q\", region AS r FROM customer c", {"r"}, {}, "c"},
      {"SELECT name AS FROM customer AS c", {}, {}, "c"},
      {"SELECT COUNT(1) cnt FROM customer WHERE total > 1", {"cnt"}, {}, ""},
      {"SELECT x.amount FROM (SELECT amount FROM order) x", {}, {"x"}, ""},
      {"SELECT y.amount FROM (SELECT amount FROM order) AS Y", {}, {"y"}, ""},
  };
  for (const auto& c : cases) {
    auto toks = checkStatement(c.sql);
    // The result is dereferenced below, so a failed check has to end the test here.
    ASSERT_TRUE(toks) << c.sql;
    sqlParse p;
    // parse works on the tokens already in p, so they must be moved in before the call.
    p.toks = std::move(*toks);
    ASSERT_TRUE(parse(p, ctx::Background(), *reader)) << c.sql;
    EXPECT_EQ(p.userAliases, c.user) << c.sql;
    EXPECT_EQ(p.externalAliases, c.external) << c.sql;
    // back() on an empty vector is undefined, hence ASSERT and not EXPECT.
    ASSERT_FALSE(p.refs.empty()) << c.sql;
    EXPECT_EQ(p.refs.back().ref.alias, c.table_alias) << c.sql;
  }
}

// The mode tells where the limit came from: "user" for the statement's own number, "clamped" when
// that number or ALL is brought down to MaxLimit, "defaulted" when the statement has no top-level
// LIMIT. A caller's limit counts as defaulted as well, even when it is cut: 6000 gives 5000 and
// "defaulted".
TEST_F(TranslateTest, TheRowLimitIsForced) {
  // In LIMIT 10, 20000 the second number is the row count, so the offset 10 stays and 20000
  // becomes 5000. The twenty-digit number does not fit an int; parsePositiveInt caps it at 2^30,
  // which is still above MaxLimit and so clamps. The number is written anew, which turns 007 into
  // 7. LIMIT 0 in the statement is kept, whereas 0 from the caller means DefaultLimit.
  struct Case {
    const char* sql;
    int limit;
    const char* physical;
    const char* mode;
    int applied;
  } cases[] = {
      {"SELECT id FROM order LIMIT 20", 0, "SELECT id FROM sales.orders LIMIT 20", "user", 20},
      {"SELECT id FROM order LIMIT 99999", 0, "SELECT id FROM sales.orders LIMIT 5000", "clamped", 5000},
      {"SELECT id FROM order LIMIT 99999999999999999999", 0, "SELECT id FROM sales.orders LIMIT 5000", "clamped", 5000},
      {"SELECT id FROM order limit ALL", 0, "SELECT id FROM sales.orders LIMIT 5000", "clamped", 5000},
      {"SELECT id FROM order LIMIT 10, 20000", 0, "SELECT id FROM sales.orders LIMIT 10, 5000", "clamped", 5000},
      {"SELECT id FROM order LIMIT 10, 20", 0, "SELECT id FROM sales.orders LIMIT 10, 20", "user", 20},
      {"SELECT id FROM order LIMIT 0", 0, "SELECT id FROM sales.orders LIMIT 0", "user", 0},
      {"SELECT id FROM order LIMIT 007 OFFSET 2", 0, "SELECT id FROM sales.orders LIMIT 7 OFFSET 2", "user", 7},
      {"SELECT id FROM order LIMIT 5, x", 0, "! 无法解析的标识符 \"x\"（非本体属性/别名/关键字；Ontology SQL 仅允许引用对象属性）",
       "", 0},
      {"SELECT id FROM order", 0, "SELECT id FROM sales.orders LIMIT 500", "defaulted", 500},
      {"SELECT id FROM order", -3, "SELECT id FROM sales.orders LIMIT 500", "defaulted", 500},
      {"SELECT id FROM order", 120, "SELECT id FROM sales.orders LIMIT 120", "defaulted", 120},
      {"SELECT id FROM order", 1000, "SELECT id FROM sales.orders LIMIT 1000", "defaulted", 1000},
      {"SELECT id FROM order", 5000, "SELECT id FROM sales.orders LIMIT 5000", "defaulted", 5000},
      {"SELECT id FROM order", 6000, "SELECT id FROM sales.orders LIMIT 5000", "defaulted", 5000},
      // A subquery keeps its own limit; the statement still gets one.
      {"SELECT o.id FROM order o WHERE o.id IN (SELECT p.id FROM order p LIMIT 3)", 0,
       "SELECT o.id FROM sales.orders o WHERE o.id IN (SELECT p.id FROM sales.orders p LIMIT 3) LIMIT 500", "defaulted",
       500},
  };
  for (const auto& c : cases) {
    // A new meta for each case, so that no mode or number of an earlier statement can satisfy the
    // checks.
    SQLMeta meta;
    EXPECT_EQ(SQL(c.sql, c.limit, &meta), c.physical) << c.sql;
    // A refusal leaves meta unfilled, so its mode and limit have nothing to be compared with.
    if (c.physical[0] == '!') continue;
    EXPECT_EQ(meta.LimitMode, c.mode) << c.sql;
    EXPECT_EQ(meta.LimitApplied, c.applied) << c.sql;
  }
  // After LIMIT only plain digits or ALL are read; a fraction, an exponent, a parameter, a
  // parenthesis or nothing at all gets the same refusal. A LIMIT without a value is not treated as
  // a missing one, which would give 500.
  for (const char* refused : {"SELECT id FROM order LIMIT 1.5", "SELECT id FROM order LIMIT :n",
                              "SELECT id FROM order LIMIT (5)", "SELECT id FROM order LIMIT 1e3",
                              "SELECT id FROM order LIMIT"})
    EXPECT_EQ(SQL(refused), "! LIMIT 仅支持数值或 ALL（强制外层 LIMIT 语义下不允许其他形态）") << refused;
}

// A name before "(" is checked as a function whatever else it could be: a table alias, a select
// alias, a property or an object name does not excuse it. The refusal repeats the name as written,
// with its qualifier, as in c.name.
TEST_F(TranslateTest, OnlyListedFunctionsAreCalled) {
  // Keywords that take a parenthesis, such as CAST, IN, EXISTS and OVER, pass without being on the
  // list. The names inside the call are still rewritten, so strftime gets cust_name and its format
  // becomes an argument.
  const Rewrite cases[] = {
      {"SELECT pg_sleep(1) FROM customer", "! 不支持的函数 \"pg_sleep\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT Load_File('/etc/passwd')", "! 不支持的函数 \"Load_File\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT name FROM customer WHERE query_to_xml('x', TRUE, TRUE, '') IS NULL",
       "! 不支持的函数 \"query_to_xml\"（Ontology SQL 仅允许白名单函数）"},
      // Names that the rewrite would write as they stand.
      {"SELECT 1 FROM customer pg_sleep WHERE pg_sleep(5) = 0",
       "! 不支持的函数 \"pg_sleep\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT name AS sleep FROM customer WHERE sleep(5) = 0",
       "! 不支持的函数 \"sleep\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT \"name\"(1) FROM customer", "! 不支持的函数 \"name\"（Ontology SQL 仅允许白名单函数）"},
      // A schema-qualified call and a table function.
      {"SELECT t.pg_sleep(1) FROM (SELECT amount FROM order) t",
       "! 不支持的函数 \"t.pg_sleep\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT c.name(1) FROM customer c", "! 不支持的函数 \"c.name\"（Ontology SQL 仅允许白名单函数）"},
      {"SELECT 1 FROM customer ('x')", "! 不支持的函数 \"customer\"（Ontology SQL 仅允许白名单函数）"},
      // Keywords before "(" are no calls.
      {"SELECT CAST(total AS total) FROM customer WHERE id IN (1, 2)",
       "SELECT CAST (total AS total) FROM crm_customer WHERE cust_id IN (1, 2) LIMIT 500"},
      {"SELECT name FROM customer c WHERE EXISTS (SELECT 1 FROM order o WHERE o.customer_id = c.id)",
       "SELECT c.cust_name AS name FROM crm_customer c WHERE EXISTS (SELECT 1 FROM sales.orders o WHERE o.customer_id = "
       "c.cust_id) LIMIT 500"},
      {"SELECT row_number() OVER (PARTITION BY region ORDER BY total DESC) FROM customer",
       "SELECT row_number () OVER (PARTITION BY region ORDER BY total DESC) FROM crm_customer LIMIT 500"},
      {"SELECT strftime('%Y', name) FROM customer", "SELECT strftime (?, cust_name) FROM crm_customer LIMIT 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQL(c.sql), c.physical) << c.sql;
  // The service shares this runner, so the next translation uses the Postgres list. The same
  // strftime call was accepted just above under SQLite, which shows that the allowlist follows the
  // dialect.
  runner->dialect = db::Dialect::Postgres;
  EXPECT_EQ(SQL("SELECT strftime('%Y', name) FROM customer"),
            "! 不支持的函数 \"strftime\"（Ontology SQL 仅允许白名单函数）");
}

TEST_F(TranslateTest, MetadataOfTheStatement) {
  SQLMeta meta;
  // Only the first letter matters here: a refusal starts with "!", so "S" shows that the
  // translation succeeded and meta is filled. ASSERT ends the test otherwise, as the checks below
  // would read an empty meta.
  ASSERT_EQ(SQL("SELECT a.name, b.id, a.region, b.total + 1, a.* FROM customer a JOIN customer b ON a.id = b.id", 0,
                &meta)
                .substr(0, 1),
            "S");
  // One entry per table reference, not per distinct object, so a self-join lists customer twice;
  // BaseTables runs parallel to it.
  EXPECT_EQ(meta.Objects, (std::vector<std::string>{"customer", "customer"}));
  EXPECT_EQ(meta.BaseTables, (std::vector<std::string>{"crm_customer", "crm_customer"}));
  // Only plainly selected properties count, by ontology name and without qualifier. b.total + 1 is
  // an expression and a.* names no single property, so neither adds an entry.
  EXPECT_EQ(meta.Columns, (std::vector<std::string>{"name", "id", "region"}));
  // The text is compared whole, so the order of the keys is part of what is checked. Both injected
  // flags are true although the marks are empty here.
  EXPECT_EQ(json::Write(ToJson(meta)),
            R"({"objects":["customer","customer"],"base_tables":["crm_customer","crm_customer"],)"
            R"("columns":["name","id","region"],"limit_applied":500,"limit_mode":"defaulted","rls_injected":true,)"
            R"("cls_injected":true})");
  // The same meta is used again: a successful call replaces it whole, so nothing of the join may
  // be left.
  ASSERT_EQ(SQL("SELECT 1", 0, &meta), "SELECT 1 LIMIT 500");
  // Without a FROM the objects and base tables are written as null, while the empty columns list
  // is left out altogether.
  EXPECT_EQ(json::Write(ToJson(meta)), R"({"objects":null,"base_tables":null,"limit_applied":500,)"
                                       R"("limit_mode":"defaulted","rls_injected":true,"cls_injected":true})");
}

TEST(JoinTokens, BlanksBetweenWords) {
  // Each part is taken as a unit: "AS x" and "s.t" keep their inner blank and point, while the
  // separate "." closes up on both sides. An opening parenthesis does get a blank before it, which
  // is why calls read COUNT (1) throughout these tests.
  EXPECT_EQ(joinTokens({"SELECT", "COUNT", "(", "1", ")", ",", "c", ".", "x", "AS x", "FROM", "s.t", ";"}),
            "SELECT COUNT (1), c.x AS x FROM s.t;");
  // No parts give an empty string, with no stray blank.
  EXPECT_EQ(joinTokens({}), "");
}

}  // namespace
}  // namespace vantri::caldrin::query
